// The volume device on Linux and other POSIX systems. A drive letter is
// resolved the way Wine resolves raw drives, so one prefix serves this build
// and the Windows build under Wine:
//   \\.\X:  ->  ${WINEPREFIX:-$HOME/.wine}/dosdevices/x::
// a symlink to a block device or a disk image (or the image itself).
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// A transfer that met the end of the device: no errno value says it, so a
// code above all of them stands for it.
constexpr std::uint32_t END_OF_DEVICE = 0x10000;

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

// What a name reaches, for telling whether two names reach the same
// storage: a file by its device and inode, a block device by its number
// too (two nodes of one disk are one device).
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  dev_t block = 0;  // the device number of a block device, else 0
};

Identity identity_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, S_ISBLK(status.st_mode) ? status.st_rdev : dev_t{0}};
}

bool same_storage(const Identity& first, const Identity& second) {
  if (first.block != 0 && first.block == second.block) return true;
  return first.device == second.device && first.inode == second.inode;
}

// Reads a small text file whole into text, without its line feed.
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

// The longest chain of loop devices stacked on one another that is looked
// through; the kernel itself refuses far shorter ones.
constexpr int LONGEST_CHAIN = 8;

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

// True when the opened file is the device or storage the device reads
// from, or a loop device that reads the device's storage.
bool reaches_device(DeviceHandle handle, int fd) {
  return chains_meet(storage_chain_of(static_cast<int>(handle)), storage_chain_of(fd));
}

// Who else reads and writes a drive, for the kernel's users that take no
// lock: a loop device that reads it, a mount of it.
constexpr std::size_t NAME_BYTES = PATH_MAX;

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

// The path of a loop device that reads the storage, into name. The kernel
// lists in /proc/partitions only the loop devices that have a backing file.
bool find_loop_reading(const Identity& storage, char* name) {
  return find_line("/proc/partitions", [&](char* line) {
    unsigned device_major = 0;
    char device_name[64];
    if (std::sscanf(line, "%u %*u %*u %63s", &device_major, device_name) != 2 ||
        device_major != LOOP_DEVICE_MAJOR || !loop_reads(device_name, storage)) {
      return false;
    }
    std::snprintf(name, NAME_BYTES, "/dev/%s", device_name);
    return true;
  });
}

// A field of /proc/self/mountinfo with its octal escapes (\040 for a blank)
// read back, in place.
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
  char* fields[12] = {};
  int count = 0;
  char* separator = std::strstr(line, " - ");
  if (separator == nullptr) return false;
  *separator = '\0';
  for (char* field = std::strtok(line, " "); field != nullptr && count < 5;
       field = std::strtok(nullptr, " ")) {
    fields[count++] = field;
  }
  char* fstype = std::strtok(separator + 3, " ");
  char* source = fstype != nullptr ? std::strtok(nullptr, " ") : nullptr;
  if (count < 5 || source == nullptr) return false;
  unsigned device_major = 0;
  unsigned device_minor = 0;
  bool reads = storage.block != 0 &&
               std::sscanf(fields[2], "%u:%u", &device_major, &device_minor) == 2 &&
               makedev(device_major, device_minor) == storage.block;
  unescape_field(source);
  // A kernel file system mounts only a block device, which its device
  // number names; a file, or a device named by its path, is the source of a
  // FUSE mount (ntfs-3g) alone, so only those sources are looked up.
  const bool fuse = fstype != nullptr && std::strncmp(fstype, "fuse", 4) == 0;
  struct stat status {};
  if (!reads && fuse && *source == '/' && stat(source, &status) == 0) {
    reads = same_storage(identity_of(status), storage);
  }
  if (reads) {
    unescape_field(fields[4]);
    std::snprintf(mount_point, NAME_BYTES, "%s", fields[4]);
  }
  return reads;
}

// The mount point of a mount that reads the storage, into mount_point.
bool find_mount_of(const Identity& storage, char* mount_point) {
  return find_line("/proc/self/mountinfo",
                   [&](char* line) { return mount_reads(line, storage, mount_point); });
}

// A loop device or a mount reads and writes the drive without any lock:
// Windows sees a mounted volume as opened by others for reading and
// writing; so is a drive here that such a user has.
bool used_by_kernel(const struct stat& status) {
  char name[NAME_BYTES];
  const Identity storage = identity_of(status);
  return find_loop_reading(storage, name) ||
         (S_ISREG(status.st_mode) && find_mount_of(storage, name));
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
  const bool denied_by_use =
      sharing.writes && mode != OPEN_SHARED_READ_WRITE && used_by_kernel(*status);
  return denied_by_claim || denied_by_use || !claim_sharing(fd, sharing) ? EBUSY : 0;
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
  // errno has no code for the end of a device; its text is this layer's.
  const char* message =
      code == END_OF_DEVICE ? "End of device" : std::strerror(static_cast<int>(code));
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

namespace {

// Bytes of QEMU's image lock: an access held at 100 and up, an access
// denied to others at 200 and up.
constexpr off_t IMAGE_LOCK_FIRST = LOCK_HOLDS_READ;
constexpr off_t IMAGE_LOCK_BYTES = LOCK_CLAIM_GUARD - LOCK_HOLDS_READ;

// The process that holds a lock of the image lock's bytes, 0 when one is
// held but its holder is not told (an open file description's lock), -1
// when none is held.
pid_t image_lock_holder(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = IMAGE_LOCK_FIRST;
  lock.l_len = IMAGE_LOCK_BYTES;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return -1;
  return lock.l_pid > 0 ? lock.l_pid : 0;
}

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

// Opens the resolved name without write access, and only if it is still
// what was looked at.
int open_resolved_for_reading() {
  const int fd = openat(backup_target.folder, backup_target.name,
                        O_RDONLY | O_NONBLOCK | no_follow() | O_NOCTTY | O_CLOEXEC);
  struct stat status {};
  if (fd >= 0 && (fstat(fd, &status) != 0 ||
                  !same_storage(identity_of(status), identity_of(backup_target.status)))) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

}  // namespace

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
  const int fd = open_resolved_for_reading();
  // A FIFO without a writer opens at once; one that cannot be opened for
  // reading is judged by its name alone.
  if (fd < 0) {
    StorageChain named;
    named.levels[named.count++] = identity_of(status);
    return chains_meet(storage_chain_of(static_cast<int>(handle)), named) ? FILE_IS_THE_DRIVE
                                                                          : FILE_USABLE;
  }
  FileRefusal refusal = FILE_USABLE;
  if (reaches_device(handle, fd)) {
    refusal = FILE_IS_THE_DRIVE;
  } else if (S_ISREG(status.st_mode) && image_lock_holder(fd) >= 0) {
    refusal = FILE_IN_USE;
  } else if (S_ISREG(status.st_mode) &&
             static_cast<std::uint64_t>(status.st_size) > largest_bytes) {
    refusal = FILE_TOO_LARGE;
  }
  close(fd);
  return refusal;
}

namespace {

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

bool held = false;
sigset_t mask_before_hold;

}  // namespace

std::FILE* platform_create_backup_file(char* temporary, std::size_t capacity) {
  temporary[0] = '\0';
  const BackupTarget& target = backup_target;
  if (target.folder < 0) {
    errno = EBADF;
    return nullptr;
  }
  if (target.exists && !S_ISREG(target.status.st_mode)) {
    // A pipe or a device is written in place: nothing is to be kept whole.
    const int fd = openat(target.folder, target.name,
                          O_WRONLY | O_NONBLOCK | no_follow() | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && (fstat(fd, &status) != 0 ||
                    !same_storage(identity_of(status), identity_of(target.status)))) {
      close(fd);
      errno = ESTALE;
      return nullptr;
    }
    return stream_without_waiting(fd, "wb");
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

void platform_hold_interruptions() {
  if (held) return;
  sigset_t interruptions;
  sigemptyset(&interruptions);
  sigaddset(&interruptions, SIGINT);
  sigaddset(&interruptions, SIGTERM);
  sigaddset(&interruptions, SIGHUP);
  sigprocmask(SIG_BLOCK, &interruptions, &mask_before_hold);
  held = true;
}

void platform_release_interruptions() {
  if (!held) return;
  held = false;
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
  const bool in_folder = name != nullptr && backup_target.failed_in_folder &&
                         std::strcmp(name, backup_target.path) == 0;
  if (in_folder) {
    // The folder refused the new file: the folder is the cause.
    append_name(line, backup_target.folder_text);
  } else if (name != nullptr) {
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

void platform_explain_shared_open() {
  const int code = errno;
  struct stat status {};
  const int fd = static_cast<int>(tracked.handle);
  if (fd < 0 || fstat(fd, &status) != 0) return;
  const Identity storage = identity_of(status);
  char user[NAME_BYTES + 64];
  char name[NAME_BYTES];
  if (find_mount_of(storage, name)) {
    std::snprintf(user, sizeof user, "shared with the mount on %s", name);
  } else if (find_loop_reading(storage, name)) {
    std::snprintf(user, sizeof user, "shared with loop device %s", name);
  } else if (const pid_t holder = image_lock_holder(fd); holder > 0) {
    std::snprintf(user, sizeof user, "shared with process %d", static_cast<int>(holder));
  } else if (holder == 0) {
    std::snprintf(user, sizeof user, "shared with another program that holds its image lock");
  } else {
    std::snprintf(user, sizeof user, "shared with another opener");
  }
  ExplanationLine line;
  append(line, "keldravon: ");
  append_device(line);
  append(line, user);
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}

std::uint32_t platform_end_of_device_error() {
  return END_OF_DEVICE;
}
