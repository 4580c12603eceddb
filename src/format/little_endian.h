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

// A field of 1 to 8 bytes, as stored (the run list's lengths and LCNs).
inline std::uint64_t load_le_unsigned(ByteView bytes, std::size_t offset, std::size_t width) {
  if (width > sizeof(std::uint64_t) || !field_fits(bytes, offset, width)) return 0;
  std::uint64_t value = 0;
  for (std::size_t index = width; index-- > 0;) value = value << 8 | bytes[offset + index];
  return value;
}

// A field of 1 to 8 bytes, sign-extended from its top byte.
inline std::int64_t load_le_signed(ByteView bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = load_le_unsigned(bytes, offset, width);
  const std::size_t bits = width * 8;
  if (bits > 0 && bits < 64 && (value >> (bits - 1)) != 0) value |= ~std::uint64_t{0} << bits;
  return static_cast<std::int64_t>(value);
}
