// Starting and waiting for the QEMU tools. Each child gets the default
// dispositions of every signal and an empty mask, whatever this run set up
// for itself, so Ctrl-C stops a qemu-img that waits on a FIFO.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_control.h"

namespace {

// The Debian package that installs a command.
const char* package_of(const std::string& command) {
  if (command == "qemu-storage-daemon") return "qemu-system-common";
  if (command == "qemu-img") return "qemu-utils";
  if (command == "fusermount3") return "fuse3";
  return command.c_str();
}

bool on_path(const std::string& command) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= folders.size()) {
    std::size_t to = folders.find(':', from);
    if (to == std::string::npos) to = folders.size();
    std::string folder = folders.substr(from, to - from);
    if (folder.empty()) folder = ".";
    std::string candidate = folder;
    candidate += '/';
    candidate += command;
    struct stat status {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    from = to + 1;
  }
  return false;
}

// In the child: default signals, stdin from /dev/null, stdout and stderr to
// the pipes (or /dev/null), then the program.
[[noreturn]] void exec_child(const std::vector<std::string>& arguments, int out_fd, int err_fd) {
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    std::signal(signal_number, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  dup2(out_fd >= 0 ? out_fd : null_fd, 1);
  dup2(err_fd >= 0 ? err_fd : null_fd, 2);
  // Nothing else of whoever started this run: a daemon holding a caller's
  // pipe would keep it from ever reaching its end.
  close_descriptors(3, ~0U);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

void set_cloexec(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Reads both pipes to their ends; stops early (false) when a signal
// arrived and stop_on_signal is set.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, bool stop_on_signal) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = (out_fd >= 0 ? 1 : 0) + 1;
  if (out_fd < 0) fds[0].fd = -1;
  char buffer[65536];
  while (open_count > 0) {
    if (stop_on_signal && arrived_signal() != 0) return false;
    const int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (int index = 0; index < 2; ++index) {
      if (fds[index].fd < 0 || fds[index].revents == 0) continue;
      const ssize_t length = read(fds[index].fd, buffer, sizeof buffer);
      if (length > 0) {
        (index == 0 ? out : err).append(buffer, static_cast<std::size_t>(length));
      } else if (length == 0 || errno != EINTR) {
        fds[index].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

int wait_exit_code(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A daemon that went into the background keeps the standard error it was
// given: a file in memory, read once the command has returned, rather than
// a pipe that would never reach its end.
DetachedStart start_in_background(const std::vector<std::string>& arguments) {
  DetachedStart start;
  start.err_fd = memfd_create("qemu-storage-daemon-errors", MFD_CLOEXEC);
  if (start.err_fd < 0) return start;
  start.child = fork();
  if (start.child == 0) {
    setsid();
    exec_child(arguments, -1, start.err_fd);
  }
  return start;
}

CommandResult finish_in_background(DetachedStart& start) {
  CommandResult result;
  if (start.child > 0) result.exit_code = wait_exit_code(start.child);
  start.child = -1;
  if (start.err_fd < 0) return result;
  char buffer[4096];
  ssize_t length = 0;
  off_t offset = 0;
  while ((length = pread(start.err_fd, buffer, sizeof buffer, offset)) > 0) {
    result.err.append(buffer, static_cast<std::size_t>(length));
    offset += length;
  }
  close(start.err_fd);
  start.err_fd = -1;
  return result;
}

CommandResult run(const std::vector<std::string>& arguments, bool detached, MapContext* context) {
  CommandResult result;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (pipe(err_pipe) != 0) return result;
  if (!detached && pipe(out_pipe) != 0) {
    close(err_pipe[0]);
    close(err_pipe[1]);
    return result;
  }
  set_cloexec(err_pipe[0]);
  if (out_pipe[0] >= 0) set_cloexec(out_pipe[0]);
  const pid_t child = fork();
  if (child == 0) {
    if (detached) setsid();
    exec_child(arguments, out_pipe[1], err_pipe[1]);
  }
  close(err_pipe[1]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (child < 0) {
    close(err_pipe[0]);
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    return result;
  }
  const bool complete = drain(out_pipe[0], err_pipe[0], result.out, result.err, !detached);
  close(err_pipe[0]);
  if (out_pipe[0] >= 0) close(out_pipe[0]);
  if (!complete) kill(child, SIGKILL);
  result.exit_code = wait_exit_code(child);
  if (!complete && context != nullptr) stop_if_signalled(*context);
  return result;
}

}  // namespace

void need_commands(MapContext& context, const std::vector<std::string>& commands) {
  for (const std::string& command : commands) {
    if (!on_path(command)) {
      fail(context, command,
           std::string("not found; the Debian package ") + package_of(command) + " installs it");
    }
  }
}

CommandResult run_command(MapContext& context, const std::vector<std::string>& arguments) {
  return run(arguments, false, &context);
}

CommandResult run_detached(const std::vector<std::string>& arguments) {
  DetachedStart start = start_in_background(arguments);
  return finish_in_background(start);
}

DetachedStart begin_detached(const std::vector<std::string>& arguments) {
  return start_in_background(arguments);
}

CommandResult finish_detached(DetachedStart& start) {
  return finish_in_background(start);
}

bool process_is_live(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char text[512];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  const char* end = std::strrchr(text, ')');
  if (end == nullptr || end[1] != ' ') return false;
  return end[2] != 'Z' && end[2] != 'X';
}

void close_descriptors(unsigned int first, unsigned int last) {
  if (close_range(first, last, 0) == 0) return;
  const long open_most = sysconf(_SC_OPEN_MAX);
  const unsigned int end =
      std::min(last, static_cast<unsigned int>(open_most > 0 ? open_most - 1 : 65535));
  for (unsigned int fd = first; fd <= end; ++fd) close(static_cast<int>(fd));
}
