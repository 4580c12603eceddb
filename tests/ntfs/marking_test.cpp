// Version detection and the marking passes on synthetic volumes: which
// signatures are read as which version and rewritten to what, which records
// and attributes the lookup accepts, the cluster selection, the change
// lines, the mirror's copy at small clusters, and volumes already marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ntfs_helpers.h"

namespace {

using namespace ntfs_tests;

constexpr Signature NTFS4 = {0x01, 0x02, 0x00};
constexpr Signature NTFS5 = {0x03, 0x00, 0x08};

// The fixtures' default volume: 8 sectors per cluster, the MFT at cluster 4
// (sector 32) with 16 records, the mirror at cluster 2 (sector 16) with the
// first 4; $Volume is record 3.
fx::SyntheticVolume default_volume(Signature signature = NTFS5) {
  fx::SyntheticVolume volume;
  volume.volume_signature = signature;
  return volume;
}

void write_volume(const TestDrive& drive, const fx::SyntheticVolume& volume) {
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
}

void write_both(const std::string& image, const fx::SyntheticVolume& volume, std::uint32_t index,
                const Record& record) {
  ASSERT_TRUE(write_slot(image, volume, Area::mft, index, record));
  ASSERT_TRUE(write_slot(image, volume, Area::mirror, index, record));
}

std::uint64_t mark_offset(const std::string& image, const fx::SyntheticVolume& volume, Area area,
                          std::uint32_t index = 3) {
  return signature_offset(image, slot_offset(volume, area, index));
}

// ---- signatures ----------------------------------------------------------------

struct Outcome {
  std::string output;  // after the head of the run
  Signature result;    // in the MFT's and the mirror's $Volume
};

struct SignatureCase {
  Signature signature;
  std::string detected;
  Outcome ntfs4;
  Outcome ntfs5;
};

// NTFS 4 is told by the version 1.2 alone, NTFS 5 by 03 00 08 only; marking
// as NTFS 4 also takes 03 00 00, marking as NTFS 5 takes 01 02 00 only.
// Every run below ends with exit code 0.
TEST(MarkingSignatures, DetectionAndBothMarkingsOfEachSignature) {
  const std::string m5 = marked_as('x', 5);
  const std::string m4 = marked_as('x', 4);
  const std::string none = UNDETECTED;
  const std::vector<SignatureCase> cases = {
      {{0x03, 0x00, 0x08}, m5, {m5 + changed_to('x', 4), NTFS4}, {already_marked('x', 5), NTFS5}},
      {{0x03, 0x00, 0x00},
       none,
       {none + changed_to('x', 4), NTFS4},
       {none + nothing_to_do('x'), {3, 0, 0}}},
      {{0x01, 0x02, 0x00}, m4, {already_marked('x', 4), NTFS4}, {m4 + changed_to('x', 5), NTFS5}},
      {{0x01, 0x02, 0x01},
       m4,
       {already_marked('x', 4), {1, 2, 1}},
       {m4 + nothing_to_do('x'), {1, 2, 1}}},
      {{0x03, 0x00, 0x09},
       none,
       {none + nothing_to_do('x'), {3, 0, 9}},
       {none + nothing_to_do('x'), {3, 0, 9}}},
      {{0x03, 0x01, 0x00},
       none,
       {none + nothing_to_do('x'), {3, 1, 0}},
       {none + nothing_to_do('x'), {3, 1, 0}}},
      {{0x01, 0x01, 0x00},
       none,
       {none + nothing_to_do('x'), {1, 1, 0}},
       {none + nothing_to_do('x'), {1, 1, 0}}},
  };
  for (const SignatureCase& signature_case : cases) {
    SCOPED_TRACE(hex(signature_case.signature));
    const TestDrive drive = make_test_drive("signature");
    const fx::SyntheticVolume volume = default_volume(signature_case.signature);
    write_volume(drive, volume);
    const std::uint64_t mft_mark = mark_offset(drive.image, volume, Area::mft);
    const std::uint64_t mirror_mark = mark_offset(drive.image, volume, Area::mirror);
    // The high byte of the volume flags is never touched.
    const std::uint8_t high_flags = 0x40;
    ASSERT_TRUE(fx::write_bytes_at(drive.image, mft_mark + 3, {&high_flags, 1}));
    ASSERT_TRUE(fx::write_bytes_at(drive.image, mirror_mark + 3, {&high_flags, 1}));
    const std::string original = save_image(drive, "original.img");

    const ToolResult listing = run_on(drive, {"x:"});
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_EQ(listing.output, HEAD_READ_ONLY + signature_case.detected);
    EXPECT_EQ(differing_offsets(original, drive.image), std::vector<std::uint64_t>{});

    const std::vector<std::pair<std::string, Outcome>> markings = {
        {"-NTFS4", signature_case.ntfs4}, {"-NTFS5", signature_case.ntfs5}};
    for (const auto& [option, outcome] : markings) {
      SCOPED_TRACE(option);
      restore_image(drive, original);
      const ToolResult marked = run_on(drive, {option, "-y", "x:"});
      EXPECT_EQ(marked.exit_code, 0);
      EXPECT_EQ(marked.output, HEAD_EXCLUSIVE + outcome.output);
      expect_marked(original, drive.image,
                    {{mft_mark, outcome.result}, {mirror_mark, outcome.result}});
    }
  }
}

// ---- what the lookup accepts -----------------------------------------------------

struct Place {
  Area area;
  std::uint32_t index;
};

struct RecordCase {
  std::string name;
  std::function<void(const std::string& image, const fx::SyntheticVolume& volume)> prepare;
  std::string detected;
  std::vector<Place> marked;  // the $Volume records that -NTFS4 changes
};

// Record 3 with its attributes in the fixtures' order: $STANDARD_INFORMATION
// at 48 (72 bytes), $FILE_NAME at 120 (104), $VOLUME_NAME at 224 (40),
// $VOLUME_INFORMATION at 264 (40), the end marker at 304.
Record standard_volume_record() {
  return volume_record(u"$Volume", NTFS5);
}

// Record 3 changed by one edit, in the MFT and the mirror alike.
std::function<void(const std::string&, const fx::SyntheticVolume&)> edited(
    const std::function<void(Record&)>& edit) {
  return [edit](const std::string& image, const fx::SyntheticVolume& volume) {
    Record record = standard_volume_record();
    edit(record);
    write_both(image, volume, 3, record);
  };
}

std::function<void(const std::string&, const fx::SyntheticVolume&)> replaced(const Record& record) {
  return [record](const std::string& image, const fx::SyntheticVolume& volume) {
    write_both(image, volume, 3, record);
  };
}

// $VOLUME_INFORMATION placed behind a resident $DATA of data_bytes, so that
// it ends at record byte 248 + data_bytes + 40 (data_bytes 224: at 512).
Record volume_record_behind_data(std::size_t data_bytes) {
  const std::vector<std::uint8_t> data(data_bytes, 0);
  return fx::make_file_record({fx::standard_information_attribute(),
                               fx::file_name_attribute(std::vector<std::uint16_t>{
                                   u'$', u'V', u'o', u'l', u'u', u'm', u'e'}),
                               fx::resident_attribute(fx::ATTR_DATA, data),
                               fx::volume_information_attribute(NTFS5)});
}

// $VOLUME_INFORMATION before the $FILE_NAME, which comes last; with
// attribute_bytes below 104 the name's seven units no longer fit in it, and
// the bytes right behind the attribute spell the rest of "$Volume", so only
// a name that ends with its attribute reads as something else.
Record volume_record_with_name_last(std::uint32_t attribute_bytes) {
  Record record = fx::make_file_record({fx::standard_information_attribute(),
                                        fx::volume_information_attribute(NTFS5),
                                        fx::file_name_attribute(std::vector<std::uint16_t>{
                                            u'$', u'V', u'o', u'l', u'u', u'm', u'e'})});
  const std::size_t name = attribute_at(record, fx::ATTR_FILE_NAME);
  set_le32(record, name + 4, attribute_bytes);
  if (attribute_bytes < 104) {
    std::fill(record.begin() + static_cast<std::ptrdiff_t>(name + attribute_bytes),
              record.begin() + static_cast<std::ptrdiff_t>(name + 104), std::uint8_t{0});
    // The units past the attribute's end read "lume"; as an attribute header
    // they run far past byte 512 and end the chain.
    put_units(record, name + attribute_bytes, u"lume");
  }
  return record;
}

TEST(MarkingLookup, RecordsAndAttributesTheDetectionAndTheMarkingAccept) {
  const std::vector<RecordCase> cases = {
      {"the $Volume record as written",
       [](const std::string&, const fx::SyntheticVolume&) {},
       marked_as('x', 5),
       {{Area::mft, 3}, {Area::mirror, 3}}},
      {"a lower-case $volume", replaced(volume_record(u"$volume", NTFS5)), UNDETECTED, {}},
      {"name units with high bytes set",
       replaced(volume_record(u"\u0124\u0156\uFF6F\u016C\u4175\u016D\u2165", NTFS5)),
       marked_as('x', 5),
       {{Area::mft, 3}, {Area::mirror, 3}}},
      {"FILE0 in place of FILE*", edited([](Record& record) { record[4] = '0'; }), UNDETECTED, {}},
      {"an attribute length of 7 before the $FILE_NAME",
       edited([](Record& record) { set_le32(record, 48 + 4, 7); }),
       UNDETECTED,
       {}},
      {"an attribute length of 0 before the $VOLUME_INFORMATION",
       edited([](Record& record) { set_le32(record, 224 + 4, 0); }),
       UNDETECTED,
       {}},
      {"an attribute running past byte 512 before the $VOLUME_INFORMATION",
       edited([](Record& record) { set_le32(record, 224 + 4, 296); }),
       UNDETECTED,
       {}},
      {"the end marker before the $VOLUME_INFORMATION",
       edited([](Record& record) { set_le32(record, 224, 0xFFFFFFFF); }),
       UNDETECTED,
       {}},
      {"a $VOLUME_INFORMATION of 32 bytes",
       edited([](Record& record) { set_le32(record, 264 + 4, 32); }),
       UNDETECTED,
       {}},
      {"a $VOLUME_INFORMATION of 34 bytes",
       edited([](Record& record) { set_le32(record, 264 + 4, 34); }),
       UNDETECTED,
       {}},
      {"a $VOLUME_INFORMATION of 35 bytes",
       edited([](Record& record) { set_le32(record, 264 + 4, 35); }),
       marked_as('x', 5),
       {{Area::mft, 3}, {Area::mirror, 3}}},
      {"a $VOLUME_INFORMATION ending at byte 512",
       replaced(volume_record_behind_data(224)),
       marked_as('x', 5),
       {{Area::mft, 3}, {Area::mirror, 3}}},
      {"a $VOLUME_INFORMATION ending at byte 520",
       replaced(volume_record_behind_data(232)),
       UNDETECTED,
       {}},
      {"a $FILE_NAME holding its whole name, last in the record",
       replaced(volume_record_with_name_last(104)),
       marked_as('x', 5),
       {{Area::mft, 3}, {Area::mirror, 3}}},
      {"a $FILE_NAME whose attribute ends after three units",
       replaced(volume_record_with_name_last(96)),
       UNDETECTED,
       {}},
      {"a second $FILE_NAME named $Volume",
       replaced(fx::make_file_record(
           {fx::standard_information_attribute(), fx::file_name_attribute("VOLUME~1"),
            fx::file_name_attribute("$Volume"), fx::volume_information_attribute(NTFS5)})),
       UNDETECTED,
       {}},
      {"a second $FILE_NAME besides $Volume",
       replaced(fx::make_file_record(
           {fx::standard_information_attribute(), fx::file_name_attribute("$Volume"),
            fx::file_name_attribute("VOLUME~1"), fx::volume_information_attribute(NTFS5)})),
       marked_as('x', 5),
       {{Area::mft, 3}, {Area::mirror, 3}}},
      {"two $Volume records in a cluster, the first without $VOLUME_INFORMATION",
       [](const std::string& image, const fx::SyntheticVolume& volume) {
         write_both(image, volume, 1, plain_record(u"$Volume"));
       },
       marked_as('x', 5),
       {{Area::mft, 3}, {Area::mirror, 3}}},
      {"two $Volume records in a cluster, the first marked 03 00 09",
       [](const std::string& image, const fx::SyntheticVolume& volume) {
         write_both(image, volume, 1, volume_record(u"$Volume", {3, 0, 9}));
       },
       UNDETECTED,
       {}},
      {"two $Volume records in a cluster, the first marked 03 00 00",
       [](const std::string& image, const fx::SyntheticVolume& volume) {
         write_both(image, volume, 1, volume_record(u"$Volume", {3, 0, 0}));
       },
       UNDETECTED,
       {{Area::mft, 1}, {Area::mirror, 1}}},
      {"$Volume only in the MFT's second cluster",
       [](const std::string& image, const fx::SyntheticVolume& volume) {
         write_both(image, volume, 3, plain_record(u"$Other"));
         ASSERT_TRUE(write_slot(image, volume, Area::mft, 5, volume_record(u"$Volume", NTFS5)));
       },
       marked_as('x', 5),
       {{Area::mft, 5}}},
      // The head is clusters 4 to 7 (records 0 to 15); cluster 8 is not read.
      {"$Volume only in the cluster after the MFT's head",
       [](const std::string& image, const fx::SyntheticVolume& volume) {
         write_both(image, volume, 3, plain_record(u"$Other"));
         ASSERT_TRUE(write_slot(image, volume, Area::mft, 16, volume_record(u"$Volume", NTFS5)));
       },
       UNDETECTED,
       {}},
      {"03 00 09 in the first cluster, 03 00 08 in the second",
       [](const std::string& image, const fx::SyntheticVolume& volume) {
         write_both(image, volume, 3, volume_record(u"$Volume", {3, 0, 9}));
         ASSERT_TRUE(write_slot(image, volume, Area::mft, 5, volume_record(u"$Volume", NTFS5)));
       },
       marked_as('x', 5),
       {{Area::mft, 5}}},
  };
  for (const RecordCase& record_case : cases) {
    SCOPED_TRACE(record_case.name);
    const TestDrive drive = make_test_drive("lookup");
    const fx::SyntheticVolume volume = default_volume();
    write_volume(drive, volume);
    record_case.prepare(drive.image, volume);
    const std::string original = save_image(drive, "original.img");

    const ToolResult listing = run_on(drive, {"x:"});
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_EQ(listing.output, HEAD_READ_ONLY + record_case.detected);

    const ToolResult marked = run_on(drive, {"-NTFS4", "-y", "x:"});
    EXPECT_EQ(marked.exit_code, 0);
    EXPECT_EQ(marked.output,
              HEAD_EXCLUSIVE + record_case.detected +
                  (record_case.marked.empty() ? nothing_to_do('x') : changed_to('x', 4)));
    std::vector<Mark> marks;
    for (const Place& place : record_case.marked) {
      marks.push_back({mark_offset(original, volume, place.area, place.index), NTFS4});
    }
    expect_marked(original, drive.image, marks);
  }
}

// The last sector of a 65,536-byte cluster begins a record whose
// $VOLUME_INFORMATION is 8 bytes long and ends at record byte 512, the end
// of the cluster buffer: its version bytes would lie past the buffer, so the
// attribute counts as absent. The listing shows the record.
TEST(MarkingLookup, AShortVersionAttributeAtTheEndOfTheLargestCluster) {
  const TestDrive drive = make_test_drive("largest-cluster");
  fx::SyntheticVolume volume;
  volume.boot.sectors_per_cluster = 128;
  volume.mft_record_count = 0;
  volume.mirror_record_count = 0;
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  Record record = bare_record(1, 1);
  std::size_t offset = put_file_name(record, 48, 0x68, u"$Volume", 255);
  offset = put_attribute(record, offset, fx::ATTR_DATA, 504 - 152, 0);
  // Type and length only: its length field holds bytes 508 to 511, so the
  // record's byte 510 reads 0.
  record.resize(512);
  set_le32(record, offset, fx::ATTR_VOLUME_INFORMATION);
  set_le32(record, offset + 4, 8);
  // The MFT is cluster 2, sectors 256 to 383.
  ASSERT_TRUE(fx::write_bytes_at(drive.image,
                                 fx::mft_byte_offset(volume) + std::uint64_t{127} * 512, record));
  const std::string original = save_image(drive, "original.img");

  const ToolResult marked = run_on(drive, {"-NTFS4", "-y", "x:"});
  EXPECT_EQ(marked.exit_code, 0);
  EXPECT_EQ(marked.output, std::string(HEAD_EXCLUSIVE) + UNDETECTED + nothing_to_do('x'));
  EXPECT_EQ(differing_offsets(original, drive.image), std::vector<std::uint64_t>{});

  const ToolResult listing = run_on(drive, {"-f", "-a", "x:"});
  EXPECT_EQ(listing.exit_code, 0);
  EXPECT_EQ(listing.output, std::string(HEAD_READ_ONLY) + UNDETECTED +
                                "      FILE*-record at sector       383, id 1/0 name '$Volume'\n"
                                "       attribut typ 30, size 68  name: '$Volume'\n"
                                "       attribut typ 80, size 160\n"
                                "       attribut typ 70, size 8\n");
}

// ---- the cluster selection ---------------------------------------------------------

struct SelectionCase {
  std::string option;
  std::string output;  // after the detection
  std::vector<Area> marked;
};

// Only the selected cluster shows progress lines and may change; the MFT
// pass covers clusters 4 to 7 and the mirror pass cluster 2.
TEST(MarkingSelection, OnlyTheSelectedClusterIsShownAndChanged) {
  const std::vector<SelectionCase> cases = {
      {"-c4",
       std::string("  Read MFT cluster          4... ok\n"
                   "  Write MFT cluster          4... ok\n") +
           changed_to('x', 4),
       {Area::mft}},
      {"-c2",
       std::string("  Read MFTmirr cluster          2... ok\n"
                   "  Write MFTmirr cluster          2... ok\n") +
           changed_to('x', 4),
       {Area::mirror}},
      {"-c5", std::string("  Read MFT cluster          5... ok\n") + nothing_to_do('x'), {}},
      {"-c100", nothing_to_do('x'), {}},
      {"-c3", nothing_to_do('x'), {}},
      {"-c0", nothing_to_do('x'), {}},
      {"-c-3", changed_to('x', 4), {Area::mft, Area::mirror}},
  };
  for (const SelectionCase& selection : cases) {
    SCOPED_TRACE(selection.option);
    const TestDrive drive = make_test_drive("selection");
    const fx::SyntheticVolume volume = default_volume();
    write_volume(drive, volume);
    const std::string original = save_image(drive, "original.img");
    const ToolResult result = run_on(drive, {"-NTFS4", "-y", selection.option, "x:"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, HEAD_EXCLUSIVE + marked_as('x', 5) + selection.output);
    std::vector<Mark> marks;
    for (const Area area : selection.marked) {
      marks.push_back({mark_offset(original, volume, area), NTFS4});
    }
    expect_marked(original, drive.image, marks);
  }
}

// A selection outside both runs still reads every cluster of both: the
// reads are the boot sector, the detection's cluster 4, the MFT pass's 4
// to 7 and the mirror pass's 2, and a failure of each shows its cluster.
TEST(MarkingSelection, EveryClusterIsReadWhenNoneIsSelected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read:3:fail", "\ncannot read  cluster          4 (0x4)\n"},
      {"read:4:fail", "\ncannot read  cluster          5 (0x5)\n"},
      {"read:5:fail", "\ncannot read  cluster          6 (0x6)\n"},
      {"read:6:fail", "\ncannot read  cluster          7 (0x7)\n"},
      {"read:7:fail", "\ncannot read  cluster          2 (0x2)\n"},
  };
  const TestDrive drive = make_test_drive("selection-reads");
  write_volume(drive, default_volume());
  const std::string original = save_image(drive, "original.img");
  const std::string head = HEAD_EXCLUSIVE + marked_as('x', 5);
  for (const auto& [fault, failure] : cases) {
    SCOPED_TRACE(fault);
    const ToolResult result = run_on(drive, {"-NTFS4", "-y", "-c100", "x:"}, with_fault(fault));
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, head + failure);
    EXPECT_EQ(differing_offsets(original, drive.image), std::vector<std::uint64_t>{});
  }
  const ToolResult untouched =
      run_on(drive, {"-NTFS4", "-y", "-c100", "x:"}, with_fault("read:8:fail"));
  EXPECT_EQ(untouched.exit_code, 0);
  EXPECT_EQ(untouched.output, HEAD_EXCLUSIVE + marked_as('x', 5) + nothing_to_do('x'));
}

// ---- change lines and the mirror at small clusters -------------------------------

struct ClusterSizeCase {
  std::uint8_t sectors_per_cluster;
  std::string output;  // from the boot-sector line on
};

// $Volume lies in the MFT's sectors 6 and 7 and in the mirror's; the mirror
// pass covers 7 / spc + 1 clusters, so it reaches the mirror's copy at every
// cluster size, at 1 and 2 sectors per cluster too.
TEST(MarkingChangeLines, BothCopiesChangeAtEveryClusterSize) {
  const std::vector<ClusterSizeCase> cases = {
      {1, drive_information(geometry(1, 32, 16)) + "\n" + marked_as('x', 5) +
              "  change cluster       38 sector       38 file '$Volume' attr 70\n"
              " changed cluster       38 written to disk\n"
              "  change cluster       22 sector       22 file '$Volume' attr 70\n"
              " changed cluster       22 written to disk\n"},
      {2, drive_information(geometry(2, 16, 8)) + "\n" + marked_as('x', 5) +
              "  change cluster       19 sector       38 file '$Volume' attr 70\n"
              " changed cluster       19 written to disk\n"
              "  change cluster       11 sector       22 file '$Volume' attr 70\n"
              " changed cluster       11 written to disk\n"},
      {8, drive_information(geometry(8, 4, 2)) + "\n" + marked_as('x', 5) +
              "  change cluster        4 sector       38 file '$Volume' attr 70\n"
              " changed cluster        4 written to disk\n"
              "  change cluster        2 sector       22 file '$Volume' attr 70\n"
              " changed cluster        2 written to disk\n"},
  };
  for (const ClusterSizeCase& size_case : cases) {
    SCOPED_TRACE(static_cast<int>(size_case.sectors_per_cluster));
    const TestDrive drive = make_test_drive("change-lines");
    fx::SyntheticVolume volume = default_volume();
    volume.boot.sectors_per_cluster = size_case.sectors_per_cluster;
    write_volume(drive, volume);
    const std::string original = save_image(drive, "original.img");
    const ToolResult result = run_on(drive, {"-NTFS4", "-y", "-v", "x:"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, BANNER + exclusive_open_ok('x') + read_boot_sector_ok('x') + "\n" +
                                 size_case.output + changed_to('x', 4));
    expect_marked(original, drive.image,
                  {{mark_offset(original, volume, Area::mft), NTFS4},
                   {mark_offset(original, volume, Area::mirror), NTFS4}});
  }
}

// At 2 sectors per cluster the MFT pass reads 16 clusters and the mirror
// pass 4, writing the one cluster of each that holds $Volume.
TEST(MarkingChangeLines, ProgressLinesOfBothPassesAtTwoSectorsPerCluster) {
  const TestDrive drive = make_test_drive("progress");
  fx::SyntheticVolume volume = default_volume();
  volume.boot.sectors_per_cluster = 2;
  write_volume(drive, volume);
  const std::string original = save_image(drive, "original.img");
  const ToolResult result = run_on(drive, {"-NTFS4", "-y", "-c", "x:"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, std::string(HEAD_EXCLUSIVE) + marked_as('x', 5) +
                               "  Read MFT cluster         16... ok\n"
                               "  Read MFT cluster         17... ok\n"
                               "  Read MFT cluster         18... ok\n"
                               "  Read MFT cluster         19... ok\n"
                               "  Write MFT cluster         19... ok\n"
                               "  Read MFT cluster         20... ok\n"
                               "  Read MFT cluster         21... ok\n"
                               "  Read MFT cluster         22... ok\n"
                               "  Read MFT cluster         23... ok\n"
                               "  Read MFT cluster         24... ok\n"
                               "  Read MFT cluster         25... ok\n"
                               "  Read MFT cluster         26... ok\n"
                               "  Read MFT cluster         27... ok\n"
                               "  Read MFT cluster         28... ok\n"
                               "  Read MFT cluster         29... ok\n"
                               "  Read MFT cluster         30... ok\n"
                               "  Read MFT cluster         31... ok\n"
                               "  clusters used by MFT                           16\n\n"
                               "  Read MFTmirr cluster          8... ok\n"
                               "  Read MFTmirr cluster          9... ok\n"
                               "  Read MFTmirr cluster         10... ok\n"
                               "  Read MFTmirr cluster         11... ok\n"
                               "  Write MFTmirr cluster         11... ok\n"
                               "  clusters used by MFTmirr                        4\n\n" +
                               changed_to('x', 4));
  expect_marked(original, drive.image,
                {{mark_offset(original, volume, Area::mft), NTFS4},
                 {mark_offset(original, volume, Area::mirror), NTFS4}});
}

// ---- volumes that already have the version ------------------------------------------

// The run ends right after the detection, before any question, backup or
// restore, and changes nothing.
TEST(AlreadyMarked, EndsBeforeConfirmationBackupAndRestore) {
  struct Case {
    Signature signature;
    std::vector<std::string> options;
    std::string output;
  };
  const TestDrive drive = make_test_drive("already");
  const std::string backup = path_in(drive, "save.bin");
  const std::string restore = path_in(drive, "old.bin");
  // Were it restored, this file would overwrite both runs with 0xEE bytes.
  ASSERT_TRUE(write_file(restore, std::string(std::size_t{5} * 4096, '\xEE')));
  const std::vector<Case> cases = {
      {NTFS4, {"-NTFS4", "-y"}, already_marked('x', 4)},
      {NTFS4, {"-NTFS4"}, already_marked('x', 4)},
      {{1, 2, 1}, {"-NTFS4"}, already_marked('x', 4)},
      {NTFS4, {"-NTFS4", "-y", "-b" + backup}, already_marked('x', 4)},
      {NTFS4, {"-NTFS4", "-r" + restore}, already_marked('x', 4)},
      {NTFS4, {"-NTFS4", "-y", "-b" + backup, "-r" + restore}, already_marked('x', 4)},
      {NTFS5, {"-NTFS5", "-y"}, already_marked('x', 5)},
      {NTFS5, {"-NTFS5"}, already_marked('x', 5)},
      {NTFS5, {"-NTFS5", "-b" + backup}, already_marked('x', 5)},
      {NTFS5, {"-NTFS5", "-y", "-r" + restore}, already_marked('x', 5)},
  };
  for (const Case& already : cases) {
    std::string trace = hex(already.signature);
    for (const std::string& option : already.options) trace += " " + option;
    SCOPED_TRACE(trace);
    write_volume(drive, default_volume(already.signature));
    const std::string original = save_image(drive, "original.img");
    std::vector<std::string> arguments = already.options;
    arguments.push_back("x:");
    const ToolResult result = run_on(drive, arguments, answering("y\n"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, HEAD_EXCLUSIVE + already.output);
    EXPECT_EQ(differing_offsets(original, drive.image), std::vector<std::uint64_t>{});
    EXPECT_FALSE(std::filesystem::exists(backup));
  }
}

}  // namespace
