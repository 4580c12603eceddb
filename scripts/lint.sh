#!/usr/bin/env bash
# Every C++ source of the repository against the project's clang-format and
# clang-tidy settings: the product (include/, src/), the tests, fixtures and
# fuzzers (tests/), the benchmark (bench/) and the tools (tools/).
#   scripts/lint.sh [build directory]...   (default: build/dev)
# clang-tidy takes its compile commands from the configured build directories
# (the dev build compiles all but the fuzzers; a fuzz build adds them) and
# from the benchmark's own project, configured here under build/lint-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(build/dev)

mapfile -t sources < <(find include src tests tools bench -name '*.cpp' -o -name '*.h' | sort)
clang-format --dry-run --Werror "${sources[@]}"

cmake -S bench -B build/lint-bench -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
builds+=(build/lint-bench)

# Each source once, with the first build that compiles it. The Windows layer
# is checked by the MinGW-w64 build with warnings as errors.
declare -A seen
checks=()
for build in "${builds[@]}"; do
  while read -r file; do
    [[ "$file" == "$root"/* && "$file" != */src/platform/win32.cpp && -z "${seen[$file]:-}" ]] ||
      continue
    seen[$file]=1
    checks+=("$build" "$file")
  done < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | sort -u)
done
# clang-tidy counts the warnings it hides in system headers on stderr.
printf '%s\0%s\0' "${checks[@]}" |
  xargs -0 -n 2 -P "$(nproc)" sh -c 'clang-tidy --quiet -p "$0" "$1"' 2> >(grep -v ' warnings generated\.$' >&2)
