#!/usr/bin/env bash
# Installs the Debian packages that building the tool (and, with --tests,
# testing it) needs; packages already present are left alone. As root it
# installs them, as another user through sudo; without sudo it says in one
# line what to run as root, and exits with 1.
#   --tests       everything scripts/test.sh uses, the cross builds for
#                 armhf and s390x among it, and the source of MinGW-w64 that
#                 keldravon.exe's C runtime is rebuilt from
#   --arch ARCH   what scripts/test-arch.sh ARCH needs (arm64, armhf, i386,
#                 s390x); may be given more than once
set -euo pipefail

# keldravon-map reads partition tables through libblkid and QEMU's answers
# through nlohmann-json, found with pkg-config.
packages=(cmake ninja-build g++ pkg-config libblkid-dev nlohmann-json3-dev)
# Installed without the packages they recommend: 32-bit Wine would bring the
# desktop, the cross compilers and qemu-user nothing the tests use.
lean=()  # packages of another architecture among them, as name:arch
tests=0
arches=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --tests) tests=1; arches+=(armhf s390x) ;;
    --arch) arches+=("${2:?--arch needs an architecture}"); shift ;;
    *) echo "usage: install-deps.sh [--tests] [--arch ARCH]..." >&2; exit 2 ;;
  esac
  shift
done

if [[ $tests -eq 1 ]]; then
  packages+=(libgtest-dev g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64
             qemu-utils ntfs-3g dosfstools clang libclang-rt-dev clang-format clang-tidy
             util-linux valgrind strace time man-db)
  # The Debian packages: their build (build-essential, which dpkg-buildpackage
  # checks for, debhelper, the bash completions' sequence, keldravon-map's
  # libraries), lintian and autopkgtest.
  packages+=(dpkg-dev build-essential debhelper fakeroot bash-completion
             libblkid-dev nlohmann-json3-dev pkg-config lintian autopkgtest)
  # keldravon-map and its tests: qemu-storage-daemon, FUSE, losetup and
  # chattr (e2fsprogs).
  packages+=(qemu-system-common fuse3 mount e2fsprogs shellcheck)
  # keldravon-survey's tests: TSK's istat and ifind read the records it
  # reports (ntfs-3g, above, writes the volumes through its FUSE mount).
  packages+=(sleuthkit)
  # The Windows build is a 32-bit program: Debian's 32-bit Wine runs it, from
  # the i386 architecture and without the desktop packages it recommends.
  lean+=(wine32:i386)
fi

# The cross builds: Debian's cross compiler (with its runtime, which
# qemu-user loads the test programs with), GoogleTest of that architecture
# and qemu-user-static.
for arch in ${arches[@]+"${arches[@]}"}; do
  case $arch in
    arm64) compiler=g++-aarch64-linux-gnu ;;
    armhf) compiler=g++-arm-linux-gnueabihf ;;
    i386) compiler=g++-i686-linux-gnu ;;
    s390x) compiler=g++-s390x-linux-gnu ;;
    *) echo "install-deps.sh: no cross build for $arch (arm64, armhf, i386, s390x)" >&2; exit 2 ;;
  esac
  lean+=("$compiler" qemu-user-static "libgtest-dev:$arch")
  # The i386 programs run on Debian's own i386 C library: under the cross
  # runtime, qemu-i386 hangs in thread creation.
  if [[ $arch == i386 ]]; then lean+=(libc6:i386 libstdc++6:i386); fi
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

missing=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
done
lean_missing=()
for package in ${lean[@]+"${lean[@]}"}; do
  installed "$package" || lean_missing+=("$package")
done

# The architectures to add for the packages of other architectures.
new_arches=()
for package in ${lean_missing[@]+"${lean_missing[@]}"}; do
  [[ $package == *:* ]] || continue
  arch=${package#*:}
  if [[ $arch != "$(dpkg --print-architecture)" ]] &&
    ! dpkg --print-foreign-architectures | grep -qx "$arch" &&
    [[ " ${new_arches[*]-} " != *" $arch "* ]]; then
    new_arches+=("$arch")
  fi
done

# keldravon.exe links MinGW-w64's C runtime rebuilt for the 486 from
# Debian's source of the installed version (cmake/mingw-w64-i486-crt.cmake
# looks for it here).
mingw_source_dir() {
  local version
  version=$(dpkg-query -W -f='${Version}' mingw-w64-i686-dev 2>/dev/null) || return 1
  printf '%s' "/usr/local/src/keldravon/mingw-w64-${version#*:}"
}
mingw_source_missing() {
  [[ $tests -eq 1 ]] || return 1
  local dest
  dest=$(mingw_source_dir) || return 0
  [[ ! -f $dest/mingw-w64-crt/configure ]]
}

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    sudo=(sudo)
  elif [[ ${#missing[@]} -gt 0 || ${#lean_missing[@]} -gt 0 ]] || mingw_source_missing; then
    # What root has to run, in one line.
    steps=()
    for arch in ${new_arches[@]+"${new_arches[@]}"}; do steps+=("dpkg --add-architecture $arch"); done
    [[ ${#missing[@]} -gt 0 || ${#lean_missing[@]} -gt 0 ]] && steps+=("apt-get update")
    [[ ${#missing[@]} -gt 0 ]] && steps+=("apt-get install -y ${missing[*]}")
    [[ ${#lean_missing[@]} -gt 0 ]] && steps+=("apt-get install -y --no-install-recommends ${lean_missing[*]}")
    # The MinGW-w64 source needs a deb-src entry of this script's making.
    mingw_source_missing && steps=("$(cd "$(dirname "$0")" && pwd)/install-deps.sh --tests")
    line=${steps[0]}
    for step in "${steps[@]:1}"; do line+=" && $step"; done
    echo "install-deps.sh: not root and no sudo; as root, run: $line" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive

if [[ ${#missing[@]} -gt 0 || ${#lean_missing[@]} -gt 0 ]]; then
  for arch in ${new_arches[@]+"${new_arches[@]}"}; do
    "${sudo[@]}" dpkg --add-architecture "$arch"
  done
  "${sudo[@]}" apt-get update -qq
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [[ ${#lean_missing[@]} -gt 0 ]]; then
  echo "installing: ${lean_missing[*]}"
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${lean_missing[@]}" >/dev/null
fi

# The MinGW-w64 source: apt-get source needs a deb-src entry, one made from
# the system's own entries, for this fetch only.
fetch_mingw_source() {
  local version dest work entry
  version=$(dpkg-query -W -f='${Version}' mingw-w64-i686-dev)
  dest=$(mingw_source_dir)
  [[ -f $dest/mingw-w64-crt/configure ]] && return 0
  echo "fetching the source of mingw-w64 $version"
  work=$(mktemp -d)
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    entry=/etc/apt/sources.list.d/keldravon-deb-src.sources
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources
  else
    entry=/etc/apt/sources.list.d/keldravon-deb-src.list
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list
  fi >"$work/entry"
  # shellcheck disable=SC2064  # the paths are fixed now
  trap "${sudo[*]} rm -rf '$entry' '$work'" EXIT
  "${sudo[@]}" cp "$work/entry" "$entry"
  "${sudo[@]}" apt-get update -qq
  (cd "$work" && "${sudo[@]}" apt-get source -qq "mingw-w64=$version" >/dev/null 2>&1) ||
    { echo "install-deps.sh: apt-get source mingw-w64=$version failed" >&2; exit 1; }
  "${sudo[@]}" mkdir -p "$(dirname "$dest")"
  "${sudo[@]}" rm -rf "$dest"
  "${sudo[@]}" mv "$work"/mingw-w64-*/ "$dest"
  "${sudo[@]}" rm -f "$entry"
  "${sudo[@]}" apt-get update -qq
}
[[ $tests -eq 1 ]] && fetch_mingw_source
exit 0
