/*
 * Turns the bytes of a disk into a list of partitions and marks those whose first sector looks
 * like NTFS. Sector 0 is tested first, so a disk that is one bare volume yields a single entry
 * numbered 0. Otherwise libblkid finds the table, read_entries copies its partitions, and a last
 * pass reads the first sector of each candidate. One read-only descriptor serves all these steps.
 */
#include "partition_table.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint64_t SECTOR = 512;

// A short read, as at the end of the file, counts as no NTFS. Sector 63 is read at byte 32256.
bool holds_ntfs(int fd, std::uint64_t sector) {
  unsigned char bytes[SECTOR];
  const ssize_t length = pread(fd, bytes, sizeof bytes, static_cast<off_t>(sector * SECTOR));
  return length == static_cast<ssize_t>(SECTOR) && is_ntfs_boot_sector(bytes);
}

// Null becomes an empty string. Bytes from 0x80 up are kept, so UTF-8 names come through whole.
std::string printable(const char* text) {
  std::string shown = text != nullptr ? text : "";
  for (char& character : shown) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == 0x7f) character = '?';
  }
  return shown;
}

std::string upper(std::string text) {
  for (char& character : text) {
    character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
  }
  return text;
}

// The entries of the table itself, logical partitions included; a table
// that libblkid finds nested inside a partition (a BSD label) has a parent
// and is no part of the disk's numbering.
void read_entries(blkid_partlist list, blkid_parttable top, bool gpt, PartitionTable& table) {
  const int count = blkid_partlist_numof_partitions(list);
  for (int index = 0; index < count; ++index) {
    blkid_partition partition = blkid_partlist_get_partition(list, index);
    if (partition == nullptr || blkid_partition_get_table(partition) != top) continue;
    PartitionEntry entry;
    entry.number = blkid_partition_get_partno(partition);
    entry.start = static_cast<std::uint64_t>(blkid_partition_get_start(partition));
    entry.sectors = static_cast<std::uint64_t>(blkid_partition_get_size(partition));
    if (gpt) {
      entry.type = upper(printable(blkid_partition_get_type_string(partition)));
      entry.name = printable(blkid_partition_get_name(partition));
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x",
                    static_cast<unsigned>(blkid_partition_get_type(partition)));
      entry.type = hex;
    }
    entry.extended = !gpt && blkid_partition_is_extended(partition) != 0;
    table.entries.push_back(entry);
  }
}

}  // namespace

bool is_ntfs_boot_sector(const unsigned char* sector) {
  return std::memcmp(sector + 3, "NTFS    ", 8) == 0;
}

TableReading read_partition_table(const std::string& path, PartitionTable& table) {
  table = PartitionTable{};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TableReading::UNREADABLE;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    return TableReading::UNREADABLE;
  }
  table.disk_sectors = static_cast<std::uint64_t>(status.st_size) / SECTOR;
  // This comes before the table probe because an NTFS boot sector ends in the same 55 AA signature
  // as an MBR.
  if (table.disk_sectors > 0 && holds_ntfs(fd, 0)) {
    table.label = "none";
    PartitionEntry whole;
    whole.sectors = table.disk_sectors;
    whole.type = "-";
    whole.ntfs = true;
    table.entries.push_back(whole);
    close(fd);
    return TableReading::READ;
  }
  blkid_probe probe = blkid_new_probe();
  TableReading reading = TableReading::NO_TABLE;
  if (probe != nullptr && blkid_probe_set_device(probe, fd, 0, 0) == 0) {
    blkid_probe_enable_superblocks(probe, 0);
    blkid_probe_enable_partitions(probe, 1);
    blkid_partlist list = blkid_probe_get_partitions(probe);
    blkid_parttable top = list != nullptr ? blkid_partlist_get_table(list) : nullptr;
    const char* label = top != nullptr ? blkid_parttable_get_type(top) : nullptr;
    if (label != nullptr) {
      // The list, the table and this label belong to the probe, so they are copied into strings
      // and numbers before blkid_free_probe.
      table.label = label;
      read_entries(list, top, table.label == "gpt", table);
      reading = table.entries.empty() ? TableReading::EMPTY_TABLE : TableReading::READ;
    }
  }
  if (probe != nullptr) blkid_free_probe(probe);
  for (PartitionEntry& entry : table.entries) {
    // An extended partition begins with a table, not a volume. An entry that runs past the disk's
    // end is listed but not marked: start 2048 with 4096 sectors needs at least 6144 sectors.
    entry.ntfs = !entry.extended && entry.sectors > 0 &&
                 entry.start + entry.sectors <= table.disk_sectors && holds_ntfs(fd, entry.start);
  }
  close(fd);
  return reading;
}
