#include "hex_dump.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "run_state.h"

namespace {

constexpr std::int32_t BYTES_PER_LINE = 16;
constexpr std::int32_t BYTES_PER_HALF_LINE = 8;
constexpr std::int32_t NO_OFFSET_COLUMN = -1;

// Shown for control bytes; a centred dot in the OEM code pages 437 and 850.
constexpr std::uint8_t CONTROL_CHARACTER_MARK = 250;

bool all_zero(const std::uint8_t* bytes, std::int32_t count) {
  for (std::int32_t index = 0; index < count; ++index) {
    if (bytes[index] != 0) return false;
  }
  return true;
}

bool line_left_out(const std::uint8_t* line, const std::uint8_t* reference_line, std::int32_t count,
                   int skip_zero_lines) {
  if (skip_zero_lines != 0) return all_zero(line, count);
  return (run_state.show_flags & DUMP_SKIP_EQUAL_LINES) != 0 && reference_line != nullptr &&
         std::memcmp(line, reference_line, static_cast<std::size_t>(count)) == 0;
}

// Builds one line in memory and prints it whole: the bytes are the same as
// printing piece by piece, with one write instead of dozens.
void print_line(const std::uint8_t* line, std::int32_t count, std::int32_t base,
                std::int32_t line_offset) {
  char text[128];
  std::size_t used = 0;
  if (base != NO_OFFSET_COLUMN) {
    const unsigned shown = static_cast<unsigned>(base) + static_cast<unsigned>(line_offset);
    used += static_cast<std::size_t>(std::snprintf(text, sizeof text, "%8x: ", shown));
  } else {
    used += static_cast<std::size_t>(std::snprintf(text, sizeof text, "%s", "   "));
  }
  for (std::int32_t index = 0; index < count; ++index) {
    used += static_cast<std::size_t>(std::snprintf(text + used, sizeof text - used, " %02X",
                                                   static_cast<unsigned>(line[index])));
    if (index + 1 == BYTES_PER_HALF_LINE) text[used++] = ' ';
  }
  text[used++] = ' ';
  text[used++] = ' ';
  // Written directly: the character column never holds a zero byte, but a
  // formatted %c would still be one call per byte.
  for (std::int32_t index = 0; index < count; ++index) {
    text[used++] = static_cast<char>(dump_char(line[index]));
  }
  text[used++] = '\n';
  text[used] = '\0';
  console_print("%s", text);
}

}  // namespace

std::uint8_t dump_char(std::uint8_t byte) {
  const bool dots = (run_state.show_flags & DUMP_DOTS) != 0;
  if (byte < 0x20 || byte == 0x7F) return dots ? '.' : CONTROL_CHARACTER_MARK;
  if (byte >= 0x80) return dots ? '.' : byte;
  return byte;
}

void hex_dump(const std::uint8_t* data, const std::uint8_t* reference, std::int32_t length,
              std::int32_t base, int skip_zero_lines) {
  for (std::int32_t line_offset = 0; line_offset < length; line_offset += BYTES_PER_LINE) {
    const std::int32_t count =
        length - line_offset < BYTES_PER_LINE ? length - line_offset : BYTES_PER_LINE;
    const std::uint8_t* line = data + line_offset;
    const std::uint8_t* reference_line = reference != nullptr ? reference + line_offset : nullptr;
    if (line_left_out(line, reference_line, count, skip_zero_lines)) continue;
    print_line(line, count, base, line_offset);
  }
  console_print("\n");
}
