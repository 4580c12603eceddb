// The processes that hold a file or a device open, found through each
// process's /proc/<pid>/fd: a Windows program under Wine, whose sharing
// modes stay inside wineserver, and the holder a busy drive is named by.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform_posix.h"
#include "process_scan.h"

namespace platform_posix {

namespace {

// Lives on the caller's stack and borrows its pointers; the scan's threads share it and only read
// it, and they are joined before the scan returns.
struct HolderQuestion {
  const Identity* storages;
  int count;
  const char* command_prefix;  // null: any command
};

bool command_of(pid_t pid, char* command, std::size_t capacity) {
  char comm_path[32];
  std::snprintf(comm_path, sizeof comm_path, "/proc/%d/comm", static_cast<int>(pid));
  return read_small_file(comm_path, command, capacity);
}

// Runs before the scan opens a process's descriptor folder, so a prefix spares that work for the
// others. With a prefix, a process whose name can't be read is passed over.
bool named_as_asked(const void* context, pid_t pid) {
  const char* prefix = static_cast<const HolderQuestion*>(context)->command_prefix;
  if (prefix == nullptr) return true;
  char comm[64];
  return command_of(pid, comm, sizeof comm) && std::strncmp(comm, prefix, std::strlen(prefix)) == 0;
}

bool holds_a_storage(const void* context, pid_t, int folder, const char* name) {
  const HolderQuestion& question = *static_cast<const HolderQuestion*>(context);
  struct stat status {};
  // Flags of 0 follow the link, so the status is the open file's, not the link's; a descriptor
  // closed since it was listed fails here and doesn't match.
  if (fstatat(folder, name, &status, 0) != 0) return false;
  for (int level = 0; level < question.count; ++level) {
    if (same_storage(identity_of(status), question.storages[level])) return true;
  }
  return false;
}

}  // namespace

pid_t own_pid_in_proc() {
  char link[32];
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t length = readlink("/proc/self", link, sizeof link - 1);
  if (length <= 0) return getpid();
  link[length] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(link, &end, 10);
  // "4321" gives 4321; a target with other characters after the digits falls back to getpid().
  return *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : getpid();
}

pid_t find_process_holding(const Identity* storages, int count, const char* command_prefix,
                           char* command, std::size_t capacity) {
  const HolderQuestion question{storages, count, command_prefix};
  const std::vector<pid_t> holders =
      processes_with_descriptor({named_as_asked, holds_a_storage, &question});
  if (holders.empty()) return 0;
  // The holder may have ended since the scan; its number is still returned, with "?" for a name.
  if (!command_of(holders.front(), command, capacity)) std::snprintf(command, capacity, "?");
  return holders.front();
}

}  // namespace platform_posix
