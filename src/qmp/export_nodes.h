// What keldravon-map's daemons answer to query-named-block-nodes, read the
// same way by keldravon-map and by keldravon, which follows a mapped letter
// to the image behind it.
#pragma once

#include <cstdint>
#include <string>

#include "json.h"

// A letter's daemon: its partition node ("partition-N" or "whole") reads
// bytes [offset, offset + bytes) of the disk daemon's export.
struct PartitionNode {
  std::string partition;  // "1", "5", or "whole"
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::string disk_export;
};

// False when the answer holds no partition node.
bool parse_partition_node(const Json& nodes, PartitionNode& node);

// The disk daemon: the format of its "disk" node and the file its "file"
// node holds, as it was named. False when the answer holds neither.
bool parse_image_nodes(const Json& nodes, std::string& format, std::string& image);

// The QMP socket of the disk daemon that serves the export.
std::string disk_socket_of(const std::string& disk_export);

// The QMP socket beside a letter's export file ("x.raw" -> "x.qmp"); empty
// when the name is no export's.
std::string letter_socket_of(const std::string& letter_export);
