#include "backup_file.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "cluster_staging.h"
#include "console.h"
#include "little_endian.h"
#include "mft_head_check.h"
#include "mft_heads.h"
#include "ntfs_layout.h"
#include "record_lookup.h"
#include "volume_device.h"

namespace {

// A full backup never exceeds two clusters of the largest size: 32 + 8
// copies of 512 bytes at the smallest, one copy per head from 32 sectors per
// cluster on.
constexpr std::size_t LARGEST_BACKUP_BYTES = std::size_t{2} * CLUSTER_BUFFER_BYTES;
static_assert(LARGEST_BACKUP_BYTES >= largest_heads_bytes());

MftHeads backup_heads() {
  return mft_heads(run_state.geometry, BACKUP_LABELS);
}

bool cluster_in_file(ClusterNumber cluster) {
  return run_state.selected_cluster < 0 || is_selected(run_state.selected_cluster, cluster);
}

// How many copies of the file a restore of this head takes.
std::size_t copies_for(const MftHead& head) {
  std::size_t copies = 0;
  for (const ClusterNumber cluster : head_clusters(head)) {
    if (cluster_in_file(cluster)) ++copies;
  }
  return copies;
}

// The cluster copies a restore will write, read whole before the first
// write, so a short file never leaves the MFT head half restored.
std::uint8_t file_copies[LARGEST_BACKUP_BYTES];

// How the copies in the restore file stand for the clusters of the heads.
// A whole backup has every cluster's copy at its place: the MFT head, then
// the mirror head. A file of just the copies a selection takes (a backup
// made with the same -c<n>) has them from its start.
struct RestoreLayout {
  bool whole = true;
  std::size_t copies = 0;  // whole copies read from the file
};
RestoreLayout layout;

// The copy of the cluster at `index` in the head whose whole-backup copies
// start at head_base; taken counts the copies a selection's file has
// handed out.
std::size_t copy_for(std::size_t head_base, std::size_t index, std::size_t& taken) {
  if (layout.whole) return head_base + index;
  return taken++;
}

// file: the stream a transfer fell short on, or none.
[[noreturn]] void fail_file(const char* text, const char* path, std::FILE* file = nullptr) {
  console_print(text, path);
  platform_explain_failure(path, nullptr, -1, file != nullptr && std::ferror(file) == 0);
  terminate_run(4);
}

// A backup written over the volume, or a restore read from it, would
// destroy it or write it onto itself; a backup in the place of a file that
// another program uses, or of one no backup can be, would destroy that
// file: each is refused before anything is opened for writing.
void refuse_file(FileRefusal refusal, const char* path) {
  switch (refusal) {
    case FILE_USABLE:
      return;
    case FILE_UNREACHABLE:
      fail_file("\ncannot open file '%s'\n", path);
    case FILE_IS_THE_DRIVE:
      console_print("\ncannot use file '%s': it is drive %s itself\n", path,
                    run_state.drive_argument);
      break;
    case FILE_IS_A_DEVICE:
      console_print("\ncannot use file '%s': it is a device, not a file\n", path);
      break;
    case FILE_IN_USE:
      console_print("\ncannot use file '%s': another program holds it open\n", path);
      break;
    case FILE_TOO_LARGE:
      console_print("\ncannot use file '%s': it is larger than any backup\n", path);
      break;
  }
  terminate_run(4);
}

// A selected cluster in neither head gives a backup nothing to save and a
// restore nothing to write: refused before any file is touched.
void refuse_selection_outside_heads(const MftHeads& heads) {
  const std::int32_t selection = run_state.selected_cluster;
  if (selection < 0 || copies_for(heads.mft) + copies_for(heads.mirror) > 0) return;
  console_print("\ncannot use cluster %d: it is no MFT/MFTmir cluster of drive %s\n", selection,
                run_state.drive_argument);
  terminate_run(4);
}

// Below this many bytes from a head's first cluster the copies cannot hold
// both of the first two records, and only the sectors are compared.
constexpr std::size_t HEAD_CHECK_MINIMUM_BYTES = 4096;

// True where a cluster on the volume begins a FILE record in a sector and
// its copy in the file does too.
bool keeps_file_records(const std::uint8_t* on_volume, const std::uint8_t* copy) {
  for (std::size_t sector = 0; sector < run_state.cluster_bytes; sector += SECTOR_BYTES) {
    if (has_file_signature(ByteView(on_volume + sector, SECTOR_BYTES)) &&
        !has_file_signature(ByteView(copy + sector, SECTOR_BYTES))) {
      return false;
    }
  }
  return true;
}

// True when the copies the restore will write belong to this volume's MFT
// head: every cluster they replace keeps its FILE records, and the copies
// from each head's first cluster hold the volume's records 0 ($MFT) and 1
// ($MFTMirr), whose data start at the clusters the boot sector names.
bool copies_fit_volume(const MftHeads& heads, const ClusterStaging& staging) {
  const VolumeGeometry& geometry = run_state.geometry;
  const std::size_t cluster_bytes = run_state.cluster_bytes;
  std::size_t taken = 0;
  std::size_t head_base = 0;
  for (const MftHead& head : {heads.mft, heads.mirror}) {
    const std::size_t first_taken = taken;
    bool writes_first_cluster = false;
    for (const ClusterNumber cluster : head_clusters(head)) {
      if (!cluster_in_file(cluster)) continue;
      const std::size_t index = head_index(head, cluster);
      const std::uint8_t* copy = file_copies + copy_for(head_base, index, taken) * cluster_bytes;
      if (!keeps_file_records(staged_copy(staging, cluster), copy)) return false;
      writes_first_cluster = writes_first_cluster || index == 0;
    }
    // The copies from the head's first cluster on: in a whole backup all of
    // the head's that the file holds, else those the selection took.
    const auto head_copies_max = static_cast<std::size_t>(head.cluster_count);
    const std::size_t first_copy = layout.whole ? head_base : first_taken;
    const std::size_t head_copies = !layout.whole ? taken - first_taken
                                    : layout.copies <= head_base
                                        ? 0
                                        : std::min(head_copies_max, layout.copies - head_base);
    const std::size_t head_bytes = head_copies * cluster_bytes;
    if (writes_first_cluster && head_bytes >= HEAD_CHECK_MINIMUM_BYTES &&
        !holds_mft_head_records(ByteView(file_copies + first_copy * cluster_bytes, head_bytes),
                                geometry.mft_cluster, geometry.mft_mirror_cluster)) {
      return false;
    }
    head_base += head_copies_max;
  }
  return true;
}

// The whole-backup place of the last selected cluster, plus one.
std::size_t copies_through_selection(const MftHeads& heads) {
  std::size_t needed = 0;
  std::size_t head_base = 0;
  for (const MftHead& head : {heads.mft, heads.mirror}) {
    for (const ClusterNumber cluster : head_clusters(head)) {
      if (cluster_in_file(cluster)) needed = head_base + head_index(head, cluster) + 1;
    }
    head_base += static_cast<std::size_t>(head.cluster_count);
  }
  return needed;
}

// Reads the copies in the file, at most as many as a whole backup holds.
// Without a selection every one must be there. With one, a file of just the
// copies the selection takes keeps the meaning of a backup made with it; a
// longer one is a whole backup, which must reach the selected cluster's own
// copy.
void load_file_copies(std::FILE* file, const MftHeads& heads) {
  const std::size_t sectors_per_cluster = run_state.geometry.sectors_per_cluster;
  const std::size_t whole_copies = static_cast<std::size_t>(heads.mft.cluster_count) +
                                   static_cast<std::size_t>(heads.mirror.cluster_count);
  const std::size_t selected_copies = copies_for(heads.mft) + copies_for(heads.mirror);
  const bool selected = run_state.selected_cluster >= 0;
  // A whole backup is read to its end only where a selection must tell the
  // two layouts apart.
  const std::size_t wanted = selected ? whole_copies : selected_copies;
  layout = {};
  while (layout.copies < wanted) {
    std::uint8_t* destination = file_copies + layout.copies * run_state.cluster_bytes;
    if (std::fread(destination, SECTOR_BYTES, sectors_per_cluster, file) != sectors_per_cluster) {
      break;
    }
    ++layout.copies;
  }
  layout.whole = !selected || layout.copies != selected_copies;
  const std::size_t needed =
      selected && layout.whole ? copies_through_selection(heads) : selected_copies;
  if (layout.copies < needed)
    fail_file("\ncannot read from file '%s'\n", run_state.restore_path, file);
}

// The first bytes of the MFT copies in the file, where the file holds the
// copy of the MFT's first cluster: record 0 begins there. Empty otherwise.
ByteView file_mft_start(const MftHead& mft) {
  const std::size_t cluster_bytes = run_state.cluster_bytes;
  if (layout.whole) {
    const std::size_t copies = std::min(layout.copies, static_cast<std::size_t>(mft.cluster_count));
    return {file_copies, copies * cluster_bytes};
  }
  // The MFT's first cluster comes first in the file, when it is selected.
  if (!cluster_in_file(mft.first_cluster)) return {};
  return {file_copies, cluster_bytes};
}

// The first bytes of the volume's MFT, as far as its record 0 reaches (at
// most the largest record): from the clusters read ahead of the writes, or
// read now. A cluster that cannot be read ends them there, and record 0
// then counts as damaged.
ByteView volume_mft_start(const ClusterStaging& staging,
                          std::uint8_t (&bytes)[LARGEST_RECORD_BYTES]) {
  const std::size_t cluster_bytes = run_state.cluster_bytes;
  std::size_t length = 0;
  std::size_t wanted = 1;
  for (ClusterNumber cluster = run_state.geometry.mft_cluster; length < wanted; ++cluster) {
    const std::uint8_t* copy = find_staged_copy(staging, cluster);
    if (copy == nullptr) {
      if (!read_cluster_if_readable(cluster)) break;
      copy = run_state.cluster_buffer;
    }
    const std::size_t count = std::min(cluster_bytes, sizeof bytes - length);
    std::memcpy(bytes + length, copy, count);
    length += count;
    if (wanted == 1) {
      const std::uint32_t record_bytes =
          load_le32(ByteView(bytes, length), RECORD_BYTES_ALLOCATED_AT);
      wanted = record_bytes <= sizeof bytes ? record_bytes : length;
    }
  }
  return {bytes, length};
}

// A backup whose record 0 describes another MFT than the volume's (another
// volume's, or the volume's own before its MFT grew) is refused: written
// back, it would cut off every record past the MFT it describes.
void refuse_another_mft(const MftHead& mft, const ClusterStaging& staging) {
  const ByteView in_file = file_mft_start(mft);
  if (in_file.empty()) return;
  std::uint8_t on_volume[LARGEST_RECORD_BYTES];
  const char* difference = record_zero_difference(volume_mft_start(staging, on_volume), in_file);
  if (difference == nullptr) return;
  console_print("\ncannot restore from file '%s': it holds no MFT/MFTmir of drive %s\n",
                run_state.restore_path, run_state.drive_argument);
  char reason[128];
  std::snprintf(reason, sizeof reason, "its $MFT record differs from drive %s's in the %s",
                run_state.drive_argument, difference);
  platform_explain_refusal(run_state.restore_path, reason);
  terminate_run(4);
}

std::size_t restore_head(const MftHead& head, std::size_t head_base, std::size_t taken) {
  for (const ClusterNumber cluster : head_clusters(head)) {
    if (!cluster_in_file(cluster)) continue;
    std::memcpy(run_state.cluster_buffer,
                file_copies +
                    copy_for(head_base, head_index(head, cluster), taken) * run_state.cluster_bytes,
                run_state.cluster_bytes);
    write_cluster(cluster, head_transfer_label(head, cluster));
  }
  return taken;
}

void back_up_head(std::FILE* file, const MftHead& head) {
  const std::size_t sectors_per_cluster = run_state.geometry.sectors_per_cluster;
  for (const ClusterNumber cluster : head_clusters(head)) {
    // Every cluster of the head is read, also one the selection leaves out.
    read_cluster(cluster, head_transfer_label(head, cluster));
    if (!cluster_in_file(cluster)) continue;
    if (std::fwrite(run_state.cluster_buffer, SECTOR_BYTES, sectors_per_cluster, file) !=
        sectors_per_cluster) {
      fail_file("\ncannot write to file '%s'\n", run_state.backup_path, file);
    }
  }
}

}  // namespace

void run_backup() {
  const char* path = run_state.backup_path;
  const MftHeads heads = backup_heads();
  refuse_selection_outside_heads(heads);
  refuse_file(platform_resolve_backup_target(run_state.device_handle, run_state.device_path, path,
                                             LARGEST_BACKUP_BYTES),
              path);
  // A new file is written beside the old one and takes its place only when
  // complete and on the disk; from its creation on an interruption waits,
  // so that every ending removes it and leaves the old backup as it was.
  std::FILE* file =
      platform_create_backup_file(run_state.backup_temporary, sizeof run_state.backup_temporary);
  if (file == nullptr) fail_file("\ncannot open file '%s'\n", path);
  run_state.backup_stream = file;
  for (const MftHead& head : {heads.mft, heads.mirror}) back_up_head(file, head);
  // Success is reported only for copies that reached the file and the disk:
  // a full disk may fail only when the stream's buffer is flushed.
  const bool flushed = std::fflush(file) == 0;
  const bool synced = flushed && platform_sync_file(file);
  run_state.backup_stream = nullptr;
  const bool closed = std::fclose(file) == 0;
  if (!flushed || !synced || !closed) fail_file("\ncannot write to file '%s'\n", path);
  if (run_state.backup_temporary[0] != '\0') {
    if (!platform_replace_file(run_state.backup_temporary)) {
      fail_file("\ncannot write to file '%s'\n", path);
    }
    run_state.backup_temporary[0] = '\0';
  }
  console_print("\nThe MFT/MFTmir is succesfully written to file '%s'.\n\n", path);
  platform_release_interruptions();
}

void run_restore() {
  const char* path = run_state.restore_path;
  const MftHeads heads = backup_heads();
  refuse_selection_outside_heads(heads);
  refuse_file(platform_check_restore_file(run_state.device_handle, run_state.device_path, path),
              path);
  std::FILE* file = platform_open_restore_file(path);
  if (file == nullptr) fail_file("\ncannot open file '%s'\n", path);
  load_file_copies(file, heads);
  std::fclose(file);
  // Every cluster the restore writes is read first: a volume cut short is
  // not half restored, and the copies are checked against what it holds.
  ClusterStaging staging = begin_staging(copies_for(heads.mft) + copies_for(heads.mirror));
  for (const MftHead& head : {heads.mft, heads.mirror}) {
    for (const ClusterNumber cluster : head_clusters(head)) {
      if (cluster_in_file(cluster))
        stage_cluster(staging, cluster, head_transfer_label(head, cluster));
    }
  }
  if (!copies_fit_volume(heads, staging)) {
    console_print("\ncannot restore from file '%s': it holds no MFT/MFTmir of drive %s\n", path,
                  run_state.drive_argument);
    terminate_run(4);
  }
  refuse_another_mft(heads.mft, staging);
  platform_hold_interruptions();
  std::size_t taken = 0;
  std::size_t head_base = 0;
  for (const MftHead& head : {heads.mft, heads.mirror}) {
    taken = restore_head(head, head_base, taken);
    head_base += static_cast<std::size_t>(head.cluster_count);
  }
  console_print("\nThe MFT/MFTmir is succesfully restored from the file '%s'.\n\n", path);
  platform_release_interruptions();
}
