#include "backup_file.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "console.h"
#include "device/volume_device.h"
#include "little_endian.h"
#include "mft_head_check.h"
#include "ntfs/mft_heads.h"
#include "ntfs_layout.h"

namespace {

// A full backup never exceeds two clusters of the largest size: 32 + 8
// images of 512 bytes at the smallest, one image per run from 32 sectors per
// cluster on.
constexpr std::size_t LARGEST_BACKUP_BYTES = std::size_t{2} * CLUSTER_BUFFER_BYTES;
static_assert(LARGEST_BACKUP_BYTES >= largest_heads_bytes());

struct HeadRun {
  const char* label;
  ClusterNumber first_cluster;
  std::int32_t count;
};

HeadRun mft_run() {
  return {"MFT", run_state.geometry.mft_cluster,
          mft_head_clusters(run_state.geometry.sectors_per_cluster)};
}

HeadRun mirror_run() {
  return {"MFTmir", run_state.geometry.mft_mirror_cluster,
          mirror_head_clusters(run_state.geometry.sectors_per_cluster)};
}

// The selected cluster always shows its progress line; the others only
// with -c.
const char* transfer_label(const char* label, ClusterNumber cluster) {
  if ((run_state.show_flags & SHOW_CLUSTERS) != 0 ||
      is_selected(run_state.selected_cluster, cluster)) {
    return label;
  }
  return nullptr;
}

bool cluster_in_file(ClusterNumber cluster) {
  return run_state.selected_cluster < 0 || is_selected(run_state.selected_cluster, cluster);
}

// How many images of the file a restore of this run takes.
std::int32_t images_for(const HeadRun& run) {
  std::int32_t images = 0;
  for (std::int32_t index = 0; index < run.count; ++index) {
    if (cluster_in_file(run.first_cluster + static_cast<ClusterNumber>(index))) ++images;
  }
  return images;
}

// The images a restore will write, read whole before the first write, so a
// short file never leaves the MFT head half restored.
std::uint8_t restore_images[LARGEST_BACKUP_BYTES];

// How the images of the restore file stand for the clusters of the heads.
// A whole backup has every cluster's image at its place: the MFT run, then
// the mirror run. A file of just the images a selection takes (a backup
// made with the same -c<n>) has them from its start.
struct RestoreLayout {
  bool whole = true;
  std::size_t images = 0;  // whole images read from the file
};
RestoreLayout layout;

// The image of cluster `index` of the run whose whole-backup images start
// at run_base; taken counts the images a selection's file has handed out.
std::size_t image_for(std::size_t run_base, std::int32_t index, std::size_t& taken) {
  if (layout.whole) return run_base + static_cast<std::size_t>(index);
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
void refuse_selection_outside_heads() {
  const std::int32_t selection = run_state.selected_cluster;
  if (selection < 0 || images_for(mft_run()) + images_for(mirror_run()) > 0) return;
  console_print("\ncannot use cluster %d: it is no MFT/MFTmir cluster of drive %s\n", selection,
                run_state.drive_argument);
  terminate_run(4);
}

// Below this many bytes from a run's first cluster the images cannot hold
// both of the first two records, and only the sectors are compared.
constexpr std::size_t HEAD_CHECK_MINIMUM_BYTES = 4096;

bool begins_file_record(const std::uint8_t* sector) {
  return std::memcmp(sector, FILE_SIGNATURE, FILE_SIGNATURE_BYTES) == 0;
}

// True when the images the restore will write belong to this volume's MFT
// head: where a cluster on the volume begins a FILE record in a sector, its
// image does too, and the images from each run's first cluster hold the
// volume's records 0 ($MFT) and 1 ($MFTMirr), whose data start at the
// clusters the boot sector names.
bool images_fit_volume(const HeadRun (&runs)[2]) {
  const VolumeGeometry& geometry = run_state.geometry;
  const std::size_t cluster_bytes = run_state.cluster_bytes;
  std::size_t taken = 0;
  std::size_t run_base = 0;
  for (const HeadRun& run : runs) {
    const std::size_t first_taken = taken;
    bool writes_first_cluster = false;
    for (std::int32_t index = 0; index < run.count; ++index) {
      const ClusterNumber cluster = run.first_cluster + static_cast<ClusterNumber>(index);
      if (!cluster_in_file(cluster)) continue;
      const std::uint8_t* image =
          restore_images + image_for(run_base, index, taken) * cluster_bytes;
      const std::uint8_t* on_volume = staged_cluster(cluster);
      for (std::size_t sector = 0; on_volume != nullptr && sector < cluster_bytes;
           sector += SECTOR_BYTES) {
        if (begins_file_record(on_volume + sector) && !begins_file_record(image + sector)) {
          return false;
        }
      }
      writes_first_cluster = writes_first_cluster || index == 0;
    }
    // The images from the run's first cluster on: in a whole backup all of
    // the run's that the file holds, else those the selection took.
    const std::size_t run_images = static_cast<std::size_t>(run.count);
    const std::size_t first_image = layout.whole ? run_base : first_taken;
    const std::size_t head_images = !layout.whole ? taken - first_taken
                                    : layout.images <= run_base
                                        ? 0
                                        : std::min(run_images, layout.images - run_base);
    const std::size_t head_bytes = head_images * cluster_bytes;
    if (writes_first_cluster && head_bytes >= HEAD_CHECK_MINIMUM_BYTES &&
        !holds_mft_head_records(ByteView(restore_images + first_image * cluster_bytes, head_bytes),
                                geometry.mft_cluster, geometry.mft_mirror_cluster)) {
      return false;
    }
    run_base += run_images;
  }
  return true;
}

// Reads the images of the file, at most as many as a whole backup holds.
// Without a selection every one must be there. With one, a file of just the
// images the selection takes keeps the meaning of a backup made with it; a
// longer one is a whole backup, which must reach the selected cluster's own
// image.
void load_restore_images(std::FILE* file, const HeadRun (&runs)[2]) {
  const std::size_t sectors_per_cluster = run_state.geometry.sectors_per_cluster;
  const std::size_t whole_images =
      static_cast<std::size_t>(runs[0].count) + static_cast<std::size_t>(runs[1].count);
  const std::size_t selected_images =
      static_cast<std::size_t>(images_for(runs[0])) + static_cast<std::size_t>(images_for(runs[1]));
  const bool selected = run_state.selected_cluster >= 0;
  // A whole backup is read to its end only where a selection must tell the
  // two layouts apart.
  const std::size_t wanted = selected ? whole_images : selected_images;
  layout = {};
  while (layout.images < wanted) {
    std::uint8_t* destination = restore_images + layout.images * run_state.cluster_bytes;
    if (std::fread(destination, SECTOR_BYTES, sectors_per_cluster, file) != sectors_per_cluster) {
      break;
    }
    ++layout.images;
  }
  layout.whole = !selected || layout.images != selected_images;
  std::size_t needed = selected_images;
  if (selected && layout.whole) {
    // The whole-backup place of the last selected cluster, plus one.
    needed = 0;
    std::size_t run_base = 0;
    for (const HeadRun& run : runs) {
      for (std::int32_t index = 0; index < run.count; ++index) {
        if (cluster_in_file(run.first_cluster + static_cast<ClusterNumber>(index))) {
          needed = run_base + static_cast<std::size_t>(index) + 1;
        }
      }
      run_base += static_cast<std::size_t>(run.count);
    }
  }
  if (layout.images < needed)
    fail_file("\ncannot read from file '%s'\n", run_state.restore_path, file);
}

// The first bytes of the MFT images in the file, where the file holds the
// image of the MFT's first cluster: record 0 begins there. Empty otherwise.
ByteView file_mft_start(const HeadRun& mft) {
  const std::size_t cluster_bytes = run_state.cluster_bytes;
  if (layout.whole) {
    const std::size_t images = std::min(layout.images, static_cast<std::size_t>(mft.count));
    return {restore_images, images * cluster_bytes};
  }
  // The MFT's first cluster comes first in the file, when it is selected.
  if (!cluster_in_file(mft.first_cluster)) return {};
  return {restore_images, cluster_bytes};
}

// The first bytes of the volume's MFT, as far as its record 0 reaches (at
// most the largest record): from the clusters read ahead of the writes, or
// read now. A cluster that cannot be read ends them there, and record 0
// then counts as damaged.
ByteView volume_mft_start(std::uint8_t (&bytes)[LARGEST_RECORD_BYTES]) {
  const std::size_t cluster_bytes = run_state.cluster_bytes;
  std::size_t length = 0;
  std::size_t wanted = 1;
  for (ClusterNumber cluster = run_state.geometry.mft_cluster; length < wanted; ++cluster) {
    const std::uint8_t* image = staged_cluster(cluster);
    if (image == nullptr) {
      if (!read_cluster_if_readable(cluster)) break;
      image = run_state.cluster_buffer;
    }
    const std::size_t count = std::min(cluster_bytes, sizeof bytes - length);
    std::memcpy(bytes + length, image, count);
    length += count;
    if (wanted == 1) {
      const std::uint32_t record_bytes = load_le32(ByteView(bytes, length), RECORD_BYTES_ALLOCATED);
      wanted = record_bytes <= sizeof bytes ? record_bytes : length;
    }
  }
  return {bytes, length};
}

// A backup whose record 0 describes another MFT than the volume's (another
// volume's, or the volume's own before its MFT grew) is refused: written
// back, it would cut off every record past the MFT it describes.
void refuse_another_mft(const HeadRun& mft) {
  const ByteView in_file = file_mft_start(mft);
  if (in_file.empty()) return;
  std::uint8_t on_volume[LARGEST_RECORD_BYTES];
  const char* difference = record_zero_difference(volume_mft_start(on_volume), in_file);
  if (difference == nullptr) return;
  console_print("\ncannot restore from file '%s': it holds no MFT/MFTmir of drive %s\n",
                run_state.restore_path, run_state.drive_argument);
  char reason[128];
  std::snprintf(reason, sizeof reason, "its $MFT record differs from drive %s's in the %s",
                run_state.drive_argument, difference);
  platform_explain_refusal(run_state.restore_path, reason);
  terminate_run(4);
}

std::size_t restore_area(const HeadRun& run, std::size_t run_base, std::size_t taken) {
  for (std::int32_t index = 0; index < run.count; ++index) {
    const ClusterNumber cluster = run.first_cluster + static_cast<ClusterNumber>(index);
    if (!cluster_in_file(cluster)) continue;
    std::memcpy(run_state.cluster_buffer,
                restore_images + image_for(run_base, index, taken) * run_state.cluster_bytes,
                run_state.cluster_bytes);
    write_cluster(cluster, transfer_label(run.label, cluster));
  }
  return taken;
}

void backup_area(std::FILE* file, const char* label, ClusterNumber first_cluster,
                 std::int32_t count) {
  const std::size_t sectors_per_cluster = run_state.geometry.sectors_per_cluster;
  for (std::int32_t index = 0; index < count; ++index) {
    const ClusterNumber cluster = first_cluster + static_cast<ClusterNumber>(index);
    // Every cluster of the run is read, also one the selection leaves out.
    read_cluster(cluster, transfer_label(label, cluster));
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
  refuse_selection_outside_heads();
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
  for (const HeadRun& run : {mft_run(), mirror_run()}) {
    backup_area(file, run.label, run.first_cluster, run.count);
  }
  // Success is reported only for images that reached the file and the disk:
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
  refuse_selection_outside_heads();
  refuse_file(platform_check_restore_file(run_state.device_handle, run_state.device_path, path),
              path);
  std::FILE* file = platform_open_restore_file(path);
  if (file == nullptr) fail_file("\ncannot open file '%s'\n", path);
  const HeadRun runs[] = {mft_run(), mirror_run()};
  load_restore_images(file, runs);
  std::fclose(file);
  // Every cluster the restore writes is read first: a volume cut short is
  // not half restored, and the images are checked against what it holds.
  clear_staged_clusters();
  for (const HeadRun& run : runs) {
    for (std::int32_t index = 0; index < run.count; ++index) {
      const ClusterNumber cluster = run.first_cluster + static_cast<ClusterNumber>(index);
      if (cluster_in_file(cluster)) stage_cluster(cluster, transfer_label(run.label, cluster));
    }
  }
  if (!images_fit_volume(runs)) {
    console_print("\ncannot restore from file '%s': it holds no MFT/MFTmir of drive %s\n", path,
                  run_state.drive_argument);
    terminate_run(4);
  }
  refuse_another_mft(runs[0]);
  platform_hold_interruptions();
  std::size_t taken = 0;
  std::size_t run_base = 0;
  for (const HeadRun& run : runs) {
    taken = restore_area(run, run_base, taken);
    run_base += static_cast<std::size_t>(run.count);
  }
  console_print("\nThe MFT/MFTmir is succesfully restored from the file '%s'.\n\n", path);
  platform_release_interruptions();
}
