// Which copy in a backup file stands for which cluster of the heads. A
// whole backup holds every cluster's copy at its place: the MFT head's, then
// the mirror head's. A backup made with -c<n> holds just the selected
// cluster's copy, once for each head it lies in. A restore takes a file of
// exactly the copies the selection takes for such a backup, and any other
// file for a whole one. The backup, the restore, and the restore's
// judgement of the records it writes all read this one map.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mft_heads.h"

// The heads in the order of a backup file, by number.
inline constexpr std::size_t MFT_HEAD = 0;
inline constexpr std::size_t MIRROR_HEAD = 1;
inline constexpr std::size_t HEAD_COUNT = 2;

inline const MftHead& head_number(const MftHeads& heads, std::size_t head) {
  return head == MFT_HEAD ? heads.mft : heads.mirror;
}

// One cluster the file holds a copy of: its head, its place in the head
// (from the head's first cluster), its number, and where its copy lies in
// the file (in copies, from the file's start).
struct HeadCopy {
  std::size_t head;
  std::size_t index;
  ClusterNumber cluster;
  std::size_t copy;
};

inline constexpr std::size_t HEAD_COPIES_MAX = largest_heads_clusters();

struct HeadCopies {
  // The copies are at their places in a whole backup (else the selection's
  // copies follow each other from the file's start).
  bool whole_layout = true;
  // The clusters a backup saves, or a restore writes, in file order.
  std::size_t count = 0;
  HeadCopy copies[HEAD_COPIES_MAX] = {};
  // A restore: the whole copies the file holds, and the fewest it must hold
  // to give every cluster in `copies` its copy.
  std::size_t file_copies = 0;
  std::size_t copies_needed = 0;
  // The place in a whole backup of each head's first cluster's copy.
  std::size_t head_start[HEAD_COUNT] = {};
};

// The copies a whole backup of the heads holds.
std::size_t whole_backup_copies(const MftHeads& heads);

// The clusters a backup saves: every cluster of both heads, or with a
// selection (a cluster number of 0 or more) only that one.
HeadCopies backup_head_copies(const MftHeads& heads, std::int32_t selected_cluster);

// The clusters a restore writes from a file of file_copies whole copies,
// and the copy each one takes.
HeadCopies restore_head_copies(const MftHeads& heads, std::int32_t selected_cluster,
                               std::size_t file_copies);

// Where the file holds the copy of a head's cluster, whether or not the
// restore writes it; false when it holds none.
bool file_copy_of(const HeadCopies& copies, std::size_t head, std::size_t index, std::size_t& copy);
