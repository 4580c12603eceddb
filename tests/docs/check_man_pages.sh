#!/usr/bin/env bash
# Renders every man page of the source tree with man-db's warnings on and
# fails on anything written to standard error: a wrong macro, a line that
# cannot be broken, a character the font lacks. Every page is in section 8,
# with the tools for disks and file systems (its file name ends in .8 and
# .TH says 8), and so is every page of the project that a page names. Given a version,
# every page's footer (the fourth field of .TH) must be "Keldravon <version>".
set -euo pipefail
man_dir=${1:?usage: check_man_pages.sh <man folder> [version]}
version=${2:-}
command -v man >/dev/null || { echo "man is not installed (man-db)" >&2; exit 1; }
# A locale that always exists: man warns about one that is set but missing.
export MANWIDTH=80 LC_ALL=C.UTF-8
shopt -s nullglob
pages=("$man_dir"/*.[0-9]*)
if [[ ${#pages[@]} -eq 0 ]]; then
  echo "no man pages in $man_dir" >&2
  exit 1
fi
# .TH title section date source manual: the source, quoted, is the footer.
footer_ok() {
  local line
  line=$(grep -m 1 '^\.TH ' "$1") || return 1
  [[ $line =~ ^\.TH\ [^\ ]+\ [0-9]\ [^\ ]+\ \"([^\"]*)\"\  ]] &&
    [[ ${BASH_REMATCH[1]} == "Keldravon $version" ]]
}
status=0
for page in "${pages[@]}"; do
  warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || {
    echo "$page: man failed" >&2
    status=1
  }
  if [[ $page != *.8 || $(grep -m 1 '^\.TH ' "$page") != ".TH "*" 8 "* ]]; then
    echo "$page: not a page of section 8: $(grep -m 1 '^\.TH ' "$page")" >&2
    status=1
  elif grep -n '^\.BR keldravon[^ ]* ([0-79])' "$page" >&2; then
    echo "$page: names a page of this project outside section 8" >&2
    status=1
  elif [[ -n "$warnings" ]]; then
    printf '%s:\n%s\n' "$page" "$warnings" >&2
    status=1
  elif [[ -n $version ]] && ! footer_ok "$page"; then
    echo "$page: the footer is not \"Keldravon $version\": $(grep -m 1 '^\.TH ' "$page")" >&2
    status=1
  else
    echo "$page: ok"
  fi
done
exit "$status"
