#!/usr/bin/env bash
# The survey's benchmark, run by hand: keldravon-survey's walk of a volume of
# 100,000 files beside the floor (dd reading the same extents of $MFT with
# 1 MiB O_DIRECT requests) and the peers a user would reach for (TSK's
# ils -a and fls -r -p, ntfs-3g's ntfsls -R -l); the survey's reads against
# ($MFT bytes / 1 MiB + runs + 10); its peak memory there and on a small
# volume; and the same on a volume whose MFT is fragmented (fill it with
# 64 KiB files, free every other one, then make small files).
#
# The volumes are made with mkntfs and written through ntfs-3g's FUSE mount
# (root, /dev/fuse); they stay in the NTFS 3.1 record layout, which the
# survey reads as it reads NT 4's. Times are the best of three runs, in
# seconds, and as ratios to the floor; the page cache is not dropped (the
# survey and dd read with O_DIRECT, the peers through the cache, warm after
# their first run).
#
# Needs mkntfs, ntfs-3g, sleuthkit, strace and GNU time.
# Usage: bench/survey.sh [work directory] [files]   (default: build/bench/survey, 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=${1:-$root/build/bench/survey}
files=${2:-100000}

cmake --preset release >/dev/null
cmake --build --preset release --target keldravon-survey >/dev/null
survey=$root/build/release/keldravon-survey

mkdir -p "$work/prefix/dosdevices" "$work/mnt"
export WINEPREFIX=$work/prefix LC_ALL=C

mounted() { [[ $(stat -c %d "$work/mnt") != $(stat -c %d "$work") ]]; }
mount_volume() {
  ntfs-3g -o no_detach "$1" "$work/mnt" &
  mount_pid=$!
  for _ in $(seq 100); do mounted && return 0; sleep 0.1; done
  echo "ntfs-3g did not mount $1" >&2
  exit 1
}
unmount_volume() {
  umount "$work/mnt"
  wait "$mount_pid"
}

# $1 image, $2 size, $3 files: files in folders of 1,000, each empty.
make_many_files() {
  local image=$1 size=$2 count=$3
  [[ -f $image.done-$count ]] && return 0
  rm -f "$image" && truncate -s "$size" "$image"
  mkntfs -F -Q -q -T -s 512 -c 4096 "$image" >/dev/null 2>&1
  mount_volume "$image"
  local folder index
  for ((index = 0; index < count; index++)); do
    folder=$work/mnt/d$((index / 1000))
    ((index % 1000 == 0)) && mkdir "$folder"
    : >"$folder/f$index"
  done
  unmount_volume
  touch "$image.done-$count"
}

make_fragmented() {
  local image=$1
  [[ -f $image.done ]] && return 0
  rm -f "$image" && truncate -s 64M "$image"
  mkntfs -F -Q -q -T -s 512 -c 4096 "$image" >/dev/null 2>&1
  mount_volume "$image"
  local index=0
  while head -c 65536 /dev/zero >"$work/mnt/big$index" 2>/dev/null; do index=$((index + 1)); done
  for ((big = 0; big <= index; big += 2)); do rm -f "$work/mnt/big$big"; done
  mkdir "$work/mnt/s"
  for ((index = 0; index < 20000; index++)); do : >"$work/mnt/s/n$index" 2>/dev/null || break; done
  unmount_volume
  touch "$image.done"
}

# The clock is bash's own: a date process on either side would add its
# start and end to every figure.
best_of_three() {
  local best="" start end took
  for _ in 1 2 3; do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    took=$(echo "$end - $start" | bc)
    if [[ -z $best ]] || (($(echo "$took < $best" | bc))); then best=$took; fi
  done
  echo "$best"
}

# dd over the extents the survey names, 1 MiB O_DIRECT requests: the sum
# of the times dd reports for its copies (without the start of one dd per
# extent), the best of three.
floor_read() {
  local image=$1 cluster=$2 best="" total
  for _ in 1 2 3; do
    total=0
    while read -r _ _ lcn clusters; do
      [[ $lcn == - ]] && continue
      took=$(dd if="$image" of=/dev/null iflag=direct,skip_bytes,count_bytes bs=1M \
        skip=$((lcn * cluster)) count=$((clusters * cluster)) 2>&1 |
        sed -n 's/.* copied, \([0-9.e-]*\) s,.*/\1/p')
      total=$(echo "$total + ${took:-0}" | bc -l)
    done <"$work/extents"
    if [[ -z $best ]] || (($(echo "$total < $best" | bc -l))); then best=$total; fi
  done
  echo "$best"
}

peak_kib() {
  /usr/bin/time -v -o "$work/time.log" "$@" >/dev/null 2>&1 || true
  sed -n 's/.*Maximum resident set size (kbytes): *\([0-9]*\).*/\1/p' "$work/time.log"
}

# The walk's reads are made by a thread of the C library's (POSIX
# asynchronous I/O): strace follows it.
preads() {
  strace -f -c -e trace=pread64,read -o "$work/strace.log" "$@" >/dev/null 2>&1 || true
  awk '$NF == "pread64" { print $4 }' "$work/strace.log"
}

measure() {
  local name=$1 image=$2
  ln -sfn "$image" "$work/prefix/dosdevices/x::"
  "$survey" -t x: >"$work/report" || true
  grep $'^extent\t' "$work/report" >"$work/extents"
  local records bytes extents reads cluster=4096
  records=$(awk -F'\t' '$1 == "records" { print $2 }' "$work/report")
  bytes=$(awk -F'\t' '$1 == "record-bytes" { print $2 }' "$work/report")
  extents=$(awk -F'\t' '$1 == "extents" { print $2 }' "$work/report")
  reads=$(awk -F'\t' '$1 == "reads" { print $2 }' "$work/report")
  local mft_bytes=$((records * bytes))
  local bound=$((mft_bytes / 1048576 + extents + 10))
  local floor survey_time ils fls ntfsls
  floor=$(floor_read "$image" "$cluster")
  survey_time=$(best_of_three "$survey" x:)
  ils=$(best_of_three ils -a "$image")
  fls=$(best_of_three fls -r -p "$image")
  ntfsls=$(best_of_three ntfsls -R -l "$image")
  ratio() { echo "scale=2; $1 / $floor" | bc -l; }
  echo "== $name: $records records of $bytes bytes ($((mft_bytes / 1048576)) MiB), $extents extents"
  printf '  %-28s %8s s  %6s x floor\n' "dd, 1 MiB O_DIRECT (floor)" "$floor" "1.00"
  printf '  %-28s %8s s  %6s x floor\n' "keldravon-survey" "$survey_time" "$(ratio "$survey_time")"
  printf '  %-28s %8s s  %6s x floor\n' "ils -a" "$ils" "$(ratio "$ils")"
  printf '  %-28s %8s s  %6s x floor\n' "fls -r -p" "$fls" "$(ratio "$fls")"
  printf '  %-28s %8s s  %6s x floor\n' "ntfsls -R -l" "$ntfsls" "$(ratio "$ntfsls")"
  echo "  survey reads: $reads (pread64 calls: $(preads "$survey" x:)), bound $bound"
  echo "  survey peak memory: $(peak_kib "$survey" x:) KiB"
}

make_many_files "$work/small.img" 64M 1000
make_many_files "$work/many.img" 1G "$files"
make_fragmented "$work/fragmented.img"
measure "small volume" "$work/small.img"
measure "$files files" "$work/many.img"
measure "fragmented MFT" "$work/fragmented.img"
