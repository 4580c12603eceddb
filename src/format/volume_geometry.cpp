/*
 * Recognizes an NTFS boot sector by its OEM name, copies its layout fields as stored and works out
 * the record size from them. The fields are not checked for sense, so callers must do that.
 */
#include "volume_geometry.h"

#include <cstdint>
#include <cstring>

bool has_ntfs_oem_name(ByteView boot_sector) {
  return field_fits(boot_sector, BOOT_OEM_NAME_AT, OEM_NAME_BYTES) &&
         std::memcmp(boot_sector.data() + BOOT_OEM_NAME_AT, NTFS_OEM_NAME, OEM_NAME_BYTES) == 0;
}

VolumeGeometry geometry_of_boot_sector(ByteView boot_sector) {
  VolumeGeometry geometry;
  geometry.sectors_per_cluster = load_le8(boot_sector, BOOT_SECTORS_PER_CLUSTER_AT);
  geometry.reserved_sectors = load_le16(boot_sector, BOOT_RESERVED_SECTORS_AT);
  geometry.sectors_per_track = load_le16(boot_sector, BOOT_SECTORS_PER_TRACK_AT);
  geometry.heads = load_le16(boot_sector, BOOT_HEADS_AT);
  geometry.total_sectors = load_le64(boot_sector, BOOT_TOTAL_SECTORS_AT);
  geometry.mft_cluster = load_le64(boot_sector, BOOT_MFT_CLUSTER_AT);
  geometry.mft_mirror_cluster = load_le64(boot_sector, BOOT_MFT_MIRROR_CLUSTER_AT);
  geometry.clusters_per_record_segment =
      load_le32(boot_sector, BOOT_CLUSTERS_PER_RECORD_SEGMENT_AT);
  geometry.clusters_per_index_block = load_le32(boot_sector, BOOT_CLUSTERS_PER_INDEX_BLOCK_AT);
  geometry.volume_serial = load_le64(boot_sector, BOOT_VOLUME_SERIAL_AT);
  return geometry;
}

std::uint32_t record_bytes_of(const VolumeGeometry& geometry) {
  // The low byte is signed: a positive value counts clusters, a negative one is a power of two in
  // bytes.
  const auto code = static_cast<std::int8_t>(geometry.clusters_per_record_segment & 0xFF);
  constexpr int LARGEST_SHIFT = 31;
  // 0xF6 is -10 and gives 1 << 10 = 1,024 bytes; a shift above 31 gives 0, meaning no usable size.
  if (code < 0) return -code > LARGEST_SHIFT ? 0 : std::uint32_t{1} << -code;
  // 2 clusters of 1 sector give 2 * 1 * 512 = 1,024; a code of 0 gives 0.
  const std::uint64_t bytes =
      std::uint64_t{static_cast<std::uint8_t>(code)} * geometry.sectors_per_cluster * SECTOR_BYTES;
  return bytes > (std::uint64_t{1} << LARGEST_SHIFT) ? 0 : static_cast<std::uint32_t>(bytes);
}
