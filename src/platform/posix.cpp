// The volume device on Linux and other POSIX systems. A drive letter is
// resolved the way Wine resolves raw drives, so one prefix serves this build
// and the Windows build under Wine:
//   \\.\X:  ->  ${WINEPREFIX:-$HOME/.wine}/dosdevices/x::
// a symlink to a block device or a disk image (or the image itself).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntfs_layout.h"
#include "platform.h"

namespace {

// Sharing between openers, emulated with OFD byte-range read locks in the
// byte layout QEMU uses for image locking, so that an emulator, qemu-nbd and
// this tool see each other. A holder of an access locks its byte; an opener
// that denies an access to others locks the deny byte.
constexpr off_t LOCK_HOLDS_READ = 100;
constexpr off_t LOCK_HOLDS_WRITE = 101;
constexpr off_t LOCK_DENIES_READ = 200;
constexpr off_t LOCK_DENIES_WRITE = 201;
// Outside QEMU's ranges: held while a writing opener takes its locks and
// tests the others', so between two of this tool's openers the two steps are
// one, as they are inside Windows.
constexpr off_t LOCK_CLAIM_GUARD = 300;

struct Sharing {
  bool writes;
  bool denies_read;
  bool denies_write;
};

Sharing sharing_of(OpenMode mode) {
  switch (mode) {
    case OPEN_EXCLUSIVE:
      return {true, true, true};
    case OPEN_SHARED_READ:
      return {true, false, true};
    case OPEN_SHARED_READ_WRITE:
      return {true, false, false};
    case OPEN_READ_ONLY:
      break;
  }
  return {false, false, false};
}

// A lock on consecutive bytes takes one call however many bytes it covers.
bool lock_bytes(int fd, off_t first, off_t count) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = first;
  lock.l_len = count;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when another open file description holds a lock on any of the bytes;
// our own locks never conflict with this test.
bool bytes_held_by_others(int fd, off_t first, off_t count) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = first;
  lock.l_len = count;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;  // no locking here: no sharing checks
  return lock.l_type != F_UNLCK;
}

// A write lock on the guard byte, waited for; only a descriptor open for
// writing can take one. False when the file system has no such locks.
bool set_claim_guard(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = LOCK_CLAIM_GUARD;
  lock.l_len = 1;
  while (fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Takes our locks first and then looks at the others', so two openers that
// race each see the other. Read comes before write in both pairs of bytes,
// and no mode denies reading without denying writing, so each set of bytes
// is one run: read, or read and write; write, or read and write.
bool claim_sharing_bytes(int fd, const Sharing& sharing) {
  const off_t accesses = sharing.writes ? 2 : 1;
  const off_t denials = sharing.denies_read ? 2 : sharing.denies_write ? 1 : 0;
  const off_t first_denial = LOCK_DENIES_WRITE + 1 - denials;
  const off_t first_denied_access = LOCK_HOLDS_WRITE + 1 - denials;
  if (!lock_bytes(fd, LOCK_HOLDS_READ, accesses)) return false;
  if (denials > 0 && !lock_bytes(fd, first_denial, denials)) return false;
  if (bytes_held_by_others(fd, LOCK_DENIES_READ, accesses)) return false;
  return denials == 0 || !bytes_held_by_others(fd, first_denied_access, denials);
}

// Two writers that start together would each take their locks before the
// other's test and both fall back to sharing; under the guard one of them
// claims first and the other sees it.
bool claim_sharing(int fd, const Sharing& sharing) {
  const bool guarded = sharing.writes && set_claim_guard(fd, F_WRLCK);
  const bool claimed = claim_sharing_bytes(fd, sharing);
  if (guarded) set_claim_guard(fd, F_UNLCK);
  return claimed;
}

// A block device that another opener claims exclusively (a mounted file
// system, a loop or device-mapper user) refuses an exclusive open with
// EBUSY. Windows treats a mounted volume as opened by others for reading
// and writing and denying nothing; so is such a device here.
bool claimed_by_others(const char* path) {
  const int probe = open(path, O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (probe >= 0) {
    close(probe);
    return false;
  }
  return errno == EBUSY;
}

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
    const char* wine_prefix = std::getenv("WINEPREFIX");
    const char* home = std::getenv("HOME");
    if (wine_prefix != nullptr && *wine_prefix != '\0') {
      length = std::snprintf(path, capacity, "%s/dosdevices/%c::", wine_prefix, letter);
    } else if (home != nullptr && *home != '\0') {
      length = std::snprintf(path, capacity, "%s/.wine/dosdevices/%c::", home, letter);
    } else {
      errno = ENOENT;
      return false;
    }
  }
  if (length < 0 || static_cast<std::size_t>(length) >= capacity) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// The position of the device opened last, kept here instead of in the
// kernel: a cluster transfer is then one positioned read or write rather than
// a seek and a transfer, one system call less each. A drive maps to a file
// or a block device, both read at a position; a device opened before the
// last one uses the kernel's position.
struct TrackedPosition {
  DeviceHandle handle = INVALID_DEVICE_HANDLE;
  std::int64_t position = 0;
  // An image file is a device of fixed size: a write never reaches past
  // the length it had at the open. -1 for a block device.
  std::int64_t fixed_size = -1;
};
TrackedPosition tracked;

void track_position(int fd, std::int64_t fixed_size) {
  // The device tracked until now carries on from where it was.
  if (tracked.handle != INVALID_DEVICE_HANDLE) {
    lseek(static_cast<int>(tracked.handle), static_cast<off_t>(tracked.position), SEEK_SET);
  }
  tracked = {fd, 0, fixed_size};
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
  return denied_by_claim || !claim_sharing(fd, sharing) ? EBUSY : 0;
}

}  // namespace

void platform_prepare_console() {
  // A standard stream that is closed would be the number the next open
  // gets: the volume would take the console's messages. Each closed one
  // becomes /dev/null opened for reading, so a message to it fails as a
  // lost output does, and an answer read from it is the end of input.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    const int stand_in = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (stand_in != stream) {
      // Nothing can be said, and the volume is not yet open.
      _exit(4);
    }
  }
  // A reader that went away makes the next message fail, as on Windows,
  // instead of ending the run: the run then ends with the lost output's
  // exit code.
  std::signal(SIGPIPE, SIG_IGN);
  // A buffer of its own spares the stream the system calls that size one
  // and test for a terminal; every message is flushed as it is printed, so
  // the buffering mode changes nothing on the console.
  static char output_buffer[BUFSIZ];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

namespace {

// What the last device open tried, for the line that explains an ending:
// the path it resolved (empty when it resolved none) and the errno of the
// last attempt that failed (0: none failed).
struct DeviceAttempt {
  char device_path[16];
  char path[PATH_MAX];
  int failure;
};
DeviceAttempt last_attempt;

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
  track_position(fd, S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : -1);
  return fd;
}

}  // namespace

DeviceHandle platform_open_device(const char* device_path, OpenMode mode) {
  const DeviceHandle handle = open_device_path(device_path, mode);
  if (handle == INVALID_DEVICE_HANDLE) last_attempt.failure = errno;
  return handle;
}

void platform_close_device(DeviceHandle handle) {
  if (handle == tracked.handle) tracked = {};
  close(static_cast<int>(handle));
}

std::int64_t platform_seek(DeviceHandle handle, std::int64_t distance, SeekOrigin origin) {
  if (handle == tracked.handle && origin != SEEK_FROM_END) {
    const std::int64_t base = origin == SEEK_FROM_CURRENT ? tracked.position : 0;
    // As lseek refuses them: a position before the start, or one past the
    // largest offset.
    if (distance < -base || (distance > 0 && base > INT64_MAX - distance)) {
      errno = distance < 0 ? EINVAL : EOVERFLOW;
      return -1;
    }
    tracked.position = base + distance;
    return tracked.position;
  }
  const int whence = origin == SEEK_FROM_BEGIN     ? SEEK_SET
                     : origin == SEEK_FROM_CURRENT ? SEEK_CUR
                                                   : SEEK_END;
  const off_t position = lseek(static_cast<int>(handle), static_cast<off_t>(distance), whence);
  if (handle == tracked.handle && position >= 0) tracked.position = position;
  return position;
}

namespace {

bool drop_direct_access(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

// Moves the whole count unless the system fails or the end is reached, as a
// disk transfer on Windows does.
template <typename Transfer>
bool transfer_all(int fd, std::uint32_t bytes, std::uint32_t* moved, Transfer transfer) {
  *moved = 0;
  errno = 0;
  while (*moved < bytes) {
    const ssize_t result = transfer(*moved, bytes - *moved);
    if (result < 0) {
      if (errno == EINTR) continue;
      // A file system may accept a direct open and refuse the transfer when
      // its blocks are larger than a sector: go on buffered.
      if (errno == EINVAL && drop_direct_access(fd)) continue;
      return false;
    }
    if (result == 0) break;
    *moved += static_cast<std::uint32_t>(result);
  }
  return true;
}

}  // namespace

bool platform_read(DeviceHandle handle, void* buffer, std::uint32_t bytes,
                   std::uint32_t* bytes_read) {
  auto* destination = static_cast<unsigned char*>(buffer);
  const int fd = static_cast<int>(handle);
  const bool positioned = handle == tracked.handle;
  const bool succeeded =
      transfer_all(fd, bytes, bytes_read, [&](std::uint32_t done, std::uint32_t left) {
        return positioned ? pread(fd, destination + done, left, tracked.position + done)
                          : read(fd, destination + done, left);
      });
  if (positioned) tracked.position += *bytes_read;
  return succeeded;
}

bool platform_write(DeviceHandle handle, const void* buffer, std::uint32_t bytes,
                    std::uint32_t* bytes_written) {
  const auto* source = static_cast<const unsigned char*>(buffer);
  const int fd = static_cast<int>(handle);
  const bool positioned = handle == tracked.handle;
  // Past the end of an image the write falls short, as at the end of a disk.
  if (positioned && tracked.fixed_size >= 0) {
    const std::int64_t room =
        tracked.position < tracked.fixed_size ? tracked.fixed_size - tracked.position : 0;
    if (room < static_cast<std::int64_t>(bytes)) bytes = static_cast<std::uint32_t>(room);
  }
  const bool succeeded =
      transfer_all(fd, bytes, bytes_written, [&](std::uint32_t done, std::uint32_t left) {
        return positioned ? pwrite(fd, source + done, left, tracked.position + done)
                          : write(fd, source + done, left);
      });
  if (positioned) tracked.position += *bytes_written;
  return succeeded;
}

// The one cluster buffer of a run lives in static storage: no system call
// obtains or releases it. Page alignment is more than unbuffered transfers
// need (the device's logical block, 512 bytes on the devices this tool
// meets).
namespace {
constexpr std::size_t STATIC_BUFFER_BYTES = LARGEST_CLUSTER_BYTES;
alignas(4096) std::uint8_t static_buffer[STATIC_BUFFER_BYTES];
bool static_buffer_taken = false;
}  // namespace

std::uint8_t* platform_allocate_buffer(std::size_t bytes) {
  if (static_buffer_taken || bytes > STATIC_BUFFER_BYTES) {
    errno = ENOMEM;
    return nullptr;
  }
  static_buffer_taken = true;
  return static_buffer;
}

void platform_release_buffer(std::uint8_t* buffer, std::size_t) {
  if (buffer == static_buffer) static_buffer_taken = false;
}

std::uint32_t platform_last_error() {
  return static_cast<std::uint32_t>(errno);
}

void platform_error_text(std::uint32_t code, char* text, std::size_t capacity) {
  const char* message = std::strerror(static_cast<int>(code));
  std::strncpy(text, message, capacity - 1);
  text[capacity - 1] = '\0';
}

bool platform_sync_file(std::FILE* file) {
  const int fd = fileno(file);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) return true;
  return fsync(fd) == 0;
}

bool platform_names_device(DeviceHandle handle, const char*, const char* path) {
  struct stat device {};
  struct stat named {};
  if (fstat(static_cast<int>(handle), &device) != 0 || stat(path, &named) != 0) return false;
  if (S_ISBLK(device.st_mode) && S_ISBLK(named.st_mode)) return device.st_rdev == named.st_rdev;
  return device.st_dev == named.st_dev && device.st_ino == named.st_ino;
}

namespace {

// A stream opened without waiting for a FIFO's other end: one without a
// reader is refused at once, one without a writer reads as empty. The
// transfers then wait as usual.
std::FILE* open_without_waiting(const char* path, int access, const char* mode) {
  const int fd = open(path, access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  std::FILE* file = nullptr;
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) file = fdopen(fd, mode);
  if (file == nullptr) close(fd);
  return file;
}

// The file a backup replaces: a symlink's target, so the link stays a link.
bool replaced_path(const char* path, char* target, std::size_t capacity) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr) {
    const int length = std::snprintf(target, capacity, "%s", resolved);
    return length >= 0 && static_cast<std::size_t>(length) < capacity;
  }
  if (errno != ENOENT) return false;
  const int length = std::snprintf(target, capacity, "%s", path);
  return length >= 0 && static_cast<std::size_t>(length) < capacity;
}

bool sync_folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char folder[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (slash == path) {
    std::strcpy(folder, "/");
  } else {
    const auto length = static_cast<std::size_t>(slash - path);
    if (length >= sizeof folder) return false;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
  }
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a folder; the rename is then as durable as
  // they make it.
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return synced;
}

}  // namespace

std::FILE* platform_create_backup_file(const char* path, char* temporary, std::size_t capacity) {
  temporary[0] = '\0';
  struct stat status {};
  const bool exists = stat(path, &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    if (S_ISDIR(status.st_mode)) {
      errno = EISDIR;
      return nullptr;
    }
    // A pipe or a device is written in place.
    return open_without_waiting(path, O_WRONLY, "wb");
  }
  if (*path == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  char target[PATH_MAX];
  if (!replaced_path(path, target, sizeof target)) return nullptr;
  const int length = std::snprintf(temporary, capacity, "%s.XXXXXX", target);
  if (length < 0 || static_cast<std::size_t>(length) >= capacity) {
    temporary[0] = '\0';
    errno = ENAMETOOLONG;
    return nullptr;
  }
  const int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) {
    temporary[0] = '\0';
    return nullptr;
  }
  // The new file takes the place of the old one with its permissions, or
  // with those a new file gets.
  if (exists) {
    fchmod(fd, status.st_mode & 07777);
    if (fchown(fd, status.st_uid, status.st_gid) != 0) {
      // Only the owner's group or root may hand a file on; it stays ours.
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    close(fd);
    unlink(temporary);
    temporary[0] = '\0';
  }
  return file;
}

bool platform_replace_file(const char* temporary, const char* path) {
  char target[PATH_MAX];
  if (!replaced_path(path, target, sizeof target)) return false;
  if (rename(temporary, target) != 0) return false;
  return sync_folder_of(target);
}

std::FILE* platform_open_restore_file(const char* path) {
  return open_without_waiting(path, O_RDONLY, "rb");
}

namespace {
sigset_t mask_before_hold;
}  // namespace

void platform_hold_interruptions() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGHUP);
  sigprocmask(SIG_BLOCK, &held, &mask_before_hold);
}

void platform_release_interruptions() {
  // One that arrived meanwhile is delivered here and ends the run.
  sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

namespace {

// One line built in place and written with one call, so it never mixes
// with the buffered console stream.
struct ExplanationLine {
  char text[3 * PATH_MAX];
  std::size_t length = 0;
};

void append(ExplanationLine& line, const char* text) {
  const std::size_t room = sizeof line.text - 1 - line.length;
  const std::size_t count = std::min(std::strlen(text), room);
  std::memcpy(line.text + line.length, text, count);
  line.length += count;
  line.text[line.length] = '\0';
}

// A name, and the colon that ends it: a drive map entry such as q:: ends in
// colons of its own, so a blank keeps the separator apart from them.
void append_name(ExplanationLine& line, const char* name) {
  append(line, *name != '\0' ? name : "''");
  append(line, line.text[line.length - 1] == ':' ? " : " : ": ");
}

// The device: the path the drive resolved to, and where a drive map link
// points, as the link holds it.
void append_device(ExplanationLine& line) {
  const char* path = last_attempt.path;
  if (*path == '\0') {
    append_name(line, last_attempt.device_path);
    return;
  }
  char target[PATH_MAX];
  const ssize_t target_length = readlink(path, target, sizeof target - 1);
  if (target_length < 0) {
    append_name(line, path);
    return;
  }
  target[target_length] = '\0';
  append(line, path);
  append(line, " -> ");
  append_name(line, target);
}

void write_to_standard_error(const ExplanationLine& line) {
  std::size_t written = 0;
  while (written < line.length) {
    const ssize_t result = write(STDERR_FILENO, line.text + written, line.length - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) break;
    written += static_cast<std::size_t>(result);
  }
}

}  // namespace

void platform_explain_failure(const char* name, const char* action, std::int64_t offset,
                              bool reached_end) {
  const int code = errno;  // before any call below can change it
  ExplanationLine line;
  append(line, "keldravon: ");
  if (name != nullptr) {
    append_name(line, name);
  } else {
    append_device(line);
  }
  if (action != nullptr) {
    char step[128];
    std::snprintf(step, sizeof step, offset >= 0 ? "%s %lld: " : "%s: ", action,
                  static_cast<long long>(offset));
    append(line, step);
  }
  // The open of the device explains itself with the last attempt that
  // failed: a writing run that got only a read-only open ends after a
  // successful call.
  const bool device_open = name == nullptr && action == nullptr;
  const int reason = device_open && last_attempt.failure != 0 ? last_attempt.failure : code;
  if (reached_end) {
    append(line, name == nullptr ? "end of device" : "end of file");
  } else if (device_open && last_attempt.path[0] == '\0' && reason == ENOENT) {
    append(line, "neither WINEPREFIX nor HOME is set");
  } else {
    append(line, std::strerror(reason));
  }
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}

bool platform_explains_endings() {
  return true;
}

void platform_explain_device(const char* finding) {
  const int code = errno;
  ExplanationLine line;
  append(line, "keldravon: ");
  append_device(line);
  append(line, finding);
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}

void platform_explain_refusal(const char* name, const char* reason) {
  const int code = errno;
  ExplanationLine line;
  append(line, "keldravon: ");
  append_name(line, name);
  append(line, reason);
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}
