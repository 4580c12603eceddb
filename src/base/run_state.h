// The one process-wide state of a run: the settings from the command line,
// the open device and its cluster buffer, and the geometry of the volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ntfs_layout.h"
#include "platform.h"
#include "volume_geometry.h"

// The one buffer every sector and cluster passes through: it holds the
// largest cluster the tool accepts.
inline constexpr std::uint32_t CLUSTER_BUFFER_BYTES = LARGEST_CLUSTER_BYTES;
static_assert(CLUSTER_BUFFER_BYTES >= BOOT_SECTOR_BYTES);

// Display bits of the ShowFlags word. Every other bit has no effect.
using ShowFlags = std::uint32_t;
inline constexpr ShowFlags SHOW_CLUSTERS = 0x1;
inline constexpr ShowFlags SHOW_RECORDS = 0x2;
inline constexpr ShowFlags SHOW_ATTRIBUTES = 0x4;
inline constexpr ShowFlags DUMP_RECORD_HEADER = 0x8;
inline constexpr ShowFlags DUMP_ATTRIBUTE = 0x10;
inline constexpr ShowFlags SHOW_DRIVE_INFO = 0x100;
inline constexpr ShowFlags DUMP_SKIP_EQUAL_LINES = 0x10000000;
inline constexpr ShowFlags DUMP_DOTS = 0x20000000;

// "\\.\" and a two-character drive argument, with its terminator.
inline constexpr int DEVICE_PATH_BYTES = 7;

// Room for the name of the new file a backup is written to.
inline constexpr std::size_t FILE_PATH_BYTES = 4096;

struct RunState {
  // Settings, written only by the command line parser.
  const char* drive_argument = nullptr;
  int target_version = 0;  // 0 (list), 4 or 5
  int write_requested = 0;
  int skip_confirmation = 0;
  const char* backup_path = nullptr;   // none when the option did not occur
  const char* restore_path = nullptr;  // none when the option did not occur
  std::int32_t selected_cluster = -1;  // negative: nothing selected
  std::int32_t selected_record_sector = -1;
  std::int32_t selected_attribute_type = -1;
  ShowFlags show_flags = 0;

  // Device state.
  char device_path[DEVICE_PATH_BYTES + 1] = {};
  DeviceHandle device_handle = INVALID_DEVICE_HANDLE;
  OpenMode open_mode = OPEN_READ_ONLY;
  std::uint8_t* cluster_buffer = nullptr;

  // A backup being written beside the file it replaces: removed when the
  // run ends before the new file has taken the old one's place.
  std::FILE* backup_stream = nullptr;
  char backup_temporary[FILE_PATH_BYTES] = {};

  // Volume state, filled from the boot sector.
  VolumeGeometry geometry;
  std::uint32_t cluster_bytes = 0;
};

extern RunState run_state;

// A selection from the command line is widened with its sign, so a negative
// value never equals a cluster or sector number.
inline bool is_selected(std::int32_t selection, std::uint64_t number) {
  return selection >= 0 && static_cast<std::uint64_t>(selection) == number;
}
