#!/usr/bin/env bash
# The benchmark, run by hand: builds the release tool (statically linked) and
# prints instructions (callgrind), system calls (strace -f -c) and peak
# resident memory (/usr/bin/time -v) for the tool's runs and for the tools a
# user would otherwise reach for, on an mkntfs volume with 4 KiB clusters
# converted to the NT 4 / Windows 2000 layout, and for the listing run again
# on a 4 TiB sparse volume whose MFT lies beyond 2 TiB.
#
# Needs valgrind, strace, GNU time, mkntfs and ntfsinfo (scripts/install-deps.sh --tests).
# Usage: bench/run.sh [work directory]   (default: build/bench/work)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
tool=$root/build/release/keldravon

cmake -S bench -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench --target make_bench_volumes >/dev/null

work=${1:-$root/build/bench/work}
rm -rf "$work"
mkdir -p "$work/prefix/dosdevices"
"$root/build/bench/make_bench_volumes" "$work" >"$work/volumes"
{ read -r near near_mft near_mirror; read -r far _ _; } <"$work/volumes"
ln -s "$near" "$work/prefix/dosdevices/x::"
ln -s "$far" "$work/prefix/dosdevices/y::"
export WINEPREFIX=$work/prefix LC_ALL=C

# Each measure runs the command once under its tool, all output discarded.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --log-file="$work/callgrind.log" \
    "$@" >/dev/null 2>&1 </dev/null || true
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/callgrind.log"
}
system_calls() {
  strace -f -c -o "$work/strace.log" "$@" >/dev/null 2>&1 </dev/null || true
  awk '$NF == "total" { print $4 }' "$work/strace.log"
}
peak_memory() {
  /usr/bin/time -v -o "$work/time.log" "$@" >/dev/null 2>&1 </dev/null || true
  sed -n 's/.*Maximum resident set size (kbytes): *\([0-9]*\).*/\1/p' "$work/time.log"
}

# Prints one row and keeps its figures in "figures" for the summary.
row() {
  local name=$1
  shift
  figures=("$(instructions "$@")" "$(system_calls "$@")" "$(peak_memory "$@")")
  printf '%-44s %12s %8s %10s\n' "$name" "${figures[@]}"
}

# The volume starts as NTFS 5. Each measure of the marking run is followed by
# a plain run that marks it back, and each measure of the way back by one
# that marks it as NTFS 4 first, so every measured run changes the volume.
marking_rows() {
  local to4=() to5=()
  for measure in instructions system_calls peak_memory; do
    to4+=("$($measure "$tool" -NTFS4 -y x:)")
    "$tool" -NTFS5 -y x: >/dev/null
    "$tool" -NTFS4 -y x: >/dev/null
    to5+=("$($measure "$tool" -NTFS5 -y x:)")
  done
  printf '%-44s %12s %8s %10s\n' "keldravon -NTFS4 -y x: (marking run)" "${to4[@]}"
  marking=("${to4[@]}")
  printf '%-44s %12s %8s %10s\n' "keldravon -NTFS5 -y x: (and back)" "${to5[@]}"
}

dd_head=(dd if="$near" of=/dev/null bs=4096 skip="$near_mft" count=4)
dd_mirror=(dd if="$near" of=/dev/null bs=4096 skip="$near_mirror" count=1)

printf '%-44s %12s %8s %10s\n' "run" "instructions" "syscalls" "peak KiB"
row "keldravon x: (listing run)" "$tool" x:
near_listing=("${figures[@]}")
row "keldravon -f -a x:" "$tool" -f -a x:
marking_rows
row "dd: 16 KiB MFT head" "${dd_head[@]}"
row "dd: mirror cluster" "${dd_mirror[@]}"
row "ntfsinfo -m" ntfsinfo -m "$near"
row "keldravon y: (listing run, MFT beyond 2 TiB)" "$tool" y:
far_listing=("${figures[@]}")

difference() { awk -v near="$1" -v far="$2" 'BEGIN { printf "%+.2f%%", (far - near) * 100 / near }'; }
echo
echo "targets: listing run at most 150000 instructions (${near_listing[0]}) and 30 system calls" \
  "(${near_listing[1]}); marking run at most 40 system calls (${marking[1]});"
echo "         4 TiB volume within 2%: instructions $(difference "${near_listing[0]}" "${far_listing[0]}")," \
  "system calls $(difference "${near_listing[1]}" "${far_listing[1]}")," \
  "peak memory $(difference "${near_listing[2]}" "${far_listing[2]}")"
