/*
 * Works out the state of the mappings by asking the daemons, not by trusting what was written
 * down. letter_state reads the block nodes of a letter's daemon over QMP, takes the disk export's
 * path from them, and hands it to disk_state, which queries the disk daemon in the same way. The
 * record file fills only the recorded_ fields, which remain when no daemon answers.
 */
#include "mappings.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "export_nodes.h"
#include "prefix.h"
#include "qmp_client.h"

namespace {

// lstat does not follow links, so a link whose target is gone still exists here.
bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// The file the daemon holds, by its descriptor: the first regular file it
// has open is its image. Its name now (a renamed image under its new name),
// or " (deleted)" when it has no name any more.
void check_held_file(DiskState& disk) {
  if (disk.pid <= 0 || disk.image.empty()) return;
  const std::string folder = "/proc/" + std::to_string(disk.pid) + "/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors == nullptr) return;
  // readdir promises no order, so the lowest matching number is tracked through the whole folder.
  int lowest = -1;
  std::string name;
  while (const dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    const int number = std::atoi(entry->d_name);
    const std::string link = folder + "/" + entry->d_name;
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    // Sockets and pipes read as "socket:[...]" or "pipe:[...]", without a leading slash, and drop
    // out here.
    if (length <= 0 || target[0] != '/' || (lowest >= 0 && number > lowest)) continue;
    struct stat held {};
    // stat through the /proc link reaches the open file itself, even when its name is gone.
    if (stat(link.c_str(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    lowest = number;
    name.assign(target, static_cast<std::size_t>(length));
  }
  closedir(descriptors);
  if (name.empty()) return;
  const std::string mark = " (deleted)";
  if (name.size() > mark.size() &&
      name.compare(name.size() - mark.size(), mark.size(), mark) == 0) {
    disk.deleted = true;
    name.erase(name.size() - mark.size());
  }
  disk.image = name;
}

}  // namespace

bool ranges_overlap(std::uint64_t first, std::uint64_t bytes, std::uint64_t other_first,
                    std::uint64_t other_bytes) {
  // The ranges are half-open: 0 to 100 and 100 to 200 touch but do not overlap. An empty range
  // overlaps nothing.
  return bytes > 0 && other_bytes > 0 && first < other_first + other_bytes &&
         other_first < first + bytes;
}

bool parse_letter_nodes(const Json& nodes, LetterState& letter) {
  PartitionNode node;
  // Copied only after a successful parse, so a failure leaves letter as it was.
  if (!parse_partition_node(nodes, node)) return false;
  letter.partition = node.partition;
  letter.offset = node.offset;
  letter.bytes = node.bytes;
  letter.disk_export = node.disk_export;
  return true;
}

bool parse_disk_nodes(const Json& nodes, DiskState& disk) {
  return parse_image_nodes(nodes, disk.format, disk.image);
}

DiskState disk_state(const std::string& socket, const std::string& export_path) {
  DiskState disk;
  disk.socket = socket;
  disk.export_path = export_path;
  QmpConnection connection;
  if (!qmp_open(socket, connection)) return disk;
  const Json nodes = qmp_execute(connection, "query-named-block-nodes", Json::object(), nullptr);
  disk.pid = connection.peer;
  qmp_close(connection);
  // Answering is not enough to be alive: the nodes must parse as well. Otherwise pid is set while
  // alive stays false.
  disk.alive = parse_disk_nodes(nodes, disk);
  // Comes last because it needs both the pid and the image name set above.
  check_held_file(disk);
  return disk;
}

LetterState letter_state(const MapContext& context, char letter) {
  LetterState state;
  state.letter = letter;
  std::ifstream record_file(letter_record(context, letter));
  std::stringstream text;
  text << record_file.rdbuf();
  const Json record = parse_json(text.str());
  // Filled before the socket is tried, so the early return below still carries them.
  state.recorded_image = json_string(record, "image");
  state.recorded_format = json_string(record, "format");
  state.recorded_partition = json_string(record, "partition");
  QmpConnection connection;
  if (!qmp_open(letter_socket(context, letter), connection)) return state;
  const Json nodes = qmp_execute(connection, "query-named-block-nodes", Json::object(), nullptr);
  state.pid = connection.peer;
  qmp_close(connection);
  state.alive = parse_letter_nodes(nodes, state);
  if (state.alive) {
    state.disk = disk_state(disk_socket_of(state.disk_export), state.disk_export);
  }
  return state;
}

std::vector<char> letters_with_files(const MapContext& context) {
  std::vector<char> letters;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // One of the three files is enough, so a mapping left half removed is still found.
    if (exists(letter_socket(context, letter)) || exists(letter_export(context, letter)) ||
        exists(letter_record(context, letter))) {
      letters.push_back(letter);
    }
  }
  return letters;
}

std::string letters_of_disk(const MapContext& context, const std::string& disk_export,
                            char leaving_out) {
  std::string list;
  for (const char letter : letters_with_files(context)) {
    // 0 equals no letter, so passing it leaves none out.
    if (letter == leaving_out) continue;
    QmpConnection connection;
    if (!qmp_open(letter_socket(context, letter), connection)) continue;
    LetterState state;
    const Json nodes = qmp_execute(connection, "query-named-block-nodes", Json::object(), nullptr);
    qmp_close(connection);
    // Compares export paths from the letter's own nodes; the disk daemon is not queried.
    if (!parse_letter_nodes(nodes, state) || state.disk_export != disk_export) continue;
    list += (list.empty() ? "" : ", ") + std::string(1, letter) + ":";
  }
  return list;
}

std::string disk_export_of(const MapContext& context, dev_t device, ino_t inode) {
  // Device and inode name the export, so two paths to one file share it: device 2049, inode 131
  // gives "image-2049-131.disk".
  return context.state_dir + "/image-" + std::to_string(device) + "-" + std::to_string(inode) +
         ".disk";
}
