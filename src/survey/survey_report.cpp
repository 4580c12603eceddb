/*
 * Turns a finished survey into text, either a screen for a reader or tab-separated lines for a
 * script. Both printers take the same SurveyReport and read the layout, counts and tally through
 * its pointers without changing them. They expect findings already ordered by settle_findings,
 * because the screen looks for each kind as one unbroken run in the list. When report.failure is
 * set, both stop before anything from the layout or the tally is printed.
 */
#include "survey_report.h"

#include <cinttypes>
#include <cstddef>

#include "console.h"

namespace {

// The screen lists this many records of a kind; the tab-separated report
// lists them all.
constexpr std::size_t LISTED_PER_KIND = 10;

struct GroupText {
  FindingGroup group;
  const char* heading;
  const char* key;
};

// The screen prints the groups in this order, and print_tab_report indexes the array by the
// group's value, so the entries must stand in the order of the FindingGroup values.
constexpr GroupText GROUPS[] = {
    {GROUP_NT4_CANNOT_USE, "NT 4 cannot use these files:", "cannot-use"},
    {GROUP_WINDOWS_2000,
     "Windows 2000's own structures (NT 4 cannot use them either):", "windows-2000"},
    {GROUP_NT4_CAN_USE, "NT 4 can use these as they are:", "can-use"},
};

const char* plural(std::uint64_t count, const char* one, const char* more) {
  return count == 1 ? one : more;
}

// Holes are left out: three extents with one hole among them count as 2.
std::uint64_t extent_count(const MftLayout& layout) {
  std::uint64_t count = 0;
  for (const MftExtent& extent : layout.extents) count += extent.hole ? 0 : 1;
  return count;
}

// Walks the findings one run of equal kinds at a time and prints the runs whose rule belongs to
// this group. A list not sorted by kind would give the same kind several headings, each with a
// partial count.
void print_group(const SurveyReport& report, const GroupText& text) {
  const Finding* const findings = report.tally->findings.items;
  const std::size_t count_found = report.tally->findings.count;
  console_print("\n%s\n", text.heading);
  bool any = false;
  for (std::size_t first = 0; first < count_found;) {
    const FindingKind kind = findings[first].kind;
    std::size_t past = first;
    while (past < count_found && findings[past].kind == kind) ++past;
    const SurveyRule& rule = rule_of(kind);
    if (rule.group == text.group) {
      any = true;
      const std::uint64_t count = past - first;
      console_print("  %s: %" PRIu64 " %s\n", rule.title, count, plural(count, "file", "files"));
      // With findings 20 to 34 of one kind, count is 15: 20 to 29 are listed and the line below
      // reports 5 more.
      for (std::size_t index = first; index < past && index - first < LISTED_PER_KIND; ++index) {
        const Finding& finding = findings[index];
        char path[PATH_TEXT_BYTES];
        path_of(*report.tally, finding.record, path);
        console_print("    record %" PRIu64 "  %s", finding.record, path);
        // A count of names reads in decimal; tags, flags and ids in hex.
        if (finding.kind == FINDING_HARD_LINKS) {
          console_print("  (%s %" PRIu32 ")", rule.detail_name, finding.detail);
        } else if (rule.detail_name != nullptr && finding.detail != 0) {
          console_print("  (%s 0x%" PRIX32 ")", rule.detail_name, finding.detail);
        }
        console_print("\n");
      }
      if (count > LISTED_PER_KIND) {
        console_print("    ... and %" PRIu64 " more (-t lists them all)\n",
                      count - LISTED_PER_KIND);
      }
    }
    first = past;
  }
  if (!any) console_print("  none\n");
}

void print_unreadable(const SurveyReport& report) {
  const SurveyTally& tally = *report.tally;
  if (tally.unreadable_records == 0) {
    console_print("\nUnreadable records: none\n");
    return;
  }
  console_print("\nUnreadable records: %" PRIu64 "\n ", tally.unreadable_records);
  std::size_t listed = 0;
  for (std::size_t index = 0; index < tally.unreadable.count; ++index) {
    const RecordRange& range = tally.unreadable.items[index];
    // The limit counts ranges, not records: 3-900 takes one of the ten places. The dots appear
    // only when there is an eleventh range.
    if (listed == LISTED_PER_KIND) {
      console_print(" ...");
      break;
    }
    if (range.first == range.last) {
      console_print(" %" PRIu64, range.first);
    } else {
      console_print(" %" PRIu64 "-%" PRIu64, range.first, range.last);
    }
    ++listed;
  }
  console_print("\n");
}

void print_volume_line(const SurveyReport& report) {
  const SurveyTally& tally = *report.tally;
  if (tally.has_version) {
    console_print("  NTFS version %d.%d, volume flags 0x%04X\n", tally.major, tally.minor,
                  static_cast<unsigned>(tally.volume_flags));
  } else {
    console_print("  NTFS version unknown ($Volume was not read)\n");
  }
}

}  // namespace

// Meant for a settled tally: settle_findings has by then dropped this group's findings in metadata
// files, and one left over would change the exit code. An empty list, as after a failure, gives
// false.
bool found_unusable(const SurveyTally& tally) {
  for (std::size_t index = 0; index < tally.findings.count; ++index) {
    if (rule_of(tally.findings.items[index].kind).group == GROUP_NT4_CANNOT_USE) return true;
  }
  return false;
}

bool report_is_complete(const SurveyReport& report) {
  return report.failure == nullptr && !report.out_of_memory &&
         report.tally->unreadable_records == 0;
}

void print_screen_report(const SurveyReport& report) {
  const MftLayout& layout = *report.layout;
  console_print("keldravon-survey: drive %s, opened read-only\n", report.drive);
  if (report.failure != nullptr) {
    console_print("  the survey stopped: %s\n", report.failure);
    console_print("\nThe report is incomplete: no record was surveyed.\n");
    return;
  }
  print_volume_line(report);
  const std::uint64_t extents = extent_count(layout);
  console_print("  $MFT: %" PRIu64 " records of %" PRIu32 " bytes in %" PRIu64 " %s, %" PRIu64
                " %s\n",
                layout.records, layout.record_bytes, extents, plural(extents, "extent", "extents"),
                report.counts->reads, plural(report.counts->reads, "read", "reads"));
  for (const GroupText& group : GROUPS) print_group(report, group);
  print_unreadable(report);
  // Running out of memory is named alone, even when there are unreadable records as well; those
  // are already listed above.
  if (report.out_of_memory) {
    console_print("\nThe report is incomplete: memory ran out before every record was surveyed.\n");
  } else if (!report_is_complete(report)) {
    console_print("\nThe report is incomplete: what the unreadable records hold is not known.\n");
  }
  console_print(
      "\nA backup made with keldravon -b holds only the heads of $MFT and $MFTMirr\n"
      "(their first clusters), not the files above.\n");
}

void print_tab_report(const SurveyReport& report) {
  const MftLayout& layout = *report.layout;
  const SurveyTally& tally = *report.tally;
  console_print("drive\t%s\n", report.drive);
  // A failed survey still ends with a complete line, as a full one does, so a script can look for
  // it in both cases.
  if (report.failure != nullptr) {
    console_print("failure\t%s\ncomplete\tno\n", report.failure);
    return;
  }
  if (tally.has_version) {
    console_print("version\t%d.%d\nvolume-flags\t0x%04X\n", tally.major, tally.minor,
                  static_cast<unsigned>(tally.volume_flags));
  }
  console_print("records\t%" PRIu64 "\nrecord-bytes\t%" PRIu32 "\nextents\t%" PRIu64
                "\nreads\t%" PRIu64 "\n",
                layout.records, layout.record_bytes, extent_count(layout), report.counts->reads);
  // Holes get a line here, with - in place of the cluster to keep the columns equal. The extents
  // figure above leaves them out, so there can be more of these lines than it says.
  for (const MftExtent& extent : layout.extents) {
    if (extent.hole) {
      console_print("extent\t%" PRIu64 "\t-\t%" PRIu64 "\n", extent.first_vcn, extent.clusters);
    } else {
      console_print("extent\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\n", extent.first_vcn, extent.lcn,
                    extent.clusters);
    }
  }
  for (const Finding& finding : tally.findings) {
    const SurveyRule& rule = rule_of(finding.kind);
    char path[PATH_TEXT_BYTES];
    path_of(tally, finding.record, path);
    // The detail is in hex for every kind, hard links included: 12 names read 0xC here and 12 on
    // the screen. A detail of 0 is written as 0x0, where the screen leaves it out.
    console_print("%s\t%s\t%" PRIu64 "\t%s\t0x%" PRIX32 "\n",
                  GROUPS[static_cast<std::size_t>(rule.group)].key, rule.key, finding.record, path,
                  finding.detail);
  }
  if (report.out_of_memory) console_print("out-of-memory\n");
  for (const RecordRange& range : tally.unreadable) {
    console_print("unreadable\t%" PRIu64 "\t%" PRIu64 "\n", range.first, range.last);
  }
  console_print("complete\t%s\n", report_is_complete(report) ? "yes" : "no");
}
