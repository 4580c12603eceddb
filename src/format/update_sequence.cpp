/*
 * Checks a record's update sequence array and puts back the sector ends it saved; undo_fixup runs
 * the check first, so its array offsets stay inside the first sector.
 */
#include "update_sequence.h"

#include <cstddef>
#include <cstring>

#include "ntfs_layout.h"

bool update_sequence_array_fits(ByteView record) {
  const std::size_t array = load_le16(record, RECORD_UPDATE_SEQUENCE_OFFSET_AT);
  const std::size_t words = load_le16(record, RECORD_UPDATE_SEQUENCE_COUNT_AT);
  // A 1,024-byte record needs 1024 / 512 + 1 = 3 words.
  return words == record.size() / SECTOR_BYTES + UPDATE_SEQUENCE_NUMBER_WORDS &&
         array >= RECORD_FIXED_HEADER_BYTES && array % UPDATE_SEQUENCE_WORD_BYTES == 0 &&
         array + words * UPDATE_SEQUENCE_WORD_BYTES <= SECTOR_END_WORD_AT;
}

bool undo_fixup(ByteView stored, std::span<std::uint8_t> copy) {
  if (!update_sequence_array_fits(stored)) return false;
  const std::size_t array = load_le16(stored, RECORD_UPDATE_SEQUENCE_OFFSET_AT);
  const std::uint16_t number = load_le16(stored, array);
  // Skipped in place, because memcpy on overlapping memory is undefined.
  if (copy.data() != stored.data()) std::memcpy(copy.data(), stored.data(), stored.size());
  // In place, each sector's last word is read before it is written, and
  // the array lies before the first one.
  for (std::size_t sector = 0; sector < stored.size() / SECTOR_BYTES; ++sector) {
    const std::size_t end = (sector + 1) * SECTOR_BYTES - UPDATE_SEQUENCE_WORD_BYTES;
    if (load_le16(stored, end) != number) return false;
    // With the array at 48, sector 1 ends in the word at 1022 and its saved bytes lie at 48 + 2 *
    // 2 = 52.
    const std::size_t saved = array + (sector + 1) * UPDATE_SEQUENCE_WORD_BYTES;
    copy[end] = load_le8(stored, saved);
    copy[end + 1] = load_le8(stored, saved + 1);
  }
  return true;
}
