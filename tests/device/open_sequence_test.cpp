// Opening the volume: the order of the open attempts against real second
// openers (our own holder, qemu-io, a loop device claimed with O_EXCL), the
// endings when nothing or only a read-only open is granted, and the failed
// buffer allocation after the open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "loop_devices.h"
#include "ntfs_converter.h"
#include "synthetic_volume.h"
#include "tool_run.h"

namespace {

using keldravon::fixtures::SyntheticVolume;

// A volume already marked NTFS 4: a run with -NTFS4 -y ends right after the
// detection and never writes, so the image must be unchanged afterwards.
SyntheticVolume ntfs4_volume() {
  SyntheticVolume volume;
  volume.volume_signature = {1, 2, 0};
  return volume;
}

enum class Opener {
  NONE,
  QEMU_IO_READER,  // qemu-io -r: holds read access, shares everything
  HOLDS_EXCLUSIVE,
  HOLDS_SHARED_READ,
  HOLDS_SHARED_READ_WRITE,
  HOLDS_READ_ONLY,
  WAITING_KELDRAVON,  // -NTFS5 on the NTFS 4 volume, at its question
};

struct OpenCase {
  const char* name;
  Opener opener;
  std::vector<std::string> arguments;
  std::string expected;  // after the banner
  int exit_code;
  // The end of standard error, {pid} standing for the opener's; empty: not
  // compared.
  std::string errors_end{};
};

std::optional<OpenMode> holder_mode(Opener opener) {
  switch (opener) {
    case Opener::HOLDS_EXCLUSIVE:
      return OPEN_EXCLUSIVE;
    case Opener::HOLDS_SHARED_READ:
      return OPEN_SHARED_READ;
    case Opener::HOLDS_SHARED_READ_WRITE:
      return OPEN_SHARED_READ_WRITE;
    case Opener::HOLDS_READ_ONLY:
      return OPEN_READ_ONLY;
    case Opener::NONE:
    case Opener::QEMU_IO_READER:
    case Opener::WAITING_KELDRAVON:
      break;
  }
  return std::nullopt;
}

const std::string ALREADY_NTFS4 = "\n\n" + already_marked('q', 4);
const std::string DETECTED_NTFS4 = "\n\n" + marked_as('q', 4);

TEST(DeviceOpen, AttemptsAgainstOtherOpeners) {
  const std::vector<OpenCase> cases = {
      {"read-only run alone", Opener::NONE, {"q:"}, read_only_open_ok('q') + DETECTED_NTFS4, 0},
      {"read-only run, -v",
       Opener::NONE,
       {"-v", "q:"},
       read_only_open_ok('q') + read_boot_sector_ok('q') + "\n" + drive_information() + "\n" +
           marked_as('q', 4),
       0},
      {"writing run alone",
       Opener::NONE,
       {"-NTFS4", "-y", "q:"},
       exclusive_open_ok('q') + ALREADY_NTFS4,
       0},
      {"writing run beside qemu-io -r",
       Opener::QEMU_IO_READER,
       {"-NTFS4", "-y", "q:"},
       exclusive_open_failed('q') + shared_open_ok('q') + ALREADY_NTFS4,
       0},
      {"read-only run beside qemu-io -r",
       Opener::QEMU_IO_READER,
       {"q:"},
       read_only_open_ok('q') + DETECTED_NTFS4,
       0},
      {"writing run beside a read-only opener",
       Opener::HOLDS_READ_ONLY,
       {"-NTFS4", "-y", "q:"},
       exclusive_open_failed('q') + shared_open_ok('q') + ALREADY_NTFS4,
       0},
      {"writing run beside a shared(rw) opener",
       Opener::HOLDS_SHARED_READ_WRITE,
       {"-NTFS4", "-y", "q:"},
       exclusive_open_failed('q') + shared_open_failed('q') + shared_rw_open_ok('q') +
           ALREADY_NTFS4,
       0},
      {"writing run beside a shared-read opener",
       Opener::HOLDS_SHARED_READ,
       {"-NTFS4", "-y", "q:"},
       writing_opens_failed('q') + read_only_open_ok('q') + cannot_open_for_writing('q'),
       4},
      {"read-only run beside a shared-read opener",
       Opener::HOLDS_SHARED_READ,
       {"q:"},
       read_only_open_ok('q') + DETECTED_NTFS4,
       0},
      {"writing run beside an exclusive opener",
       Opener::HOLDS_EXCLUSIVE,
       {"-NTFS4", "-y", "q:"},
       writing_opens_failed('q') + read_only_open_failed('q') + cannot_open_device('q'),
       4,
       ": Device or resource busy (held by {device_holder}, pid {pid})\n"},
      {"read-only run beside an exclusive opener",
       Opener::HOLDS_EXCLUSIVE,
       {"q:"},
       read_only_open_failed('q') + cannot_open_device('q'),
       4,
       ": Device or resource busy (held by {device_holder}, pid {pid})\n"},
      {"writing run beside a Keldravon at its question",
       Opener::WAITING_KELDRAVON,
       {"-NTFS5", "-y", "q:"},
       writing_opens_failed('q') + read_only_open_failed('q') + cannot_open_device('q'),
       4,
       ": Device or resource busy (held by {keldravon}, pid {pid})\n"},
  };
  const std::optional<std::string> qemu_io = find_program("qemu-io");

  for (const OpenCase& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.opener == Opener::QEMU_IO_READER && !qemu_io) {
      ADD_FAILURE() << "qemu-io is not installed (qemu-utils)";
      continue;
    }
    const TestDrive drive = make_test_drive("open", 'q');
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, ntfs4_volume()));
    const std::string before = path_in(drive, "before.img");
    ASSERT_TRUE(copy_file(drive.image, before));

    Background opener;
    if (test.opener == Opener::QEMU_IO_READER) {
      opener = start_program({*qemu_io, "-r", "-f", "raw", "-c", "sleep 60000", drive.image});
      ASSERT_GT(opener.process.pid, 0);
      // qemu-io takes its lock on byte 100 (read access) once the image is open.
      if (!wait_for_lock(drive.image, 100)) {
        stop_background(opener, true);
        FAIL() << "qemu-io did not lock the image";
      }
    } else if (test.opener == Opener::WAITING_KELDRAVON) {
      opener = start_waiting_tool(drive, {"-NTFS5", "q:"});
      if (!opener.first_line.ends_with(QUESTION)) {
        stop_background(opener, true);
        FAIL() << "the first Keldravon did not ask: " << opener.first_line;
      }
    } else if (const std::optional<OpenMode> mode = holder_mode(test.opener)) {
      opener = start_holder(drive.image, *mode);
      if (opener.first_line != "holding\n") {
        stop_background(opener, false);
        FAIL() << "the holder did not get the image: " << opener.first_line;
      }
    }

    const ToolResult result = run_on(drive, test.arguments, capturing_errors());
    std::string errors_end = test.errors_end;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{pid}", std::to_string(opener.process.pid)},
          {"{device_holder}", shown_command_name("device_holder")},
          {"{keldravon}", shown_command_name("keldravon")}}) {
      if (const std::size_t at = errors_end.find(name); at != std::string::npos) {
        errors_end.replace(at, name.size(), value);
      }
    }
    EXPECT_TRUE(result.errors.ends_with(errors_end)) << result.errors;
    const int opener_exit_code = stop_background(opener, test.opener == Opener::QEMU_IO_READER);
    if (test.opener == Opener::WAITING_KELDRAVON) {
      // Its question meets the end of input: it aborts without writing.
      EXPECT_EQ(opener_exit_code, 1);
      EXPECT_EQ(opener.rest, "\n\n\nabort\n\n");
    }

    EXPECT_EQ(result.exit_code, test.exit_code);
    EXPECT_EQ(result.output, BANNER + test.expected);
    EXPECT_TRUE(files_equal(drive.image, before));
    remove_when_passed(drive);
  }
}

// The letters at both ends of the alphabet, in either case.
TEST(DeviceOpen, DriveLetterIsMappedInLowerCase) {
  for (const char letter : {'Q', 'A', 'Z', 'a', 'z'}) {
    SCOPED_TRACE(std::string(1, letter));
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    const TestDrive drive = make_test_drive("open-upper", lower);
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, ntfs4_volume()));
    const ToolResult result = run_on(drive, {std::string(1, letter) + ":"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, BANNER + read_only_open_ok(letter) + "\n\n" + marked_as(letter, 4));
    remove_when_passed(drive);
  }
}

TEST(DeviceOpen, MissingDriveMapEntryGivesUp) {
  struct MissingCase {
    std::vector<std::string> arguments;
    std::string expected;
  };
  const std::vector<MissingCase> cases = {
      {{"q:"}, read_only_open_failed('q') + cannot_open_device('q')},
      {{"-NTFS5", "-y", "q:"},
       writing_opens_failed('q') + read_only_open_failed('q') + cannot_open_device('q')},
      // A map entry whose target is gone fails the same way.
      {{"-v", "r:"}, read_only_open_failed('r') + cannot_open_device('r')},
  };
  const TestDrive drive = make_unmapped_drive("open-missing", 'q');
  ASSERT_TRUE(map_drive(drive.prefix, 'r', path_in(drive, "no-such.img")));
  for (const MissingCase& test : cases) {
    SCOPED_TRACE(test.arguments.front());
    const ToolResult result = run_on(drive, test.arguments);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, BANNER + test.expected);
  }
  remove_when_passed(drive);
}

// What a loop-device test found, gathered before the device is detached.
struct LoopOutcome {
  ToolResult alone;
  ToolResult backup_onto_device;
  std::string holder_line;
  ToolResult beside_holder;
  std::string second_node_skip;  // why the second-node case did not run
  ToolResult backup_onto_second_node;
  std::string second_holder_line;
  ToolResult beside_second_node;
};

// The block device is claimed by the holder with O_EXCL on one node, while
// the tool opens the same device through another node: the sharing locks sit
// on each node's inode and do not meet, so only the kernel's O_EXCL claim
// stands between the two. A backup named by either node is the drive itself.
LoopOutcome run_loop_cases(const TestDrive& drive, const std::string& loop_device) {
  LoopOutcome outcome;
  const std::vector<std::string> writing_run = {"-NTFS4", "-y", "q:"};
  outcome.alone = run_on(drive, writing_run);
  outcome.backup_onto_device = run_on(drive, {"-b" + loop_device, "q:"});

  Background holder = start_holder(loop_device, OPEN_EXCLUSIVE);
  outcome.holder_line = holder.first_line;
  outcome.beside_holder = run_on(drive, writing_run);
  stop_background(holder, false);

  struct stat status {};
  const std::string second_node = path_in(drive, "second-node");
  if (stat(loop_device.c_str(), &status) != 0 ||
      mknod(second_node.c_str(), S_IFBLK | 0600, status.st_rdev) != 0) {
    outcome.second_node_skip = "cannot make a second device node here";
    return outcome;
  }
  outcome.backup_onto_second_node = run_on(drive, {"-b" + second_node, "q:"});
  Background second = start_holder(second_node, OPEN_EXCLUSIVE);
  outcome.second_holder_line = second.first_line;
  outcome.beside_second_node = run_on(drive, writing_run);
  stop_background(second, false);
  return outcome;
}

// An NTFS 5 volume on a loop device of 512- and of 4096-byte sectors: the
// first run marks it as NTFS 4 (with 4096-byte sectors the boot sector's
// 512-byte read is refused unbuffered and read buffered; clusters go
// unbuffered), and the device ends holding exactly the marked volume.
TEST(DeviceOpen, LoopDeviceClaimedExclusively) {
  const std::optional<std::string> losetup = find_program("losetup");
  if (!losetup) GTEST_SKIP() << "losetup is not installed";
  std::string skip;
  for (const char* sector_bytes : {"512", "4096"}) {
    SCOPED_TRACE(std::string(sector_bytes) + "-byte sectors");
    TestDrive drive = make_test_drive("open-loop", 'q');
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, SyntheticVolume{}));
    const std::string marked = path_in(drive, "marked.img");
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(marked, ntfs4_volume()));
    const std::optional<std::string> attached =
        attach_loop_device(drive.image, {"-b", sector_bytes});
    if (!attached) {
      remove_when_passed(drive);
      GTEST_SKIP() << "no loop device can be attached here";
    }
    const std::string& loop_device = *attached;
    ASSERT_TRUE(map_drive(drive.prefix, 'q', loop_device));

    const LoopOutcome outcome = run_loop_cases(drive, loop_device);
    EXPECT_TRUE(detach_loop_device(loop_device)) << "cannot detach " << loop_device;

    EXPECT_EQ(outcome.alone.exit_code, 0);
    EXPECT_EQ(outcome.alone.output,
              BANNER + exclusive_open_ok('q') + "\n\n" + marked_as('q', 5) + changed_to('q', 4));
    EXPECT_TRUE(files_equal(drive.image, marked)) << "the device does not hold the marked volume";

    EXPECT_EQ(outcome.backup_onto_device.exit_code, 4);
    EXPECT_TRUE(
        outcome.backup_onto_device.output.ends_with(cannot_use_drive_itself(loop_device, 'q')))
        << outcome.backup_onto_device.output;

    EXPECT_EQ(outcome.holder_line, "holding\n");
    EXPECT_EQ(outcome.beside_holder.exit_code, 4);
    EXPECT_EQ(
        outcome.beside_holder.output,
        BANNER + writing_opens_failed('q') + read_only_open_failed('q') + cannot_open_device('q'));

    if (outcome.second_node_skip.empty()) {
      const std::string second_node = path_in(drive, "second-node");
      EXPECT_EQ(outcome.backup_onto_second_node.exit_code, 4);
      EXPECT_TRUE(outcome.backup_onto_second_node.output.ends_with(
          cannot_use_drive_itself(second_node, 'q')))
          << outcome.backup_onto_second_node.output;
      EXPECT_EQ(outcome.second_holder_line, "holding\n");
      EXPECT_EQ(outcome.beside_second_node.exit_code, 0);
      // A claim the kernel holds for another opener is taken for one that
      // reads and writes and denies nothing, as a mounted volume on Windows.
      EXPECT_EQ(outcome.beside_second_node.output, BANNER + exclusive_open_failed('q') +
                                                       shared_open_failed('q') +
                                                       shared_rw_open_ok('q') + ALREADY_NTFS4);
    }
    skip = outcome.second_node_skip;
    remove_when_passed(drive);
  }
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The buffer is obtained after the open; when the system refuses it the run
// ends with exit code 2 and the system's text, and the device is closed.
TEST(DeviceOpen, BufferAllocationFailure) {
  const TestDrive drive = make_test_drive("open-alloc", 'q');
  ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, ntfs4_volume()));
  const std::string expected = BANNER + read_only_open_ok('q') +
                               system_error("cannot allocate memory", "Cannot allocate memory");
  const ToolResult result = run_on(drive, {"q:"}, with_fault("alloc:1:fail"));
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.output, expected);

  // The same run under strace: the descriptor of the device is closed
  // before the process exits.
  const std::optional<std::string> strace = find_program("strace");
  if (!strace) {
    remove_when_passed(drive);
    GTEST_SKIP() << "strace is not installed";
  }
  const std::string trace = path_in(drive, "trace.txt");
  RunOptions traced_run = with_fault("alloc:1:fail");
  traced_run.binary = *strace;
  // A sanitized build's leak checker cannot run under ptrace.
  traced_run.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  const ToolResult traced =
      run_on(drive, {"-o", trace, "-e", "trace=openat,close,exit_group", faulty_binary(), "q:"},
             traced_run);
  const std::string calls = read_file(trace);
  if (calls.find("exit_group") == std::string::npos) {
    remove_when_passed(drive);
    GTEST_SKIP() << "strace cannot trace here: " << calls;
  }
  EXPECT_EQ(traced.exit_code, 2);
  EXPECT_EQ(traced.output, expected);
  const std::string entry = drive.prefix + "/dosdevices/q::";
  // strace writes: openat(AT_FDCWD, "<path>", <flags>) = <descriptor>, or
  // = -1 for a refused attempt (an unbuffered open the file system refuses).
  const std::string call = "openat(AT_FDCWD, \"" + entry + "\", ";
  std::string after_open;
  int descriptor = -1;
  for (std::size_t at = calls.find(call); at != std::string::npos && descriptor < 0;
       at = calls.find(call, at + 1)) {
    after_open = calls.substr(at);
    const std::size_t result_at = after_open.find(") = ");
    if (result_at != std::string::npos) descriptor = std::atoi(after_open.c_str() + result_at + 4);
  }
  ASSERT_GE(descriptor, 0) << calls;
  const std::size_t closed = after_open.find("close(" + std::to_string(descriptor) + ")");
  const std::size_t exited = after_open.find("exit_group(2)");
  EXPECT_NE(closed, std::string::npos) << calls;
  EXPECT_NE(exited, std::string::npos) << calls;
  EXPECT_LT(closed, exited) << calls;
  remove_when_passed(drive);
}

}  // namespace
