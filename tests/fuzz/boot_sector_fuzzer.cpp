// Arbitrary boot-sector images through the geometry checks: the read of the
// first sector with its NTFS test, and the geometry with its cluster-size
// test. The input is the start of the volume; a byte after the first 512
// turns on -v when its low bit is set, and the eight after it name a cluster
// anywhere in the 64-bit range, which is then read.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "memory_platform.h"
#include "run_state.h"
#include "volume_device.h"

namespace {

std::uint64_t field(const std::uint8_t* sector, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t index = width; index > 0; --index)
    value = value << 8 | sector[offset + index - 1];
  return value;
}

void require(bool holds) {
  if (!holds) std::abort();
}

struct BootRun {
  std::uint8_t image[BOOT_SECTOR_BYTES];
};

void read_and_load(void* context) {
  auto* run = static_cast<BootRun*>(context);
  read_boot_sector(run_state.drive_argument, run->image);
  load_geometry(run->image);
}

void read_one_cluster(void* context) {
  read_cluster(*static_cast<const ClusterNumber*>(context), nullptr);
}

// The cluster is read only where its byte offset is a real position and the
// volume holds all of it; anything else ends the run with exit code 4, and a
// read that succeeds brings exactly the volume's bytes.
void check_cluster_read(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t CLUSTER_FIELD = BOOT_SECTOR_BYTES + 1;
  if (size < CLUSTER_FIELD + 8) return;
  ClusterNumber cluster = field(data, CLUSTER_FIELD, 8);
  // Half the inputs take a cluster near the end of the volume instead.
  if ((data[BOOT_SECTOR_BYTES] & 2U) != 0) cluster %= 64;
  const std::uint64_t cluster_bytes = run_state.cluster_bytes;
  const bool offset_fits = cluster <= static_cast<std::uint64_t>(INT64_MAX) / cluster_bytes;
  const bool inside = offset_fits && cluster * cluster_bytes + cluster_bytes <= size;
  const int exit_code = run_until_exit(read_one_cluster, &cluster);
  require(exit_code == (inside ? -1 : 4));
  if (inside) {
    require(std::memcmp(run_state.cluster_buffer, data + cluster * cluster_bytes, cluster_bytes) ==
            0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  reset_memory_run();
  memory_volume.base = 0;
  memory_volume.bytes.assign(data, data + size);
  run_state.drive_argument = "x:";
  run_state.show_flags =
      size > BOOT_SECTOR_BYTES && (data[BOOT_SECTOR_BYTES] & 1U) != 0 ? SHOW_DRIVE_INFO : 0;
  run_state.device_handle = platform_open_device("\\\\.\\x:", OPEN_READ_ONLY);
  run_state.cluster_buffer = platform_allocate_buffer(CLUSTER_BUFFER_BYTES);

  BootRun run{};
  const int exit_code = run_until_exit(read_and_load, &run);

  // What the checks must decide, from the bytes alone.
  const bool whole = size >= BOOT_SECTOR_BYTES;
  const bool ntfs = whole && std::memcmp(data + 3, "NTFS    ", 8) == 0;
  const std::uint64_t sectors_per_cluster = whole ? data[13] : 0;
  const bool power_of_two = (sectors_per_cluster & (sectors_per_cluster - 1)) == 0;
  const bool accepted =
      ntfs && sectors_per_cluster >= 1 && sectors_per_cluster <= 128 && power_of_two;
  if (!accepted) {
    require(exit_code == 4);
    return 0;
  }
  require(exit_code == -1);
  const VolumeGeometry& geometry = run_state.geometry;
  require(run_state.cluster_bytes == sectors_per_cluster * SECTOR_BYTES);
  require(geometry.sectors_per_cluster == sectors_per_cluster);
  require(geometry.reserved_sectors == field(data, 14, 2));
  require(geometry.sectors_per_track == field(data, 24, 2));
  require(geometry.heads == field(data, 26, 2));
  require(geometry.total_sectors == field(data, 40, 8));
  require(geometry.mft_cluster == field(data, 48, 8));
  require(geometry.mft_mirror_cluster == field(data, 56, 8));
  require(geometry.clusters_per_record_segment == field(data, 64, 4));
  require(geometry.clusters_per_index_block == field(data, 68, 4));
  require(geometry.volume_serial == field(data, 72, 8));
  require(std::memcmp(run.image, data, BOOT_SECTOR_BYTES) == 0);
  check_cluster_read(data, size);
  platform_release_buffer(run_state.cluster_buffer);
  run_state.cluster_buffer = nullptr;
  return 0;
}
