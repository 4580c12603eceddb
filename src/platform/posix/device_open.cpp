// The volume device on Linux and other POSIX systems. A drive letter is
// resolved the way Wine resolves raw drives, so one prefix serves this build
// and the Windows build under Wine:
//   \\.\X:  ->  ${WINEPREFIX:-$HOME/.wine}/dosdevices/x::
// a symlink to a block device or a disk image (or the image itself).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_posix.h"

namespace platform_posix {

bool wine_prefix_folder(char* folder, std::size_t capacity) {
  const char* wine_prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  int length = 0;
  if (wine_prefix != nullptr && *wine_prefix != '\0') {
    length = std::snprintf(folder, capacity, "%s", wine_prefix);
  } else if (home != nullptr && *home != '\0') {
    length = std::snprintf(folder, capacity, "%s/.wine", home);
  } else {
    errno = ENOENT;
    return false;
  }
  if (length < 0 || static_cast<std::size_t>(length) >= capacity) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

namespace {

DeviceAttempt last_attempt;

// "\\.\X:" names the drive map entry of X; any other path is opened as
// given. Built in a fixed buffer: the common run then needs no heap at all,
// and so none of the system calls that set one up. False when the path does
// not fit or there is no prefix to resolve it in.
bool resolve_device_path(const char* device_path, char* path, std::size_t capacity) {
  const bool drive_form = std::strncmp(device_path, "\\\\.\\", 4) == 0 && device_path[4] != '\0' &&
                          device_path[5] == ':' && device_path[6] == '\0';
  int length = 0;
  if (!drive_form) {
    length = std::snprintf(path, capacity, "%s", device_path);
  } else {
    char letter = device_path[4];
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
    char prefix[PATH_MAX];
    if (!wine_prefix_folder(prefix, sizeof prefix)) return false;
    length = std::snprintf(path, capacity, "%s/dosdevices/%c::", prefix, letter);
  }
  if (length < 0 || static_cast<std::size_t>(length) >= capacity) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Adds O_DIRECT to *flags where the file system takes it, so *flags ends as
// the descriptor's status flags.
int open_unbuffered(const char* path, int* flags) {
  int fd = open(path, *flags | O_DIRECT);
  if (fd >= 0) {
    *flags |= O_DIRECT;
  } else if (errno == EINVAL) {
    // Some file systems (tmpfs among them) refuse direct access.
    fd = open(path, *flags);
  }
  return fd;
}

// Why a device just opened is not to be used, as an errno value, or 0:
// only a regular file (an image) or a block device is a drive; the open was
// made without waiting, which the transfers need again; the sharing of the
// mode must be granted.
int refusal_of_opened(int fd, int flags, const char* path, OpenMode mode, const Sharing& sharing,
                      struct stat* status) {
  if (fstat(fd, status) != 0) return errno;
  if (S_ISDIR(status->st_mode)) return EISDIR;
  if (!S_ISREG(status->st_mode) && !S_ISBLK(status->st_mode)) return ENOTBLK;
  if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  const bool denied_by_claim =
      S_ISBLK(status->st_mode) && mode == OPEN_SHARED_READ && claimed_by_others(path);
  const bool denied_by_use =
      sharing.writes && mode != OPEN_SHARED_READ_WRITE && used_by_kernel(*status);
  if (denied_by_claim || denied_by_use) return EBUSY;
  StorageLevels levels = open_storage_levels(fd);
  const bool denied = denied_beneath(levels, mode);
  close_storage_levels(levels);
  return denied || !claim_sharing(fd, sharing) ? EBUSY : 0;
}

DeviceHandle open_device_path(const char* device_path, OpenMode mode) {
  char* path = last_attempt.path;
  path[0] = '\0';
  std::snprintf(last_attempt.device_path, sizeof last_attempt.device_path, "%s", device_path);
  if (!resolve_device_path(device_path, path, sizeof last_attempt.path)) {
    path[0] = '\0';
    return INVALID_DEVICE_HANDLE;
  }
  const Sharing sharing = sharing_of(mode);
  // A written cluster is on stable storage when its write returns. The open
  // never waits: a FIFO in the drive's place is refused below.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (sharing.writes ? O_RDWR | O_DSYNC : O_RDONLY);
  struct stat status {};
  // The kernel refuses an exclusive open of a mounted or claimed device.
  if (mode == OPEN_EXCLUSIVE) {
    if (stat(path, &status) != 0) return INVALID_DEVICE_HANDLE;
    if (S_ISBLK(status.st_mode)) flags |= O_EXCL;
  }
  const int fd = open_unbuffered(path, &flags);
  if (fd < 0) return INVALID_DEVICE_HANDLE;
  // What was opened, not what the path named a moment before.
  const int refusal = refusal_of_opened(fd, flags, path, mode, sharing, &status);
  if (refusal != 0) {
    close(fd);
    errno = refusal;
    return INVALID_DEVICE_HANDLE;
  }
  track_open_device(fd, S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : -1);
  return fd;
}

}  // namespace

const DeviceAttempt& last_device_attempt() {
  return last_attempt;
}

}  // namespace platform_posix

using namespace platform_posix;

DeviceHandle platform_open_device(const char* device_path, OpenMode mode) {
  const DeviceHandle handle = open_device_path(device_path, mode);
  if (handle == INVALID_DEVICE_HANDLE) last_attempt.failure = errno;
  return handle;
}

// The checks of the open once more, on what the device now is. The device's
// own locks are not looked at again: every opener that takes such locks
// (this tool, QEMU, the Windows build under Wine) has seen ours since the
// open and given way, and one that is still making its claim holds its
// locks only until it sees ours. The levels beneath a loop device carry
// none of ours, and the kernel's users take none.
bool platform_device_still_granted(DeviceHandle handle, OpenMode mode) {
  if (mode != OPEN_EXCLUSIVE && mode != OPEN_SHARED_READ) return true;  // others may write
  const int fd = static_cast<int>(handle);
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  char reopened[32];
  std::snprintf(reopened, sizeof reopened, "/proc/self/fd/%d", fd);
  // An exclusive open holds the block device's claim itself.
  const bool claimed =
      S_ISBLK(status.st_mode) && mode == OPEN_SHARED_READ && claimed_by_others(reopened);
  bool denied = claimed || used_by_kernel(status);
  if (!denied) {
    StorageLevels levels = open_storage_levels(fd);
    denied = denied_beneath(levels, mode);
    close_storage_levels(levels);
  }
  if (denied) errno = EBUSY;
  return !denied;
}

void platform_close_device(DeviceHandle handle) {
  forget_open_device();
  close(static_cast<int>(handle));
}
