// The tests a restore makes before its first write: do the cluster copies
// taken from the backup file begin with this volume's first two MFT records,
// and does its record 0 describe the MFT the volume has now?
#pragma once

#include <cstdint>
#include <span>

#include "little_endian.h"
#include "ntfs_layout.h"

// True when head (the first bytes of the MFT head or of the mirror head,
// cluster copies in order) begins with records 0 ($MFT) and 1 ($MFTMirr) of the volume whose MFT
// starts at mft_cluster and whose mirror starts at mirror_cluster.
bool holds_mft_head_records(ByteView head, ClusterNumber mft_cluster, ClusterNumber mirror_cluster);

// The largest FILE record the restore reads whole.
inline constexpr std::uint32_t LARGEST_RECORD_BYTES = 4096;

// Compares record 0 ($MFT) at the start of the volume's MFT with record 0 at
// the start of the file's MFT copies: a backup fits the volume only when
// its record 0 describes the same MFT, with the same $DATA sizes and data runs
// and the same creation time in $STANDARD_INFORMATION (set when the volume
// was formatted). Returns the name of the first field that differs, or none
// when they agree. Also none when the volume's record 0 is damaged (no FILE
// signature, a broken fixup, no unnamed non-resident $DATA whose run list
// decodes): the other checks then decide alone; and none when file_head is
// too short to hold the whole record.
const char* record_zero_difference(ByteView volume_head, ByteView file_head);

// True when record 0 at the start of head reads whole, as the comparison
// above needs it: the FILE signature, an accepted record size, a fixup that
// holds and an unnamed non-resident $DATA whose run list decodes.
bool record_zero_reads(ByteView head);
