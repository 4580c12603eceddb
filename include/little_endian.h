// Little-endian loads at byte offsets of on-disk structures. Each helper
// checks that the whole field lies inside the bytes it is given and reads 0
// otherwise, so a damaged structure can never lead a read past its buffer;
// the value is assembled byte by byte, so alignment never matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

using ByteView = std::span<const std::uint8_t>;

inline bool field_fits(ByteView bytes, std::size_t offset, std::size_t width) {
  return offset <= bytes.size() && width <= bytes.size() - offset;
}

inline std::uint8_t load_le8(ByteView bytes, std::size_t offset) {
  return field_fits(bytes, offset, 1) ? bytes[offset] : 0;
}

inline std::uint16_t load_le16(ByteView bytes, std::size_t offset) {
  if (!field_fits(bytes, offset, 2)) return 0;
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::uint32_t load_le32(ByteView bytes, std::size_t offset) {
  if (!field_fits(bytes, offset, 4)) return 0;
  return static_cast<std::uint32_t>(bytes[offset]) |
         (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

inline std::uint64_t load_le64(ByteView bytes, std::size_t offset) {
  if (!field_fits(bytes, offset, 8)) return 0;
  return static_cast<std::uint64_t>(load_le32(bytes, offset)) |
         (static_cast<std::uint64_t>(load_le32(bytes, offset + 4)) << 32);
}
