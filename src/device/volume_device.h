// Access to the volume device: opening it, ending the run, the boot sector
// and the volume geometry, and whole-cluster transfers.
#pragma once

#include <cstdint>

#include "run_state.h"

inline constexpr std::uint32_t BOOT_SECTOR_BYTES = 512;

// Opening and the end of the run.
DeviceHandle open_device(const char* path, OpenMode mode);
void open_volume(const char* drive_argument, const char* device_path);
void allocate_cluster_buffer();
void report_system_error(const char* format);
[[noreturn]] void terminate_run(int exit_code, const char* text = nullptr);

// The boot sector and the geometry taken from it.
void read_boot_sector(const char* drive_argument, std::uint8_t* image);
void load_geometry(const std::uint8_t* image);

// Whole-cluster transfers through the cluster buffer; a label (or none)
// names the area and shows a progress line.
std::int64_t seek_device(DeviceHandle handle, std::int64_t distance, SeekOrigin origin);
std::uint32_t read_cluster(ClusterNumber cluster, const char* label);
std::uint32_t write_cluster(ClusterNumber cluster, const char* label);
