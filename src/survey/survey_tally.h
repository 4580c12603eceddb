// What the walk found, record by record: the path table (each record's
// name and parent directory, for the paths the report shows), the findings
// by the base record they count for, and the records that could not be
// read or are damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "growing_array.h"
#include "little_endian.h"
#include "survey_rules.h"

struct PathEntry {
  std::uint64_t parent = 0;
  std::uint32_t name_at = 0;  // in SurveyTally::names
  std::uint16_t name_length = 0;
  bool named = false;
};

struct Finding {
  std::uint64_t record;  // the base record
  FindingKind kind;
  std::uint32_t detail;
  std::uint64_t order;  // in the walk: the base record's finding comes first
};

// A stretch of records that could not be read, or are damaged.
struct RecordRange {
  std::uint64_t first;
  std::uint64_t last;
};

struct SurveyTally {
  GrowingArray<PathEntry> paths;  // by record number
  GrowingArray<char> names;       // every name, back to back
  GrowingArray<Finding> findings;
  GrowingArray<RecordRange> unreadable;
  std::uint64_t unreadable_records = 0;
  bool has_version = false;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint16_t volume_flags = 0;
};

// Takes in record number's stored bytes (empty when it could not be read),
// its fixup undone in scratch (as long as the record, or the stored bytes
// themselves).
void tally_record(SurveyTally& tally, std::uint64_t number, ByteView stored,
                  std::span<std::uint8_t> scratch);

// Counts a stretch of records the walk could not reach.
void tally_unreadable(SurveyTally& tally, std::uint64_t first, std::uint64_t last);

// Sorts the findings by kind and record, one per record and kind, and drops
// the user-data kinds found in metadata files (records below 16 and the
// files of $Extend), which Windows 2000 and NT 4 keep for themselves.
void settle_findings(SurveyTally& tally);

// True when memory ran out for a part of the tally: the report is then
// incomplete.
bool tally_ran_out_of_memory(const SurveyTally& tally);

void release_tally(SurveyTally& tally);

// The path of a record from the root, "\dir\file", into path (of
// PATH_TEXT_BYTES); a name the table does not reach starts with "?", a path
// too long for the text with "...".
inline constexpr std::size_t PATH_TEXT_BYTES = 2048;
void path_of(const SurveyTally& tally, std::uint64_t record, char* path);
