// The values of the NTFS boot sector the tool uses, and reading them from
// the sector's bytes.
#pragma once

#include <cstdint>

#include "little_endian.h"
#include "ntfs_layout.h"

struct VolumeGeometry {
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t reserved_sectors = 0;
  std::uint32_t sectors_per_track = 0;
  std::uint32_t heads = 0;
  std::uint32_t clusters_per_record_segment = 0;
  std::uint32_t clusters_per_index_block = 0;
  std::uint64_t total_sectors = 0;
  std::uint64_t volume_serial = 0;
  ClusterNumber mft_cluster = 0;
  ClusterNumber mft_mirror_cluster = 0;
};

// True when the sector carries the NTFS OEM name.
bool has_ntfs_oem_name(ByteView boot_sector);

// The fields of a boot sector, as stored; whether they make sense is the
// caller's to judge.
VolumeGeometry geometry_of_boot_sector(ByteView boot_sector);

// The size of an MFT record from the boot sector's clusters-per-record
// field: its low byte, when negative (-n), means 2^n bytes, else that many
// clusters. 0 when it gives no size of 1 to 2^31 bytes.
std::uint32_t record_bytes_of(const VolumeGeometry& geometry);
