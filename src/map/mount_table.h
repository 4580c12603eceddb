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

void for_each_mount(const std::function<void(const MountEntry&)>& visit);

// A field of mountinfo with its octal escapes (\040 for a blank) read back.
std::string unescape_mount_field(const std::string& field);
