// What the parts of the POSIX platform layer share: how two names are told
// to reach the same storage, the sharing locks, who else reads a drive, the
// one open device, and what the last device open and backup target were.
// Each piece of state has one owner, named beside its accessors.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace platform_posix {

// ---- storage identity -----------------------------------------------------------

// What a name reaches, for telling whether two names reach the same
// storage: a file by its device and inode, a block device by its number
// too (two nodes of one disk are one device).
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  dev_t block = 0;  // the device number of a block device, else 0
};

inline Identity identity_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, S_ISBLK(status.st_mode) ? status.st_rdev : dev_t{0}};
}

inline bool same_storage(const Identity& first, const Identity& second) {
  if (first.block != 0 && first.block == second.block) return true;
  return first.device == second.device && first.inode == second.inode;
}

// Reads a small text file whole into text, without its line feed.
bool read_small_file(const char* path, char* text, std::size_t capacity);

// ---- sharing locks (device_locks.cpp) ------------------------------------------

// What an open mode does: whether it writes, and what it denies others.
struct Sharing {
  bool writes;
  bool denies_read;
  bool denies_write;
};

Sharing sharing_of(OpenMode mode);

// Takes the mode's locks on the open device and tests the others'; false
// when another opener holds what the mode denies, or denies what it takes.
bool claim_sharing(int fd, const Sharing& sharing);

// True when another opener's locks on the file deny what the sharing takes,
// or hold what it denies; our own locks never count.
bool sharing_conflicts(int fd, const Sharing& sharing);

// True when a block device refuses an exclusive open because another
// opener (a mount, a loop or device-mapper user) claims it.
bool claimed_by_others(const char* path);

// The process that holds a lock of the image lock's bytes, 0 when one is
// held but its holder is not told (an open file description's lock), -1
// when none is held.
pid_t image_lock_holder(int fd);

// ---- storage under loop devices (storage_chain.cpp) --------------------------

// True when the opened file is the device or storage the device reads
// from, or a loop device that reads the device's storage.
bool reaches_device(DeviceHandle handle, int fd);

// The same for a name that could not be opened, judged by what it names.
bool names_device_storage(DeviceHandle handle, const struct stat& status);

// The levels of the storage beneath an open device, each open for reading:
// the device itself (fds[0], the caller's descriptor), then what each loop
// device of the chain reads from, down to a file or a device that is no
// loop.
constexpr int STORAGE_LEVELS = 8;
struct StorageLevels {
  int fds[STORAGE_LEVELS] = {};
  Identity identities[STORAGE_LEVELS] = {};
  int count = 0;
};
StorageLevels open_storage_levels(int fd);
// Closes the levels beneath the device; the device's descriptor stays open.
void close_storage_levels(StorageLevels& levels);

// ---- the kernel's own users of a drive (kernel_users.cpp) ---------------------

constexpr std::size_t NAME_BYTES = PATH_MAX;

// The path of a loop device that reads the storage, into name (NAME_BYTES).
bool find_loop_reading(const Identity& storage, char* name);

// The same, passing over the loop device numbered except (a level of the
// drive's own chain).
bool find_other_loop_reading(const Identity& storage, dev_t except, char* name);

// The path of a loop device that reads any of the bytes [first, first +
// bytes) of the storage (bytes 0: any of its bytes), into name.
bool find_loop_over(const Identity& storage, std::uint64_t first, std::uint64_t bytes, char* name);

// The mount point of a mount that reads the storage, into mount_point
// (NAME_BYTES).
bool find_mount_of(const Identity& storage, char* mount_point);

// True when a loop device or a mount reads and writes the drive, which
// takes no lock.
bool used_by_kernel(const struct stat& status);

// One line of /proc/self/mountinfo ("id parent major:minor root point
// options [optional...] - type source super-options"), split in place; the
// point and the source with their octal escapes (\040 for a blank) read
// back. False for a line without those fields.
struct MountLine {
  dev_t device = 0;  // the device number the kernel gives the mount
  const char* point = nullptr;
  const char* type = nullptr;
  const char* source = nullptr;
};
bool split_mount_line(char* line, MountLine* mount);

// ---- processes that hold a storage open (process_users.cpp) -------------------

// A process other than this one whose command name begins with
// command_prefix (null: any) and that has one of the storages open; its
// name goes into command. 0 when there is none.
pid_t find_process_holding(const Identity* storages, int count, const char* command_prefix,
                           char* command, std::size_t capacity);

// This process's number as /proc lists it. In a PID namespace of its own
// under its parent's /proc (a sandbox that did not mount one), getpid()
// is another process's number there.
pid_t own_pid_in_proc();

// ---- users of every level of a drive's storage (drive_users.cpp) ---------------

// What else uses a drive's storage, found at any level of its chain.
enum class UserKind { NONE, MOUNT, LOOP, CLAIM, WINE, PROCESS, LOCK };
struct StorageUser {
  UserKind kind = UserKind::NONE;
  char name[NAME_BYTES] = {};  // the mount point, the loop device, the command
  pid_t pid = 0;               // the process, where one is known
};

// True when a user of the storage beneath the open device denies the mode:
// a mount, a loop device outside the chain or the kernel's claim of a block
// device below it, and a Windows program under Wine that holds a block
// device at any level, read and write, and so deny the modes that write
// and deny others; an image lock below it denies as QEMU's sharing does.
bool denied_beneath(const StorageLevels& levels, OpenMode mode);

// The first user of the storage beneath the open device that denied_beneath
// would count, for the line that names it; holders: also a process that
// holds any level open (the holder of a lock among them).
StorageUser find_storage_user(const StorageLevels& levels, bool holders);

// ---- the image behind a drive that keldravon-map exports (mapped_export.cpp) -----

// A user of the image and bytes that the drive is a mapping of: a loop
// device over those bytes, a mount of the image, of its disk export or of
// such a loop device, another program's QEMU lock on the image. False
// when the drive is no mapping or its daemons do not answer.
bool find_mapped_image_user(int drive_fd, StorageUser* user);

// ---- the open device and its position (transfers.cpp) -------------------------

// The device just opened; an image file is of fixed size (its length at
// the open), a block device's fixed_size is -1.
void track_open_device(int fd, std::int64_t fixed_size);
void forget_open_device();
// The descriptor of the open device, or -1.
int open_device_descriptor();

// ---- the last device open (device_open.cpp) -----------------------------------

// The Wine prefix that drive letters resolve in, ${WINEPREFIX:-$HOME/.wine},
// into folder; false when neither is set (errno ENOENT) or it does not fit
// (ENAMETOOLONG).
bool wine_prefix_folder(char* folder, std::size_t capacity);

// What the last device open tried, for the line that explains an ending:
// the path it resolved (empty when it resolved none) and the errno of the
// last attempt that failed (0: none failed).
struct DeviceAttempt {
  char device_path[16];
  char path[PATH_MAX];
  int failure;
};
const DeviceAttempt& last_device_attempt();

// ---- the backup target (backup_files.cpp) -------------------------------------

// The folder, as the user would name it, that refused to hold the new file
// of the backup named name; null when that is not why name failed.
const char* folder_that_refused(const char* name);

// ---- error codes (error_codes.cpp) --------------------------------------------

// A transfer that met the end of the device: no errno value says it, so a
// code above all of them stands for it.
constexpr std::uint32_t END_OF_DEVICE = 0x10000;

}  // namespace platform_posix
