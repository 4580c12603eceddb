/*
 * Turns mapping pairs into runs with absolute cluster numbers. One of the two cursor functions
 * sets the start, then next_data_run is called until it returns something other than RUN_FOUND.
 * The cursor carries the last LCN along, so runs must be decoded in order from the first.
 */
#include "data_runs.h"

#include "ntfs_layout.h"

DataRunStep next_data_run(DataRunCursor& cursor, DataRun& run) {
  if (!field_fits(cursor.attribute, cursor.at, MAPPING_PAIR_HEADER_BYTES)) return RUN_MALFORMED;
  const std::uint8_t header = load_le8(cursor.attribute, cursor.at);
  if (header == 0) return RUN_LIST_END;
  // The header's low half gives the size of the length field, the high half that of the LCN field:
  // 0x21 means one length byte, then two LCN bytes.
  const std::size_t length_bytes = header & RUN_LENGTH_BYTES_MASK;
  const std::size_t lcn_bytes = header >> RUN_LCN_BYTES_SHIFT;
  const std::size_t length_at = cursor.at + MAPPING_PAIR_HEADER_BYTES;
  if (length_bytes == 0 || length_bytes > MAX_RUN_FIELD_BYTES || lcn_bytes > MAX_RUN_FIELD_BYTES ||
      !field_fits(cursor.attribute, length_at, length_bytes + lcn_bytes)) {
    return RUN_MALFORMED;
  }
  run.length = load_le_unsigned(cursor.attribute, length_at, length_bytes);
  if (run.length == 0) return RUN_MALFORMED;
  run.sparse = lcn_bytes == 0;
  if (!run.sparse) {
    // Relative to the run before; wraps instead of overflowing, as the
    // comparison only asks whether two lists agree.
    const std::int64_t delta =
        load_le_signed(cursor.attribute, length_at + length_bytes, lcn_bytes);
    // Pairs 11 08 40 and 11 04 F0 give 8 clusters at LCN 64, then 4 at 64 - 16 = 48. A sparse run
    // between them would leave the 64 in place.
    cursor.lcn = static_cast<std::int64_t>(static_cast<std::uint64_t>(cursor.lcn) +
                                           static_cast<std::uint64_t>(delta));
  }
  run.lcn = run.sparse ? 0 : cursor.lcn;
  cursor.at = length_at + length_bytes + lcn_bytes;
  return RUN_FOUND;
}

bool mapping_pairs_cursor(ByteView attribute, DataRunCursor& cursor) {
  if (load_le8(attribute, ATTRIBUTE_FORM_AT) != NON_RESIDENT_FORM) return false;
  const std::size_t pairs = load_le16(attribute, NON_RESIDENT_MAPPING_PAIRS_OFFSET_AT);
  if (pairs < NON_RESIDENT_HEADER_BYTES) return false;
  // The LCN starts at 0, which makes the first delta absolute. An offset beyond the attribute is
  // caught by next_data_run, not here.
  cursor = {attribute, pairs, 0};
  return true;
}

bool data_run_cursor(ByteView attribute, DataRunCursor& cursor) {
  if (load_le8(attribute, ATTRIBUTE_FORM_AT) != NON_RESIDENT_FORM ||
      load_le64(attribute, NON_RESIDENT_LOWEST_VCN_AT) != 0) {
    return false;
  }
  return mapping_pairs_cursor(attribute, cursor);
}
