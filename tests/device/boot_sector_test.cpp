// The boot sector: the drive information of -v on synthetic volumes of many
// geometries and on mkntfs volumes (checked against ntfsinfo), and the
// refusals of a boot sector that is not NTFS, has an unusable cluster size or
// cannot be read.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "ntfs_converter.h"
#include "synthetic_volume.h"
#include "tool_run.h"

namespace {

using keldravon::fixtures::SyntheticVolume;

// Prepares a volume image, runs the tool on it as drive q and compares the exit code and the whole
// printed text with an expected string. Accepted volumes must end with 0 and go through
// verbose_run(); refused ones must end with 4 and go through expect_refusals(). Both helpers join
// the text in the order the tool works: banner, open line, boot sector read, then drive
// information or a refusal. Because complete strings are compared, a changed blank line or an
// extra line fails a test just as a wrong number does.
const std::string READ_BOOT_SECTOR_OK = read_boot_sector_ok('q');
// The leading newline is the blank line between the ten lines of drive information and the
// detection message. Refusals end before the detection, so their expected texts do not use this
// constant.
const std::string DETECTED_NTFS5 = "\n" + marked_as('q', 5);

// All that -v prints on a volume marked NTFS 5, around its drive information.
std::string verbose_run(const std::string& drive_information) {
  // The "\n" after the read message ends its line or leaves a blank one before the drive
  // information, which itself ends in a newline.
  return BANNER + read_only_open_ok('q') + READ_BOOT_SECTOR_OK + "\n" + drive_information +
         DETECTED_NTFS5;
}

// One volume and the text it must produce; the two are written by hand side by side, so a changed
// boot field needs its line changed too.
struct GeometryCase {
  const char* name;
  SyntheticVolume volume;
  std::string drive_information;  // the ten lines
};

// Sets the four fields that vary most between cases. The other boot fields keep the defaults of
// SyntheticVolume, which show up in the expected texts as 255 heads, 63 sectors per track and 246
// clusters per record segment.
SyntheticVolume volume_with(std::uint8_t sectors_per_cluster, std::uint64_t mft_cluster,
                            std::uint64_t mirror_cluster, std::uint64_t total_sectors) {
  SyntheticVolume volume;
  volume.boot.sectors_per_cluster = sectors_per_cluster;
  volume.boot.mft_cluster = mft_cluster;
  volume.boot.mft_mirror_cluster = mirror_cluster;
  volume.boot.total_sectors = total_sectors;
  return volume;
}

// Takes the volume by value, lets the callable edit the boot fields of that copy and returns it.
// This allows further fields to be set inside the initializer list of a case, without a named
// variable.
template <typename Change>
SyntheticVolume changed(SyntheticVolume volume, Change change) {
  change(volume.boot);
  return volume;
}

// The ten lines spelled out, field by field: the one place they are; the
// other tests take them from drive_information() of tool_texts.h.
TEST(DeviceBootSector, DriveInformationOfSyntheticVolumes) {
  using Boot = keldravon::fixtures::BootSectorFields;
  // The fourth case goes past 32 bits twice: cluster 1048576 of 8 * 512 bytes begins at byte
  // 4294967296, and 12345678901 sectors print as 0x2DFDC1C35. A value cut to 32 bits would change
  // the sector line.
  const std::vector<GeometryCase> cases = {
      {"one sector per cluster",
       changed(volume_with(1, 64, 24, 2047),
               [](Boot& boot) {
                 // Counts that suit 512-byte clusters: 2 * 512 gives a 1,024-byte record and 8 *
                 // 512 a 4,096-byte index block. The next case reaches the same sizes with 1 and 4
                 // clusters of 1,024 bytes.
                 boot.clusters_per_record_segment = 2;
                 boot.clusters_per_index_block = 8;
                 // Must print as 0x1, so the serial is not padded with leading zeros.
                 boot.volume_serial = 1;
               }),
       "NTFS: volumen serial nr              '0x1'\n"
       "      sectors per cluster                      1\n"
       "      reserved sectors                         0\n"
       "      heads                                  255\n"
       "      sectors per track                       63\n"
       "      count of sectors                      2047 (0x7FF)\n"
       "      cluster per file record segment          2\n"
       "      cluster per index block                  8\n"
       "      cluster of $MFT                         64 (0x40)\n"
       "      cluster of $MFTmirr                     24 (0x18)\n"},
      {"two sectors per cluster",
       changed(volume_with(2, 16, 8, 4095),
               [](Boot& boot) {
                 boot.clusters_per_record_segment = 1;
                 boot.clusters_per_index_block = 4;
                 boot.heads = 16;
                 boot.sectors_per_track = 32;
                 boot.volume_serial = 0xDEADBEEF;
               }),
       "NTFS: volumen serial nr              '0xDEADBEEF'\n"
       "      sectors per cluster                      2\n"
       "      reserved sectors                         0\n"
       "      heads                                   16\n"
       "      sectors per track                       32\n"
       "      count of sectors                      4095 (0xFFF)\n"
       "      cluster per file record segment          1\n"
       "      cluster per index block                  4\n"
       "      cluster of $MFT                         16 (0x10)\n"
       "      cluster of $MFTmirr                      8 (0x8)\n"},
      {"large serial, 246 per record segment",
       changed(volume_with(8, 4, 2, 2047),
               [](Boot& boot) {
                 boot.reserved_sectors = 7;
                 boot.heads = 240;
                 // Uses all 64 bits with the top one set, so a serial cut to 32 bits or printed as
                 // signed would show. The record segment count stays at its default and is printed
                 // as the stored 246, not as a size in bytes.
                 boot.volume_serial = 0xFEDCBA9876543210;
               }),
       "NTFS: volumen serial nr              '0xFEDCBA9876543210'\n"
       "      sectors per cluster                      8\n"
       "      reserved sectors                         7\n"
       "      heads                                  240\n"
       "      sectors per track                       63\n"
       "      count of sectors                      2047 (0x7FF)\n"
       "      cluster per file record segment        246\n"
       "      cluster per index block                  1\n"
       "      cluster of $MFT                          4 (0x4)\n"
       "      cluster of $MFTmirr                      2 (0x2)\n"},
      {"MFT beyond 4 GiB", volume_with(8, 1048576, 2, 12345678901),
       "NTFS: volumen serial nr              '0x4B454C4452415630'\n"
       "      sectors per cluster                      8\n"
       "      reserved sectors                         0\n"
       "      heads                                  255\n"
       "      sectors per track                       63\n"
       "      count of sectors                12345678901 (0x2DFDC1C35)\n"
       "      cluster per file record segment        246\n"
       "      cluster per index block                  1\n"
       "      cluster of $MFT                    1048576 (0x100000)\n"
       "      cluster of $MFTmirr                      2 (0x2)\n"},
      {"64 sectors per cluster", volume_with(64, 2, 1, 65535),
       "NTFS: volumen serial nr              '0x4B454C4452415630'\n"
       "      sectors per cluster                     64\n"
       "      reserved sectors                         0\n"
       "      heads                                  255\n"
       "      sectors per track                       63\n"
       "      count of sectors                     65535 (0xFFFF)\n"
       "      cluster per file record segment        246\n"
       "      cluster per index block                  1\n"
       "      cluster of $MFT                          2 (0x2)\n"
       "      cluster of $MFTmirr                      1 (0x1)\n"},
      // The four-byte fields are shown whole and signed, the total signed.
      {"128 sectors per cluster, whole four-byte fields",
       changed(volume_with(128, 2, 1, 0x8000000000000000),
               [](Boot& boot) {
                 // 0x1F6 is 502, while its low byte alone, 0xF6, would print as 246; the expected
                 // 502 proves that the whole field is read.
                 boot.clusters_per_record_segment = 0x1F6;
                 // As a signed 32-bit number this is -12; its low byte alone, 0xF4, would print as
                 // 244.
                 boot.clusters_per_index_block = 0xFFFFFFF4;
                 // The largest 16-bit value must come out as 65535 and not as -1, unlike the
                 // signed fields around it.
                 boot.reserved_sectors = 0xFFFF;
                 boot.volume_serial = 0;
               }),
       "NTFS: volumen serial nr              '0x0'\n"
       "      sectors per cluster                    128\n"
       "      reserved sectors                     65535\n"
       "      heads                                  255\n"
       "      sectors per track                       63\n"
       "      count of sectors                -9223372036854775808 (0x8000000000000000)\n"
       "      cluster per file record segment        502\n"
       "      cluster per index block                -12\n"
       "      cluster of $MFT                          2 (0x2)\n"
       "      cluster of $MFTmirr                      1 (0x1)\n"},
  };
  // Each case gets its own drive and image, so no run sees what an earlier one left behind.
  for (const GeometryCase& test : cases) {
    SCOPED_TRACE(test.name);
    const TestDrive drive = make_test_drive("geometry", 'q');
    // A failed ASSERT leaves the whole test, later cases included; the EXPECT checks below let the
    // loop go on.
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, test.volume));
    const ToolResult result = run_on(drive, {"-v", "q:"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, verbose_run(test.drive_information));
    remove_when_passed(drive);
  }
}

// ntfsinfo -m prints "\tName: value" lines; the number after one name.
std::optional<std::uint64_t> ntfsinfo_value(const std::string& output, const std::string& name) {
  // The tab before the name keeps a longer name with the same ending from matching, and the
  // newline demands that nothing follows the digits. The name goes in as regex text, so it must
  // hold no special characters; the names used here have letters, blanks and an underscore. The
  // first match counts, and no match gives nullopt.
  const std::regex line("\t" + name + ": ([0-9]+)\n");
  std::smatch match;
  if (!std::regex_search(output, match, line)) return std::nullopt;
  return std::stoull(match[1].str());
}

struct MkntfsCase {
  // Also decides the expected sectors per cluster, as bytes / 512: 1, 8 and 128 for the three
  // cases.
  std::uint32_t cluster_bytes;
  // What mkntfs stores for 1,024-byte records and 4,096-byte index blocks:
  // a count of clusters, or 256 - log2(bytes) when a cluster is larger.
  std::uint32_t clusters_per_record_segment;
  std::uint32_t clusters_per_index_block;
};

// mkntfs -s 512 -H 255 -S 63 -p 0, the backup boot sector in the image's
// last sector; the MFT, the mirror and the cluster size as ntfsinfo reads
// them, the serial as the boot sector holds it.
TEST(DeviceBootSector, DriveInformationOfMkntfsVolumes) {
  if (!keldravon::fixtures::ntfs_tools_available()) GTEST_SKIP() << "ntfs-3g is not installed";
  // At 512 bytes the counts are 1024 / 512 = 2 and 4096 / 512 = 8. At 4,096 bytes a record is
  // smaller than a cluster, giving 256 - 10 = 246, and an index block is exactly 1 cluster. At
  // 65,536 bytes both are smaller: 246 and 256 - 12 = 244.
  const std::vector<MkntfsCase> cases = {{512, 2, 8}, {4096, 246, 1}, {65536, 246, 244}};
  for (const MkntfsCase& test : cases) {
    SCOPED_TRACE(test.cluster_bytes);
    const TestDrive drive = make_test_drive("geometry-mkntfs", 'q');
    const std::string& image = drive.image;
    ASSERT_TRUE(keldravon::fixtures::make_mkntfs_volume(image, test.cluster_bytes));
    // Done before ntfsinfo and the tool read the image, so both see the same final layout. The
    // expected text still has the volume marked as NTFS 5 after this step.
    ASSERT_TRUE(keldravon::fixtures::convert_to_nt4_layout(image));

    const auto info = keldravon::fixtures::run_ntfsinfo_m(image);
    ASSERT_TRUE(info && info->exit_code == 0);
    const auto cluster_size = ntfsinfo_value(info->output, "Cluster Size");
    const auto mft = ntfsinfo_value(info->output, "LCN of Data Attribute for FILE_MFT");
    const auto mirror = ntfsinfo_value(info->output, "LCN of Data Attribute for File_MFTMirr");
    // The three values are dereferenced below, so a missing line must end the test here; the
    // ntfsinfo output is shown to tell which one was absent.
    ASSERT_TRUE(cluster_size && mft && mirror) << info->output;
    // Confirms that the volume has the cluster size asked for, since the counts in the table hold
    // for that size alone.
    EXPECT_EQ(*cluster_size, test.cluster_bytes);
    const auto boot = keldravon::fixtures::read_bytes_at(image, 0, 512);
    ASSERT_TRUE(boot);
    // The serial is the little-endian eight bytes at offset 72 of the boot sector. Taking it from
    // the image spares the test a fixed number.
    const std::uint64_t serial = keldravon::fixtures::get_le64(*boot, 72);
    // The last sector, which holds the backup boot sector, is not counted: an image of 1 MiB has
    // 2,048 sectors and would give 2047.
    const std::uint64_t total_sectors =
        keldravon::fixtures::mkntfs_image_bytes(test.cluster_bytes) / 512 - 1;

    // Fields not overwritten below, such as heads and sectors per track, keep what geometry() sets
    // and so must agree with the mkntfs options.
    DriveInformation numbers = geometry(static_cast<unsigned>(*cluster_size / 512), *mft, *mirror);
    numbers.serial = serial;
    numbers.total_sectors = total_sectors;
    numbers.clusters_per_record_segment = test.clusters_per_record_segment;
    numbers.clusters_per_index_block = test.clusters_per_index_block;
    const ToolResult result = run_on(drive, {"-v", "q:"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, verbose_run(drive_information(numbers)));
    remove_when_passed(drive);
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string expected;  // after the banner and the open line
};

// fault: as KELDRAVON_FAULT for the faulty build; empty: the product.
void expect_refusals(const TestDrive& drive, const std::vector<RefusalCase>& cases,
                     const std::string& fault = {}) {
  // The cases share one drive, and its image is not rewritten between runs; removing the drive is
  // left to the caller.
  for (const RefusalCase& test : cases) {
    SCOPED_TRACE(test.name);
    const ToolResult result = run_on(drive, test.arguments, with_fault(fault));
    EXPECT_EQ(result.exit_code, 4);
    // The open line comes before each refusal, so the tool must have opened the drive before it
    // turns the volume down.
    EXPECT_EQ(result.output, BANNER + read_only_open_ok('q') + test.expected);
  }
}

// The second line of the dump of every synthetic boot sector: media F8,
// 63 sectors per track, 255 heads; control bytes show as the byte 250.
constexpr char SYNTHETIC_DUMP_LINE_2[] =
    "      10:  00 00 00 00 00 F8 00 00  3F 00 FF 00 00 00 00 00  "
    "\xFA\xFA\xFA\xFA\xFA\xF8\xFA\xFA?\xFA\xFF\xFA\xFA\xFA\xFA\xFA\n"
    "\n";

TEST(DeviceBootSector, OemNameOtherThanNtfsAndFourBlanks) {
  struct OemCase {
    // Eight bytes, stored from offset 3 of the sector, right after EB 52 90 in the dump.
    std::string oem_name;
    std::string first_dump_line;
    bool all_zero = false;  // the whole sector zeros, its dump with them
  };
  const std::string zero_dump_line =
      "  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  " + std::string(16, '\xFA') + "\n";
  // The names cover a zero in place of the last blank, a digit in place of the first, lower case
  // and eight zeros, so the comparison must be exact over eight bytes. Names with zeros need
  // std::string with a length or count, because a plain literal would end at the first zero.
  const std::vector<OemCase> cases = {
      {std::string("NTFS   \0", 8),
       "       0:  EB 52 90 4E 54 46 53 20  20 20 00 00 02 08 00 00  "
       "\xEBR\x90NTFS   \xFA\xFA\xFA\xFA\xFA\xFA\n"},
      {"NTFS5   ",
       "       0:  EB 52 90 4E 54 46 53 35  20 20 20 00 02 08 00 00  "
       "\xEBR\x90NTFS5   \xFA\xFA\xFA\xFA\xFA\n"},
      {"ntfs    ",
       "       0:  EB 52 90 6E 74 66 73 20  20 20 20 00 02 08 00 00  "
       "\xEBR\x90ntfs    \xFA\xFA\xFA\xFA\xFA\n"},
      {std::string(8, '\0'), "       0:" + zero_dump_line, true},
  };
  for (const OemCase& oem : cases) {
    SCOPED_TRACE(oem.oem_name);
    SyntheticVolume volume;
    volume.boot.oem_name = oem.oem_name;
    const TestDrive drive = make_test_drive("oem", 'q');
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, volume));
    // Overwrites the sector after the volume is written, since blanking the name alone would leave
    // the jump bytes and the geometry in the dump.
    if (oem.all_zero) {
      ASSERT_TRUE(
          keldravon::fixtures::write_bytes_at(drive.image, 0, std::vector<std::uint8_t>(512, 0)));
    }
    const std::string refusal =
        "\nthe device has no NTFS bootsector\n\n" + oem.first_dump_line +
        (oem.all_zero ? "      10:" + zero_dump_line + "\n" : std::string(SYNTHETIC_DUMP_LINE_2));
    // With -v the refusal directly follows the read message: the name is checked before any drive
    // information is printed.
    expect_refusals(
        drive, {{"plain", {"q:"}, refusal}, {"-v", {"-v", "q:"}, READ_BOOT_SECTOR_OK + refusal}});
    remove_when_passed(drive);
  }
}

TEST(DeviceBootSector, FatVolumeIsRefused) {
  const std::optional<std::string> mkfs_fat = find_program("mkfs.fat");
  if (!mkfs_fat) GTEST_SKIP() << "mkfs.fat is not installed (dosfstools)";
  // The drive letter is mapped further down, once the FAT image exists.
  const TestDrive drive = make_unmapped_drive("fat", 'q');
  const std::string image = path_in(drive, "fat.img");
  // mkfs.fat is called without a size, so the file must exist first and its length sets the size:
  // 1 MiB / 512 = 2,048 sectors.
  ASSERT_TRUE(keldravon::fixtures::create_sparse_image(image, std::uint64_t{1024} * 1024));
  // FAT12, 512-byte sectors, 4 per cluster, 1 reserved, 2 FATs of 2 sectors,
  // 224 root entries, 2048 sectors, media F8, 32 sectors per track, 64 heads.
  const auto made =
      run_program({*mkfs_fat, "-F", "12",   "-S", "512",      "-s", "4",         "-R",
                   "1",       "-f", "2",    "-r", "224",      "-h", "0",         "-g",
                   "64/32",   "-M", "0xF8", "-i", "1234ABCD", "-n", "KELDRAVON", image},
                  ChildStream::WITH_OUTPUT);
  // The message tests the optional again, because it is also built when no result came back.
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->output : "");
  ASSERT_TRUE(map_drive(drive.prefix, 'q', image));
  // The name "mkfs.fat" fills the eight bytes where NTFS is expected. The second line repeats the
  // options in little-endian order: E0 00 is 224 root entries, 00 08 is 2,048 sectors, 20 00 is 32
  // sectors per track and 40 00 is 64 heads.
  const std::string refusal =
      "\nthe device has no NTFS bootsector\n\n"
      "       0:  EB 3C 90 6D 6B 66 73 2E  66 61 74 00 02 04 01 00  "
      "\xEB<\x90mkfs.fat\xFA\xFA\xFA\xFA\xFA\n"
      "      10:  02 E0 00 00 08 F8 02 00  20 00 40 00 00 00 00 00  "
      "\xFA\xE0\xFA\xFA\xFA\xF8\xFA\xFA \xFA@\xFA\xFA\xFA\xFA\xFA\n"
      "\n";
  // Taken after formatting and before the runs, so the comparison below shows that refusing a
  // foreign volume leaves its bytes unchanged.
  const std::string before = read_file(image);
  expect_refusals(
      drive, {{"plain", {"q:"}, refusal}, {"-v", {"-v", "q:"}, READ_BOOT_SECTOR_OK + refusal}});
  EXPECT_EQ(read_file(image), before);
  remove_when_passed(drive);
}

// Tests both sides of the accepted range: 0, then 129 as the first value above the 128 accepted in
// the geometry test, and 255 as the largest a byte can hold. The message gives bytes: 129 * 512 =
// 66048 and 255 * 512 = 130560. With -v the ten lines still appear, so this check comes after the
// drive information, unlike the check of the name.
TEST(DeviceBootSector, ClusterSizesOutsideTheBuffer) {
  struct SizeCase {
    std::uint8_t sectors_per_cluster;
    RefusalCase refusal;
  };
  const std::vector<SizeCase> cases = {
      {0,
       {"0, -v",
        {"-v", "q:"},
        READ_BOOT_SECTOR_OK + "\n" + drive_information(geometry(0, 4, 2)) +
            cluster_size_refused(0)}},
      {0, {"0", {"q:"}, "\n" + cluster_size_refused(0)}},
      {129,
       {"129, -v",
        {"-v", "q:"},
        READ_BOOT_SECTOR_OK + "\n" + drive_information(geometry(129, 4, 2)) +
            cluster_size_refused(66048)}},
      {255, {"255", {"q:"}, "\n" + cluster_size_refused(130560)}},
  };
  for (const SizeCase& test : cases) {
    const TestDrive drive = make_test_drive("cluster-size", 'q');
    // Clusters 4 and 2 repeat the arguments of geometry() in the expected texts; the 2047 sectors
    // must match the total geometry() fills in itself.
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(
        drive.image, volume_with(test.sectors_per_cluster, 4, 2, 2047)));
    expect_refusals(drive, {test.refusal});
    remove_when_passed(drive);
  }
}

TEST(DeviceBootSector, BootSectorThatCannotBeRead) {
  // An empty image: the read at its end brings 0 bytes and the system
  // reports no error; the text says the end of the device, never success.
  const TestDrive empty = make_test_drive("boot-empty", 'q');
  ASSERT_TRUE(write_file(empty.image, ""));
  const std::string no_error = system_error("cannot read bootsector", END_OF_DEVICE_TEXT);
  // With -v the progress line of the read stays without its ok and the error follows it; the plain
  // run prints the error alone.
  expect_refusals(
      empty, {{"plain", {"q:"}, no_error}, {"-v", {"-v", "q:"}, read_boot_sector('q') + no_error}});
  remove_when_passed(empty);

  // A read the system fails, with its text.
  const TestDrive drive = make_test_drive("boot-fail", 'q');
  // A valid default volume, so the injected failure of the first read, the boot sector's, is the
  // sole reason for the refusal.
  ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, SyntheticVolume{}));
  expect_refusals(
      drive,
      {{"read fails",
        {"-v", "q:"},
        read_boot_sector('q') + system_error("cannot read bootsector", "Input/output error")}},
      "read:1:fail");
  remove_when_passed(drive);
}

}  // namespace
