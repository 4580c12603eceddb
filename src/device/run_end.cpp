#include <cstdlib>

#include "console.h"
#include "volume_device.h"

void report_system_error(const char* format) {
  // The code is taken first: anything called later may overwrite it.
  const std::uint32_t code = platform_last_error();
  char text[512];
  platform_error_text(code, text, sizeof text);
  console_print(format, text);
}

void terminate_run(int exit_code, const char* text) {
  if (text != nullptr) console_print("%s", text);
  if (run_state.device_handle != INVALID_DEVICE_HANDLE) {
    platform_close_device(run_state.device_handle);
    run_state.device_handle = INVALID_DEVICE_HANDLE;
  }
  if (run_state.cluster_buffer != nullptr) {
    platform_release_buffer(run_state.cluster_buffer, CLUSTER_BUFFER_BYTES);
    run_state.cluster_buffer = nullptr;
  }
  std::exit(exit_code);
}
