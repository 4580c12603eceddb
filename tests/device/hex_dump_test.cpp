// The hex dump, in-process: the bytes it prints for blocks of different
// lengths, offset bases, control and high bytes, and the two ways of
// leaving lines out.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hex_dump.h"
#include "run_state.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes one byte per character and adds no terminating zero, so bytes_of("Z") is a block of length
// 1.
Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Takes the block by value and returns the changed copy, so calls can be nested and the source
// block stays as it was. Nothing grows the block: offset plus bytes.size() must not exceed
// block.size().
Bytes with_bytes_at(Bytes block, std::size_t offset, const Bytes& bytes) {
  for (std::size_t index = 0; index < bytes.size(); ++index) block[offset + index] = bytes[index];
  return block;
}

// The cases fill this aggregate by position, so the order of the fields matters.
struct DumpCase {
  const char* name;
  Bytes data;
  // Must be as long as data when present, because hex_dump is given one length for both blocks.
  std::optional<Bytes> reference;
  // Offset printed for the first byte; -1 drops the offset column.
  std::int32_t base;
  // Any nonzero value is meant to switch skipping on, hence the cases with 1 and with 7.
  int skip_zero_lines;
  // Reaches hex_dump through the global run_state, not as an argument.
  ShowFlags flags;
  // Ends with an empty line even when every data line is left out.
  std::string expected;
};

std::string dump(const DumpCase& test) {
  // Starts from a fresh state so that no flag of the previous case carries over.
  run_state = RunState{};
  run_state.show_flags = test.flags;
  // Only one capture of stdout can be open at a time, so each one started here has to be closed by
  // GetCapturedStdout before the next call.
  testing::internal::CaptureStdout();
  hex_dump(test.data.data(), test.reference ? test.reference->data() : nullptr,
           static_cast<std::int32_t>(test.data.size()), test.base, test.skip_zero_lines);
  return testing::internal::GetCapturedStdout();
}

// A line holds up to 16 bytes with a wider gap after the eighth, and a short last line is not
// padded: 20 letters give a full line at 0 and four bytes at 10 (hex). Offsets are in lower-case
// hex, bytes in upper case.
TEST(DeviceHexDump, Layouts) {
  const Bytes alphabet = bytes_of("ABCDEFGHIJKLMNOPQRST");
  const Bytes zeros48(48, 0);
  // Text at bytes 0-15 and 32-47 with zeros at 16-31, so skipping zero lines leaves offsets 0 and
  // 20 (hex).
  const Bytes middle_zero = with_bytes_at(with_bytes_at(zeros48, 0, bytes_of("0123456789abcdef")),
                                          32, bytes_of("ghijklmnopqrstuv"));
  // The second line has only four bytes, all zero, which shows that a short line can be skipped
  // too.
  const Bytes twenty_ending_in_zeros = with_bytes_at(Bytes(20, 0), 0, bytes_of("0123456789abcdef"));
  // Byte 24 lies in the second line (16-31), so only offset 10 (hex) differs. The dump shows the
  // zeros of the data, not the X of the reference.
  const Bytes reference_second_line_changed = with_bytes_at(middle_zero, 24, bytes_of("X"));

  // A \x escape takes in every hex digit after it, so expected text that goes on with 0-9 or a-f
  // needs a new string literal there. Base 0xABCDEF0 checks the carry: 16 more is 0xABCDF00.
  const std::vector<DumpCase> cases = {
      {"20 letters, base 0", alphabet, std::nullopt, 0, 0, 0,
       "       0:  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
       "      10:  51 52 53 54  QRST\n"
       "\n"},
      {"20 letters, no offset column", alphabet, std::nullopt, -1, 0, 0,
       "    41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
       "    51 52 53 54  QRST\n"
       "\n"},
      {"20 letters, base 0x1000", alphabet, std::nullopt, 0x1000, 0, 0,
       "    1000:  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
       "    1010:  51 52 53 54  QRST\n"
       "\n"},
      {"offsets in lower case", alphabet, std::nullopt, 0xABCDEF0, 0, 0,
       " abcdef0:  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
       " abcdf00:  51 52 53 54  QRST\n"
       "\n"},
      {"9 bytes", bytes_of("abcdefghi"), std::nullopt, 0, 0, 0,
       "       0:  61 62 63 64 65 66 67 68  69  abcdefghi\n"
       "\n"},
      {"16 bytes", bytes_of("0123456789:;<=>?"), std::nullopt, 0, 0, 0,
       "       0:  30 31 32 33 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?\n"
       "\n"},
      {"17 bytes", bytes_of("0123456789:;<=>?@"), std::nullopt, 0, 0, 0,
       "       0:  30 31 32 33 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?\n"
       "      10:  40  @\n"
       "\n"},
      {"1 byte", bytes_of("Z"), std::nullopt, 0, 0, 0,
       "       0:  5A  Z\n"
       "\n"},
      {"control and high bytes", Bytes{0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xE9, 0xFA, 0xFF},
       std::nullopt, 0, 0, 0,
       "       0:  00 1F 20 7E 7F 80 E9 FA  FF  \xFA\xFA ~\xFA\x80\xE9\xFA\xFF\n"
       "\n"},
      {"control and high bytes, DUMP_DOTS",
       Bytes{0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xE9, 0xFA, 0xFF}, std::nullopt, 0, 0, DUMP_DOTS,
       "       0:  00 1F 20 7E 7F 80 E9 FA  FF  .. ~.....\n"
       "\n"},
      {"zero lines shown", Bytes(32, 0), std::nullopt, 0, 0, 0,
       "       0:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
       "\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n"
       "      10:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
       "\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n"
       "\n"},
      {"zero middle line skipped", middle_zero, std::nullopt, 0, 1, 0,
       "       0:  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef\n"
       "      20:  67 68 69 6A 6B 6C 6D 6E  6F 70 71 72 73 74 75 76  ghijklmnopqrstuv\n"
       "\n"},
      {"all-zero block skipped", zeros48, std::nullopt, 0, 1, 0, "\n"},
      {"short zero last line skipped", twenty_ending_in_zeros, std::nullopt, 0, 7, 0,
       "       0:  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef\n"
       "\n"},
      {"equal to the reference", middle_zero, middle_zero, 0, 0, DUMP_SKIP_EQUAL_LINES, "\n"},
      {"only the line that differs from the reference", middle_zero, reference_second_line_changed,
       0, 0, DUMP_SKIP_EQUAL_LINES,
       "      10:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
       "\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\xFA\n"
       "\n"},
      {"reference without DUMP_SKIP_EQUAL_LINES", alphabet, alphabet, 0, 0, DUMP_DOTS,
       "       0:  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
       "      10:  51 52 53 54  QRST\n"
       "\n"},
      {"DUMP_SKIP_EQUAL_LINES without a reference", alphabet, std::nullopt, 0, 0,
       DUMP_SKIP_EQUAL_LINES,
       "       0:  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
       "      10:  51 52 53 54  QRST\n"
       "\n"},
      // With the zero-line switch on, the reference is not consulted.
      {"zero lines skipped, reference ignored", middle_zero, middle_zero, -1, 1,
       DUMP_SKIP_EQUAL_LINES,
       "    30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef\n"
       "    67 68 69 6A 6B 6C 6D 6E  6F 70 71 72 73 74 75 76  ghijklmnopqrstuv\n"
       "\n"},
      {"equal short last line skipped", alphabet, with_bytes_at(alphabet, 0, bytes_of("a")), 0, 0,
       DUMP_SKIP_EQUAL_LINES,
       "       0:  41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP\n"
       "\n"},
  };
  for (const DumpCase& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(dump(test), test.expected);
  }
  // The state is global to the process, so it is put back for the tests that follow.
  run_state = RunState{};
}

// Checks dump_char directly, since it reads show_flags on each call: every byte is tried without
// flags, with DUMP_DOTS alone and with other bits set.
TEST(DeviceHexDump, CharacterOfEachByte) {
  struct CharCase {
    std::uint8_t byte;
    std::uint8_t plain;
    std::uint8_t dotted;
  };
  // The values sit on both sides of each boundary: 0x1F/0x20, 0x7E/0x7F and 0x7F/0x80. Without
  // flags, control bytes and 0x7F become 250 while 0x80 and above pass unchanged; with DUMP_DOTS
  // both groups become dots.
  const std::vector<CharCase> cases = {
      {0x00, 250, '.'},  {0x0A, 250, '.'},  {0x1F, 250, '.'},  {0x20, ' ', ' '},
      {0x41, 'A', 'A'},  {0x7E, '~', '~'},  {0x7F, 250, '.'},  {0x80, 0x80, '.'},
      {0xE9, 0xE9, '.'}, {0xFA, 0xFA, '.'}, {0xFF, 0xFF, '.'},
  };
  for (const CharCase& test : cases) {
    // The cast makes the trace show a number instead of a raw, perhaps unprintable, character.
    SCOPED_TRACE(static_cast<int>(test.byte));
    run_state = RunState{};
    EXPECT_EQ(dump_char(test.byte), test.plain);
    run_state.show_flags = DUMP_DOTS;
    EXPECT_EQ(dump_char(test.byte), test.dotted);
    // Other bits do not change the character.
    run_state.show_flags = 0x1FF | DUMP_SKIP_EQUAL_LINES;
    EXPECT_EQ(dump_char(test.byte), test.plain);
  }
  run_state = RunState{};
}

}  // namespace
