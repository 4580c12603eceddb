// The one cluster buffer of a run lives in static storage: no system call
// obtains or releases it. Page alignment is more than unbuffered transfers
// need (the device's logical block, 512 bytes on the devices this tool
// meets).
#include <cerrno>
#include <cstdlib>

#include "platform.h"

namespace {
alignas(4096) std::uint8_t static_buffer[PLATFORM_BUFFER_BYTES];
bool static_buffer_taken = false;
}  // namespace

std::uint8_t* platform_allocate_buffer(std::size_t bytes) {
  if (static_buffer_taken || bytes > PLATFORM_BUFFER_BYTES) {
    errno = ENOMEM;
    return nullptr;
  }
  static_buffer_taken = true;
  return static_buffer;
}

void platform_release_buffer(std::uint8_t* buffer) {
  if (buffer == static_buffer) static_buffer_taken = false;
}

// Rounded up to whole pages, as aligned_alloc asks.
std::uint8_t* platform_allocate_transfer_buffer(std::size_t bytes) {
  constexpr std::size_t PAGE_BYTES = 4096;
  if (bytes == 0 || bytes > SIZE_MAX - PAGE_BYTES) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t rounded = (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
  return static_cast<std::uint8_t*>(std::aligned_alloc(PAGE_BYTES, rounded));
}

void platform_release_transfer_buffer(std::uint8_t* buffer) {
  std::free(buffer);
}
