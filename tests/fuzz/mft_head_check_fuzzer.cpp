// Arbitrary restore images through the check that they begin with this
// volume's records 0 and 1, with cluster numbers across the whole 64-bit
// range.
//
// Input: the MFT cluster and the mirror cluster, each 8 bytes little-endian,
// then the head. The head is copied into a buffer of its exact size, so a
// read past its end meets AddressSanitizer.
//
// Besides the sanitizers: the head is never changed, and a true answer
// means that the first runs of the two records' unnamed $DATA start at
// exactly the given clusters, as a plain decoder written here reads them.
// That decoder's own LCNs are tried too, so the accepting path is reached
// from the seeds' valid heads and their mutations. The record 0 comparison
// of a restore reads the head as the volume's and as the file's: the head
// never differs from itself, and against its own second half it only has
// to stay inside the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "mft_head_check.h"

namespace {

constexpr std::size_t HEADER_BYTES = 16;

std::uint64_t le(const std::uint8_t* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t index = width; index-- > 0;) value = value << 8 | bytes[index];
  return value;
}

// The first run's LCN of the unnamed $DATA of the record at the start of
// `stored`, after its fixup, checking only what keeps the reads inside the
// record; none when it has none or it is negative.
std::optional<std::uint64_t> first_lcn(const std::uint8_t* stored, std::size_t record_bytes) {
  std::vector<std::uint8_t> record(stored, stored + record_bytes);
  const std::size_t array = le(&record[4], 2);
  if (array + 2 > record_bytes) return std::nullopt;
  for (std::size_t sector = 0; sector < record_bytes / 512; ++sector) {
    const std::size_t end = sector * 512 + 510;
    const std::size_t saved = array + 2 * (sector + 1);
    if (saved + 2 > record_bytes) return std::nullopt;
    if (std::memcmp(&record[end], &stored[array], 2) != 0) return std::nullopt;
    std::memcpy(&record[end], &stored[saved], 2);
  }
  std::size_t offset = le(&record[20], 2);
  while (offset + 16 <= record_bytes) {
    const std::uint64_t type = le(&record[offset], 4);
    const std::uint64_t length = le(&record[offset + 4], 4);
    if (type == 0xFFFFFFFF || length < 16 || length > record_bytes - offset) return std::nullopt;
    if (type == 0x80 && record[offset + 9] == 0) {
      if (length < 34) return std::nullopt;
      const std::size_t pair = offset + le(&record[offset + 32], 2);
      if (pair >= offset + length) return std::nullopt;
      const std::size_t length_bytes = record[pair] & 0x0F;
      const std::size_t lcn_bytes = record[pair] >> 4;
      if (lcn_bytes == 0 || lcn_bytes > 8 || pair + 1 + length_bytes + lcn_bytes > offset + length)
        return std::nullopt;
      const std::uint8_t* lcn = &record[pair + 1 + length_bytes];
      if ((lcn[lcn_bytes - 1] & 0x80) != 0) return std::nullopt;  // negative
      return le(lcn, lcn_bytes);
    }
    offset += length;
  }
  return std::nullopt;
}

struct Clusters {
  std::uint64_t mft;
  std::uint64_t mirror;
};

std::optional<Clusters> decoded_clusters(const std::vector<std::uint8_t>& head) {
  if (head.size() < 32) return std::nullopt;
  const std::size_t record_bytes = le(&head[28], 4);
  if (record_bytes < 512 || record_bytes > 4096 || head.size() / 2 < record_bytes)
    return std::nullopt;
  const auto mft = first_lcn(head.data(), record_bytes);
  const auto mirror = first_lcn(head.data() + record_bytes, record_bytes);
  if (!mft || !mirror) return std::nullopt;
  return Clusters{*mft, *mirror};
}

// A broken promise of the code under test: stop where the sanitizers stop.
void require(bool holds) {
  if (!holds) std::abort();
}

void check(const std::vector<std::uint8_t>& head, const std::uint8_t* original,
           const std::optional<Clusters>& decoded, Clusters clusters) {
  const bool holds = holds_mft_head_records(head, clusters.mft, clusters.mirror);
  require(head.empty() || std::memcmp(head.data(), original, head.size()) == 0);
  if (holds) {
    require(decoded.has_value());
    require(decoded->mft == clusters.mft && decoded->mirror == clusters.mirror);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < HEADER_BYTES) return 0;
  const Clusters given{le(data, 8), le(data + 8, 8)};
  const std::vector<std::uint8_t> head(data + HEADER_BYTES, data + size);
  const std::optional<Clusters> decoded = decoded_clusters(head);
  check(head, data + HEADER_BYTES, decoded, given);
  const ByteView bytes(head.data(), head.size());
  require(record_zero_difference(bytes, bytes) == nullptr);
  (void)record_zero_difference(bytes, bytes.subspan(head.size() / 2));
  if (decoded) {
    check(head, data + HEADER_BYTES, decoded, *decoded);
    check(head, data + HEADER_BYTES, decoded, Clusters{decoded->mirror, decoded->mft});
  }
  return 0;
}
