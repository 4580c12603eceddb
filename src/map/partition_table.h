// The partition table of a disk, read through libblkid from the disk's
// bytes (the export of a disk daemon): MBR with its logical partitions
// numbered from 5 as the kernel numbers them, or GPT.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PartitionEntry {
  int number = 0;           // as the kernel names it: sdb5 is 5; 0 for a whole volume
  std::uint64_t start = 0;  // in 512-byte sectors
  std::uint64_t sectors = 0;
  std::string type;       // MBR: the type in hex ("7"); GPT: the type GUID
  std::string name;       // GPT's partition name, control characters as '?'
  bool extended = false;  // an MBR container of logical partitions
  bool ntfs = false;      // its first sector is an NTFS boot sector
};

struct PartitionTable {
  std::string label;  // "dos", "gpt", or "none" for a disk that is one NTFS volume
  std::uint64_t disk_sectors = 0;
  std::vector<PartitionEntry> entries;
};

enum class TableReading { READ, NO_TABLE, EMPTY_TABLE, UNREADABLE };

// Reads the disk at path (a file of its bytes).
TableReading read_partition_table(const std::string& path, PartitionTable& table);

// True when the 512 bytes hold an NTFS boot sector's OEM name.
bool is_ntfs_boot_sector(const unsigned char* sector);
