#include <initializer_list>

#include "console.h"
#include "volume_device.h"

namespace {

// Each text is 53 characters with a two-character drive, so the results of
// all attempts begin in one column.
const char* open_progress_text(OpenMode mode) {
  switch (mode) {
    case OPEN_EXCLUSIVE:
      return "Keldravon: try to open device %s exclusive ..........";
    case OPEN_SHARED_READ:
      return "Keldravon: try to open device %s in shared mode .....";
    case OPEN_SHARED_READ_WRITE:
      return "Keldravon: try to open device %s in shared mode(rw)..";
    case OPEN_READ_ONLY:
      break;
  }
  return "Keldravon: try to open device %s in readonly mode ...";
}

// One attempt: completes the caller's progress line and records the mode,
// whether the open succeeded or not.
DeviceHandle open_device(const char* path, OpenMode mode) {
  const DeviceHandle handle = platform_open_device(path, mode);
  console_print(handle != INVALID_DEVICE_HANDLE ? " ok\n" : " FAILED !\n");
  run_state.open_mode = mode;
  return handle;
}

bool try_open(const char* drive_argument, const char* device_path, OpenMode mode) {
  console_print(open_progress_text(mode), drive_argument);
  run_state.device_handle = open_device(device_path, mode);
  return run_state.device_handle != INVALID_DEVICE_HANDLE;
}

// A writing run that cannot have the device for writing gives up before
// anything is written.
[[noreturn]] void refuse_write_mode(const char* drive_argument) {
  console_print(
      "\nKeldravon: cannot open disk device %s in write mode.\n"
      "           You must log on as a administrator to continue.\n\ngive up\n",
      drive_argument);
  platform_explain_failure(nullptr, nullptr, -1, false);
  terminate_run(4);
}

}  // namespace

void open_volume(const char* drive_argument, const char* device_path) {
  bool opened = false;
  if (run_state.write_requested) {
    for (OpenMode mode : {OPEN_EXCLUSIVE, OPEN_SHARED_READ, OPEN_SHARED_READ_WRITE}) {
      opened = try_open(drive_argument, device_path, mode);
      if (opened) break;
    }
  }
  if (!opened && !try_open(drive_argument, device_path, OPEN_READ_ONLY)) {
    console_print("Keldravon: cannot open disk device %s.\n", drive_argument);
    console_print("           You must log on as a administrator to continue.\n");
    platform_explain_failure(nullptr, nullptr, -1, false);
    terminate_run(4, "\ngive up\n");
  }
  // With -y the console never says that others have the volume too.
  if (run_state.write_requested && run_state.open_mode == OPEN_SHARED_READ_WRITE) {
    platform_explain_shared_open();
  }
  if (run_state.write_requested && run_state.open_mode > OPEN_SHARED_READ_WRITE) {
    refuse_write_mode(drive_argument);
  }
}

void confirm_write_access() {
  if (!platform_device_still_granted(run_state.device_handle, run_state.open_mode)) {
    refuse_write_mode(run_state.drive_argument);
  }
}

void allocate_cluster_buffer() {
  run_state.cluster_buffer = platform_allocate_buffer(CLUSTER_BUFFER_BYTES);
  if (run_state.cluster_buffer == nullptr) {
    report_system_error(
        "\nERROR: cannot allocate memory !\n"
        "       Windows reports the following message:\n %s\n");
    static_assert(CLUSTER_BUFFER_BYTES == 65536, "the line names the buffer's size");
    static_assert(CLUSTER_BUFFER_BYTES <= PLATFORM_BUFFER_BYTES, "the platform's buffer holds it");
    platform_explain_failure("cluster buffer (65536 bytes)", nullptr, -1, false);
    terminate_run(2);
  }
}
