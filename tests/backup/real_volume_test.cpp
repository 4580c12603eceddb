// Backup and restore on volumes that mkntfs formatted, converted to the NT 4
// layout: the backup file is the MFT head and the mirror head exactly as dd
// reads them from the image, and a restore from it undoes damage to both.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "backup_helpers.h"

namespace backup_test {
namespace {

struct SizeCase {
  std::uint32_t cluster_bytes;
  std::size_t file_bytes;  // a full backup
};

// Names each case in test listings by its cluster size.
void PrintTo(const SizeCase& size, std::ostream* stream) {
  *stream << size.cluster_bytes;
}

class RealVolume : public ::testing::TestWithParam<SizeCase> {};

std::uint64_t boot_field(const std::string& image, std::uint64_t offset, std::size_t width) {
  const std::string bytes = read_file_range(image, offset, width);
  std::uint64_t value = 0;
  for (std::size_t index = bytes.size(); index-- > 0;) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[index]);
  }
  return value;
}

// dd as an independent reader of the clusters the backup should hold.
std::string dd_clusters(const std::string& image, std::uint64_t cluster_bytes,
                        std::uint64_t first_cluster, std::uint64_t count) {
  const auto run = run_program(
      {"dd", "if=" + image, "bs=" + std::to_string(cluster_bytes),
       "skip=" + std::to_string(first_cluster), "count=" + std::to_string(count), "status=none"},
      ChildStream::DISCARD);
  if (!run || run->exit_code != 0) return "dd failed";
  return run->output;
}

void overwrite(const std::string& image, std::uint64_t offset, std::size_t count) {
  ASSERT_TRUE(write_at(image, offset, std::string(count, '\xEE')));
}

TEST_P(RealVolume, BackupHoldsBothHeadsAndRestoreUndoesDamage) {
  if (!fx::ntfs_tools_available()) GTEST_SKIP() << "mkntfs / ntfsinfo / ntfsfix not installed";
  const SizeCase size = GetParam();
  const TestDrive drive = make_test_drive("real-volume");
  ASSERT_TRUE(fx::make_mkntfs_volume(drive.image, size.cluster_bytes));
  ASSERT_TRUE(fx::convert_to_nt4_layout(drive.image));
  ASSERT_TRUE(keep_pristine(drive));

  const std::uint64_t cluster = size.cluster_bytes;
  const std::uint64_t sectors_per_cluster = boot_field(drive.image, 13, 1);
  ASSERT_EQ(sectors_per_cluster * 512, cluster);
  const std::uint64_t mft = boot_field(drive.image, 48, 8);
  const std::uint64_t mirror = boot_field(drive.image, 56, 8);
  const std::uint64_t mft_clusters = 31 / sectors_per_cluster + 1;
  const std::uint64_t mirror_clusters = 7 / sectors_per_cluster + 1;
  const std::string heads = dd_clusters(drive.image, cluster, mft, mft_clusters) +
                            dd_clusters(drive.image, cluster, mirror, mirror_clusters);
  ASSERT_EQ(heads.size(), size.file_bytes);

  // The backup asks nothing, so the waiting "n" is never read.
  const std::string save = path_in(drive, "heads.bin");
  const ToolResult backup = run_on(drive, {"-b" + save, "x:"}, answering("n\n"));
  EXPECT_EQ(backup.exit_code, 0);
  EXPECT_EQ(backup.output, backup_start() + written_to(save));
  const std::string saved = read_file(save);
  EXPECT_EQ(saved.size(), size.file_bytes);
  EXPECT_TRUE(saved == heads) << "the backup differs from the heads on the volume";
  EXPECT_TRUE(image_unchanged(drive));

  // Damage the first and last bytes of both heads and the $Volume record,
  // so the version is no longer found either.
  overwrite(drive.image, mft * cluster, 64);
  overwrite(drive.image, mft * cluster + std::uint64_t{3} * 1024, 8);
  overwrite(drive.image, (mft + mft_clusters) * cluster - 16, 16);
  overwrite(drive.image, mirror * cluster, 64);
  overwrite(drive.image, (mirror + mirror_clusters) * cluster - 16, 16);
  ASSERT_FALSE(image_unchanged(drive));

  const ToolResult restore = run_on(drive, {"-r" + save, "-y", "x:"});
  EXPECT_EQ(restore.exit_code, 0);
  EXPECT_EQ(restore.output,
            std::string(BANNER) + exclusive_open_ok('x') + NOT_DETECTED + restored_from(save));
  EXPECT_TRUE(image_unchanged(drive)) << "the restore did not give back the original image";
  EXPECT_TRUE(read_file(save) == heads) << "the restore changed its file";
  remove_when_passed(drive);
}

// A marking leaves record 0 ($MFT) as it was, so the backup taken just
// before it passes the restore's comparison of record 0 and undoes it.
TEST_P(RealVolume, TheBackupBeforeAMarkingUndoesIt) {
  if (!fx::ntfs_tools_available()) GTEST_SKIP() << "mkntfs / ntfsinfo / ntfsfix not installed";
  const TestDrive drive = make_test_drive("real-undo");
  ASSERT_TRUE(fx::make_mkntfs_volume(drive.image, GetParam().cluster_bytes));
  ASSERT_TRUE(fx::convert_to_nt4_layout(drive.image));
  ASSERT_TRUE(keep_pristine(drive));

  const std::string save = path_in(drive, "heads.bin");
  EXPECT_EQ(run_on(drive, {"-b" + save, "x:"}).exit_code, 0);
  const std::string saved = read_file(save);
  const ToolResult marking = run_on(drive, {"-NTFS4", "-y", "x:"});
  EXPECT_EQ(marking.exit_code, 0);
  EXPECT_NE(marking.output.find(changed_to('x', 4)), std::string::npos) << marking.output;
  ASSERT_FALSE(image_unchanged(drive));

  const ToolResult restore = run_on(drive, {"-r" + save, "-y", "x:"});
  EXPECT_EQ(restore.exit_code, 0);
  EXPECT_EQ(restore.output, std::string(BANNER) + exclusive_open_ok('x') + "\n\n" +
                                marked_as('x', 4) + restored_from(save));
  EXPECT_TRUE(image_unchanged(drive)) << "the restore did not undo the marking";
  EXPECT_TRUE(read_file(save) == saved) << "the restore changed its file";
  remove_when_passed(drive);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, RealVolume,
                         ::testing::Values(SizeCase{512, 20480}, SizeCase{1024, 20480},
                                           SizeCase{2048, 20480}, SizeCase{4096, 20480},
                                           SizeCase{8192, 24576}, SizeCase{16384, 32768},
                                           SizeCase{32768, 65536}, SizeCase{65536, 131072}),
                         [](const ::testing::TestParamInfo<SizeCase>& param_info) {
                           return std::to_string(param_info.param.cluster_bytes);
                         });

}  // namespace
}  // namespace backup_test
