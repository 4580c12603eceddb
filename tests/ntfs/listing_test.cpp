// The MFT listing of a run without a command: record lines, attribute lines
// and dumps as -f, -a, -a<type>, -f<sector> and the octal flags ask, names
// cut at the end of their attribute, and the stop counter that ends a pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntfs_helpers.h"

namespace {

using namespace ntfs_tests;

// clang-format off
// The dump's mark for a control byte, byte 250.
#define Z "\xFA"
#define Z4 Z Z Z Z
#define Z16 Z4 Z4 Z4 Z4
// clang-format on

// 48: $STANDARD_INFORMATION, 0x60 bytes; 144: $FILE_NAME "$MFT", 0x68 bytes;
// 248: the end marker. Bytes 42 and 510 are 1.
Record mft_record() {
  Record record = bare_record(1, 1);
  std::size_t offset = put_attribute(record, 48, fx::ATTR_STANDARD_INFORMATION, 0x60, 0x48);
  offset = put_file_name(record, offset, 0x68, u"$MFT");
  put_end_marker(record, offset);
  return record;
}

// A volume of 512-byte clusters whose MFT begins at sector 100 with the
// given record, and an empty mirror.
TestDrive write_one_record_volume(const std::string& name, const Record& record) {
  TestDrive drive = make_test_drive(name);
  fx::SyntheticVolume volume;
  volume.boot.sectors_per_cluster = 1;
  volume.boot.mft_cluster = 100;
  volume.mft_record_count = 0;
  volume.mirror_record_count = 0;
  EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  EXPECT_TRUE(write_slot(drive.image, volume, Area::mft, 0, record));
  return drive;
}

// -f -a: the record line with its sector, ids and $FILE_NAME's name, then a
// line for each attribute, $FILE_NAME's with the name.
TEST(MftListing, RecordLineThenALinePerAttribute) {
  const TestDrive drive = write_one_record_volume("record-lines", mft_record());
  const ToolResult result = run_on(drive, {"-f", "-a", "x:"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, std::string(HEAD_READ_ONLY) + UNDETECTED +
                               "      FILE*-record at sector       100, id 1/1 name '$MFT'\n"
                               "       attribut typ 10, size 60\n"
                               "       attribut typ 30, size 68  name: '$MFT'\n");
}

// A $FILE_NAME of 0x60 bytes holds three of its seven units, a
// $VOLUME_NAME of 0x20 bytes four of its 32: both texts end there, not at
// the bytes of the next attribute header behind them. A value length of 7
// bytes gives a volume name of 3 units, though the attribute has room for 4.
// A name length of 0 gives the empty name, a zero unit ends a name, and the
// record line carries the last $FILE_NAME's text.
TEST(MftListing, NamesEndWithTheirAttribute) {
  Record record = bare_record(1, 1);
  std::size_t offset = put_file_name(record, 48, 0x60, u"$Volume");
  offset = put_attribute(record, offset, fx::ATTR_VOLUME_NAME, 0x20, 0x40);
  put_units(record, offset - 8, u"ABCD");
  offset = put_attribute(record, offset, fx::ATTR_VOLUME_NAME, 0x20, 7);
  put_units(record, offset - 8, u"WXYZ");
  offset = put_file_name(record, offset, 0x60, u"Q", 0);
  offset = put_file_name(record, offset, 0x68, std::u16string_view(u"AB\0CD", 5));
  put_end_marker(record, offset);
  const TestDrive drive = write_one_record_volume("cut-names", record);
  const ToolResult result = run_on(drive, {"-f", "-a", "x:"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, std::string(HEAD_READ_ONLY) + UNDETECTED +
                               "      FILE*-record at sector       100, id 1/1 name 'AB'\n"
                               "       attribut typ 30, size 60  name: '$Vo'\n"
                               "       attribut typ 60, size 20  volumen: 'ABCD'\n"
                               "       attribut typ 60, size 20  volumen: 'WXY'\n"
                               "       attribut typ 30, size 60  name: ''\n"
                               "       attribut typ 30, size 68  name: 'AB'\n");
}

// ---- a volume of four records ---------------------------------------------------

// 8 sectors per cluster. The MFT's first cluster (4, sectors 32 to 39)
// holds four records, its second cluster is empty; the mirror (cluster 2,
// sector 16) holds a copy of the first record only.
//   sector 32: $STANDARD_INFORMATION, $FILE_NAME "$MFT", $DATA (0x48 bytes)
//   sector 34: $STANDARD_INFORMATION only; bytes 42 and 510 are 200 and 9
//   sector 36: $STANDARD_INFORMATION, $FILE_NAME "$Volume", a $VOLUME_NAME
//              of length 0, $VOLUME_INFORMATION 03 00 08
//   sector 38: $STANDARD_INFORMATION, $FILE_NAME "A", $FILE_NAME "LONGNAME"
struct FourRecords {
  TestDrive drive;
  fx::SyntheticVolume volume;
};

std::vector<Record> four_records() {
  Record mft = bare_record(1, 1);
  std::size_t offset = put_attribute(mft, 48, fx::ATTR_STANDARD_INFORMATION, 0x60, 0x48);
  offset = put_file_name(mft, offset, 0x68, u"$MFT");
  offset = put_attribute(mft, offset, fx::ATTR_DATA, 0x48, 0);
  put_end_marker(mft, offset);

  Record nameless = bare_record(200, 9);
  put_end_marker(nameless, put_attribute(nameless, 48, fx::ATTR_STANDARD_INFORMATION, 0x60, 0x48));

  Record volume = bare_record(1, 1);
  offset = put_attribute(volume, 48, fx::ATTR_STANDARD_INFORMATION, 0x60, 0x48);
  offset = put_file_name(volume, offset, 0x68, u"$Volume");
  offset = put_attribute(volume, offset, fx::ATTR_VOLUME_NAME, 0x18, 0);
  const std::size_t information = offset;
  offset = put_attribute(volume, offset, fx::ATTR_VOLUME_INFORMATION, 0x28, 12);
  volume[information + 32] = 3;
  volume[information + 34] = 8;
  put_end_marker(volume, offset);

  Record two_names = bare_record(3, 3);
  offset = put_attribute(two_names, 48, fx::ATTR_STANDARD_INFORMATION, 0x60, 0x48);
  offset = put_file_name(two_names, offset, 0x60, u"A");
  offset = put_file_name(two_names, offset, 0x70, u"LONGNAME");
  put_end_marker(two_names, offset);
  return {mft, nameless, volume, two_names};
}

FourRecords write_four_records(const std::string& name, std::uint64_t image_bytes = 0) {
  FourRecords written{make_test_drive(name), {}};
  written.volume.mft_record_count = 0;
  written.volume.mirror_record_count = 0;
  written.volume.image_bytes = image_bytes;
  EXPECT_TRUE(fx::write_synthetic_volume(written.drive.image, written.volume));
  const std::vector<Record> records = four_records();
  for (std::uint32_t index = 0; index < records.size(); ++index) {
    EXPECT_TRUE(write_slot(written.drive.image, written.volume, Area::mft, index, records[index]));
  }
  EXPECT_TRUE(write_slot(written.drive.image, written.volume, Area::mirror, 0, records[0]));
  return written;
}

struct ListingCase {
  std::vector<std::string> options;
  std::string listing;  // after the detection
};

TEST(MftListing, WhatEachSelectionShows) {
  const std::vector<ListingCase> cases = {
      {{}, ""},
      {{"-f"},
       "      FILE*-record at sector        32, id 1/1 name '$MFT'\n"
       "      FILE*-record at sector        34, id 200/9 name ''\n"
       "      FILE*-record at sector        36, id 1/1 name '$Volume'\n"
       "      FILE*-record at sector        38, id 3/3 name 'LONGNAME'\n"
       "      FILE*-record at sector        16, id 1/1 name '$MFT'\n"},
      {{"-a"},
       "       attribut typ 10, size 60\n"
       "       attribut typ 30, size 68  name: '$MFT'\n"
       "       attribut typ 80, size 48\n"
       "       attribut typ 10, size 60\n"
       "       attribut typ 10, size 60\n"
       "       attribut typ 30, size 68  name: '$Volume'\n"
       "       attribut typ 60, size 18  volumen: ''\n"
       "       attribut typ 70, size 28\n"
       "       attribut typ 10, size 60\n"
       "       attribut typ 30, size 60  name: 'A'\n"
       "       attribut typ 30, size 70  name: 'LONGNAME'\n"
       "       attribut typ 10, size 60\n"
       "       attribut typ 30, size 68  name: '$MFT'\n"
       "       attribut typ 80, size 48\n"},
      {{"-a30"},
       "       attribut typ 30, size 68  name: '$MFT'\n"
       "       attribut typ 30, size 68  name: '$Volume'\n"
       "       attribut typ 30, size 60  name: 'A'\n"
       "       attribut typ 30, size 70  name: 'LONGNAME'\n"
       "       attribut typ 30, size 68  name: '$MFT'\n"},
      {{"-a0x60"}, "       attribut typ 60, size 18  volumen: ''\n"},
      {{"-a90"}, ""},
      {{"-f34"}, "      FILE*-record at sector        34, id 200/9 name ''\n"},
      {{"-f36", "-a"},
       "      FILE*-record at sector        36, id 1/1 name '$Volume'\n"
       "       attribut typ 10, size 60\n"
       "       attribut typ 30, size 68  name: '$Volume'\n"
       "       attribut typ 60, size 18  volumen: ''\n"
       "       attribut typ 70, size 28\n"},
      {{"-f38", "-a30"},
       "      FILE*-record at sector        38, id 3/3 name 'LONGNAME'\n"
       "       attribut typ 30, size 60  name: 'A'\n"
       "       attribut typ 30, size 70  name: 'LONGNAME'\n"},
      {{"-f16", "-a80"},
       "      FILE*-record at sector        16, id 1/1 name '$MFT'\n"
       "       attribut typ 80, size 48\n"},
      {{"-f33", "-a"}, ""},
      // Sector 0 is a selection too, of no record here: not all of them.
      {{"-f0", "-a"}, ""},
      {{"-f-1", "-a70"}, "       attribut typ 70, size 28\n"},
      {{"-f34", "-f"},
       "      FILE*-record at sector        32, id 1/1 name '$MFT'\n"
       "      FILE*-record at sector        34, id 200/9 name ''\n"
       "      FILE*-record at sector        36, id 1/1 name '$Volume'\n"
       "      FILE*-record at sector        38, id 3/3 name 'LONGNAME'\n"
       "      FILE*-record at sector        16, id 1/1 name '$MFT'\n"},
      // With -c the MFT pass stops after cluster 5, which holds no record,
      // and does not count it; the mirror pass still runs and stops after
      // its cluster 2, whose last two sectors hold none.
      {{"-c", "-f"},
       "  Read MFT cluster          4... ok\n"
       "      FILE*-record at sector        32, id 1/1 name '$MFT'\n"
       "      FILE*-record at sector        34, id 200/9 name ''\n"
       "      FILE*-record at sector        36, id 1/1 name '$Volume'\n"
       "      FILE*-record at sector        38, id 3/3 name 'LONGNAME'\n"
       "  Read MFT cluster          5... ok\n"
       "  clusters used by MFT                            1\n\n"
       "  Read MFTmirr cluster          2... ok\n"
       "      FILE*-record at sector        16, id 1/1 name '$MFT'\n"
       "  clusters used by MFTmirr                        0\n\n"},
      // A selected cluster is the only one listed; clusters that are not
      // listed never stop the pass, so cluster 6 is reached.
      {{"-c4", "-f"},
       "  Read MFT cluster          4... ok\n"
       "      FILE*-record at sector        32, id 1/1 name '$MFT'\n"
       "      FILE*-record at sector        34, id 200/9 name ''\n"
       "      FILE*-record at sector        36, id 1/1 name '$Volume'\n"
       "      FILE*-record at sector        38, id 3/3 name 'LONGNAME'\n"},
      {{"-c6", "-f"}, "  Read MFT cluster          6... ok\n"},
      {{"-c2", "-f"},
       "  Read MFTmirr cluster          2... ok\n"
       "      FILE*-record at sector        16, id 1/1 name '$MFT'\n"},
      {{"-c100", "-f", "-a"}, ""},
  };
  const FourRecords written = write_four_records("listing");
  const std::string original = save_image(written.drive, "original.img");
  for (const ListingCase& listing : cases) {
    std::string trace = "options";
    for (const std::string& option : listing.options) trace += " " + option;
    SCOPED_TRACE(trace);
    std::vector<std::string> arguments = listing.options;
    arguments.push_back("x:");
    const ToolResult result = run_on(written.drive, arguments);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, HEAD_READ_ONLY + marked_as('x', 5) + listing.listing);
  }
  EXPECT_EQ(differing_offsets(original, written.drive.image), std::vector<std::uint64_t>{});
}

// Without any listing flag nothing is printed, yet the MFT pass still stops
// after its cluster 5, whose last two sectors hold no record. The image ends
// with cluster 5, so reading cluster 6 would fail: a record in cluster 5's
// last slot lets the pass go on to it, a "FILE0" sector there does not.
TEST(MftListing, ThePassStopsUnseenAfterAClusterWithoutRecordsAtItsEnd) {
  const std::uint64_t end_of_cluster_5 = std::uint64_t{6} * 4096;
  const std::uint64_t last_slot_of_cluster_5 = 5 * 4096 + 3 * 1024;
  struct Case {
    std::string name;
    std::optional<Record> last_slot;
    int exit_code;
    std::string ending;
  };
  Record not_a_record = four_records()[0];
  not_a_record[4] = '0';
  const std::vector<Case> cases = {
      {"nothing in cluster 5", std::nullopt, 0, ""},
      {"a FILE0 sector in cluster 5's last slot", not_a_record, 0, ""},
      {"a record in cluster 5's last slot", four_records()[1], 4,
       "\ncannot read  cluster          6 (0x6)\n"},
  };
  for (const Case& stop : cases) {
    SCOPED_TRACE(stop.name);
    const FourRecords written = write_four_records("stop", end_of_cluster_5);
    if (stop.last_slot) {
      ASSERT_TRUE(fx::write_bytes_at(written.drive.image, last_slot_of_cluster_5, *stop.last_slot));
    }
    const ToolResult result = run_on(written.drive, {"x:"});
    EXPECT_EQ(result.exit_code, stop.exit_code);
    EXPECT_EQ(result.output, HEAD_READ_ONLY + marked_as('x', 5) + stop.ending);
  }
}

// ---- dumps ----------------------------------------------------------------------

// clang-format off
#define MFT_RECORD_HEADER_DUMP                                              \
  "       0:  46 49 4C 45 2A 00 03 00  00 00 00 00 00 00 00 00  FILE*" Z4 Z4 Z Z Z "\n" \
  "      10:  00 00 00 00 30 00 00 00  00 00 00 00 00 00 00 00  " Z4 "0" Z4 Z4 Z Z Z "\n" \
  "      20:  00 00 00 00 00 00 00 00  00 00 01 00 00 00 00 00  " Z16 "\n"              \
  "\n"

#define MFT_RECORD_STANDARD_INFORMATION_DUMP                                                  \
  "       0:  10 00 00 00 60 00 00 00  00 00 00 00 00 00 00 00  " Z4 "`" Z4 Z4 Z Z Z "\n" \
  "      10:  48 00 00 00 18 00 00 00  00 00 00 00 00 00 00 00  H" Z4 Z4 Z4 Z Z Z "\n"   \
  "      20:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  " Z16 "\n"                 \
  "      30:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  " Z16 "\n"                 \
  "      40:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  " Z16 "\n"                 \
  "      50:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  " Z16 "\n"                 \
  "\n"

// The last line holds 8 bytes: the gap after the eighth byte, then the two
// blanks before its character column.
#define MFT_RECORD_FILE_NAME_DUMP                                                               \
  "       0:  30 00 00 00 68 00 00 00  00 00 00 00 00 00 00 00  0" Z Z Z "h" Z4 Z4 Z Z Z "\n" \
  "      10:  4A 00 00 00 18 00 00 00  00 00 00 00 00 00 00 00  J" Z4 Z4 Z4 Z Z Z "\n"       \
  "      20:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  " Z16 "\n"                   \
  "      30:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  " Z16 "\n"                   \
  "      40:  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  " Z16 "\n"                   \
  "      50:  00 00 00 00 00 00 00 00  04 00 24 00 4D 00 46 00  " Z4 Z4 Z Z "$" Z "M" Z "F" Z "\n" \
  "      60:  54 00 00 00 00 00 00 00   T" Z4 Z Z Z "\n"                                    \
  "\n"

// clang-format on

// The record of mft_record() alone in the MFT's first cluster of 8 sectors; the MFT
// and the mirror pass each stop after their first cluster.
TestDrive write_dump_volume(const std::string& name) {
  TestDrive drive = make_test_drive(name);
  fx::SyntheticVolume volume;
  volume.mft_record_count = 0;
  volume.mirror_record_count = 0;
  EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  EXPECT_TRUE(write_slot(drive.image, volume, Area::mft, 0, mft_record()));
  return drive;
}

TEST(MftListingDumps, EveryListingBitAtOnce) {
  const TestDrive drive = write_dump_volume("dump-777");
  const ToolResult result = run_on(drive, {"-777", "x:"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(
      result.output,
      BANNER + read_only_open_ok('x') + read_boot_sector_ok('x') + "\n" + drive_information() +
          "\n" + UNDETECTED +
          "  Read MFT cluster          4... ok\n"
          "      FILE*-record at sector        32, id 1/1 name '$MFT'\n" MFT_RECORD_HEADER_DUMP
          "       attribut typ 10, size 60\n" MFT_RECORD_STANDARD_INFORMATION_DUMP
          "       attribut typ 30, size 68  name: '$MFT'\n" MFT_RECORD_FILE_NAME_DUMP
          "  clusters used by MFT                            0\n\n"
          "  Read MFTmirr cluster          2... ok\n"
          "  clusters used by MFTmirr                        0\n\n");
}

// An attribute is dumped only when it is shown; the record header of every
// walked record is dumped, with dots for the control bytes under
// DUMP_DOTS (octal 4000000000).
TEST(MftListingDumps, HeaderAndSelectedAttributeDumps) {
  const std::vector<ListingCase> cases = {
      {{"-30"}, MFT_RECORD_HEADER_DUMP},
      {{"-4000000030"},
       "       0:  46 49 4C 45 2A 00 03 00  00 00 00 00 00 00 00 00  FILE*...........\n"
       "      10:  00 00 00 00 30 00 00 00  00 00 00 00 00 00 00 00  ....0...........\n"
       "      20:  00 00 00 00 00 00 00 00  00 00 01 00 00 00 00 00  ................\n"
       "\n"},
      {{"-20", "-a30"},
       "       attribut typ 30, size 68  name: '$MFT'\n" MFT_RECORD_FILE_NAME_DUMP},
      {{"-22", "-f32"}, "      FILE*-record at sector        32, id 1/1 name '$MFT'\n"},
      {{"-f32", "-34"},
       "      FILE*-record at sector        32, id 1/1 name '$MFT'\n" MFT_RECORD_HEADER_DUMP
       "       attribut typ 10, size 60\n" MFT_RECORD_STANDARD_INFORMATION_DUMP
       "       attribut typ 30, size 68  name: '$MFT'\n" MFT_RECORD_FILE_NAME_DUMP},
  };
  const TestDrive drive = write_dump_volume("dumps");
  for (const ListingCase& dump : cases) {
    std::string trace = "options";
    for (const std::string& option : dump.options) trace += " " + option;
    SCOPED_TRACE(trace);
    std::vector<std::string> arguments = dump.options;
    arguments.push_back("x:");
    const ToolResult result = run_on(drive, arguments);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, HEAD_READ_ONLY + std::string(UNDETECTED) + dump.listing);
  }
}

}  // namespace
