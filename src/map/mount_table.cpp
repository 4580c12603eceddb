/*
 * Streams the kernel's mount list one line at a time, passes over a line that cannot be split, and
 * calls the visitor with a fresh entry before reading on.
 */
#include "mount_table.h"

#include <fstream>

#include "platform_posix.h"

void for_each_mount(const std::function<void(const MountEntry&)>& visit) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    platform_posix::MountLine fields;
    if (!platform_posix::split_mount_line(line.data(), &fields)) continue;
    MountEntry mount;
    mount.device = fields.device;
    mount.point = fields.point;
    mount.type = fields.type;
    mount.source = fields.source;
    visit(mount);
  }
}
