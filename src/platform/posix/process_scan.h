// A look through every process's open descriptors in /proc, shared out
// among a few threads: on a busy machine reading the links of all its
// descriptors is most of the time a check for other users takes.
#pragma once

#include <sys/types.h>

#include <vector>

namespace platform_posix {

// What the scan asks. want(context, pid) passes over a process without
// reading its descriptors; matches(context, pid, folder, name) judges one
// descriptor, where folder is /proc/<pid>/fd opened as a directory (read
// its link with readlinkat(folder, name, ...)). Both are called from
// several threads at once.
struct DescriptorQuestion {
  bool (*want)(const void* context, pid_t pid);
  bool (*matches)(const void* context, pid_t pid, int folder, const char* name);
  const void* context;
};

// The processes but this one that have a descriptor that matches, in the
// order /proc lists them.
std::vector<pid_t> processes_with_descriptor(const DescriptorQuestion& question);

}  // namespace platform_posix
