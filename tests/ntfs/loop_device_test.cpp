// A marking on a block device whose MFT and mirror both lie past 4 GiB: the
// bytes it changes are the two version marks at their absolute offsets, and
// nothing else. A build with 32-bit file offsets reads and writes 4 GiB
// lower, where this volume holds nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ntfs_helpers.h"

namespace {

using namespace ntfs_tests;

constexpr Signature NTFS4 = {0x01, 0x02, 0x00};
constexpr Signature NTFS5 = {0x03, 0x00, 0x08};

// Clusters of 4 KiB: the MFT at cluster 1,048,577 (byte 4 GiB + 4 KiB), the
// mirror at cluster 1,310,720 (byte 5 GiB).
fx::SyntheticVolume volume_past_4_gib() {
  fx::SyntheticVolume volume;
  volume.boot.sectors_per_cluster = 8;
  volume.boot.mft_cluster = 1048577;
  volume.boot.mft_mirror_cluster = 1310720;
  volume.volume_signature = NTFS5;
  return volume;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(MarkingOnALoopDevice, BothMarksPast4GibChangeAtTheirAbsoluteOffsets) {
  TestDrive drive = make_test_drive("loop-4gib");
  const fx::SyntheticVolume volume = volume_past_4_gib();
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  const std::string original = save_image(drive, "original.img");
  // Record 3 ($Volume) of each copy; its version mark (03 00 08) lies at
  // byte 296 of the record: the $VOLUME_INFORMATION at 264, its value at 24
  // from there, the major version at 8 of the value.
  constexpr std::uint64_t MFT_MARK = 4294967296ULL + 4096 + 3 * 1024 + 296;
  constexpr std::uint64_t MIRROR_MARK = 5368709120ULL + 3 * 1024 + 296;
  ASSERT_EQ(signature_offset(original, slot_offset(volume, Area::mft, 3)), MFT_MARK);
  ASSERT_EQ(signature_offset(original, slot_offset(volume, Area::mirror, 3)), MIRROR_MARK);

  const std::optional<ProgramResult> attached =
      run_program({"losetup", "-f", "--show", drive.image}, ChildStream::DISCARD);
  if (!attached || attached->exit_code != 0 || trimmed(attached->output).empty()) {
    remove_test_directory(drive.directory);
    GTEST_SKIP() << "no loop device can be attached here (needs root and losetup)";
  }
  const std::string loop_device = trimmed(attached->output);
  ASSERT_TRUE(map_drive(drive.prefix, 'x', loop_device));
  const ToolResult marked = run_on(drive, {"-NTFS4", "-y", "x:"});
  const std::optional<ProgramResult> detached =
      run_program({"losetup", "-d", loop_device}, ChildStream::DISCARD);
  EXPECT_TRUE(detached && detached->exit_code == 0) << "cannot detach " << loop_device;

  EXPECT_EQ(marked.exit_code, 0);
  EXPECT_EQ(marked.output, HEAD_EXCLUSIVE + marked_as('x', 5) + changed_to('x', 4));
  expect_marked(original, drive.image, {{MFT_MARK, NTFS4}, {MIRROR_MARK, NTFS4}});
  if (!HasFailure()) remove_test_directory(drive.directory);
}

}  // namespace
