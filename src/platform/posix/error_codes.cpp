// Error codes are errno values, with one more for a transfer that met the
// end of the device; their texts are the C library's.
#include <cerrno>
#include <cstring>

#include "platform_posix.h"

using platform_posix::END_OF_DEVICE;

std::uint32_t platform_last_error() {
  return static_cast<std::uint32_t>(errno);
}

void platform_error_text(std::uint32_t code, char* text, std::size_t capacity) {
  // errno has no code for the end of a device; its text is this layer's.
  const char* message =
      code == END_OF_DEVICE ? "End of device" : std::strerror(static_cast<int>(code));
  std::strncpy(text, message, capacity - 1);
  text[capacity - 1] = '\0';
}

std::uint32_t platform_end_of_device_error() {
  return END_OF_DEVICE;
}
