// A second opener of a device for the open-sequence tests: opens a path
// through the platform layer in one OpenMode, says so on standard output and
// holds the device until its standard input closes.
//   device_holder PATH MODE     MODE 0..3 as in OpenMode
// Prints "holding\n" once the device is open, "refused\n" (exit code 1) when
// the platform layer refuses it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: device_holder PATH MODE\n");
    return 2;
  }
  const auto mode = static_cast<OpenMode>(std::atoi(argv[2]));
  const DeviceHandle handle = platform_open_device(argv[1], mode);
  if (handle == INVALID_DEVICE_HANDLE) {
    std::printf("refused\n");
    std::fflush(stdout);
    return 1;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  char chunk[256];
  while (read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
  }
  platform_close_device(handle);
  return 0;
}
