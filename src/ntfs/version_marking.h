// Reading the volume's version mark and rewriting it in the MFT and its
// mirror, one cluster at a time through the cluster buffer.
#pragma once

#include <array>
#include <cstdint>

#include "run_state.h"

// Major version, minor version, low byte of the volume flags.
using VersionSignature = std::array<std::uint8_t, 3>;
inline constexpr VersionSignature NTFS4_SIGNATURE = {0x01, 0x02, 0x00};
inline constexpr VersionSignature NTFS5_SIGNATURE = {0x03, 0x00, 0x08};  // 0x08: mounted on NT 4
inline constexpr VersionSignature NTFS5_UNFLAGGED_SIGNATURE = {0x03, 0x00, 0x00};

// 4, 5, or 0 when the first clusters of the run show neither version.
int detect_version(ClusterNumber first_cluster, std::int32_t count);

// 1 when the bytes were replaced in the cluster buffer, 0 when the cluster
// holds no such record and attribute, -1 when the bytes differ from expected.
int patch_attribute_bytes(std::uint64_t first_sector, const char* record_name, std::uint32_t type,
                          std::int32_t offset, const std::uint8_t* expected,
                          const std::uint8_t* replacement, std::int32_t count);

// One pass over a run of clusters: marks with target 4 or 5, lists with 0.
// 1 when at least one cluster was changed and written back.
int mft_pass(const char* label, ClusterNumber first_cluster, std::int32_t count,
             int target_version);

// Both passes, MFT then mirror, and the closing messages.
void mark_volume();
