#!/usr/bin/env bash
# Builds the Debian source package and its binary packages (debian/) the
# way Debian builds them, and checks them:
#   1. dpkg-buildpackage -us -uc in build/debian/first: the source package
#      and keldravon and keldravon-map, with the test suite in dh_auto_test;
#   2. lintian --pedantic on the .changes: no error and no warning (the info
#      and pedantic tags that remain are explained in debian/);
#   3. the packages installed with apt, and the autopkgtest suite
#      (debian/tests) run on this machine against them (autopkgtest -- null);
#      packages that were not installed before are removed again;
#   4. a second build in build/debian/second (a folder of another name and
#      length, DEB_BUILD_OPTIONS=nocheck), whose .deb files must be byte for
#      byte those of the first.
# Needs root (or sudo) for the install and the autopkgtest run.
#   scripts/debian-package.sh [--no-install]
set -euo pipefail
cd "$(dirname "$0")/.."
install=1
[[ ${1:-} == --no-install ]] && install=0

fail() {
  echo "debian-package: $*" >&2
  exit 1
}
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)

version=$(dpkg-parsechangelog -S Version)
project_version=$(sed -n 's/^project(Keldravon VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ $version == "$project_version" ]] ||
  fail "debian/changelog is at $version, CMakeLists.txt's project() at $project_version"
arch=$(dpkg --print-architecture)
top=$PWD/build/debian
rm -rf "$top"

# source_tree FOLDER: the files of the work tree that git knows or would add
# (no build trees, nothing .gitignore names), as keldravon-<version>/.
source_tree() {
  local tree=$1/keldravon-$version
  mkdir -p "$tree"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$tree"
  printf '%s' "$tree"
}

# build FOLDER [VARIABLE=VALUE...]: dpkg-buildpackage there, its log beside it.
build() {
  local folder=$1 tree start
  shift
  tree=$(source_tree "$folder")
  start=$SECONDS
  if ! (cd "$tree" && env "$@" dpkg-buildpackage -us -uc -J"$(nproc)") >"$folder/build.log" 2>&1; then
    tail -n 40 "$folder/build.log" >&2
    fail "dpkg-buildpackage failed in $tree (log: $folder/build.log)"
  fi
  echo "debian-package: dpkg-buildpackage in $folder: $((SECONDS - start)) s"
}

build "$top/first"
changes=$top/first/keldravon_${version}_$arch.changes
[[ -f $changes ]] || fail "no $changes"
debs=("$top/first/keldravon_${version}_$arch.deb" "$top/first/keldravon-map_${version}_$arch.deb")
for deb in "${debs[@]}"; do
  [[ -f $deb ]] || fail "no $deb"
  echo "debian-package: $(basename "$deb"):"
  dpkg-deb --contents "$deb" | awk '{ print "  " $6 ($7 ? " " $7 " " $8 : "") }'
done

# Errors and warnings fail; the info and pedantic tags are shown. lintian
# says that it should not run as root: CI runs as root.
echo "debian-package: lintian --pedantic $(basename "$changes")"
lintian --pedantic --display-info --show-overrides --fail-on error,warning "$changes" \
  2> >(grep -v 'running with root privileges' >&2)

if [[ $install -eq 1 ]]; then
  installed_before=()
  for package in keldravon keldravon-map; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' &&
      installed_before+=("$package")
  done
  echo "debian-package: apt-get install ${debs[*]##*/}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    "${debs[@]}" >"$top/install.log" 2>&1 || { cat "$top/install.log" >&2; fail "apt-get install failed"; }
  status=0
  "${sudo[@]}" autopkgtest --no-built-binaries --output-dir "$top/autopkgtest" \
    "$top/first/keldravon-$version" -- null >"$top/autopkgtest.log" 2>&1 || status=$?
  echo "debian-package: autopkgtest -- null:"
  sed 's/^/  /' "$top/autopkgtest/summary" 2>/dev/null || true
  if [[ ${#installed_before[@]} -eq 0 ]]; then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 \
      keldravon keldravon-map >/dev/null 2>&1 || true
  fi
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$top/autopkgtest.log" >&2
    fail "autopkgtest failed ($status; log: $top/autopkgtest.log)"
  fi
fi

# The same source built again elsewhere without the tests: the same .deb
# files, byte for byte (dpkg-buildflags maps the build path away, and the
# time stamps come from debian/changelog through SOURCE_DATE_EPOCH).
build "$top/second-build-folder" DEB_BUILD_OPTIONS=nocheck
compared=0
for deb in "$top"/first/*.deb; do
  other=$top/second-build-folder/$(basename "$deb")
  [[ -f $other ]] || fail "the second build made no $(basename "$deb")"
  cmp "$deb" "$other" || fail "$(basename "$deb") differs between the two builds"
  echo "debian-package: reproducible: $(sha256sum "$deb" | cut -c 1-16) $(basename "$deb")"
  compared=$((compared + 1))
done
[[ $compared -gt 0 ]] || fail "no .deb to compare"
if [[ $install -eq 1 ]]; then
  echo "debian-package: the packages build, pass lintian and their tests, and are reproducible"
else
  echo "debian-package: the packages build, pass lintian and the build's tests, and are reproducible (autopkgtest not run: --no-install)"
fi
