#!/usr/bin/env bash
# Checks the release zip for Windows users: keldravon.exe and
# keldravon-survey.exe (the exes that were built and checked) and README.txt
# at its top and nothing else; the README
# with CR LF line ends, naming the version and the steps of a safe run.
# Usage: check_release_zip.sh <keldravon-<version>-win32.zip> <keldravon.exe> <version>
#        [<keldravon-survey.exe>]
set -euo pipefail
zip=$1 exe=$2 version=$3 survey=${4:-$(dirname "$2")/keldravon-survey.exe}
[[ -f $zip ]] || { echo "$zip is missing: cmake --workflow --preset windows"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$zip")
entries=$(cd "$unpacked" && find . -mindepth 1 | sort | tr '\n' ' ')
[[ $entries == "./README.txt ./keldravon-survey.exe ./keldravon.exe " ]] ||
  fail "zip holds: $entries"
cmp -s "$unpacked/keldravon.exe" "$exe" || fail "keldravon.exe in the zip is not $exe"
cmp -s "$unpacked/keldravon-survey.exe" "$survey" ||
  fail "keldravon-survey.exe in the zip is not $survey"

readme=$unpacked/README.txt
[[ -f $readme ]] || { echo "FAIL: no README.txt"; exit 1; }
lines=$(grep -c '' "$readme")
crlf_lines=$(grep -c $'\r$' "$readme" || true)
[[ $lines -gt 0 && $lines -eq $crlf_lines ]] ||
  fail "README.txt: $crlf_lines of $lines lines end in CR LF"
[[ $(tail -c 2 "$readme" | od -An -c | tr -d ' ') == '\r\n' ]] || fail "README.txt: last line open"
[[ $(grep -c $'\r\r' "$readme" || true) -eq 0 ]] || fail "README.txt: doubled CR"
for text in "Keldravon $version" "Windows NT 4.0" "Windows 2000" "administrator" \
            "keldravon -v D:" "keldravon -bA:\\D-MFT.BIN D:" "keldravon -NTFS4 D:" \
            "CHKDSK /R D:" "runs on a 486 or later" "cannot open a .zip file by themselves" \
            "unzip keldravon-$version-win32.zip" "130" "0xC000013A" "keldravon-survey D:"; do
  grep -qF "$text" "$readme" || fail "README.txt does not say: $text"
done
[[ $failures -eq 0 ]] && echo "$zip: keldravon.exe, keldravon-survey.exe and README.txt ($lines CR LF lines)"
[[ $failures -eq 0 ]]
