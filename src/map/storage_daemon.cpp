// A daemon is started with --daemonize, which returns once its exports are
// mounted and its socket listens, and is ended by QMP's quit: the daemon
// closes the connection only after it has flushed and closed its images.
#include "storage_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "child_process.h"
#include "mount_table.h"

namespace {

// The time left goes back into pause, so a signal that interrupts the sleep does not shorten it.
// The argument must stay below 1000: tv_nsec has to be less than one second.
void sleep_ms(long milliseconds) {
  timespec pause{0, milliseconds * 1000000L};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

// After the connection ended the process may take a moment to be gone:
// its pidfd turns readable when it has exited (its files closed), and
// only where there is none is it looked at every 2 ms. 12 s at most.
bool wait_until_gone(pid_t pid) {
  // With no known pid there is nothing to wait for, and the process counts as gone.
  if (pid <= 0) return true;
  const int exited = pidfd_open(pid, 0);
  if (exited >= 0) {
    pollfd ended{exited, POLLIN, 0};
    int ready = 0;
    // 120 polls of 100 ms make the 12 s. A poll cut short by a signal returns -1 and uses up one
    // step, so the wait goes on after it but may end sooner.
    for (int step = 0; step < 120 && ready <= 0; ++step) ready = poll(&ended, 1, 100);
    close(exited);
    return ready > 0 || !process_is_live(pid);
  }
  for (int step = 0; process_is_live(pid); ++step) {
    if (step >= 6000) return false;
    sleep_ms(2);
  }
  return true;
}

// QEMU's message: its first line, without the program's name and the
// option it complained about.
std::string qemu_reason(const std::string& err) {
  std::string line = err.substr(0, err.find('\n'));
  // 21 is the length of the prefix with its colon and space.
  if (line.rfind("qemu-storage-daemon: ", 0) == 0) line.erase(0, 21);
  // "--export type=fuse,id=a: Permission denied" becomes "Permission denied"; without a ": " the
  // line stays whole.
  if (line.rfind("--", 0) == 0) {
    const std::size_t option_end = line.find(": ");
    if (option_end != std::string::npos) line.erase(0, option_end + 2);
  }
  return line;
}

}  // namespace

std::string qemu_value(const std::string& value) {
  std::string doubled;
  for (const char character : value) {
    doubled += character;
    if (character == ',') doubled += ',';
  }
  return doubled;
}

// Strictly less, because the terminating null byte needs a place too: a sun_path of 108 bytes
// takes names of up to 107.
bool qmp_socket_path_fits(const std::string& path) {
  return path.size() < sizeof(sockaddr_un::sun_path);
}

void begin_daemon(MapContext& context, const DaemonOptions& options, PendingDaemon& pending) {
  std::vector<std::string> arguments = {"qemu-storage-daemon", "--daemonize"};
  for (const std::string& blockdev : options.blockdevs) {
    arguments.emplace_back("--blockdev");
    arguments.push_back(blockdev);
  }
  if (!options.export_option.empty()) {
    arguments.emplace_back("--export");
    arguments.push_back(options.export_option);
  }
  // The monitor comes last: once its socket listens, the exports are up.
  arguments.emplace_back("--chardev");
  // Only the socket path is escaped here. The blockdev and export strings are passed on as they
  // are, so their commas must already be doubled by the caller.
  arguments.push_back("socket,id=qmp,path=" + qemu_value(options.socket) + ",server=on,wait=off");
  arguments.emplace_back("--monitor");
  arguments.emplace_back("chardev=qmp,mode=control");
  // The step is recorded before the process starts, so an undo at any later point finds it. Its
  // pid stays 0 until finish_daemon learns it.
  context.undo.push_back({UndoKind::STOP_DAEMON, options.socket, options.mount_point, 0});
  // An index stays valid when later steps make the list grow, which a pointer might not.
  pending.undo_index = context.undo.size() - 1;
  pending.socket = options.socket;
  pending.start = begin_detached(arguments);
  context.undo.back().starter = pending.start.child;
  context.undo.back().starter_errors = pending.start.err_fd;
}

bool finish_daemon(MapContext& context, PendingDaemon& pending, QmpConnection& connection,
                   std::string& error) {
  const CommandResult result = finish_detached(pending.start);
  // The starter has been collected, so the step must forget it, or stop_started_daemon would
  // finish it a second time. The index is checked because undo_all empties the list.
  if (pending.undo_index < context.undo.size()) {
    context.undo[pending.undo_index].starter = -1;
    context.undo[pending.undo_index].starter_errors = -1;
  }
  if (result.exit_code != 0) {
    error = qemu_reason(result.err);
    if (error.empty()) error = "qemu-storage-daemon did not start";
    return false;
  }
  if (!qmp_open(pending.socket, connection)) {
    error = "qemu-storage-daemon does not answer on " + pending.socket;
    return false;
  }
  // This is the process at the other end of the socket, the daemon itself and not the starter that
  // --daemonize let return.
  if (pending.undo_index < context.undo.size())
    context.undo[pending.undo_index].pid = connection.peer;
  return true;
}

bool start_daemon(MapContext& context, const DaemonOptions& options, QmpConnection& connection,
                  std::string& error) {
  PendingDaemon pending;
  begin_daemon(context, options, pending);
  return finish_daemon(context, pending, connection, error);
}

bool stop_daemon(QmpConnection& connection, const std::string& socket,
                 const std::string& mount_point) {
  const pid_t pid = connection.peer;
  const bool quit = qmp_quit(connection) && wait_until_gone(pid);
  // A failed quit matters only while the process lives. If it has died, its files are still
  // removed and the stop succeeds.
  if (!quit && pid > 0 && process_is_live(pid)) return false;
  remove_mount_point(mount_point);
  unlink(socket.c_str());
  return true;
}

bool stop_daemon(const std::string& socket, const std::string& mount_point) {
  QmpConnection connection;
  if (!qmp_open(socket, connection)) {
    remove_mount_point(mount_point);
    unlink(socket.c_str());
    return true;
  }
  return stop_daemon(connection, socket, mount_point);
}

bool stop_letter_and_disk(const std::string& socket, const std::string& mount_point,
                          const std::string& node, const std::string& disk_socket,
                          const std::string& disk_export) {
  QmpConnection letter;
  if (!qmp_open(socket, letter)) {
    // The letter's daemon reads and writes through the disk export, so the disk daemon is left
    // running when the letter's did not end.
    return stop_daemon(socket, mount_point) && stop_daemon(disk_socket, disk_export);
  }
  // The order matters: QEMU deletes an export asynchronously, so the event is awaited before the
  // node under it is removed, and the partition node goes before the "file" node it sits on. The
  // first failure skips the rest.
  const bool released =
      !qmp_execute(letter, "block-export-del", {{"id", "partition"}}, nullptr).is_discarded() &&
      qmp_wait_event(letter, "BLOCK_EXPORT_DELETED") &&
      !qmp_execute(letter, "blockdev-del", {{"node-name", node}}, nullptr).is_discarded() &&
      !qmp_execute(letter, "blockdev-del", {{"node-name", "file"}}, nullptr).is_discarded();
  if (!released) {
    // The connection already open is used again, since the monitor serves one at a time.
    return stop_daemon(letter, socket, mount_point) && stop_daemon(disk_socket, disk_export);
  }
  const pid_t letter_pid = letter.peer;
  // The letter's quit is only sent here and waited for after the disk daemon's stop, so the two
  // exits overlap. The letter no longer holds the disk export, so the disk daemon need not wait
  // for it.
  const bool letter_told = qmp_quit_send(letter);
  const bool disk_ended = stop_daemon(disk_socket, disk_export);
  const bool letter_ended = letter_told && qmp_quit_wait(letter) && wait_until_gone(letter_pid);
  if (!letter_ended && letter_pid > 0 && process_is_live(letter_pid)) return false;
  remove_mount_point(mount_point);
  unlink(socket.c_str());
  return disk_ended;
}

void stop_started_daemon(const UndoStep& step) {
  // Set only between begin_daemon and finish_daemon. Waiting for the starter first settles whether
  // the socket will answer below.
  if (step.starter > 0) {
    DetachedStart start{step.starter, step.starter_errors};
    finish_detached(start);
  }
  QmpConnection connection;
  if (qmp_open(step.path, connection)) {
    stop_daemon(connection, step.path, step.mount_point);
    return;
  }
  // It did not answer (a signal came before its socket listened): the
  // process this run started is ended by its pid, which QMP told.
  if (step.pid > 0 && process_is_live(step.pid)) {
    kill(step.pid, SIGTERM);
    wait_until_gone(step.pid);
  }
  remove_mount_point(step.mount_point);
  unlink(step.path.c_str());
}

bool is_mount_point(const std::string& path) {
  bool found = false;
  for_each_mount([&](const MountEntry& mount) {
    if (mount.point == path) found = true;
  });
  return found;
}

void remove_mount_point(const std::string& path) {
  if (path.empty()) return;
  // The detached unmount works even while the export is open. Where umount2 is refused, as for an
  // ordinary user, fusermount3 does the same with -z. The unmount precedes the unlink, which fails
  // on a mount point.
  if (is_mount_point(path) && umount2(path.c_str(), MNT_DETACH) != 0) {
    run_detached({"fusermount3", "-u", "-z", "--", path});
  }
  unlink(path.c_str());
}

void remove_tree(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder != nullptr) {
    while (const dirent* entry = readdir(folder)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      const std::string inner = path + "/" + entry->d_name;
      // Entries are unlinked as files, one level deep: a subfolder would stay and make the rmdir
      // below fail.
      remove_mount_point(inner);
    }
    closedir(folder);
  }
  rmdir(path.c_str());
}
