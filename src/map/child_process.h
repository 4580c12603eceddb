// The programs keldravon-map runs (qemu-img, qemu-storage-daemon,
// fusermount3): found on the PATH, started with the default signal
// dispositions and mask, their output read back.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "map_context.h"

struct CommandResult {
  int exit_code = -1;  // -1: it did not run or a signal ended it
  std::string out;
  std::string err;
};

// Fails (the command named with its Debian package) unless each command is
// on the PATH.
void need_commands(MapContext& context, const std::vector<std::string>& commands);

// Runs the command in the run's process group (Ctrl-C reaches it too) and
// waits for it; a signal to this run ends it and stops the run.
CommandResult run_command(MapContext& context, const std::vector<std::string>& arguments);

// Runs a command that must not be stopped halfway (qemu-storage-daemon
// --daemonize, which returns once its daemon is ready): in a session of its
// own, so a Ctrl-C at the terminal does not reach it; waited for even when
// a signal arrives, which the caller then acts on.
CommandResult run_detached(const std::vector<std::string>& arguments);

// run_detached in two halves, so a daemon starts while this run does
// something else: the started command and where its standard error goes.
struct DetachedStart {
  pid_t child = -1;
  int err_fd = -1;
};
DetachedStart begin_detached(const std::vector<std::string>& arguments);
CommandResult finish_detached(DetachedStart& start);

// Closes the descriptors first to last; one by one where the kernel has no
// close_range (before Linux 5.9), so no child keeps what it must not: a
// caller's pipe, the prefix's lock.
void close_descriptors(unsigned int first, unsigned int last);

// True while the process exists and has not exited (a zombie has).
bool process_is_live(pid_t pid);
