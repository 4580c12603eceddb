#!/usr/bin/env bash
# The benchmark of keldravon-map, run by hand: on a 4 GiB VMDK (two NTFS
# partitions of 256 MiB and a third partition holding 3.4 GiB of data, all
# written), the wall-clock time to map the first NTFS partition, mark it
# with the release keldravon and unmap it, beside the time of the copy it
# saves: a qemu-img convert of the VMDK to raw and back.  Then the second
# partition of the mapped image: mapping it while the first is mapped,
# marking it, unmapping it while the first stays, and unmapping the first,
# the image's last letter.  Beside them, measured in the same run, the floor
# of a mapping: one qemu-storage-daemon started with a FUSE export of the
# partition (file, vmdk, raw offset/size, fuse) until it is mounted, and
# ended with SIGTERM until it has exited; and the ratios against the goals
# (map + mark + unmap within 3 times the floor, at least 100 times faster
# than the convert round trip).  Prints figures; asserts nothing.
#
# Needs qemu-storage-daemon, qemu-img, mkntfs and /dev/fuse
# (scripts/install-deps.sh --tests), and about 13 GiB of free space.
# Usage: bench/map.sh [work directory] [runs]   (default: build/bench/map, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
tool=$root/build/release/keldravon
map=$root/build/release/src/map/keldravon-map

cmake -S bench -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target make_ntfs_partition make_partition_table >/dev/null

work=${1:-$root/build/bench/map}
runs=${2:-3}
rm -rf "$work"
mkdir -p "$work/prefix"
cd "$work"
export WINEPREFIX=$work/prefix LC_ALL=C TMPDIR=$work

mib=$((1024 * 1024 / 512)) # sectors
ntfs_start=2048 ntfs_sectors=$((256 * mib))
second_start=$((ntfs_start + ntfs_sectors))
data_start=$((second_start + ntfs_sectors)) disk_sectors=$((4096 * mib))
data_sectors=$((disk_sectors - data_start - 2048))
truncate -s $((disk_sectors * 512)) disk.raw
printf 'label: dos\nstart=%s, size=%s, type=7\nstart=%s, size=%s, type=7\nstart=%s, size=%s, type=83\n' \
  "$ntfs_start" "$ntfs_sectors" "$second_start" "$ntfs_sectors" "$data_start" "$data_sectors" |
  "$root/build/bench/make_partition_table" disk.raw
"$root/build/bench/make_ntfs_partition" ntfs.img $((ntfs_sectors * 512))
dd if=ntfs.img of=disk.raw bs=1M seek=1 conv=notrunc,sparse status=none
dd if=ntfs.img of=disk.raw bs=1M seek=$((second_start / 2048)) conv=notrunc,sparse status=none
{ yes 'keldravon-map benchmark data' || true; } | head -c $((data_sectors * 512)) |
  dd of=disk.raw bs=1M seek=$((data_start / 2048)) conv=notrunc iflag=fullblock status=none
qemu-img convert -O vmdk disk.raw disk.vmdk
rm disk.raw ntfs.img
sync

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The floor: until the export is mounted (--daemonize returns then), and
# after SIGTERM until the process has exited (a zombie has: its files are
# closed), as the notes measure it.
floor_run() {
  : >floor.raw
  qemu-storage-daemon --daemonize --pidfile "$work/floor.pid" \
    --blockdev "driver=file,node-name=file,filename=$work/disk.vmdk" \
    --blockdev driver=vmdk,node-name=disk,file=file \
    --blockdev "driver=raw,node-name=partition,file=disk,offset=$((ntfs_start * 512)),size=$((ntfs_sectors * 512))" \
    --export "type=fuse,id=floor,node-name=partition,mountpoint=$work/floor.raw,writable=on"
  local pid state
  pid=$(cat floor.pid)
  kill -TERM "$pid"
  while state=$(sed 's/.*) //;s/ .*//' "/proc/$pid/stat" 2>/dev/null) && [[ $state != Z && $state != X ]]; do :; done
  rm -f floor.raw floor.pid
}
floors=()
run_floor() {
  local t0 t1
  t0=$(now)
  floor_run
  t1=$(now)
  floors+=("$(seconds "$t0" "$t1")")
}

echo "4 GiB VMDK ($(du -h disk.vmdk | cut -f1) on disk): NTFS partitions 1 and 2 of 256 MiB, partition 3 of 3.4 GiB data"
printf '%-4s %8s %8s %8s %8s   %10s %10s %8s   %6s %6s\n' run map mark unmap total "to raw" "to vmdk" total floor ratio
totals=() copies=() ratios=()
for ((run = 1; run <= runs; run++)); do
  run_floor
  # Every run changes the mark: NTFS 4 on odd runs, NTFS 5 on even ones.
  mark=-NTFS4
  ((run % 2 == 1)) || mark=-NTFS5
  t0=$(now)
  "$map" disk.vmdk Q: >/dev/null
  t1=$(now)
  "$tool" "$mark" -y Q: >/dev/null </dev/null
  t2=$(now)
  "$map" -u Q: >/dev/null
  t3=$(now)
  qemu-img convert -O raw disk.vmdk copy.raw
  sync
  t4=$(now)
  qemu-img convert -O vmdk copy.raw copy.vmdk
  sync
  t5=$(now)
  rm -f copy.raw copy.vmdk
  totals+=("$(seconds "$t0" "$t3")")
  copies+=("$(seconds "$t3" "$t5")")
  ratios+=("$(awk -v a="${totals[-1]}" -v b="${floors[-1]}" 'BEGIN { printf "%.1f", a / b }')")
  printf '%-4s %8s %8s %8s %8s   %10s %10s %8s   %6s %6s\n' "$run" "$(seconds "$t0" "$t1")" "$(seconds "$t1" "$t2")" \
    "$(seconds "$t2" "$t3")" "$(seconds "$t0" "$t3")" "$(seconds "$t3" "$t4")" "$(seconds "$t4" "$t5")" \
    "$(seconds "$t3" "$t5")" "${floors[-1]}" "${ratios[-1]}"
done
echo "(seconds, wall clock; the copy's times leave out marking the raw copy; floor: one daemon's start"
echo " and stop just before the run; ratio: the run's total over its floor)"
# More floor runs, for a steadier median.
for ((extra = 0; extra < 7; extra++)); do run_floor; done
floor=$(printf '%s\n' "${floors[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
total=$(printf '%s\n' "${totals[@]}" | median)
copy=$(printf '%s\n' "${copies[@]}" | median)
awk -v floor="$floor" -v total="$total" -v copy="$copy" -v n="${#floors[@]}" -v ratio="$ratio" 'BEGIN {
  printf "medians: floor %.3f s (%d runs), map + mark + unmap %.3f s, convert round trip %.3f s\n", floor, n, total, copy
  printf "map + mark + unmap = %.1f times the floor by the medians, %.1f by the median of the runs (goal: within 3)\n", total / floor, ratio
  printf "the convert round trip = %.0f times map + mark + unmap (goal: at least 100)\n", copy / total
}'

echo
echo "partition 2 while partition 1 is mapped as Q:"
printf '%-4s %8s %8s %8s %8s %8s\n' run "map Q:" "map R:" "mark R:" "unmap R:" "unmap Q:"
for ((run = 1; run <= runs; run++)); do
  mark=-NTFS4
  ((run % 2 == 1)) || mark=-NTFS5
  t0=$(now)
  "$map" disk.vmdk Q: >/dev/null
  t1=$(now)
  "$map" -p 2 disk.vmdk R: >/dev/null
  t2=$(now)
  "$tool" "$mark" -y R: >/dev/null </dev/null
  t3=$(now)
  "$map" -u R: >/dev/null
  t4=$(now)
  "$map" -u Q: >/dev/null
  t5=$(now)
  printf '%-4s %8s %8s %8s %8s %8s\n' "$run" "$(seconds "$t0" "$t1")" "$(seconds "$t1" "$t2")" \
    "$(seconds "$t2" "$t3")" "$(seconds "$t3" "$t4")" "$(seconds "$t4" "$t5")"
done
echo "(seconds, wall clock; unmapping R: leaves the image open for Q:, unmapping Q: closes it)"
