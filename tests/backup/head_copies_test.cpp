// Which copy in a backup file stands for which cluster of the heads, in
// process: a whole backup, a file made with -c<n>, a whole backup restored
// with -c<n>, files of other lengths, at every cluster size the tool takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "head_copies.h"
#include "mft_heads.h"

namespace {

// The MFT at cluster 64 and the mirror at cluster 16: apart at every size.
constexpr ClusterNumber MFT = 64;
constexpr ClusterNumber MIRROR = 16;

MftHeads heads_at(std::uint32_t sectors_per_cluster, ClusterNumber mft = MFT,
                  ClusterNumber mirror = MIRROR) {
  VolumeGeometry geometry;
  geometry.sectors_per_cluster = sectors_per_cluster;
  geometry.mft_cluster = mft;
  geometry.mft_mirror_cluster = mirror;
  return mft_heads(geometry, BACKUP_LABELS);
}

std::string describe(const HeadCopies& copies) {
  std::string text = copies.whole_layout ? "whole" : "selection";
  for (std::size_t entry = 0; entry < copies.count; ++entry) {
    const HeadCopy& copy = copies.copies[entry];
    text += " " + std::to_string(copy.cluster) + (copy.head == MFT_HEAD ? "M" : "m") +
            std::to_string(copy.index) + "<-" + std::to_string(copy.copy);
  }
  return text + " needs " + std::to_string(copies.copies_needed);
}

// Every cluster of both heads, each at its place, the MFT's first; at
// 512 bytes 32 + 8 copies, from 16 KiB on one or two and one.
TEST(HeadCopies, AWholeBackupHoldsEveryClusterAtItsPlace) {
  for (std::uint32_t sectors = 1; sectors <= 128; sectors *= 2) {
    SCOPED_TRACE(std::to_string(sectors) + " sectors per cluster");
    const MftHeads heads = heads_at(sectors);
    const std::size_t mft_count = 31 / sectors + 1;
    const std::size_t mirror_count = 7 / sectors + 1;
    ASSERT_EQ(whole_backup_copies(heads), mft_count + mirror_count);
    for (const HeadCopies& copies : {backup_head_copies(heads, -1),
                                     restore_head_copies(heads, -1, mft_count + mirror_count)}) {
      EXPECT_TRUE(copies.whole_layout);
      ASSERT_EQ(copies.count, mft_count + mirror_count);
      EXPECT_EQ(copies.copies_needed, mft_count + mirror_count);
      for (std::size_t entry = 0; entry < copies.count; ++entry) {
        const HeadCopy& copy = copies.copies[entry];
        const bool in_mft = entry < mft_count;
        const std::size_t index = in_mft ? entry : entry - mft_count;
        EXPECT_EQ(copy.head, in_mft ? MFT_HEAD : MIRROR_HEAD) << entry;
        EXPECT_EQ(copy.index, index) << entry;
        EXPECT_EQ(copy.cluster, (in_mft ? MFT : MIRROR) + index) << entry;
        EXPECT_EQ(copy.copy, entry) << entry;
        std::size_t place = 0;
        EXPECT_TRUE(file_copy_of(copies, copy.head, copy.index, place));
        EXPECT_EQ(place, entry);
      }
      std::size_t place = 0;
      EXPECT_FALSE(file_copy_of(copies, MIRROR_HEAD, mirror_count, place));
    }
    // A file cut short still maps every cluster and needs them all; the
    // copies it lacks are not there to read.
    const HeadCopies short_file = restore_head_copies(heads, -1, 1);
    EXPECT_EQ(short_file.copies_needed, mft_count + mirror_count);
    std::size_t place = 0;
    EXPECT_TRUE(file_copy_of(short_file, MFT_HEAD, 0, place));
    EXPECT_FALSE(file_copy_of(short_file, MIRROR_HEAD, 0, place));
  }
}

struct SelectionCase {
  std::uint32_t sectors_per_cluster;
  std::int32_t selection;
  std::size_t file_copies;  // the copies in the restore's file
  std::string backup;       // what a backup with the selection saves
  std::string restore;      // what the restore writes, from which copy
};

// A backup with -c<n> saves that cluster's copy alone; a restore with it
// takes a file of exactly those copies as such a backup, and any other as
// a whole backup, from which it needs the copy at the cluster's place.
TEST(HeadCopies, ASelectionTakesItsOwnCopy) {
  const std::vector<SelectionCase> cases = {
      // 512 bytes: MFT 64..95 (copies 0..31), mirror 16..23 (32..39).
      {1, 65, 40, "selection 65M1<-0 needs 1", "whole 65M1<-1 needs 2"},
      {1, 65, 1, "selection 65M1<-0 needs 1", "selection 65M1<-0 needs 1"},
      {1, 65, 2, "selection 65M1<-0 needs 1", "whole 65M1<-1 needs 2"},
      {1, 65, 0, "selection 65M1<-0 needs 1", "whole 65M1<-1 needs 2"},
      {1, 23, 40, "selection 23m7<-0 needs 1", "whole 23m7<-39 needs 40"},
      {1, 23, 1, "selection 23m7<-0 needs 1", "selection 23m7<-0 needs 1"},
      {1, 23, 39, "selection 23m7<-0 needs 1", "whole 23m7<-39 needs 40"},
      // 4 KiB: MFT 64..67 (copies 0..3), mirror 16 (4).
      {8, 67, 5, "selection 67M3<-0 needs 1", "whole 67M3<-3 needs 4"},
      {8, 67, 1, "selection 67M3<-0 needs 1", "selection 67M3<-0 needs 1"},
      {8, 16, 5, "selection 16m0<-0 needs 1", "whole 16m0<-4 needs 5"},
      {8, 16, 1, "selection 16m0<-0 needs 1", "selection 16m0<-0 needs 1"},
      // In neither head: nothing to save or write (the run refuses it first).
      {8, 68, 5, "selection needs 0", "whole needs 0"},
      {8, 0, 0, "selection needs 0", "selection needs 0"},
      // 64 KiB: one cluster each.
      {128, 64, 2, "selection 64M0<-0 needs 1", "whole 64M0<-0 needs 1"},
      {128, 64, 1, "selection 64M0<-0 needs 1", "selection 64M0<-0 needs 1"},
      {128, 16, 2, "selection 16m0<-0 needs 1", "whole 16m0<-1 needs 2"},
      {128, 16, 1, "selection 16m0<-0 needs 1", "selection 16m0<-0 needs 1"},
      // No selection: the whole heads, whatever the file's length.
      {128, -1, 1, "whole 64M0<-0 16m0<-1 needs 2", "whole 64M0<-0 16m0<-1 needs 2"},
      {128, -7, 2, "whole 64M0<-0 16m0<-1 needs 2", "whole 64M0<-0 16m0<-1 needs 2"},
  };
  for (const SelectionCase& selection : cases) {
    SCOPED_TRACE(std::to_string(selection.sectors_per_cluster) + " sectors, -c" +
                 std::to_string(selection.selection) + ", " +
                 std::to_string(selection.file_copies) + " copies");
    const MftHeads heads = heads_at(selection.sectors_per_cluster);
    EXPECT_EQ(describe(backup_head_copies(heads, selection.selection)), selection.backup);
    EXPECT_EQ(describe(restore_head_copies(heads, selection.selection, selection.file_copies)),
              selection.restore);
  }
}

// Where the file holds a cluster the restore does not write: a whole
// backup holds them all, a selection's file only its own.
TEST(HeadCopies, TheFileHoldsWhatItsLayoutHolds) {
  const MftHeads heads = heads_at(8);
  std::size_t place = 0;
  const HeadCopies whole = restore_head_copies(heads, 66, 5);
  EXPECT_TRUE(file_copy_of(whole, MFT_HEAD, 0, place));
  EXPECT_EQ(place, 0U);
  EXPECT_TRUE(file_copy_of(whole, MIRROR_HEAD, 0, place));
  EXPECT_EQ(place, 4U);
  const HeadCopies selected = restore_head_copies(heads, 66, 1);
  EXPECT_FALSE(file_copy_of(selected, MFT_HEAD, 0, place));
  EXPECT_TRUE(file_copy_of(selected, MFT_HEAD, 2, place));
  EXPECT_EQ(place, 0U);
  EXPECT_FALSE(file_copy_of(selected, MIRROR_HEAD, 0, place));
}

// A boot sector that puts both heads at one cluster: a selection of it
// lies in both, and a backup holds its copy once for each.
TEST(HeadCopies, HeadsAtOneClusterHoldTheSelectionTwice) {
  const MftHeads heads = heads_at(8, 16, 16);
  EXPECT_EQ(describe(backup_head_copies(heads, 16)), "selection 16M0<-0 16m0<-1 needs 2");
  EXPECT_EQ(describe(restore_head_copies(heads, 16, 2)), "selection 16M0<-0 16m0<-1 needs 2");
  EXPECT_EQ(describe(restore_head_copies(heads, 16, 5)), "whole 16M0<-0 16m0<-4 needs 5");
}

}  // namespace
