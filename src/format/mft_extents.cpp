/*
 * Turns the boot sector's code into a record size, and builds one VCN-ordered extent list from the
 * pieces of $DATA. Pieces must come in VCN order, starting with the one at VCN 0, since each is
 * checked against the end of the last extent. A failed append keeps the extents it had already
 * added.
 */
#include "mft_extents.h"

#include "data_runs.h"
#include "ntfs_attributes.h"
#include "ntfs_layout.h"

namespace {
constexpr std::uint32_t SMALLEST_RECORD_BYTES = SECTOR_BYTES;
constexpr std::uint32_t LARGEST_RECORD_BYTES_READ = 65536;
constexpr std::uint32_t LARGEST_CLUSTER_CODE = 0x7F;
}  // namespace

std::uint32_t mft_record_bytes(std::uint32_t clusters_per_record_code,
                               std::uint32_t cluster_bytes) {
  const std::uint32_t code = clusters_per_record_code & CLUSTER_CODE_BYTE_MASK;
  std::uint64_t bytes = 0;
  if ((code & CLUSTER_CODE_NEGATIVE) != 0) {
    // Code 0xF6 gives 256 - 246 = 10, so 1 << 10 = 1,024 bytes.
    const std::uint32_t shift = (CLUSTER_CODE_BYTE_MASK + 1) - code;  // -n as a count of bits
    // The shift can reach 128, past the width of the type; bytes then stays 0 and is refused
    // below.
    if (shift < 32) bytes = std::uint64_t{1} << shift;
  } else if (code <= LARGEST_CLUSTER_CODE) {
    bytes = std::uint64_t{code} * cluster_bytes;
  }
  const bool power_of_two = bytes != 0 && (bytes & (bytes - 1)) == 0;
  if (!power_of_two || bytes < SMALLEST_RECORD_BYTES || bytes > LARGEST_RECORD_BYTES_READ) return 0;
  return static_cast<std::uint32_t>(bytes);
}

std::uint64_t mapped_clusters(const GrowingArray<MftExtent>& extents) {
  if (extents.count == 0) return 0;
  const MftExtent& last = extents.items[extents.count - 1];
  return last.first_vcn + last.clusters;
}

bool append_mft_extents(ByteView data_attribute, GrowingArray<MftExtent>& extents) {
  DataRunCursor cursor{};
  if (!mapping_pairs_cursor(data_attribute, cursor)) return false;
  std::uint64_t vcn = load_le64(data_attribute, NON_RESIDENT_LOWEST_VCN_AT);
  if (vcn != mapped_clusters(extents)) return false;
  DataRun run{};
  DataRunStep step = RUN_FOUND;
  while ((step = next_data_run(cursor, run)) == RUN_FOUND) {
    const bool hole = is_hole(run);
    if (!hole && run.lcn < 0) return false;
    // Keeps vcn + run.length from wrapping, here and in mapped_clusters.
    if (run.length > UINT64_MAX - vcn) return false;
    if (!append_item(extents, MftExtent{vcn, run.length,
                                        hole ? 0 : static_cast<std::uint64_t>(run.lcn), hole})) {
      return false;
    }
    vcn += run.length;
  }
  return step == RUN_LIST_END;
}
