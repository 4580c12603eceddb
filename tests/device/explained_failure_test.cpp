// The line on standard error that names what was tried and the system's
// reason, at every ending a system failure causes: failing opens (no
// prefix, no drive map entry, a dangling link, a directory, a device the
// user may not read or only read), transfers that fail or meet the end of
// the device, the buffer, and the backup and restore files. Standard output
// stays what the console texts give.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "synthetic_volume.h"
#include "tool_run.h"

namespace {

using keldravon::fixtures::SyntheticVolume;

// Runs the tool without root's rights: as nobody when the test runs as
// root, else as the test's own user; either way the image's mode alone
// keeps it out.
ToolRun as_other_user(const std::vector<std::string>& arguments, const std::string& prefix) {
  if (geteuid() != 0) return {arguments, prefix, std::nullopt, {}, {}, true};
  std::vector<std::string> argv = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   product_binary()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return {argv, prefix, std::nullopt, find_program("setpriv").value_or("setpriv"), {}, true};
}

struct FailingOpen {
  const char* name;
  ToolRun run;
  std::optional<std::string> target;  // where q:: points; none: no entry
  mode_t image_mode;
  std::optional<std::string> expected_output;  // after the banner; none: not compared
  std::string expected_errors;                 // the whole line; see the directory row
};

TEST(ExplainedFailure, FailingOpens) {
  const TestDrive drive = make_test_drive("explain-open");
  ASSERT_FALSE(drive.directory.empty());
  // nobody must reach the prefix and the image; only the image's mode keeps
  // it out.
  ASSERT_EQ(chmod(drive.directory.c_str(), 0755), 0);
  SyntheticVolume volume;
  volume.volume_signature = {1, 2, 0};
  ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, volume));
  const std::string folder = path_in(drive, "folder");
  std::filesystem::create_directories(folder);
  const std::string entry = drive.prefix + "/dosdevices/q::";
  const std::string missing_prefix = path_in(drive, "no-prefix");
  const std::string gone = path_in(drive, "no-such.img");
  const std::string cannot_open = read_only_open_failed('q') + cannot_open_device('q');

  const std::vector<FailingOpen> cases = {
      {"missing prefix",
       {{"q:"}, missing_prefix, std::nullopt, {}, {}, true},
       drive.image,
       0644,
       cannot_open,
       "keldravon: " + missing_prefix + "/dosdevices/q:: : No such file or directory\n"},
      {"neither WINEPREFIX nor HOME",
       {{"-u", "HOME", product_binary(), "q:"}, "", std::nullopt, "/usr/bin/env", {}, true},
       drive.image,
       0644,
       cannot_open,
       "keldravon: \\\\.\\q: : neither WINEPREFIX nor HOME is set\n"},
      {"missing entry",
       {{"q:"}, drive.prefix, std::nullopt, {}, {}, true},
       std::nullopt,
       0644,
       cannot_open,
       "keldravon: " + entry + " : No such file or directory\n"},
      {"missing entry, writing run",
       {{"-NTFS5", "-y", "q:"}, drive.prefix, std::nullopt, {}, {}, true},
       std::nullopt,
       0644,
       writing_opens_failed('q') + cannot_open,
       "keldravon: " + entry + " : No such file or directory\n"},
      {"dangling link",
       {{"-v", "q:"}, drive.prefix, std::nullopt, {}, {}, true},
       gone,
       0644,
       cannot_open,
       "keldravon: " + entry + " -> " + gone + ": No such file or directory\n"},
      // Today a directory opens and its boot sector read fails; once the
      // open refuses it, the line names the open instead of the read. The
      // row checks the line's start and its reason, and the exit code.
      {"directory",
       {{"q:"}, drive.prefix, std::nullopt, {}, {}, true},
       folder,
       0644,
       std::nullopt,
       "keldravon: " + entry + " -> " + folder + ": "},
      {"unreadable device", as_other_user({"q:"}, drive.prefix), drive.image,
       geteuid() == 0 ? mode_t{0600} : mode_t{0000}, cannot_open,
       "keldravon: " + entry + " -> " + drive.image + ": Permission denied\n"},
      {"device the user may only read, writing run",
       as_other_user({"-NTFS5", "-y", "q:"}, drive.prefix), drive.image, 0444,
       writing_opens_failed('q') + read_only_open_ok('q') + cannot_open_for_writing('q'),
       "keldravon: " + entry + " -> " + drive.image + ": Permission denied\n"},
  };

  for (const FailingOpen& test : cases) {
    SCOPED_TRACE(test.name);
    std::error_code error;
    std::filesystem::remove(entry, error);
    if (test.target) {
      ASSERT_TRUE(map_drive(drive.prefix, 'q', *test.target));
    }
    ASSERT_EQ(chmod(drive.image.c_str(), test.image_mode), 0);
    const ToolResult result = run_tool(test.run);
    EXPECT_EQ(result.exit_code, 4);
    if (test.expected_output) {
      EXPECT_EQ(result.output, BANNER + *test.expected_output);
      EXPECT_EQ(result.errors, test.expected_errors);
    } else {
      EXPECT_TRUE(result.errors.starts_with(test.expected_errors)) << result.errors;
      EXPECT_TRUE(result.errors.ends_with(": Is a directory\n")) << result.errors;
      EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << result.errors;
    }
  }
  remove_when_passed(drive);
}

struct OtherEnding {
  const char* name;
  std::vector<std::string> arguments;
  std::string fault;            // KELDRAVON_FAULT for the test build; empty: the product
  std::uint64_t image_bytes;    // the image cut to this length; 0: whole
  std::string output_ending;    // how standard output ends
  std::string expected_errors;  // the whole of standard error
  int exit_code;
};

// 8 sectors per cluster: the MFT at cluster 4, byte 16,384; the detection's
// read of it is the run's second read and comes after its first seek.
TEST(ExplainedFailure, TransfersBufferAndFiles) {
  const TestDrive drive = make_test_drive("explain-transfer", 'q');
  ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, SyntheticVolume{}));
  const std::string original = path_in(drive, "original.img");
  ASSERT_TRUE(copy_file(drive.image, original));
  const std::string device =
      "keldravon: " + drive.prefix + "/dosdevices/q:: -> " + drive.image + ": ";
  const std::string missing_file = path_in(drive, "none/head.bin");
  const std::string short_file = path_in(drive, "short.bin");
  ASSERT_TRUE(write_file(short_file, std::string(100, 'x')));

  const std::vector<OtherEnding> cases = {
      {"device ends inside the MFT",
       {"q:"},
       "",
       16384,
       "\ncannot read  cluster          4 (0x4)\n",
       device + "read at offset 16384: end of device\n",
       4},
      {"device ends inside the boot sector",
       {"q:"},
       "",
       100,
       std::string("       Windows reports the following message:\n ") + END_OF_DEVICE_TEXT + "\n",
       device + "read at offset 0: end of device\n",
       4},
      {"read refused",
       {"q:"},
       "read:2:fail",
       0,
       "\ncannot read  cluster          4 (0x4)\n",
       device + "read at offset 16384: Input/output error\n",
       4},
      {"boot sector read refused",
       {"q:"},
       "read:1:fail",
       0,
       "       Windows reports the following message:\n Input/output error\n",
       device + "read at offset 0: Input/output error\n",
       4},
      {"seek refused",
       {"q:"},
       "seek:1:fail",
       0,
       "\ncannot seek  cluster 4  offset 0x4000\n\n",
       device + "seek to offset 16384: Input/output error\n",
       4},
      {"write refused",
       {"-NTFS4", "-y", "q:"},
       "write:1:fail",
       0,
       "\ncannot write  cluster          4 (0x4)\n",
       device + "write at offset 16384: Input/output error\n",
       4},
      {"buffer refused",
       {"q:"},
       "alloc:1:fail",
       0,
       "       Windows reports the following message:\n Cannot allocate memory\n",
       "keldravon: cluster buffer (65536 bytes): Cannot allocate memory\n",
       2},
      {"backup file cannot be made",
       {"-b" + missing_file, "q:"},
       "",
       0,
       cannot_open_file(missing_file),
       "keldravon: " + missing_file + ": No such file or directory\n",
       4},
      {"backup file without a name",
       {"-b", "q:"},
       "",
       0,
       cannot_open_file(""),
       "keldravon: '': No such file or directory\n",
       4},
      {"backup file on a full device",
       {"-b/dev/full", "q:"},
       "",
       0,
       cannot_write_file("/dev/full"),
       "keldravon: /dev/full: No space left on device\n",
       4},
      {"restore file too short",
       {"-r" + short_file, "-y", "q:"},
       "",
       0,
       cannot_read_file(short_file),
       "keldravon: " + short_file + ": end of file\n",
       4},
      {"restore file is a directory",
       {"-r" + drive.directory, "-y", "q:"},
       "",
       0,
       cannot_read_file(drive.directory),
       "keldravon: " + drive.directory + ": Is a directory\n",
       4},
  };

  for (const OtherEnding& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(copy_file(original, drive.image));
    if (test.image_bytes != 0) {
      std::filesystem::resize_file(drive.image, test.image_bytes);
    }
    const ToolResult result =
        run_on(drive, test.arguments, capturing_errors(with_fault(test.fault)));
    EXPECT_EQ(result.exit_code, test.exit_code);
    EXPECT_TRUE(result.output.ends_with(test.output_ending)) << result.output;
    EXPECT_EQ(result.errors, test.expected_errors);
  }
  remove_when_passed(drive);
}

// A run that ends normally, or with the usage screen, writes nothing there.
TEST(ExplainedFailure, NothingForOtherEndings) {
  const TestDrive drive = make_test_drive("explain-none", 'q');
  ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, SyntheticVolume{}));
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-v", "q:"}, {"-NTFS5", "-y", "q:"}, {"-h"}}) {
    SCOPED_TRACE(arguments.front());
    const ToolResult result = run_on(drive, arguments, capturing_errors());
    EXPECT_NE(result.exit_code, 4);
    EXPECT_EQ(result.errors, "");
  }
  remove_when_passed(drive);
}

}  // namespace
