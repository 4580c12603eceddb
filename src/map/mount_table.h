// The mounts of this process's namespace, from /proc/self/mountinfo.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct MountEntry {
  std::string point;   // the mount point
  std::string source;  // the mount source ("/dev/loop0", a file, "tmpfs")
  std::string type;    // the file system type ("fuseblk", "ext4")
  dev_t device = 0;    // the device number the kernel gives the mount
};

// Each mount, its point and source with their escapes read back.
void for_each_mount(const std::function<void(const MountEntry&)>& visit);
