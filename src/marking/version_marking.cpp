#include "version_marking.h"

#include <cstring>
#include <initializer_list>

#include "cluster_staging.h"
#include "console.h"
#include "mft_heads.h"
#include "mft_listing.h"
#include "ntfs_layout.h"
#include "record_lookup.h"
#include "volume_device.h"

namespace {

// The signature is read and written only inside its attribute, and never
// over the last word of a sector, where the update sequence number lies.
constexpr auto VERSION_ATTRIBUTE_MINIMUM_BYTES =
    static_cast<std::int32_t>(VERSION_SIGNATURE_AT + VERSION_SIGNATURE_BYTES);

// The version signature of the first $Volume in the cluster buffer, or an
// empty view.
std::span<const std::uint8_t> find_version_signature() {
  const std::span<std::uint8_t> attribute = find_named_record_attribute(
      VOLUME_RECORD_NAME, AT_VOLUME_INFORMATION, VERSION_ATTRIBUTE_MINIMUM_BYTES);
  if (attribute.empty()) return {};
  return attribute.subspan(VERSION_SIGNATURE_AT, VERSION_SIGNATURE_BYTES);
}

bool signature_equals(std::span<const std::uint8_t> signature, const VersionSignature& expected,
                      std::size_t bytes) {
  return std::memcmp(signature.data(), expected.data(), bytes) == 0;
}

PatchResult patch_signature(std::uint64_t first_sector, const VersionSignature& expected,
                            const VersionSignature& replacement) {
  return patch_attribute_bytes(first_sector, VOLUME_RECORD_NAME, AT_VOLUME_INFORMATION,
                               static_cast<std::int32_t>(VERSION_SIGNATURE_AT), expected.data(),
                               replacement.data(),
                               static_cast<std::int32_t>(VERSION_SIGNATURE_BYTES));
}

// Patches the cluster in the buffer towards the target.
bool patch_cluster(std::uint64_t first_sector, int target_version) {
  if (target_version == 4) {
    return patch_signature(first_sector, NTFS5_SIGNATURE, NTFS4_SIGNATURE) == PATCH_APPLIED ||
           patch_signature(first_sector, NTFS5_UNFLAGGED_SIGNATURE, NTFS4_SIGNATURE) ==
               PATCH_APPLIED;
  }
  return patch_signature(first_sector, NTFS4_SIGNATURE, NTFS5_SIGNATURE) == PATCH_APPLIED;
}

}  // namespace

std::span<std::uint8_t> find_named_record_attribute(const char* name, std::uint32_t type,
                                                    std::int32_t minimum_length) {
  return find_named_attribute({run_state.cluster_buffer, run_state.cluster_bytes}, name, type,
                              minimum_length);
}

int detect_version(ClusterNumber first_cluster, std::int32_t count) {
  for (const ClusterNumber cluster : head_clusters({nullptr, first_cluster, count})) {
    read_cluster(cluster, nullptr);
    const std::span<const std::uint8_t> signature = find_version_signature();
    if (signature.empty()) continue;
    // NTFS 4 is told by the version alone (01 02), whatever the flag byte.
    if (signature_equals(signature, NTFS4_SIGNATURE, 2)) return 4;
    if (signature_equals(signature, NTFS5_SIGNATURE, VERSION_SIGNATURE_BYTES)) return 5;
  }
  return 0;
}

void explain_dirty_volume() {
  // Said once: a run that cannot detect the version finds nothing to do too.
  static bool explained = false;
  if (explained || !platform_explains_endings()) return;
  explained = true;
  const MftHeads heads = mft_heads(run_state.geometry, MARKING_LABELS);
  for (const MftHead& head : {heads.mft, heads.mirror}) {
    for (const ClusterNumber cluster : head_clusters(head)) {
      if (!read_cluster_if_readable(cluster)) continue;
      const std::span<const std::uint8_t> signature = find_version_signature();
      if (signature.empty()) continue;
      if ((signature[VOLUME_FLAGS_IN_VALUE - VOLUME_MAJOR_VERSION_IN_VALUE] & VOLUME_IS_DIRTY) !=
          0) {
        platform_explain_device(
            "the volume is marked dirty: it wants a disk check (CHKDSK) by the system that "
            "last used it before its mark can be read or changed");
      }
      return;
    }
  }
}

PatchResult patch_attribute_bytes(std::uint64_t first_sector, const char* record_name,
                                  std::uint32_t type, std::int32_t offset,
                                  const std::uint8_t* expected, const std::uint8_t* replacement,
                                  std::int32_t count) {
  const std::span<std::uint8_t> attribute =
      find_named_record_attribute(record_name, type, offset + count);
  if (attribute.empty()) return PATCH_NOT_FOUND;
  const std::span<std::uint8_t> bytes =
      attribute.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
  if (expected != nullptr && std::memcmp(bytes.data(), expected, bytes.size()) != 0) {
    return PATCH_MISMATCH;
  }
  if ((run_state.show_flags & SHOW_DRIVE_INFO) != 0) {
    const std::uint64_t sectors_per_cluster = run_state.geometry.sectors_per_cluster;
    const auto distance = static_cast<std::uint64_t>(attribute.data() - run_state.cluster_buffer);
    console_print("  change cluster %8" PRId64 " sector %8" PRId64 " file '%s' attr %X\n",
                  static_cast<std::int64_t>(first_sector / sectors_per_cluster),
                  static_cast<std::int64_t>(first_sector + distance / SECTOR_BYTES), record_name,
                  type);
  }
  std::memcpy(bytes.data(), replacement, bytes.size());
  return PATCH_APPLIED;
}

namespace {

// The clusters the marking read ahead of its first write; none while the
// passes list.
ClusterStaging* marking_staging = nullptr;

}  // namespace

namespace {

// One cluster of a pass: brought into the cluster buffer, then listed or
// patched and written back. False when the listing ends the pass.
bool pass_cluster(const MftHead& head, ClusterNumber cluster, int target_version, bool& changed) {
  const char* cluster_label = head_transfer_label(head, cluster);
  if (marking_staging != nullptr) {
    load_staged_cluster(*marking_staging, cluster, cluster_label);
  } else {
    read_cluster(cluster, cluster_label);
  }
  const std::int32_t selection = run_state.selected_cluster;
  if (selection >= 0 && !is_selected(selection, cluster)) return true;

  const std::uint64_t first_sector = cluster * run_state.geometry.sectors_per_cluster;
  // The pass lists through the listing's own header: the listing is no
  // part of the marking, but a pass without a target shows the records.
  if (target_version == 0) return list_cluster_records(first_sector);
  if (patch_cluster(first_sector, target_version)) {
    write_cluster(cluster, cluster_label);
    // A later pass over the same cluster sees what is on the disk now.
    if (marking_staging != nullptr) restage_written_cluster(*marking_staging, cluster);
    if ((run_state.show_flags & SHOW_DRIVE_INFO) != 0) {
      console_print(" changed cluster %8" PRId64 " written to disk\n",
                    static_cast<std::int64_t>(cluster));
    }
    changed = true;
  }
  return true;
}

}  // namespace

bool mft_pass(const char* label, ClusterNumber first_cluster, std::int32_t count,
              int target_version) {
  const MftHead head = {label, first_cluster, count};
  std::int32_t clusters_done = 0;
  bool changed = false;
  for (const ClusterNumber cluster : head_clusters(head)) {
    // The cluster that ends the listing is not counted.
    if (!pass_cluster(head, cluster, target_version, changed)) break;
    ++clusters_done;
  }
  if ((run_state.show_flags & SHOW_CLUSTERS) != 0) {
    console_print("  clusters used by %-20.20s  %10d\n\n", label, clusters_done);
  }
  return changed;
}

namespace {

bool mark_head(const MftHead& head, int target_version) {
  return mft_pass(head.label, head.first_cluster, head.cluster_count, target_version);
}

}  // namespace

void mark_volume() {
  const int target = run_state.target_version;
  // The mirror pass covers the mirror's copy of $Volume at every cluster size.
  const MftHeads heads = mft_heads(run_state.geometry, MARKING_LABELS);
  if (target == 0) {
    mark_head(heads.mft, target);
    mark_head(heads.mirror, target);
    return;
  }
  // Every cluster both passes will look at is read before the first write,
  // with the label its pass would show: a marking that cannot read all it
  // may write writes nothing.
  ClusterStaging staging = begin_staging(static_cast<std::size_t>(heads.mft.cluster_count) +
                                         static_cast<std::size_t>(heads.mirror.cluster_count));
  for (const MftHead& head : {heads.mft, heads.mirror}) {
    for (const ClusterNumber cluster : head_clusters(head)) {
      stage_cluster(staging, cluster, head_transfer_label(head, cluster));
    }
  }
  marking_staging = &staging;
  // From the first write to the last, only a failed transfer ends the run:
  // the MFT and its mirror never disagree because the console went away.
  platform_hold_interruptions();
  const bool mft_changed = mark_head(heads.mft, target);
  const bool mirror_changed = mark_head(heads.mirror, target);
  marking_staging = nullptr;
  const char* drive = run_state.drive_argument;
  if (!mft_changed && !mirror_changed) {
    console_print("\n  nothing to do for drive '%s'\n\n", drive);
  } else {
    console_print("\nThe drive %s is succesfully changed to NTFS %d mode.\n\n", drive, target);
    console_print(
        "IMPORTANT:\n  NOW execute the following command:\n\t\t    CHKDSK /R %s\n"
        "  This will remove garbage from the NTFS %d mode.\n",
        drive, 9 - target);
  }
  platform_release_interruptions();
  if (!mft_changed && !mirror_changed) explain_dirty_volume();
}
