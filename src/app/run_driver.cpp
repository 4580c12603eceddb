#include "run_driver.h"

#include <cstdio>

#include "backup_file.h"
#include "command_line.h"
#include "console.h"
#include "mft_heads.h"
#include "ntfs_layout.h"
#include "version_marking.h"
#include "volume_device.h"

namespace {

void print_banner() {
  console_print(
      "Keldravon: check and modify the NTFS 4/5 setting\n"
      "           use -h to display a list of commands and options\n\n");
}

// A volume whose mirror still carries the other version (a marking that
// was cut short) is not yet marked: the marking brings both to the target.
bool mirror_carries(int version) {
  const MftHead mirror = mft_heads(run_state.geometry, MARKING_LABELS).mirror;
  return detect_version(mirror.first_cluster, mirror.cluster_count) == version;
}

void report_detected_version(int detected) {
  const char* drive = run_state.drive_argument;
  if (detected != 0 && run_state.target_version != 0 && detected == run_state.target_version &&
      mirror_carries(detected)) {
    console_print("  The drive %s is alrealy marked as NTFS %d !\n\n\n", drive, detected);
    terminate_run(0);
  }
  if (detected != 0) {
    console_print("The filesystem %s is marked as NTFS %d\n\n", drive, detected);
  } else {
    console_print(" cannot detect the version of the NTFS filesytem\n\n");
    explain_dirty_volume();
  }
}

// Any answer but y or Y, and the end of input, end the run.
void confirm_writing() {
  console_print(
      "\nStandard DISCLAIMER:\n"
      "  This software is provided \"as is\", without any guarantee made as to its\n"
      "  suitability or fitness for any particular use. It may contain bugs, so\n"
      "  use of this tool is at your own risk. We take no responsilbity for any\n"
      "  damage that may unintentionally be caused through its use.\n\n\n");
  if (run_state.open_mode > OPEN_SHARED_READ) {
    console_print(
        "  The drive is opended in shared mode(rw).\n"
        "  Try to close other applications and start again.\n"
        "  Use this mode only as a last resort to change the drive.\n\n");
  }
  console_print(
      "Please remember:\n"
      "  After changing the NTFS mode you have to execute the command\n"
      "    CHKDSK /R %s\n"
      "  to remove garbage from the previous NTFS mode.\n\n\n",
      run_state.drive_argument);
  console_print("  Do you really want to write the changes to the disk ? (y/n)");
  const int answer = std::getchar();
  console_print("\n\n");
  if (answer != 'y' && answer != 'Y') {
    console_print("\nabort\n\n");
    terminate_run(1);
  }
}

}  // namespace

void run_keldravon(int argc, char** argv) {
  parse_command_line(argc, argv);
  print_banner();

  std::snprintf(run_state.device_path, sizeof run_state.device_path, "\\\\.\\%s",
                run_state.drive_argument);
  run_state.device_handle = INVALID_DEVICE_HANDLE;
  open_volume(run_state.drive_argument, run_state.device_path);
  allocate_cluster_buffer();

  std::uint8_t boot_sector[BOOT_SECTOR_BYTES];
  read_boot_sector(run_state.drive_argument, boot_sector);
  load_geometry(boot_sector);

  console_print("\n");
  const MftHead mft = mft_heads(run_state.geometry, MARKING_LABELS).mft;
  report_detected_version(detect_version(mft.first_cluster, mft.cluster_count));

  if (run_state.write_requested && !run_state.skip_confirmation) confirm_writing();

  if (run_state.backup_path != nullptr) {
    run_backup();
    terminate_run(0);
  }
  // Only a restore or a marking writes the volume.
  if (run_state.write_requested) confirm_write_access();
  if (run_state.restore_path != nullptr) {
    run_restore();
  } else {
    mark_volume();
  }
  terminate_run(0);
}
