#!/usr/bin/env bash
# Checks the Debian package that `cpack -G DEB` made in a release build
# directory: its name and fields, lintian, and the installed files; then
# unpacks it into a scratch root and runs the installed keldravon on a
# sample volume mapped to drive K:, comparing its whole output.
#   scripts/check-package.sh build/release
# The expected outputs are text in single quotes: their $MFT is no variable.
# shellcheck disable=SC2016
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

fail() {
  echo "check-package: $*" >&2
  exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$build/keldravon_${version}_${arch}.deb"
[[ -n "$version" && -f "$deb" ]] || fail "no $deb (run cpack -G DEB in $build)"
echo "check-package: $deb"

field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == keldravon ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version), project: $version"
[[ $(field Section) == admin ]] || fail "Section: $(field Section)"
[[ $(field Recommends) == "qemu-system-common, qemu-utils, fuse3" ]] || fail "Recommends: $(field Recommends)"
[[ $(field Maintainer) == *" <"*@*">" ]] || fail "Maintainer: $(field Maintainer)"
[[ -n $(field Description) ]] || fail "no Description"

# Errors fail; everything else, down to the informational tags, is shown.
# lintian says that it should not run as root: CI runs as root.
lintian --fail-on error --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
dpkg -x "$deb" "$root"

for file in usr/bin/keldravon usr/share/man/man1/keldravon.1.gz \
            usr/share/doc/keldravon/copyright usr/share/doc/keldravon/changelog.gz \
            usr/share/doc/keldravon/README.md usr/bin/keldravon-map usr/share/man/man1/keldravon-map.1.gz \
            usr/share/bash-completion/completions/keldravon-map usr/share/bash-completion/completions/keldravon; do
  [[ -f "$root/$file" ]] || fail "the package lacks /$file"
done
readelf --sections "$root/usr/bin/keldravon" | grep -q '\.symtab' && fail "the binary is not stripped"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/keldravon.1.gz" 2>&1 >/dev/null)
[[ -z "$warnings" ]] || fail "the installed man page: $warnings"

# The sample volume of scripts/try-sample.sh: NTFS 5, 4 KiB clusters.
mkdir -p "$scratch/prefix/dosdevices"
"$build/tools/make-sample-volume/make_sample_volume" "$scratch/volume.img" >/dev/null
cp "$scratch/volume.img" "$scratch/original.img"
ln -s "$scratch/volume.img" "$scratch/prefix/dosdevices/k::"
keldravon=$root/usr/bin/keldravon

# expect <exit code> <expected standard output> <expected standard error> <arguments>...
expect() {
  local code=$1 output=$2 errors=$3
  shift 3
  local got_code=0
  WINEPREFIX="$scratch/prefix" "$keldravon" "$@" </dev/null >"$scratch/out" 2>"$scratch/err" ||
    got_code=$?
  [[ $got_code == "$code" ]] || fail "keldravon $*: exit code $got_code, not $code"
  diff -u <(printf '%s' "$output") "$scratch/out" || fail "keldravon $*: standard output differs"
  diff -u <(printf '%s' "$errors") "$scratch/err" || fail "keldravon $*: standard error differs"
  echo "check-package: keldravon $*: as expected"
}

banner=$'Keldravon: check and modify the NTFS 4/5 setting\n           use -h to display a list of commands and options\n\n'
expect 0 "$banner"'Keldravon: try to open device K: in readonly mode ... ok
Keldravon: read bootsector of K:... ok

NTFS: volumen serial nr              '"'0x4B454C4452415630'"'
      sectors per cluster                      8
      reserved sectors                         0
      heads                                  255
      sectors per track                       63
      count of sectors                      2047 (0x7FF)
      cluster per file record segment        246
      cluster per index block                  1
      cluster of $MFT                          4 (0x4)
      cluster of $MFTmirr                      2 (0x2)

The filesystem K: is marked as NTFS 5

' '' -v K:

expect 0 "$banner"'Keldravon: try to open device K: exclusive .......... ok


The filesystem K: is marked as NTFS 5


The drive K: is succesfully changed to NTFS 4 mode.

IMPORTANT:
  NOW execute the following command:
'$'\t\t''    CHKDSK /R K:
  This will remove garbage from the NTFS 5 mode.
' '' -NTFS4 -y K:
# Three bytes in the MFT and the same three in its mirror.
changed=$( (cmp -l "$scratch/original.img" "$scratch/volume.img" || true) | wc -l)
[[ $changed == 6 ]] || fail "marking changed $changed bytes, not 6"

expect 0 "$banner"'Keldravon: try to open device K: in readonly mode ... ok


The filesystem K: is marked as NTFS 4

' '' K:

expect 0 "$banner"'Keldravon: try to open device K: exclusive .......... ok


The filesystem K: is marked as NTFS 4


The drive K: is succesfully changed to NTFS 5 mode.

IMPORTANT:
  NOW execute the following command:
'$'\t\t''    CHKDSK /R K:
  This will remove garbage from the NTFS 4 mode.
' '' -NTFS5 -y K:
cmp "$scratch/original.img" "$scratch/volume.img" || fail "marking back did not restore the image"

# A drive without a map entry: the console texts, and the line naming the
# path that was tried.
expect 4 "$banner"'Keldravon: try to open device J: in readonly mode ... FAILED !
Keldravon: cannot open disk device J:.
           You must log on as a administrator to continue.

give up
' "keldravon: $scratch/prefix/dosdevices/j:: : No such file or directory
" J:

echo "check-package: the package is complete and its keldravon works"
