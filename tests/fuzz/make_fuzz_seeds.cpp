// make_fuzz_seeds <corpus directory>: writes the seed corpus of the fuzz
// targets from the fixture volumes (mkntfs volumes converted to the NT 4
// layout, and a synthetic one). The seeds in the repository were made with
// it; run it again only to renew them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ntfs_converter.h"
#include "synthetic_volume.h"

namespace fixtures = keldravon::fixtures;

namespace {

bool write_seed(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  if (!stream) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return static_cast<bool>(stream);
}

// Header of the cluster target: sectors per cluster, display bits, record
// sector and attribute type selections, cluster number.
std::vector<std::uint8_t> cluster_header(std::uint32_t sectors_per_cluster, std::uint8_t bits,
                                         std::uint8_t record_sector, std::uint8_t attribute_type,
                                         std::uint64_t cluster) {
  std::vector<std::uint8_t> header = {static_cast<std::uint8_t>(sectors_per_cluster - 1), bits,
                                      record_sector, attribute_type};
  for (int shift = 0; shift < 32; shift += 8)
    header.push_back(static_cast<std::uint8_t>(cluster >> shift));
  return header;
}

// Header of the head-check target: the MFT and mirror clusters.
std::vector<std::uint8_t> clusters_header(std::uint64_t mft, std::uint64_t mirror) {
  std::vector<std::uint8_t> header;
  for (const std::uint64_t cluster : {mft, mirror}) {
    for (int shift = 0; shift < 64; shift += 8)
      header.push_back(static_cast<std::uint8_t>(cluster >> shift));
  }
  return header;
}

std::vector<std::uint8_t> joined(std::vector<std::uint8_t> first,
                                 const std::vector<std::uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <corpus directory>\n");
    return 2;
  }
  const std::string corpus = argv[1];
  const std::string boot = corpus + "/boot_sector/";
  const std::string records = corpus + "/cluster_records/";
  const std::string heads = corpus + "/mft_head_check/";
  const std::string scratch = "/tmp/make_fuzz_seeds.img";

  struct Seed {
    std::uint32_t cluster_bytes;
    std::uint8_t bits;
  };
  // 1 and 2 sectors per cluster put $Volume (record 3, MFT sectors 6 and 7)
  // into a later cluster of the MFT; 8 holds records 0 to 3 in one cluster.
  for (const Seed seed : {Seed{512, 0x00}, Seed{1024, 0x3F}, Seed{4096, 0x26}}) {
    if (!fixtures::make_mkntfs_volume(scratch, seed.cluster_bytes) ||
        !fixtures::convert_to_nt4_layout(scratch)) {
      return 1;
    }
    const auto sector = fixtures::read_bytes_at(scratch, 0, fixtures::SECTOR_BYTES);
    if (!sector) return 1;
    const std::uint32_t spc = seed.cluster_bytes / fixtures::SECTOR_BYTES;
    const std::uint64_t mft = fixtures::get_le64(*sector, fixtures::BOOT_MFT_CLUSTER);
    const std::uint64_t cluster = mft + 6 / spc;
    const auto bytes =
        fixtures::read_bytes_at(scratch, cluster * seed.cluster_bytes, seed.cluster_bytes);
    if (!bytes) return 1;
    const std::string name = "mkntfs-" + std::to_string(seed.cluster_bytes);
    std::vector<std::uint8_t> boot_seed = *sector;
    if (seed.bits != 0) boot_seed.push_back(1);  // with -v
    if (!write_seed(boot + name, boot_seed) ||
        !write_seed(records + name,
                    joined(cluster_header(spc, seed.bits, 6 % spc, 0x30, cluster), *bytes))) {
      return 1;
    }
    // The MFT head and the mirror head a backup of this volume holds.
    const std::uint64_t mirror = fixtures::get_le64(*sector, fixtures::BOOT_MFT_MIRROR_CLUSTER);
    const auto mft_head = fixtures::read_bytes_at(scratch, mft * seed.cluster_bytes,
                                                  std::size_t{31 / spc + 1} * seed.cluster_bytes);
    const auto mirror_head = fixtures::read_bytes_at(scratch, mirror * seed.cluster_bytes,
                                                     std::size_t{7 / spc + 1} * seed.cluster_bytes);
    if (!mft_head || !mirror_head ||
        !write_seed(heads + name + "-mft-head", joined(clusters_header(mft, mirror), *mft_head)) ||
        !write_seed(heads + name + "-mirror-head",
                    joined(clusters_header(mft, mirror), *mirror_head))) {
      return 1;
    }
  }

  // The $Volume record alone, repeated over a 64 KiB cluster: a record in
  // the cluster's last sector.
  fixtures::SyntheticVolume volume;
  volume.boot.sectors_per_cluster = 128;
  volume.volume_signature = {1, 2, 0};
  const std::vector<std::uint8_t> record = fixtures::synthetic_record(volume, 3);
  if (!write_seed(records + "synthetic-volume-record-64k",
                  joined(cluster_header(128, 0x1F, 126, 0x70, 1), record))) {
    return 1;
  }
  // Records 0 and 1 alone, of a synthetic volume with 4 KiB clusters.
  fixtures::SyntheticVolume small;
  const fixtures::BootSectorFields placed = fixtures::resolve_boot_fields(small);
  if (!write_seed(heads + "synthetic-records-0-1",
                  joined(joined(clusters_header(placed.mft_cluster, placed.mft_mirror_cluster),
                                fixtures::synthetic_record(small, 0)),
                         fixtures::synthetic_record(small, 1)))) {
    return 1;
  }
  // The restore's judgement: a synthetic volume's heads and its own backup,
  // and the same with record 5 damaged on the volume, at 512, 4,096 and
  // 65,536-byte clusters (1,024-byte records).
  const std::string judged = corpus + "/restore_judgement/";
  for (const unsigned shift : {0U, 3U, 7U}) {
    fixtures::SyntheticVolume judged_volume;
    judged_volume.boot.sectors_per_cluster = static_cast<std::uint8_t>(1U << shift);
    const std::size_t cluster_bytes = std::size_t{512} << shift;
    const std::size_t mft_bytes = (31 / (std::size_t{1} << shift) + 1) * cluster_bytes;
    const std::size_t mirror_bytes = (7 / (std::size_t{1} << shift) + 1) * cluster_bytes;
    std::vector<std::uint8_t> whole(mft_bytes + mirror_bytes, 0);
    for (std::uint32_t index = 0; index < judged_volume.mft_record_count; ++index) {
      const std::vector<std::uint8_t> stored = fixtures::synthetic_record(judged_volume, index);
      if (index * stored.size() < mft_bytes)
        std::copy(stored.begin(), stored.end(),
                  whole.begin() + static_cast<std::ptrdiff_t>(index * stored.size()));
      if (index < judged_volume.mirror_record_count && index * stored.size() < mirror_bytes) {
        std::copy(stored.begin(), stored.end(),
                  whole.begin() + static_cast<std::ptrdiff_t>(mft_bytes + index * stored.size()));
      }
    }
    std::vector<std::uint8_t> damaged = whole;
    damaged[5 * 1024 + 1022] ^= 0x55;
    const std::vector<std::uint8_t> header = {static_cast<std::uint8_t>(shift | 1U << 3), 0xFF, 0};
    const std::string name = "synthetic-" + std::to_string(cluster_bytes);
    if (!write_seed(judged + name, joined(joined(header, whole), whole)) ||
        !write_seed(judged + name + "-damaged-record-5", joined(joined(header, damaged), whole))) {
      return 1;
    }
  }
  const auto sector = fixtures::make_boot_sector(fixtures::resolve_boot_fields(volume));
  if (!write_seed(boot + "synthetic-64k", std::vector<std::uint8_t>(sector.begin(), sector.end())))
    return 1;
  std::remove(scratch.c_str());
  return 0;
}
