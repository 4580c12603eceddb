#include "mappings.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "prefix.h"
#include "qmp_client.h"

namespace {

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

const Json* node_named(const Json& nodes, const std::string& name) {
  if (!nodes.is_array()) return nullptr;
  for (const Json& node : nodes) {
    if (json_string(node, "node-name") == name) return &node;
  }
  return nullptr;
}

// The file the daemon holds, by its descriptor: the first regular file it
// has open is its image. Its name now (a renamed image under its new name),
// or " (deleted)" when it has no name any more.
void check_held_file(DiskState& disk) {
  if (disk.pid <= 0 || disk.image.empty()) return;
  const std::string folder = "/proc/" + std::to_string(disk.pid) + "/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors == nullptr) return;
  int lowest = -1;
  std::string name;
  while (const dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    const int number = std::atoi(entry->d_name);
    const std::string link = folder + "/" + entry->d_name;
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0 || target[0] != '/' || (lowest >= 0 && number > lowest)) continue;
    struct stat held {};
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
  return bytes > 0 && other_bytes > 0 && first < other_first + other_bytes &&
         other_first < first + bytes;
}

bool parse_letter_nodes(const Json& nodes, LetterState& letter) {
  if (!nodes.is_array()) return false;
  for (const Json& node : nodes) {
    const std::string name = json_string(node, "node-name");
    std::string partition;
    if (name == "whole") {
      partition = "whole";
    } else if (name.rfind("partition-", 0) == 0 && name.size() > 10 &&
               std::all_of(name.begin() + 10, name.end(), [](char digit) {
                 return std::isdigit(static_cast<unsigned char>(digit));
               })) {
      partition = name.substr(10);
    } else {
      continue;
    }
    // Its file is "json:{...}": the raw node's offset and size over the
    // file node of the disk export.
    std::string described = json_string(node, "file");
    if (described.rfind("json:", 0) != 0) return false;
    const Json options = parse_json(described.substr(5));
    if (!options.is_object()) return false;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    json_unsigned(options, "offset", &offset);
    if (!json_unsigned(options, "size", &bytes) &&
        !json_unsigned(node.value("image", Json::object()), "virtual-size", &bytes)) {
      return false;
    }
    const auto file = options.find("file");
    if (file == options.end() || !file->is_object()) return false;
    letter.partition = partition;
    letter.offset = offset;
    letter.bytes = bytes;
    letter.disk_export = json_string(*file, "filename");
    return !letter.disk_export.empty();
  }
  return false;
}

bool parse_disk_nodes(const Json& nodes, DiskState& disk) {
  const Json* format = node_named(nodes, "disk");
  const Json* file = node_named(nodes, "file");
  if (format == nullptr || file == nullptr) return false;
  disk.format = json_string(*format, "drv");
  disk.image = json_string(*file, "file");
  return !disk.format.empty() && !disk.image.empty();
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
  disk.alive = parse_disk_nodes(nodes, disk);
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
    if (letter == leaving_out) continue;
    QmpConnection connection;
    if (!qmp_open(letter_socket(context, letter), connection)) continue;
    LetterState state;
    const Json nodes = qmp_execute(connection, "query-named-block-nodes", Json::object(), nullptr);
    qmp_close(connection);
    if (!parse_letter_nodes(nodes, state) || state.disk_export != disk_export) continue;
    list += (list.empty() ? "" : ", ") + std::string(1, letter) + ":";
  }
  return list;
}

std::string disk_export_of(const MapContext& context, dev_t device, ino_t inode) {
  return context.state_dir + "/image-" + std::to_string(device) + "-" + std::to_string(inode) +
         ".disk";
}

std::string disk_socket_of(const std::string& disk_export) {
  const std::size_t dot = disk_export.rfind(".disk");
  return (dot == std::string::npos ? disk_export : disk_export.substr(0, dot)) + ".qmp";
}
