/*
 * Gathers what the walk reads and turns it into a sorted list of findings and readable paths.
 * tally_record takes one record at a time and fills the path table, the findings and the
 * unreadable ranges. settle_findings must follow the last record, since it decides by the path
 * table which files are metadata, and a file's own entry may come after a finding for it. path_of
 * then rebuilds paths by following parent numbers. Running out of memory does not stop the tally;
 * the arrays' failed marks are asked for at the end.
 */
#include "survey_tally.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ntfs_attributes.h"

namespace {

// Deeper than any path a volume holds: a loop in the parents ends here.
constexpr int DEEPEST_PATH = 256;

void note_path(SurveyTally& tally, std::uint64_t number, const RecordSurvey& survey) {
  if (!survey.has_name || survey.base != number) return;
  // The walk's record numbers come from a count of records read, so they
  // fit an index of memory.
  const auto slot = static_cast<std::size_t>(number);
  const std::size_t length = std::strlen(survey.name);
  const std::size_t name_at = tally.names.count;
  // slot + 1 would wrap to 0 for SIZE_MAX, hence the first test. When memory for the entry or its
  // name cannot be had, the record is left unnamed and the walk goes on.
  if (slot == SIZE_MAX || !grow_to(tally.paths, slot + 1) ||
      !grow_to(tally.names, name_at + length)) {
    return;
  }
  std::memcpy(tally.names.items + name_at, survey.name, length);
  PathEntry& entry = tally.paths.items[slot];
  entry.parent = survey.parent;
  entry.name_at = static_cast<std::uint32_t>(name_at);
  entry.name_length = static_cast<std::uint16_t>(length);
  entry.named = true;
}

// Looks one level up only: a file directly in $Extend counts, one deeper does not. A record beyond
// the end of the table counts as a user file.
bool is_metadata_file(const SurveyTally& tally, std::uint64_t record) {
  if (record < FIRST_USER_RECORD) return true;
  if (record >= tally.paths.count) return false;
  const PathEntry& entry = tally.paths.items[static_cast<std::size_t>(record)];
  return entry.named && entry.parent == EXTEND_RECORD;
}

}  // namespace

// Joins a stretch to the last range when it begins right behind it, so 7-9 followed by 10 becomes
// 7-10. This relies on the walk's ascending order.
void tally_unreadable(SurveyTally& tally, std::uint64_t first, std::uint64_t last) {
  tally.unreadable_records += last - first + 1;
  if (tally.unreadable.count != 0 &&
      tally.unreadable.items[tally.unreadable.count - 1].last + 1 == first) {
    tally.unreadable.items[tally.unreadable.count - 1].last = last;
  } else {
    append_item(tally.unreadable, RecordRange{first, last});
  }
}

void tally_record(SurveyTally& tally, std::uint64_t number, ByteView stored,
                  std::span<std::uint8_t> scratch) {
  if (stored.empty()) {
    tally_unreadable(tally, number, number);
    return;
  }
  RecordSurvey survey;
  survey_record(stored, number, scratch, survey);
  if (survey.state == RECORD_DAMAGED) tally_unreadable(tally, number, number);
  if (survey.state != RECORD_SURVEYED) return;
  note_path(tally, number, survey);
  if (number == VOLUME_RECORD) {
    tally.has_version = volume_information(ByteView(scratch.data(), stored.size()), tally.major,
                                           tally.minor, tally.volume_flags);
  }
  // Each bit of found is a kind. left & (left - 1) clears the lowest one, so 0b10100 gives kind 2,
  // then 4, then ends.
  for (std::uint32_t left = survey.found; left != 0; left &= left - 1) {
    const int kind = std::countr_zero(left);
    append_item(tally.findings, Finding{survey.base, static_cast<FindingKind>(kind),
                                        survey.detail[kind], tally.findings.count});
  }
}

void settle_findings(SurveyTally& tally) {
  Finding* const first = tally.findings.begin();
  Finding* past = std::remove_if(first, tally.findings.end(), [&](const Finding& finding) {
    return rule_of(finding.kind).group != GROUP_WINDOWS_2000 &&
           is_metadata_file(tally, finding.record);
  });
  // order breaks the last tie, so the finding met first leads its group, and std::unique below
  // keeps exactly that one.
  std::sort(first, past, [](const Finding& one, const Finding& other) {
    if (one.kind != other.kind) return one.kind < other.kind;
    return one.record != other.record ? one.record < other.record : one.order < other.order;
  });
  // A file's names are the sum of its records' names: a link only with two
  // or more. Every other kind keeps the detail of the finding the walk met
  // first.
  for (Finding* finding = first; finding != past;) {
    // Sums into the first finding before std::unique drops the rest: a base record with 1 name and
    // an extension record with 1 give 2 and stay, while a lone 1 is removed below.
    Finding* same = finding + 1;
    for (; same != past && same->kind == finding->kind && same->record == finding->record; ++same) {
      if (finding->kind == FINDING_HARD_LINKS) finding->detail += same->detail;
    }
    finding = same;
  }
  past = std::unique(first, past, [](const Finding& one, const Finding& other) {
    return one.kind == other.kind && one.record == other.record;
  });
  past = std::remove_if(first, past, [](const Finding& finding) {
    return finding.kind == FINDING_HARD_LINKS && finding.detail < 2;
  });
  tally.findings.count = static_cast<std::size_t>(past - first);
}

bool tally_ran_out_of_memory(const SurveyTally& tally) {
  return tally.paths.failed || tally.names.failed || tally.findings.failed ||
         tally.unreadable.failed;
}

void release_tally(SurveyTally& tally) {
  release_items(tally.paths);
  release_items(tally.names);
  release_items(tally.findings);
  release_items(tally.unreadable);
}

void path_of(const SurveyTally& tally, std::uint64_t record, char* path) {
  if (record == ROOT_DIRECTORY_RECORD) {
    std::memcpy(path, "\\", 2);
    return;
  }
  std::uint64_t chain[DEEPEST_PATH];
  int depth = 0;
  std::uint64_t at = record;
  bool reached_root = false;
  // Climbs from the record towards the root. Three things end it early: a record without a name in
  // the table, a directory that is its own parent, and the depth limit, which stops longer loops.
  while (depth < DEEPEST_PATH) {
    if (at >= tally.paths.count || !tally.paths.items[static_cast<std::size_t>(at)].named) break;
    chain[depth++] = at;
    const std::uint64_t parent = tally.paths.items[static_cast<std::size_t>(at)].parent;
    if (parent == ROOT_DIRECTORY_RECORD) {
      reached_root = true;
      break;
    }
    if (parent == at) break;
    at = parent;
  }
  // From the file up, the names that fit; then the start: "?" for a path
  // the table does not lead to the root, "..." for one cut short.
  std::size_t length = 0;
  int shown = 0;
  for (; shown < depth; ++shown) {
    const PathEntry& entry = tally.paths.items[static_cast<std::size_t>(chain[shown])];
    // The 4 is room for the leading dots and the closing zero.
    if (length + 1 + entry.name_length + 4 >= PATH_TEXT_BYTES) break;
    length += 1 + entry.name_length;
  }
  // Being cut short wins over not reaching the root. A record with no entry at all has depth 0 and
  // comes out as a bare "?".
  const char* start = shown < depth ? "..." : reached_root ? "" : "?";
  std::size_t written = std::strlen(start);
  std::memcpy(path, start, written);
  // chain runs from the file up, so it is written backwards: a.txt in dir gives the chain a.txt,
  // dir and the text \dir\a.txt.
  for (int index = shown; index-- > 0;) {
    const PathEntry& entry = tally.paths.items[static_cast<std::size_t>(chain[index])];
    path[written++] = '\\';
    std::memcpy(path + written, tally.names.items + entry.name_at, entry.name_length);
    written += entry.name_length;
  }
  path[written] = '\0';
}
