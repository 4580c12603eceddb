// The walk over every record of the MFT: where the MFT lies (record 0's
// $DATA, and the extension records its attribute list names), then one
// pass along its extents in long reads, each request up to a mebibyte and
// spanning small gaps between extents, handing each record to a visitor.
#pragma once

#include <cstdint>
#include <span>

#include "growing_array.h"
#include "little_endian.h"
#include "mft_extents.h"

// The longest read, and the longest gap between two extents a read spans
// rather than ending there.
inline constexpr std::uint32_t LONGEST_READ_BYTES = 1u << 20;
inline constexpr std::uint32_t LONGEST_SPANNED_GAP_BYTES = 128u << 10;

struct MftLayout {
  std::uint32_t cluster_bytes = 0;
  std::uint32_t record_bytes = 0;
  std::uint64_t mft_cluster = 0;
  GrowingArray<MftExtent> extents;
  std::uint64_t records = 0;         // the records in the initialized part of $MFT's $DATA
  std::uint64_t mapped_records = 0;  // of those, the records the extents reach
};

struct WalkCounts {
  std::uint64_t reads = 0;  // read requests made, the failed ones included
  std::uint64_t bytes = 0;  // bytes requested
};

// Why the MFT cannot be followed, or none.
using LocateFailure = const char*;

// Finds the MFT's extents from record 0 at the boot sector's MFT cluster,
// following its attribute list. buffer: a transfer buffer of
// LONGEST_READ_BYTES.
LocateFailure locate_mft(MftLayout& layout, std::uint8_t* buffer, WalkCounts& counts);

// Visits the records 0 to layout.records - 1 in order, each as read (its
// stored bytes, which the visitor may change: the walk does not look at
// them again; empty when it could not be read or lies outside the
// extents). False when memory for the walk ran out: the records from the
// first one not visited on are not visited. The walk reads the next
// stretch of the MFT while the records of the last one are visited, in a
// second buffer of LONGEST_READ_BYTES it takes for itself (without one, it
// reads and visits in turn).
struct RecordVisitor {
  void (*visit)(void* context, std::uint64_t number, std::span<std::uint8_t> stored);
  void* context;
};
bool walk_mft(const MftLayout& layout, std::uint8_t* buffer, WalkCounts& counts,
              const RecordVisitor& visitor);

void release_layout(MftLayout& layout);
