// Who else uses a drive's storage, at every level of its chain: the drive,
// then what each loop device beneath it reads. A loop device drive is
// written through to its image, so a mount of that image, a second loop
// device over it or an emulator's image lock on it uses the drive as much
// as a user of the loop device itself; so does a user of the image behind a
// drive that keldravon-map exports. Windows sees a volume that others
// have as opened by others; so is a drive here.
#include <unistd.h>

#include <cstdio>

#include "platform_posix.h"

namespace platform_posix {

namespace {

// Wine's server holds every file its programs have open; their sharing
// modes stay inside it.
constexpr char WINE_SERVER[] = "wineserver";

// The name a level below the device was opened by, as the kernel tells it.
void level_name(const StorageLevels& levels, int level, char* name) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", levels.fds[level]);
  const ssize_t length = readlink(link, name, NAME_BYTES - 1);
  name[length > 0 ? length : 0] = '\0';
}

// A mount of a level below the device, a loop device that reads it other
// than the one above it in the chain, or, for a block device, another
// opener the kernel holds it for (a device-mapper user).
bool find_kernel_user_at(const StorageLevels& levels, int level, StorageUser* user) {
  const Identity& storage = levels.identities[level];
  if (find_mount_of(storage, user->name)) {
    user->kind = UserKind::MOUNT;
    return true;
  }
  if (find_other_loop_reading(storage, levels.identities[level - 1].block, user->name)) {
    user->kind = UserKind::LOOP;
    return true;
  }
  char reopened[32];
  std::snprintf(reopened, sizeof reopened, "/proc/self/fd/%d", levels.fds[level]);
  if (storage.block != 0 && claimed_by_others(reopened)) {
    user->kind = UserKind::CLAIM;
    level_name(levels, level, user->name);
    return true;
  }
  return false;
}

// A Windows program under Wine that has a block device of the chain open.
// Wine takes no lock on a device (it takes them on files only), so the
// open itself is all that shows.
bool find_wine_holder(const StorageLevels& levels, StorageUser* user) {
  Identity blocks[STORAGE_LEVELS];
  int count = 0;
  for (int level = 0; level < levels.count; ++level) {
    if (levels.identities[level].block != 0) blocks[count++] = levels.identities[level];
  }
  if (count == 0) return false;
  user->pid = find_process_holding(blocks, count, WINE_SERVER, user->name, sizeof user->name);
  if (user->pid == 0) return false;
  user->kind = UserKind::WINE;
  return true;
}

}  // namespace

bool denied_beneath(const StorageLevels& levels, OpenMode mode) {
  const Sharing sharing = sharing_of(mode);
  const bool denies_writers = sharing.writes && mode != OPEN_SHARED_READ_WRITE;
  StorageUser user;
  for (int level = 1; level < levels.count; ++level) {
    if (denies_writers && find_kernel_user_at(levels, level, &user)) return true;
    if (sharing_conflicts(levels.fds[level], sharing)) return true;
  }
  if (denies_writers && levels.count > 0 && find_mapped_image_user(levels.fds[0], &user)) {
    return true;
  }
  return denies_writers && find_wine_holder(levels, &user);
}

StorageUser find_storage_user(const StorageLevels& levels, bool holders) {
  StorageUser user;
  if (levels.count == 0) return user;
  if (holders) {
    user.pid =
        find_process_holding(levels.identities, levels.count, nullptr, user.name, sizeof user.name);
    if (user.pid != 0) {
      user.kind = UserKind::PROCESS;
      return user;
    }
  }
  if (find_mount_of(levels.identities[0], user.name)) {
    user.kind = UserKind::MOUNT;
    return user;
  }
  if (find_loop_reading(levels.identities[0], user.name)) {
    user.kind = UserKind::LOOP;
    return user;
  }
  for (int level = 1; level < levels.count; ++level) {
    if (find_kernel_user_at(levels, level, &user)) return user;
  }
  if (find_mapped_image_user(levels.fds[0], &user)) return user;
  if (find_wine_holder(levels, &user)) return user;
  for (int level = 0; level < levels.count; ++level) {
    const pid_t holder = image_lock_holder(levels.fds[level]);
    if (holder >= 0) {
      user.kind = UserKind::LOCK;
      user.pid = holder;
      return user;
    }
  }
  return user;
}

}  // namespace platform_posix
