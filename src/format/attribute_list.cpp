/*
 * Decodes a list of variable-length entries one per call, with the cursor carrying the position
 * between calls. The cursor and the caller's entry change only when an entry is found, so a call
 * after the end or a malformed entry gives the same answer again.
 */
#include "attribute_list.h"

#include "ntfs_attributes.h"

namespace {
constexpr std::size_t UTF16_UNIT_BYTES = 2;
}  // namespace

AttributeListStep next_list_entry(AttributeListCursor& cursor, AttributeListEntry& entry) {
  if (!field_fits(cursor.list, cursor.at, LIST_ENTRY_FIXED_BYTES)) return LIST_END;
  const std::size_t length = load_le16(cursor.list, cursor.at + LIST_ENTRY_LENGTH_AT);
  // Refusing short lengths also keeps a zero length from holding the walk in place.
  if (length < LIST_ENTRY_FIXED_BYTES || !field_fits(cursor.list, cursor.at, length)) {
    return LIST_MALFORMED;
  }
  const ByteView bytes = cursor.list.subspan(cursor.at, length);
  const std::size_t name_bytes = load_le8(bytes, LIST_ENTRY_NAME_LENGTH_AT) * UTF16_UNIT_BYTES;
  const std::size_t name_at = load_le8(bytes, LIST_ENTRY_NAME_OFFSET_AT);
  // The name offset counts from the entry's start.
  if (name_bytes != 0 && !field_fits(bytes, name_at, name_bytes)) return LIST_MALFORMED;
  entry.type = load_le32(bytes, LIST_ENTRY_TYPE_AT);
  entry.lowest_vcn = load_le64(bytes, LIST_ENTRY_LOWEST_VCN_AT);
  entry.record = load_le64(bytes, LIST_ENTRY_REFERENCE_AT) & FILE_REFERENCE_RECORD_MASK;
  entry.name = name_bytes != 0 ? bytes.subspan(name_at, name_bytes) : ByteView();
  cursor.at += length;
  return LIST_ENTRY_FOUND;
}
