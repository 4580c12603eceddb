// Cluster input and output: 64-bit offsets (beyond 4 GiB on a sparse
// volume), the progress lines of labelled transfers, and every failure
// ending: seek, read and write refused by the system or short, and a volume
// image that ends inside the MFT.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "run_state.h"
#include "synthetic_volume.h"
#include "tool_run.h"
#include "volume_device.h"

namespace {

namespace fx = keldravon::fixtures;
using fx::SyntheticVolume;

const std::string DETECTED_NTFS5 = "\n\n" + marked_as('q', 5);

// 8 sectors per cluster: the mirror at cluster 2, the MFT at cluster 4.
SyntheticVolume default_volume() {
  return SyntheticVolume{};
}

SyntheticVolume volume_at(std::uint8_t sectors_per_cluster, std::uint64_t mft_cluster,
                          std::uint64_t mirror_cluster) {
  SyntheticVolume volume;
  volume.boot.sectors_per_cluster = sectors_per_cluster;
  volume.boot.mft_cluster = mft_cluster;
  volume.boot.mft_mirror_cluster = mirror_cluster;
  return volume;
}

// Cluster 1,048,576 at 8 sectors per cluster begins at byte 4,294,967,296.
SyntheticVolume volume_beyond_4_gib() {
  return volume_at(8, 1048576, 2);
}

struct ListingCase {
  const char* name;
  SyntheticVolume volume;
  std::string expected;  // after the detection
};

// -c lists every cluster the two passes read; the volume's $Volume is found
// only if the MFT's clusters were read from where the boot sector says.
TEST(DeviceClusterIo, LabelledReadsShowTheirClusters) {
  const std::vector<ListingCase> cases = {
      {"8 sectors per cluster", default_volume(),
       "  Read MFT cluster          4... ok\n"
       "  Read MFT cluster          5... ok\n"
       "  Read MFT cluster          6... ok\n"
       "  Read MFT cluster          7... ok\n"
       "  clusters used by MFT                            4\n"
       "\n"
       "  Read MFTmirr cluster          2... ok\n"
       "  clusters used by MFTmirr                        1\n"
       "\n"},
      {"MFT beyond 4 GiB", volume_beyond_4_gib(),
       "  Read MFT cluster    1048576... ok\n"
       "  Read MFT cluster    1048577... ok\n"
       "  Read MFT cluster    1048578... ok\n"
       "  Read MFT cluster    1048579... ok\n"
       "  clusters used by MFT                            4\n"
       "\n"
       "  Read MFTmirr cluster          2... ok\n"
       "  clusters used by MFTmirr                        1\n"
       "\n"},
      // Cluster 0 is at byte 0: the boot sector, then records 1 to 3.
      {"MFT at cluster 0", volume_at(8, 0, 8),
       "  Read MFT cluster          0... ok\n"
       "  Read MFT cluster          1... ok\n"
       "  Read MFT cluster          2... ok\n"
       "  Read MFT cluster          3... ok\n"
       "  clusters used by MFT                            4\n"
       "\n"
       "  Read MFTmirr cluster          8... ok\n"
       "  clusters used by MFTmirr                        1\n"
       "\n"},
      // A 64 KiB cluster whose last two sectors hold no record ends each
      // pass after it is read, uncounted.
      {"128 sectors per cluster", volume_at(128, 2, 1),
       "  Read MFT cluster          2... ok\n"
       "  clusters used by MFT                            0\n"
       "\n"
       "  Read MFTmirr cluster          1... ok\n"
       "  clusters used by MFTmirr                        0\n"
       "\n"},
  };
  for (const ListingCase& test : cases) {
    SCOPED_TRACE(test.name);
    const TestDrive drive = make_test_drive("cluster-listing", 'q');
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, test.volume));
    const ToolResult result = run_on(drive, {"-c", "q:"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, BANNER + read_only_open_ok('q') + DETECTED_NTFS5 + test.expected);
    remove_when_passed(drive);
  }
}

struct FaultCase {
  const char* name;
  SyntheticVolume volume;
  std::string fault;  // KELDRAVON_FAULT
  std::vector<std::string> arguments;
  std::string expected;  // after the banner
};

const std::string READ_ONLY = read_only_open_ok('q') + "\n\n";
const std::string EXCLUSIVE = exclusive_open_ok('q') + "\n\n";

// The first read is the boot sector's and has no seek; the detection's read
// of the MFT's first cluster is unlabelled and finds $Volume there; the
// passes follow. Every ending leaves its progress line without " ok".
TEST(DeviceClusterIo, FailedTransfersEndTheRun) {
  const std::vector<FaultCase> cases = {
      {"seek fails, unlabelled",
       default_volume(),
       "seek:1:fail",
       {"-c", "q:"},
       READ_ONLY + std::string("\ncannot seek  cluster 4  offset 0x4000\n\n")},
      {"seek fails, labelled",
       default_volume(),
       "seek:2:fail",
       {"-c", "q:"},
       READ_ONLY + marked_as('q', 5) +
           "  Read MFT cluster          4...\n"
           "cannot seek MFT cluster 4  offset 0x4000\n\n"},
      {"seek fails beyond 4 GiB",
       volume_beyond_4_gib(),
       "seek:2:fail",
       {"-c", "q:"},
       READ_ONLY + marked_as('q', 5) +
           "  Read MFT cluster    1048576...\n"
           "cannot seek MFT cluster 1048576  offset 0x100000000\n\n"},
      {"read fails, unlabelled",
       default_volume(),
       "read:2:fail",
       {"q:"},
       READ_ONLY + std::string("\ncannot read  cluster          4 (0x4)\n")},
      {"read short, unlabelled",
       default_volume(),
       "read:2:short",
       {"q:"},
       READ_ONLY + std::string("\ncannot read  cluster          4 (0x4)\n")},
      {"read fails, labelled",
       default_volume(),
       "read:3:fail",
       {"-c", "q:"},
       READ_ONLY + marked_as('q', 5) +
           "  Read MFT cluster          4...\n"
           "cannot read MFT cluster          4 (0x4)\n"},
      {"read short, labelled",
       default_volume(),
       "read:4:short",
       {"-c", "q:"},
       READ_ONLY + marked_as('q', 5) +
           "  Read MFT cluster          4... ok\n"
           "  Read MFT cluster          5...\n"
           "cannot read MFT cluster          5 (0x5)\n"},
      {"read fails beyond 4 GiB",
       volume_beyond_4_gib(),
       "read:3:fail",
       {"-c", "q:"},
       READ_ONLY + marked_as('q', 5) +
           "  Read MFT cluster    1048576...\n"
           "cannot read MFT cluster    1048576 (0x100000)\n"},
      {"mirror read fails",
       default_volume(),
       "read:7:fail",
       {"-c", "q:"},
       READ_ONLY + marked_as('q', 5) +
           "  Read MFT cluster          4... ok\n"
           "  Read MFT cluster          5... ok\n"
           "  Read MFT cluster          6... ok\n"
           "  Read MFT cluster          7... ok\n"
           "  clusters used by MFT                            4\n"
           "\n"
           "  Read MFTmirr cluster          2...\n"
           "cannot read MFTmirr cluster          2 (0x2)\n"},
      // At 128 sectors per cluster each head is one cluster; the mirror's is
      // still read ahead of the MFT's write.
      {"mirror read fails at 64 KiB clusters",
       volume_at(128, 4, 2),
       "read:4:fail",
       {"-NTFS4", "-y", "q:"},
       EXCLUSIVE + marked_as('q', 5) + "\ncannot read  cluster          2 (0x2)\n"},
      {"write fails, unlabelled",
       default_volume(),
       "write:1:fail",
       {"-NTFS4", "-y", "q:"},
       EXCLUSIVE + marked_as('q', 5) + "\ncannot write  cluster          4 (0x4)\n"},
      {"write short, unlabelled",
       default_volume(),
       "write:1:short",
       {"-NTFS4", "-y", "q:"},
       EXCLUSIVE + marked_as('q', 5) + "\ncannot write  cluster          4 (0x4)\n"},
      {"write fails, labelled",
       default_volume(),
       "write:1:fail",
       {"-NTFS4", "-y", "-c", "q:"},
       EXCLUSIVE + marked_as('q', 5) +
           "  Read MFT cluster          4... ok\n"
           "  Write MFT cluster          4...\n"
           "cannot write MFT cluster          4 (0x4)\n"},
      {"write short, labelled",
       default_volume(),
       "write:1:short",
       {"-NTFS4", "-y", "-c", "q:"},
       EXCLUSIVE + marked_as('q', 5) +
           "  Read MFT cluster          4... ok\n"
           "  Write MFT cluster          4...\n"
           "cannot write MFT cluster          4 (0x4)\n"},
      // Detection, then the five clusters read before the first write.
      {"seek before a write fails",
       default_volume(),
       "seek:7:fail",
       {"-NTFS4", "-y", "-c", "q:"},
       EXCLUSIVE + marked_as('q', 5) +
           "  Read MFT cluster          4... ok\n"
           "  Write MFT cluster          4...\n"
           "cannot seek MFT cluster 4  offset 0x4000\n\n"},
      {"write fails beyond 4 GiB",
       volume_beyond_4_gib(),
       "write:1:short",
       {"-NTFS4", "-y", "-c", "q:"},
       EXCLUSIVE + marked_as('q', 5) +
           "  Read MFT cluster    1048576... ok\n"
           "  Write MFT cluster    1048576...\n"
           "cannot write MFT cluster    1048576 (0x100000)\n"},
  };
  for (const FaultCase& test : cases) {
    SCOPED_TRACE(test.name);
    const TestDrive drive = make_test_drive("cluster-fault", 'q');
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, test.volume));
    const std::string before = path_in(drive, "before.img");
    ASSERT_TRUE(copy_file(drive.image, before));
    const ToolResult result = run_on(drive, test.arguments, with_fault(test.fault));
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, BANNER + test.expected);
    // A failed or short write moves nothing, so nothing was written.
    EXPECT_TRUE(files_equal(drive.image, before));
    remove_when_passed(drive);
  }
}

// The MFT cluster is written before the mirror's write fails: only the three
// version bytes of the MFT's $Volume have changed, at their 64-bit offset.
TEST(DeviceClusterIo, FailedMirrorWriteAfterTheMftWrite) {
  const SyntheticVolume volume = volume_beyond_4_gib();
  const TestDrive drive = make_test_drive("cluster-mirror-write", 'q');
  ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, volume));
  const std::string before = path_in(drive, "before.img");
  ASSERT_TRUE(copy_file(drive.image, before));
  const ToolResult result = run_on(drive, {"-NTFS4", "-y", "-c", "q:"}, with_fault("write:2:fail"));
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.output, BANNER + std::string(EXCLUSIVE) + marked_as('q', 5) +
                               "  Read MFT cluster    1048576... ok\n"
                               "  Write MFT cluster    1048576... ok\n"
                               "  Read MFT cluster    1048577... ok\n"
                               "  Read MFT cluster    1048578... ok\n"
                               "  Read MFT cluster    1048579... ok\n"
                               "  clusters used by MFT                            4\n"
                               "\n"
                               "  Read MFTmirr cluster          2... ok\n"
                               "  Write MFTmirr cluster          2...\n"
                               "cannot write MFTmirr cluster          2 (0x2)\n");

  // $Volume is record 3 of 1,024 bytes; its $VOLUME_INFORMATION value holds
  // the version at value bytes 8 and 9 and the flags at 10.
  const std::vector<std::uint8_t> record = fx::synthetic_record(volume, 3);
  const std::optional<std::size_t> attribute =
      fx::find_attribute(record, fx::ATTR_VOLUME_INFORMATION);
  ASSERT_TRUE(attribute);
  const std::uint64_t value = 4294967296ULL + 3ULL * 1024 + *attribute +
                              fx::get_le16(record, *attribute + fx::ATTR_VALUE_OFFSET);
  const std::vector<std::uint64_t> changed = {value + 8, value + 9, value + 10};
  EXPECT_EQ(differing_offsets(drive.image, before), changed);
  remove_when_passed(drive);
}

// A volume image that ends inside the MFT: the system reads fewer bytes than
// a cluster, or none at its end.
TEST(DeviceClusterIo, ImageCutOffInsideTheMft) {
  struct CutCase {
    const char* name;
    std::uint64_t image_bytes;
    std::vector<std::string> arguments;
    std::string expected;  // after the open line
  };
  const std::vector<CutCase> cases = {
      {"inside cluster 6",
       16384 + 2 * 4096 + 1000,
       {"-c", "q:"},
       "\n\n" + marked_as('q', 5) +
           "  Read MFT cluster          4... ok\n"
           "  Read MFT cluster          5... ok\n"
           "  Read MFT cluster          6...\n"
           "cannot read MFT cluster          6 (0x6)\n"},
      {"at the start of cluster 6",
       16384 + 2 * 4096,
       {"-c", "q:"},
       "\n\n" + marked_as('q', 5) +
           "  Read MFT cluster          4... ok\n"
           "  Read MFT cluster          5... ok\n"
           "  Read MFT cluster          6...\n"
           "cannot read MFT cluster          6 (0x6)\n"},
      {"inside the first cluster, during the detection",
       16384 + 2048,
       {"-c", "q:"},
       "\n\n\ncannot read  cluster          4 (0x4)\n"},
  };
  for (const CutCase& test : cases) {
    SCOPED_TRACE(test.name);
    SyntheticVolume volume = default_volume();
    volume.image_bytes = test.image_bytes;
    volume.boot.total_sectors = 2047;
    const TestDrive drive = make_test_drive("cluster-cut", 'q');
    ASSERT_TRUE(keldravon::fixtures::write_synthetic_volume(drive.image, volume));
    const ToolResult result = run_on(drive, test.arguments);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, BANNER + read_only_open_ok('q') + test.expected);
    remove_when_passed(drive);
  }
}

// In-process: read_cluster and write_cluster on an image beyond 4 GiB, with
// and without a label, return a whole cluster and touch only its bytes.
TEST(DeviceClusterIo, TransfersAtSixtyFourBitOffsets) {
  const TestDrive drive = make_unmapped_drive("cluster-offsets", 'q');
  const std::string& image = drive.image;
  constexpr std::uint64_t CLUSTER = 4096;
  constexpr std::uint64_t FOUR_GIB = 4294967296ULL;
  ASSERT_TRUE(fx::create_sparse_image(image, FOUR_GIB + 3 * CLUSTER));
  std::vector<std::uint8_t> first(CLUSTER);
  std::vector<std::uint8_t> at_4_gib(CLUSTER);
  std::vector<std::uint8_t> written(CLUSTER);
  for (std::size_t index = 0; index < CLUSTER; ++index) {
    first[index] = static_cast<std::uint8_t>(index * 7 + 1);
    at_4_gib[index] = static_cast<std::uint8_t>(index * 13 + 5);
    written[index] = static_cast<std::uint8_t>(index % 251 + 1);
  }
  ASSERT_TRUE(fx::write_bytes_at(image, 0, first));
  ASSERT_TRUE(fx::write_bytes_at(image, FOUR_GIB, at_4_gib));
  const std::string before = path_in(drive, "before.img");
  ASSERT_TRUE(copy_file(image, before));

  run_state = RunState{};
  run_state.geometry.sectors_per_cluster = 8;
  run_state.cluster_bytes = 8 * 512;
  run_state.device_handle = platform_open_device(image.c_str(), OPEN_EXCLUSIVE);
  run_state.cluster_buffer = platform_allocate_buffer(CLUSTER_BUFFER_BYTES);
  ASSERT_NE(run_state.device_handle, INVALID_DEVICE_HANDLE);
  ASSERT_NE(run_state.cluster_buffer, nullptr);
  const auto buffer = [] {
    return std::vector<std::uint8_t>(run_state.cluster_buffer, run_state.cluster_buffer + 4096);
  };

  testing::internal::CaptureStdout();
  const std::uint32_t read_high = read_cluster(1048576, nullptr);
  const std::vector<std::uint8_t> read_high_bytes = buffer();
  const std::uint32_t read_low = read_cluster(0, nullptr);
  const std::vector<std::uint8_t> read_low_bytes = buffer();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_high, 4096U);
  EXPECT_EQ(read_high_bytes, at_4_gib);
  EXPECT_EQ(read_low, 4096U);
  EXPECT_EQ(read_low_bytes, first);

  std::memcpy(run_state.cluster_buffer, written.data(), CLUSTER);
  testing::internal::CaptureStdout();
  const std::uint32_t wrote = write_cluster(1048577, "MFT");
  std::memset(run_state.cluster_buffer, 0, CLUSTER);
  const std::uint32_t read_back = read_cluster(1048577, "MFTmirr");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Write MFT cluster    1048577... ok\n"
            "  Read MFTmirr cluster    1048577... ok\n");
  EXPECT_EQ(wrote, 4096U);
  EXPECT_EQ(read_back, 4096U);
  EXPECT_EQ(buffer(), written);

  platform_close_device(run_state.device_handle);
  platform_release_buffer(run_state.cluster_buffer);
  run_state = RunState{};

  // The written cluster, and nothing else, differs from the image before.
  std::vector<std::uint64_t> expected_changes;
  for (std::uint64_t index = 0; index < CLUSTER; ++index) {
    expected_changes.push_back(FOUR_GIB + CLUSTER + index);
  }
  EXPECT_EQ(differing_offsets(image, before), expected_changes);
  remove_when_passed(drive);
}

}  // namespace
