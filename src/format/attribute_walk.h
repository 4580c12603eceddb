// The attributes of a whole FILE record whose fixup is undone, in chain
// order, each handed out as a view of exactly its own bytes inside the
// record's bytes in use (unlike the lookup of record_lookup.h, which keeps
// to the first sector). Readers of an attribute's name, flags and value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "little_endian.h"

struct AttributeWalk {
  ByteView used;  // the record's bytes in use
  std::size_t offset;
};

enum AttributeStep { ATTRIBUTE_FOUND, ATTRIBUTE_CHAIN_END, ATTRIBUTE_CHAIN_BROKEN };

// The walk from the record's first attribute; false when the header's
// bytes in use or first attribute offset do not lie inside the record.
bool start_attribute_walk(ByteView record, AttributeWalk& walk);

// The next attribute; ATTRIBUTE_CHAIN_END at the end marker, BROKEN at an
// attribute that does not lie inside the bytes in use or whose length is
// below the common header's, or a chain without its end marker.
AttributeStep next_attribute(AttributeWalk& walk, ByteView& attribute);

std::uint16_t attribute_flags(ByteView attribute);
bool is_non_resident(ByteView attribute);

// The value of a resident attribute, or an empty view when it is non-
// resident or its value does not lie inside the attribute.
ByteView resident_value(ByteView attribute);

// The attribute's name as UTF-16LE units, empty when unnamed or when the
// name does not lie inside the attribute.
ByteView attribute_name(ByteView attribute);
std::size_t attribute_name_length(ByteView attribute);  // units, as stored

// True when the UTF-16LE units spell the ASCII text exactly.
bool units_equal(ByteView units, const char* text);
