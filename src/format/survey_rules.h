// What on an NTFS 3.0 volume NT 4 (NTFS 1.2) cannot use, what Windows 2000
// keeps there for itself, and what both use alike: one table of rules, each
// a test of one FILE record, and the survey of one record through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "little_endian.h"
#include "ntfs_layout.h"

enum FindingGroup : int {
  GROUP_NT4_CANNOT_USE = 0,  // user data NT 4 cannot use
  GROUP_WINDOWS_2000,        // Windows 2000's own structures
  GROUP_NT4_CAN_USE,         // what NT 4 has too
};

enum FindingKind : int {
  FINDING_REPARSE_POINT = 0,
  FINDING_ENCRYPTED,
  FINDING_SPARSE,
  FINDING_OBJECT_ID,
  FINDING_QUOTA_CHARGE,
  FINDING_USN_STAMP,
  FINDING_SECURE,
  FINDING_EXTEND,
  FINDING_EXTEND_FILE,
  FINDING_RECORD_FLAGS,
  FINDING_VIEW_INDEX,
  FINDING_SECURITY_IN_SECURE,
  FINDING_VOLUME_FLAGS,
  FINDING_COMPRESSED,
  FINDING_NAMED_STREAM,
  FINDING_HARD_LINKS,
  FINDING_EXTENDED_ATTRIBUTES,
  FINDING_ATTRIBUTE_LIST,
  FINDING_KINDS
};

// The facts of one record the rules look at: its bytes (fixup undone), its
// number, and its attributes in chain order as the walk found them once
// (none when there were more than the survey keeps: the rules then walk
// the chain themselves).
// Where an attribute lies in its record.
struct AttributePlace {
  std::uint32_t offset;
  std::uint32_t length;
};

struct SurveyedRecord {
  ByteView bytes;
  std::uint64_t number;
  const AttributePlace* attributes = nullptr;
  std::size_t attribute_count = 0;
  ByteView standard_information;  // the first one's value
  // A summary the one walk makes: a bit per attribute type below 0x200
  // (type / 16) that the record holds, the same for its named attributes,
  // its attributes' flags together, and how many $FILE_NAMEs it holds.
  std::uint32_t types_held = ~std::uint32_t{0};
  std::uint16_t flags_held = 0xFFFF;
  bool non_resident_held = true;
  std::uint32_t named_types_held = ~std::uint32_t{0};
  std::size_t file_names_held = SIZE_MAX;
};

// A rule: whether the record shows the kind, and a value that goes with it
// (a reparse tag, the flags, the collation rule), else 0.
struct SurveyRule {
  FindingKind kind;
  FindingGroup group;
  const char* key;          // the tab-separated output's name for the kind
  const char* title;        // the screen's
  const char* detail_name;  // what the value is ("tag"), or none when the rule gives none
  bool (*applies)(const SurveyedRecord& record, std::uint32_t& detail);
};

// Every rule, in the order of FindingKind.
std::span<const SurveyRule> survey_rules();
const SurveyRule& rule_of(FindingKind kind);

enum RecordState : int {
  RECORD_FREE = 0,  // no FILE record, or one not in use
  RECORD_SURVEYED,
  RECORD_DAMAGED,  // a torn fixup, a BAAD record or a broken attribute chain
};

struct RecordSurvey {
  RecordState state = RECORD_FREE;
  std::uint64_t base = 0;  // the base record the findings count for (the record itself or its base)
  bool is_directory = false;
  bool has_name = false;  // a $FILE_NAME, preferably not the DOS one
  std::uint64_t parent = 0;
  char name[FILE_NAME_TEXT_BYTES] = {};  // ASCII; other characters as '?'
  std::uint32_t found = 0;               // one bit per FindingKind
  std::uint32_t detail[FINDING_KINDS];   // set for the kinds found
};

// Surveys the stored record of the MFT slot number: undoes its fixup in
// scratch (at least as long as the record, or the stored bytes themselves)
// and applies every rule to a record in use.
void survey_record(ByteView stored, std::uint64_t number, std::span<std::uint8_t> scratch,
                   RecordSurvey& survey);

// The version and flags of a $VOLUME_INFORMATION in a record whose fixup
// is undone; false when it has none.
bool volume_information(ByteView record, std::uint8_t& major, std::uint8_t& minor,
                        std::uint16_t& flags);
