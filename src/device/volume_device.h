// Access to the volume device: opening it, ending the run, the boot sector
// and the volume geometry, and whole-cluster transfers.
#pragma once

#include <cstdint>

#include "run_state.h"

// Opening and the end of the run.
void open_volume(const char* drive_argument, const char* device_path);
void allocate_cluster_buffer();
// Prints the format with the system's text for the last error, or, when a
// transfer met the end of the device without one, for that end.
void report_system_error(const char* format, bool reached_end = false);
[[noreturn]] void terminate_run(int exit_code, const char* text = nullptr);
// Closes and removes a backup file that has not yet replaced its target.
void discard_backup_file();

// The boot sector and the geometry taken from it.
void read_boot_sector(const char* drive_argument, std::uint8_t* image);
void load_geometry(const std::uint8_t* image);

// Whole-cluster transfers through the cluster buffer; a label (or none)
// names the area and shows a progress line.
std::uint32_t read_cluster(ClusterNumber cluster, const char* label);
std::uint32_t write_cluster(ClusterNumber cluster, const char* label);

// A read without progress line (a failure still shows its text with the
// label), and the progress line of a read, printed for one made earlier.
std::uint32_t read_cluster_quietly(ClusterNumber cluster, const char* label);
void show_cluster_read(ClusterNumber cluster, const char* label);
// A read that says nothing and ends nothing: false when the cluster cannot
// be read, for a cluster the run only looks at.
bool read_cluster_if_readable(ClusterNumber cluster);

// Clusters read ahead of a run's first write, so that a run which cannot
// read everything it will write writes nothing. A staged cluster is read
// silently; a failure ends the run with the read failure text and the label.
void stage_cluster(ClusterNumber cluster, const char* label);
// The copy of a staged cluster (the latest, after writes), or none.
const std::uint8_t* staged_cluster(ClusterNumber cluster);
// Brings a staged cluster into the cluster buffer with the progress line a
// read of it shows; false when the cluster was not staged.
bool load_staged_cluster(ClusterNumber cluster, const char* label);
// Keeps the copy of a staged cluster equal to what was just written from
// the cluster buffer.
void restage_written_cluster(ClusterNumber cluster);
// Forgets every staged cluster.
void clear_staged_clusters();
