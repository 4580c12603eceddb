// The state of one run of keldravon-map: what the command line asked for,
// the prefix it works in, and what the run has started or created so far,
// so that a failure or a signal undoes exactly that.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class MapMode { NONE, MAP, LIST, UNMAP, UNMAP_ALL, SHOW };

// One thing a run made, to undo when it fails: in reverse order.
enum class UndoKind { REMOVE_FILE, REMOVE_FOLDER, REMOVE_TREE, STOP_DAEMON };

struct UndoStep {
  UndoKind kind;
  std::string path;         // the file or folder; for a daemon its QMP socket
  std::string mount_point;  // a daemon's export file
  pid_t pid = 0;            // a daemon's process
  // A daemon still starting: the qemu-storage-daemon --daemonize that
  // returns once it is up, waited for before the daemon is ended.
  pid_t starter = -1;
  int starter_errors = -1;
};

struct MapContext {
  // ---- the command line
  MapMode mode = MapMode::NONE;
  std::string prefix_option;  // --prefix, as given ("" when not)
  std::string forced_format;  // -f FORMAT
  int partition = 0;          // -p N, 0 when not given
  bool force = false;         // --force
  bool share = false;         // -U: read an image that another program holds
  bool json = false;          // --json with -s
  std::string image;          // the image as named
  std::string image_path;     // made absolute
  std::vector<char> letters;  // the drive letters, upper case

  // ---- the prefix (absolute) and its folder of mappings
  std::string prefix;
  std::string state_dir;  // prefix/keldravon
  int state_lock_fd = -1;

  // ---- what this run made and must undo when it fails, oldest first
  std::vector<UndoStep> undo;
  // A monitor connection kept open across checks: closed before the undo,
  // since a daemon's monitor serves one connection at a time.
  int open_monitor_fd = -1;
  // Past the point where a signal may undo the work: the step is complete.
  bool committed = false;
};

// The context of the run; the signal handlers and the failure path reach it.
MapContext& map_context();
