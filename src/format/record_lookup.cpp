#include "record_lookup.h"

#include <cstring>

#include "little_endian.h"
#include "ntfs_layout.h"

namespace {

// The record-name buffer of the lookup: room for any file name.
constexpr std::size_t RECORD_NAME_BYTES = 512;
static_assert(RECORD_NAME_BYTES >= FILE_NAME_TEXT_BYTES);

constexpr std::size_t UTF16_UNIT_BYTES = 2;

}  // namespace

std::int32_t wide_to_narrow(ByteView units, char* text, std::int32_t count) {
  // No unit beyond the view is read, whatever the count says.
  const auto units_held = static_cast<std::int32_t>(units.size() / UTF16_UNIT_BYTES);
  if (count > units_held) count = units_held;
  if (count <= 0) {
    text[0] = '\0';
    return 0;
  }
  // The first unit is copied whatever it holds; the zero test starts after it.
  text[0] = static_cast<char>(load_le8(units, 0));
  std::int32_t copied = 1;
  while (copied < count) {
    const std::uint16_t unit =
        load_le16(units, static_cast<std::size_t>(copied) * UTF16_UNIT_BYTES);
    if (unit == 0) break;
    text[copied] = static_cast<char>(unit & 0xFF);
    ++copied;
  }
  text[copied] = '\0';
  return copied;
}

std::int32_t attribute_text(ByteView attribute, std::size_t units_offset, std::size_t count_offset,
                            std::int32_t bytes_per_counted_unit, char* text) {
  // The text ends with its attribute, so a damaged length byte never reaches
  // past the record's first sector or the cluster; a length byte outside
  // the attribute reads as 0.
  const std::int32_t count = load_le8(attribute, count_offset) / bytes_per_counted_unit;
  const ByteView units =
      units_offset < attribute.size() ? attribute.subspan(units_offset) : ByteView();
  return wide_to_narrow(units, text, count);
}

std::int32_t file_name_of(ByteView attribute, char* text) {
  return attribute_text(attribute, FILE_NAME_UNITS_AT, FILE_NAME_LENGTH_AT, 1, text);
}

bool has_file_signature(ByteView bytes) {
  return field_fits(bytes, 0, FILE_SIGNATURE_BYTES) &&
         std::memcmp(bytes.data(), FILE_SIGNATURE, FILE_SIGNATURE_BYTES) == 0;
}

bool is_file_record(ByteView sector) {
  return has_file_signature(sector) &&
         load_le8(sector, RECORD_UPDATE_SEQUENCE_OFFSET_AT) == NT4_UPDATE_SEQUENCE_ARRAY_OFFSET;
}

std::uint32_t attribute_type(ByteView attribute) {
  return load_le32(attribute, ATTRIBUTE_TYPE_AT);
}

ByteView record_at(const std::uint8_t* record) {
  return ByteView(record, RECORD_EXAMINED_BYTES);
}

ByteView chain_attribute_at(ByteView record, std::size_t offset) {
  if (!field_fits(record, offset, ATTRIBUTE_HEADER_BYTES)) return {};
  const std::uint32_t type = load_le32(record, offset + ATTRIBUTE_TYPE_AT);
  const auto length = static_cast<std::int32_t>(load_le32(record, offset + ATTRIBUTE_LENGTH_AT));
  if (length < static_cast<std::int32_t>(ATTRIBUTE_HEADER_BYTES) || type == AT_END ||
      !field_fits(record, offset, static_cast<std::size_t>(length))) {
    return {};
  }
  return record.subspan(offset, static_cast<std::size_t>(length));
}

ByteView find_attribute(ByteView record, std::uint32_t type) {
  std::size_t offset = NT4_FIRST_ATTRIBUTE_OFFSET;
  for (ByteView attribute = chain_attribute_at(record, offset); !attribute.empty();
       attribute = chain_attribute_at(record, offset)) {
    if (attribute_type(attribute) == type) return attribute;
    offset += attribute.size();
  }
  return {};
}

std::span<std::uint8_t> find_named_attribute(std::span<std::uint8_t> cluster, const char* name,
                                             std::uint32_t type, std::int32_t minimum_length) {
  char record_name[RECORD_NAME_BYTES];
  const auto needed = static_cast<std::size_t>(minimum_length);
  for (std::size_t sector = 0; sector + RECORD_EXAMINED_BYTES <= cluster.size();
       sector += SECTOR_BYTES) {
    const ByteView record = record_at(cluster.data() + sector);
    if (!is_file_record(record)) continue;
    const ByteView file_name = find_attribute(record, AT_FILE_NAME);
    if (file_name.empty()) continue;
    file_name_of(file_name, record_name);
    if (std::strcmp(record_name, name) != 0) continue;
    const ByteView attribute = find_attribute(record, type);
    if (attribute.empty()) continue;
    // The bytes a caller needs lie inside the attribute and clear of the
    // sector's last word, which holds the update sequence number on disk.
    const auto start = static_cast<std::size_t>(attribute.data() - record.data());
    if (attribute.size() >= needed && start + needed <= SECTOR_END_WORD_AT) {
      // The cluster is the caller's to change: the view the walk checked,
      // handed out writable.
      return cluster.subspan(sector + start, attribute.size());
    }
  }
  return {};
}
