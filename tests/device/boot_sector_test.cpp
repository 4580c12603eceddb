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

constexpr char READ_BOOT_SECTOR_OK[] = "Keldravon: read bootsector of q:... ok\n";
const std::string DETECTED_NTFS5 = std::string("\n") + MARKED_NTFS5_Q;

struct GeometryCase {
  const char* name;
  SyntheticVolume volume;
  std::string drive_information;  // the ten lines
};

SyntheticVolume volume_with(std::uint8_t sectors_per_cluster, std::uint64_t mft_cluster,
                            std::uint64_t mirror_cluster, std::uint64_t total_sectors) {
  SyntheticVolume volume;
  volume.boot.sectors_per_cluster = sectors_per_cluster;
  volume.boot.mft_cluster = mft_cluster;
  volume.boot.mft_mirror_cluster = mirror_cluster;
  volume.boot.total_sectors = total_sectors;
  return volume;
}

template <typename Change>
SyntheticVolume changed(SyntheticVolume volume, Change change) {
  change(volume.boot);
  return volume;
}

TEST(DeviceBootSector, DriveInformationOfSyntheticVolumes) {
  using Boot = keldravon::fixtures::BootSectorFields;
  const std::vector<GeometryCase> cases = {
      {"one sector per cluster",
       changed(volume_with(1, 64, 24, 2047),
               [](Boot& boot) {
                 boot.clusters_per_record_segment = 2;
                 boot.clusters_per_index_block = 8;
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
                 boot.clusters_per_record_segment = 0x1F6;
                 boot.clusters_per_index_block = 0xFFFFFFF4;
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
  for (const GeometryCase& test : cases) {
    SCOPED_TRACE(test.name);
    const MappedDrive drive = map_synthetic_volume("geometry", test.volume);
    ASSERT_FALSE(drive.image.empty());
    const ToolResult result = run_tool({{"-v", "q:"}, drive.prefix, std::nullopt, {}, {}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, BANNER + std::string(READ_ONLY_OPEN_OK_Q) + READ_BOOT_SECTOR_OK + "\n" +
                                 test.drive_information + DETECTED_NTFS5);
    remove_test_directory(drive.directory);
  }
}

// ntfsinfo -m prints "\tName: value" lines; the number after one name.
std::optional<std::uint64_t> ntfsinfo_value(const std::string& output, const std::string& name) {
  const std::regex line("\t" + name + ": ([0-9]+)\n");
  std::smatch match;
  if (!std::regex_search(output, match, line)) return std::nullopt;
  return std::stoull(match[1].str());
}

std::string decimal10(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%10llu", static_cast<unsigned long long>(value));
  return text;
}

std::string hex(std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

struct MkntfsCase {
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
  const std::vector<MkntfsCase> cases = {{512, 2, 8}, {4096, 246, 1}, {65536, 246, 244}};
  for (const MkntfsCase& test : cases) {
    SCOPED_TRACE(test.cluster_bytes);
    const MappedDrive drive = unmapped_drive("geometry-mkntfs");
    const std::string image = drive.directory + "/volume.img";
    ASSERT_TRUE(keldravon::fixtures::make_mkntfs_volume(image, test.cluster_bytes));
    ASSERT_TRUE(keldravon::fixtures::convert_to_nt4_layout(image));
    ASSERT_TRUE(map_drive(drive.prefix, 'q', image));

    const auto info = keldravon::fixtures::run_ntfsinfo_m(image);
    ASSERT_TRUE(info && info->exit_status == 0);
    const auto cluster_size = ntfsinfo_value(info->output, "Cluster Size");
    const auto mft = ntfsinfo_value(info->output, "LCN of Data Attribute for FILE_MFT");
    const auto mirror = ntfsinfo_value(info->output, "LCN of Data Attribute for File_MFTMirr");
    ASSERT_TRUE(cluster_size && mft && mirror) << info->output;
    EXPECT_EQ(*cluster_size, test.cluster_bytes);
    const auto boot = keldravon::fixtures::read_bytes_at(image, 0, 512);
    ASSERT_TRUE(boot);
    const std::uint64_t serial = keldravon::fixtures::get_le64(*boot, 72);
    const std::uint64_t total_sectors =
        keldravon::fixtures::mkntfs_image_bytes(test.cluster_bytes) / 512 - 1;

    // clang-format off
    const std::string drive_information =
        "NTFS: volumen serial nr              '0x" + hex(serial) + "'\n" +
        "      sectors per cluster             " + decimal10(*cluster_size / 512) + "\n" +
        "      reserved sectors                         0\n" +
        "      heads                                  255\n" +
        "      sectors per track                       63\n" +
        "      count of sectors                " + decimal10(total_sectors) + " (0x" + hex(total_sectors) + ")\n" +
        "      cluster per file record segment " + decimal10(test.clusters_per_record_segment) + "\n" +
        "      cluster per index block         " + decimal10(test.clusters_per_index_block) + "\n" +
        "      cluster of $MFT                 " + decimal10(*mft) + " (0x" + hex(*mft) + ")\n" +
        "      cluster of $MFTmirr             " + decimal10(*mirror) + " (0x" + hex(*mirror) + ")\n";
    // clang-format on
    const ToolResult result = run_tool({{"-v", "q:"}, drive.prefix, std::nullopt, {}, {}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, BANNER + std::string(READ_ONLY_OPEN_OK_Q) + READ_BOOT_SECTOR_OK + "\n" +
                                 drive_information + DETECTED_NTFS5);
    remove_test_directory(drive.directory);
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string expected;  // after the banner and the open line
};

void expect_refusals(const MappedDrive& drive, const std::vector<RefusalCase>& cases,
                     const std::string& binary = {},
                     const std::vector<std::string>& environment = {}) {
  for (const RefusalCase& test : cases) {
    SCOPED_TRACE(test.name);
    const ToolResult result =
        run_tool({test.arguments, drive.prefix, std::nullopt, binary, environment});
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, BANNER + std::string(READ_ONLY_OPEN_OK_Q) + test.expected);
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
    std::string oem_name;
    std::string first_dump_line;
  };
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
  };
  for (const OemCase& oem : cases) {
    SCOPED_TRACE(oem.oem_name);
    SyntheticVolume volume;
    volume.boot.oem_name = oem.oem_name;
    const MappedDrive drive = map_synthetic_volume("oem", volume);
    ASSERT_FALSE(drive.image.empty());
    const std::string refusal =
        "\nthe device has no NTFS bootsector\n\n" + oem.first_dump_line + SYNTHETIC_DUMP_LINE_2;
    expect_refusals(
        drive, {{"plain", {"q:"}, refusal}, {"-v", {"-v", "q:"}, READ_BOOT_SECTOR_OK + refusal}});
    remove_test_directory(drive.directory);
  }
}

TEST(DeviceBootSector, FatVolumeIsRefused) {
  const std::optional<std::string> mkfs_fat = find_program("mkfs.fat");
  if (!mkfs_fat) GTEST_SKIP() << "mkfs.fat is not installed (dosfstools)";
  const MappedDrive drive = unmapped_drive("fat");
  const std::string image = drive.directory + "/fat.img";
  ASSERT_TRUE(keldravon::fixtures::create_sparse_image(image, 1024 * 1024));
  // FAT12, 512-byte sectors, 4 per cluster, 1 reserved, 2 FATs of 2 sectors,
  // 224 root entries, 2048 sectors, media F8, 32 sectors per track, 64 heads.
  const auto made = keldravon::fixtures::run_program(
      {*mkfs_fat, "-F", "12",   "-S", "512",      "-s", "4",         "-R",
       "1",       "-f", "2",    "-r", "224",      "-h", "0",         "-g",
       "64/32",   "-M", "0xF8", "-i", "1234ABCD", "-n", "KELDRAVON", image},
      true);
  ASSERT_TRUE(made && made->exit_status == 0) << (made ? made->output : "");
  ASSERT_TRUE(map_drive(drive.prefix, 'q', image));
  const std::string refusal =
      "\nthe device has no NTFS bootsector\n\n"
      "       0:  EB 3C 90 6D 6B 66 73 2E  66 61 74 00 02 04 01 00  "
      "\xEB<\x90mkfs.fat\xFA\xFA\xFA\xFA\xFA\n"
      "      10:  02 E0 00 00 08 F8 02 00  20 00 40 00 00 00 00 00  "
      "\xFA\xE0\xFA\xFA\xFA\xF8\xFA\xFA \xFA@\xFA\xFA\xFA\xFA\xFA\n"
      "\n";
  const std::string before = read_file(image);
  expect_refusals(
      drive, {{"plain", {"q:"}, refusal}, {"-v", {"-v", "q:"}, READ_BOOT_SECTOR_OK + refusal}});
  EXPECT_EQ(read_file(image), before);
  remove_test_directory(drive.directory);
}

TEST(DeviceBootSector, ClusterSizesOutsideTheBuffer) {
  const std::string ten_lines_before_spc =
      "NTFS: volumen serial nr              '0x4B454C4452415630'\n";
  const std::string ten_lines_after_spc =
      "      reserved sectors                         0\n"
      "      heads                                  255\n"
      "      sectors per track                       63\n"
      "      count of sectors                      2047 (0x7FF)\n"
      "      cluster per file record segment        246\n"
      "      cluster per index block                  1\n"
      "      cluster of $MFT                          4 (0x4)\n"
      "      cluster of $MFTmirr                      2 (0x2)\n";
  struct SizeCase {
    std::uint8_t sectors_per_cluster;
    RefusalCase refusal;
  };
  const std::vector<SizeCase> cases = {
      {0,
       {"0, -v",
        {"-v", "q:"},
        READ_BOOT_SECTOR_OK + std::string("\n") + ten_lines_before_spc +
            "      sectors per cluster                      0\n" + ten_lines_after_spc +
            "\ncannot handle a cluster size of 0\n\n"}},
      {0, {"0", {"q:"}, "\n\ncannot handle a cluster size of 0\n\n"}},
      {129,
       {"129, -v",
        {"-v", "q:"},
        READ_BOOT_SECTOR_OK + std::string("\n") + ten_lines_before_spc +
            "      sectors per cluster                    129\n" + ten_lines_after_spc +
            "\ncannot handle a cluster size of 66048\n\n"}},
      {255, {"255", {"q:"}, "\n\ncannot handle a cluster size of 130560\n\n"}},
  };
  for (const SizeCase& test : cases) {
    const MappedDrive drive =
        map_synthetic_volume("cluster-size", volume_with(test.sectors_per_cluster, 4, 2, 2047));
    ASSERT_FALSE(drive.image.empty());
    expect_refusals(drive, {test.refusal});
    remove_test_directory(drive.directory);
  }
}

TEST(DeviceBootSector, BootSectorThatCannotBeRead) {
  // An empty image: the read at its end brings 0 bytes and the system
  // reports no error.
  const MappedDrive empty = map_image_bytes("boot-empty", "");
  ASSERT_FALSE(empty.image.empty());
  const std::string no_error =
      "\nERROR: cannot read bootsector !\n"
      "       Windows reports the following message:\n"
      " Success\n";
  expect_refusals(empty, {{"plain", {"q:"}, no_error},
                          {"-v", {"-v", "q:"}, "Keldravon: read bootsector of q:..." + no_error}});
  remove_test_directory(empty.directory);

  // A read the system fails, with its text.
  const MappedDrive drive = map_synthetic_volume("boot-fail", SyntheticVolume{});
  ASSERT_FALSE(drive.image.empty());
  expect_refusals(drive,
                  {{"read fails",
                    {"-v", "q:"},
                    "Keldravon: read bootsector of q:...\n"
                    "ERROR: cannot read bootsector !\n"
                    "       Windows reports the following message:\n"
                    " Input/output error\n"}},
                  faulty_binary(), {"KELDRAVON_FAULT=read:1:fail"});
  remove_test_directory(drive.directory);
}

}  // namespace
