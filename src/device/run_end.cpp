#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "volume_device.h"

void report_system_error(const char* format, bool reached_end) {
  // The code is taken first: anything called later may overwrite it. A
  // transfer that met the end without a system error has no code of its
  // own: the system's text for the end of the device stands for it.
  const std::uint32_t code = reached_end ? platform_end_of_device_error() : platform_last_error();
  char text[512];
  platform_error_text(code, text, sizeof text);
  console_print(format, text);
}

void discard_backup_file() {
  if (run_state.backup_stream != nullptr) {
    std::fclose(run_state.backup_stream);
    run_state.backup_stream = nullptr;
  }
  if (run_state.backup_temporary[0] != '\0') {
    platform_remove_temporary(run_state.backup_temporary);
    run_state.backup_temporary[0] = '\0';
  }
}

void terminate_run(int exit_code, const char* text) {
  if (text != nullptr) console_print("%s", text);
  // An earlier backup stays as it was: the new one never took its place.
  discard_backup_file();
  if (run_state.device_handle != INVALID_DEVICE_HANDLE) {
    platform_close_device(run_state.device_handle);
    run_state.device_handle = INVALID_DEVICE_HANDLE;
  }
  if (run_state.cluster_buffer != nullptr) {
    platform_release_buffer(run_state.cluster_buffer);
    run_state.cluster_buffer = nullptr;
  }
  std::exit(console_exit_code(exit_code));
}
