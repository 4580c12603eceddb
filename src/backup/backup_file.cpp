#include "backup_file.h"

#include <cstdio>
#include <cstring>

#include "cluster_staging.h"
#include "console.h"
#include "head_copies.h"
#include "little_endian.h"
#include "mft_heads.h"
#include "ntfs_layout.h"
#include "restore_judgement.h"
#include "volume_device.h"
#include "volume_geometry.h"

namespace {

// A full backup never exceeds two clusters of the largest size: 32 + 8
// copies of 512 bytes at the smallest, one copy per head from 32 sectors per
// cluster on.
constexpr std::size_t LARGEST_BACKUP_BYTES = std::size_t{2} * CLUSTER_BUFFER_BYTES;
static_assert(LARGEST_BACKUP_BYTES >= largest_heads_bytes());

MftHeads backup_heads() {
  return mft_heads(run_state.geometry, BACKUP_LABELS);
}

// The copies a restore reads, read whole before the first write, so a
// short file never leaves the MFT head half restored; and the volume's
// clusters of both heads as they are before it, laid out as a whole backup.
std::uint8_t file_copies[LARGEST_BACKUP_BYTES];
std::uint8_t volume_heads[LARGEST_BACKUP_BYTES];
bool volume_cluster_readable[HEAD_COPIES_MAX];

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
  if (selection < 0 || backup_head_copies(heads, selection).count > 0) return;
  console_print("\ncannot use cluster %d: it is no MFT/MFTmir cluster of drive %s\n", selection,
                run_state.drive_argument);
  terminate_run(4);
}

// Reads the copies in the file, at most as many as a whole backup holds,
// and maps them onto the clusters the restore writes; a file that lacks a
// copy the restore needs writes nothing.
HeadCopies load_file_copies(std::FILE* file, const MftHeads& heads) {
  const std::size_t sectors_per_cluster = run_state.geometry.sectors_per_cluster;
  const std::size_t whole = whole_backup_copies(heads);
  std::size_t read = 0;
  while (read < whole) {
    std::uint8_t* destination = file_copies + read * run_state.cluster_bytes;
    if (std::fread(destination, SECTOR_BYTES, sectors_per_cluster, file) != sectors_per_cluster) {
      break;
    }
    ++read;
  }
  const HeadCopies copies = restore_head_copies(heads, run_state.selected_cluster, read);
  if (read < copies.copies_needed)
    fail_file("\ncannot read from file '%s'\n", run_state.restore_path, file);
  return copies;
}

// The volume's clusters of both heads: those the restore writes from the
// staging, the others read now, silently; one that cannot be read is only
// marked so.
void load_volume_heads(const MftHeads& heads, const HeadCopies& copies,
                       const ClusterStaging& staging) {
  const std::size_t cluster_bytes = run_state.cluster_bytes;
  for (std::size_t head = 0; head < HEAD_COUNT; ++head) {
    const MftHead& in_head = head_number(heads, head);
    for (const ClusterNumber cluster : head_clusters(in_head)) {
      const std::size_t place = copies.head_start[head] + head_index(in_head, cluster);
      const std::uint8_t* copy = find_staged_copy(staging, cluster);
      if (copy == nullptr && read_cluster_if_readable(cluster)) copy = run_state.cluster_buffer;
      volume_cluster_readable[place] = copy != nullptr;
      if (copy != nullptr) std::memcpy(volume_heads + place * cluster_bytes, copy, cluster_bytes);
    }
  }
}

// The reason a judgement refuses the restore, in plain words.
void describe_refusal(const RestoreVerdict& verdict, char* reason, std::size_t size) {
  char record[48];
  std::snprintf(record, sizeof record, "%srecord %lu", verdict.head == MIRROR_HEAD ? "mirror " : "",
                static_cast<unsigned long>(verdict.record));
  const char* drive = run_state.drive_argument;
  switch (verdict.kind) {
    case RESTORE_WRITES:
      reason[0] = '\0';
      break;
    case RESTORE_NO_RECORD_SIZE:
      std::snprintf(reason, size,
                    "drive %s's boot sector gives no record size of 512 to 4096 bytes", drive);
      break;
    case RESTORE_ANOTHER_MFT:
      std::snprintf(reason, size, "its $MFT record differs from drive %s's in the %s", drive,
                    verdict.field);
      break;
    case RESTORE_RECORD_CHANGED:
      std::snprintf(reason, size,
                    "%s (%s): the volume changed it after the backup; -NTFS4/-NTFS5 change the "
                    "mark without a restore",
                    record, verdict.field);
      break;
    case RESTORE_RECORD_BROKEN:
      std::snprintf(reason, size, "%s (%s): restored, it would be no whole record", record,
                    verdict.field);
      break;
    case RESTORE_REPAIR_UNPROVEN:
      std::snprintf(reason, size,
                    "%s on drive %s is damaged or unused, and no $MFT record shows the file is "
                    "its backup",
                    record, drive);
      break;
  }
}

// Every record the restore would write is judged before the first write;
// a restore that would write back an older record, a broken one, or a
// record of another volume is refused whole.
void refuse_unsound_restore(const MftHeads& heads, const HeadCopies& copies) {
  const std::size_t cluster_bytes = run_state.cluster_bytes;
  RestoreSources sources;
  sources.heads = heads;
  sources.cluster_bytes = run_state.cluster_bytes;
  sources.record_bytes = record_bytes_of(run_state.geometry);
  sources.copies = &copies;
  sources.volume_heads = ByteView(volume_heads, whole_backup_copies(heads) * cluster_bytes);
  sources.readable = volume_cluster_readable;
  sources.file = ByteView(file_copies, copies.file_copies * cluster_bytes);
  const RestoreVerdict verdict = judge_restore(sources);
  if (verdict.kind == RESTORE_WRITES) return;
  console_print("\ncannot restore from file '%s': it holds no MFT/MFTmir of drive %s\n",
                run_state.restore_path, run_state.drive_argument);
  char reason[256];
  describe_refusal(verdict, reason, sizeof reason);
  platform_explain_refusal(run_state.restore_path, reason);
  terminate_run(4);
}

void back_up_head(std::FILE* file, const MftHeads& heads, std::size_t head,
                  const HeadCopies& copies, std::size_t& next) {
  const std::size_t sectors_per_cluster = run_state.geometry.sectors_per_cluster;
  const MftHead& in_head = head_number(heads, head);
  for (const ClusterNumber cluster : head_clusters(in_head)) {
    // Every cluster of the head is read, also one the selection leaves out.
    read_cluster(cluster, head_transfer_label(in_head, cluster));
    if (next >= copies.count || copies.copies[next].head != head ||
        copies.copies[next].cluster != cluster) {
      continue;
    }
    ++next;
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
  const HeadCopies copies = backup_head_copies(heads, run_state.selected_cluster);
  std::size_t next = 0;
  for (std::size_t head = 0; head < HEAD_COUNT; ++head)
    back_up_head(file, heads, head, copies, next);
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
  const HeadCopies copies = load_file_copies(file, heads);
  std::fclose(file);
  // Every cluster the restore writes is read first: a volume cut short is
  // not half restored, and the records are judged against what it holds.
  ClusterStaging staging = begin_staging(copies.count);
  for (std::size_t entry = 0; entry < copies.count; ++entry) {
    const HeadCopy& copy = copies.copies[entry];
    stage_cluster(staging, copy.cluster,
                  head_transfer_label(head_number(heads, copy.head), copy.cluster));
  }
  load_volume_heads(heads, copies, staging);
  refuse_unsound_restore(heads, copies);
  platform_hold_interruptions();
  for (std::size_t entry = 0; entry < copies.count; ++entry) {
    const HeadCopy& copy = copies.copies[entry];
    std::memcpy(run_state.cluster_buffer, file_copies + copy.copy * run_state.cluster_bytes,
                run_state.cluster_bytes);
    write_cluster(copy.cluster, head_transfer_label(head_number(heads, copy.head), copy.cluster));
  }
  console_print("\nThe MFT/MFTmir is succesfully restored from the file '%s'.\n\n", path);
  platform_release_interruptions();
}
