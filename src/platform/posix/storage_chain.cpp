// What a file or a device reads from, down through the loop devices
// stacked beneath it: a backup or restore file must not be the drive, nor
// the storage the drive reads, nor a loop device that reads it.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "platform_posix.h"

namespace platform_posix {

namespace {

// The longest chain of loop devices stacked on one another that is looked
// through; the kernel itself refuses far shorter ones.
constexpr int LONGEST_CHAIN = STORAGE_LEVELS;

struct StorageChain {
  Identity levels[LONGEST_CHAIN];
  int count = 0;
};

// What a loop device reads from: LOOP_GET_STATUS64 names the backing file
// by device and inode; where that file is itself a block device, the
// kernel's folder for the loop device gives its path, and so its number.
bool backing_of(int loop_fd, dev_t loop, Identity* backing, int* backing_fd) {
  loop_info64 information{};
  if (ioctl(loop_fd, LOOP_GET_STATUS64, &information) != 0) return false;
  *backing = {static_cast<dev_t>(information.lo_device), static_cast<ino_t>(information.lo_inode),
              0};
  *backing_fd = -1;
  char sysfs[64];
  std::snprintf(sysfs, sizeof sysfs, "/sys/dev/block/%u:%u/loop/backing_file", major(loop),
                minor(loop));
  char path[PATH_MAX];
  if (!read_small_file(sysfs, path, sizeof path)) return true;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0) return true;
  if (fstat(fd, &status) == 0 && same_storage(identity_of(status), *backing)) {
    *backing = identity_of(status);
    if (S_ISBLK(status.st_mode)) {
      *backing_fd = fd;
      return true;
    }
  }
  close(fd);
  return true;
}

// What an open file or device is, then what each loop device beneath it
// reads from, down to a file or a device that is no loop.
StorageChain storage_chain_of(int fd) {
  StorageChain chain;
  struct stat status {};
  if (fstat(fd, &status) != 0) return chain;
  chain.levels[chain.count++] = identity_of(status);
  int level_fd = -1;
  dev_t block = chain.levels[0].block;
  while (block != 0 && chain.count < LONGEST_CHAIN) {
    Identity backing;
    int backing_fd = -1;
    const bool found = backing_of(level_fd >= 0 ? level_fd : fd, block, &backing, &backing_fd);
    if (level_fd >= 0) close(level_fd);
    level_fd = -1;
    if (!found) break;
    chain.levels[chain.count++] = backing;
    level_fd = backing_fd;
    block = backing_fd >= 0 ? backing.block : 0;
  }
  if (level_fd >= 0) close(level_fd);
  return chain;
}

// What a loop device reads from, open for reading without waiting, or -1:
// the kernel's folder for the loop device names its path, and the file
// opened there must be the one LOOP_GET_STATUS64 names by device and inode.
int open_backing(int loop_fd, dev_t loop) {
  loop_info64 information{};
  if (ioctl(loop_fd, LOOP_GET_STATUS64, &information) != 0) return -1;
  char sysfs[64];
  std::snprintf(sysfs, sizeof sysfs, "/sys/dev/block/%u:%u/loop/backing_file", major(loop),
                minor(loop));
  char path[PATH_MAX];
  if (!read_small_file(sysfs, path, sizeof path)) return -1;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat status {};
  if (fd >= 0 && fstat(fd, &status) == 0 &&
      status.st_dev == static_cast<dev_t>(information.lo_device) &&
      status.st_ino == static_cast<ino_t>(information.lo_inode)) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// True when the two chains meet: a write through one reaches the storage
// the other reads.
bool chains_meet(const StorageChain& first, const StorageChain& second) {
  for (int one = 0; one < first.count; ++one) {
    for (int other = 0; other < second.count; ++other) {
      if (same_storage(first.levels[one], second.levels[other])) return true;
    }
  }
  return false;
}

}  // namespace

bool read_small_file(const char* path, char* text, std::size_t capacity) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t length = read(fd, text, capacity - 1);
  close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  if (text[length - 1] == '\n') text[length - 1] = '\0';
  return true;
}

StorageLevels open_storage_levels(int fd) {
  StorageLevels levels;
  struct stat status {};
  if (fstat(fd, &status) != 0) return levels;
  levels.fds[0] = fd;
  levels.identities[0] = identity_of(status);
  levels.count = 1;
  while (levels.count < STORAGE_LEVELS) {
    const int above = levels.count - 1;
    if (levels.identities[above].block == 0) break;
    const int backing = open_backing(levels.fds[above], levels.identities[above].block);
    if (backing < 0) break;
    if (fstat(backing, &status) != 0) {
      close(backing);
      break;
    }
    levels.fds[levels.count] = backing;
    levels.identities[levels.count] = identity_of(status);
    ++levels.count;
  }
  return levels;
}

void close_storage_levels(StorageLevels& levels) {
  for (int level = 1; level < levels.count; ++level) close(levels.fds[level]);
  levels.count = levels.count > 0 ? 1 : 0;
}

bool reaches_device(DeviceHandle handle, int fd) {
  return chains_meet(storage_chain_of(static_cast<int>(handle)), storage_chain_of(fd));
}

bool names_device_storage(DeviceHandle handle, const struct stat& status) {
  StorageChain named;
  named.levels[named.count++] = identity_of(status);
  return chains_meet(storage_chain_of(static_cast<int>(handle)), named);
}

}  // namespace platform_posix
