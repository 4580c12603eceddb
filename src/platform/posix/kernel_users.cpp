// Who else reads and writes a drive among the kernel's users that take no
// lock: a loop device that reads it, a mount of it. Windows sees a mounted
// volume as opened by others for reading and writing; so is a drive here
// that such a user has.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_posix.h"

namespace platform_posix {

namespace {

// Calls visit with each line of a kernel text file (zero-terminated, in
// place) until it returns true; true then. One static buffer, no heap.
template <typename Visit>
bool find_line(const char* path, Visit visit) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char buffer[65536];
  std::size_t kept = 0;
  bool found = false;
  for (ssize_t length;
       !found && (length = read(fd, buffer + kept, sizeof buffer - 1 - kept)) > 0;) {
    const std::size_t filled = kept + static_cast<std::size_t>(length);
    char* line = buffer;
    for (char* end; !found && (end = static_cast<char*>(std::memchr(
                                   line, '\n', static_cast<std::size_t>(buffer + filled - line))));
         line = end + 1) {
      *end = '\0';
      found = visit(line);
    }
    kept = static_cast<std::size_t>(buffer + filled - line);
    // A line longer than the buffer is passed over.
    if (kept == sizeof buffer - 1) kept = 0;
    std::memmove(buffer, line, kept);
  }
  close(fd);
  return found;
}

// The kernel's number for loop devices.
constexpr unsigned LOOP_DEVICE_MAJOR = 7;

// True when the loop device of that name reads the storage. The device
// itself is not opened (an open of another's loop device would hold off
// its detaching): the kernel's folder for it names its backing file.
bool loop_reads(const char* name, const Identity& storage) {
  char sysfs[NAME_BYTES];
  char backing[NAME_BYTES];
  std::snprintf(sysfs, sizeof sysfs, "/sys/block/%s/loop/backing_file", name);
  struct stat status {};
  return read_small_file(sysfs, backing, sizeof backing) && stat(backing, &status) == 0 &&
         same_storage(identity_of(status), storage);
}

// A field of /proc/self/mountinfo with its octal escapes read back, in
// place.
void unescape_field(char* field) {
  char* to = field;
  for (const char* from = field; *from != '\0'; ++from) {
    if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' &&
        from[3] >= '0' && from[3] <= '7') {
      *to++ = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
      from += 3;
    } else {
      *to++ = *from;
    }
  }
  *to = '\0';
}

// True when the mount the line describes reads the storage: its device
// number is the block device's, or its source names the storage.
bool mount_reads(char* line, const Identity& storage, char* mount_point) {
  MountLine mount;
  if (!split_mount_line(line, &mount)) return false;
  bool reads = storage.block != 0 && mount.device == storage.block;
  // A kernel file system mounts only a block device, which its device
  // number names; a file, or a device named by its path, is the source of a
  // FUSE mount (ntfs-3g) alone, so only those sources are looked up.
  const bool fuse = std::strncmp(mount.type, "fuse", 4) == 0;
  struct stat status {};
  if (!reads && fuse && *mount.source == '/' && stat(mount.source, &status) == 0) {
    reads = same_storage(identity_of(status), storage);
  }
  if (reads) std::snprintf(mount_point, NAME_BYTES, "%s", mount.point);
  return reads;
}

}  // namespace

bool split_mount_line(char* line, MountLine* mount) {
  char* fields[5] = {};
  int count = 0;
  char* separator = std::strstr(line, " - ");
  if (separator == nullptr) return false;
  *separator = '\0';
  char* rest = nullptr;
  for (char* field = strtok_r(line, " ", &rest); field != nullptr && count < 5;
       field = strtok_r(nullptr, " ", &rest)) {
    fields[count++] = field;
  }
  char* type = strtok_r(separator + 3, " ", &rest);
  char* source = type != nullptr ? strtok_r(nullptr, " ", &rest) : nullptr;
  if (count < 5 || source == nullptr) return false;
  unsigned device_major = 0;
  unsigned device_minor = 0;
  mount->device = std::sscanf(fields[2], "%u:%u", &device_major, &device_minor) == 2
                      ? makedev(device_major, device_minor)
                      : dev_t{0};
  unescape_field(fields[4]);
  unescape_field(source);
  mount->point = fields[4];
  mount->type = type;
  mount->source = source;
  return true;
}

// The kernel lists in /proc/partitions only the loop devices that have a
// backing file.
bool find_loop_reading(const Identity& storage, char* name) {
  return find_other_loop_reading(storage, 0, name);
}

bool find_other_loop_reading(const Identity& storage, dev_t except, char* name) {
  return find_line("/proc/partitions", [&](char* line) {
    unsigned device_major = 0;
    unsigned device_minor = 0;
    char device_name[64];
    if (std::sscanf(line, "%u %u %*u %63s", &device_major, &device_minor, device_name) != 3 ||
        device_major != LOOP_DEVICE_MAJOR || makedev(device_major, device_minor) == except ||
        !loop_reads(device_name, storage)) {
      return false;
    }
    std::snprintf(name, NAME_BYTES, "/dev/%s", device_name);
    return true;
  });
}

bool find_loop_over(const Identity& storage, std::uint64_t first, std::uint64_t bytes, char* name) {
  return find_line("/proc/partitions", [&](char* line) {
    unsigned device_major = 0;
    unsigned device_minor = 0;
    char device_name[64];
    if (std::sscanf(line, "%u %u %*u %63s", &device_major, &device_minor, device_name) != 3 ||
        device_major != LOOP_DEVICE_MAJOR || !loop_reads(device_name, storage)) {
      return false;
    }
    if (bytes != 0) {
      // Where the loop device's bytes lie in its file; a size limit of 0
      // reaches to the file's end.
      char path[NAME_BYTES];
      char text[32];
      unsigned long long offset = 0;
      unsigned long long limit = 0;
      std::snprintf(path, sizeof path, "/sys/block/%s/loop/offset", device_name);
      if (read_small_file(path, text, sizeof text)) offset = std::strtoull(text, nullptr, 10);
      std::snprintf(path, sizeof path, "/sys/block/%s/loop/sizelimit", device_name);
      if (read_small_file(path, text, sizeof text)) limit = std::strtoull(text, nullptr, 10);
      const bool before = limit != 0 && offset + limit <= first;
      if (before || offset >= first + bytes) return false;
    }
    std::snprintf(name, NAME_BYTES, "/dev/%s", device_name);
    return true;
  });
}

bool find_mount_of(const Identity& storage, char* mount_point) {
  return find_line("/proc/self/mountinfo",
                   [&](char* line) { return mount_reads(line, storage, mount_point); });
}

bool used_by_kernel(const struct stat& status) {
  char name[NAME_BYTES];
  const Identity storage = identity_of(status);
  return find_loop_reading(storage, name) ||
         (S_ISREG(status.st_mode) && find_mount_of(storage, name));
}

}  // namespace platform_posix
