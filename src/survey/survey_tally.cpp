#include "survey_tally.h"

#include <algorithm>
#include <cstring>

#include "ntfs_attributes.h"

namespace {

// Deeper than any path a volume holds: a loop in the parents ends here.
constexpr int DEEPEST_PATH = 256;

void note_path(SurveyTally& tally, std::uint64_t number, const RecordSurvey& survey) {
  if (!survey.has_name || survey.base != number) return;
  if (tally.paths.size() <= number) tally.paths.resize(number + 1);
  PathEntry& entry = tally.paths[number];
  entry.parent = survey.parent;
  entry.name_at = static_cast<std::uint32_t>(tally.names.size());
  entry.name_length = static_cast<std::uint16_t>(std::strlen(survey.name));
  entry.named = true;
  tally.names.append(survey.name);
}

bool is_metadata_file(const SurveyTally& tally, std::uint64_t record) {
  if (record < FIRST_USER_RECORD) return true;
  return record < tally.paths.size() && tally.paths[record].named &&
         tally.paths[record].parent == EXTEND_RECORD;
}

}  // namespace

void tally_unreadable(SurveyTally& tally, std::uint64_t first, std::uint64_t last) {
  tally.unreadable_records += last - first + 1;
  if (!tally.unreadable.empty() && tally.unreadable.back().last + 1 == first) {
    tally.unreadable.back().last = last;
  } else {
    tally.unreadable.push_back({first, last});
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
  for (int kind = 0; kind < FINDING_KINDS; ++kind) {
    if ((survey.found & (std::uint32_t{1} << kind)) != 0) {
      tally.findings.push_back(
          {survey.base, static_cast<FindingKind>(kind), survey.detail[kind]});
    }
  }
}

void settle_findings(SurveyTally& tally) {
  std::erase_if(tally.findings, [&](const Finding& finding) {
    return rule_of(finding.kind).group != GROUP_WINDOWS_2000 &&
           is_metadata_file(tally, finding.record);
  });
  std::stable_sort(tally.findings.begin(), tally.findings.end(),
                   [](const Finding& first, const Finding& second) {
                     return first.kind != second.kind ? first.kind < second.kind
                                                      : first.record < second.record;
                   });
  // The first finding of a record and kind keeps its detail: the base
  // record's, which comes before its extension records' in the walk.
  const auto last = std::unique(tally.findings.begin(), tally.findings.end(),
                                [](const Finding& first, const Finding& second) {
                                  return first.kind == second.kind &&
                                         first.record == second.record;
                                });
  tally.findings.erase(last, tally.findings.end());
}

std::string path_of(const SurveyTally& tally, std::uint64_t record) {
  if (record == ROOT_DIRECTORY_RECORD) return "\\";
  std::vector<std::uint64_t> chain;
  std::uint64_t at = record;
  bool reached_root = false;
  for (int depth = 0; depth < DEEPEST_PATH; ++depth) {
    if (at >= tally.paths.size() || !tally.paths[at].named) break;
    chain.push_back(at);
    const std::uint64_t parent = tally.paths[at].parent;
    if (parent == ROOT_DIRECTORY_RECORD) {
      reached_root = true;
      break;
    }
    if (parent == at) break;
    at = parent;
  }
  std::string path = reached_root ? "" : "?";
  for (auto each = chain.rbegin(); each != chain.rend(); ++each) {
    const PathEntry& entry = tally.paths[*each];
    path += '\\';
    path.append(tally.names, entry.name_at, entry.name_length);
  }
  return path;
}
