// Mounts are followed down from their sources: a partition of a block
// device to its disk, a loop device to its backing file, again and again,
// so a mount through a loop device stacked on a loop device of an extent
// is seen. Identities are compared the way keldravon compares them.
#include "other_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "child_process.h"
#include "mount_table.h"
#include "platform_posix.h"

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

pid_t own_pid() {
  return getpid();
}

// Calls visit with each process id and the target of each of its open
// descriptors until it returns false.
template <typename Visit>
void for_each_open_file(Visit visit) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return;
  while (const dirent* process = readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    if (end == process->d_name || *end != '\0' || pid == own_pid()) continue;
    const std::string fd_folder = std::string("/proc/") + process->d_name + "/fd";
    DIR* descriptors = opendir(fd_folder.c_str());
    if (descriptors == nullptr) continue;
    bool more = true;
    while (const dirent* descriptor = readdir(descriptors)) {
      if (descriptor->d_name[0] == '.') continue;
      const std::string link = fd_folder + "/" + descriptor->d_name;
      if (!visit(static_cast<pid_t>(pid), link)) {
        more = false;
        break;
      }
    }
    closedir(descriptors);
    if (!more) break;
  }
  closedir(processes);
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
  pid_t last = 0;
  for_each_open_file([&](pid_t pid, const std::string& link) {
    if (pid == last) return true;
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || static_cast<std::size_t>(length) != path.size() ||
        std::memcmp(target, path.data(), path.size()) != 0) {
      return true;
    }
    last = pid;
    const std::string name = process_name(pid);
    if (name.empty()) return true;
    list += (list.empty() ? "" : ", ") + name + " (pid " + std::to_string(pid) + ")";
    return true;
  });
  return list;
}

std::vector<pid_t> storage_daemons_holding(const std::string& path) {
  platform_posix::Identity wanted;
  std::vector<pid_t> daemons;
  if (!identity_of_path(path, wanted)) return daemons;
  for_each_open_file([&](pid_t pid, const std::string& link) {
    if (!daemons.empty() && daemons.back() == pid) return true;
    if (process_name(pid).rfind("qemu-storage-d", 0) != 0) return true;
    platform_posix::Identity identity;
    if (!identity_of_path(link, identity) || !platform_posix::same_storage(identity, wanted)) {
      return true;
    }
    if (process_is_live(pid)) daemons.push_back(pid);
    return true;
  });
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
