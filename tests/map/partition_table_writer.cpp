#include "partition_table_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace keldravon::fixtures {

namespace {

constexpr std::uint64_t SECTOR = 512;

void put16(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}
void put32(unsigned char* at, std::uint32_t value) {
  for (int index = 0; index < 4; ++index)
    at[index] = static_cast<unsigned char>(value >> (8 * index));
}
void put64(unsigned char* at, std::uint64_t value) {
  for (int index = 0; index < 8; ++index)
    at[index] = static_cast<unsigned char>(value >> (8 * index));
}

std::uint32_t crc32(const unsigned char* bytes, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t at = 0; at < length; ++at) {
    crc ^= bytes[at];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

// A GUID as GPT stores it: the first three groups little-endian.
bool guid_bytes(const std::string& text, unsigned char* bytes) {
  std::string hex;
  for (const char character : text) {
    if (character != '-') hex += character;
  }
  if (hex.size() != 32 || text.size() != 36) return false;
  unsigned char plain[16];
  for (int index = 0; index < 16; ++index) {
    const std::string pair = hex.substr(static_cast<std::size_t>(index) * 2, 2);
    char* end = nullptr;
    plain[index] = static_cast<unsigned char>(std::strtoul(pair.c_str(), &end, 16));
    if (end == nullptr || *end != '\0') return false;
  }
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int index = 0; index < 16; ++index) bytes[index] = plain[order[index]];
  return true;
}

bool is_extended_type(const std::string& type) {
  return type == "5" || type == "f" || type == "F" || type == "85";
}

void mbr_entry(unsigned char* at, std::uint64_t start, std::uint64_t sectors, unsigned type) {
  // CHS fields are left at their "beyond" values: LBA is what is read.
  at[1] = 0xFE;
  at[2] = 0xFF;
  at[3] = 0xFF;
  at[4] = static_cast<unsigned char>(type);
  at[5] = 0xFE;
  at[6] = 0xFF;
  at[7] = 0xFF;
  put32(at + 8, static_cast<std::uint32_t>(start));
  put32(at + 12, static_cast<std::uint32_t>(sectors));
}

bool write_at(int fd, const unsigned char* bytes, std::size_t length, std::uint64_t sector) {
  return pwrite(fd, bytes, length, static_cast<off_t>(sector * SECTOR)) ==
         static_cast<ssize_t>(length);
}

bool write_mbr(int fd, const TableScript& script, std::string& error) {
  std::array<unsigned char, SECTOR> mbr{};
  if (pread(fd, mbr.data(), SECTOR, 0) < 0) return false;
  std::memset(mbr.data() + 446, 0, 64);
  int primary = 0;
  const TableEntry* extended = nullptr;
  std::vector<const TableEntry*> logical;
  for (const TableEntry& entry : script.entries) {
    if (extended != nullptr && entry.start > extended->start &&
        entry.start + entry.sectors <= extended->start + extended->sectors) {
      logical.push_back(&entry);
      continue;
    }
    if (primary == 4) {
      error = "more than four primary partitions";
      return false;
    }
    const unsigned type = static_cast<unsigned>(std::strtoul(entry.type.c_str(), nullptr, 16));
    mbr_entry(mbr.data() + 446 + std::ptrdiff_t{16} * primary++, entry.start, entry.sectors, type);
    if (is_extended_type(entry.type)) extended = &entry;
  }
  put16(mbr.data() + 510, 0xAA55);
  if (!write_at(fd, mbr.data(), SECTOR, 0)) return false;
  if (extended == nullptr) return true;
  // One extended boot record before each logical partition: its first
  // entry relative to itself, its second, the link, relative to the
  // extended partition's start.
  std::uint64_t previous_end = extended->start;
  std::vector<std::uint64_t> records;
  for (std::size_t index = 0; index < logical.size(); ++index) {
    const std::uint64_t start = logical[index]->start;
    records.push_back(index == 0 ? extended->start
                                 : (previous_end < start ? previous_end : start - 1));
    previous_end = start + logical[index]->sectors;
  }
  for (std::size_t index = 0; index < logical.size(); ++index) {
    std::array<unsigned char, SECTOR> record{};
    const TableEntry& entry = *logical[index];
    const unsigned type = static_cast<unsigned>(std::strtoul(entry.type.c_str(), nullptr, 16));
    mbr_entry(record.data() + 446, entry.start - records[index], entry.sectors, type);
    if (index + 1 < logical.size()) {
      const std::uint64_t next = records[index + 1];
      mbr_entry(record.data() + 462, next - extended->start,
                logical[index + 1]->start + logical[index + 1]->sectors - next, 5);
    }
    put16(record.data() + 510, 0xAA55);
    if (!write_at(fd, record.data(), SECTOR, records[index])) return false;
  }
  return true;
}

bool write_gpt(int fd, std::uint64_t disk_sectors, const TableScript& script, std::string& error) {
  constexpr std::size_t ENTRIES = 128;
  constexpr std::size_t ENTRY_BYTES = 128;
  constexpr std::uint64_t ENTRY_SECTORS = ENTRIES * ENTRY_BYTES / SECTOR;
  const std::uint64_t last = disk_sectors - 1;
  std::array<unsigned char, SECTOR> mbr{};
  mbr_entry(mbr.data() + 446, 1, last > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : last, 0xEE);
  put16(mbr.data() + 510, 0xAA55);
  std::vector<unsigned char> entries(ENTRIES * ENTRY_BYTES, 0);
  std::size_t index = 0;
  for (const TableEntry& entry : script.entries) {
    unsigned char* at = entries.data() + index * ENTRY_BYTES;
    if (!guid_bytes(entry.type, at)) {
      error = "not a GUID: " + entry.type;
      return false;
    }
    // A unique GUID of the entry, different for each.
    for (std::uint32_t byte = 0; byte < 16; ++byte)
      at[16 + byte] = static_cast<unsigned char>(0x40 + index + byte);
    put64(at + 32, entry.start);
    put64(at + 40, entry.start + entry.sectors - 1);
    for (std::size_t character = 0; character < entry.name.size() && character < 36; ++character) {
      put16(at + 56 + 2 * character, static_cast<unsigned char>(entry.name[character]));
    }
    ++index;
  }
  const std::uint32_t entries_crc = crc32(entries.data(), entries.size());
  auto header = [&](std::uint64_t mine, std::uint64_t other, std::uint64_t table) {
    std::array<unsigned char, SECTOR> bytes{};
    std::memcpy(bytes.data(), "EFI PART", 8);
    put32(bytes.data() + 8, 0x00010000);
    put32(bytes.data() + 12, 92);
    put64(bytes.data() + 24, mine);
    put64(bytes.data() + 32, other);
    put64(bytes.data() + 40, 2 + ENTRY_SECTORS);
    put64(bytes.data() + 48, last - 1 - ENTRY_SECTORS);
    for (std::size_t byte = 0; byte < 16; ++byte)
      bytes[56 + byte] = static_cast<unsigned char>(0x20 + byte);
    put64(bytes.data() + 72, table);
    put32(bytes.data() + 80, static_cast<std::uint32_t>(ENTRIES));
    put32(bytes.data() + 84, static_cast<std::uint32_t>(ENTRY_BYTES));
    put32(bytes.data() + 88, entries_crc);
    put32(bytes.data() + 16, crc32(bytes.data(), 92));
    return bytes;
  };
  const auto primary = header(1, last, 2);
  const auto backup = header(last, 1, last - ENTRY_SECTORS);
  return write_at(fd, mbr.data(), SECTOR, 0) && write_at(fd, primary.data(), SECTOR, 1) &&
         write_at(fd, entries.data(), entries.size(), 2) &&
         write_at(fd, entries.data(), entries.size(), last - ENTRY_SECTORS) &&
         write_at(fd, backup.data(), SECTOR, last);
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return text.substr(first, end - first + 1);
}

}  // namespace

bool parse_table_script(const std::string& text, TableScript& script, std::string& error) {
  script = TableScript{};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.empty()) continue;
    if (line.rfind("label:", 0) == 0) {
      script.label = trimmed(line.substr(6));
      continue;
    }
    TableEntry entry;
    // Fields "key=value" separated by commas; a quoted name may hold commas.
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t equals = line.find('=', at);
      if (equals == std::string::npos) break;
      const std::string key = trimmed(line.substr(at, equals - at));
      std::string value;
      std::size_t end = equals + 1;
      if (end < line.size() && line[end] == '"') {
        const std::size_t quote = line.find('"', end + 1);
        value = line.substr(end + 1, quote - end - 1);
        end = quote == std::string::npos ? line.size() : quote + 1;
        end = line.find(',', end);
      } else {
        end = line.find(',', end);
        value = trimmed(line.substr(
            equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1));
      }
      if (key == "start") entry.start = std::strtoull(value.c_str(), nullptr, 10);
      if (key == "size") entry.sectors = std::strtoull(value.c_str(), nullptr, 10);
      if (key == "type") entry.type = value;
      if (key == "name") entry.name = value;
      at = end == std::string::npos ? line.size() : end + 1;
    }
    if (entry.sectors == 0 || entry.type.empty()) {
      error = "a line without start, size and type: " + line;
      return false;
    }
    script.entries.push_back(entry);
  }
  if (script.label != "dos" && script.label != "gpt") {
    error = "no label: dos or label: gpt";
    return false;
  }
  return true;
}

bool write_partition_table(const std::string& path, const TableScript& script, std::string& error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  bool written = fstat(fd, &status) == 0;
  const auto disk_sectors = static_cast<std::uint64_t>(status.st_size) / SECTOR;
  if (written) {
    written = script.label == "gpt" ? write_gpt(fd, disk_sectors, script, error)
                                    : write_mbr(fd, script, error);
  }
  if (close(fd) != 0) written = false;
  if (!written && error.empty()) error = path + ": cannot write the table";
  return written;
}

}  // namespace keldravon::fixtures
