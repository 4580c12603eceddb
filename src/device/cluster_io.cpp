#include <cerrno>
#include <cstdint>

#include "console.h"
#include "volume_device.h"

namespace {

struct TransferTexts {
  const char* progress;
  const char* failure;
};

constexpr TransferTexts READ_TEXTS = {"  Read %s cluster %10" PRId64 "...",
                                      "\ncannot read %s cluster %10" PRId64 " (0x%" PRIX64 ")\n"};
constexpr TransferTexts WRITE_TEXTS = {"  Write %s cluster %10" PRId64 "...",
                                       "\ncannot write %s cluster %10" PRId64 " (0x%" PRIX64 ")\n"};

// A cluster whose byte offset does not fit a signed 64-bit position lies
// beyond any device; its seek fails instead of wrapping to another cluster.
bool offset_fits(ClusterNumber cluster) {
  const std::uint64_t cluster_bytes =
      std::uint64_t{run_state.geometry.sectors_per_cluster} * SECTOR_BYTES;
  return cluster_bytes == 0 || cluster <= static_cast<std::uint64_t>(INT64_MAX) / cluster_bytes;
}

// The positioning step of the transfer contract, with the system seek's
// parameters; every caller seeks from the start.
std::int64_t seek_device(DeviceHandle handle, std::int64_t distance, SeekOrigin origin) {
  return platform_seek(handle, distance, origin);
}

void show_progress_start(const TransferTexts& texts, ClusterNumber cluster, const char* label) {
  if (label != nullptr) console_print(texts.progress, label, static_cast<std::int64_t>(cluster));
}

void show_progress_end(const char* label) {
  if (label != nullptr) console_print(" ok\n");
}

// Moves the cluster between the device and the cluster buffer; prints no
// progress, and on failure the texts with the label (or the empty text).
void transfer_cluster(ClusterNumber cluster, const char* label, bool writing) {
  const TransferTexts& texts = writing ? WRITE_TEXTS : READ_TEXTS;
  const auto shown_cluster = static_cast<std::int64_t>(cluster);
  const char* shown_label = label != nullptr ? label : "";

  const std::uint64_t offset = cluster * run_state.geometry.sectors_per_cluster * SECTOR_BYTES;
  const bool fits = offset_fits(cluster);
  if (!fits) errno = EOVERFLOW;
  if (!fits || seek_device(run_state.device_handle, static_cast<std::int64_t>(offset),
                           SEEK_FROM_BEGIN) == -1) {
    console_print("\ncannot seek %s cluster %" PRId64 "  offset 0x%" PRIX64 "\n\n", shown_label,
                  shown_cluster, offset);
    // The offset shown is the wrapped one: the real one has no 64-bit form.
    platform_explain_failure(nullptr, "seek to offset",
                             fits ? static_cast<std::int64_t>(offset) : -1, false);
    terminate_run(4);
  }

  std::uint32_t transferred = 0;
  const bool succeeded = writing ? platform_write(run_state.device_handle, run_state.cluster_buffer,
                                                  run_state.cluster_bytes, &transferred)
                                 : platform_read(run_state.device_handle, run_state.cluster_buffer,
                                                 run_state.cluster_bytes, &transferred);
  if (!succeeded || transferred != run_state.cluster_bytes) {
    console_print(texts.failure, shown_label, shown_cluster, cluster);
    platform_explain_failure(nullptr, writing ? "write at offset" : "read at offset",
                             static_cast<std::int64_t>(offset), succeeded);
    terminate_run(4);
  }
}

}  // namespace

void read_cluster_for_later(ClusterNumber cluster, const char* label) {
  transfer_cluster(cluster, label, false);
}

void show_read_progress(ClusterNumber cluster, const char* label) {
  show_progress_start(READ_TEXTS, cluster, label);
  show_progress_end(label);
}

const char* head_transfer_label(const MftHead& head, ClusterNumber cluster) {
  if ((run_state.show_flags & SHOW_CLUSTERS) != 0 ||
      is_selected(run_state.selected_cluster, cluster)) {
    return head.label;
  }
  return nullptr;
}

bool read_cluster_if_readable(ClusterNumber cluster) {
  const std::uint64_t offset = cluster * run_state.geometry.sectors_per_cluster * SECTOR_BYTES;
  if (!offset_fits(cluster) ||
      seek_device(run_state.device_handle, static_cast<std::int64_t>(offset), SEEK_FROM_BEGIN) ==
          -1) {
    return false;
  }
  std::uint32_t transferred = 0;
  return platform_read(run_state.device_handle, run_state.cluster_buffer, run_state.cluster_bytes,
                       &transferred) &&
         transferred == run_state.cluster_bytes;
}

std::uint32_t read_cluster(ClusterNumber cluster, const char* label) {
  show_progress_start(READ_TEXTS, cluster, label);
  transfer_cluster(cluster, label, false);
  show_progress_end(label);
  return run_state.cluster_bytes;
}

std::uint32_t write_cluster(ClusterNumber cluster, const char* label) {
  show_progress_start(WRITE_TEXTS, cluster, label);
  transfer_cluster(cluster, label, true);
  show_progress_end(label);
  return run_state.cluster_bytes;
}
