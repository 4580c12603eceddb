// The processes that hold a file or a device open, found through each
// process's /proc/<pid>/fd: a Windows program under Wine, whose sharing
// modes stay inside wineserver, and the holder a busy drive is named by.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_posix.h"

namespace platform_posix {

namespace {

// Room for a folder's entries, read a part at a time: no heap. The process
// folders are read while /proc is, so each has its own.
struct EntryBuffer {
  alignas(dirent64) char bytes[16384];
};
EntryBuffer process_entries;
EntryBuffer descriptor_entries;

// Calls visit with each name of a folder until it returns true; true then.
template <typename Visit>
bool find_entry(int folder, EntryBuffer& buffer, Visit visit) {
  char* entries = buffer.bytes;
  for (ssize_t length; (length = getdents64(folder, entries, sizeof buffer.bytes)) > 0;) {
    for (ssize_t at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] != '.' && visit(entry->d_name)) return true;
    }
  }
  return false;
}

bool holds_any(int process_folder, const Identity* storages, int count) {
  const int fds = openat(process_folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return false;  // gone, or not ours to look at
  const bool holds = find_entry(fds, descriptor_entries, [&](const char* name) {
    struct stat status {};
    if (fstatat(fds, name, &status, 0) != 0) return false;
    for (int level = 0; level < count; ++level) {
      if (same_storage(identity_of(status), storages[level])) return true;
    }
    return false;
  });
  close(fds);
  return holds;
}

}  // namespace

pid_t own_pid_in_proc() {
  char link[32];
  const ssize_t length = readlink("/proc/self", link, sizeof link - 1);
  if (length <= 0) return getpid();
  link[length] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(link, &end, 10);
  return *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : getpid();
}

pid_t find_process_holding(const Identity* storages, int count, const char* command_prefix,
                           char* command, std::size_t capacity) {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  const pid_t self = own_pid_in_proc();
  pid_t found = 0;
  find_entry(proc, process_entries, [&](const char* name) {
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) return false;
    const int process = openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process < 0) return false;
    // A kernel thread (no program) holds no descriptors.
    char target[8];
    if (readlinkat(process, "exe", target, sizeof target) < 0 && errno == ENOENT) {
      close(process);
      return false;
    }
    char comm[64] = {};
    char comm_path[32];
    std::snprintf(comm_path, sizeof comm_path, "/proc/%ld/comm", pid);
    const bool named = read_small_file(comm_path, comm, sizeof comm);
    const bool candidate =
        command_prefix == nullptr ||
        (named && std::strncmp(comm, command_prefix, std::strlen(command_prefix)) == 0);
    if (candidate && holds_any(process, storages, count)) {
      found = static_cast<pid_t>(pid);
      std::snprintf(command, capacity, "%s", named ? comm : "?");
    }
    close(process);
    return found != 0;
  });
  close(proc);
  return found;
}

}  // namespace platform_posix
