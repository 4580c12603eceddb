// The staged copies live in one fixed area: at most two heads of 64 KiB.
#include "cluster_staging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mft_heads.h"
#include "volume_device.h"

namespace {

constexpr std::size_t STAGING_BYTES = std::size_t{2} * CLUSTER_BUFFER_BYTES;
// Both limits are tied to the largest heads, so heads that outgrow the bytes or the entries stop
// the build instead of a run.
static_assert(STAGING_BYTES >= largest_heads_bytes() &&
              STAGED_CLUSTERS_MAX >= largest_heads_clusters());

// Every staging shares these bytes: after a second begin_staging, stage_cluster overwrites copies
// that the earlier staging's entries still point to.
alignas(4096) std::uint8_t staging_area[STAGING_BYTES];

// A caller asked for what its own staging cannot hold: no user's doing, so
// no message of the tool and no ending of a run.
[[noreturn]] void staging_defect(const char* what) {
  std::fprintf(stderr, "keldravon: defect in the cluster staging: %s\n", what);
  std::abort();
}

const StagedCluster* find_entry(const ClusterStaging& staging, ClusterNumber cluster) {
  for (std::size_t index = 0; index < staging.count; ++index) {
    if (staging.entries[index].cluster == cluster) return &staging.entries[index];
  }
  return nullptr;
}

}  // namespace

ClusterStaging begin_staging(std::size_t cluster_count) {
  // Needs cluster_bytes already set, as it decides which limit is met first: at 65536 bytes two
  // clusters fill the area, while at 512 bytes 64 entries take only 32 KiB.
  if (cluster_count > STAGED_CLUSTERS_MAX ||
      cluster_count * run_state.cluster_bytes > STAGING_BYTES) {
    staging_defect("more clusters than the staging area holds");
  }
  ClusterStaging staging;
  staging.capacity = cluster_count;
  return staging;
}

void stage_cluster(ClusterStaging& staging, ClusterNumber cluster, const char* label) {
  // Comes before the capacity check, so a repeated cluster is accepted even when the staging is
  // full, and keeps its first copy.
  if (find_entry(staging, cluster) != nullptr) return;
  if (staging.count == staging.capacity) staging_defect("a cluster beyond the staging's size");
  read_cluster_for_later(cluster, label);
  // Copies lie in staging order: with 4096-byte clusters the third goes to byte 8192. The count
  // grows only once the copy is filled.
  std::uint8_t* copy = staging_area + staging.count * run_state.cluster_bytes;
  std::memcpy(copy, run_state.cluster_buffer, run_state.cluster_bytes);
  staging.entries[staging.count++] = {cluster, copy};
}

const std::uint8_t* find_staged_copy(const ClusterStaging& staging, ClusterNumber cluster) {
  const StagedCluster* entry = find_entry(staging, cluster);
  return entry != nullptr ? entry->copy : nullptr;
}

const std::uint8_t* staged_copy(const ClusterStaging& staging, ClusterNumber cluster) {
  const std::uint8_t* copy = find_staged_copy(staging, cluster);
  if (copy == nullptr) staging_defect("a cluster that was never staged");
  return copy;
}

void load_staged_cluster(const ClusterStaging& staging, ClusterNumber cluster, const char* label) {
  // Looked up first, so a cluster that was never staged stops the program before a progress line
  // appears.
  const std::uint8_t* copy = staged_copy(staging, cluster);
  show_read_progress(cluster, label);
  std::memcpy(run_state.cluster_buffer, copy, run_state.cluster_bytes);
}

void restage_written_cluster(ClusterStaging& staging, ClusterNumber cluster) {
  for (std::size_t index = 0; index < staging.count; ++index) {
    if (staging.entries[index].cluster == cluster) {
      // Overwritten in place, so pointers already handed out by staged_copy see the new bytes.
      std::memcpy(staging.entries[index].copy, run_state.cluster_buffer, run_state.cluster_bytes);
      return;
    }
  }
  staging_defect("a cluster that was never staged");
}
