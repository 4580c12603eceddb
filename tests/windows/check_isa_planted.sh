#!/usr/bin/env bash
# Shows that check_isa.sh can fail: it builds planted_p6.S (486 instructions
# with later ones between them) into a small exe with a link map, and the
# check must fail and name exactly the planted later instructions, each with
# its address, symbol and object.
# Usage: check_isa_planted.sh <gcc> <objdump> <work directory>
set -euo pipefail
gcc=$1 objdump=$2 work=$3
here=$(dirname "$0")
[[ -x $(command -v "$gcc") ]] || { echo "no $gcc (gcc-mingw-w64-i686)"; exit 1; }
mkdir -p "$work"
"$gcc" -c "$here/planted_p6.S" -o "$work/planted_p6.o"
"$gcc" -nostdlib -Wl,-e,_planted_start "-Wl,-Map=$work/planted_p6.map" \
  "$work/planted_p6.o" -o "$work/planted_p6.exe"

status=0
output=$(bash "$here/check_isa.sh" "$objdump" "$work/planted_p6.exe" "$work/planted_p6.map") ||
  status=$?
[[ $status -eq 1 ]] || { echo "FAIL: the check ended with $status, not 1"; exit 1; }
if ! diff -u "$here/planted_p6.expected" - <<<"$output"; then
  echo "FAIL: the check's output differs from planted_p6.expected"
  exit 1
fi
echo "the check names every planted instruction, and nothing else"
