// Copies of the clusters a writing run will write, read before its first
// write, so that a run which cannot read all it will write writes nothing.
// The marking and the restore each make one for their run, sized for the
// clusters they stage. A cluster beyond that size, or one asked for that
// was never staged, is a defect of the caller: the program stops at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run_state.h"

// The most clusters a staging holds: 32 + 8 at one sector per cluster, the
// most the two heads take.
inline constexpr std::size_t STAGED_CLUSTERS_MAX = 64;

struct StagedCluster {
  ClusterNumber cluster;
  std::uint8_t* copy;
};

struct ClusterStaging {
  std::size_t capacity = 0;  // the clusters its run stages
  std::size_t count = 0;
  StagedCluster entries[STAGED_CLUSTERS_MAX] = {};
};

// An empty staging for cluster_count clusters of the volume's size; there
// is one at a time, its copies in one fixed area.
ClusterStaging begin_staging(std::size_t cluster_count);

// Reads the cluster into the staging, once, without a progress line; a
// failure ends the run with the read failure text and the label.
void stage_cluster(ClusterStaging& staging, ClusterNumber cluster, const char* label);

// The copy of a staged cluster, or none when it was not staged.
const std::uint8_t* find_staged_copy(const ClusterStaging& staging, ClusterNumber cluster);

// The copy of a cluster that must have been staged.
const std::uint8_t* staged_copy(const ClusterStaging& staging, ClusterNumber cluster);

// Brings a staged cluster into the cluster buffer with the progress line a
// read of it shows.
void load_staged_cluster(const ClusterStaging& staging, ClusterNumber cluster, const char* label);

// Makes the copy of a staged cluster equal to the cluster buffer just
// written to it, for a later pass over the same cluster.
void restage_written_cluster(ClusterStaging& staging, ClusterNumber cluster);
