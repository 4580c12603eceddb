// The I/O fault matrix: every device transfer of every operation fails in
// every way, one run each, through the fault-injecting build of the tool.
// Each run must end with exit code 4 and the failure text of the transfer
// right after the progress line it leaves open, and the volume must hold
// exactly what the transfers before the fault wrote. The same loop also runs
// each operation with the fault one call past its last transfer, which must
// change nothing: that proves the table lists every transfer the run makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "synthetic_volume.h"
#include "tool_run.h"
#include "tool_texts.h"

namespace fixtures = keldravon::fixtures;

namespace {

constexpr std::uint64_t CLUSTER_BYTES = 4096;

// The volume: 4 KiB clusters, the mirror at cluster 2 and the MFT at cluster
// 4, four records (the fourth is $Volume, marked 03 00 08) in the first MFT
// cluster and in the mirror cluster. MFT clusters 5 to 7 are empty, so a
// listing ends its MFT pass after cluster 5.
fixtures::SyntheticVolume fault_volume(std::array<std::uint8_t, 3> signature = {3, 0, 8}) {
  fixtures::SyntheticVolume volume;
  volume.boot.sectors_per_cluster = 8;
  volume.mft_record_count = 4;
  volume.mirror_record_count = 4;
  volume.volume_signature = signature;
  return volume;
}

enum Transfer { BOOT_READ, CLUSTER_READ, CLUSTER_WRITE };

// What a transfer leaves behind when it completes, besides the volume.
enum Effect { NO_EFFECT, APPENDS_TO_FILE, WRITES_CLUSTER };

// One transfer of a run: the text printed before it (its progress line, and
// whatever the run printed since the transfer before), then the transfer.
struct Step {
  std::string text_before;
  Transfer transfer;
  std::uint64_t cluster;
  const char* label;  // as the failure texts show it: empty when unlabelled
  Effect effect;
};

struct Operation {
  const char* name;
  std::vector<std::string> arguments;  // "@FILE@" stands for the backup file
  std::vector<Step> steps;
  std::string text_after;  // what a run without a fault prints after the last step
  // The volume after the run without a fault; the clusters that the
  // WRITES_CLUSTER steps write are taken from it.
  std::string (*final_image)(const std::string& original, const std::string& file);
  bool restores = false;  // reads the backup file instead of making it
};

const std::string READ_ONLY_START = BANNER + read_only_open_ok('x');
const std::string WRITING_START = BANNER + exclusive_open_ok('x');

// The listing of the four records, at their first sector 32 (MFT) or 16
// (mirror).
#define FOUR_RECORDS(S0, S1, S2, S3)                     \
  "      FILE*-record at sector        " S0              \
  ", id 1/1 name '$MFT'\n"                               \
  "       attribut typ 10, size 48\n"                    \
  "       attribut typ 30, size 68  name: '$MFT'\n"      \
  "       attribut typ 80, size 48\n"                    \
  "      FILE*-record at sector        " S1              \
  ", id 1/1 name '$MFTMirr'\n"                           \
  "       attribut typ 10, size 48\n"                    \
  "       attribut typ 30, size 70  name: '$MFTMirr'\n"  \
  "       attribut typ 80, size 48\n"                    \
  "      FILE*-record at sector        " S2              \
  ", id 1/1 name '$LogFile'\n"                           \
  "       attribut typ 10, size 48\n"                    \
  "       attribut typ 30, size 70  name: '$LogFile'\n"  \
  "       attribut typ 80, size 18\n"                    \
  "      FILE*-record at sector        " S3              \
  ", id 1/1 name '$Volume'\n"                            \
  "       attribut typ 10, size 48\n"                    \
  "       attribut typ 30, size 68  name: '$Volume'\n"   \
  "       attribut typ 60, size 28  volumen: 'SAMPLE'\n" \
  "       attribut typ 70, size 28\n"

#define MFT_RECORDS FOUR_RECORDS("32", "34", "36", "38")
#define MIRROR_RECORDS FOUR_RECORDS("16", "18", "20", "22")

std::string unchanged(const std::string& original, const std::string&) {
  return original;
}

// Marked as NTFS 4: $Volume's signature is 01 02 00 in the MFT and the
// mirror, every other byte as before.
std::string marked_as_ntfs4(const std::string& original, const std::string&) {
  const fixtures::SyntheticVolume volume = fault_volume();
  const std::vector<std::uint8_t> record = fixtures::synthetic_record(fault_volume({1, 2, 0}), 3);
  std::string image = original;
  const std::string bytes(record.begin(), record.end());
  image.replace(in_memory(fixtures::mft_byte_offset(volume) + 3 * bytes.size()), bytes.size(),
                bytes);
  image.replace(in_memory(fixtures::mirror_byte_offset(volume) + 3 * bytes.size()), bytes.size(),
                bytes);
  return image;
}

// Restored: the file's five images over MFT clusters 4 to 7 and the mirror
// cluster 2, in that order.
std::string restored(const std::string& original, const std::string& file) {
  std::string image = original;
  const std::uint64_t clusters[] = {4, 5, 6, 7, 2};
  for (std::size_t index = 0; index < 5; ++index) {
    image.replace(in_memory(clusters[index] * CLUSTER_BYTES), CLUSTER_BYTES,
                  file.substr(index * CLUSTER_BYTES, CLUSTER_BYTES));
  }
  return image;
}

std::vector<Operation> operations() {
  return {
      {"detection",
       {"x:"},
       {{READ_ONLY_START, BOOT_READ, 0, "", NO_EFFECT},
        {"\n\n", CLUSTER_READ, 4, "", NO_EFFECT},
        {marked_as('x', 5), CLUSTER_READ, 4, "", NO_EFFECT},
        {"", CLUSTER_READ, 5, "", NO_EFFECT},
        {"", CLUSTER_READ, 2, "", NO_EFFECT}},
       "",
       unchanged},
      // The marking reads every cluster it may write before the first write,
      // silently; the passes then show those reads and write.
      {"marking",
       {"-NTFS4", "-y", "-c", "x:"},
       {{WRITING_START, BOOT_READ, 0, "", NO_EFFECT},
        {"\n\n", CLUSTER_READ, 4, "", NO_EFFECT},
        {marked_as('x', 5), CLUSTER_READ, 4, "MFT", NO_EFFECT},
        {"", CLUSTER_READ, 5, "MFT", NO_EFFECT},
        {"", CLUSTER_READ, 6, "MFT", NO_EFFECT},
        {"", CLUSTER_READ, 7, "MFT", NO_EFFECT},
        {"", CLUSTER_READ, 2, "MFTmirr", NO_EFFECT},
        {"  Read MFT cluster          4... ok\n"
         "  Write MFT cluster          4...",
         CLUSTER_WRITE, 4, "MFT", WRITES_CLUSTER},
        {" ok\n"
         "  Read MFT cluster          5... ok\n"
         "  Read MFT cluster          6... ok\n"
         "  Read MFT cluster          7... ok\n"
         "  clusters used by MFT                            4\n\n"
         "  Read MFTmirr cluster          2... ok\n"
         "  Write MFTmirr cluster          2...",
         CLUSTER_WRITE, 2, "MFTmirr", WRITES_CLUSTER}},
       " ok\n"
       "  clusters used by MFTmirr                        1\n\n" +
           changed_to('x', 4),
       marked_as_ntfs4},
      {"listing",
       {"-c", "-f", "-a", "x:"},
       {{READ_ONLY_START, BOOT_READ, 0, "", NO_EFFECT},
        {"\n\n", CLUSTER_READ, 4, "", NO_EFFECT},
        {marked_as('x', 5) + "  Read MFT cluster          4...", CLUSTER_READ, 4, "MFT", NO_EFFECT},
        {" ok\n" MFT_RECORDS "  Read MFT cluster          5...", CLUSTER_READ, 5, "MFT", NO_EFFECT},
        {" ok\n"
         "  clusters used by MFT                            1\n\n"
         "  Read MFTmirr cluster          2...",
         CLUSTER_READ, 2, "MFTmirr", NO_EFFECT}},
       " ok\n" MIRROR_RECORDS "  clusters used by MFTmirr                        1\n\n",
       unchanged},
      {"backup",
       {"-c", "-b@FILE@", "x:"},
       {{READ_ONLY_START, BOOT_READ, 0, "", NO_EFFECT},
        {"\n\n", CLUSTER_READ, 4, "", NO_EFFECT},
        {marked_as('x', 5) + "  Read MFT cluster          4...", CLUSTER_READ, 4, "MFT",
         APPENDS_TO_FILE},
        {" ok\n"
         "  Read MFT cluster          5...",
         CLUSTER_READ, 5, "MFT", APPENDS_TO_FILE},
        {" ok\n"
         "  Read MFT cluster          6...",
         CLUSTER_READ, 6, "MFT", APPENDS_TO_FILE},
        {" ok\n"
         "  Read MFT cluster          7...",
         CLUSTER_READ, 7, "MFT", APPENDS_TO_FILE},
        {" ok\n"
         "  Read MFTmir cluster          2...",
         CLUSTER_READ, 2, "MFTmir", APPENDS_TO_FILE}},
       " ok\n" + written_to("@FILE@"),
       unchanged},
      // The restore reads every cluster it will write first, silently, and
      // checks the file's images against them.
      {"restore",
       {"-c", "-r@FILE@", "-y", "x:"},
       {{WRITING_START, BOOT_READ, 0, "", NO_EFFECT},
        {"\n\n", CLUSTER_READ, 4, "", NO_EFFECT},
        {marked_as('x', 5), CLUSTER_READ, 4, "MFT", NO_EFFECT},
        {"", CLUSTER_READ, 5, "MFT", NO_EFFECT},
        {"", CLUSTER_READ, 6, "MFT", NO_EFFECT},
        {"", CLUSTER_READ, 7, "MFT", NO_EFFECT},
        {"", CLUSTER_READ, 2, "MFTmir", NO_EFFECT},
        {"  Write MFT cluster          4...", CLUSTER_WRITE, 4, "MFT", WRITES_CLUSTER},
        {" ok\n"
         "  Write MFT cluster          5...",
         CLUSTER_WRITE, 5, "MFT", WRITES_CLUSTER},
        {" ok\n"
         "  Write MFT cluster          6...",
         CLUSTER_WRITE, 6, "MFT", WRITES_CLUSTER},
        {" ok\n"
         "  Write MFT cluster          7...",
         CLUSTER_WRITE, 7, "MFT", WRITES_CLUSTER},
        {" ok\n"
         "  Write MFTmir cluster          2...",
         CLUSTER_WRITE, 2, "MFTmir", WRITES_CLUSTER}},
       " ok\n" + restored_from("@FILE@"),
       restored,
       true},
  };
}

// The ways a transfer fails, as KELDRAVON_FAULT names them, and the call
// kind each one counts.
struct Fault {
  const char* kind;
  const char* how;
};
constexpr Fault FAULTS[] = {
    {"seek", "fail"}, {"read", "fail"}, {"read", "short"}, {"write", "fail"}, {"write", "short"}};

bool step_calls(const Step& step, const std::string& kind) {
  if (kind == "seek") return step.transfer != BOOT_READ;
  if (kind == "read") return step.transfer != CLUSTER_WRITE;
  return step.transfer == CLUSTER_WRITE;
}

std::string with_file(std::string text, const std::string& file) {
  for (std::size_t at = text.find("@FILE@"); at != std::string::npos;
       at = text.find("@FILE@", at)) {
    text.replace(at, 6, file);
    at += file.size();
  }
  return text;
}

std::string failure_text(const Step& step, const std::string& kind) {
  const auto cluster = static_cast<long long>(step.cluster);
  const unsigned long long offset = step.cluster * CLUSTER_BYTES;
  char text[200];
  if (kind == "seek") {
    std::snprintf(text, sizeof text, "\ncannot seek %s cluster %lld  offset 0x%llX\n\n", step.label,
                  cluster, offset);
  } else if (kind == "read") {
    std::snprintf(text, sizeof text, "\ncannot read %s cluster %10lld (0x%llX)\n", step.label,
                  cluster, static_cast<unsigned long long>(cluster));
  } else {
    std::snprintf(text, sizeof text, "\ncannot write %s cluster %10lld (0x%llX)\n", step.label,
                  cluster, static_cast<unsigned long long>(cluster));
  }
  return text;
}

const std::string BOOT_FAILURE_START = system_error_lead("cannot read bootsector");

// Exact, except for the system's text after a failed boot-sector read: a
// short read that the system counts as successful leaves whatever error
// code an earlier call set, so only its form (one line) is fixed there.
void expect_output(const std::string& output, const std::string& expected, bool any_system_text) {
  if (!any_system_text) {
    EXPECT_EQ(output, expected);
    return;
  }
  ASSERT_EQ(output.substr(0, expected.size()), expected);
  const std::string system_text = output.substr(expected.size());
  ASSERT_FALSE(system_text.empty());
  EXPECT_EQ(system_text.back(), '\n');
  EXPECT_EQ(system_text.find('\n'), system_text.size() - 1) << system_text;
}

std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void expect_same_bytes(const std::string& actual, const std::string& expected, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  if (actual == expected) return;
  std::size_t first = 0;
  while (actual[first] == expected[first]) ++first;
  ADD_FAILURE() << what << " differs first at byte " << first << " (cluster "
                << first / CLUSTER_BYTES << ")";
}

std::string random_images(std::size_t count) {
  std::string bytes(count * CLUSTER_BYTES, '\0');
  std::uint32_t state = 0x4B454C44;
  for (char& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A backup unlike the volume in every cluster, that a restore still takes
// for this volume's: the clusters holding records (MFT cluster 4, mirror
// cluster 2) come from the volume marked as NTFS 4, the empty ones are
// random bytes.
std::string restore_images(const std::string& original) {
  const std::string marked = marked_as_ntfs4(original, "");
  std::string file = random_images(5);
  file.replace(0, CLUSTER_BYTES, marked.substr(4 * CLUSTER_BYTES, CLUSTER_BYTES));
  file.replace(4 * CLUSTER_BYTES, CLUSTER_BYTES, marked.substr(2 * CLUSTER_BYTES, CLUSTER_BYTES));
  return file;
}

TEST(FaultMatrix, EveryTransferFailsInEveryWay) {
  const TestDrive drive = make_test_drive("fault-matrix");
  const std::string original_path = path_in(drive, "original.img");
  const std::string& volume_path = drive.image;
  const std::string file_path = path_in(drive, "heads.bak");
  ASSERT_TRUE(fixtures::write_synthetic_volume(original_path, fault_volume()));
  const std::string original = read_file(original_path);
  // A restore of images unlike the volume shows every cluster that it wrote.
  const std::string restore_file = restore_images(original);

  for (const Operation& operation : operations()) {
    const std::string final_image = operation.final_image(original, restore_file);
    std::vector<std::string> arguments;
    for (const std::string& argument : operation.arguments)
      arguments.push_back(with_file(argument, file_path));

    for (const Fault& fault : FAULTS) {
      long calls = 0;
      for (const Step& step : operation.steps) calls += step_calls(step, fault.kind) ? 1 : 0;
      // Past the last call, the fault never fires.
      for (long index = 1; index <= calls + 1; ++index) {
        const std::string plan =
            std::string(fault.kind) + ":" + std::to_string(index) + ":" + fault.how;
        SCOPED_TRACE(std::string(operation.name) + " with " + plan);
        ASSERT_TRUE(copy_file(original_path, volume_path));
        std::filesystem::remove(file_path);
        if (operation.restores) {
          ASSERT_TRUE(write_file(file_path, restore_file));
        }

        const ToolResult result = run_on(drive, arguments, with_fault(plan));

        std::string expected_output;
        std::string expected_image = original;
        std::string expected_file;
        bool file_opened = false;
        bool faulted = false;
        bool any_system_text = false;
        long seen = 0;
        for (const Step& step : operation.steps) {
          expected_output += step.text_before;
          if (step.effect == APPENDS_TO_FILE) file_opened = true;
          if (step_calls(step, fault.kind) && ++seen == index) {
            faulted = true;
            if (step.transfer == BOOT_READ) {
              expected_output += BOOT_FAILURE_START;
              if (std::string(fault.how) == "fail") {
                expected_output += "Input/output error\n";
              } else {
                any_system_text = true;
              }
            } else {
              expected_output += failure_text(step, fault.kind);
            }
            break;
          }
          const std::size_t offset = in_memory(step.cluster * CLUSTER_BYTES);
          if (step.effect == WRITES_CLUSTER) {
            expected_image.replace(offset, CLUSTER_BYTES, final_image, offset, CLUSTER_BYTES);
          }
          if (step.effect == APPENDS_TO_FILE)
            expected_file += original.substr(offset, CLUSTER_BYTES);
        }
        if (!faulted) expected_output += with_file(operation.text_after, file_path);

        EXPECT_EQ(result.exit_code, faulted ? 4 : 0);
        expect_output(result.output, expected_output, any_system_text);
        expect_same_bytes(read_file(volume_path), faulted ? expected_image : final_image, "volume");
        if (file_opened && !faulted) {
          EXPECT_EQ(read_file(file_path), expected_file);
        } else if (!operation.restores) {
          // A failed backup leaves no file where there was none, and no new
          // file beside it.
          EXPECT_FALSE(std::filesystem::exists(file_path));
          EXPECT_EQ(files_in(drive.directory),
                    (std::vector<std::string>{"original.img", "volume.img"}));
        }
      }
    }
  }
}

// The backup file's side: it cannot be created, a write to it falls short,
// the flush of the stream fails, the sync to stable storage fails.
struct FileCase {
  const char* name;
  std::uint8_t sectors_per_cluster;
  std::vector<std::string> arguments;
  std::string fault;  // KELDRAVON_FAULT, or empty
  std::string expected_output;
};

TEST(FaultMatrix, BackupFileFailures) {
  const TestDrive drive = make_test_drive("fault-file");
  const std::string missing = path_in(drive, "no-such-directory/heads.bak");
  const std::string regular = path_in(drive, "heads.bak");

  const std::string read_only_start = READ_ONLY_START + "\n\n" + marked_as('x', 5);
  const std::vector<FileCase> cases = {
      {"the file cannot be created",
       8,
       {"-c", "-b" + missing, "x:"},
       "",
       read_only_start + cannot_open_file(missing)},
      // The first image (4,096 bytes) fills the stream's buffer, and fwrite
      // hands it to the device at once.
      {"a full device refuses the first image",
       8,
       {"-c", "-b/dev/full", "x:"},
       "",
       read_only_start + "  Read MFT cluster          4... ok\n" + cannot_write_file("/dev/full")},
      // One 512-byte image stays in the stream's buffer: only the flush fails.
      {"a full device refuses the flush",
       1,
       {"-c38", "-b/dev/full", "x:"},
       "",
       read_only_start + "  Read MFT cluster         38... ok\n" + cannot_write_file("/dev/full")},
      {"the sync fails",
       8,
       {"-c", "-b" + regular, "x:"},
       "sync:1:fail",
       read_only_start +
           "  Read MFT cluster          4... ok\n"
           "  Read MFT cluster          5... ok\n"
           "  Read MFT cluster          6... ok\n"
           "  Read MFT cluster          7... ok\n"
           "  Read MFTmir cluster          2... ok\n" +
           cannot_write_file(regular)},
  };

  for (const FileCase& file_case : cases) {
    SCOPED_TRACE(file_case.name);
    fixtures::SyntheticVolume volume = fault_volume();
    volume.boot.sectors_per_cluster = file_case.sectors_per_cluster;
    ASSERT_TRUE(fixtures::write_synthetic_volume(drive.image, volume));
    const std::string before = read_file(drive.image);

    const ToolResult result = run_on(drive, file_case.arguments, with_fault(file_case.fault));

    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, file_case.expected_output);
    expect_same_bytes(read_file(drive.image), before, "volume");
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
