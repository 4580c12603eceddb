// Reading the volume's version mark and rewriting it in the MFT and its
// mirror, one cluster at a time through the cluster buffer.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "ntfs_layout.h"
#include "run_state.h"

// The attribute of the type in the first FILE record of the cluster in the
// cluster buffer whose first file name equals name (see find_named_attribute).
std::span<std::uint8_t> find_named_record_attribute(const char* name, std::uint32_t type,
                                                    std::int32_t minimum_length);

// Major version, minor version, low byte of the volume flags.
using VersionSignature = std::array<std::uint8_t, 3>;
inline constexpr VersionSignature NTFS4_SIGNATURE = {0x01, 0x02, 0x00};
inline constexpr VersionSignature NTFS5_SIGNATURE = {0x03, 0x00, VOLUME_MOUNTED_ON_NT4};
inline constexpr VersionSignature NTFS5_UNFLAGGED_SIGNATURE = {0x03, 0x00, 0x00};

// 4, 5, or 0 when the count clusters from first_cluster show neither version.
int detect_version(ClusterNumber first_cluster, std::int32_t count);

// Where the endings are explained (platform_explains_endings): when the
// first $Volume of the heads carries the dirty flag, one line on standard
// error says that the volume wants a disk check first. A dirty flag makes
// the mark one that neither version has, so detection and marking find
// nothing; the line says why.
void explain_dirty_volume();

// What a patch of the cluster buffer found.
enum PatchResult : int {
  PATCH_MISMATCH = -1,  // the attribute is there, its bytes differ from the expected
  PATCH_NOT_FOUND = 0,  // no such record with such an attribute in the cluster
  PATCH_APPLIED = 1,    // the bytes are replaced in the buffer (writing it back is the caller's)
};

// expected may be none: the bytes are then replaced whatever they hold. The
// patch's contract keeps that case, though the marking always passes them.
PatchResult patch_attribute_bytes(std::uint64_t first_sector, const char* record_name,
                                  std::uint32_t type, std::int32_t offset,
                                  const std::uint8_t* expected, const std::uint8_t* replacement,
                                  std::int32_t count);

// One pass over the count clusters from first_cluster (a head): marks with
// target 4 or 5, lists with 0. True when at least one cluster was changed and written back.
bool mft_pass(const char* label, ClusterNumber first_cluster, std::int32_t count,
              int target_version);

// Both passes, MFT then mirror, and the closing messages.
void mark_volume();
