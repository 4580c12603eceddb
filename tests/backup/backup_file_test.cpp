// Backup and restore on synthetic volumes whose MFT and mirror sit at fixed
// clusters, so every progress line and failure text can be written out:
// progress with -c, the confirmation, selected clusters, files that are too
// short or too long, files that cannot be opened, written or synced, and
// transfers that fail part-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_helpers.h"

namespace backup_test {
namespace {

// 4 KiB clusters: the MFT run is clusters 16 to 19, the mirror run cluster 8;
// a full backup is five images, in the order 16, 17, 18, 19, 8.
constexpr std::uint8_t SECTORS_PER_CLUSTER = 8;
constexpr std::size_t CLUSTER = 4096;
constexpr std::uint64_t MFT = 16;
constexpr std::uint64_t MIRROR = 8;
constexpr std::size_t FULL_IMAGES = 5;
const std::vector<std::uint64_t> FILE_ORDER = {16, 17, 18, 19, 8};

TestDrive volume_drive(const std::string& name) {
  TestDrive drive = make_test_drive(name);
  EXPECT_TRUE(write_volume(drive, SECTORS_PER_CLUSTER, MFT, MIRROR));
  return drive;
}

std::string full_heads(const TestDrive& drive) {
  return clusters_of(pristine(drive), MFT, 4, CLUSTER) +
         clusters_of(pristine(drive), MIRROR, 1, CLUSTER);
}

// The pristine image with the given images of `images` written at clusters;
// the image file a restore should leave.
std::string expected_image(const TestDrive& drive, const std::string& images,
                           const std::vector<std::pair<std::size_t, std::uint64_t>>& writes) {
  std::string expected = path_in(drive, "expected.img");
  EXPECT_TRUE(copy_file(pristine(drive), expected));
  for (const auto& [image, cluster] : writes) {
    EXPECT_TRUE(put_cluster(expected, cluster, CLUSTER, image_of(images, image, CLUSTER)));
  }
  return expected;
}

// Every image of a full file written to its cluster.
std::vector<std::pair<std::size_t, std::uint64_t>> full_restore() {
  std::vector<std::pair<std::size_t, std::uint64_t>> writes;
  for (std::size_t image = 0; image < FULL_IMAGES; ++image)
    writes.emplace_back(image, FILE_ORDER[image]);
  return writes;
}

constexpr char READ_ALL[] =
    "  Read MFT cluster         16... ok\n"
    "  Read MFT cluster         17... ok\n"
    "  Read MFT cluster         18... ok\n"
    "  Read MFT cluster         19... ok\n"
    "  Read MFTmir cluster          8... ok\n";
constexpr char WRITE_ALL[] =
    "  Write MFT cluster         16... ok\n"
    "  Write MFT cluster         17... ok\n"
    "  Write MFT cluster         18... ok\n"
    "  Write MFT cluster         19... ok\n"
    "  Write MFTmir cluster          8... ok\n";

TEST(BackupProgress, EveryTransferShowsItsLineWithC) {
  const TestDrive drive = volume_drive("progress");
  const std::string save = path_in(drive, "heads.bin");
  const ToolResult backup = run_on(drive, {"-c", "-b" + save, "x:"});
  EXPECT_EQ(backup.exit_code, 0);
  EXPECT_EQ(backup.output, backup_start() + READ_ALL + written_to(save));
  EXPECT_TRUE(read_file(save) == full_heads(drive));

  const std::string restore_file = path_in(drive, "pattern.bin");
  const std::string images = pattern_images(full_heads(drive), FULL_IMAGES, CLUSTER);
  ASSERT_TRUE(write_file(restore_file, images));
  const ToolResult restore = run_on(drive, {"-r" + restore_file, "-c", "-y", "x:"});
  EXPECT_EQ(restore.exit_code, 0);
  // The volume is detected before the restore overwrites $Volume.
  EXPECT_EQ(restore.output, restore_start() + WRITE_ALL + restored_from(restore_file));
  EXPECT_TRUE(files_equal(drive.image, expected_image(drive, images, full_restore())));
  remove_when_passed(drive);
}

struct AnswerCase {
  std::string input;
  int exit_code;
  bool restores;
};

TEST(RestoreConfirmation, OnlyYesWritesTheFile) {
  const std::vector<AnswerCase> cases = {
      {"n\n", 1, false}, {"", 1, false}, {" y\n", 1, false}, {"y\n", 0, true}, {"Yes\n", 0, true},
  };
  for (const AnswerCase& answer : cases) {
    SCOPED_TRACE("input [" + answer.input + "]");
    const TestDrive drive = volume_drive("confirm");
    const std::string file = path_in(drive, "pattern.bin");
    const std::string images = pattern_images(full_heads(drive), FULL_IMAGES, CLUSTER);
    ASSERT_TRUE(write_file(file, images));
    const ToolResult result = run_on(drive, {"-r" + file, "x:"}, answering(answer.input));
    EXPECT_EQ(result.exit_code, answer.exit_code);
    const std::string start = restore_start() + CONFIRMATION;
    if (answer.restores) {
      EXPECT_EQ(result.output, start + restored_from(file));
      EXPECT_TRUE(files_equal(drive.image, expected_image(drive, images, full_restore())));
    } else {
      EXPECT_EQ(result.output, start + ABORT);
      EXPECT_TRUE(image_unchanged(drive));
    }
    remove_when_passed(drive);
  }
}

struct BackupSelectionCase {
  std::vector<std::string> options;
  std::string progress;                 // the lines between start and success
  std::vector<std::uint64_t> clusters;  // the images the file holds, in order
  bool refused = false;                 // a cluster in neither head: nothing is touched
};

// A selected cluster is the only one in the file and the only one with a
// progress line; the file made before is emptied first. A cluster in
// neither head (cluster 0 is the boot sector's) is refused, and the file
// made before stays.
TEST(BackupSelection, FileHoldsOnlyTheSelectedCluster) {
  const std::vector<BackupSelectionCase> cases = {
      {{"-c17"}, "  Read MFT cluster         17... ok\n", {17}},
      {{"-c16"}, "  Read MFT cluster         16... ok\n", {16}},
      {{"-c19"}, "  Read MFT cluster         19... ok\n", {19}},
      {{"-c8"}, "  Read MFTmir cluster          8... ok\n", {8}},
      {{"-c17", "-c"}, READ_ALL, {17}},
      {{"-c100"}, "", {}, true},
      {{"-c9"}, "", {}, true},
      {{"-c0"}, "", {}, true},
      {{"-c0", "-c"}, "", {}, true},
      {{"-c-3"}, "", FILE_ORDER},
  };
  for (const BackupSelectionCase& selection : cases) {
    SCOPED_TRACE(selection.options.front());
    const TestDrive drive = volume_drive("backup-selection");
    const std::string save = path_in(drive, "heads.bin");
    const std::string earlier(3 * CLUSTER, 'J');
    ASSERT_TRUE(write_file(save, earlier));
    std::vector<std::string> arguments = selection.options;
    arguments.push_back("-b" + save);
    arguments.push_back("x:");
    const ToolResult result = run_on(drive, arguments);
    if (selection.refused) {
      const std::string number = selection.options.front().substr(2);
      EXPECT_EQ(result.exit_code, 4);
      EXPECT_EQ(result.output, backup_start() + cluster_outside_heads(std::stoll(number), 'x'));
      EXPECT_TRUE(read_file(save) == earlier);
    } else {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.output, backup_start() + selection.progress + written_to(save));
      std::string expected;
      for (const std::uint64_t cluster : selection.clusters) {
        expected += clusters_of(pristine(drive), cluster, 1, CLUSTER);
      }
      EXPECT_TRUE(read_file(save) == expected);
    }
    EXPECT_TRUE(image_unchanged(drive));
    remove_when_passed(drive);
  }
}

// With a selection the backup still reads every cluster of both runs: a
// read failure at any other cluster ends it, with no label in the text.
TEST(BackupSelection, EveryClusterIsStillRead) {
  struct FaultCase {
    std::string fault;  // read 1 is the boot sector, read 2 finds $Volume in cluster 16
    std::string output;
  };
  const std::vector<FaultCase> cases = {
      {"read:3:fail", "\ncannot read  cluster         16 (0x10)\n"},
      {"read:5:fail",
       "  Read MFT cluster         17... ok\n\ncannot read  cluster         18 (0x12)\n"},
      {"read:6:fail",
       "  Read MFT cluster         17... ok\n\ncannot read  cluster         19 (0x13)\n"},
      {"read:7:short",
       "  Read MFT cluster         17... ok\n\ncannot read  cluster          8 (0x8)\n"},
  };
  for (const FaultCase& fault : cases) {
    SCOPED_TRACE(fault.fault);
    const TestDrive drive = volume_drive("selection-reads");
    const std::string save = path_in(drive, "heads.bin");
    const ToolResult result = run_on(drive, {"-c17", "-b" + save, "x:"}, with_fault(fault.fault));
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, backup_start() + fault.output);
    remove_when_passed(drive);
  }
}

struct RestoreSelectionCase {
  std::string selection;
  std::size_t file_images;
  std::string progress;
  std::vector<std::pair<std::size_t, std::uint64_t>> writes;  // image -> cluster
  bool refused = false;             // a cluster in neither head: nothing is read or written
  std::uint64_t own_backup_of = 0;  // the file: -c<n> -b of this cluster; 0: the patterns
  bool not_this_volumes = false;    // refused: nothing shows the image is this volume's
};

// From a whole backup (or a file longer than one image) the selected
// cluster gets its own image; a file of exactly one image gives it that
// image, as a backup made with the same -c<n> holds it. No other cluster is
// touched. A cluster in neither run is refused, even with an empty file.
// One image of the MFT's first cluster (records 0 to 3) would put records
// where cluster 18 holds none, and holds no record 0 of the cluster it
// would be written to: nothing shows it is this volume's, and it is refused.
TEST(RestoreSelection, SelectedClusterGetsItsImageOnly) {
  const std::vector<RestoreSelectionCase> cases = {
      {"-c16", FULL_IMAGES, "  Write MFT cluster         16... ok\n", {{0, 16}}},
      {"-c17", FULL_IMAGES, "  Write MFT cluster         17... ok\n", {{1, 17}}},
      {"-c19", FULL_IMAGES, "  Write MFT cluster         19... ok\n", {{3, 19}}},
      {"-c8", FULL_IMAGES, "  Write MFTmir cluster          8... ok\n", {{4, 8}}},
      {"-c18", FULL_IMAGES + 2, "  Write MFT cluster         18... ok\n", {{2, 18}}},
      {"-c18", 3, "  Write MFT cluster         18... ok\n", {{2, 18}}},
      {"-c18", 1, "", {}, false, 0, true},
      {"-c8", 1, "  Write MFTmir cluster          8... ok\n", {{0, 8}}},
      {"-c100", 0, "", {}, true},
      {"-c100", FULL_IMAGES, "", {}, true},
      {"-c0", FULL_IMAGES, "", {}, true},
      // Cluster 18 holds neither record 0 nor record 1.
      {"-c18", 1, "  Write MFT cluster         18... ok\n", {{0, 18}}, false, 18},
      // Cluster 17, the head's second cluster: its slots for records 4 to 7
      // are empty in this volume, as cluster 18's are.
      {"-c17", 1, "  Write MFT cluster         17... ok\n", {{0, 17}}, false, 17},
  };
  for (const RestoreSelectionCase& selection : cases) {
    SCOPED_TRACE(selection.selection + " from " + std::to_string(selection.file_images) +
                 " images");
    const TestDrive drive = volume_drive("restore-selection");
    const std::string file = path_in(drive, "pattern.bin");
    std::string images = pattern_images(full_heads(drive), selection.file_images, CLUSTER);
    if (selection.own_backup_of != 0) {
      const ToolResult backup = run_on(drive, {selection.selection, "-b" + file, "x:"});
      ASSERT_EQ(backup.exit_code, 0) << backup.output;
      images = read_file(file);
      ASSERT_TRUE(images == clusters_of(pristine(drive), selection.own_backup_of, 1, CLUSTER));
    } else {
      ASSERT_TRUE(write_file(file, images));
    }
    const ToolResult result = run_on(drive, {selection.selection, "-r" + file, "-y", "x:"});
    if (selection.refused) {
      EXPECT_EQ(result.exit_code, 4);
      EXPECT_EQ(
          result.output,
          restore_start() + cluster_outside_heads(std::stoll(selection.selection.substr(2)), 'x'));
    } else if (selection.not_this_volumes) {
      EXPECT_EQ(result.exit_code, 4);
      EXPECT_EQ(result.output, restore_start() + no_backup_of(file, 'x'));
    } else {
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.output, restore_start() + selection.progress + restored_from(file));
    }
    EXPECT_TRUE(files_equal(drive.image, expected_image(drive, images, selection.writes)));
    EXPECT_TRUE(read_file(file) == images);
    remove_when_passed(drive);
  }
}

// A file that lacks any image the restore needs is refused before the first
// cluster is written: the volume is never left with half a restored head.
TEST(RestoreFileLength, ShortFileWritesNothing) {
  struct ShortCase {
    std::vector<std::string> options;
    std::size_t file_bytes;
  };
  const std::vector<ShortCase> cases = {
      {{"-c"}, 0},
      {{"-c"}, 512},
      {{"-c"}, 4 * CLUSTER},      // the MFT run whole, the mirror's image missing
      {{"-c"}, 5 * CLUSTER - 1},  // the last image one byte short
      {{"-c17"}, 0},
      {{"-c8"}, CLUSTER - 512},
      {{"-c8"}, 3 * CLUSTER},  // laid out as a whole backup, cut before the mirror's image
  };
  for (const ShortCase& short_file : cases) {
    SCOPED_TRACE(short_file.options.front() + " " + std::to_string(short_file.file_bytes) +
                 " bytes");
    const TestDrive drive = volume_drive("short-file");
    const std::string file = path_in(drive, "short.bin");
    ASSERT_TRUE(write_file(
        file,
        pattern_images(full_heads(drive), FULL_IMAGES, CLUSTER).substr(0, short_file.file_bytes)));
    std::vector<std::string> arguments = short_file.options;
    arguments.insert(arguments.end(), {"-r" + file, "-y", "x:"});
    const ToolResult result = run_on(drive, arguments);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, restore_start() + cannot_read_file(file));
    EXPECT_TRUE(image_unchanged(drive));
    remove_when_passed(drive);
  }
}

TEST(RestoreFileLength, SurplusIsIgnored) {
  const TestDrive drive = volume_drive("long-file");
  const std::string file = path_in(drive, "long.bin");
  const std::string images = pattern_images(full_heads(drive), FULL_IMAGES + 2, CLUSTER) + "tail";
  ASSERT_TRUE(write_file(file, images));
  const ToolResult result = run_on(drive, {"-r" + file, "-y", "x:"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, restore_start() + restored_from(file));
  EXPECT_TRUE(files_equal(drive.image, expected_image(drive, images, full_restore())));
  remove_when_passed(drive);
}

TEST(BackupFileOpen, UnopenableFilesEndWithExitCode4) {
  const TestDrive drive = volume_drive("open-failure");
  const std::string missing_directory = path_in(drive, "missing");
  const std::string in_missing = missing_directory + "/heads.bin";
  const std::string absent = path_in(drive, "absent.bin");
  // The new file's name, this name and seven bytes, is longer than a folder
  // holds; the file named by its first letter is someone else's.
  const std::string long_name = path_in(drive, std::string(250, 'h'));
  const std::string first_letter = path_in(drive, "h");
  ASSERT_TRUE(write_file(first_letter, "not the backup"));
  struct OpenCase {
    std::vector<std::string> arguments;
    std::string output;
  };
  const std::vector<OpenCase> cases = {
      {{"-b", "x:"}, backup_start() + cannot_open_file("")},
      {{"-b" + in_missing, "x:"}, backup_start() + cannot_open_file(in_missing)},
      {{"-b" + drive.directory, "x:"}, backup_start() + cannot_open_file(drive.directory)},
      {{"-b" + long_name, "x:"}, backup_start() + cannot_open_file(long_name)},
      {{"-r" + absent, "-y", "x:"}, restore_start() + cannot_open_file(absent)},
      {{"-r", "-y", "x:"}, restore_start() + cannot_open_file("")},
  };
  for (const OpenCase& attempt : cases) {
    SCOPED_TRACE(attempt.arguments.front());
    const ToolResult result = run_on(drive, attempt.arguments);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, attempt.output);
    EXPECT_TRUE(image_unchanged(drive));
  }
  EXPECT_FALSE(std::filesystem::exists(missing_directory));
  EXPECT_FALSE(std::filesystem::exists(absent));
  EXPECT_FALSE(std::filesystem::exists(long_name));
  EXPECT_EQ(read_file(first_letter), "not the backup");
  remove_when_passed(drive);
}

// 512-byte clusters: the MFT run is clusters 32 to 63, the mirror run 16 to
// 23. One selected image stays in the stream's buffer until the flush, which
// is the first call to fail on a full device; a full backup fails earlier.
TEST(BackupFileWrite, FullDeviceIsAWriteFailure) {
  const TestDrive drive = make_test_drive("dev-full");
  ASSERT_TRUE(write_volume(drive, 1, 32, 16));
  struct FullCase {
    std::vector<std::string> arguments;
    std::string output;
  };
  const std::vector<FullCase> cases = {
      {{"-c33", "-b/dev/full", "x:"},
       backup_start() + "  Read MFT cluster         33... ok\n" + cannot_write_file("/dev/full")},
      {{"-c18", "-b/dev/full", "x:"},
       backup_start() + "  Read MFTmir cluster         18... ok\n" +
           cannot_write_file("/dev/full")},
      {{"-b/dev/full", "x:"}, backup_start() + cannot_write_file("/dev/full")},
  };
  for (const FullCase& full : cases) {
    SCOPED_TRACE(full.arguments.front());
    const ToolResult result = run_on(drive, full.arguments);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, full.output);
  }
  EXPECT_TRUE(image_unchanged(drive));
  remove_when_passed(drive);
}

// A device or a pipe that cannot be synced takes the backup as well as a
// plain file does.
TEST(BackupFileWrite, UnsyncableTargetsSucceed) {
  const TestDrive drive = volume_drive("unsyncable");
  const ToolResult to_null = run_on(drive, {"-b/dev/null", "x:"});
  EXPECT_EQ(to_null.exit_code, 0);
  EXPECT_EQ(to_null.output, backup_start() + written_to("/dev/null"));

  // The test holds both ends open, so the tool's open never waits and the
  // reader sees the end only when the test lets go of its own writer.
  const std::string fifo = path_in(drive, "heads.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int read_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(read_end, 0);
  const int held_writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held_writer, 0);
  ASSERT_EQ(fcntl(read_end, F_SETFL, 0), 0);
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t got = read(read_end, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
  });
  const ToolResult to_pipe = run_on(drive, {"-b" + fifo, "x:"});
  close(held_writer);
  reader.join();
  close(read_end);
  EXPECT_EQ(to_pipe.exit_code, 0);
  EXPECT_EQ(to_pipe.output, backup_start() + written_to(fifo));
  EXPECT_TRUE(received == full_heads(drive));

  // The kernel's link to standard output, a pipe here, names no path: the
  // backup follows it and lands between the console's lines.
  const ToolResult to_stdout = run_on(drive, {"-b/dev/stdout", "x:"});
  EXPECT_EQ(to_stdout.exit_code, 0);
  EXPECT_TRUE(to_stdout.output == backup_start() + full_heads(drive) + written_to("/dev/stdout"));
  remove_when_passed(drive);
}

TEST(BackupFileWrite, SyncFailureIsAWriteFailure) {
  const TestDrive drive = volume_drive("sync-failure");
  const std::string save = path_in(drive, "heads.bin");
  const ToolResult result = run_on(drive, {"-b" + save, "x:"}, with_fault("sync:1:fail"));
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.output, backup_start() + cannot_write_file(save));
  EXPECT_TRUE(image_unchanged(drive));
  remove_when_passed(drive);
}

// The backup is paused before its rename and a folder is put at its name:
// the rename fails, the run says so, and no temporary file is left.
TEST(BackupFileWrite, FailedRenameIsAWriteFailure) {
  const TestDrive drive = volume_drive("rename-failure");
  const std::string save = path_in(drive, "heads.bin");
  const std::string marker = path_in(drive, "paused");
  RunOptions paused = with_fault("sync:1:pause");
  paused.environment = {"KELDRAVON_PAUSE_FILE=" + marker};
  BackgroundProcess tool = start_on(drive, {"-b" + save, "x:"}, paused);
  ASSERT_GT(tool.pid, 0);
  ASSERT_TRUE(wait_for_pause(marker));
  ASSERT_TRUE(std::filesystem::create_directory(save));
  std::filesystem::remove(marker);
  EXPECT_EQ(finish_background(tool), 4);
  EXPECT_EQ(tool.collected, backup_start() + cannot_write_file(save));
  for (const auto& entry : std::filesystem::directory_iterator(drive.directory)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("heads.bin."))
        << entry.path() << " was left behind";
  }
  EXPECT_TRUE(std::filesystem::is_empty(save));
  EXPECT_TRUE(image_unchanged(drive));
  remove_when_passed(drive);
}

// A new backup gets the mode a new file gets (0666 less the umask); one that
// replaces a file keeps that file's mode.
TEST(BackupFileWrite, ModesOfNewAndReplacedFiles) {
  const TestDrive drive = volume_drive("backup-modes");
  const std::string fresh = path_in(drive, "fresh.bin");
  const std::string replaced = path_in(drive, "replaced.bin");
  ASSERT_TRUE(write_file(replaced, "the earlier backup"));
  ASSERT_EQ(chmod(replaced.c_str(), 0640), 0);
  const mode_t mask = umask(022);
  const ToolResult made = run_on(drive, {"-b" + fresh, "x:"});
  const ToolResult replacing = run_on(drive, {"-b" + replaced, "x:"});
  umask(mask);
  EXPECT_EQ(made.exit_code, 0);
  EXPECT_EQ(replacing.exit_code, 0);
  struct stat status {};
  ASSERT_EQ(stat(fresh.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644U);
  ASSERT_EQ(stat(replaced.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640U);
  EXPECT_TRUE(read_file(replaced) == full_heads(drive));
  remove_when_passed(drive);
}

// A backup that replaces another user's file (a run as root) hands the new
// file to that owner and group.
TEST(BackupFileWrite, ReplacedFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "handing a file to another owner needs root";
  const TestDrive drive = volume_drive("backup-owner");
  const std::string replaced = path_in(drive, "replaced.bin");
  ASSERT_TRUE(write_file(replaced, "the earlier backup"));
  constexpr uid_t OWNER = 65534;
  constexpr gid_t GROUP = 65533;
  ASSERT_EQ(chown(replaced.c_str(), OWNER, GROUP), 0);
  const ToolResult result = run_on(drive, {"-b" + replaced, "x:"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, backup_start() + written_to(replaced));
  struct stat status {};
  ASSERT_EQ(stat(replaced.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, OWNER);
  EXPECT_EQ(status.st_gid, GROUP);
  EXPECT_TRUE(read_file(replaced) == full_heads(drive));
  remove_when_passed(drive);
}

// The backup reaches the disk before it is reported: the file is synced,
// and after the rename its folder, which holds the new name.
TEST(BackupFileWrite, FileAndFolderAreSynced) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const TestDrive drive = volume_drive("backup-fsync");
  const std::string save = path_in(drive, "heads.bin");
  const std::string trace = path_in(drive, "trace.txt");
  RunOptions traced;
  traced.binary = strace;
  // LeakSanitizer cannot work under a tracer.
  traced.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  const ToolResult result =
      run_on(drive,
             {"-o", trace, "-e", "trace=openat,fsync,rename,renameat,renameat2", product_binary(),
              "-b" + save, "x:"},
             traced);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, backup_start() + written_to(save));
  const std::string calls = read_file(trace);
  if (calls.find("openat(") == std::string::npos) GTEST_SKIP() << "strace cannot trace here";
  // openat(<folder>, "<path>", <flags>) = <descriptor>, and fsync(<descriptor>) = 0,
  // with the result aligned by blanks. The new file is created in the
  // target's folder by a relative name; the folder is opened again to sync
  // it once the rename is done.
  const auto descriptor_of_line = [&calls](std::size_t at) {
    if (at == std::string::npos) return std::string();
    const std::size_t line_start = calls.rfind('\n', at) + 1;
    const std::size_t result_at = calls.find(") = ", line_start);
    return calls.substr(result_at + 4, calls.find('\n', result_at) - result_at - 4);
  };
  const auto synced_at = [&calls](const std::string& descriptor, std::size_t from) {
    for (std::size_t at = calls.find("fsync(" + descriptor + ")", from); at != std::string::npos;
         at = calls.find("fsync(" + descriptor + ")", at + 1)) {
      const std::string line = calls.substr(at, calls.find('\n', at) - at);
      if (line.ends_with("= 0")) return at;
    }
    return std::string::npos;
  };
  const std::size_t created = calls.find("\"heads.bin.");
  const std::string file = descriptor_of_line(created);
  ASSERT_FALSE(file.empty()) << calls;
  const std::size_t renamed = calls.find("rename", created);
  ASSERT_NE(renamed, std::string::npos) << calls;
  const std::size_t folder_opened = calls.find("O_DIRECTORY", renamed);
  const std::string folder = descriptor_of_line(folder_opened);
  ASSERT_FALSE(folder.empty()) << calls;
  const std::size_t file_synced = synced_at(file, created);
  EXPECT_NE(file_synced, std::string::npos) << calls;
  EXPECT_LT(file_synced, renamed) << calls;
  EXPECT_NE(synced_at(folder, folder_opened), std::string::npos) << calls;
  remove_when_passed(drive);
}

// The folder's sync (the second fsync, after the file's) fails: the new
// name may not survive a crash, and the run is no success.
TEST(BackupFileWrite, FolderSyncFailureIsAWriteFailure) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const TestDrive drive = volume_drive("folder-fsync-failure");
  const std::string save = path_in(drive, "heads.bin");
  const std::string trace = path_in(drive, "trace.txt");
  RunOptions traced;
  traced.binary = strace;
  // LeakSanitizer cannot work under a tracer.
  traced.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  const ToolResult result =
      run_on(drive,
             {"-f", "-o", trace, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2",
              product_binary(), "-b" + save, "x:"},
             traced);
  if (read_file(trace).find("fsync(") == std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.output, backup_start() + cannot_write_file(save));
  EXPECT_TRUE(image_unchanged(drive));
  remove_when_passed(drive);
}

// The README's own form, a bare name, run from the drive's folder: the
// backup is written there under that name, and nothing beside it changes.
TEST(BackupFileWrite, BareNameInTheCurrentFolder) {
  const TestDrive drive = volume_drive("bare-name");
  const std::string beside = path_in(drive, "h");
  ASSERT_TRUE(write_file(beside, "not the backup"));
  RunOptions from_folder;
  from_folder.binary = "/bin/sh";
  const ToolResult result = run_on(
      drive,
      {"-c", "cd \"$0\" && exec \"$@\"", drive.directory, product_binary(), "-bheads.bin", "x:"},
      from_folder);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, backup_start() + written_to("heads.bin"));
  EXPECT_TRUE(read_file(path_in(drive, "heads.bin")) == full_heads(drive));
  EXPECT_EQ(read_file(beside), "not the backup");
  EXPECT_TRUE(image_unchanged(drive));
  remove_when_passed(drive);
}

// -r asks its question first; then only the backup runs and the restore
// file is never read.
TEST(BackupAndRestoreTogether, OnlyTheBackupRuns) {
  const std::vector<AnswerCase> cases = {{"y\n", 0, true}, {"n\n", 1, false}};
  for (const AnswerCase& answer : cases) {
    SCOPED_TRACE("input [" + answer.input + "]");
    const TestDrive drive = volume_drive("both");
    const std::string save = path_in(drive, "heads.bin");
    const std::string file = path_in(drive, "pattern.bin");
    ASSERT_TRUE(write_file(file, pattern_images(full_heads(drive), FULL_IMAGES, CLUSTER)));
    const ToolResult result =
        run_on(drive, {"-r" + file, "-b" + save, "x:"}, answering(answer.input));
    EXPECT_EQ(result.exit_code, answer.exit_code);
    const std::string start = restore_start() + CONFIRMATION;
    if (answer.restores) {
      EXPECT_EQ(result.output, start + written_to(save));
      EXPECT_TRUE(read_file(save) == full_heads(drive));
    } else {
      EXPECT_EQ(result.output, start + ABORT);
      EXPECT_FALSE(std::filesystem::exists(save));
    }
    EXPECT_TRUE(image_unchanged(drive));
    remove_when_passed(drive);
  }
}

// A failed cluster read ends the backup; the images appended before it are
// in the file.
TEST(BackupTransfer, ReadFailureEndsTheBackup) {
  struct ReadCase {
    std::string fault;  // read 1 is the boot sector, read 2 finds $Volume in cluster 16
    std::vector<std::string> options;
    std::string output;
  };
  const std::vector<ReadCase> cases = {
      {"read:3:fail",
       {"-c"},
       "  Read MFT cluster         16...\ncannot read MFT cluster         16 (0x10)\n"},
      {"read:5:fail", {}, "\ncannot read  cluster         18 (0x12)\n"},
      {"read:5:short",
       {"-c"},
       "  Read MFT cluster         16... ok\n"
       "  Read MFT cluster         17... ok\n"
       "  Read MFT cluster         18...\ncannot read MFT cluster         18 (0x12)\n"},
      {"read:7:fail",
       {"-c"},
       "  Read MFT cluster         16... ok\n"
       "  Read MFT cluster         17... ok\n"
       "  Read MFT cluster         18... ok\n"
       "  Read MFT cluster         19... ok\n"
       "  Read MFTmir cluster          8...\ncannot read MFTmir cluster          8 (0x8)\n"},
  };
  for (const ReadCase& read : cases) {
    SCOPED_TRACE(read.fault);
    const TestDrive drive = volume_drive("read-failure");
    const std::string save = path_in(drive, "heads.bin");
    // The backup made before stays exactly as it was, and the new one that
    // was being written beside it is gone.
    const std::string earlier_backup = full_heads(drive).substr(CLUSTER);
    ASSERT_TRUE(write_file(save, earlier_backup));
    const auto entries_before = std::distance(std::filesystem::directory_iterator(drive.directory),
                                              std::filesystem::directory_iterator());
    std::vector<std::string> arguments = read.options;
    arguments.insert(arguments.end(), {"-b" + save, "x:"});
    const ToolResult result = run_on(drive, arguments, with_fault(read.fault));
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, backup_start() + read.output);
    EXPECT_EQ(read_file(save), earlier_backup);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drive.directory),
                            std::filesystem::directory_iterator()),
              entries_before);
    EXPECT_TRUE(image_unchanged(drive));
    remove_when_passed(drive);
  }
}

// A failed cluster write ends the restore; the clusters written before it
// hold their images and the failed one and all later ones are untouched.
TEST(RestoreTransfer, WriteFailureEndsTheRestore) {
  struct WriteCase {
    std::string fault;
    std::vector<std::string> options;
    std::string output;
    std::size_t images_written;
  };
  const std::vector<WriteCase> cases = {
      {"write:1:fail",
       {"-c"},
       "  Write MFT cluster         16...\ncannot write MFT cluster         16 (0x10)\n",
       0},
      {"write:3:fail", {}, "\ncannot write  cluster         18 (0x12)\n", 2},
      {"write:5:short",
       {"-c"},
       "  Write MFT cluster         16... ok\n"
       "  Write MFT cluster         17... ok\n"
       "  Write MFT cluster         18... ok\n"
       "  Write MFT cluster         19... ok\n"
       "  Write MFTmir cluster          8...\ncannot write MFTmir cluster          8 (0x8)\n",
       4},
  };
  for (const WriteCase& write : cases) {
    SCOPED_TRACE(write.fault);
    const TestDrive drive = volume_drive("write-failure");
    const std::string file = path_in(drive, "pattern.bin");
    const std::string images = pattern_images(full_heads(drive), FULL_IMAGES, CLUSTER);
    ASSERT_TRUE(write_file(file, images));
    std::vector<std::string> arguments = write.options;
    arguments.insert(arguments.end(), {"-r" + file, "-y", "x:"});
    const ToolResult result = run_on(drive, arguments, with_fault(write.fault));
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, restore_start() + write.output);
    auto writes = full_restore();
    writes.resize(write.images_written);
    EXPECT_TRUE(files_equal(drive.image, expected_image(drive, images, writes)));
    remove_when_passed(drive);
  }
}

// Runs at other geometries: 16 sectors per cluster (2 and 1 clusters, a file
// of 24 KiB), and an MFT run that crosses cluster 2^32 (byte 2 TiB of a
// sparse image).
TEST(BackupGeometry, RunsAtOddSizesAndPast32BitClusters) {
  struct GeometryCase {
    std::uint8_t sectors_per_cluster;
    std::uint64_t mft;
    std::uint64_t mirror;
    std::uint64_t mft_clusters;
    std::uint64_t mirror_clusters;
    std::size_t file_bytes;
  };
  const std::vector<GeometryCase> cases = {
      {16, 20, 10, 2, 1, 24576},
      {1, 0xFFFFFFF0, 16, 32, 8, 20480},
  };
  for (const GeometryCase& geometry : cases) {
    SCOPED_TRACE(std::to_string(geometry.sectors_per_cluster) + " sectors per cluster, MFT at " +
                 std::to_string(geometry.mft));
    const TestDrive drive = make_test_drive("geometry");
    if (!write_volume(drive, geometry.sectors_per_cluster, geometry.mft, geometry.mirror)) {
      GTEST_SKIP() << "this file system holds no sparse image of this size";
    }
    const std::uint64_t cluster = std::uint64_t{geometry.sectors_per_cluster} * 512;
    const std::string heads =
        clusters_of(pristine(drive), geometry.mft, geometry.mft_clusters, cluster) +
        clusters_of(pristine(drive), geometry.mirror, geometry.mirror_clusters, cluster);
    ASSERT_EQ(heads.size(), geometry.file_bytes);

    const std::string save = path_in(drive, "heads.bin");
    const ToolResult backup = run_on(drive, {"-b" + save, "x:"});
    EXPECT_EQ(backup.exit_code, 0);
    EXPECT_EQ(backup.output, backup_start() + written_to(save));
    EXPECT_TRUE(read_file(save) == heads);

    const std::string file = path_in(drive, "pattern.bin");
    const std::size_t images_needed = in_memory(geometry.mft_clusters + geometry.mirror_clusters);
    const std::string images = pattern_images(heads, images_needed, in_memory(cluster));
    ASSERT_TRUE(write_file(file, images));
    const ToolResult restore = run_on(drive, {"-r" + file, "-y", "x:"});
    EXPECT_EQ(restore.exit_code, 0);
    EXPECT_EQ(restore.output, restore_start() + restored_from(file));
    const std::string expected = path_in(drive, "expected.img");
    ASSERT_TRUE(copy_file(pristine(drive), expected));
    ASSERT_TRUE(put_cluster(expected, geometry.mft, cluster,
                            images.substr(0, in_memory(geometry.mft_clusters * cluster))));
    ASSERT_TRUE(put_cluster(expected, geometry.mirror, cluster,
                            images.substr(in_memory(geometry.mft_clusters * cluster))));
    EXPECT_TRUE(files_equal(drive.image, expected));
    remove_when_passed(drive);
  }
}

}  // namespace
}  // namespace backup_test
