// Where the MFT lies: its record size from the boot sector, and its
// extents from the run lists of $MFT's unnamed $DATA, which a fragmented
// MFT spreads over record 0 and the extension records its attribute list
// names.
#pragma once

#include <cstdint>

#include "growing_array.h"
#include "little_endian.h"

// A stretch of the MFT's VCNs: clusters on the volume from lcn, or a hole.
struct MftExtent {
  std::uint64_t first_vcn;
  std::uint64_t clusters;
  std::uint64_t lcn;  // 0 for a hole
  bool hole;
};

// The record size the boot sector's code gives for the cluster size, or 0
// when it is not a power of two from 512 bytes to 64 KiB.
std::uint32_t mft_record_bytes(std::uint32_t clusters_per_record_code, std::uint32_t cluster_bytes);

// Appends the runs of one piece of $MFT's $DATA (a non-resident attribute)
// to the extents; false when its run list does not decode, an LCN is
// negative but for a hole, or the piece does not map from the VCN at which
// the extents end, or memory for the extents runs out (extents.failed).
bool append_mft_extents(ByteView data_attribute, GrowingArray<MftExtent>& extents);

// The VCN at which the extents end.
std::uint64_t mapped_clusters(const GrowingArray<MftExtent>& extents);
