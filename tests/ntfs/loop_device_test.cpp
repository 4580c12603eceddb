// Markings on a block device whose MFT head or mirror lies past 4 GiB: the
// bytes each changes are the two version marks at their absolute offsets,
// and nothing else. A build with 32-bit file offsets reads and writes 4 GiB
// lower: it finds no $Volume there, or changes only the MFT's copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loop_devices.h"
#include "ntfs_helpers.h"

namespace {

using namespace ntfs_tests;

constexpr Signature NTFS4 = {0x01, 0x02, 0x00};
constexpr Signature NTFS5 = {0x03, 0x00, 0x08};

// Record 3 ($Volume) holds its version mark (03 00 08) at byte 296: the
// $VOLUME_INFORMATION at 264, its value at 24 from there, the major version
// at 8 of the value. Clusters of 4 KiB.
constexpr std::uint64_t CLUSTER = 4096;
constexpr std::uint64_t MARK_IN_HEAD = 3 * 1024 + 296;

struct PlacementCase {
  const char* name;
  std::uint64_t mft_cluster;
  std::uint64_t mirror_cluster;
  std::uint64_t mft_mark;  // absolute byte offsets on the device
  std::uint64_t mirror_mark;
};

TEST(MarkingOnALoopDevice, MarksPast4GibChangeAtTheirAbsoluteOffsets) {
  const std::vector<PlacementCase> cases = {
      // Byte 4 GiB + 4 KiB and byte 5 GiB.
      {"MFT and mirror past 4 GiB", 1048577, 1310720, 4294967296ULL + CLUSTER + MARK_IN_HEAD,
       5368709120ULL + MARK_IN_HEAD},
      // The MFT at cluster 4, the mirror at byte 4 GiB + 8 KiB.
      {"mirror past 4 GiB", 4, 1048578, 4 * CLUSTER + MARK_IN_HEAD,
       4294967296ULL + 2 * CLUSTER + MARK_IN_HEAD},
  };
  for (const PlacementCase& placement : cases) {
    SCOPED_TRACE(placement.name);
    TestDrive drive = make_test_drive("loop-4gib");
    fx::SyntheticVolume volume;
    volume.boot.sectors_per_cluster = 8;
    volume.boot.mft_cluster = placement.mft_cluster;
    volume.boot.mft_mirror_cluster = placement.mirror_cluster;
    volume.volume_signature = NTFS5;
    ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
    const std::string original = save_image(drive, "original.img");
    ASSERT_EQ(signature_offset(original, slot_offset(volume, Area::mft, 3)), placement.mft_mark);
    ASSERT_EQ(signature_offset(original, slot_offset(volume, Area::mirror, 3)),
              placement.mirror_mark);

    const std::optional<std::string> loop_device = attach_loop_device(drive.image);
    if (!loop_device) {
      remove_test_directory(drive.directory);
      GTEST_SKIP() << "no loop device can be attached here (needs root and losetup)";
    }
    ASSERT_TRUE(map_drive(drive.prefix, 'x', *loop_device));
    const ToolResult marked = run_on(drive, {"-NTFS4", "-y", "x:"});
    EXPECT_TRUE(detach_loop_device(*loop_device)) << "cannot detach " << *loop_device;

    EXPECT_EQ(marked.exit_code, 0);
    EXPECT_EQ(marked.output, HEAD_EXCLUSIVE + marked_as('x', 5) + changed_to('x', 4));
    expect_marked(original, drive.image,
                  {{placement.mft_mark, NTFS4}, {placement.mirror_mark, NTFS4}});
    if (!HasFailure()) remove_test_directory(drive.directory);
  }
}

}  // namespace
