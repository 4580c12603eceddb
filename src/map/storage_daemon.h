// The qemu-storage-daemons of a mapping: started with a QMP socket beside
// their export, asked through it, and ended through it.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "map_context.h"
#include "qmp_client.h"

// The --blockdev, --export and --monitor options of one daemon.
struct DaemonOptions {
  std::vector<std::string> blockdevs;
  std::string export_option;
  std::string socket;       // its QMP socket
  std::string mount_point;  // its export file
};

// QEMU's option syntax doubles every comma in a value.
std::string qemu_value(const std::string& value);

// Starts the daemon (the export file must exist) and connects to it; its
// undoing is added to the context. The daemon's monitor serves one
// connection at a time: close this one before the run makes another. False with QEMU's message in
// error when it did not start.
bool start_daemon(MapContext& context, const DaemonOptions& options, QmpConnection& connection,
                  std::string& error);

// True when a socket at path can be connected to (its name fits a Unix
// socket address).
bool qmp_socket_path_fits(const std::string& path);

// start_daemon in two halves: the daemon starts while the run goes on.
struct PendingDaemon {
  DetachedStart start;
  std::size_t undo_index = 0;
  std::string socket;
};
void begin_daemon(MapContext& context, const DaemonOptions& options, PendingDaemon& pending);
bool finish_daemon(MapContext& context, PendingDaemon& pending, QmpConnection& connection,
                   std::string& error);

// Ends the daemon at the socket (quit, then waits until it has exited) and
// removes its export file and socket; a daemon that is gone leaves only its
// files to remove. False when it did not exit in time.
bool stop_daemon(const std::string& socket, const std::string& mount_point);
bool stop_daemon(QmpConnection& connection, const std::string& socket,
                 const std::string& mount_point);

// Ends an image's last letter and its disk daemon together: the letter's
// export and nodes go first, which puts every write of the letter into the
// disk export, and then both daemons quit at once. node: the letter's
// partition node. False when one did not exit in time.
bool stop_letter_and_disk(const std::string& socket, const std::string& mount_point,
                          const std::string& node, const std::string& disk_socket,
                          const std::string& disk_export);

// The undoing of a daemon this run started.
void stop_started_daemon(const UndoStep& step);

// Removes an export file, unmounting first the FUSE mount that a daemon
// which died leaves behind.
void remove_mount_point(const std::string& path);

// True when path is a mount point (of this process's mount namespace).
bool is_mount_point(const std::string& path);

// Removes a folder and what it holds (the temporary folder of a listing).
void remove_tree(const std::string& path);
