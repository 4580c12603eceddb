/*
 * Builds NTFS attributes and FILE records as byte vectors, so a test can hold exactly the trait it
 * needs. The attribute builders return a zero-filled buffer with the header fields written at
 * fixed offsets and the total length rounded up to 8 bytes. The record builder lays such buffers
 * end to end, closes them with an end marker and applies the fixups last. Fields that no builder
 * writes stay zero.
 */
#include "survey_records.h"

#include "synthetic_volume.h"

namespace survey_records {

namespace fx = keldravon::fixtures;

namespace {

// Writes in place and never grows the vector, so the caller must size it to at least at + width
// first.
void put(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t index = 0; index < width; ++index) {
    // Shifting a 64-bit value by 64 or more is undefined, hence the explicit zero from the ninth
    // byte on.
    bytes[at + index] = static_cast<std::uint8_t>(index < 8 ? value >> (8 * index) : 0);
  }
}

// Widens each char with a zero high byte, which gives correct UTF-16LE for ASCII names only;
// name.size() is then also the count of units.
Bytes units_of(const std::string& name) {
  Bytes units;
  for (const char character : name) {
    units.push_back(static_cast<std::uint8_t>(character));
    units.push_back(0);
  }
  return units;
}

std::size_t padded(std::size_t bytes) {
  return (bytes + 7) / 8 * 8;
}

}  // namespace

Bytes le(std::uint64_t value, std::size_t width) {
  Bytes bytes(width);
  put(bytes, 0, value, width);
  return bytes;
}

Bytes resident(std::uint32_t type, const Bytes& value, const std::string& name,
               std::uint16_t flags) {
  const Bytes units = units_of(name);
  // For the name "stream", 24 + 12 = 36 rounds up to 40, so a one-byte value makes the attribute
  // 48 bytes long.
  const std::size_t value_at = padded(24 + units.size());
  Bytes bytes(padded(value_at + value.size()), 0);
  put(bytes, 0, type, 4);
  put(bytes, 4, bytes.size(), 4);
  put(bytes, 9, name.size(), 1);
  put(bytes, 10, 24, 2);
  put(bytes, 12, flags, 2);
  put(bytes, 16, value.size(), 4);
  put(bytes, 20, value_at, 2);
  std::copy(units.begin(), units.end(), bytes.begin() + 24);
  std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(value_at));
  return bytes;
}

Bytes non_resident(std::uint32_t type, const Bytes& runs, const std::string& name,
                   std::uint16_t flags, std::uint64_t lowest_vcn, std::uint64_t data_bytes) {
  const Bytes units = units_of(name);
  const std::size_t runs_at = padded(64 + units.size());
  Bytes bytes(padded(runs_at + runs.size()), 0);
  put(bytes, 0, type, 4);
  put(bytes, 4, bytes.size(), 4);
  put(bytes, 8, 1, 1);
  put(bytes, 9, name.size(), 1);
  put(bytes, 10, 64, 2);
  put(bytes, 12, flags, 2);
  put(bytes, 16, lowest_vcn, 8);
  put(bytes, 32, runs_at, 2);
  // Allocated, real and initialized size all get the same number.
  put(bytes, 40, data_bytes, 8);
  put(bytes, 48, data_bytes, 8);
  put(bytes, 56, data_bytes, 8);
  std::copy(units.begin(), units.end(), bytes.begin() + 64);
  std::copy(runs.begin(), runs.end(), bytes.begin() + static_cast<std::ptrdiff_t>(runs_at));
  return bytes;
}

Bytes standard_information(std::uint32_t file_attributes, bool long_form, std::uint32_t owner_id,
                           std::uint32_t security_id, std::uint64_t quota_charged,
                           std::uint64_t usn) {
  Bytes value(long_form ? 72 : 48, 0);
  put(value, 32, file_attributes, 4);
  if (long_form) {
    put(value, 48, owner_id, 4);
    put(value, 52, security_id, 4);
    put(value, 56, quota_charged, 8);
    put(value, 64, usn, 8);
  }
  return resident(0x10, value);
}

Bytes file_name(const std::string& name, std::uint64_t parent, std::uint8_t name_space) {
  Bytes value(66, 0);
  put(value, 0, parent, 8);
  put(value, 64, name.size(), 1);
  put(value, 65, name_space, 1);
  const Bytes units = units_of(name);
  value.insert(value.end(), units.begin(), units.end());
  return resident(0x30, value);
}

Bytes record(const std::vector<Bytes>& attributes, std::uint16_t flags,
             std::uint64_t base_reference) {
  Bytes bytes(1024, 0);
  const char signature[] = "FILE";
  std::copy(signature, signature + 4, bytes.begin());
  put(bytes, 4, 42, 2);  // the update sequence array
  put(bytes, 6, 3, 2);   // 1 + two sectors
  put(bytes, 16, 1, 2);  // sequence number
  put(bytes, 18, 1, 2);  // link count
  // The array's three two-byte entries from 42 end at 48, where the first attribute starts.
  put(bytes, 20, 48, 2);
  put(bytes, 22, flags, 2);
  put(bytes, 28, 1024, 4);
  put(bytes, 32, base_reference, 8);
  std::size_t at = 48;
  for (const Bytes& attribute : attributes) {
    std::copy(attribute.begin(), attribute.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    at += attribute.size();
  }
  put(bytes, at, 0xFFFFFFFF, 4);
  // The used size counts the 4-byte end marker and 4 bytes of padding.
  put(bytes, 24, at + 8, 4);
  // Must follow every other write, since fixups replace the last two bytes of each sector.
  fx::apply_fixups(bytes, 42, 0x0707);
  return bytes;
}

}  // namespace survey_records
