#include <cstring>

#include <cstdio>

#include "console.h"
#include "disk_format.h"
#include "hex_dump.h"
#include "little_endian.h"
#include "volume_device.h"

namespace {

// The refusal shows this much of a boot sector that is not NTFS.
constexpr std::int32_t REFUSED_DUMP_BYTES = 32;

constexpr std::uint32_t SMALLEST_CLUSTER_BYTES = SECTOR_BYTES;  // one sector

void print_drive_information(const VolumeGeometry& geometry) {
  const auto signed32 = [](std::uint32_t value) { return static_cast<std::int32_t>(value); };
  const auto signed64 = [](std::uint64_t value) { return static_cast<std::int64_t>(value); };
  console_print("NTFS: volumen serial nr              '0x%" PRIX64 "'\n", geometry.volume_serial);
  console_print("      sectors per cluster             %10d\n",
                signed32(geometry.sectors_per_cluster));
  console_print("      reserved sectors                %10d\n",
                signed32(geometry.reserved_sectors));
  console_print("      heads                           %10d\n", signed32(geometry.heads));
  console_print("      sectors per track               %10d\n",
                signed32(geometry.sectors_per_track));
  console_print("      count of sectors                %10" PRId64 " (0x%" PRIX64 ")\n",
                signed64(geometry.total_sectors), geometry.total_sectors);
  console_print("      cluster per file record segment %10d\n",
                signed32(geometry.clusters_per_record_segment));
  console_print("      cluster per index block         %10d\n",
                signed32(geometry.clusters_per_index_block));
  console_print("      cluster of $MFT                 %10" PRId64 " (0x%" PRIX64 ")\n",
                signed64(geometry.mft_cluster), geometry.mft_cluster);
  console_print("      cluster of $MFTmirr             %10" PRId64 " (0x%" PRIX64 ")\n",
                signed64(geometry.mft_mirror_cluster), geometry.mft_mirror_cluster);
}

// The next sector of the device into the cluster buffer; empty when it
// cannot be read whole.
ByteView read_next_sector() {
  std::uint32_t bytes_read = 0;
  const bool succeeded =
      platform_read(run_state.device_handle, run_state.cluster_buffer, SECTOR_BYTES, &bytes_read);
  return succeeded && bytes_read == SECTOR_BYTES ? ByteView(run_state.cluster_buffer, SECTOR_BYTES)
                                                 : ByteView();
}

// The last sector of the device into the cluster buffer, read only behind a
// first sector of its own; empty when it cannot be read whole.
ByteView read_last_sector() {
  const std::int64_t position =
      platform_seek(run_state.device_handle, -std::int64_t{SECTOR_BYTES}, SEEK_FROM_END);
  if (position < std::int64_t{SECTOR_BYTES}) return {};
  return read_next_sector();
}

// A device that holds no NTFS volume may hold a whole disk or a disk image
// instead; where the platform explains endings, one line says which and
// names the command that maps a partition of it. The first bytes are those
// the boot sector read brought (fewer than a sector at the end of a small
// file); the sectors after them are read here, on a device that is not
// written, only when the first bytes do not tell: the second (a GPT header)
// right after the first, and the last (a fixed VHD's footer).
void explain_other_disk(ByteView first_bytes) {
  if (!platform_explains_endings()) return;
  DiskFormat format = disk_image_format(first_bytes);
  if (format == DISK_FORMAT_UNKNOWN && first_bytes.size() == SECTOR_BYTES) {
    format = partition_table_format(first_bytes, read_next_sector());
    if (format == DISK_FORMAT_UNKNOWN && is_vhd_footer(read_last_sector())) {
      format = DISK_FORMAT_VHD;
    }
  }
  const char* description = disk_format_description(format);
  if (description == nullptr) return;
  char finding[160];
  std::snprintf(finding, sizeof finding,
                "%s, not an NTFS volume; keldravon-map gives a partition of it a drive letter",
                description);
  platform_explain_device(finding);
}

}  // namespace

void read_boot_sector(const char* drive_argument, std::uint8_t* image) {
  run_state.cluster_bytes = 0;
  const bool show = (run_state.show_flags & SHOW_DRIVE_INFO) != 0;
  if (show) console_print("Keldravon: read bootsector of %s...", drive_argument);

  // No seek: the read follows the open, at the first byte of the volume.
  std::uint32_t bytes_read = 0;
  const bool succeeded = platform_read(run_state.device_handle, run_state.cluster_buffer,
                                       BOOT_SECTOR_BYTES, &bytes_read);
  if (!succeeded || bytes_read != BOOT_SECTOR_BYTES) {
    report_system_error(
        "\nERROR: cannot read bootsector !\n"
        "       Windows reports the following message:\n %s\n",
        succeeded);
    platform_explain_failure(nullptr, "read at offset", 0, succeeded);
    if (succeeded) explain_other_disk(ByteView(run_state.cluster_buffer, bytes_read));
    terminate_run(4);
  }
  if (show) console_print(" ok\n");

  std::memcpy(image, run_state.cluster_buffer, BOOT_SECTOR_BYTES);
  if (!has_ntfs_oem_name(ByteView(image, BOOT_SECTOR_BYTES))) {
    console_print("\nthe device has no NTFS bootsector\n\n");
    hex_dump(image, nullptr, REFUSED_DUMP_BYTES, 0, 0);
    explain_other_disk(ByteView(image, BOOT_SECTOR_BYTES));
    terminate_run(4);
  }
}

void load_geometry(const std::uint8_t* image) {
  run_state.geometry = geometry_of_boot_sector(ByteView(image, BOOT_SECTOR_BYTES));
  const VolumeGeometry& geometry = run_state.geometry;
  console_print("\n");
  if ((run_state.show_flags & SHOW_DRIVE_INFO) != 0) print_drive_information(geometry);

  run_state.cluster_bytes = geometry.sectors_per_cluster * SECTOR_BYTES;
  // A cluster is a power of two sectors on every NTFS volume; any other
  // size is a damaged boot sector.
  const bool power_of_two = (run_state.cluster_bytes & (run_state.cluster_bytes - 1)) == 0;
  if (run_state.cluster_bytes < SMALLEST_CLUSTER_BYTES ||
      run_state.cluster_bytes > CLUSTER_BUFFER_BYTES || !power_of_two) {
    console_print("\ncannot handle a cluster size of %d\n\n",
                  static_cast<std::int32_t>(run_state.cluster_bytes));
    terminate_run(4);
  }
}
