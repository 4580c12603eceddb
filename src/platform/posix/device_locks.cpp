// Sharing between openers, emulated with OFD byte-range read locks in the
// byte layout QEMU uses for image locking, so that an emulator, qemu-nbd and
// this tool see each other. A holder of an access locks its byte; an opener
// that denies an access to others locks the deny byte.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform_posix.h"

namespace platform_posix {

namespace {

constexpr off_t LOCK_HOLDS_READ = 100;
constexpr off_t LOCK_HOLDS_WRITE = 101;
constexpr off_t LOCK_DENIES_READ = 200;
constexpr off_t LOCK_DENIES_WRITE = 201;
// Outside QEMU's ranges: held while a writing opener takes its locks and
// tests the others', so between two of this tool's openers the two steps are
// one, as they are inside Windows.
constexpr off_t LOCK_CLAIM_GUARD = 300;

// Bytes of QEMU's image lock: an access held at 100 and up, an access
// denied to others at 200 and up.
constexpr off_t IMAGE_LOCK_FIRST = LOCK_HOLDS_READ;
constexpr off_t IMAGE_LOCK_BYTES = LOCK_CLAIM_GUARD - LOCK_HOLDS_READ;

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
  if (!lock_bytes(fd, LOCK_HOLDS_READ, accesses)) return false;
  if (denials > 0 && !lock_bytes(fd, first_denial, denials)) return false;
  return !sharing_conflicts(fd, sharing);
}

}  // namespace

bool sharing_conflicts(int fd, const Sharing& sharing) {
  const off_t accesses = sharing.writes ? 2 : 1;
  const off_t denials = sharing.denies_read ? 2 : sharing.denies_write ? 1 : 0;
  const off_t first_denied_access = LOCK_HOLDS_WRITE + 1 - denials;
  if (bytes_held_by_others(fd, LOCK_DENIES_READ, accesses)) return true;
  return denials > 0 && bytes_held_by_others(fd, first_denied_access, denials);
}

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

pid_t image_lock_holder(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = IMAGE_LOCK_FIRST;
  lock.l_len = IMAGE_LOCK_BYTES;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return -1;
  return lock.l_pid > 0 ? lock.l_pid : 0;
}

}  // namespace platform_posix
