/*
 * Works out, step by step, which image lies behind a mapped letter, from file names and node lists
 * alone; it opens no connection itself. letter_socket_of gives the socket to ask first, and
 * parse_partition_node takes the byte range and the disk export from that answer. disk_socket_of
 * turns that export into the second socket, whose answer parse_image_nodes reads. The functions
 * share no state.
 */
#include "export_nodes.h"

#include <algorithm>
#include <cctype>

namespace {

const Json* node_named(const Json& nodes, const std::string& name) {
  if (!nodes.is_array()) return nullptr;
  for (const Json& node : nodes) {
    if (json_string(node, "node-name") == name) return &node;
  }
  return nullptr;
}

bool ends_with(const std::string& text, const std::string& end) {
  // Strictly longer, so a bare ".raw" with no stem does not match.
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool parse_partition_node(const Json& nodes, PartitionNode& partition_node) {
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
      // "partition-" is 10 characters, so "partition-12" gives "12".
      partition = name.substr(10);
    } else {
      continue;
    }
    // Its file is "json:{...}": the raw node's offset and size over the
    // file node of the disk export.
    std::string described = json_string(node, "file");
    // The first node with a fitting name decides: a failure from here on ends the search.
    if (described.rfind("json:", 0) != 0) return false;
    const Json options = parse_json(described.substr(5));
    if (!options.is_object()) return false;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    // A missing offset is no failure and stays 0.
    json_unsigned(options, "offset", &offset);
    // A failed json_unsigned leaves bytes untouched, so the image's virtual size can stand in.
    if (!json_unsigned(options, "size", &bytes) &&
        !json_unsigned(node.value("image", Json::object()), "virtual-size", &bytes)) {
      return false;
    }
    const auto file = options.find("file");
    if (file == options.end() || !file->is_object()) return false;
    partition_node.partition = partition;
    partition_node.offset = offset;
    partition_node.bytes = bytes;
    partition_node.disk_export = json_string(*file, "filename");
    // With an empty filename the result is false, though partition_node is already overwritten.
    return !partition_node.disk_export.empty();
  }
  return false;
}

bool parse_image_nodes(const Json& nodes, std::string& format, std::string& image) {
  const Json* format_node = node_named(nodes, "disk");
  const Json* file_node = node_named(nodes, "file");
  if (format_node == nullptr || file_node == nullptr) return false;
  format = json_string(*format_node, "drv");
  image = json_string(*file_node, "file");
  return !format.empty() && !image.empty();
}

std::string disk_socket_of(const std::string& disk_export) {
  // The last ".disk" and all after it are dropped: "a.disk" gives "a.qmp".
  const std::size_t dot = disk_export.rfind(".disk");
  return (dot == std::string::npos ? disk_export : disk_export.substr(0, dot)) + ".qmp";
}

std::string letter_socket_of(const std::string& letter_export) {
  if (!ends_with(letter_export, ".raw")) return {};
  return letter_export.substr(0, letter_export.size() - 4) + ".qmp";
}
