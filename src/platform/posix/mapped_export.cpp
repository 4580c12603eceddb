// A drive that keldravon-map exports: a FUSE file served by the letter's
// qemu-storage-daemon, whose partition node reads some bytes of the disk
// daemon's export of the whole image. A write to the drive lands in the
// image, so a loop device over those bytes of the image, a mount of the
// image or of its disk export, and another program's QEMU lock on the
// image use the drive as much as a user of the drive itself. The daemons
// say, over their QMP sockets, which image and which bytes those are.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "export_nodes.h"
#include "platform_posix.h"
#include "process_scan.h"
#include "qmp_client.h"

namespace platform_posix {

namespace {

// Bytes of QEMU's image lock: permissions held at 100 and up, denied to
// others at 200 and up.
constexpr unsigned long long IMAGE_LOCK_FIRST = 100;
constexpr unsigned long long IMAGE_LOCK_LAST = 299;

struct MappedImage {
  std::string image;        // the file the disk daemon holds, as it named it
  std::string disk_export;  // the disk daemon's export of the whole image
  bool raw = false;         // the image's bytes are the disk's, at the same offsets
  std::uint64_t from = 0;   // the partition's bytes in the disk
  std::uint64_t bytes = 0;
  pid_t letter_daemon = 0;
  pid_t disk_daemon = 0;
};

// The daemon's answer to query-named-block-nodes, and its process.
Json named_nodes(const std::string& socket, pid_t* peer) {
  QmpConnection connection;
  if (!qmp_open(socket, connection)) return Json(Json::value_t::discarded);
  Json nodes = qmp_execute(connection, "query-named-block-nodes", Json::object(), nullptr);
  *peer = connection.peer;
  qmp_close(connection);
  return nodes;
}

// Only a drive whose file has a QMP socket beside it, as keldravon-map
// makes them, is asked about: the common run asks nothing.
bool follow_export(int drive_fd, MappedImage* mapped) {
  char link[32];
  char path[NAME_BYTES];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", drive_fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 4 || std::memcmp(path + length - 4, ".raw", 4) != 0) return false;
  path[length] = '\0';
  const std::string socket = letter_socket_of(path);
  struct stat status {};
  if (socket.empty() || lstat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return false;
  }
  PartitionNode partition;
  if (!parse_partition_node(named_nodes(socket, &mapped->letter_daemon), partition)) return false;
  std::string format;
  if (!parse_image_nodes(named_nodes(disk_socket_of(partition.disk_export), &mapped->disk_daemon),
                         format, mapped->image)) {
    return false;
  }
  mapped->disk_export = partition.disk_export;
  mapped->raw = format == "raw";
  mapped->from = partition.offset;
  mapped->bytes = partition.bytes;
  return true;
}

bool identity_of_path(const std::string& path, Identity* identity) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  *identity = identity_of(status);
  return true;
}

// True when a line of /proc/PID/fdinfo/FD names a lock on QEMU's bytes:
// "lock:\t1: OFDLCK  ADVISORY  READ -1 fe:00:1234 100 101" (its last byte
// "EOF" when it reaches to the end of the file).
bool locks_image_bytes(const char* fdinfo) {
  for (const char* line = std::strstr(fdinfo, "lock:"); line != nullptr;
       line = std::strstr(line + 1, "lock:")) {
    unsigned long long first = 0;
    char last[32] = {};
    if (std::sscanf(line, "lock: %*s %*s %*s %*s %*s %*s %llu %31s", &first, last) != 2) continue;
    const bool to_end = std::strcmp(last, "EOF") == 0;
    if (first <= IMAGE_LOCK_LAST &&
        (to_end || std::strtoull(last, nullptr, 10) >= IMAGE_LOCK_FIRST)) {
      return true;
    }
  }
  return false;
}

// The mapping's guard holds QEMU's deny bytes for the disk daemon and
// watches it through a pidfd, which its fdinfo names by "Pid:".
bool watches(const char* pid_folder, pid_t daemon) {
  const std::string folder = std::string(pid_folder) + "/fdinfo";
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return false;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "\nPid:\t%d\n", static_cast<int>(daemon));
  bool found = false;
  while (const dirent* entry = readdir(entries)) {
    if (entry->d_name[0] == '.') continue;
    char text[4096];
    const std::string path = folder + "/" + entry->d_name;
    if (read_small_file(path.c_str(), text, sizeof text)) {
      const std::size_t used = std::strlen(text);
      if (used + 1 < sizeof text) std::memcpy(text + used, "\n", 2);
      if (std::strstr(text, wanted) != nullptr) found = true;
    }
    if (found) break;
  }
  closedir(entries);
  return found;
}

// A process other than this run, the mapping's daemons and its guard that
// holds a lock of QEMU's bytes on the image. Its descriptors are judged by
// the names they link to: a stat of another program's FUSE file would wait
// on that program.
pid_t foreign_lock_holder(const MappedImage& mapped) {
  struct Question {
    const MappedImage* mapped;
    std::string deleted;
  };
  const Question question{&mapped, mapped.image + " (deleted)"};
  const auto want = [](const void* context, pid_t pid) {
    const MappedImage& image = *static_cast<const Question*>(context)->mapped;
    return pid != image.disk_daemon && pid != image.letter_daemon;
  };
  const auto locks_image = [](const void* context, pid_t pid, int folder, const char* name) {
    const Question& asked = *static_cast<const Question*>(context);
    char target[NAME_BYTES];
    const ssize_t length = readlinkat(folder, name, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    if (asked.mapped->image != target && asked.deleted != target) return false;
    char info[64];
    std::snprintf(info, sizeof info, "/proc/%d/fdinfo/%s", static_cast<int>(pid), name);
    char fdinfo[8192];
    return read_small_file(info, fdinfo, sizeof fdinfo) && locks_image_bytes(fdinfo);
  };
  for (const pid_t pid : processes_with_descriptor({want, locks_image, &question})) {
    const std::string pid_folder = "/proc/" + std::to_string(pid);
    if (!watches(pid_folder.c_str(), mapped.disk_daemon)) return pid;
  }
  return 0;
}

// The mapping behind the open drive, as the daemons told it the first
// time: while the run holds the export open, its letter daemon, the
// partition node under that export and the disk export it reads cannot
// change, so the look before the first write asks them no more.
struct FollowedDrive {
  bool known = false;
  Identity drive;
  MappedImage mapped;
};
FollowedDrive followed_drive;

bool mapped_image_of(int drive_fd, MappedImage* mapped) {
  struct stat status {};
  if (fstat(drive_fd, &status) != 0) return false;
  const Identity drive = identity_of(status);
  if (followed_drive.known && same_storage(drive, followed_drive.drive)) {
    *mapped = followed_drive.mapped;
    return true;
  }
  if (!follow_export(drive_fd, mapped)) return false;
  followed_drive = {true, drive, *mapped};
  return true;
}

}  // namespace

bool find_mapped_image_user(int drive_fd, StorageUser* user) {
  MappedImage mapped;
  if (!mapped_image_of(drive_fd, &mapped)) return false;
  Identity image;
  const bool image_found = identity_of_path(mapped.image, &image);
  // The disk export holds the disk's bytes at their own offsets; the image
  // does only when it is raw, else any loop device over it reads the drive.
  Identity disk_export;
  if (identity_of_path(mapped.disk_export, &disk_export)) {
    if (find_loop_over(disk_export, mapped.from, mapped.bytes, user->name)) {
      user->kind = UserKind::LOOP;
      return true;
    }
    if (find_mount_of(disk_export, user->name)) {
      user->kind = UserKind::MOUNT;
      return true;
    }
  }
  if (image_found) {
    if (find_loop_over(image, mapped.from, mapped.raw ? mapped.bytes : 0, user->name)) {
      user->kind = UserKind::LOOP;
      return true;
    }
    if (find_mount_of(image, user->name)) {
      user->kind = UserKind::MOUNT;
      return true;
    }
  }
  const pid_t holder = foreign_lock_holder(mapped);
  if (holder > 0) {
    user->kind = UserKind::LOCK;
    user->pid = holder;
    return true;
  }
  return false;
}

}  // namespace platform_posix
