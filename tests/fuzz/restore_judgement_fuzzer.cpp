// Arbitrary volume heads and backup files through the restore's judgement of
// the records it would write, at every cluster size and record size, with
// and without a selected cluster, from a whole backup or one image.
//
// Input: byte 0 gives the cluster size (512 << its low 3 bits) and the
// record size (512 << bits 3 and 4); byte 1 the selected cluster (its place
// in the heads, modulo their clusters; 0xFF none); byte 2 bit 0 a file of
// the selected cluster's image alone. Then the volume's heads as a whole
// backup lays them out, then the file; each is cut or padded with zeros to
// its size and copied into a buffer of exactly that size, so a read past
// either meets AddressSanitizer.
//
// Besides the sanitizers: a file equal to the volume's heads is always
// written back (every record it writes is left as it is), and a verdict
// that refuses names a record inside the heads and the field it found.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "head_copies.h"
#include "mft_heads.h"
#include "restore_judgement.h"

namespace {

constexpr std::size_t HEADER_BYTES = 3;
constexpr std::uint8_t NO_SELECTION = 0xFF;

void require(bool promise) {
  if (!promise) std::abort();
}

std::vector<std::uint8_t> bytes_from(const std::uint8_t* data, std::size_t size, std::size_t& taken,
                                     std::size_t wanted) {
  std::vector<std::uint8_t> bytes(wanted, 0);
  const std::size_t available = taken < size ? size - taken : 0;
  std::copy(data + taken, data + taken + std::min(available, wanted), bytes.begin());
  taken += std::min(available, wanted);
  return bytes;
}

RestoreVerdict judge(const MftHeads& heads, std::uint32_t cluster_bytes, std::uint32_t record_bytes,
                     const HeadCopies& copies, const std::vector<std::uint8_t>& volume,
                     const std::vector<bool>& readable, const std::vector<std::uint8_t>& file) {
  bool readable_flags[HEAD_COPIES_MAX] = {};
  for (std::size_t index = 0; index < readable.size(); ++index)
    readable_flags[index] = readable[index];
  RestoreSources sources;
  sources.heads = heads;
  sources.cluster_bytes = cluster_bytes;
  sources.record_bytes = record_bytes;
  sources.copies = &copies;
  sources.volume_heads = ByteView(volume.data(), volume.size());
  sources.readable = readable_flags;
  sources.file = ByteView(file.data(), file.size());
  return judge_restore(sources);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < HEADER_BYTES) return 0;
  const std::uint32_t sectors_per_cluster = 1U << (data[0] & 7U);
  const std::uint32_t record_bytes = 512U << ((data[0] >> 3) & 3U);
  const std::uint32_t cluster_bytes = sectors_per_cluster * 512U;
  VolumeGeometry geometry;
  geometry.sectors_per_cluster = sectors_per_cluster;
  geometry.mft_cluster = 64;
  geometry.mft_mirror_cluster = 16;
  const MftHeads heads = mft_heads(geometry, BACKUP_LABELS);
  const std::size_t whole = whole_backup_copies(heads);
  std::int32_t selection = -1;
  if (data[1] != NO_SELECTION) {
    const std::size_t place = data[1] % whole;
    const auto mft_clusters = static_cast<std::size_t>(heads.mft.cluster_count);
    selection = static_cast<std::int32_t>(place < mft_clusters
                                              ? heads.mft.first_cluster + place
                                              : heads.mirror.first_cluster + place - mft_clusters);
  }
  const bool single_image = selection >= 0 && (data[2] & 1U) != 0;
  std::size_t taken = HEADER_BYTES;
  const std::vector<std::uint8_t> volume = bytes_from(data, size, taken, whole * cluster_bytes);
  const std::size_t file_copies = single_image ? 1 : whole;
  const std::vector<std::uint8_t> file = bytes_from(data, size, taken, file_copies * cluster_bytes);
  // The clusters past the input's end could not be read.
  std::vector<bool> readable(whole);
  for (std::size_t index = 0; index < whole; ++index) {
    readable[index] = HEADER_BYTES + (index + 1) * cluster_bytes <= size;
  }

  const HeadCopies copies = restore_head_copies(heads, selection, file_copies);
  if (file_copies < copies.copies_needed) return 0;
  const RestoreVerdict verdict =
      judge(heads, cluster_bytes, record_bytes, copies, volume, readable, file);
  if (verdict.kind != RESTORE_WRITES && verdict.kind != RESTORE_NO_RECORD_SIZE) {
    require(verdict.head < HEAD_COUNT);
    const MftHead& head = head_number(heads, verdict.head);
    require(verdict.record * record_bytes <
            static_cast<std::size_t>(head.cluster_count) * cluster_bytes);
    require(verdict.kind == RESTORE_REPAIR_UNPROVEN || verdict.field != nullptr);
  }

  // The volume's own heads, as a whole backup: nothing changes, all is written.
  std::vector<bool> all_readable(whole, true);
  const HeadCopies own = restore_head_copies(heads, -1, whole);
  const RestoreVerdict itself =
      judge(heads, cluster_bytes, record_bytes, own, volume, all_readable, volume);
  require(itself.kind == RESTORE_WRITES || itself.kind == RESTORE_NO_RECORD_SIZE);
  return 0;
}
