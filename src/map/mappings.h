// What is mapped in a prefix, as its live daemons answer it. A letter's
// daemon tells which bytes of which disk export it serves and which
// partition that is (its node's name); the disk daemon tells which image
// it holds, in which format. A record only names what a daemon that died
// had served.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "export_nodes.h"
#include "json.h"
#include "map_context.h"

struct DiskState {
  std::string socket;
  std::string export_path;
  bool alive = false;
  pid_t pid = 0;
  std::string image;  // the file the daemon holds, as it was named
  std::string format;
  bool deleted = false;  // the file has no name any more (or another file has it)
};

struct LetterState {
  char letter = 0;
  bool alive = false;
  pid_t pid = 0;
  std::string partition;  // "1", "5", or "whole"
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::string disk_export;  // the file the letter's daemon reads
  DiskState disk;           // the daemon of that export
  // From the record, for a letter whose daemon is gone.
  std::string recorded_image;
  std::string recorded_format;
  std::string recorded_partition;
};

// True when the byte ranges [first, first + bytes) share a byte.
bool ranges_overlap(std::uint64_t first, std::uint64_t bytes, std::uint64_t other_first,
                    std::uint64_t other_bytes);

// Reads the partition node of a letter's daemon from its answer to
// query-named-block-nodes. False when the answer holds none.
bool parse_letter_nodes(const Json& nodes, LetterState& letter);

// Reads the image and format of a disk daemon from its answer to
// query-named-block-nodes.
bool parse_disk_nodes(const Json& nodes, DiskState& disk);

// Asks the daemons of the letter (upper case) in the prefix.
LetterState letter_state(const MapContext& context, char letter);

// Asks a disk daemon at its socket.
DiskState disk_state(const std::string& socket, const std::string& export_path);

// The letters of the prefix that have any file of a mapping, in order.
std::vector<char> letters_with_files(const MapContext& context);

// The live letters of the prefix that read the disk export, "Q:, R:".
std::string letters_of_disk(const MapContext& context, const std::string& disk_export,
                            char leaving_out);

// The disk export and socket of an image (device and inode) in the prefix.
std::string disk_export_of(const MapContext& context, dev_t device, ino_t inode);
