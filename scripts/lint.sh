#!/usr/bin/env bash
# The product sources against the project's clang-format and clang-tidy
# settings; needs a configured build directory for its compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}

clang-format --dry-run --Werror include/*.h src/*/*.h src/*/*.cpp
# The Windows layer is checked by the MinGW-w64 build with warnings as errors.
mapfile -t sources < <(ls src/*/*.cpp | grep -v 'src/platform/win32.cpp')
# clang-tidy counts the warnings it hides in system headers on stderr.
clang-tidy --quiet -p "$build" "${sources[@]}" 2> >(grep -v ' warnings generated\.$' >&2)
