// Finding FILE records and their attributes in a cluster's bytes. The walk hands out each attribute
// as a view of exactly its own bytes, inside the record's first sector; what reads names and
// lengths takes that view, so nothing reads past what the walk checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "little_endian.h"

// Low byte of each UTF-16LE unit, zero-terminated; stops at count units (and
// at the end of units), or at a zero unit after the first. Returns the
// number of characters copied; text has room for count plus one bytes.
std::int32_t wide_to_narrow(ByteView units, char* text, std::int32_t count);

// The UTF-16LE text at units_offset of an attribute, its length taken from
// the byte at count_offset (a count of units, or of bytes when
// bytes_per_counted_unit is 2), cut at the end of the attribute.
std::int32_t attribute_text(ByteView attribute, std::size_t units_offset, std::size_t count_offset,
                            std::int32_t bytes_per_counted_unit, char* text);

// The name of a $FILE_NAME attribute, cut at the end of the attribute, into a
// buffer of at least FILE_NAME_TEXT_BYTES.
std::int32_t file_name_of(ByteView attribute, char* text);

// True when the bytes begin with the FILE signature, in any layout.
bool has_file_signature(ByteView bytes);

// True when the sector begins "FILE*", a FILE record of the NT 4 layout.
bool is_file_record(ByteView sector);

std::uint32_t attribute_type(ByteView attribute);

// The first sector of the record that begins at record: all the lookup and
// the listing examine of it.
ByteView record_at(const std::uint8_t* record);

// The attribute that starts at offset in the chain of a record's first
// sector, or an empty view when the chain ends there: fewer than 8 bytes
// left, the end marker, a length below 8, or an attribute that runs past
// byte 512. The next one starts at offset plus the attribute's size.
ByteView chain_attribute_at(ByteView record, std::size_t offset);

// The first attribute of the type within the record's first sector.
ByteView find_attribute(ByteView record, std::uint32_t type);

// The attribute of the type in the first FILE record of the cluster whose
// first file name equals name, writable for the marking. An attribute
// shorter than minimum_length counts as absent, so the caller never touches
// bytes outside it, and so does one whose first minimum_length bytes would
// reach the last word of the sector (the update sequence number's place).
std::span<std::uint8_t> find_named_attribute(std::span<std::uint8_t> cluster, const char* name,
                                             std::uint32_t type, std::int32_t minimum_length);
