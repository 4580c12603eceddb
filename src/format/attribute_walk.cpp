/*
 * Walks the attribute chain of one record and reads fields out of the attributes it yields.
 * start_attribute_walk narrows the view to the bytes in use, and next_attribute then checks each
 * step against that view, so stale bytes behind it are not taken for attributes. The readers work
 * on a single attribute's view and check stored offsets against it.
 */
#include "attribute_walk.h"

#include <cstring>

#include "ntfs_attributes.h"
#include "ntfs_layout.h"

namespace {
constexpr std::size_t UTF16_UNIT_BYTES = 2;
}  // namespace

bool start_attribute_walk(ByteView record, AttributeWalk& walk) {
  const std::uint32_t in_use = load_le32(record, RECORD_BYTES_IN_USE_AT);
  const std::size_t first = load_le16(record, RECORD_FIRST_ATTRIBUTE_OFFSET_AT);
  // A first offset equal to the bytes in use passes here; next_attribute then reports the chain as
  // broken.
  if (in_use > record.size() || first < RECORD_FIXED_HEADER_BYTES || first > in_use) return false;
  walk = {record.first(in_use), first};
  return true;
}

AttributeStep next_attribute(AttributeWalk& walk, ByteView& attribute) {
  // The end marker may be the last four bytes in use, so only the type is required to fit before
  // it is compared; the full common header is required afterwards.
  if (!field_fits(walk.used, walk.offset, sizeof(std::uint32_t))) return ATTRIBUTE_CHAIN_BROKEN;
  if (load_le32(walk.used, walk.offset + ATTRIBUTE_TYPE_AT) == AT_END) return ATTRIBUTE_CHAIN_END;
  if (!field_fits(walk.used, walk.offset, ATTRIBUTE_COMMON_HEADER_BYTES)) {
    return ATTRIBUTE_CHAIN_BROKEN;
  }
  const std::uint32_t length = load_le32(walk.used, walk.offset + ATTRIBUTE_LENGTH_AT);
  if (length < ATTRIBUTE_COMMON_HEADER_BYTES || !field_fits(walk.used, walk.offset, length)) {
    return ATTRIBUTE_CHAIN_BROKEN;
  }
  // Each step moves on by at least the common header, and only while the
  // attribute lies inside the bytes in use.
  attribute = walk.used.subspan(walk.offset, length);
  walk.offset += length;
  return ATTRIBUTE_FOUND;
}

std::uint16_t attribute_flags(ByteView attribute) {
  return load_le16(attribute, ATTRIBUTE_FLAGS_AT);
}

bool is_non_resident(ByteView attribute) {
  return load_le8(attribute, ATTRIBUTE_FORM_AT) == NON_RESIDENT_FORM;
}

ByteView resident_value(ByteView attribute) {
  // The size is checked before the resident fields are read, as the walk guarantees only the
  // common header. A value of length zero gives an empty view too.
  if (is_non_resident(attribute) || attribute.size() < RESIDENT_HEADER_BYTES) return {};
  const std::size_t offset = load_le16(attribute, RESIDENT_VALUE_OFFSET_AT);
  const std::size_t length = load_le32(attribute, RESIDENT_VALUE_LENGTH_AT);
  if (!field_fits(attribute, offset, length)) return {};
  return attribute.subspan(offset, length);
}

std::size_t attribute_name_length(ByteView attribute) {
  // Stays nonzero when attribute_name returns an empty view for a name outside the attribute,
  // which tells that case from an unnamed one.
  return load_le8(attribute, ATTRIBUTE_NAME_LENGTH_AT);
}

ByteView attribute_name(ByteView attribute) {
  const std::size_t bytes = attribute_name_length(attribute) * UTF16_UNIT_BYTES;
  const std::size_t offset = load_le16(attribute, ATTRIBUTE_NAME_OFFSET_AT);
  if (bytes == 0 || !field_fits(attribute, offset, bytes)) return {};
  return attribute.subspan(offset, bytes);
}

bool units_equal(ByteView units, const char* text) {
  const std::size_t length = std::strlen(text);
  // Sizes are compared in bytes: "$I30" needs 8. An empty text matches the empty view of an
  // unnamed attribute.
  if (units.size() != length * UTF16_UNIT_BYTES) return false;
  for (std::size_t index = 0; index < length; ++index) {
    if (load_le16(units, index * UTF16_UNIT_BYTES) != static_cast<unsigned char>(text[index])) {
      return false;
    }
  }
  return true;
}
