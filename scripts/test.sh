#!/usr/bin/env bash
# Builds everything and runs the whole test suite, the quickest checks first:
# the lint (seconds), the Windows build and its release zip (for the Wine
# and Windows tests), the debug build with its tests, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the same tests cross-built
# for armhf and s390x under qemu-user, the Debian packages, and
# the bounded fuzz runs last. A failing step does not stop the ones after
# it that do not need it; the last line sums up every test and check:
#   total: N passed, N failed, N skipped
# and the exit code is 0 only when nothing failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

scripts/install-deps.sh --tests || exit 1

jobs=$(nproc)
windows_exe="$PWD/build/windows/keldravon.exe"
log_dir=build/test-logs
mkdir -p "$log_dir"
passed=0
failed=0
skipped=0
failures=()

# check NAME COMMAND...: one check that passes or fails as a whole.
check() {
  local name=$1
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
    return 0
  fi
  failed=$((failed + 1))
  failures+=("$name")
  return 1
}

# tally NAME LOG STATUS: counts each test of a ctest run from its log.
tally() {
  local name=$1 log=$2 status=$3
  local total failing skipping
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" 2>/dev/null | tail -n 1)
  failing=$(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of .*/\1/p' "$log" 2>/dev/null |
    tail -n 1)
  skipping=$(grep -c '(Skipped)$' "$log" 2>/dev/null)
  if [[ -z "$total" ]]; then
    # ctest ended before its summary (or never ran): the run counts as one
    # failure.
    failed=$((failed + 1))
    failures+=("$name")
    return 1
  fi
  passed=$((passed + total - failing - skipping))
  failed=$((failed + failing))
  skipped=$((skipped + skipping))
  [[ $status -eq 0 ]] || failures+=("$name")
  return "$status"
}

# suite PRESET [CTEST ARGUMENTS...]: a ctest run, each of its tests counted.
suite() {
  local preset=$1
  shift
  local log="$log_dir/ctest-$preset.log"
  echo "== ctest $preset"
  ctest --preset "$preset" -j "$jobs" "$@" 2>&1 | tee "$log"
  tally "ctest $preset" "$log" "${PIPESTATUS[0]}"
}

# arch_suite ARCH: the suite cross-built for another Debian architecture and
# run under qemu-user, each of its tests counted, and that architecture's
# release build (scripts/test-arch.sh); a failed build counts as one failure.
arch_suite() {
  local arch=$1
  echo "== test-arch $arch"
  scripts/test-arch.sh "$arch"
  tally "test-arch $arch" "build/arch-$arch/ctest.log" "$?"
}

configure_and_build() { cmake --preset "$@" >/dev/null && cmake --build --preset "$1"; }
# build PRESET [CONFIGURE ARGUMENTS...]: configures and builds one preset.
build() { check "$1 build" configure_and_build "$@"; }

lint() {
  cmake --preset dev -DKELDRAVON_WINDOWS_BINARY="$windows_exe" >/dev/null &&
    cmake --preset fuzz >/dev/null && scripts/lint.sh build/dev build/fuzz
}

# Every C++ source against .clang-format and .clang-tidy, with the compile
# commands of the dev build and of the fuzz build (for the fuzzers); a
# configured tree is all the lint needs.
check "lint" lint

# keldravon.exe for NT 4.0 and later (32-bit) and keldravon-<version>-win32.zip;
# the Windows layer also builds for x86-64, as a check only.
check "windows build" cmake --workflow --preset windows
build windows-x64

for preset in dev asan; do
  build "$preset" -DKELDRAVON_WINDOWS_BINARY="$windows_exe" && suite "$preset"
done

# The same suite cross-built for armhf (32-bit) and s390x (big-endian);
# arm64 and i386 on demand (scripts/test-arch.sh ARCH).
for arch in armhf s390x; do
  arch_suite "$arch"
done

# The release preset: the statically linked tool of the Install section.
build release

# The Debian packages (debian/): built with dpkg-buildpackage, lintian
# --pedantic, installed and tested with autopkgtest, and built again to show
# that they are reproducible (scripts/debian-package.sh).
check "debian package" scripts/debian-package.sh

# The fuzz targets (clang), each for a bounded run.
build fuzz && suite fuzz

# What each failing test said, last, where a log's tail is all that is read.
for log in "$log_dir"/ctest-*.log build/arch-*/ctest.log build/debian/first/build.log; do
  if [[ -f $log ]] && grep -q ': Failure$' "$log"; then
    echo "== failures in $log"
    grep -A 8 ': Failure$' "$log" | head -n 40
  fi
done
[[ ${#failures[@]} -eq 0 ]] || printf 'failed: %s\n' "${failures[@]}"
echo "total: $passed passed, $failed failed, $skipped skipped"
[[ $failed -eq 0 && ${#failures[@]} -eq 0 ]]
