// The entries of an $ATTRIBUTE_LIST value: which record holds each
// attribute of a file, or each piece of one (by the VCN it maps from), when
// the file's attributes do not fit its base record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "little_endian.h"

struct AttributeListEntry {
  std::uint32_t type;
  std::uint64_t lowest_vcn;
  std::uint64_t record;  // the record number of the holder (the reference's low 48 bits)
  ByteView name;         // UTF-16LE units; empty when unnamed
};

struct AttributeListCursor {
  ByteView list;
  std::size_t at;
};

enum AttributeListStep { LIST_ENTRY_FOUND, LIST_END, LIST_MALFORMED };

// Each entry lies wholly inside the list; the list ends with its last byte
// (or with padding too short for an entry). MALFORMED at an entry shorter
// than its fixed fields or one whose name lies outside it.
AttributeListStep next_list_entry(AttributeListCursor& cursor, AttributeListEntry& entry);
