// Hex dumps of blocks of bytes: lines of 16, an offset column, the bytes in
// hexadecimal and the same bytes as characters. Console output, beside the
// console: the device's boot check dumps a refused sector and the listing
// dumps records, so it lies below both.
#pragma once

#include <cstdint>

// base is what the offset column shows for the first byte, or -1 for no
// offset column; reference (or none) is a block of at least length bytes.
void hex_dump(const std::uint8_t* data, const std::uint8_t* reference, std::int32_t length,
              std::int32_t base, int skip_zero_lines);

// The character the character column shows for one byte.
std::uint8_t dump_char(std::uint8_t byte);
