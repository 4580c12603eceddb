#!/usr/bin/env bash
# The bash completion of keldravon: its options, the file attached to -b and
# -r, and the drive letters of the prefix's drive map.
# Environment: COMPLETION (the completion file), WORK (a folder of its own).
set -euo pipefail
: "${COMPLETION:?}" "${WORK:?}"

rm -rf "$WORK"
mkdir -p "$WORK/prefix/dosdevices" "$WORK/files/backups"
cd "$WORK/files"
touch q-head.bin notes.txt
ln -s ../drive_c "$WORK/prefix/dosdevices/c:"
ln -s /nonexistent/nt4.img "$WORK/prefix/dosdevices/q::"
touch "$WORK/prefix/dosdevices/k::"
export WINEPREFIX=$WORK/prefix

# shellcheck source=/dev/null
source "$COMPLETION"

failures=0
# offers <expected, one a line> <command line up to the cursor>
offers() {
	local line=$2 got
	read -r -a COMP_WORDS <<<"$line"
	[[ $line == *' ' ]] && COMP_WORDS+=('')
	COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
	_keldravon
	got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
	if [[ $got != "$(printf '%s\n' "$1" | sort)" ]]; then
		echo "FAILED: '$line' offers:"
		printf '%s\n' "$got"
		failures=$((failures + 1))
	fi
}

offers $'-NTFS4\n-NTFS5\n-b\n-r\n-v\n-c\n-f\n-a\n-y' 'keldravon -'
offers $'-NTFS4\n-NTFS5' 'keldravon -N'
# Only the letters of raw drives (x::), a dangling link among them; not C:.
offers $'K:\nQ:' 'keldravon -v '
offers 'Q:' 'keldravon -NTFS4 q'
offers $'-bq-head.bin' 'keldravon -bq'
offers '-r' 'keldravon -r'
offers '-rbackups/' 'keldravon -rb'
offers '' 'keldravon -rx'
# Another prefix, empty: no letter.
mkdir -p "$WORK/other"
WINEPREFIX=$WORK/other offers '' 'keldravon '

if ((failures > 0)); then
	echo "$failures failure(s)"
	exit 1
fi
echo passed
