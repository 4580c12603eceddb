// The run list (mapping pairs) of a non-resident attribute, decoded one run
// at a time, each step inside the attribute's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "little_endian.h"

// One run of a run list: its length in clusters and its absolute LCN (none
// for a sparse run).
struct DataRun {
  std::uint64_t length;
  std::int64_t lcn;
  bool sparse;
};

// A walk along the mapping pairs of one non-resident attribute.
struct DataRunCursor {
  ByteView attribute;
  std::size_t at;
  std::int64_t lcn;  // the LCN of the last run that had one
};

enum DataRunStep { RUN_FOUND, RUN_LIST_END, RUN_MALFORMED };

// Each step moves on by at least two bytes and only inside the attribute.
DataRunStep next_data_run(DataRunCursor& cursor, DataRun& run);

// A non-resident attribute from VCN 0 whose mapping pairs lie inside it.
bool data_run_cursor(ByteView attribute, DataRunCursor& cursor);

// The same for a non-resident attribute that maps from any VCN (the later
// pieces of an attribute that an attribute list spreads over records).
bool mapping_pairs_cursor(ByteView attribute, DataRunCursor& cursor);

// A run that maps no clusters: a pair without LCN bytes, or one whose LCN
// reads -1 (the hole as some writers store it).
inline bool is_hole(const DataRun& run) {
  return run.sparse || run.lcn == -1;
}
