#!/usr/bin/env bash
# The benchmark of keldravon-map, run by hand: on a 4 GiB VMDK (two NTFS
# partitions of 256 MiB and a third partition holding 3.4 GiB of data, all
# written), the wall-clock time to map the first NTFS partition, mark it
# with the release keldravon and unmap it, beside the time of the copy it
# saves: a qemu-img convert of the VMDK to raw and back.  Then the second
# partition of the mapped image: mapping it while the first is mapped,
# marking it, unmapping it while the first stays, and unmapping the first,
# the image's last letter.  Prints figures; asserts nothing.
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

echo "4 GiB VMDK ($(du -h disk.vmdk | cut -f1) on disk): NTFS partitions 1 and 2 of 256 MiB, partition 3 of 3.4 GiB data"
printf '%-4s %8s %8s %8s %8s   %10s %10s %8s\n' run map mark unmap total "to raw" "to vmdk" total
for ((run = 1; run <= runs; run++)); do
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
  printf '%-4s %8s %8s %8s %8s   %10s %10s %8s\n' "$run" "$(seconds "$t0" "$t1")" "$(seconds "$t1" "$t2")" \
    "$(seconds "$t2" "$t3")" "$(seconds "$t0" "$t3")" "$(seconds "$t3" "$t4")" "$(seconds "$t4" "$t5")" \
    "$(seconds "$t3" "$t5")"
done
echo "(seconds, wall clock; the copy's times leave out marking the raw copy)"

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
