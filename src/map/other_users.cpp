// Mounts are followed down from their sources: a partition of a block
// device to its disk, a loop device to its backing file, again and again,
// so a mount through a loop device stacked on a loop device of an extent
// is seen. Identities are compared the way keldravon compares them.
#include "other_users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "child_process.h"
#include "mount_table.h"
#include "platform_posix.h"
#include "process_scan.h"

namespace {

constexpr std::uint64_t SECTOR = 512;
constexpr int DEEPEST = 8;

bool read_text(const std::string& path, std::string& text) {
  char buffer[PATH_MAX];
  if (!platform_posix::read_small_file(path.c_str(), buffer, sizeof buffer)) return false;
  text = buffer;
  return true;
}

bool read_number(const std::string& path, std::uint64_t& number) {
  std::string text;
  if (!read_text(path, text) || text.empty()) return false;
  char* end = nullptr;
  number = std::strtoull(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

bool identity_of_path(const std::string& path, platform_posix::Identity& identity) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  identity = platform_posix::identity_of(status);
  return true;
}

// One step down from a block device: a partition to its disk, a loop
// device to its backing file; the offset of the device in what is below.
bool step_down(const std::string& device, std::string& below, std::uint64_t& offset, bool& loop) {
  struct stat status {};
  if (stat(device.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return false;
  const std::string sysfs = "/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                            std::to_string(minor(status.st_rdev));
  std::uint64_t start = 0;
  if (read_number(sysfs + "/partition", start) && read_number(sysfs + "/start", start)) {
    char disk[PATH_MAX];
    if (realpath((sysfs + "/..").c_str(), disk) == nullptr) return false;
    const char* name = std::strrchr(disk, '/');
    below = std::string("/dev/") + (name != nullptr ? name + 1 : disk);
    offset = start * SECTOR;
    loop = false;
    return true;
  }
  std::string backing;
  if (read_text(sysfs + "/loop/backing_file", backing) &&
      read_number(sysfs + "/loop/offset", offset)) {
    below = backing;
    loop = true;
    return true;
  }
  return false;
}

void check_mount(const MountEntry& mount, const std::vector<ImageFile>& files,
                 std::vector<MountUse>& uses) {
  if (mount.source.empty() || mount.source[0] != '/') return;
  std::string level = mount.source;
  std::uint64_t from = 0;
  bool first_loop = false;
  std::uint64_t bytes = 0;
  {
    struct stat status {};
    if (stat(level.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
      const std::string sysfs = "/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                                std::to_string(minor(status.st_rdev));
      std::uint64_t sectors = 0;
      if (read_number(sysfs + "/size", sectors)) bytes = sectors * SECTOR;
    }
  }
  for (int depth = 0; depth < DEEPEST; ++depth) {
    platform_posix::Identity identity;
    if (identity_of_path(level, identity)) {
      for (const ImageFile& file : files) {
        platform_posix::Identity wanted;
        if (!identity_of_path(file.path, wanted) ||
            !platform_posix::same_storage(identity, wanted)) {
          continue;
        }
        uses.push_back({mount.point, mount.source, file.path, depth == 0, first_loop, from, bytes});
        return;
      }
    }
    std::string below;
    std::uint64_t offset = 0;
    bool loop = false;
    if (!step_down(level, below, offset, loop)) return;
    if (depth == 0) first_loop = loop;
    from += offset;
    level = below;
  }
}

// The processes (but this one) that have a descriptor open for which
// matches(folder of its descriptors, descriptor's name) holds, in the order
// /proc lists them; want(pid) passes over a process without reading its
// descriptors. matches and want must be safe to call at once.
template <typename Want, typename Matches>
std::vector<pid_t> processes_with_open_file(const Want& want, const Matches& matches) {
  using Predicates = std::pair<const Want*, const Matches*>;
  const Predicates predicates{&want, &matches};
  return platform_posix::processes_with_descriptor(
      {[](const void* both, pid_t pid) {
         return (*static_cast<const Predicates*>(both)->first)(pid);
       },
       [](const void* both, pid_t, int folder, const char* descriptor) {
         return (*static_cast<const Predicates*>(both)->second)(folder, descriptor);
       },
       &predicates});
}

std::string process_name(pid_t pid) {
  std::string name;
  read_text("/proc/" + std::to_string(pid) + "/comm", name);
  return name;
}

}  // namespace

std::vector<MountUse> mounts_reading(const std::vector<ImageFile>& files) {
  std::vector<MountUse> uses;
  for_each_mount([&](const MountEntry& mount) { check_mount(mount, files, uses); });
  return uses;
}

// Judged by the name each descriptor links to, never by a stat of it: a
// stat of another program's FUSE file waits on that program.
std::string holders_of(const std::string& path) {
  std::string list;
  const auto any = [](pid_t) { return true; };
  const auto links_to_path = [&path](int folder, const char* descriptor) {
    char target[PATH_MAX];
    const ssize_t length = readlinkat(folder, descriptor, target, sizeof target - 1);
    return length > 0 && static_cast<std::size_t>(length) == path.size() &&
           std::memcmp(target, path.data(), path.size()) == 0;
  };
  for (const pid_t pid : processes_with_open_file(any, links_to_path)) {
    const std::string name = process_name(pid);
    if (name.empty()) continue;
    list += (list.empty() ? "" : ", ") + name + " (pid " + std::to_string(pid) + ")";
  }
  return list;
}

std::vector<pid_t> storage_daemons_holding(const std::string& path) {
  platform_posix::Identity wanted;
  std::vector<pid_t> daemons;
  if (!identity_of_path(path, wanted)) return daemons;
  const auto storage_daemon = [](pid_t pid) {
    return process_name(pid).rfind("qemu-storage-d", 0) == 0;
  };
  const auto opens_path = [&wanted](int folder, const char* descriptor) {
    struct stat status {};
    return fstatat(folder, descriptor, &status, 0) == 0 &&
           platform_posix::same_storage(platform_posix::identity_of(status), wanted);
  };
  for (const pid_t pid : processes_with_open_file(storage_daemon, opens_path)) {
    if (process_is_live(pid)) daemons.push_back(pid);
  }
  return daemons;
}

std::vector<std::string> process_arguments(pid_t pid) {
  std::vector<std::string> arguments;
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string argument;
  while (std::getline(file, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

bool held_for_writing(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool held = false;
  // QEMU's permission bytes: 101 write, 103 resize.
  for (const off_t byte : {off_t{101}, off_t{103}}) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) held = true;
  }
  close(fd);
  return held;
}
