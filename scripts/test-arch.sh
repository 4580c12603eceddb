#!/usr/bin/env bash
# The tool on another Debian architecture: cross-builds the dev build (with
# its tests, warnings as errors) with Debian's cross compiler and runs the
# whole suite under qemu-user-static; the tests that the emulator cannot run
# skip with their reason. Then builds the release the way Debian's package
# build does (the project's CMake without presets, Debian's compiler flags,
# warnings not fatal), which must also have 64-bit file offsets (a compile-
# time check), and runs it once under the emulator.
# Usage: scripts/test-arch.sh arm64|armhf|i386|s390x
# armhf and i386 are the 32-bit ones, s390x the big-endian one.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case $arch in
  arm64) triplet=aarch64-linux-gnu processor=aarch64 qemu=qemu-aarch64-static ;;
  armhf) triplet=arm-linux-gnueabihf processor=arm qemu=qemu-arm-static ;;
  i386) triplet=i686-linux-gnu processor=i686 qemu=qemu-i386-static ;;
  s390x) triplet=s390x-linux-gnu processor=s390x qemu=qemu-s390x-static ;;
  *) echo "usage: scripts/test-arch.sh arm64|armhf|i386|s390x" >&2; exit 2 ;;
esac
scripts/install-deps.sh --arch "$arch"

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
build=build/arch-$arch
mkdir -p "$build"
# The programs load the cross compiler's runtime (/usr/<triplet>), except on
# i386, where qemu-i386 hangs creating a thread under it: there Debian's own
# i386 C library serves (multiarch), from the root.
emulator="$(command -v "$qemu");-L;/usr/$triplet"
[[ $arch == i386 ]] && emulator="$(command -v "$qemu")"
toolchain=$PWD/$build/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $processor)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_LIBRARY_ARCHITECTURE $triplet)
set(CMAKE_CROSSCOMPILING_EMULATOR "$emulator")
EOF

started=$SECONDS
log=$build/ctest.log
rm -f "$log"
cmake --preset dev -B "$build/dev" --toolchain "$toolchain" -DKELDRAVON_BUILD_TESTS=ON >/dev/null
cmake --build "$build/dev" -j "$jobs"
status=0
ctest --test-dir "$build/dev" -j "$jobs" --output-on-failure 2>&1 | tee "$log" || status=$?

# Debian's way: the release from the project's CMake alone, with the flags
# dpkg-buildflags gives that architecture.
flags="$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS)"
link_flags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build/release" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=$link_flags" >/dev/null
cmake --build "$build/release" -j "$jobs" --target keldravon
IFS=';' read -r -a run <<<"$emulator"
usage=0
"${run[@]}" "$build/release/keldravon" >/dev/null || usage=$?
[[ $usage -eq 1 ]] || { echo "$arch: the release build's usage screen ended with $usage, not 1"; status=1; }

passed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +' "$log" || true)
failed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)|Not Run' "$log" || true)
skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Skipped' "$log" || true)
echo "$arch: $passed passed, $failed failed, $skipped skipped; $((SECONDS - started)) s with the builds"
exit "$status"
