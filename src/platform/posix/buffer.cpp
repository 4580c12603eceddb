// The one cluster buffer of a run lives in static storage: no system call
// obtains or releases it. Page alignment is more than unbuffered transfers
// need (the device's logical block, 512 bytes on the devices this tool
// meets).
#include <cerrno>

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
