#include "loop_devices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "background_process.h"

namespace {

// losetup lives in sbin, which an ordinary PATH may leave out.
std::string losetup_program() {
  for (const char* path : {"/usr/sbin/losetup", "/sbin/losetup"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "losetup";
}

// losetup run under the shared lock; the lock goes with the descriptor.
std::optional<ProgramResult> run_losetup_locked(const std::vector<std::string>& arguments) {
  const int lock = open(LOOP_DEVICE_LOCK, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lock >= 0) {
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  std::vector<std::string> argv = {losetup_program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::optional<ProgramResult> result = run_program(argv, ChildStream::DISCARD);
  if (lock >= 0) close(lock);
  return result;
}

}  // namespace

std::optional<std::string> attach_loop_device(const std::string& file,
                                              const std::vector<std::string>& options) {
  if (geteuid() != 0) return std::nullopt;
  std::vector<std::string> arguments = {"-f", "--show"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(file);
  const std::optional<ProgramResult> attached = run_losetup_locked(arguments);
  if (!attached || attached->exit_code != 0) return std::nullopt;
  std::string device = attached->output;
  while (!device.empty() && device.back() == '\n') device.pop_back();
  if (device.empty()) return std::nullopt;
  return device;
}

bool detach_loop_device(const std::string& device) {
  const std::optional<ProgramResult> detached = run_losetup_locked({"-d", device});
  return detached && detached->exit_code == 0;
}
