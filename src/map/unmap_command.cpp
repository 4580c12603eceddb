// Unmapping: the letter goes first, so no new opener finds it while its
// export ends; then its daemon, which exits only after every write is in
// the disk export; then the disk daemon when no live letter reads its
// export any more, which exits only after every write is in the image.
// Once the link is gone the unmap is carried to its end, whatever signal
// comes: what a TERM leaves halfway, the next -u finishes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "image_checks.h"
#include "map_commands.h"
#include "mappings.h"
#include "other_users.h"
#include "prefix.h"
#include "run_control.h"
#include "storage_daemon.h"
#include "writer_guard.h"

namespace {

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

std::string link_target(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length < 0) return {};
  return {target, static_cast<std::size_t>(length)};
}

// The disk daemons of the prefix that no live letter reads any more: each
// is ended, so the image it holds is closed and complete.
void end_unread_disk_daemons(MapContext& context) {
  DIR* folder = opendir(context.state_dir.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> sockets;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.rfind("image-", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".qmp") == 0) {
      sockets.push_back(context.state_dir + "/" + name);
    }
  }
  closedir(folder);
  for (const std::string& socket : sockets) {
    const std::string disk_export = socket.substr(0, socket.size() - 4) + ".disk";
    if (!letters_of_disk(context, disk_export, 0).empty()) continue;
    const DiskState disk = disk_state(socket, disk_export);
    stop_daemon(socket, disk_export);
    if (!disk.image.empty()) wait_for_guard_to_end(disk.image);
  }
}

void unmap_drive(MapContext& context, char letter) {
  const std::string drive = std::string(1, letter) + ":";
  // "keldravon-map: drive Q: <reason>".
  const std::string what = "drive " + std::string(1, letter);
  const std::string link = drive_link(context, letter);
  const std::string letter_file = letter_export(context, letter);
  const std::string socket = letter_socket(context, letter);
  const std::string record = letter_record(context, letter);
  struct stat status {};
  const bool has_link = lstat(link.c_str(), &status) == 0;
  if (has_link && S_ISLNK(status.st_mode)) {
    const std::string target = link_target(link);
    if (target != letter_file) {
      fail(context, what,
           "links to " + shown(target) + ", not to a mapping of keldravon-map; left as it is");
    }
  } else if (has_link) {
    fail(context, what, "is not a link made by keldravon-map (" + shown(link) + "); left as it is");
  } else if (!exists(letter_file) && !exists(socket) && !exists(record)) {
    fail(context, what, "is not mapped");
  }
  lock_prefix(context, what);
  const std::string busy =
      "; close it first ('keldravon-map -u --force " + drive + "' unmaps it anyway)";
  stop_if_signalled(context);
  // The letter goes before the look for its users, so none can come after
  // it: one that has the export open gets the letter back.
  if (has_link) unlink(link.c_str());
  const std::string holders = context.force ? std::string() : holders_of(letter_file);
  if (!holders.empty()) {
    if (has_link) symlink(letter_file.c_str(), link.c_str());
    fail(context, what, "is in use by " + holders + busy);
  }
  context.committed = true;
  const LetterState state = letter_state(context, letter);
  std::string others;
  if (state.alive && state.disk.alive) others = letters_of_disk(context, state.disk_export, letter);
  const std::string held = "is still held by qemu-storage-daemon (pid " +
                           std::to_string(state.pid) +
                           "), which has not exited; run 'keldravon-map -u " + drive + "' again";
  if (state.alive && state.disk.alive && others.empty()) {
    const std::string node =
        state.partition == "whole" ? std::string("whole") : "partition-" + state.partition;
    if (!stop_letter_and_disk(socket, letter_file, node, state.disk.socket, state.disk_export)) {
      fail(context, what, held);
    }
    wait_for_guard_to_end(state.disk.image);
  } else if (state.alive && !stop_daemon(socket, letter_file)) {
    fail(context, what, held);
  }
  if (!state.alive) stop_daemon(socket, letter_file);
  unlink(record.c_str());
  end_unread_disk_daemons(context);
  std::string image = state.disk.alive ? state.disk.image : state.recorded_image;
  if (state.disk.deleted) image += " (deleted)";
  if (!state.alive || !state.disk.alive) {
    if (image.empty()) {
      std::printf("%s unmapped; it had no daemon\n", drive.c_str());
    } else {
      std::printf(
          "%s unmapped; its qemu-storage-daemon had ended already, so %s holds only what "
          "reached it before\n",
          drive.c_str(), shown(image).c_str());
    }
  } else if (!others.empty()) {
    std::printf("%s unmapped, its writes are in %s (still mapped as %s)\n", drive.c_str(),
                shown(image).c_str(), others.c_str());
  } else {
    std::printf("%s unmapped, %s closed\n", drive.c_str(), shown(image).c_str());
  }
  std::fflush(stdout);
  context.committed = false;
}

}  // namespace

void unmap_drives(MapContext& context) {
  resolve_prefix(context, context.letters.empty()
                              ? std::string("the prefix")
                              : "drive " + std::string(1, context.letters.front()));
  std::vector<char> letters = context.letters;
  if (context.mode == MapMode::UNMAP_ALL) {
    letters = letters_with_files(context);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const std::string target = link_target(drive_link(context, letter));
      bool listed = false;
      for (const char other : letters) listed = listed || other == letter;
      if (!listed && target == letter_export(context, letter)) letters.push_back(letter);
    }
  }
  for (const char letter : letters) unmap_drive(context, letter);
  if (context.mode == MapMode::UNMAP_ALL) {
    lock_prefix(context, "the prefix");
    end_unread_disk_daemons(context);
  }
}
