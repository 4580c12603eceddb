#!/usr/bin/env bash
# The bash completion of keldravon-map: what it offers after each kind of
# word, in a prefix with two mapped letters and a folder of files.
# Environment: COMPLETION (the completion file), WORK (a folder of its own).
set -euo pipefail
: "${COMPLETION:?}" "${WORK:?}"

rm -rf "$WORK"
mkdir -p "$WORK/prefix/dosdevices" "$WORK/prefix/keldravon" "$WORK/files/disks"
cd "$WORK/files"
touch nt4.vmdk NT4.VHD disk.img notes.txt
ln -s ../drive_c "$WORK/prefix/dosdevices/c:"
ln -s / "$WORK/prefix/dosdevices/z:"
ln -s "$WORK/prefix/keldravon/q.raw" "$WORK/prefix/dosdevices/q::"
echo '{}' >"$WORK/prefix/keldravon/q.json"
: >"$WORK/prefix/keldravon/r.qmp"
export WINEPREFIX=$WORK/prefix

# shellcheck source=/dev/null
source "$COMPLETION"

failures=0
# offers <expected, one a line> <command line up to the cursor>
offers() {
	local line=$2 got
	COMP_LINE=$line COMP_POINT=${#line}
	read -r -a COMP_WORDS <<<"$line"
	[[ $line == *' ' ]] && COMP_WORDS+=('')
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	_keldravon_map || true
	got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
	if [[ $got != "$(printf '%s\n' "$1" | sort)" ]]; then
		echo "FAILED: '$line' offers:"
		printf '%s\n' "$got"
		failures=$((failures + 1))
	fi
}
free=$(printf '%s:\n' {A..Z} | grep -vx 'C:\|Q:\|R:\|Z:')

offers $'--all\n--force\n--help\n--json\n--prefix\n--version' 'keldravon-map --'
offers $'-p\n-f\n-l\n-u\n-a\n-s\n-U\n--all\n--force\n--json\n--prefix\n--version\n--help' 'keldravon-map -'
offers $'NT4.VHD\ndisk.img\ndisks\nnt4.vmdk' 'keldravon-map '
offers 'nt4.vmdk' 'keldravon-map -p 2 nt4'
offers $'NT4.VHD\ndisk.img\ndisks\nnt4.vmdk' 'keldravon-map -l '
offers "$free" 'keldravon-map nt4.vmdk '
offers 'S:' 'keldravon-map -p 2 nt4.vmdk S'
# The mapped letters (a socket of a letter's daemon counts), each once.
offers $'Q:\nR:' 'keldravon-map -u '
offers 'R:' 'keldravon-map -u Q: '
offers $'Q:\nR:' 'keldravon-map -u --force '
offers $'qcow2' 'keldravon-map -f q'
offers 'disks' 'keldravon-map --prefix d'
# Another prefix, on the command line: nothing mapped there.
mkdir -p "$WORK/other"
offers '' "keldravon-map --prefix $WORK/other -u "


if ((failures > 0)); then
	echo "$failures failure(s)"
	exit 1
fi
echo passed
