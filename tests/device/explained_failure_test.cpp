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
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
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
  const std::string long_prefix = "/" + std::string(4096, 'p');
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
      {"HOME without WINEPREFIX",
       {{"HOME=" + drive.directory, product_binary(), "q:"},
        "",
        std::nullopt,
        "/usr/bin/env",
        {},
        true},
       std::nullopt,
       0644,
       cannot_open,
       "keldravon: " + drive.directory + "/.wine/dosdevices/q:: : No such file or directory\n"},
      {"WINEPREFIX longer than a path",
       {{"q:"}, long_prefix, std::nullopt, {}, {}, true},
       drive.image,
       0644,
       cannot_open,
       "keldravon: \\\\.\\q: : File name too long\n"},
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
  const char* errors_to = nullptr;     // standard error redirected so (none captured): "&-" closed
  const char* drive_target = nullptr;  // where q:: points; none: the image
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
  // The boot sector names an MFT cluster whose byte offset is past 2^63;
  // the records stay at cluster 4, where a wrapped offset would find them.
  const std::string far_mft = path_in(drive, "far-mft.img");
  SyntheticVolume far_volume;
  far_volume.boot.mft_cluster = (std::uint64_t{1} << 52) + 4;
  const auto far_boot =
      keldravon::fixtures::make_boot_sector(keldravon::fixtures::resolve_boot_fields(far_volume));
  std::string far_image = read_file(original);
  far_image.replace(0, far_boot.size(), std::string(far_boot.begin(), far_boot.end()));
  ASSERT_TRUE(write_file(far_mft, far_image));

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
      // The system's own EIO, not an injected one: a read of address 0 of
      // the tool's own memory. The run ends at once; it does not retry.
      {"boot sector read fails with EIO",
       {"q:"},
       "",
       0,
       "       Windows reports the following message:\n Input/output error\n",
       "keldravon: " + drive.prefix +
           "/dosdevices/q:: -> /proc/self/mem: read at offset 0: Input/output error\n",
       4,
       nullptr,
       "/proc/self/mem"},
      {"MFT cluster past 2^63",
       {"q:"},
       "",
       0,
       "\ncannot seek  cluster 4503599627370500  offset 0x4000\n\n",
       "keldravon: " + drive.prefix + "/dosdevices/q:: -> " + far_mft +
           ": seek to offset: Value too large for defined data type\n",
       4,
       nullptr,
       far_mft.c_str()},
      {"backup file is a folder",
       {"-b" + drive.directory, "q:"},
       "",
       0,
       cannot_open_file(drive.directory),
       "keldravon: " + drive.directory + ": Is a directory\n",
       4},
      {"backup file inside a file",
       {"-b" + short_file + "/x", "q:"},
       "",
       0,
       cannot_open_file(short_file + "/x"),
       "keldravon: " + short_file + "/x: Not a directory\n",
       4},
      // Standard error that takes nothing does not hold the run.
      {"read refused, standard error closed",
       {"q:"},
       "read:2:fail",
       0,
       "\ncannot read  cluster          4 (0x4)\n",
       "",
       4,
       "&-"},
      {"read refused, standard error full",
       {"q:"},
       "read:2:fail",
       0,
       "\ncannot read  cluster          4 (0x4)\n",
       "",
       4,
       "/dev/full"},
  };

  for (const OtherEnding& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(copy_file(original, drive.image));
    ASSERT_TRUE(map_drive(drive.prefix, 'q',
                          test.drive_target != nullptr ? test.drive_target : drive.image));
    if (test.image_bytes != 0) {
      std::filesystem::resize_file(drive.image, test.image_bytes);
    }
    RunOptions options = capturing_errors(with_fault(test.fault));
    std::vector<std::string> arguments = test.arguments;
    if (test.errors_to != nullptr) {
      options.binary = "/bin/sh";
      arguments.insert(arguments.begin(),
                       {"-c", std::string("exec \"$0\" \"$@\" 2>") + test.errors_to,
                        test.fault.empty() ? product_binary() : faulty_binary()});
    }
    const ToolResult result = run_on(drive, arguments, options);
    EXPECT_EQ(result.exit_code, test.exit_code);
    EXPECT_TRUE(result.output.ends_with(test.output_ending)) << result.output;
    EXPECT_EQ(result.errors, test.expected_errors);
  }
  remove_when_passed(drive);
}

// ---- devices that hold a whole disk or a disk image ------------------------------

// An image of size bytes, zero but for the given bytes at their offsets.
std::string image_with(std::size_t size,
                       const std::vector<std::pair<std::size_t, std::string>>& pieces) {
  std::string image(size, '\0');
  for (const auto& [offset, bytes] : pieces) image.replace(offset, bytes.size(), bytes);
  return image;
}

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (const int value : values) text.push_back(static_cast<char>(value));
  return text;
}

// An MBR entry: status, type, first sector and sector count (the CHS fields
// as tools write them for sectors past CHS reach).
std::string mbr_entry(int status, int type, std::uint32_t first, std::uint32_t count) {
  std::string entry = bytes({status, 0xFE, 0xFF, 0xFF, type, 0xFE, 0xFF, 0xFF});
  for (const std::uint32_t value : {first, count}) {
    for (int shift = 0; shift < 32; shift += 8) entry.push_back(static_cast<char>(value >> shift));
  }
  return entry;
}

const std::string BOOT_SIGNATURE = bytes({0x55, 0xAA});

struct OtherDisk {
  const char* name;
  std::string image;
  std::string expected_output;  // after the banner and the open
  std::string expected_errors;  // the whole of standard error; "<device>" for the drive
};

// The refusal of a device that holds no NTFS volume, with its 32-byte dump.
std::string no_ntfs_boot_sector(const std::string& first_dump_line,
                                const std::string& second_dump_line) {
  return "\nthe device has no NTFS bootsector\n\n" + first_dump_line + second_dump_line + "\n";
}

constexpr char ZERO_DUMP_LINE_0[] =
    "       0:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
    "\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n";
constexpr char ZERO_DUMP_LINE_10[] =
    "      10:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
    "\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n";

// A whole disk or a disk image linked as the drive: standard output is the
// refusal it always was, and standard error says what the device holds and
// names keldravon-map. The fixtures carry the marks the formats' public
// descriptions put at fixed offsets, and nothing else of them. A volume's
// own boot sector, with boot code where an MBR has its entries, and an MBR
// signature without a partition get no line.
TEST(ExplainedFailure, WholeDisksAndDiskImages) {
  const TestDrive drive = make_test_drive("explain-disk", 'q');
  const std::string device = "keldravon: " + drive.prefix + "/dosdevices/q:: -> " + drive.image;
  const auto holds = [&](const std::string& what) {
    return device + ": " + what +
           ", not an NTFS volume; keldravon-map gives a partition of it a drive letter\n";
  };
  const std::string descriptor_start =
      "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
      "createType=\"monolithicFlat\"\n\n# Extent description\nRW 16384 FLAT \"disk-flat.vmdk\" "
      "0\n\n"
      "# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = "
      "\"16\"\n"
      "ddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\nddb.adapterType = \"ide\"\n";
  const std::string descriptor_dump =
      "       0:  23 20 44 69 73 6B 20 44  65 73 63 72 69 70 74 6F  # Disk Descripto\n"
      "      10:  72 46 69 6C 65 0A 76 65  72 73 69 6F 6E 3D 31 0A  "
      "rFile\xFAversion=1\xFA\n";
  // A VHD footer: cookie, features, version, data offset (none for a fixed
  // disk), then the creator's fields; big-endian.
  const auto vhd_footer = [](std::uint64_t data_offset) {
    std::string footer = "conectix" + bytes({0, 0, 0, 2, 0, 1, 0, 0});
    for (int shift = 56; shift >= 0; shift -= 8) {
      footer.push_back(static_cast<char>(data_offset >> shift));
    }
    return footer + bytes({0, 0, 0, 0}) + "kldv";
  };
  const std::string volume_boot_code =
      "Invalid system disk\r\nDisk I/O error\r\nReplace the disk, and then press any key\r\n";

  const std::vector<OtherDisk> cases = {
      {"MBR", image_with(65536, {{446, mbr_entry(0x80, 0x07, 2048, 4096)}, {510, BOOT_SIGNATURE}}),
       no_ntfs_boot_sector(ZERO_DUMP_LINE_0, ZERO_DUMP_LINE_10),
       holds("a whole disk with an MBR partition table")},
      {"MBR, partition in the fourth entry",
       image_with(65536, {{494, mbr_entry(0x00, 0x06, 63, 4000)}, {510, BOOT_SIGNATURE}}),
       no_ntfs_boot_sector(ZERO_DUMP_LINE_0, ZERO_DUMP_LINE_10),
       holds("a whole disk with an MBR partition table")},
      {"GPT with its protective MBR",
       image_with(65536, {{446, mbr_entry(0x00, 0xEE, 1, 127)},
                          {510, BOOT_SIGNATURE},
                          {512, "EFI PART" + bytes({0, 0, 1, 0, 92, 0, 0, 0})}}),
       no_ntfs_boot_sector(ZERO_DUMP_LINE_0, ZERO_DUMP_LINE_10),
       holds("a whole disk with a GPT partition table")},
      {"GPT header without an MBR",
       image_with(65536, {{512, "EFI PART" + bytes({0, 0, 1, 0, 92, 0, 0, 0})}}),
       no_ntfs_boot_sector(ZERO_DUMP_LINE_0, ZERO_DUMP_LINE_10),
       holds("a whole disk with a GPT partition table")},
      {"VMDK sparse extent",
       image_with(65536, {{0, "KDMV" + bytes({1, 0, 0,    0, 3, 0, 0, 0, 0, 0x40, 0, 0, 0, 0,
                                              0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0,    1, 0, 0, 0})}}),
       no_ntfs_boot_sector("       0:  4B 44 4D 56 01 00 00 00  03 00 00 00 00 40 00 00  "
                           "KDMV\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA@\xFA\xFA\n",
                           "      10:  00 00 00 00 80 00 00 00  00 00 00 00 01 00 00 00  "
                           "\xFA\xFA\xFA\xFA\x80\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n"),
       holds("a VMDK disk image")},
      {"VMDK descriptor longer than a sector", descriptor_start + std::string(600, '#') + "\n",
       no_ntfs_boot_sector(descriptor_dump, ""), holds("a VMDK disk descriptor")},
      // As qemu-img writes one, the descriptor ends before the first sector
      // does: the boot sector read meets the end of the file.
      {"VMDK descriptor shorter than a sector", descriptor_start,
       system_error("cannot read bootsector", END_OF_DEVICE_TEXT),
       device + ": read at offset 0: end of device\n" + holds("a VMDK disk descriptor")},
      {"VDI",
       image_with(4096, {{0, "<<< Oracle VM VirtualBox Disk Image >>>\n"},
                         {64, bytes({0x7F, 0x10, 0xDA, 0xBE, 1, 0, 1, 0})}}),
       no_ntfs_boot_sector("       0:  3C 3C 3C 20 4F 72 61 63  6C 65 20 56 4D 20 56 69  "
                           "<<< Oracle VM Vi\n",
                           "      10:  72 74 75 61 6C 42 6F 78  20 44 69 73 6B 20 49 6D  "
                           "rtualBox Disk Im\n"),
       holds("a VDI disk image")},
      // A dynamic VHD: the copy of the footer at the start, the dynamic
      // header after it, the footer at the end.
      {"VHD, dynamic",
       image_with(4096, {{0, vhd_footer(512)}, {512, "cxsparse"}, {3584, vhd_footer(512)}}),
       no_ntfs_boot_sector("       0:  63 6F 6E 65 63 74 69 78  00 00 00 02 00 01 00 00  "
                           "conectix\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n",
                           "      10:  00 00 00 00 00 00 02 00  00 00 00 00 6B 6C 64 76  "
                           "\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFAkldv\n"),
       holds("a VHD disk image")},
      // A fixed VHD is the disk's bytes with the footer behind them.
      {"VHD, fixed", image_with(8192 + 512, {{8192, vhd_footer(~std::uint64_t{0})}}),
       no_ntfs_boot_sector(ZERO_DUMP_LINE_0, ZERO_DUMP_LINE_10), holds("a VHD disk image")},
      {"VHDX",
       image_with(65536, {{0, "vhdxfile" + bytes({'k', 0, 'e', 0, 'l', 0, 'd', 0, 'r', 0,
                                                  'a', 0, 'v', 0, 'o', 0, 'n', 0, 0,   0})}}),
       no_ntfs_boot_sector("       0:  76 68 64 78 66 69 6C 65  6B 00 65 00 6C 00 64 00  "
                           "vhdxfilek\xFA"
                           "e\xFAl\xFA"
                           "d\xFA\n",
                           "      10:  72 00 61 00 76 00 6F 00  6E 00 00 00 00 00 00 00  "
                           "r\xFA"
                           "a\xFAv\xFAo\xFAn\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n"),
       holds("a VHDX disk image")},
      {"qcow2",
       image_with(65536, {{0, bytes({'Q', 'F', 'I', 0xFB, 0, 0, 0, 3})},
                          {20, bytes({0, 0, 0, 16, 0, 0, 0, 0, 0, 0x80, 0, 0})}}),
       no_ntfs_boot_sector("       0:  51 46 49 FB 00 00 00 03  00 00 00 00 00 00 00 00  "
                           "QFI\xFB\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n",
                           "      10:  00 00 00 00 00 00 00 10  00 00 00 00 00 80 00 00  "
                           "\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\x80\xFA\xFA\n"),
       holds("a qcow2 disk image")},
      {"volume boot sector with boot code over the entries",
       image_with(65536, {{0, bytes({0xEB, 0x3C, 0x90}) + "MSDOS5.0"},
                          {430, volume_boot_code},
                          {510, BOOT_SIGNATURE}}),
       no_ntfs_boot_sector("       0:  EB 3C 90 4D 53 44 4F 53  35 2E 30 00 00 00 00 00  "
                           "\xEB<\x90MSDOS5.0\xFA\xFA\xFA\xFA\xFA\n",
                           ZERO_DUMP_LINE_10),
       ""},
      {"MBR signature without a partition", image_with(65536, {{510, BOOT_SIGNATURE}}),
       no_ntfs_boot_sector(ZERO_DUMP_LINE_0, ZERO_DUMP_LINE_10), ""},
  };

  for (const OtherDisk& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(write_file(drive.image, test.image));
    const ToolResult result = run_on(drive, {"q:"}, capturing_errors());
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, BANNER + read_only_open_ok('q') + test.expected_output);
    EXPECT_EQ(result.errors, test.expected_errors);
    EXPECT_EQ(read_file(drive.image), test.image);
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
