// The files a backup is written to and a restore read from. A backup path
// is resolved once, as a shell's redirection would follow it; a regular
// file is replaced whole by a new file beside it, a pipe or a device is
// written in place. Neither may be the drive or what it reads from.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_posix.h"

namespace platform_posix {

namespace {

// The target a backup resolved to: the folder held open, the name in it,
// and what the name held then.
struct BackupTarget {
  int folder = -1;
  char folder_text[PATH_MAX] = {};  // the folder as the user would name it
  char name[NAME_MAX + 1] = {};
  bool exists = false;
  struct stat status {};
  // The name is a link to a pipe or a device, opened through the link: the
  // kernel's own links (/dev/stdout, /proc/self/fd/1) name a pipe by no path.
  bool through_link = false;
  bool failed_in_folder = false;  // the new file could not be created there
  char path[PATH_MAX] = {};       // the path the user gave
};
BackupTarget backup_target;

// Splits path into its folder (appended to folder_text the way a path is
// read: an absolute one replaces it) and its last name; opens the folder
// relative to base.
int open_folder_of(int base, const char* path, char* folder_text, char* name) {
  const char* slash = std::strrchr(path, '/');
  const char* leaf = slash == nullptr ? path : slash + 1;
  if (std::strlen(leaf) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::snprintf(name, NAME_MAX + 1, "%s", *leaf == '\0' ? "." : leaf);
  char folder[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    const auto length = static_cast<std::size_t>(slash == path ? 1 : slash - path);
    if (length >= sizeof folder) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  if (*path == '/' || *folder_text == '\0') {
    std::memcpy(folder_text, folder, std::strlen(folder) + 1);
  } else if (slash != nullptr) {
    char joined[PATH_MAX];
    if (std::snprintf(joined, sizeof joined, "%s/%s", folder_text, folder) >=
        static_cast<int>(sizeof joined)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(folder_text, joined, std::strlen(joined) + 1);
  }
  return openat(*path == '/' ? AT_FDCWD : base, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void forget_backup_target() {
  if (backup_target.folder >= 0) close(backup_target.folder);
  backup_target.folder = -1;
}

// Follows the path's last name through links, each relative to the folder
// it lies in, to the folder and the name a new file is written as. A link
// whose target does not exist names a new file there, as a redirection
// makes it; the folder must exist.
bool resolve_target(const char* path) {
  BackupTarget& target = backup_target;
  forget_backup_target();
  target.folder_text[0] = '\0';
  target.through_link = false;
  char next[PATH_MAX];
  std::snprintf(next, sizeof next, "%s", path);
  int base = AT_FDCWD;
  for (int links = 0; links <= 40; ++links) {
    const int folder = open_folder_of(base, next, target.folder_text, target.name);
    if (base != AT_FDCWD) close(base);
    if (folder < 0) return false;
    target.folder = folder;
    target.exists = fstatat(folder, target.name, &target.status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!target.exists) return errno == ENOENT;
    if (!S_ISLNK(target.status.st_mode)) return true;
    struct stat linked {};
    if (fstatat(folder, target.name, &linked, 0) == 0 && !S_ISREG(linked.st_mode) &&
        !S_ISDIR(linked.st_mode)) {
      target.status = linked;
      target.through_link = true;
      return true;
    }
    const ssize_t length = readlinkat(folder, target.name, next, sizeof next - 1);
    if (length < 0) return false;
    next[length] = '\0';
    base = folder;
    target.folder = -1;
  }
  errno = ELOOP;
  return false;
}

// A resolved name is opened as it is, not through a link, unless it is a
// link to a pipe or a device.
int no_follow() {
  return backup_target.through_link ? 0 : O_NOFOLLOW;
}

// Opens the resolved name for access (O_RDONLY or O_WRONLY) without
// waiting, and only if it is still what was looked at.
int open_resolved(int access) {
  const int fd = openat(backup_target.folder, backup_target.name,
                        access | O_NONBLOCK | no_follow() | O_NOCTTY | O_CLOEXEC);
  struct stat status {};
  if (fd >= 0 && (fstat(fd, &status) != 0 ||
                  !same_storage(identity_of(status), identity_of(backup_target.status)))) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

// A stream opened without waiting for a FIFO's other end: one without a
// reader is refused at once, one without a writer reads as empty. The
// transfers then wait as usual.
std::FILE* stream_without_waiting(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  std::FILE* file = nullptr;
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) file = fdopen(fd, mode);
  if (file == nullptr) close(fd);
  return file;
}

std::FILE* open_without_waiting(const char* path, int access, const char* mode) {
  return stream_without_waiting(open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), mode);
}

// A name for the new file beside the target, free in its folder.
int create_temporary(char* temporary, std::size_t capacity) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned tag = (static_cast<unsigned>(getpid()) * 2654435761U) ^ (counter++ * 40503U) ^
                         static_cast<unsigned>(attempt);
    const int length =
        std::snprintf(temporary, capacity, "%s.%06x", backup_target.name, tag & 0xFFFFFFU);
    if (length < 0 || static_cast<std::size_t>(length) >= capacity || length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = openat(backup_target.folder, temporary,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

const char* folder_that_refused(const char* name) {
  return name != nullptr && backup_target.failed_in_folder &&
                 std::strcmp(name, backup_target.path) == 0
             ? backup_target.folder_text
             : nullptr;
}

}  // namespace platform_posix

using namespace platform_posix;

FileRefusal platform_check_restore_file(DeviceHandle handle, const char*, const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return FILE_USABLE;  // its open explains itself
  const bool device = reaches_device(handle, fd);
  close(fd);
  return device ? FILE_IS_THE_DRIVE : FILE_USABLE;
}

FileRefusal platform_resolve_backup_target(DeviceHandle handle, const char*, const char* path,
                                           std::uint64_t largest_bytes) {
  std::snprintf(backup_target.path, sizeof backup_target.path, "%s", path);
  backup_target.failed_in_folder = false;
  if (*path == '\0') {
    errno = ENOENT;
    return FILE_UNREACHABLE;
  }
  if (!resolve_target(path)) return FILE_UNREACHABLE;
  if (!backup_target.exists) return FILE_USABLE;
  const struct stat& status = backup_target.status;
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return FILE_UNREACHABLE;
  }
  const int fd = open_resolved(O_RDONLY);
  // A FIFO without a writer opens at once; one that cannot be opened for
  // reading is judged by its name alone.
  // A block device is another disk (or a loop device over another image):
  // a backup would overwrite its start. A pipe or a character device
  // (/dev/null, a terminal) is written in place.
  if (fd < 0) {
    if (names_device_storage(handle, status)) return FILE_IS_THE_DRIVE;
    return S_ISBLK(status.st_mode) ? FILE_IS_A_DEVICE : FILE_USABLE;
  }
  FileRefusal refusal = FILE_USABLE;
  if (reaches_device(handle, fd)) {
    refusal = FILE_IS_THE_DRIVE;
  } else if (S_ISBLK(status.st_mode)) {
    refusal = FILE_IS_A_DEVICE;
  } else if (S_ISREG(status.st_mode) && image_lock_holder(fd) >= 0) {
    refusal = FILE_IN_USE;
  } else if (S_ISREG(status.st_mode) &&
             static_cast<std::uint64_t>(status.st_size) > largest_bytes) {
    refusal = FILE_TOO_LARGE;
  }
  close(fd);
  return refusal;
}

std::FILE* platform_create_backup_file(char* temporary, std::size_t capacity) {
  temporary[0] = '\0';
  const BackupTarget& target = backup_target;
  if (target.folder < 0) {
    errno = EBADF;
    return nullptr;
  }
  if (target.exists && !S_ISREG(target.status.st_mode)) {
    // A pipe or a device is written in place: nothing is to be kept whole.
    return stream_without_waiting(open_resolved(O_WRONLY), "wb");
  }
  platform_hold_interruptions();
  const int fd = create_temporary(temporary, capacity);
  if (fd < 0) {
    temporary[0] = '\0';
    backup_target.failed_in_folder = errno == EACCES || errno == EROFS || errno == EPERM;
    return nullptr;
  }
  // The new file takes the permissions of the one it replaces, or those a
  // new file gets; an owner only in platform_replace_file.
  if (target.exists) {
    fchmod(fd, target.status.st_mode & 0777);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    platform_remove_temporary(temporary);
    temporary[0] = '\0';
  }
  return file;
}

bool platform_replace_file(const char* temporary) {
  const BackupTarget& target = backup_target;
  // The owner and the special bits come only from the very file the new
  // one replaces: the name is looked at again just before the rename.
  struct stat now {};
  if (target.exists && fstatat(target.folder, target.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(now.st_mode) && same_storage(identity_of(now), identity_of(target.status))) {
    const int fd = openat(target.folder, temporary, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (fchown(fd, now.st_uid, now.st_gid) == 0) fchmod(fd, now.st_mode & 07777);
      // Only the owner's group or root may hand a file on; it stays ours.
      close(fd);
    }
  }
  if (renameat(target.folder, temporary, target.folder, target.name) != 0) return false;
  // Some file systems cannot sync a folder; the rename is then as durable as
  // they make it.
  const int folder = openat(target.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool synced = fsync(folder) == 0 || errno == EINVAL;
  close(folder);
  return synced;
}

void platform_remove_temporary(const char* temporary) {
  if (backup_target.folder >= 0) unlinkat(backup_target.folder, temporary, 0);
}

std::FILE* platform_open_restore_file(const char* path) {
  return open_without_waiting(path, O_RDONLY, "rb");
}

bool platform_sync_file(std::FILE* file) {
  const int fd = fileno(file);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) return true;
  return fsync(fd) == 0;
}
