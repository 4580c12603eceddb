#!/usr/bin/env bash
# Installs the Debian packages that building the tool (and, with --tests,
# testing it) needs; packages already present are left alone.
set -euo pipefail

packages=(cmake ninja-build g++)
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(libgtest-dev g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64
             qemu-utils ntfs-3g dosfstools clang libclang-rt-dev clang-format clang-tidy
             util-linux valgrind strace time man-db lintian)
  # keldravon-map and its tests: qemu-storage-daemon, FUSE, sfdisk, jq,
  # losetup and chattr (e2fsprogs).
  packages+=(qemu-system-common fuse3 fdisk jq mount e2fsprogs shellcheck)
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
# The Windows build is a 32-bit program: Debian's 32-bit Wine runs it, from
# the i386 architecture and without the desktop packages it recommends.
wine_missing=()
[[ "${1:-}" == "--tests" ]] && ! installed wine32:i386 && wine_missing=(wine32:i386)
[[ ${#missing[@]} -eq 0 && ${#wine_missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if [[ ${#wine_missing[@]} -gt 0 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [[ ${#wine_missing[@]} -gt 0 ]]; then
  echo "installing: ${wine_missing[*]}"
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${wine_missing[@]}" >/dev/null
fi
