#!/usr/bin/env bash
# The tests of keldravon-map, on real disk images and real daemons:
#   map_test.sh disk <layout> <format>   list, map, mark with keldravon, unmap,
#                                        convert back and check each NTFS partition
#   map_test.sh together                 two partitions of one image on two letters
#   map_test.sh backup                   backup and restore through a mapped letter
#   map_test.sh refuse <case>            one refusal, which leaves nothing behind
#   map_test.sh fault <case>             one of the accidents a careful user has,
#                                        which leaves nothing behind either
#   map_test.sh prefix                   the Wine prefix that mapping creates
#   map_test.sh usage                    the command-line errors
# Environment: MAP (keldravon-map), KELDRAVON (the built tool), MAKE_PARTITION
# (tests/map/make_ntfs_partition), MAKE_TABLE (tests/map/make_partition_table), WORK (a folder of this test's own), and
# in a cross build EMULATOR, the command (qemu-user) that runs those two.
# Exit code 77 means skipped: a tool, /dev/fuse or (for the mount cases)
# root and a loop device are missing.
set -euo pipefail

: "${MAP:?}" "${KELDRAVON:?}" "${MAKE_PARTITION:?}" "${MAKE_TABLE:?}" "${WORK:?}"
read -r -a emulator <<<"${EMULATOR:-}"

skip() {
	echo "skipped: $*"
	exit 77
}
for tool in qemu-storage-daemon qemu-img qemu-io mkntfs ntfsinfo ntfsfix fusermount3; do
	command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -c /dev/fuse && -r /dev/fuse && -w /dev/fuse ]] || skip "no usable /dev/fuse"

# Loop devices are attached and detached one at a time across all the
# tests on the machine (tests/support/loop_devices.h says why: a losing
# `losetup -f` keeps another's device open while it waits to try again).
losetup() { flock /tmp/keldravon-tests-losetup.lock losetup "$@"; }

# Mappings that a failed run of this test left in its prefix: unmapped by
# the command itself, so no daemon or mount outlives the test.
unmap_leftovers() {
	local state
	for state in "$WORK"/prefix*/keldravon/?.json "$WORK"/prefix*/keldravon/?.raw; do
		[[ -e $state ]] || continue
		local name=${state##*/}
		"$MAP" --prefix "${state%/keldravon/*}" -u --force "${name%%.*}:" >/dev/null 2>&1 || true
	done
}
unmap_leftovers
rm -rf "$WORK"
mkdir -p "$WORK/prefix" "$WORK/tmp"
cd "$WORK"
prefix=$WORK/prefix
export TMPDIR=$WORK/tmp LC_ALL=C
unset WINEPREFIX

# Writes the partition table of the script on standard input into <image>.
make_table() { "${emulator[@]}" "$MAKE_TABLE" "$1"; }

# Every disk has 64,260 sectors: a size that the VHD (vpc) format keeps as it
# is, since it equals a whole number of its cylinders.
disk_sectors=64260
gpt_basic_data=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
gpt_linux=0FC63DAF-8483-4772-8E79-3D69D8477DE4

# A layout: its label and partitions, "number start sectors ntfs type", as
# keldravon-map -l lists them.  The rows with ntfs "yes" get a volume.
layout_rows() {
	case $1 in
	mbr63) # the NT 4 way: the first partition at sector 63, then on a cylinder
		printf '%s\n' "1 63 8192 yes 7" "2 16065 8192 yes 7" ;;
	mbr2048)
		printf '%s\n' "1 2048 8192 yes 7" "2 12288 4096 no 83" ;;
	gpt)
		printf '%s\n' "1 2048 8192 yes $gpt_basic_data" "2 12288 4096 no $gpt_linux" ;;
	extended) # logical partitions 5 and 6 inside the extended partition 2
		printf '%s\n' "1 2048 2048 no 83" "2 4096 45056 extended 5" "5 6144 8192 yes 7" "6 16384 8192 yes 7" ;;
	volume) # one NTFS volume and no partition table: the disk is the volume
		printf '%s\n' "- 0 8192 yes -" ;;
	*) return 1 ;;
	esac
}
layout_label() {
	case $1 in gpt) echo gpt ;; volume) echo none ;; *) echo dos ;; esac
}
layout_sectors() {
	if [[ $1 == volume ]]; then echo 8192; else echo "$disk_sectors"; fi
}

# make_disk <layout> <raw path>: the raw disk, its table written by
# make_partition_table (from a script in sfdisk's syntax),
# an NT 4 layout NTFS volume in each NTFS partition; part<N>.img keeps each
# volume as it was written.
make_disk() {
	local layout=$1 path=$2 number start size ntfs type
	rm -f "$path"
	if [[ $layout == volume ]]; then
		"${emulator[@]}" "$MAKE_PARTITION" part-.img $((8192 * 512))
		cp part-.img "$path"
		return
	fi
	truncate -s $((disk_sectors * 512)) "$path"
	{
		echo "label: $(layout_label "$layout")"
		while read -r number start size ntfs type; do
			echo "start=$start, size=$size, type=$type"
		done < <(layout_rows "$layout")
	} | make_table "$path"
	while read -r number start size ntfs type; do
		[[ $ntfs == yes ]] || continue
		"${emulator[@]}" "$MAKE_PARTITION" "part$number.img" $((size * 512))
		dd if="part$number.img" of="$path" bs=512 seek="$start" conv=notrunc status=none
	done < <(layout_rows "$layout")
}

# The formats of the disk matrix: QEMU's formats, and the VMDK kinds and the
# qcow2 overlay that a VM's disk often is.
image_name() { # <format>
	case $1 in
	vmdk-flat) echo flat.vmdk ;;   # a descriptor and its extent flat-flat.vmdk
	vmdk-stream) echo stream.vmdk ;;
	qcow2-overlay) echo overlay.qcow2 ;; # over base.qcow2, named relatively
	*) echo "image.$1" ;;
	esac
}
qemu_format() { # <format>: as qemu-img names it
	echo "${1%%-*}"
}
to_format() { # <format> <raw> <image>
	case $1 in
	raw) cp "$2" "$3" ;;
	vmdk-flat) qemu-img convert -O vmdk -o subformat=monolithicFlat "$2" "$3" ;;
	vmdk-stream) qemu-img convert -O vmdk -o subformat=streamOptimized "$2" "$3" ;;
	qcow2-overlay)
		qemu-img convert -O qcow2 "$2" base.qcow2
		qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 "$3"
		;;
	*) qemu-img convert -O "$1" "$2" "$3" ;;
	esac
}

failures=0
fail() {
	echo "FAILED: $*"
	failures=$((failures + 1))
}

# expect <exit code> <stdout> <stderr> <command>...: runs the command and
# compares its exit code and its whole output with the expected; each
# expected text that is not empty ends with a line break.
expect() {
	local code=$1 out=$2 err=$3 got_code=0
	shift 3
	[[ -z $out ]] || out+=$'\n'
	[[ -z $err ]] || err+=$'\n'

	"$@" >"$WORK/out" 2>"$WORK/err" </dev/null || got_code=$?
	local got_out got_err
	got_out=$(cat "$WORK/out"; echo .)
	got_err=$(cat "$WORK/err"; echo .)
	if [[ $got_code != "$code" || $got_out != "$out." || $got_err != "$err." ]]; then
		fail "$* gave exit code $got_code (expected $code)"
		diff <(printf '%s' "$out$err") <(cat "$WORK/out" "$WORK/err") || true
	fi
}

map() { "$MAP" --prefix "$prefix" "$@"; }

# The map command's own lines.
mapped_line() { # <letter> <partition> <image> <start> <sectors>
	if [[ $2 == - ]]; then
		printf '%s: all of %s, one NTFS volume (%s sectors)\n' "$1" "$3" "$5"
	else
		printf '%s: partition %s of %s (start %s, %s sectors)\n' "$@"
	fi
}
unmapped_line() { # <letter> <image>
	printf '%s: unmapped, %s closed\n' "$1" "$WORK/$2"
}
# The line on standard error for an image whose format was probed as raw.
probed_raw() { # <image>
	printf 'keldravon-map: %s: probed as raw; give -f raw to take it as raw (a guest can write a header into a raw disk that makes it probe as another format)\n' "$1"
}
listing() { # <layout> <format> <image>
	if [[ $1 == volume ]]; then
		printf '%s: %s, %s sectors, no partition table: one NTFS volume\n' "$3" "$2" "$(layout_sectors "$1")"
	else
		printf '%s: %s, %s sectors, %s partition table\n' "$3" "$2" "$disk_sectors" "$(layout_label "$1")"
	fi
	printf '%4s %12s %12s  %-8s  %s\n' part start sectors ntfs type
	local number start size ntfs type
	while read -r number start size ntfs type; do
		printf '%4s %12s %12s  %-8s  %s\n' "$number" "$start" "$size" "$ntfs" "$type"
	done < <(layout_rows "$1")
}

# Nothing of a mapping is left: no daemon started on this test's files, no
# mount under this folder, no state files or probe folders; the drive map
# holds exactly the entries named.
expect_nothing_left() {
	local pid entries
	for pid in $(pgrep -x qemu-storage-da || true); do
		[[ $(sed 's/.*) //;s/ .*//' "/proc/$pid/stat" 2>/dev/null) == Z ]] && continue
		if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF "$WORK/"; then
			fail "qemu-storage-daemon $pid is still running: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
		fi
	done
	if grep -F " $WORK/" /proc/self/mountinfo; then fail "a mount under $WORK is left"; fi
	entries=$(find "$prefix/keldravon" "$TMPDIR" -mindepth 1 2>/dev/null | tr '\n' ' ' || true)
	[[ -z $entries ]] || fail "files left: $entries"
	entries=$(find "$prefix/dosdevices" -mindepth 1 -printf '%f ' 2>/dev/null || true)
	[[ $entries == "${1:-}" ]] || fail "the drive map holds '$entries', expected '${1:-}'"
}

le64() { od -An -t u8 --endian=little -j "$2" -N 8 "$1" | tr -d ' '; }

# $Volume (record 3, 1,024 bytes) of the MFT and of its mirror of the volume
# at byte <offset> of <raw disk>, as byte offsets in the disk.
volume_records() { # <raw disk> <offset>
	local cluster
	cluster=$(($(od -An -t u1 -j $(($2 + 13)) -N 1 "$1") * 512))
	echo $(($2 + $(le64 "$1" $(($2 + 48))) * cluster + 3 * 1024))
	echo $(($2 + $(le64 "$1" $(($2 + 56))) * cluster + 3 * 1024))
}

# What marking NTFS 4 changes in one record: 03 00 08 becomes 01 02 00, in
# the "cmp -l" octal bytes, counted from the first byte changed.
marking_changes() { # <record offset>
	printf '%s\n' "$1 +0 3 1" "$1 +1 0 2" "$1 +2 10 0"
}

# cmp -l of two raw disks: each changed byte as "<record> +<n> <old> <new>",
# <record> the offset of the listed record that holds it (or "outside"), <n>
# its distance from the first changed byte of its run.
changes_by_record() { # <before> <after> <record offsets>...
	local before=$1 after=$2
	shift 2
	cmp -l "$before" "$after" | awk -v records="$*" '
		BEGIN { n = split(records, record, " ") }
		{
			at = $1 - 1; where = "outside"
			for (i = 1; i <= n; i++) if (at >= record[i] && at < record[i] + 1024) where = record[i]
			if (at != last + 1) first = at
			last = at
			print where, "+" at - first, $2, $3
		}' || true
}

# ntfsinfo and ntfsfix read the volume at <start> of <raw disk> as NTFS 1.2.
check_ntfs_12() { # <raw disk> <start> <sectors> <name>
	dd if="$1" of="$WORK/check.img" bs=512 skip="$2" count="$3" status=none
	local info fix
	info=$(ntfsinfo -m "$WORK/check.img" 2>&1) || fail "$4: ntfsinfo -m failed: $info"
	grep -q 'Volume Version: 1.2$' <<<"$info" || fail "$4: ntfsinfo -m does not read 1.2: $info"
	grep -q 'Volume Flags: 0x0000$' <<<"$info" || fail "$4: ntfsinfo -m flags: $info"
	fix=$(ntfsfix -n "$WORK/check.img" 2>&1) || fail "$4: ntfsfix -n failed: $fix"
	grep -q 'Mounting volume... OK' <<<"$fix" || fail "$4: ntfsfix -n: $fix"
	# shellcheck disable=SC2016 # ntfs-3g's names of the files, not variables
	grep -qF 'Processing of $MFT and $MFTMirr completed successfully' <<<"$fix" ||
		fail "$4: ntfsfix -n: $fix"
}

# ---- the disk matrix ----------------------------------------------------------

test_disk() {
	local layout=$1 format=$2 image
	image=$(image_name "$format")
	layout_rows "$layout" >/dev/null || { echo "unknown layout $layout"; exit 2; }
	make_disk "$layout" disk.raw
	to_format "$format" disk.raw "$image"
	[[ $format != qcow2-overlay ]] || cp base.qcow2 base-before.qcow2
	local qemu warning=''
	qemu=$(qemu_format "$format")
	[[ $format != raw ]] || warning=$(probed_raw "$image")

	expect 0 "$(listing "$layout" "$qemu" "$image")" "$warning" map -l "$image"

	if [[ $format == vmdk-stream ]]; then
		# QEMU reads it but writes it only in order: refused before mapping.
		cp "$image" before.vmdk
		expect 2 "" "$(refusal "$image" "is a streamOptimized VMDK, which QEMU cannot write in place; convert it first: qemu-img convert -O vmdk $image NEW.vmdk")" map "$image" Q:
		expect_nothing_left
		cmp before.vmdk "$image" || fail "the streamOptimized VMDK changed"
		return
	fi

	# The first NTFS partition is the default; the others are chosen with -p
	# (and a raw image's format with -f, which keeps the probe's warning away).
	local number start size ntfs type first=yes option records=() record
	while read -r number start size ntfs type; do
		[[ $ntfs == yes ]] || continue
		option=(-p "$number")
		[[ $first == yes ]] && option=()
		[[ $first == no && $format == raw ]] && option+=(-f raw) && warning=''
		first=no
		expect 0 "$(mapped_line Q "$number" "$image" "$start" "$size")" "$warning" map "${option[@]}" "$image" Q:
		[[ $(readlink "$prefix/dosdevices/q::") == "$prefix/keldravon/q.raw" ]] ||
			fail "q:: does not link to the export"
		local marked=0
		WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -NTFS4 -y Q: >"$WORK/keldravon.out" </dev/null || marked=$?
		[[ $marked == 0 ]] || fail "keldravon -NTFS4 -y Q: ended with $marked: $(cat "$WORK/keldravon.out")"
		grep -qF 'The drive Q: is succesfully changed to NTFS 4 mode.' "$WORK/keldravon.out" ||
			fail "keldravon did not mark partition $number: $(cat "$WORK/keldravon.out")"
		expect 0 "$(unmapped_line Q "$image")" "" map -u Q:
		expect_nothing_left
		mapfile -t -O "${#records[@]}" records < <(volume_records disk.raw $((start * 512)))
	done < <(layout_rows "$layout")

	qemu-img convert -O raw "$image" back.raw
	expect_only_marks disk.raw back.raw "${records[@]}"
	while read -r number start size ntfs type; do
		if [[ $ntfs == yes ]]; then check_ntfs_12 back.raw "$start" "$size" "partition $number"; fi
	done < <(layout_rows "$layout")
	if [[ $format == qcow2-overlay ]]; then
		cmp base-before.qcow2 base.qcow2 || fail "the overlay's backing file changed"
	fi
}

# expect_only_marks <before> <after> <record offsets>...: the two raw disks
# differ in the three bytes of each $Volume named and nowhere else.
expect_only_marks() {
	local before=$1 after=$2 expected actual record
	shift 2
	expected=$(for record in "$@"; do marking_changes "$record"; done | sort -s -n -k1,1)
	actual=$(changes_by_record "$before" "$after" "$@" | sort -s -n -k1,1)
	if [[ $actual != "$expected" ]]; then
		fail "the disk changed elsewhere than in the three bytes of each \$Volume"
		diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
	fi
}

# ---- two partitions of one image at once -----------------------------------------

test_together() {
	make_disk mbr63 disk.raw
	qemu-img convert -O vmdk disk.raw disk.vmdk
	expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
	expect 0 "$(mapped_line R 2 disk.vmdk 16065 8192)" "" map -p 2 disk.vmdk R:
	# The image is listed while mapped, and so are the mappings.
	expect 0 "$(listing mbr63 vmdk disk.vmdk)" "" map -l disk.vmdk
	expect 0 "$(printf '%-5s  %-9s  %-6s  %-7s  %s\n' drive partition format daemon image \
		Q: 1 vmdk running "$WORK/disk.vmdk" R: 2 vmdk running "$WORK/disk.vmdk")" "" map -s
	expect 2 "" "$(refusal disk.vmdk "partition 1 is mapped as Q: already")" map disk.vmdk S:
	local letter code
	for letter in Q R; do
		code=0
		WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -NTFS4 -y "$letter:" >"$WORK/keldravon.out" </dev/null || code=$?
		[[ $code == 0 ]] || fail "keldravon -NTFS4 -y $letter: ended with $code: $(cat "$WORK/keldravon.out")"
	done
	expect 0 "Q: unmapped, its writes are in $WORK/disk.vmdk (still mapped as R:)" "" map -u Q:
	# R: still reads its partition while Q: is gone.
	cmp <(dd if="$prefix/dosdevices/r::" bs=512 count=1 status=none) <(dd if=part2.img bs=512 count=1 status=none) ||
		fail "R: does not read partition 2 after Q: was unmapped"
	code=0
	WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" R: >"$WORK/keldravon.out" </dev/null || code=$?
	grep -qF 'NTFS 4' "$WORK/keldravon.out" || fail "keldravon R: does not read NTFS 4: $(cat "$WORK/keldravon.out")"
	expect 0 "$(unmapped_line R disk.vmdk)" "" map -u R:
	expect_nothing_left
	local records
	mapfile -t records < <(volume_records disk.raw $((63 * 512)); volume_records disk.raw $((16065 * 512)))
	qemu-img convert -O raw disk.vmdk back.raw
	expect_only_marks disk.raw back.raw "${records[@]}"
}

# ---- backup and restore through a letter --------------------------------------

test_backup() {
	make_disk mbr2048 disk.raw
	qemu-img convert -O qcow2 disk.raw disk.qcow2
	expect 0 "$(mapped_line K 1 disk.qcow2 2048 8192)" "" map disk.qcow2 K:
	# While mapped, the image is locked against a VM or any other writer.
	if qemu-io -c 'read 0 512' disk.qcow2 >/dev/null 2>&1; then
		fail "qemu-io could open the mapped image"
	fi
	local code=0
	WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -bhead.bin -y K: >/dev/null </dev/null || code=$?
	[[ $code == 0 ]] || fail "the backup ended with $code"
	# The backup holds 16 KiB of the MFT and 4 KiB of the mirror (4 KiB clusters).
	local mft mirror
	mft=$(($(le64 part1.img 48) * 4096))
	mirror=$(($(le64 part1.img 56) * 4096))
	{
		dd if=part1.img bs=4096 skip=$((mft / 4096)) count=4 status=none
		dd if=part1.img bs=4096 skip=$((mirror / 4096)) count=1 status=none
	} >expected-head.bin
	cmp expected-head.bin head.bin || fail "the backup differs from the volume's MFT and mirror heads"
	# The disk image that the mapping serves is no place for a backup: the
	# daemon holds it under its image lock, and it is larger than any backup.
	cp disk.qcow2 served-before.qcow2
	code=0
	WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -bdisk.qcow2 K: >refused.out </dev/null || code=$?
	[[ $code == 4 ]] || fail "a backup onto the served image ended with $code"
	grep -qxF "cannot use file 'disk.qcow2': another program holds it open" refused.out ||
		fail "a backup onto the served image was not refused as in use: $(cat refused.out)"
	cmp served-before.qcow2 disk.qcow2 || fail "the refused backup changed the served image"
	code=0
	WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -NTFS4 -y K: >/dev/null </dev/null || code=$?
	[[ $code == 0 ]] || fail "the marking ended with $code"
	code=0
	WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -rhead.bin -y K: >/dev/null </dev/null || code=$?
	[[ $code == 0 ]] || fail "the restore ended with $code"
	expect 0 "$(unmapped_line K disk.qcow2)" "" map -u K:
	expect_nothing_left
	qemu-img convert -O raw disk.qcow2 back.raw
	cmp disk.raw back.raw || fail "the disk after the restore differs from the original"
}

# ---- refusals -----------------------------------------------------------------

holder_pid=''
loop_device=''
stacked_device=''
# Ends the qemu-io and removes the loop mount that a refusal case set up.
release_holders() {
	if [[ -n ${busy_holder:-} ]]; then
		kill "$busy_holder" 2>/dev/null || true
		wait "$busy_holder" 2>/dev/null || true
	fi
	if [[ -n $stacked_device ]]; then
		umount "$WORK/mnt" 2>/dev/null || true
		losetup -d "$stacked_device" 2>/dev/null || true
	fi
	umount "$WORK/full" 2>/dev/null || true
	umount "$WORK/ro" 2>/dev/null || true
	if [[ -n $holder_pid ]]; then
		kill "$holder_pid" 2>/dev/null || true
		wait "$holder_pid" 2>/dev/null || true
	fi
	if [[ -n $loop_device ]]; then
		umount "$WORK/mnt" 2>/dev/null || true
		losetup -d "$loop_device" 2>/dev/null || true
	fi
	holder_pid='' loop_device='' stacked_device='' busy_holder=''
}
trap 'release_holders; unmap_leftovers' EXIT

# mount_loop <partition start> <sectors>, or "partition" for a loop device of
# the whole disk whose partitions the kernel scans: mounts the volume with
# ntfs-3g on $WORK/mnt and sets $mounted_from.
mount_loop() {
	[[ $(id -u) == 0 ]] || skip "mounting needs root"
	if ! type -P losetup >/dev/null || ! command -v ntfs-3g >/dev/null; then skip "no losetup or ntfs-3g"; fi
	mkdir -p "$WORK/mnt"
	if [[ $1 == partition ]]; then
		loop_device=$(losetup -f -P --show disk.raw 2>/dev/null) || skip "no loop device"
		local tries=0
		while [[ ! -b ${loop_device}p1 ]]; do
			((tries++ < 20)) || skip "the kernel does not scan loop partitions here"
			sleep 0.1
		done
		mounted_from=${loop_device}p1
	else
		loop_device=$(losetup -f --show -o $(($1 * 512)) --sizelimit $(($2 * 512)) disk.raw 2>/dev/null) ||
			skip "no loop device"
		mounted_from=$loop_device
	fi
	ntfs-3g "$mounted_from" "$WORK/mnt" || skip "ntfs-3g cannot mount here"
}

# The pid of the daemon that exports drive <letter> of the test's prefix:
# the one whose QMP socket is the letter's.
letter_daemon() { # <letter, lower case> [prefix]
	pgrep -f "path=${2:-$prefix}/keldravon/$1.qmp," | head -n 1
}

refusal() { # <image> <reason>
	printf 'keldravon-map: %s: %s\n' "$1" "$2"
}

test_refuse() {
	local in_use='is in use by another program (a VM, qemu-nbd, qemu-img or another mapping); close it first'
	case $1 in
	in-use)
		make_disk mbr2048 disk.raw
		qemu-img convert -O vmdk disk.raw disk.vmdk
		qemu-io -c 'sleep 60000' disk.vmdk </dev/null >qemu-io.out 2>&1 &
		holder_pid=$!
		# Until qemu-io holds its locks (seen in /proc/locks, which takes
		# none: a probe with qemu-img could itself keep qemu-io out).
		local inode tries=0
		inode=$(stat -c %i disk.vmdk)
		until grep -q ":$inode " /proc/locks; do
			if ((tries++ > 100)) || ! kill -0 "$holder_pid" 2>/dev/null; then
				fail "qemu-io did not lock the image: $(cat qemu-io.out)"
				return
			fi
			sleep 0.1
		done
		sleep 0.2 # past the check that follows the taking of the locks
		expect 2 "" "$(refusal disk.vmdk "$in_use")" map disk.vmdk Q:
		expect 2 "" "$(refusal disk.vmdk "$in_use")" map -l disk.vmdk
		# -U reads it all the same, as qemu-img -U does.
		expect 0 "$(listing mbr2048 vmdk disk.vmdk)" "" map -l -U disk.vmdk
		;;
	in-use-raw)
		# qemu-io writing a raw image denies nothing to others; its
		# write lock still keeps the mapping out.
		make_disk mbr2048 disk.raw
		qemu-io -f raw -c 'sleep 60000' disk.raw </dev/null >qemu-io.out 2>&1 &
		holder_pid=$!
		local inode tries=0
		inode=$(stat -c %i disk.raw)
		until grep -q ":$inode " /proc/locks; do
			if ((tries++ > 100)) || ! kill -0 "$holder_pid" 2>/dev/null; then
				fail "qemu-io did not lock the image: $(cat qemu-io.out)"
				return
			fi
			sleep 0.1
		done
		sleep 0.2 # past the check that follows the taking of the locks
		expect 2 "" "$(refusal disk.raw "$in_use")" map -f raw disk.raw Q:
		;;
	writers)
		# While mapped, no other writer opens the image, not even through
		# the raw driver, which denies nothing itself; readers that share
		# (qemu-img -U) still read it.
		make_disk mbr2048 disk.raw
		cp disk.raw before.raw
		expect 0 "$(mapped_line Q 1 disk.raw 2048 8192)" "" map -f raw disk.raw Q:
		if qemu-io -f raw -c 'write -P 0x55 0 512' disk.raw >qemu-io.out 2>&1; then
			fail "qemu-io wrote into the mapped image"
		fi
		grep -q 'Failed to get "write" lock' qemu-io.out || fail "qemu-io: $(cat qemu-io.out)"
		if qemu-img resize -q -f raw disk.raw +1M >resize.out 2>&1; then fail "qemu-img resize resized the mapped image"; fi
		if timeout 10 qemu-nbd -f raw -k "$WORK/nbd.sock" disk.raw >nbd.out 2>&1; then fail "qemu-nbd served the mapped image"; fi
		grep -q 'lock' nbd.out || fail "qemu-nbd: $(cat nbd.out)"
		qemu-img info -U -f raw disk.raw >/dev/null || fail "qemu-img info -U cannot read the mapped image"
		expect 0 "$(unmapped_line Q disk.raw)" "" map -u Q:
		cmp before.raw disk.raw || fail "another writer changed the mapped image"
		# Unmapped, it is anybody's again.
		qemu-io -f raw -c 'read 0 512' disk.raw >/dev/null || fail "qemu-io cannot open the unmapped image"
		rm -f "$WORK/nbd.sock"
		;;
	mounted)
		make_disk mbr2048 disk.raw
		mount_loop 2048 8192
		expect 2 "" "$(refusal disk.raw "partition 1 is mounted on $WORK/mnt (through $mounted_from)")" map -f raw disk.raw Q:
		;;
	mounted-loop-partition)
		make_disk mbr2048 disk.raw
		mount_loop partition
		expect 2 "" "$(refusal disk.raw "partition 1 is mounted on $WORK/mnt (through $mounted_from)")" map -f raw -p 1 disk.raw Q:
		;;
	no-such-partition)
		make_disk extended disk.raw
		qemu-img convert -O vdi disk.raw disk.vdi
		expect 2 "" "$(refusal disk.vdi "has no partition 3 (its partitions: 1, 2, 5, 6)")" map -p 3 disk.vdi Q:
		;;
	not-ntfs)
		make_disk gpt disk.raw
		qemu-img convert -O vhdx disk.raw disk.vhdx
		expect 2 "" "$(refusal disk.vhdx "partition 2 holds no NTFS volume")" map -p 2 disk.vhdx Q:
		;;
	extended)
		make_disk extended disk.raw
		expect 2 "" "$(refusal disk.raw "partition 2 is an extended partition, a container of logical partitions")" map -f raw -p 2 disk.raw Q:
		;;
	no-ntfs-partition)
		truncate -s $((disk_sectors * 512)) disk.raw
		printf 'label: dos\nstart=2048, size=8192, type=83\n' | make_table disk.raw
		qemu-img convert -O vpc disk.raw disk.vpc
		expect 2 "" "$(refusal disk.vpc "has no NTFS partition")" map disk.vpc Q:
		;;
	not-a-disk)
		seq 1 100000 >numbers.txt
		expect 2 "" "$(probed_raw numbers.txt)
$(refusal numbers.txt "holds no partition table (no MBR or GPT disk)")" map numbers.txt Q:
		expect 2 "" "$(refusal numbers.txt "holds no partition table (no MBR or GPT disk)")" map -l -f raw numbers.txt
		;;
	volume-image)
		"${emulator[@]}" "$MAKE_PARTITION" volume.img $((8192 * 512))
		expect 2 "" "$(refusal volume.img "holds one NTFS volume and no partition table; map it without -p")" map -f raw -p 1 volume.img Q:
		;;
	vmware-lock)
		make_disk mbr2048 disk.raw
		qemu-img convert -O vmdk disk.raw disk.vmdk
		mkdir disk.vmdk.lck
		expect 2 "" "$(refusal disk.vmdk "is in use by VMware ($WORK/disk.vmdk.lck exists); close the virtual machine first")" map disk.vmdk Q:
		rmdir disk.vmdk.lck
		;;
	wrong-format)
		make_disk mbr2048 disk.raw
		# QEMU's own reason, as it is.
		expect 2 "" "$(refusal disk.raw "Could not open '$WORK/disk.raw': Image is not in qcow2 format")" map -f qcow2 disk.raw Q:
		;;
	missing-file)
		expect 2 "" "$(refusal none.vmdk "no such file")" map none.vmdk Q:
		;;
	unsupported-format)
		qemu-img create -q -f qed disk.qed 32M
		expect 2 "" "$(refusal disk.qed "the qed format is not supported (raw, vmdk, vdi, vpc, vhdx, qcow2 are)")" map disk.qed Q:
		;;
	letter-mapped)
		make_disk mbr63 disk.raw
		qemu-img convert -O vmdk disk.raw disk.vmdk
		cp disk.vmdk other.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		expect 2 "" "$(refusal other.vmdk "drive Q: is already mapped ($prefix/dosdevices/q:: exists)")" map other.vmdk Q:
		# The same partition again, under another letter.
		expect 2 "" "$(refusal disk.vmdk "partition 1 is mapped as Q: already")" map disk.vmdk R:
		[[ $(readlink "$prefix/dosdevices/q::") == "$prefix/keldravon/q.raw" ]] || fail "q:: was changed"
		cmp -s <(dd if="$prefix/keldravon/q.raw" bs=512 count=1 status=none) \
			<(dd if=part1.img bs=512 count=1 status=none) || fail "Q: does not show partition 1 any more"
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		;;
	not-mapped)
		expect 2 "" "keldravon-map: drive Q: is not mapped" map -u Q:
		mkdir -p "$prefix/dosdevices"
		ln -s /dev/null "$prefix/dosdevices/q::"
		expect 2 "" "keldravon-map: drive Q: links to /dev/null, not to a mapping of keldravon-map; left as it is" map -u Q:
		expect 2 "" "$(refusal none.vmdk "drive Q: is already mapped ($prefix/dosdevices/q:: exists)")" map none.vmdk Q:
		expect_nothing_left 'q:: '
		return
		;;
	daemon-killed)
		# A daemon that died leaves its FUSE mount behind; -u clears it.
		make_disk mbr2048 disk.raw
		expect 0 "$(mapped_line Q 1 disk.raw 2048 8192)" "" map -f raw disk.raw Q:
		kill -KILL "$(letter_daemon q)"
		expect 0 "$(printf '%-5s  %-9s  %-6s  %-7s  %s\n' drive partition format daemon image Q: 1 raw gone "$WORK/disk.raw")" "" map -s
		expect 0 "Q: unmapped; its qemu-storage-daemon had ended already, so $WORK/disk.raw holds only what reached it before" "" map -u Q:
		expect_nothing_left
		expect 0 "$(mapped_line Q 1 disk.raw 2048 8192)" "" map -f raw disk.raw Q:
		expect 0 "$(unmapped_line Q disk.raw)" "" map -u Q:
		;;
	*)
		echo "unknown case $1"
		exit 2
		;;
	esac
	release_holders
	expect_nothing_left
}

# ---- accidents ------------------------------------------------------------------

# keep_images <file>...: remembers the files as they are, for
# expect_images_kept at the end of a fault case.
kept=()
keep_images() {
	local file
	for file in "$@"; do
		cp "$file" "$file.kept"
		kept+=("$file")
	done
}
expect_images_kept() {
	local file
	for file in "${kept[@]}"; do
		cmp "$file.kept" "$file" || fail "$file changed"
		rm -f "$file.kept"
	done
	kept=()
}

# mark <letter>: keldravon -NTFS4 -y on the drive, which must succeed.
mark() {
	local code=0
	WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -NTFS4 -y "$1:" >"$WORK/keldravon.out" </dev/null || code=$?
	[[ $code == 0 ]] || fail "keldravon -NTFS4 -y $1: ended with $code: $(cat "$WORK/keldravon.out")"
}

# A folder of links to every command on the PATH but <command>.
path_without() { # <command> <folder>
	local folder dir
	mkdir -p "$2"
	for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
		[[ -d $dir && ! -L $dir ]] || continue
		for folder in "$dir"/*; do
			[[ ${folder##*/} == "$1" || -e $2/${folder##*/} ]] || ln -s "$folder" "$2/${folder##*/}"
		done
	done
}

busy_holder=''
# Until process <pid> has the export of Q: open.
wait_until_open() {
	local tries=0
	until [[ $(readlink "/proc/$1/fd/0" 2>/dev/null) == "$prefix/keldravon/q.raw" ]]; do
		((tries++ < 100)) || { fail "process $1 did not open Q:"; return; }
		sleep 0.05
	done
}

# keldravon <drive> [<answer>]: keldravon -NTFS4 on the drive, answering its
# question with <answer> (none: the end of input); its exit code in
# $keldravon_code, its output in keldravon.out and keldravon.err.
keldravon() {
	keldravon_code=0
	WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -NTFS4 "$1" >keldravon.out 2>keldravon.err \
		< <(printf '%s' "${2:-}") || keldravon_code=$?
}

# The open as keldravon reports it: the modes it tried, on one line each.
open_lines() {
	grep '^Keldravon: try to open' keldravon.out | tr -s '.' | tr '\n' '|'
}
shared_rw_only='Keldravon: try to open device Q: exclusive . FAILED !|Keldravon: try to open device Q: in shared mode . FAILED !|Keldravon: try to open device Q: in shared mode(rw). ok|'
exclusive_open='Keldravon: try to open device Q: exclusive . ok|'

# Users of the image behind a mapped letter, made after the mapping: keldravon
# follows the letter's export through the daemons to the image and the
# partition's bytes.
test_letter_users() {
	[[ $(id -u) == 0 ]] || skip "loop devices need root"
	type -P losetup >/dev/null || skip "no losetup"
	case $1 in
	letter-loop)
		# A loop device over the VMDK at the partition's offset: only shared
		# mode(rw), and the line names the loop device.
		keep_images disk.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		loop_device=$(losetup -f --show -o $((63 * 512)) --sizelimit $((8192 * 512)) disk.vmdk) || skip "no loop device"
		keldravon Q: n
		[[ $(open_lines) == "$shared_rw_only" ]] || fail "keldravon opened Q: as $(open_lines)"
		grep -qF "shared with loop device $loop_device" keldravon.err || fail "no line names $loop_device: $(cat keldravon.err)"
		[[ $keldravon_code == 1 ]] || fail "keldravon ended with $keldravon_code"
		losetup -d "$loop_device"
		loop_device=''
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		;;
	letter-mount)
		# ntfs-3g on a loop device over the raw image's partition 1; a loop
		# device over partition 2 alone is no user of Q:.
		keep_images disk.raw
		expect 0 "$(mapped_line Q 1 disk.raw 63 8192)" "" map -f raw disk.raw Q:
		stacked_device=$(losetup -f --show -o $((16065 * 512)) --sizelimit $((8192 * 512)) disk.raw) || skip "no loop device"
		keldravon Q: n
		[[ $(open_lines) == "$exclusive_open" ]] || fail "a loop device over partition 2 kept Q: from an exclusive open: $(open_lines)"
		mount_loop 63 8192
		keldravon Q: n
		[[ $(open_lines) == "$shared_rw_only" ]] || fail "keldravon opened Q: as $(open_lines)"
		grep -qF "shared with loop device $loop_device" keldravon.err || fail "no line names $loop_device: $(cat keldravon.err)"
		umount "$WORK/mnt"
		losetup -d "$loop_device" "$stacked_device"
		loop_device='' stacked_device=''
		expect 0 "$(unmapped_line Q disk.raw)" "" map -u Q:
		;;
	letter-newcomer)
		# A loop device made while keldravon waits at its question: the
		# write is refused and the image stays as it was.
		keep_images disk.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		mkfifo answer
		exec 8<>answer
		WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -NTFS4 Q: <answer >keldravon.out 2>keldravon.err &
		busy_holder=$!
		local tries=0
		until grep -q '?' keldravon.out 2>/dev/null; do
			((tries++ < 100)) || break
			sleep 0.1
		done
		[[ $(open_lines) == "$exclusive_open" ]] || fail "keldravon opened Q: as $(open_lines)"
		loop_device=$(losetup -f --show -o $((63 * 512)) --sizelimit $((8192 * 512)) disk.vmdk) || skip "no loop device"
		echo y >&8
		keldravon_code=0
		wait "$busy_holder" || keldravon_code=$?
		busy_holder=''
		exec 8>&-
		[[ $keldravon_code == 4 ]] || fail "keldravon ended with $keldravon_code: $(cat keldravon.out)"
		grep -q 'cannot open disk device Q: in write mode' keldravon.out || fail "no refusal: $(cat keldravon.out)"
		losetup -d "$loop_device"
		loop_device=''
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		;;
	letter-alone)
		# No other user: exclusive, as for any drive.
		keep_images disk.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		keldravon Q: n
		[[ $(open_lines) == "$exclusive_open" ]] || fail "keldravon opened Q: as $(open_lines)"
		[[ ! -s keldravon.err ]] || fail "keldravon said: $(cat keldravon.err)"
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		;;
	letter-lock)
		# A reader of the image that holds QEMU's lock bytes on it (the
		# mapping's own daemons and guard hold them too, and count for nothing).
		keep_images disk.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		# Another qemu-storage-daemon that exports the image read-only
		# shares every permission, as the mapping's does, and so opens beside
		# it.
		: >other.raw
		qemu-storage-daemon --blockdev driver=file,node-name=other,filename=disk.vmdk,read-only=on \
			--export type=fuse,id=other,node-name=other,mountpoint="$WORK/other.raw" </dev/null >qemu-io.out 2>&1 &
		holder_pid=$!
		local tries=0
		until grep -q "lock:" /proc/"$holder_pid"/fdinfo/* 2>/dev/null; do
			((tries++ < 100)) || fail "the other daemon did not take its locks: $(cat qemu-io.out)"
			kill -0 "$holder_pid" 2>/dev/null || skip "no second daemon on the image here: $(cat qemu-io.out)"
			sleep 0.05
		done
		keldravon Q: n
		[[ $(open_lines) == "$shared_rw_only" ]] || fail "keldravon opened Q: as $(open_lines)"
		grep -qF "shared with process $holder_pid" keldravon.err || fail "no line names the other daemon: $(cat keldravon.err)"
		kill "$holder_pid"
		wait "$holder_pid" 2>/dev/null || true
		holder_pid=''
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		;;
	esac
}

test_fault() {
	local in_use='is in use by another program (a VM, qemu-nbd, qemu-img or another mapping); close it first'
	make_disk mbr63 disk.raw
	qemu-img convert -O vmdk disk.raw disk.vmdk
	case $1 in
	record-removed)
		# -u finds the daemons by their exports, not by a record.
		keep_images disk.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		# An emptied record decides nothing: the live daemon still holds
		# the partition.
		: >"$prefix/keldravon/q.json"
		expect 2 "" "$(refusal disk.vmdk "partition 1 is mapped as Q: already")" map disk.vmdk R:
		rm "$prefix/keldravon/q.json"
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		;;
	record-forged)
		# Q:'s record names R:'s image: -u Q: still ends only Q:'s daemons.
		cp disk.vmdk other.vmdk
		keep_images disk.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		expect 0 "$(mapped_line R 1 other.vmdk 63 8192)" "" map other.vmdk R:
		cp "$prefix/keldravon/r.json" "$prefix/keldravon/q.json"
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		cmp <(dd if="$prefix/dosdevices/r::" bs=512 count=1 status=none) <(dd if=part1.img bs=512 count=1 status=none) ||
			fail "R: does not read its partition after -u Q:"
		expect 0 "$(unmapped_line R other.vmdk)" "" map -u R:
		;;
	busy)
		keep_images disk.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		# shellcheck disable=SC2217 # a process that only holds the drive open
		sleep 600 <"$prefix/dosdevices/q::" &
		busy_holder=$!
		wait_until_open "$busy_holder"
		expect 2 "" "keldravon-map: drive Q: is in use by sleep (pid $busy_holder); close it first ('keldravon-map -u --force Q:' unmaps it anyway)" map -u Q:
		[[ -L $prefix/dosdevices/q:: ]] || fail "the refused -u removed q::"
		kill "$busy_holder"
		wait "$busy_holder" 2>/dev/null || true
		# keldravon at its question holds the drive open too.
		mkfifo answer
		exec 8<>answer
		WINEPREFIX=$prefix "${emulator[@]}" "$KELDRAVON" -NTFS4 Q: <answer >keldravon.out 2>&1 &
		busy_holder=$!
		local tries=0
		until grep -q '?' keldravon.out 2>/dev/null; do
			((tries++ < 100)) || break
			sleep 0.1
		done
		# Under an emulator the holding process carries the emulator's name,
		# cut to the kernel's 15 characters.
		local holder_name=keldravon
		[[ ${#emulator[@]} -eq 0 ]] || holder_name=${emulator[0]##*/}
		holder_name=${holder_name:0:15}
		expect 2 "" "keldravon-map: drive Q: is in use by $holder_name (pid $busy_holder); close it first ('keldravon-map -u --force Q:' unmaps it anyway)" map -u Q:
		echo n >&8
		wait "$busy_holder" 2>/dev/null || true
		exec 8>&-
		# --force, for a holder that is stuck: the drive goes all the same.
		# shellcheck disable=SC2217 # a process that only holds the drive open
		sleep 600 <"$prefix/dosdevices/q::" &
		busy_holder=$!
		wait_until_open "$busy_holder"
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u --force Q:
		kill "$busy_holder"
		wait "$busy_holder" 2>/dev/null || true
		busy_holder=''
		;;
	forged-name)
		# A GPT partition's name is data, never a partition of the listing.
		local name='7 : start= 12288, size= 4096, type=7'
		truncate -s $((disk_sectors * 512)) gpt.raw
		printf 'label: gpt\nstart=2048, size=8192, type=%s, name="%s"\nstart=12288, size=4096, type=%s\n' \
			"$gpt_basic_data" "$name" "$gpt_linux" | make_table gpt.raw
		keep_images gpt.raw
		expect 0 "$(printf '%s\n' "gpt.raw: raw, $disk_sectors sectors, gpt partition table" \
			"$(printf '%4s %12s %12s  %-8s  %s' part start sectors ntfs type)" \
			"$(printf '%4s %12s %12s  %-8s  %s  %s' 1 2048 8192 no "$gpt_basic_data" "$name")" \
			"$(printf '%4s %12s %12s  %-8s  %s' 2 12288 4096 no "$gpt_linux")")" "" map -l -f raw gpt.raw
		expect 2 "" "$(refusal gpt.raw "has no partition 7 (its partitions: 1, 2)")" map -f raw -p 7 gpt.raw Q:
		;;
	extent-mounted)
		# A VMDK whose extent is the raw disk, one of whose partitions is
		# mounted through a loop device.
		printf '# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType="monolithicFlat"\nRW %s FLAT "disk.raw" 0\n' \
			"$disk_sectors" >extent.vmdk
		keep_images disk.raw extent.vmdk
		mount_loop 63 8192
		expect 2 "" "$(refusal extent.vmdk "is mounted on $WORK/mnt (through $mounted_from, a loop device of $WORK/disk.raw)")" map extent.vmdk Q:
		;;
	backing-mounted)
		# A qcow2 overlay whose backing file, the raw disk, has a partition
		# mounted through a loop device.
		qemu-img create -q -f qcow2 -b disk.raw -F raw overlay.qcow2
		keep_images disk.raw overlay.qcow2
		mount_loop 16065 8192
		expect 2 "" "$(refusal overlay.qcow2 "is mounted on $WORK/mnt (through $mounted_from, a loop device of $WORK/disk.raw)")" map overlay.qcow2 Q:
		;;
	stacked-loop)
		# A loop device over a loop device of the image.
		[[ $(id -u) == 0 ]] || skip "mounting needs root"
		keep_images disk.raw
		loop_device=$(losetup -f --show disk.raw 2>/dev/null) || skip "no loop device"
		stacked_device=$(losetup -f --show -o $((63 * 512)) --sizelimit $((8192 * 512)) "$loop_device") || skip "no loop device"
		mkdir -p mnt
		ntfs-3g "$stacked_device" mnt || skip "ntfs-3g cannot mount here"
		expect 2 "" "$(refusal disk.raw "partition 1 is mounted on $WORK/mnt (through $stacked_device)")" map -f raw disk.raw Q:
		expect 0 "$(mapped_line Q 2 disk.raw 16065 8192)" "" map -f raw -p 2 disk.raw Q:
		expect 0 "$(unmapped_line Q disk.raw)" "" map -u Q:
		;;
	letter-loop | letter-mount | letter-newcomer | letter-alone | letter-lock)
		test_letter_users "$1"
		;;
	name-newline)
		# The image is the file named, byte for byte.
		cp disk.raw disk4.raw
		keep_images disk4.raw
		expect 2 "" "keldravon-map: \$'disk4.raw\\n': no such file" map $'disk4.raw\n' Q:
		;;
	name-not-utf8)
		# QMP carries UTF-8 only: a name of other bytes is refused before any
		# daemon starts (it used to end keldravon-map with its daemons left
		# running), and a link of a UTF-8 name to the image maps it.
		cp disk.raw $'d\xe9.raw'
		ln -s $'d\xe9.raw' link.raw
		keep_images $'d\xe9.raw'
		expect 2 "" "$(refusal $'d\xe9.raw' "its path is not UTF-8, which QEMU's monitor cannot carry; a link of a UTF-8 name to it works")" \
			map -f raw $'d\xe9.raw' Q:
		expect 0 "$(mapped_line Q 1 link.raw 63 8192)" "" map -f raw link.raw Q:
		# The file closed is the one the link led to.
		expect 0 "$(unmapped_line Q $'d\xe9.raw')" "" map -u Q:
		;;
	relative-tmpdir)
		# Every path handed to QEMU is absolute.
		keep_images disk.vmdk
		expect 0 "$(listing mbr63 vmdk disk.vmdk)" "" env TMPDIR=tmp "$MAP" --prefix "$prefix" -l disk.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" env TMPDIR=tmp "$MAP" --prefix "$prefix" disk.vmdk Q:
		expect 0 "$(unmapped_line Q disk.vmdk)" "" env TMPDIR=tmp "$MAP" --prefix "$prefix" -u Q:
		;;
	interrupt)
		# Ctrl-C at any moment: the map completes and says so, or leaves
		# nothing.
		keep_images disk.vmdk
		local delay code completed=0 interrupted=0
		for delay in 0.01 0.03 0.05 0.08 0.1 0.12 0.15 0.2 0.25 0.3 0.4 0.6; do
			code=0
			env --default-signal=INT "$MAP" --prefix "$prefix" disk.vmdk Q: >out 2>err </dev/null &
			local pid=$!
			sleep "$delay"
			kill -INT "$pid" 2>/dev/null || true
			wait "$pid" || code=$?
			if [[ $code == 0 ]]; then
				[[ $(cat out) == "$(mapped_line Q 1 disk.vmdk 63 8192)" ]] || fail "an interrupted map that completed said: $(cat out err)"
				[[ -L $prefix/dosdevices/q:: ]] || fail "an interrupted map that completed left no q::"
				expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
				completed=$((completed + 1))
			else
				# 130: the signal came before the script had started.
				[[ $code == 2 || $code == 130 ]] || fail "an interrupted map ended with $code"
				[[ ! -s out ]] || fail "an interrupted map that failed said: $(cat out)"
				interrupted=$((interrupted + 1))
			fi
			expect_nothing_left
		done
		echo "interrupted maps: $completed completed, $interrupted left nothing"
		;;
	disk-daemon-killed)
		# The disk daemon died: -s says so, -u cleans up and says what the
		# image holds.
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		kill -KILL "$(pgrep -f "path=$prefix/keldravon/image-" | head -n 1)"
		expect 0 "$(printf '%-5s  %-9s  %-6s  %-7s  %s\n' drive partition format daemon image Q: 1 vmdk gone "$WORK/disk.vmdk")" "" map -s
		expect 0 "Q: unmapped; its qemu-storage-daemon had ended already, so $WORK/disk.vmdk holds only what reached it before" "" map -u Q:
		;;
	image-deleted)
		# An image removed while mapped is named as the daemon holds it.
		cp disk.vmdk gone.vmdk
		expect 0 "$(mapped_line Q 1 gone.vmdk 63 8192)" "" map gone.vmdk Q:
		mv gone.vmdk moved.vmdk
		expect 0 "$(printf '%-5s  %-9s  %-6s  %-7s  %s\n' drive partition format daemon image Q: 1 vmdk running "$WORK/moved.vmdk")" "" map -s
		rm moved.vmdk
		expect 0 "$(printf '%-5s  %-9s  %-6s  %-7s  %s\n' drive partition format daemon image Q: 1 vmdk running "$WORK/moved.vmdk (deleted)")" "" map -s
		expect 0 "Q: unmapped, $WORK/moved.vmdk (deleted) closed" "" map -u Q:
		;;
	fifo-extent)
		# A VMDK whose extent is a FIFO: qemu-img waits on it until Ctrl-C,
		# which ends the listing at once and leaves nothing.
		mkfifo fifo.raw
		printf '# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType="monolithicFlat"\nRW %s FLAT "fifo.raw" 0\n' \
			"$disk_sectors" >fifo.vmdk
		# (A listing that went on waiting would hold the wait below until the
		# test's time-out.)
		local code=0
		env --default-signal=INT "$MAP" --prefix "$prefix" -l fifo.vmdk >out 2>err </dev/null &
		local pid=$!
		sleep 0.5
		kill -INT "$pid"
		wait "$pid" || code=$?
		[[ $code == 130 ]] || fail "an interrupted listing ended with $code: $(cat out err)"
		[[ ! -s out ]] || fail "an interrupted listing said: $(cat out)"
		rm -f fifo.raw fifo.vmdk
		;;
	fixed-vhd)
		# A fixed VHD probes as raw: the warning names -f vpc.
		qemu-img convert -O vpc -o subformat=fixed disk.raw fixed.vhd
		keep_images fixed.vhd
		expect 0 "$(listing mbr63 vpc fixed.vhd)" "" map -f vpc -l fixed.vhd
		local warned
		warned=$("$MAP" --prefix "$prefix" -l fixed.vhd 2>&1 >/dev/null || true)
		[[ $warned == "keldravon-map: fixed.vhd: probed as raw; it ends in a fixed VHD's footer: give -f vpc to read it as a VHD, or -f raw to take it as raw" ]] ||
			fail "a fixed VHD probed as raw says: $warned"
		;;
	missing-extent)
		# A split VMDK one of whose extents is gone: the extent is named,
		# with the descriptor that names it.
		qemu-img convert -O vmdk -o subformat=twoGbMaxExtentFlat disk.raw split.vmdk
		mv split-f001.vmdk away.vmdk
		keep_images split.vmdk
		expect 2 "" "$(refusal split.vmdk "its extent $WORK/split-f001.vmdk (named in $WORK/split.vmdk) cannot be opened: No such file or directory")" map split.vmdk Q:
		;;
	unmap-all)
		# Several letters at once, and every letter of the prefix.
		cp disk.vmdk other.vmdk
		keep_images disk.vmdk other.vmdk
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		expect 0 "$(mapped_line R 2 disk.vmdk 16065 8192)" "" map -p 2 disk.vmdk R:
		expect 0 "$(mapped_line S 1 other.vmdk 63 8192)" "" map other.vmdk S:
		expect 0 "$(printf '%s\n' "Q: unmapped, its writes are in $WORK/disk.vmdk (still mapped as R:)" "S: unmapped, $WORK/other.vmdk closed")" "" map -u Q: S:
		expect 0 "$(mapped_line T 1 other.vmdk 63 8192)" "" map other.vmdk T:
		expect 0 '{"mappings":[{"daemon":"running","drive":"R:","format":"vmdk","image":"'"$WORK"'/disk.vmdk","partition":"2","sectors":8192,"start":16065},{"daemon":"running","drive":"T:","format":"vmdk","image":"'"$WORK"'/other.vmdk","partition":"1","sectors":8192,"start":63}]}' "" map -s --json
		expect 0 "$(printf '%s\n' "R: unmapped, $WORK/disk.vmdk closed" "T: unmapped, $WORK/other.vmdk closed")" "" map -u -a
		expect 0 "" "" map -u -a
		;;
	term-during-unmap)
		# A TERM at any moment of -u: what it leaves, -u -a finishes.
		keep_images disk.vmdk
		local delay pid
		for delay in 0.005 0.01 0.02 0.03 0.05 0.08; do
			expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
			"$MAP" --prefix "$prefix" -u Q: >out 2>err </dev/null &
			pid=$!
			sleep "$delay"
			kill -TERM "$pid" 2>/dev/null || true
			wait "$pid" || true
			map -u -a >/dev/null 2>&1 || fail "-u -a after a TERM during -u failed"
			expect_nothing_left
		done
		;;
	past-end)
		# A table whose partition 2 runs past the end of the image.
		truncate -s $(((disk_sectors + 16384) * 512)) long.raw
		printf 'label: dos\nstart=63, size=8192, type=7\nstart=%s, size=16384, type=7\n' $((disk_sectors - 100)) |
			make_table long.raw
		truncate -s $((disk_sectors * 512)) long.raw
		keep_images long.raw
		expect 2 "" "$(refusal long.raw "partition 2 runs past the end of the image (it ends at sector $((disk_sectors - 100 + 16384)), the image has $disk_sectors sectors)")" map -f raw -p 2 long.raw Q:
		;;
	read-only)
		keep_images disk.vmdk
		if [[ $(id -u) == 0 ]]; then
			if chattr +i disk.vmdk 2>/dev/null; then
				expect 2 "" "$(refusal disk.vmdk "is immutable or append-only (lsattr shows which)")" map disk.vmdk Q:
				chattr -i disk.vmdk
			else
				echo "skipped the immutable image: chattr +i does not work here"
			fi
			mkdir -p ro
			cp disk.vmdk ro/disk.vmdk
			if ! mount --bind ro ro || ! mount -o remount,bind,ro ro; then skip "no read-only bind mount here"; fi
			expect 2 "" "$(refusal ro/disk.vmdk "is on a read-only file system")" map ro/disk.vmdk Q:
			umount ro
		else
			chmod a-w disk.vmdk
			expect 2 "" "$(refusal disk.vmdk "cannot be written (no write permission)")" map disk.vmdk Q:
			chmod u+w disk.vmdk
		fi
		;;
	mapped-elsewhere)
		# One's own mapping, in another prefix, is named as such.
		keep_images disk.vmdk
		mkdir -p "$WORK/prefix2"
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" map disk.vmdk Q:
		expect 2 "" "$(refusal disk.vmdk "is mapped as Q: in the prefix $prefix; unmap it there first")" \
			"$MAP" --prefix "$WORK/prefix2" -p 2 disk.vmdk R:
		expect 0 "$(listing mbr63 vmdk disk.vmdk)" "" "$MAP" --prefix "$WORK/prefix2" -l disk.vmdk
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		[[ -z $(find "$WORK/prefix2" -mindepth 2) ]] || fail "the refused prefix holds $(find "$WORK/prefix2" -mindepth 2)"
		;;
	full-tmpdir)
		[[ $(id -u) == 0 ]] || skip "a full folder needs a tmpfs mount, as root"
		keep_images disk.vmdk
		mkdir -p full
		mount -t tmpfs -o size=128k tmpfs full || skip "no tmpfs mount here"
		dd if=/dev/zero of=full/filler bs=4k status=none 2>/dev/null || true
		expect 2 "" "$(refusal disk.vmdk "the temporary folder $WORK/full is full (TMPDIR)")" env TMPDIR=full "$MAP" --prefix "$prefix" -l disk.vmdk
		# A map needs no temporary folder: its daemons live in the prefix.
		expect 0 "$(mapped_line Q 1 disk.vmdk 63 8192)" "" env TMPDIR=full "$MAP" --prefix "$prefix" disk.vmdk Q:
		expect 0 "$(unmapped_line Q disk.vmdk)" "" env TMPDIR=full "$MAP" --prefix "$prefix" -u Q:
		umount full
		;;
	long-paths)
		# A monitor socket's path must fit a socket address (108 bytes with
		# its end): a prefix where the letter's fits but the image's does
		# not is refused before any daemon starts, and so is a TMPDIR too
		# long for the listing's.
		keep_images disk.vmdk
		local long=$WORK/ letter_socket=/keldravon/q.qmp
		while ((${#long} + ${#letter_socket} < 107)); do long+=p; done
		local disk_socket
		disk_socket=$long/keldravon/image-$(stat -c %d-%i disk.vmdk).qmp
		expect 2 "" "$(refusal disk.vmdk "the path of QEMU's monitor socket $disk_socket is too long for a socket; a prefix with a shorter path works")" \
			"$MAP" --prefix "$long" disk.vmdk Q:
		[[ ! -e $long ]] || fail "the refused prefix $long was created"
		mkdir -p "$long"
		expect 2 "" "$(refusal disk.vmdk "the temporary folder $long has too long a path for QEMU's monitor socket (TMPDIR)")" \
			env TMPDIR="$long" "$MAP" --prefix "$prefix" -l disk.vmdk
		[[ -z $(find "$long" -mindepth 1) ]] || fail "the listing left $(find "$long" -mindepth 1)"
		rmdir "$long"
		;;
	no-close-range)
		# A kernel without close_range (before Linux 5.9): the guard closes
		# the run's descriptors one by one, so it keeps no hold on the
		# prefix's lock and the next map goes ahead at once. (A guard that
		# kept it would make that map wait a minute, then fail.) strace
		# stays with the guard until the unmap ends it.
		command -v strace >/dev/null || skip "strace is not installed"
		keep_images disk.vmdk
		# (LeakSanitizer cannot work under ptrace.)
		ASAN_OPTIONS=detect_leaks=0 strace -f -qq -b execve -o /dev/null -e inject=close_range:error=ENOSYS \
			"$MAP" --prefix "$prefix" disk.vmdk Q: >traced.out 2>&1 &
		local tracer=$! tries=0
		until [[ $(cat traced.out) == "$(mapped_line Q 1 disk.vmdk 63 8192)" ]]; do
			if ((tries++ >= 600)); then
				fail "the traced map said: $(cat traced.out)"
				break
			fi
			sleep 0.05
		done
		expect 0 "$(mapped_line R 2 disk.vmdk 16065 8192)" "" map -p 2 disk.vmdk R:
		expect 0 "R: unmapped, its writes are in $WORK/disk.vmdk (still mapped as Q:)" "" map -u R:
		expect 0 "$(unmapped_line Q disk.vmdk)" "" map -u Q:
		wait "$tracer" || true
		rm -f traced.out
		;;
	missing-command)
		keep_images disk.vmdk
		local command package
		for command in qemu-storage-daemon:qemu-system-common qemu-img:qemu-utils fusermount3:fuse3; do
			package=${command#*:} command=${command%%:*}
			rm -rf bin
			path_without "$command" bin
			expect 2 "" "keldravon-map: $command: not found; the Debian package $package installs it" \
				env PATH="$WORK/bin" "$MAP" --prefix "$prefix" disk.vmdk Q:
		done
		rm -rf bin
		;;
	*)
		echo "unknown case $1"
		exit 2
		;;
	esac
	release_holders
	expect_nothing_left
	expect_images_kept
}

# ---- the prefix ------------------------------------------------------------------

# A prefix that mapping creates is one Wine can start in; -u and -l create
# none; --prefix=~/DIR is in the home folder.
test_prefix() {
	make_disk mbr2048 disk.raw
	qemu-img convert -O vmdk disk.raw disk.vmdk
	local home=$WORK/home
	mkdir -p "$home"
	expect 2 "" "keldravon-map: drive Q: is not mapped" env HOME="$home" "$MAP" --prefix=~/nt4 -u Q:
	expect 0 "$(listing mbr2048 vmdk disk.vmdk)" "" env HOME="$home" WINEPREFIX="$home/nt4" "$MAP" -l disk.vmdk
	[[ ! -e $home/nt4 ]] || fail "-u or -l created $home/nt4"
	# A map refused once its daemon has read the table leaves no prefix
	# (nor its parent folders) behind.
	expect 2 "" "$(refusal disk.vmdk "has no partition 3 (its partitions: 1, 2)")" env HOME="$home" "$MAP" --prefix=~/new/nt4 -p 3 disk.vmdk Q:
	[[ ! -e $home/new ]] || fail "a failed map left $(find "$home/new")"
	expect 0 "$(mapped_line Q 1 disk.vmdk 2048 8192)" "" env HOME="$home" "$MAP" --prefix=~/nt4 disk.vmdk Q:
	expect 0 "$(unmapped_line Q disk.vmdk)" "" env HOME="$home" "$MAP" --prefix=~/nt4 -u Q:
	[[ $(readlink "$home/nt4/dosdevices/c:") == ../drive_c && -d $home/nt4/drive_c ]] ||
		fail "the new prefix has no C: on drive_c"
	[[ $(readlink "$home/nt4/dosdevices/z:") == / ]] || fail "the new prefix has no Z: on /"
	# The folder of the daemons' sockets is this user's alone, also where
	# it was made open to others before.
	[[ $(stat -c %a "$home/nt4/keldravon") == 700 ]] || fail "the new keldravon folder is not 0700"
	mkdir -p "$home/old/keldravon" "$home/old/dosdevices"
	chmod 755 "$home/old/keldravon"
	expect 0 "$(mapped_line Q 1 disk.vmdk 2048 8192)" "" env HOME="$home" "$MAP" --prefix=~/old disk.vmdk Q:
	[[ $(stat -c %a "$home/old/keldravon") == 700 ]] || fail "an open keldravon folder was not made 0700"
	expect 0 "$(unmapped_line Q disk.vmdk)" "" env HOME="$home" "$MAP" --prefix=~/old -u Q:
	local wine=/usr/lib/wine/wine
	[[ -x $wine ]] || wine=$(command -v wine || true)
	if [[ -z $wine ]]; then
		echo "skipped wineboot: no wine"
		return
	fi
	local code=0
	HOME=$home WINEPREFIX=$home/nt4 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \
		timeout 280 "$wine" wineboot -i </dev/null >wineboot.log 2>&1 || code=$?
	HOME=$home WINEPREFIX=$home/nt4 "${wine%/wine}/wineserver" -w 2>/dev/null || true
	[[ $code == 0 && -d $home/nt4/drive_c/windows/system32 ]] ||
		fail "wineboot -i on the new prefix ended with $code: $(cat wineboot.log)"
}

# ---- the command line -----------------------------------------------------------

test_usage() {
	local hint=' (keldravon-map --help shows the usage)'
	local args message
	while IFS='|' read -r args message; do
		# shellcheck disable=SC2086 # the arguments of the row
		expect 1 "" "keldravon-map: $message$hint" map $args
	done <<'EOF'
Q:|give an image and a drive letter (X:)
disk.vmdk|give an image and a drive letter (X:)
disk.vmdk Q: R:|give an image and a drive letter (X:)
a.vmdk b.vmdk Q:|one image only (a.vmdk, b.vmdk)
-p 0 disk.vmdk Q:|-p needs a partition number from 1, not '0'
-p x disk.vmdk Q:|-p needs a partition number from 1, not 'x'
disk.vmdk Q: -p|-p needs a partition number
-l|-l takes one image
-l disk.vmdk Q:|-l takes one image
-l -p 1 disk.vmdk|-p does not go with -l
-u|-u takes drive letters (X:), or -a for every one
-u disk.vmdk|-u takes drive letters (X:), or -a for every one
-u -a Q:|-u takes drive letters (X:), or -a for every one
-u QQ:|QQ: is no drive letter
disk.vmdk QQ:|QQ: is no drive letter
-l -u Q:|-l, -u and -s exclude each other
-s -l disk.vmdk|-l, -u and -s exclude each other
-s Q:|-s takes no image or drive
-f qed disk.vmdk Q:|-f takes raw, vmdk, vdi, vpc, vhdx or qcow2, not 'qed'
disk.vmdk Q: -f|-f needs a format
-u -f raw Q:|-f FORMAT does not go with -u (--force forces an unmap)
-u -f Q:|-f FORMAT does not go with -u (--force forces an unmap)
--force disk.vmdk Q:|--force goes with -u only
-a|-a goes with -u only
-U disk.vmdk Q:|-U goes with -l only
--json -l disk.vmdk|--json goes with -s only
-x disk.vmdk Q:|unknown option -x
EOF
	# Without arguments (or with -s): the mappings of the prefix, here none.
	expect 0 "" "" map
	expect 0 "" "" map -s
	expect 0 "keldravon-map 1.0.0" "" map --version
	expect_nothing_left
}

case ${1:-} in
disk) test_disk "$2" "$3" ;;
together) test_together ;;
backup) test_backup ;;
refuse) test_refuse "$2" ;;
fault) test_fault "$2" ;;
prefix) test_prefix ;;
usage) test_usage ;;
*)
	echo "usage: map_test.sh disk <layout> <format> | backup | refuse <case> | usage"
	exit 2
	;;
esac
if ((failures > 0)); then
	echo "$failures failure(s)"
	exit 1
fi
echo passed
