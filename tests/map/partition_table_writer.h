// Writes MBR and GPT partition tables into disk images for the tests of
// keldravon-map, from the script syntax of sfdisk ("label: dos", then
// "start=2048, size=8192, type=7" a line; GPT lines may add name="...").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keldravon::fixtures {

struct TableEntry {
  std::uint64_t start = 0;  // sectors
  std::uint64_t sectors = 0;
  std::string type;  // MBR: hex ("7", "83", "5"); GPT: a type GUID
  std::string name;  // GPT only
};

struct TableScript {
  std::string label;  // "dos" or "gpt"
  std::vector<TableEntry> entries;
};

// Reads the script; false with a reason in error when it is not one.
bool parse_table_script(const std::string& text, TableScript& script, std::string& error);

// Writes the table into the image file, which keeps its size. For an MBR,
// the entries that lie inside an extended partition (type 5, f or 85)
// become its logical partitions, each behind an extended boot record.
bool write_partition_table(const std::string& path, const TableScript& script, std::string& error);

}  // namespace keldravon::fixtures
