#include "head_copies.h"

namespace {

// A selection is widened with its sign: a negative one selects nothing.
bool selects(std::int32_t selected_cluster, ClusterNumber cluster) {
  return selected_cluster >= 0 && static_cast<ClusterNumber>(selected_cluster) == cluster;
}

}  // namespace

std::size_t whole_backup_copies(const MftHeads& heads) {
  return static_cast<std::size_t>(heads.mft.cluster_count) +
         static_cast<std::size_t>(heads.mirror.cluster_count);
}

HeadCopies backup_head_copies(const MftHeads& heads, std::int32_t selected_cluster) {
  HeadCopies map;
  map.whole_layout = selected_cluster < 0;
  map.head_start[MFT_HEAD] = 0;
  map.head_start[MIRROR_HEAD] = static_cast<std::size_t>(heads.mft.cluster_count);
  for (std::size_t head = 0; head < HEAD_COUNT; ++head) {
    for (const ClusterNumber cluster : head_clusters(head_number(heads, head))) {
      if (!map.whole_layout && !selects(selected_cluster, cluster)) continue;
      map.copies[map.count] = {head, head_index(head_number(heads, head), cluster), cluster,
                               map.count};
      ++map.count;
    }
  }
  map.file_copies = map.count;
  map.copies_needed = map.count;
  return map;
}

HeadCopies restore_head_copies(const MftHeads& heads, std::int32_t selected_cluster,
                               std::size_t file_copies) {
  HeadCopies map = backup_head_copies(heads, selected_cluster);
  map.file_copies = file_copies;
  // A file of just the selection's copies, or no selection at all: the
  // copies lie in the order the backup wrote them.
  if (map.whole_layout || file_copies == map.count) return map;
  // Any other file with a selection is a whole backup, which must reach the
  // selected cluster's own copy.
  map.whole_layout = true;
  map.copies_needed = 0;
  for (std::size_t entry = 0; entry < map.count; ++entry) {
    HeadCopy& copy = map.copies[entry];
    copy.copy = map.head_start[copy.head] + copy.index;
    if (copy.copy + 1 > map.copies_needed) map.copies_needed = copy.copy + 1;
  }
  return map;
}

bool file_copy_of(const HeadCopies& copies, std::size_t head, std::size_t index,
                  std::size_t& copy) {
  if (copies.whole_layout) {
    copy = copies.head_start[head] + index;
    return copy < copies.file_copies;
  }
  for (std::size_t entry = 0; entry < copies.count; ++entry) {
    if (copies.copies[entry].head == head && copies.copies[entry].index == index) {
      copy = copies.copies[entry].copy;
      return copy < copies.file_copies;
    }
  }
  return false;
}
