// The update sequence of a multi-sector record (a FILE record, an index
// block): on disk each sector's last word carries the record's update
// sequence number, and the array after the header keeps what those words
// hold in memory. A torn write shows as a sector whose last word differs.
#pragma once

#include <cstdint>
#include <span>

#include "little_endian.h"

// True when the record's array lies after the header's fixed fields and
// ends before the first sector's last word, with one entry per sector.
bool update_sequence_array_fits(ByteView record);

// Copies the record into copy (as long as the record) and undoes the fixup
// there: each sector's last two bytes must hold the update sequence number
// (the array's first entry) and get back the bytes the array saved for them
// (entry sector + 1). False when the array does not fit or a sector does
// not carry the number; copy is then partly written. copy may be the stored
// bytes themselves: the fixup is then undone in place.
bool undo_fixup(ByteView stored, std::span<std::uint8_t> copy);
