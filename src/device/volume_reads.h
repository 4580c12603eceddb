// Long reads of the open volume for a pass that only looks (the survey):
// each hands its failure back to the caller, prints nothing and never ends
// the run, so one unreadable stretch costs only the records in it.
#pragma once

#include <cstdint>

// Reads bytes (a multiple of the sector) at the byte offset (a multiple of
// the sector) of the open device into buffer (from
// platform_allocate_transfer_buffer); false when the seek or the read
// fails or falls short.
bool read_volume_bytes(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t bytes);

// The same read, carried out while the caller goes on where the platform
// can: started in a slot (below PLATFORM_READ_SLOTS) and waited for by
// finish_volume_read, one in each slot at a time, done in the order
// started; the buffer is the read's until then.
struct VolumeRead {
  int slot = 0;
  std::uint32_t bytes = 0;
  bool started = false;  // false for an offset no seek reaches: the read fails
};
VolumeRead start_volume_read(int slot, std::uint64_t offset, std::uint8_t* buffer,
                             std::uint32_t bytes);
bool finish_volume_read(const VolumeRead& read);
