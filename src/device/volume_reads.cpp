/*
 * Reads byte ranges of the open device, either at once by seek and read, or in two halves where
 * the VolumeRead from the start carries slot and size to the finish.
 */
#include "volume_reads.h"

#include <cstdint>

#include "run_state.h"

bool read_volume_bytes(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t bytes) {
  // A larger offset would turn negative in the signed cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (platform_seek(run_state.device_handle, static_cast<std::int64_t>(offset), SEEK_FROM_BEGIN) ==
      -1) {
    return false;
  }
  std::uint32_t transferred = 0;
  return platform_read(run_state.device_handle, buffer, bytes, &transferred) &&
         transferred == bytes;
}

VolumeRead start_volume_read(int slot, std::uint64_t offset, std::uint8_t* buffer,
                             std::uint32_t bytes) {
  // Nothing is started in the slot here, and started = false keeps finish_volume_read from waiting
  // on it.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return {slot, bytes, false};
  platform_start_read(run_state.device_handle, slot, static_cast<std::int64_t>(offset), buffer,
                      bytes);
  return {slot, bytes, true};
}

bool finish_volume_read(const VolumeRead& read) {
  if (!read.started) return false;
  std::uint32_t transferred = 0;
  // A short transfer counts as a failure.
  return platform_finish_read(run_state.device_handle, read.slot, &transferred) &&
         transferred == read.bytes;
}
