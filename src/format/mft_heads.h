// The heads of the MFT and of its mirror: the first clusters the detection,
// the marking, the backup and the restore reach, in whole clusters. Each head
// is built here, from the geometry, and carries the label its transfers show.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs_layout.h"
#include "volume_geometry.h"

// The head of the MFT: at least its first 32 sectors (16 KiB), rounded up
// to whole clusters.
constexpr std::int32_t mft_head_clusters(std::uint32_t sectors_per_cluster) {
  return static_cast<std::int32_t>(31 / sectors_per_cluster + 1);
}

// The head of the mirror: at least its first 8 sectors, which hold the first
// four 1,024-byte records, $Volume among them.
constexpr std::int32_t mirror_head_clusters(std::uint32_t sectors_per_cluster) {
  return static_cast<std::int32_t>(7 / sectors_per_cluster + 1);
}

constexpr std::size_t heads_clusters(std::uint32_t sectors_per_cluster) {
  return static_cast<std::size_t>(mft_head_clusters(sectors_per_cluster)) +
         static_cast<std::size_t>(mirror_head_clusters(sectors_per_cluster));
}

// The most clusters, and the most bytes, the two heads take together at any
// cluster size the tool accepts (a power of two, 1 to 128 sectors): what a
// buffer holding both heads must hold.
constexpr std::size_t largest_heads_clusters() {
  std::size_t most = 0;
  for (std::uint32_t sectors = 1; sectors * SECTOR_BYTES <= LARGEST_CLUSTER_BYTES; sectors *= 2) {
    const std::size_t clusters = heads_clusters(sectors);
    if (clusters > most) most = clusters;
  }
  return most;
}

constexpr std::size_t largest_heads_bytes() {
  std::size_t most = 0;
  for (std::uint32_t sectors = 1; sectors * SECTOR_BYTES <= LARGEST_CLUSTER_BYTES; sectors *= 2) {
    const std::size_t bytes = heads_clusters(sectors) * sectors * SECTOR_BYTES;
    if (bytes > most) most = bytes;
  }
  return most;
}

// One head: its label, its first cluster and how many clusters it has.
struct MftHead {
  const char* label;
  ClusterNumber first_cluster;
  std::int32_t cluster_count;
};

// The clusters of a head, first to last, for a range-for.
struct HeadClusterIterator {
  ClusterNumber cluster;
  ClusterNumber operator*() const { return cluster; }
  HeadClusterIterator& operator++() {
    ++cluster;
    return *this;
  }
  bool operator!=(const HeadClusterIterator& other) const { return cluster != other.cluster; }
};

struct HeadClusters {
  ClusterNumber first;
  ClusterNumber past_last;
  HeadClusterIterator begin() const { return {first}; }
  HeadClusterIterator end() const { return {past_last}; }
};

inline HeadClusters head_clusters(const MftHead& head) {
  return {head.first_cluster, head.first_cluster + static_cast<ClusterNumber>(head.cluster_count)};
}

// Where a cluster of the head lies in it, counted from its first cluster.
inline std::size_t head_index(const MftHead& head, ClusterNumber cluster) {
  return static_cast<std::size_t>(cluster - head.first_cluster);
}

// The labels the heads show; the marking and the backup name the mirror
// differently.
struct HeadLabels {
  const char* mft;
  const char* mirror;
};
inline constexpr HeadLabels MARKING_LABELS = {"MFT", "MFTmirr"};
inline constexpr HeadLabels BACKUP_LABELS = {"MFT", "MFTmir"};

// Both heads of a volume, the MFT's first (the order of every pass and of
// a backup file).
struct MftHeads {
  MftHead mft;
  MftHead mirror;
};

inline MftHeads mft_heads(const VolumeGeometry& geometry, const HeadLabels& labels) {
  return {{labels.mft, geometry.mft_cluster, mft_head_clusters(geometry.sectors_per_cluster)},
          {labels.mirror, geometry.mft_mirror_cluster,
           mirror_head_clusters(geometry.sectors_per_cluster)}};
}
