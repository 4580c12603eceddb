#!/usr/bin/env bash
# Checks the VERSIONINFO resource of keldravon.exe: the resource directory
# holds a version resource (type 16), and its VS_VERSIONINFO block, walked
# structure by structure, carries the version in VS_FIXEDFILEINFO (file and
# product, as four numbers) and in the FileVersion and ProductVersion
# strings; OriginalFilename names the exe.
# Usage: check_version_resource.sh <objdump> <keldravon.exe> <version>
set -euo pipefail
objdump=$1 exe=$2 version=$3
[[ -x $(command -v "$objdump") ]] || { echo "no $objdump (binutils-mingw-w64-i686)"; exit 1; }
[[ -f $exe ]] || { echo "$exe is missing: cmake --workflow --preset windows"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The leaf of the version resource in objdump's tree of the resource
# directory: a type entry at the top level (three blanks after the offset),
# then the first leaf below it. Its address is relative to the image base.
headers=$("$objdump" -p "$exe")
leaf=$(awk '
  /^The \.rsrc Resource Directory section:/ { in_tree = 1; next }
  !in_tree { next }
  /^[0-9a-f]+   Entry: ID: / { is_version = ($4 == "0x000010,"); next }
  is_version && / Leaf: Addr: / { gsub(",", ""); print $4, $6; exit }' <<<"$headers")
[[ -n $leaf ]] || { echo "FAIL: no version resource (type 16) in the resource directory"; exit 1; }
read -r leaf_rva leaf_size <<<"$leaf"
image_base=$(awk '$1 == "ImageBase" { print $2; exit }' <<<"$headers")

# The file offset of the leaf: the section that holds its address.
offset=''
while read -r size vma file_offset; do
  start=$((16#$vma - 16#$image_base))
  if ((leaf_rva >= start && leaf_rva < start + 16#$size)); then
    offset=$((16#$file_offset + leaf_rva - start))
    break
  fi
done < <("$objdump" -h "$exe" | awk '$1 ~ /^[0-9]+$/ && NF >= 6 { print $3, $4, $6 }')
[[ -n $offset ]] || { echo "FAIL: no section holds the version resource at $leaf_rva"; exit 1; }
read -r -a bytes <<<"$(od -An -v -tu1 -j "$offset" -N $((leaf_size)) "$exe" | tr -s ' \n' ' ')"
[[ ${#bytes[@]} -eq $((leaf_size)) ]] || { echo "FAIL: the version resource is cut short"; exit 1; }

u16() { echo $((bytes[$1] | bytes[$1 + 1] << 8)); }
u32() { echo $(($(u16 "$1") | $(u16 $(($1 + 2))) << 16)); }
align4() { echo $((($1 + 3) & ~3)); }
# A zero-terminated UTF-16 string of ASCII characters at an offset; sets
# text and text_end (the offset after its terminator).
read_text() {
  local at=$1 unit
  text=''
  while ((at + 1 < ${#bytes[@]})); do
    unit=$(u16 "$at")
    at=$((at + 2))
    ((unit == 0)) && break
    ((unit < 128)) || { text+='?'; continue; }
    text+=$(printf '%b' "\\x$(printf '%02x' "$unit")")
  done
  text_end=$at
}

# Walks one block (wLength, wValueLength, wType, its key, its value, its
# children) and prints "path=value" for every text value, and
# "path=fixed" for the binary value of the root.
fixed_info=-1
walk() {
  local at=$1 path=$2 length value_length type key value_at end child
  length=$(u16 "$at")
  value_length=$(u16 $((at + 2)))
  type=$(u16 $((at + 4)))
  read_text $((at + 6))
  key=$text
  path=${path:+$path/}$key
  value_at=$(align4 "$text_end")
  if ((type == 1 && value_length > 0)); then
    read_text "$value_at"
    echo "$path=$text"
    child=$(align4 $((value_at + 2 * value_length)))
  else
    ((value_length > 0)) && [[ $path == VS_VERSION_INFO ]] && fixed_info=$value_at
    child=$(align4 $((value_at + value_length)))
  fi
  end=$((at + length))
  ((length >= 6 && end <= ${#bytes[@]})) || { echo "malformed block at $at"; return; }
  while ((child + 6 <= end)); do
    walk "$child" "$path"
    child=$(align4 $((child + $(u16 "$child"))))
  done
}

walk 0 '' >/dev/null  # sets fixed_info
values=$(walk 0 '')
echo "$values"
[[ $values != *malformed* ]] || fail "the version resource is malformed: $values"
[[ $(read_text 6; echo "$text") == VS_VERSION_INFO ]] || fail "the root block is not VS_VERSION_INFO"

# VS_FIXEDFILEINFO: the signature, the structure version, then the file and
# the product version, each as a most and a least significant word.
IFS=. read -r major minor patch tweak <<<"$version"
expected_ms=$(((major << 16) | ${minor:-0})) expected_ls=$(((${patch:-0} << 16) | ${tweak:-0}))
if ((fixed_info < 0)); then
  fail "no VS_FIXEDFILEINFO"
else
  [[ $(u32 "$fixed_info") -eq $((16#FEEF04BD)) ]] || fail "VS_FIXEDFILEINFO without its signature"
  for field in "file 8" "product 16"; do
    read -r name at <<<"$field"
    ms=$(u32 $((fixed_info + at))) ls=$(u32 $((fixed_info + at + 4)))
    [[ $ms -eq $expected_ms && $ls -eq $expected_ls ]] ||
      fail "fixed $name version $((ms >> 16)).$((ms & 65535)).$((ls >> 16)).$((ls & 65535))," \
           "expected $version"
  done
fi

string_value() { grep -E "^VS_VERSION_INFO/StringFileInfo/[0-9A-Fa-f]{8}/$1=" <<<"$values" |
                 head -n 1 | cut -d= -f2-; }
for name in FileVersion ProductVersion; do
  found=$(string_value "$name")
  [[ $found == "$version" ]] || fail "$name is '${found:-missing}', expected '$version'"
done
found=$(string_value OriginalFilename)
[[ $found == keldravon.exe ]] || fail "OriginalFilename is '${found:-missing}'"

echo "version resource: $(grep -c . <<<"$values") strings, version $version"
[[ $failures -eq 0 ]]
