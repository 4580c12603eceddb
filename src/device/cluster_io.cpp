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

// Every caller seeks from the start; the origin is the platform seek's own
// parameter, kept so the call reads as the system's.
std::int64_t seek_device(DeviceHandle handle, std::int64_t distance, SeekOrigin origin) {
  return platform_seek(handle, distance, origin);
}

std::uint32_t transfer_cluster(ClusterNumber cluster, const char* label, bool writing,
                               bool quiet = false) {
  const TransferTexts& texts = writing ? WRITE_TEXTS : READ_TEXTS;
  const auto shown_cluster = static_cast<std::int64_t>(cluster);
  const bool progress = label != nullptr && !quiet;
  if (progress) console_print(texts.progress, label, shown_cluster);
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
  if (progress) console_print(" ok\n");
  return transferred;
}

}  // namespace

std::uint32_t read_cluster_quietly(ClusterNumber cluster, const char* label) {
  return transfer_cluster(cluster, label, false, true);
}

void show_cluster_read(ClusterNumber cluster, const char* label) {
  if (label == nullptr) return;
  console_print(READ_TEXTS.progress, label, static_cast<std::int64_t>(cluster));
  console_print(" ok\n");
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
  return transfer_cluster(cluster, label, false);
}

std::uint32_t write_cluster(ClusterNumber cluster, const char* label) {
  const std::uint32_t written = transfer_cluster(cluster, label, true);
  // A later pass over the same cluster sees what is on the disk now.
  restage_written_cluster(cluster);
  return written;
}
