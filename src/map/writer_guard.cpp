#include "writer_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <vector>

#include "child_process.h"
#include "other_users.h"
#include "run_control.h"

namespace {

// QEMU's lock bytes: a holder of write locks 101, of resize 103; an opener
// that denies others writing locks 201, resizing 203.
constexpr off_t DENIES_WRITE = 201;
constexpr off_t DENIES_RESIZE = 203;

bool lock_byte(int fd, off_t byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool byte_held(const std::string& path, off_t byte) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

const char* const IN_USE =
    "is in use by another program (a VM, qemu-nbd, qemu-img or another mapping); close it first";

}  // namespace

void refuse_other_writers(MapContext& context, const ImageInfo& info) {
  for (const ImageFile& file : info.files) {
    if (file.written && held_for_writing(file.path)) fail(context, context.image, IN_USE);
  }
}

void guard_against_writers(MapContext& context, const ImageInfo& info, pid_t daemon_pid) {
  const int daemon = daemon_pid > 0 ? pidfd_open(daemon_pid, 0) : -1;
  if (daemon < 0) fail(context, context.image, "cannot watch its qemu-storage-daemon");
  std::vector<int> locked;
  for (const ImageFile& file : info.files) {
    if (!file.written) continue;
    const int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 || !lock_byte(fd, DENIES_WRITE) || !lock_byte(fd, DENIES_RESIZE)) {
      if (fd >= 0) close(fd);
      for (const int other : locked) close(other);
      close(daemon);
      fail(context, context.image, "cannot take QEMU's locks on " + shown(file.path));
    }
    locked.push_back(fd);
  }
  // The locks belong to the open file descriptions: the guard, forked
  // with them, holds them on after this run has closed its own copies.
  const pid_t guard = fork();
  if (guard == 0) {
    setsid();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      std::signal(signal_number, SIG_IGN);
    }
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // Nothing else of the run: not the prefix's lock, not its sockets.
    // Closed range by range between the kept descriptors: one close per
    // possible descriptor would cost the mapping milliseconds.
    std::vector<int> kept = locked;
    kept.push_back(daemon);
    std::sort(kept.begin(), kept.end());
    unsigned int from = 3;
    for (const int fd : kept) {
      if (static_cast<unsigned int>(fd) > from)
        close_descriptors(from, static_cast<unsigned int>(fd) - 1);
      from = static_cast<unsigned int>(fd) + 1;
    }
    close_descriptors(from, ~0U);
    // A guard that outlives its daemon would keep a later mapping out.
    const pid_t second = fork();
    if (second != 0) _exit(0);
    pollfd ended{daemon, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0) {
    }
    _exit(0);
  }
  for (const int fd : locked) close(fd);
  close(daemon);
  if (guard < 0) fail(context, context.image, "cannot start the guard of its locks");
  // The first child exits at once, the guard (its child) lives on.
  int status = 0;
  while (waitpid(guard, &status, 0) < 0) {
  }
}

// The guard sees its daemon's end at once: looked at after 0.1 ms, then
// at twice the pause each time up to 2 ms, for 2 s in all.
void wait_for_guard_to_end(const std::string& path) {
  long pause_ns = 100000L;
  for (long waited_ns = 0; waited_ns < 2000000000L && byte_held(path, DENIES_WRITE);
       waited_ns += pause_ns) {
    timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    pause_ns = std::min(pause_ns * 2, 2000000L);
  }
}
