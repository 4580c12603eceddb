// Access to the volume device: opening it, ending the run, the boot sector
// and the volume geometry, and whole-cluster transfers.
#pragma once

#include <cstdint>

#include "mft_heads.h"
#include "run_state.h"

// Opening and the end of the run.
void open_volume(const char* drive_argument, const char* device_path);
void allocate_cluster_buffer();
// Just before a run first writes the volume: a user that came since the
// open (while the run waited at its question) and that the open mode would
// have kept off ends the run as a device without write access does.
void confirm_write_access();
// Prints the format with the system's text for the last error, or, when a
// transfer met the end of the device without one, for that end.
void report_system_error(const char* format, bool reached_end = false);
[[noreturn]] void terminate_run(int exit_code, const char* text = nullptr);
// Closes and removes a backup file that has not yet replaced its target.
void discard_backup_file();

// The boot sector and the geometry taken from it.
void read_boot_sector(const char* drive_argument, std::uint8_t* image);
void load_geometry(const std::uint8_t* image);

// Whole-cluster transfers through the cluster buffer. A label names the
// area the cluster belongs to, in the progress line and in the failure
// text; a transfer without a label shows no progress line. Each returns
// the bytes it moved, always cluster_bytes (any other outcome ends the
// run): the transfer contract names the count, though no caller needs it.
std::uint32_t read_cluster(ClusterNumber cluster, const char* label);
std::uint32_t write_cluster(ClusterNumber cluster, const char* label);

// The label a transfer of a head cluster shows: the head's with -c, and
// always for the selected cluster; none otherwise.
const char* head_transfer_label(const MftHead& head, ClusterNumber cluster);

// The staging reads a cluster now and shows its progress line when the copy
// is used: the read's failure text names the label, its progress line is
// show_read_progress's.
void read_cluster_for_later(ClusterNumber cluster, const char* label);
void show_read_progress(ClusterNumber cluster, const char* label);

// A read that says nothing and ends nothing: false when the cluster cannot
// be read, for a cluster the run only looks at.
bool read_cluster_if_readable(ClusterNumber cluster);
