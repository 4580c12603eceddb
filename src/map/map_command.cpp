// Mapping: one disk daemon per image, which holds the image and exports
// the whole disk through FUSE; one daemon per letter, which cuts its
// partition out of that export and exports it onto the letter's file.
// (Two writable slices of one node cannot live in one QEMU process: each
// takes the resize permission that the other refuses to share.) The disk
// daemon ends with the image's last letter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "child_process.h"
#include "image_checks.h"
#include "map_commands.h"
#include "mappings.h"
#include "prefix.h"
#include "run_control.h"
#include "storage_daemon.h"
#include "writer_guard.h"

namespace {

constexpr std::uint64_t SECTOR = 512;

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Creates an empty file for an export (O_EXCL: one run claims it).
bool create_new_file(MapContext& context, const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  context.undo.push_back({UndoKind::REMOVE_FILE, path, {}, 0});
  return true;
}

void write_record(MapContext& context, const std::string& path, const Json& record) {
  const std::string text = json_text(record) + "\n";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(context, context.image, "cannot write " + shown(path));
  context.undo.push_back({UndoKind::REMOVE_FILE, path, {}, 0});
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) fail(context, context.image, "cannot write " + shown(path));
}

// A partition is exported once: another letter's mapping of any of its
// bytes, as the live daemons of the prefix serve them, is refused. (This
// run's own letter, claimed a moment ago, exports nothing yet.)
void refuse_overlap(MapContext& context, const std::string& disk_export,
                    const PartitionEntry& partition, char own_letter) {
  const std::uint64_t first = partition.start * SECTOR;
  const std::uint64_t end = first + partition.sectors * SECTOR;
  for (const char letter : letters_with_files(context)) {
    if (letter == own_letter) continue;
    const LetterState other = letter_state(context, letter);
    if (!other.alive || other.disk_export != disk_export) continue;
    if (!ranges_overlap(first, end - first, other.offset, other.bytes)) continue;
    const std::string drive = std::string(1, letter) + ":";
    if (other.partition == "whole")
      fail(context, context.image, "is mapped as " + drive + " already");
    fail(context, context.image,
         "partition " + other.partition + " is mapped as " + drive + " already");
  }
}

// Starts the disk daemon of an image with only its monitor, after what a
// disk daemon that died left behind is gone.
void begin_disk_daemon(MapContext& context, const std::string& disk_socket,
                       const std::string& disk_export, PendingDaemon& pending) {
  if (exists(disk_socket) || exists(disk_export)) stop_daemon(disk_socket, disk_export);
  if (!create_new_file(context, disk_export)) {
    fail(context, context.image, "cannot create " + shown(disk_export));
  }
  begin_daemon(context, {{}, {}, disk_socket, disk_export}, pending);
}

}  // namespace

void map_partition(MapContext& context) {
  need_commands(context, {"qemu-img", "qemu-storage-daemon", "fusermount3"});
  const char letter = context.letters.front();
  const std::string drive = std::string(1, letter) + ":";
  resolve_prefix(context, context.image);
  const std::string link = drive_link(context, letter);
  if (exists(link)) {
    fail(context, context.image,
         "drive " + drive + " is already mapped (" + shown(link) + " exists)");
  }
  const std::string letter_file = letter_export(context, letter);
  const std::string socket = letter_socket(context, letter);
  const std::string record = letter_record(context, letter);
  if (exists(letter_file) || exists(socket) || exists(record)) {
    fail(context, context.image,
         "drive " + drive + " has a mapping left over in " + shown(context.state_dir) +
             "; 'keldravon-map -u " + drive + "' removes it");
  }
  const ImageFileId id = check_image_file(context);
  const std::string disk_export = disk_export_of(context, id.device, id.inode);
  const std::string disk_socket = disk_socket_of(disk_export);
  // A monitor socket's path has to fit in sockaddr_un: QEMU would listen on
  // a cut name that no run could reach, nor end the daemon through.
  for (const std::string* path : {&socket, &disk_socket}) {
    if (!qmp_socket_path_fits(*path)) {
      fail(context, context.image,
           "the path of QEMU's monitor socket " + shown(*path) +
               " is too long for a socket; a prefix with a shorter path works");
    }
  }
  // QMP carries paths as JSON strings, which are UTF-8: another name of
  // the image or the export would reach QEMU as a file of another name.
  if (!is_utf8(context.image_path)) {
    fail(context, context.image,
         "its path is not UTF-8, which QEMU's monitor cannot carry; a link of a UTF-8 name to it "
         "works");
  }
  if (!is_utf8(context.state_dir)) {
    fail(context, context.image,
         "the prefix's path " + shown(context.prefix) +
             " is not UTF-8, which QEMU's monitor cannot carry");
  }
  DiskState disk;
  if (exists(disk_socket)) disk = disk_state(disk_socket, disk_export);

  create_prefix(context, context.image);
  lock_prefix(context, context.image);
  // The export file is the claim on the letter: only one run creates it.
  if (!create_new_file(context, letter_file)) {
    fail(context, context.image, "drive " + drive + " is being mapped by another run");
  }
  // The letter's daemon starts now, beside the inspection and the disk
  // daemon; its partition is added over QMP once the table is read.
  PendingDaemon letter_daemon;
  begin_daemon(context, {{}, {}, socket, letter_file}, letter_daemon);
  // So does the disk daemon of an image not mapped yet: it opens the image
  // over QMP only once the format is known and no other writer holds it.
  PendingDaemon disk_daemon;
  if (!disk.alive) begin_disk_daemon(context, disk_socket, disk_export, disk_daemon);

  ImageInfo info = inspect_image(context, disk.alive, !disk.alive);
  if (disk.alive) {
    // Mapped here already: this partition is cut from the same export, in
    // the format the disk daemon reads.
    if (!context.forced_format.empty() && context.forced_format != disk.format) {
      std::string letters = letters_of_disk(context, disk_export, 0);
      fail(context, context.image,
           "is mapped as " + (letters.empty() ? std::string("a drive") : letters) + " in the " +
               disk.format + " format, not " + context.forced_format);
    }
    info.format = disk.format;
  }
  refuse_unwritable(context, info);
  if (!disk.alive) refuse_other_writers(context, info);
  stop_if_signalled(context);
  if (!disk.alive) {
    QmpConnection connection;
    std::string error;
    if (!finish_daemon(context, disk_daemon, connection, error))
      fail(context, context.image, error);
    const Json file_node = {{"driver", "file"},
                            {"node-name", "file"},
                            {"filename", context.image_path},
                            {"read-only", false}};
    const Json disk_node = {
        {"driver", info.format}, {"node-name", "disk"}, {"file", "file"}, {"read-only", false}};
    const Json disk_export_node = {{"type", "fuse"},
                                   {"id", "disk"},
                                   {"node-name", "disk"},
                                   {"mountpoint", disk_export},
                                   {"writable", true}};
    if (qmp_execute(connection, "blockdev-add", file_node, &error).is_discarded() ||
        qmp_execute(connection, "blockdev-add", disk_node, &error).is_discarded() ||
        qmp_execute(connection, "block-export-add", disk_export_node, &error).is_discarded()) {
      qmp_close(connection);
      fail_from_qemu(context, error);
    }
    const pid_t daemon = connection.peer;
    qmp_close(connection);
    guard_against_writers(context, info, daemon);
  }
  stop_if_signalled(context);
  // The letter's daemon opens the disk export while the table is read. (It
  // reads the export without locks of its own: the disk daemon holds the
  // image's.)
  QmpConnection connection;
  std::string error;
  if (!finish_daemon(context, letter_daemon, connection, error)) {
    fail(context, context.image, error);
  }
  context.open_monitor_fd = connection.fd;
  const Json file_node = {
      {"driver", "file"}, {"node-name", "file"}, {"filename", disk_export}, {"locking", "off"}};
  const bool file_sent = qmp_send(connection, "blockdev-add", file_node, &error);
  const PartitionTable table = read_table_or_fail(context, disk_export);
  const PartitionEntry partition = choose_partition(context, table);
  refuse_overlap(context, disk_export, partition, letter);
  refuse_mounted(context, info, partition);
  stop_if_signalled(context);

  const std::string node = table.label == "none" ? std::string("whole")
                                                 : "partition-" + std::to_string(partition.number);
  write_record(context, record,
               {{"socket", socket},
                {"image", context.image_path},
                {"format", info.format},
                {"partition",
                 table.label == "none" ? std::string("whole") : std::to_string(partition.number)}});
  const bool file_added = file_sent && !qmp_receive(connection, &error).is_discarded();
  const Json partition_node = {{"driver", "raw"},
                               {"node-name", node},
                               {"file", "file"},
                               {"offset", partition.start * SECTOR},
                               {"size", partition.sectors * SECTOR}};
  const Json letter_export_node = {{"type", "fuse"},
                                   {"id", "partition"},
                                   {"node-name", node},
                                   {"mountpoint", letter_file},
                                   {"writable", true}};
  if (!file_added ||
      qmp_execute(connection, "blockdev-add", partition_node, &error).is_discarded() ||
      qmp_execute(connection, "block-export-add", letter_export_node, &error).is_discarded()) {
    qmp_close(connection);
    context.open_monitor_fd = -1;
    fail(context, context.image, error);
  }
  qmp_close(connection);
  context.open_monitor_fd = -1;
  if (symlink(letter_file.c_str(), link.c_str()) != 0) {
    fail(context, context.image, "cannot create the drive link " + shown(link));
  }
  context.undo.push_back({UndoKind::REMOVE_FILE, link, {}, 0});
  stop_if_signalled(context);
  // Done: from here on a signal changes nothing.
  context.committed = true;
  context.undo.clear();
  if (table.label == "none") {
    std::printf("%s all of %s, one NTFS volume (%llu sectors)\n", drive.c_str(),
                shown(context.image).c_str(), static_cast<unsigned long long>(partition.sectors));
  } else {
    std::printf("%s partition %d of %s (start %llu, %llu sectors)\n", drive.c_str(),
                partition.number, shown(context.image).c_str(),
                static_cast<unsigned long long>(partition.start),
                static_cast<unsigned long long>(partition.sectors));
  }
}
