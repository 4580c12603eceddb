/*
 * Takes the survey from the command line to the exit code. run_survey parses the options and
 * answers help and version itself; otherwise survey opens the drive, reads the geometry, locates
 * the MFT and walks it, with tally_visited passing each record to the tally. The steps before the
 * walk return a failure text or null, and the first text stops the rest but still gets a report.
 * Layout, counts and tally live in survey and are shared through the pointers in SurveyReport, so
 * they are released only after the printing and the verdicts.
 */
#include "survey_run.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "mft_walk.h"
#include "ntfs_layout.h"
#include "platform.h"
#include "run_state.h"
#include "survey_report.h"
#include "survey_tally.h"
#include "volume_geometry.h"
#include "volume_reads.h"

#ifndef KELDRAVON_VERSION
#error "the build names the version"
#endif

namespace {

// print_usage tells these numbers to the user, so the two change together. Help and version also
// end with EXIT_NOTHING_FOUND.
constexpr int EXIT_NOTHING_FOUND = 0;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FOUND = 3;
constexpr int EXIT_INCOMPLETE = 4;

constexpr std::uint32_t LARGEST_SURVEYED_CLUSTER_BYTES = 65536;

struct SurveyOptions {
  const char* drive = nullptr;
  bool tab_separated = false;
  bool help = false;
  bool version = false;
};

void print_usage() {
  console_print(
      "usage: keldravon-survey [-t] X:\n"
      "\n"
      "Reads every record of the MFT of the NTFS volume on drive X: (opened\n"
      "read-only, shared with other programs) and reports what NT 4 cannot use:\n"
      "reparse points, encrypted and sparse files, object ids, quota charges and\n"
      "change journal stamps; then Windows 2000's own structures, what NT 4 can\n"
      "use as it is, and the records that could not be read.\n"
      "\n"
      "  -t, --tab      tab-separated lines, one per finding, for scripts\n"
      "  -h, --help     this text\n"
      "      --version  the version\n"
      "\n"
      "Exit code: 0 NT 4 can use every file, 3 it cannot use some, 4 the report\n"
      "is incomplete or the drive cannot be read, 2 a wrong command line.\n");
}

bool is_drive_argument(const char* argument) {
  const char letter = argument[0];
  return ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) &&
         argument[1] == ':' && argument[2] == '\0';
}

// Options may stand in any order, but one unknown argument refuses the whole line, even beside -h.
// A second drive is refused too, since it matches no branch once drive is set. Without help or
// version a drive is required.
bool parse_options(int argc, char** argv, SurveyOptions& options) {
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (std::strcmp(argument, "-t") == 0 || std::strcmp(argument, "--tab") == 0) {
      options.tab_separated = true;
    } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0 ||
               std::strcmp(argument, "/?") == 0) {
      options.help = true;
    } else if (std::strcmp(argument, "--version") == 0) {
      options.version = true;
    } else if (options.drive == nullptr && is_drive_argument(argument)) {
      options.drive = argument;
    } else {
      return false;
    }
  }
  return options.help || options.version || options.drive != nullptr;
}

// The volume's cluster and record sizes from its boot sector; none when it
// can be surveyed, else what keeps it from it.
const char* read_geometry(std::uint8_t* buffer, MftLayout& layout, WalkCounts& counts) {
  // Counted before the read, so a failed read is in the totals too.
  ++counts.reads;
  counts.bytes += BOOT_SECTOR_BYTES;
  if (!read_volume_bytes(0, buffer, BOOT_SECTOR_BYTES)) return "the boot sector cannot be read";
  const ByteView boot(buffer, BOOT_SECTOR_BYTES);
  if (!has_ntfs_oem_name(boot)) return "the drive has no NTFS boot sector";
  const VolumeGeometry geometry = geometry_of_boot_sector(boot);
  const std::uint32_t cluster = geometry.sectors_per_cluster * SECTOR_BYTES;
  // The last test keeps powers of two: 4096 & 4095 is 0, while 1536 & 1535 is 1024. A size of 0
  // would pass it, and the first test is what stops that one.
  if (cluster < SECTOR_BYTES || cluster > LARGEST_SURVEYED_CLUSTER_BYTES ||
      (cluster & (cluster - 1)) != 0) {
    return "the boot sector's cluster size is not one NTFS has";
  }
  layout.cluster_bytes = cluster;
  layout.record_bytes = mft_record_bytes(geometry.clusters_per_record_segment, cluster);
  layout.mft_cluster = geometry.mft_cluster;
  if (layout.record_bytes == 0) return "the boot sector's MFT record size is not one NTFS has";
  return nullptr;
}

// The walk hands each record to the tally, which undoes its fixup where
// it was read: the walk has no more use for the stored bytes.
void tally_visited(void* context, std::uint64_t number, std::span<std::uint8_t> stored) {
  tally_record(*static_cast<SurveyTally*>(context), number, stored, stored);
}

int survey(const SurveyOptions& options) {
  char device_path[DEVICE_PATH_BYTES + 1];
  // For C: this gives \\.\C:, the Windows name of the volume itself rather than of its root
  // directory.
  std::snprintf(device_path, sizeof device_path, "\\\\.\\%s", options.drive);
  run_state.device_handle = platform_open_device(device_path, OPEN_READ_ONLY);
  if (run_state.device_handle == INVALID_DEVICE_HANDLE) {
    console_print("keldravon-survey: cannot open drive %s for reading.\n", options.drive);
    platform_explain_failure(nullptr, nullptr, -1, false);
    return EXIT_INCOMPLETE;
  }
  std::uint8_t* buffer = platform_allocate_transfer_buffer(LONGEST_READ_BYTES);
  if (buffer == nullptr) {
    console_print("keldravon-survey: cannot allocate %u bytes of memory.\n",
                  static_cast<unsigned>(LONGEST_READ_BYTES));
    platform_close_device(run_state.device_handle);
    return EXIT_INCOMPLETE;
  }

  MftLayout layout;
  WalkCounts counts;
  SurveyTally tally;
  SurveyReport report{options.drive, &layout, &counts, &tally, nullptr, false};
  report.failure = read_geometry(buffer, layout, counts);
  if (report.failure == nullptr) report.failure = locate_mft(layout, buffer, counts);
  if (report.failure == nullptr) {
    // False from the walk means memory ran out. The findings gathered up to then are still
    // settled, because the printers need them sorted, and the tally is asked as well, since its
    // own arrays can fail while the walk succeeds.
    report.out_of_memory = !walk_mft(layout, buffer, counts, {tally_visited, &tally});
    settle_findings(tally);
    report.out_of_memory = report.out_of_memory || tally_ran_out_of_memory(tally);
  }
  platform_release_transfer_buffer(buffer);
  platform_close_device(run_state.device_handle);
  run_state.device_handle = INVALID_DEVICE_HANDLE;

  if (options.tab_separated) {
    print_tab_report(report);
  } else {
    print_screen_report(report);
  }
  const bool complete = report_is_complete(report);
  // Both verdicts are taken before release_tally, as found_unusable reads the findings it
  // releases.
  const bool found = found_unusable(tally);
  release_tally(tally);
  release_layout(layout);
  // A gap outranks a finding: with both, the code is 4, not 3.
  if (!complete) return EXIT_INCOMPLETE;
  return found ? EXIT_FOUND : EXIT_NOTHING_FOUND;
}

}  // namespace

int run_survey(int argc, char** argv) {
  platform_name_program("keldravon-survey");
  SurveyOptions options;
  if (!parse_options(argc, argv, options)) {
    print_usage();
    return console_exit_code(EXIT_USAGE);
  }
  if (options.help) {
    print_usage();
    return console_exit_code(EXIT_NOTHING_FOUND);
  }
  if (options.version) {
    console_print("keldravon-survey %s\n", KELDRAVON_VERSION);
    return console_exit_code(EXIT_NOTHING_FOUND);
  }
  return console_exit_code(survey(options));
}
