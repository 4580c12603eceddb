// The restore's test of a cluster image: records 0 ($MFT) and 1 ($MFTMirr)
// at its start, whole, with a good update-sequence fixup, each with an
// unnamed non-resident $DATA whose first run starts at the volume's MFT and
// mirror clusters. Records are built here field by field, so each case shows
// the one fault it holds; then heads of real mkntfs volumes and of the
// synthetic volumes the other tests restore onto.
#include "mft_head_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ntfs_converter.h"
#include "synthetic_volume.h"
#include "tool_run.h"

namespace {

namespace fx = keldravon::fixtures;
using Bytes = std::vector<std::uint8_t>;

// Both numbers are below 128, so run_at() stores each in one byte, and as constants that fit a
// byte they can stand in braced byte lists such as {0x11, 0x04, MFT}. They must differ, or the
// case that swaps the two clusters would describe a good head.
constexpr ClusterNumber MFT = 16;
constexpr ClusterNumber MIRROR = 8;
// Two 512-byte sectors: a stored record has its sector ends at 510 and 1022, and its update
// sequence array holds three words, the number itself and the two words it displaced.
constexpr std::uint32_t RECORD = 1024;
// Both bytes are 0x01. The broken-fixup cases store 02 01 at one sector end and 01 02 at another,
// so each leaves one byte right, and a check that compared a single byte would let one of them
// pass.
constexpr std::uint16_t SEQUENCE_NUMBER = 0x0101;
// The type sorts between $FILE_NAME (0x30) and $DATA (0x80), so a record with the filler keeps the
// ascending type order of NTFS attributes.
constexpr std::uint32_t FILLER_TYPE = 0x40;  // $OBJECT_ID, resident

// Where the attributes of a 1,024-byte record start: after the update
// sequence array at 42, rounded up to 8.
constexpr std::size_t FIRST_ATTRIBUTE = 48;

// One mapping pair with fields of the given widths, as stored: the header
// byte (LCN width << 4 | length width), the length, the LCN, little-endian.
Bytes pair(std::uint64_t length, std::size_t length_bytes, std::uint64_t lcn,
           std::size_t lcn_bytes) {
  // pair(4, 1, 16, 1) gives 11 04 10; with a 6-byte LCN the header is 0x61. Widths must stay at 8
  // or less, since shifting a 64-bit value by 64 is undefined; the cases with 9-byte fields
  // therefore write their bytes out by hand.
  Bytes bytes{static_cast<std::uint8_t>(lcn_bytes << 4 | length_bytes)};
  for (std::size_t index = 0; index < length_bytes; ++index)
    bytes.push_back(static_cast<std::uint8_t>(length >> (8 * index)));
  for (std::size_t index = 0; index < lcn_bytes; ++index)
    bytes.push_back(static_cast<std::uint8_t>(lcn >> (8 * index)));
  return bytes;
}

// The first list is taken by value, so the caller's copy stays as it was. For a list of several
// runs the 0 that ends it has to be joined last.
Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A run list of one run of 4 clusters at lcn, its LCN as wide as it must
// be to stay positive, and the end of the list.
Bytes run_at(ClusterNumber lcn) {
  // A stored LCN is signed, so the field grows until its top bit is clear. Cluster 16 fits one
  // byte; for 128, 128 >> 7 is 1, so it takes two bytes (21 04 80 00), because a lone 0x80 would
  // read back as -128.
  std::size_t width = 1;
  while (width < 8 && (lcn >> (8 * width - 1)) != 0) ++width;
  return joined(pair(4, 1, lcn, width), {0});
}

// A non-resident $DATA (unnamed when name is empty): the 64-byte header,
// the name, the run list as given, padded to 8 bytes.
Bytes data_attribute(const Bytes& run_list, const std::string& name = "",
                     std::uint64_t lowest_vcn = 0) {
  // The name takes two bytes a character and the run list starts at the next multiple of 8: at 64
  // without a name, at 72 after "$Bad". With the 4-byte list of run_at(16) the attribute is then
  // 72 or 80 bytes long.
  const std::size_t pairs = (fx::NON_RESIDENT_HEADER_BYTES + 2 * name.size() + 7) / 8 * 8;
  // The zero fill is relied on: the high bytes of the name's characters and the allocated, data
  // and initialized sizes are not written below and stay 0.
  Bytes attribute((pairs + run_list.size() + 7) / 8 * 8, 0);
  fx::put_le32(attribute, fx::ATTR_TYPE, fx::ATTR_DATA);
  fx::put_le32(attribute, fx::ATTR_LENGTH, static_cast<std::uint32_t>(attribute.size()));
  attribute[fx::ATTR_NON_RESIDENT] = 1;
  // The length counts characters, not bytes. The loop below writes only the low byte of each
  // UTF-16 unit, so names given here must be ASCII.
  attribute[fx::ATTR_NAME_LENGTH] = static_cast<std::uint8_t>(name.size());
  fx::put_le16(attribute, fx::ATTR_NAME_OFFSET,
               static_cast<std::uint16_t>(fx::NON_RESIDENT_HEADER_BYTES));
  for (std::size_t index = 0; index < name.size(); ++index)
    attribute[fx::NON_RESIDENT_HEADER_BYTES + 2 * index] = static_cast<std::uint8_t>(name[index]);
  fx::put_le64(attribute, fx::ATTR_START_VCN, lowest_vcn);
  // The range spans the 4 clusters of run_at(): VCN 0 to 3, or 4 to 7 for the case that starts at
  // VCN 4. It is not derived from run_list, so it stays the same for lists of another length.
  fx::put_le64(attribute, fx::ATTR_LAST_VCN, lowest_vcn + 3);
  fx::put_le16(attribute, fx::ATTR_RUNLIST_OFFSET, static_cast<std::uint16_t>(pairs));
  std::copy(run_list.begin(), run_list.end(),
            attribute.begin() + static_cast<std::ptrdiff_t>(pairs));
  return attribute;
}

// A stored record (fixup applied) with $STANDARD_INFORMATION, $FILE_NAME and
// the given further attributes.
Bytes record(const std::string& name, const std::vector<Bytes>& further,
             std::uint32_t record_bytes = RECORD) {
  // These two come first in every record built here; data_offset() and the offset of the creation
  // time depend on that order.
  std::vector<Bytes> attributes = {fx::standard_information_attribute(),
                                   fx::file_name_attribute(name)};
  attributes.insert(attributes.end(), further.begin(), further.end());
  return fx::make_file_record(attributes, SEQUENCE_NUMBER, record_bytes);
}

// The run list as stored; nothing is added to it.
Bytes mft_record(const Bytes& run_list, std::uint32_t record_bytes = RECORD) {
  return record("$MFT", {data_attribute(run_list)}, record_bytes);
}

// data_offset() is computed with the name $MFT, so it does not give the place of $DATA in this
// record.
Bytes mirror_record(const Bytes& run_list, std::uint32_t record_bytes = RECORD) {
  return record("$MFTMirr", {data_attribute(run_list)}, record_bytes);
}

// Records 0 and 1, then zeros up to head_bytes.
Bytes head(const Bytes& record_0, const Bytes& record_1,
           std::size_t head_bytes = std::size_t{2} * RECORD) {
  // Record 1 starts right where record 0 ends, whatever the size of either. The max() keeps a
  // small head_bytes from cutting off a record; cut() is there for that.
  Bytes bytes = joined(record_0, record_1);
  bytes.resize(std::max(bytes.size(), head_bytes), 0);
  return bytes;
}

// A caller that asks for larger records passes a head size as well: two 4,096-byte records fill
// the 8,192 bytes asked for, two 512-byte ones leave 3,072 zeros in a 4 KiB head.
Bytes good_head(std::size_t head_bytes = std::size_t{2} * RECORD,
                std::uint32_t record_bytes = RECORD) {
  return head(mft_record(run_at(MFT), record_bytes), mirror_record(run_at(MIRROR), record_bytes),
              head_bytes);
}

Bytes cut(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

// Offsets count from the start of the head and the patch must lie inside it, as nothing here grows
// the bytes. The record is patched in its stored form: the fixup covers only the last two bytes of
// each sector, so a change elsewhere leaves it valid.
Bytes with(Bytes bytes, std::size_t offset, const Bytes& patch) {
  std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

Bytes with_le32(Bytes bytes, std::size_t offset, std::uint32_t value) {
  fx::put_le32(bytes, offset, value);
  return bytes;
}

Bytes with_le16(Bytes bytes, std::size_t offset, std::uint16_t value) {
  fx::put_le16(bytes, offset, value);
  return bytes;
}

// Record 0 with its fixup undone again: the bytes as they are in memory,
// never as they are on the disk.
Bytes without_fixup(Bytes stored) {
  // The sector ends get their own data back and no longer carry 0x0101. EXPECT_TRUE is used
  // because the ASSERT macros return without a value and do not compile in a function that returns
  // one.
  EXPECT_TRUE(fx::undo_fixups(stored, fx::NT4_USA_OFFSET));
  return stored;
}

// Offset of record 0's $DATA: after $STANDARD_INFORMATION and $FILE_NAME.
std::size_t data_offset() {
  return FIRST_ATTRIBUTE + fx::standard_information_attribute().size() +
         fx::file_name_attribute("$MFT").size();
}

// Record 0 whose run list's LCN ends in the first sector's last two bytes,
// so on the disk they hold the update sequence number instead: a filler
// attribute puts the 6-byte LCN at 506..511.
Bytes record_with_run_across_sector_end(ClusterNumber lcn = MFT) {
  // The run list must start at 504, so $DATA starts 64 bytes earlier, at 440, and the filler takes
  // the space from data_offset() up to there. Header byte and length then lie at 504 and 505 and
  // the LCN at 506 to 511. A change to the attributes before it only changes the filler's size.
  const std::size_t filler = 504 - fx::NON_RESIDENT_HEADER_BYTES - data_offset();
  const Bytes value(filler - fx::RESIDENT_HEADER_BYTES, 0x5A);
  Bytes bytes = record("$MFT", {fx::resident_attribute(FILLER_TYPE, value),
                                data_attribute(joined(pair(4, 1, lcn, 6), {0}))});
  // The LCN's top two bytes are now only in the update sequence array. For cluster 16 they are
  // zero; for 0x020100000004 they are 01 02, so a reader that just cleared the sector end instead
  // of restoring it would get the wrong cluster.
  EXPECT_EQ(fx::get_le16(bytes, 510), SEQUENCE_NUMBER);
  return bytes;
}

Bytes random_bytes(std::size_t count) {
  // With a fixed seed the generator gives the same sequence in every run, so a failure can be
  // repeated, and a shorter request yields the first bytes of a longer one.
  std::mt19937 generator(20261222);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// The sector names the very clusters the case asks about, yet holds no FILE record: matching
// cluster numbers alone must not be enough.
Bytes boot_sector_head() {
  fx::BootSectorFields fields;
  fields.total_sectors = 8191;
  fields.mft_cluster = MFT;
  fields.mft_mirror_cluster = MIRROR;
  const auto sector = fx::make_boot_sector(fields);
  Bytes bytes(sector.begin(), sector.end());
  bytes.resize(4096, 0);
  return bytes;
}

// The clusters are those the check is told to expect, which need not be those the head's run lists
// name; many cases differ in just that. The text in what identifies the case when it fails.
struct HeadCase {
  const char* what;
  Bytes head;
  ClusterNumber mft;
  ClusterNumber mirror;
  bool holds;
};

// Some rejected cases decode to the right cluster if one rule is dropped. The list 19 04 00.. 10
// gives 4 clusters at 16 but has a 9-byte length field. The list 01 04 has no LCN at all and is
// tested against cluster 0, which a reader that takes a missing LCN as 0 would accept. The list 81
// 04 10.. needs 10 bytes from offset 64, up to 74, in an attribute of 72.
std::vector<HeadCase> head_cases() {
  // Place of $DATA in record 0, for the cases that patch its header. One sets its length to the
  // bytes in use after it plus 8, so it ends 8 bytes too late. Another writes 11 04 10 into the
  // header and points the run list there: the run is the right one, and only its position is
  // wrong.
  const std::size_t data = data_offset();
  // Record 1's offset holds for heads of 1,024-byte records only. The update sequence cases use
  // the same size: a good array has three words at 42 to 47, so a first attribute at 44 lies
  // inside it, and an array moved to 506 covers the sector end at 510.
  const std::size_t record_1 = RECORD;
  // The LCN cases turn on the sign bit of the stored width. One byte 0xF0 is -16, so neither 240
  // nor 2^64 - 16 may match. 0x800000 is negative in three bytes but positive in four, where the
  // top byte is 0.
  const Bytes good = good_head();
  return {
      {"two 1,024-byte records", good, MFT, MIRROR, true},
      {"a 4 KiB mirror head", good_head(4096), MFT, MIRROR, true},
      {"a 16 KiB MFT head", good_head(16384), MFT, MIRROR, true},
      {"512-byte records", good_head(4096, 512), MFT, MIRROR, true},
      {"4,096-byte records in 8 KiB", good_head(8192, 4096), MFT, MIRROR, true},
      {"4,096-byte records in 4 KiB: record 1 is cut off", cut(good_head(8192, 4096), 4096), MFT,
       MIRROR, false},
      {"a run list across the first sector's end, read with the fixup undone",
       head(record_with_run_across_sector_end(), mirror_record(run_at(MIRROR))), MFT, MIRROR, true},
      {"a run list across the first sector's end, LCN bytes at 510 and 511 not zero",
       head(record_with_run_across_sector_end(0x020100000004), mirror_record(run_at(MIRROR))),
       0x020100000004, MIRROR, true},

      // Another volume's records.
      {"record 0 maps from another cluster",
       head(mft_record(run_at(MFT + 1)), mirror_record(run_at(MIRROR))), MFT, MIRROR, false},
      {"record 1 maps from another cluster",
       head(mft_record(run_at(MFT)), mirror_record(run_at(MIRROR + 1))), MFT, MIRROR, false},
      {"the two clusters swapped", good, MIRROR, MFT, false},
      {"the same bytes of a volume with 512-byte clusters",
       head(mft_record(run_at(MFT * 8)), mirror_record(run_at(MIRROR * 8))), MFT, MIRROR, false},

      // Not a pair of FILE records at all.
      {"all zeros", Bytes(16384, 0), MFT, MIRROR, false},
      {"random bytes", random_bytes(16384), MFT, MIRROR, false},
      {"a boot sector", boot_sector_head(), MFT, MIRROR, false},
      {"record 1 is not a FILE record", with(good, record_1, {'B', 'A', 'A', 'D'}), MFT, MIRROR,
       false},
      {"record 0 begins XILE", with(good, 0, {'X'}), MFT, MIRROR, false},
      {"record 0 begins FILX", with(good, 3, {'X'}), MFT, MIRROR, false},

      // Sizes.
      {"an empty head", Bytes{}, MFT, MIRROR, false},
      {"one record only", cut(good, RECORD), MFT, MIRROR, false},
      {"one byte short of two records", cut(good, 2 * RECORD - 1), MFT, MIRROR, false},
      {"record 1 of 512 bytes after a 1,024-byte record 0",
       head(mft_record(run_at(MFT)), mirror_record(run_at(MIRROR), 512), 4096), MFT, MIRROR, false},
      {"record 1 says it has 2,048 bytes",
       with_le32(good, RECORD + fx::RECORD_BYTES_ALLOCATED, 2048), MFT, MIRROR, false},
      {"a record size of 1,536 bytes", good_head(4096, 1536), MFT, MIRROR, false},
      {"8,192-byte records", good_head(16384, 8192), MFT, MIRROR, false},

      // The update sequence.
      {"records as in memory, fixup undone",
       head(without_fixup(mft_record(run_at(MFT))), without_fixup(mirror_record(run_at(MIRROR)))),
       MFT, MIRROR, false},
      {"record 0's second sector fails its fixup", with(good, RECORD - 2, {0x02, 0x01}), MFT,
       MIRROR, false},
      {"record 1's first sector fails its fixup", with(good, record_1 + 510, {0x01, 0x02}), MFT,
       MIRROR, false},
      {"an update sequence array of one entry too few",
       with_le16(good, fx::RECORD_USA_COUNT, RECORD / 512), MFT, MIRROR, false},
      {"an update sequence array of one entry too many",
       with_le16(good, fx::RECORD_USA_COUNT, RECORD / 512 + 2), MFT, MIRROR, false},
      {"an update sequence array over the first sector's end",
       with_le16(good, fx::RECORD_USA_OFFSET, 506), MFT, MIRROR, false},
      {"an update sequence array over the header, sector ends to match",
       with_le16(with_le16(with_le16(good, fx::RECORD_USA_OFFSET, 36), 510, 0), RECORD - 2, 0), MFT,
       MIRROR, false},

      // The attribute chain.
      {"a first attribute inside the update sequence array",
       with_le16(good, fx::RECORD_FIRST_ATTRIBUTE, 44), MFT, MIRROR, false},
      {"an attribute of length 0", with_le32(good, FIRST_ATTRIBUTE + fx::ATTR_LENGTH, 0), MFT,
       MIRROR, false},
      {"an attribute of length 8", with_le32(good, FIRST_ATTRIBUTE + fx::ATTR_LENGTH, 8), MFT,
       MIRROR, false},
      {"an attribute of length 0xFFFFFFF8",
       with_le32(good, FIRST_ATTRIBUTE + fx::ATTR_LENGTH, 0xFFFFFFF8), MFT, MIRROR, false},
      {"$DATA past the bytes in use",
       with_le32(good, fx::RECORD_BYTES_IN_USE, static_cast<std::uint32_t>(data)), MFT, MIRROR,
       false},
      {"a $DATA longer than the bytes in use",
       with_le32(
           good, data + fx::ATTR_LENGTH,
           fx::get_le32(good, fx::RECORD_BYTES_IN_USE) - static_cast<std::uint32_t>(data) + 8),
       MFT, MIRROR, false},
      {"bytes in use beyond the record", with_le32(good, fx::RECORD_BYTES_IN_USE, RECORD + 8), MFT,
       MIRROR, false},
      {"no $DATA in record 0", head(record("$MFT", {}), mirror_record(run_at(MIRROR))), MFT, MIRROR,
       false},
      {"a resident $DATA in record 0",
       head(record("$MFT", {fx::empty_data_attribute()}), mirror_record(run_at(MIRROR))), MFT,
       MIRROR, false},
      {"a named $DATA before the unnamed one: the unnamed one counts",
       head(record("$MFT",
                   {data_attribute(run_at(MIRROR + 3), "$Bad"), data_attribute(run_at(MFT))}),
            mirror_record(run_at(MIRROR))),
       MFT, MIRROR, true},
      {"a named $DATA with the right run before an unnamed one with a wrong run",
       head(record("$MFT", {data_attribute(run_at(MFT), "$Bad"), data_attribute(run_at(MFT + 3))}),
            mirror_record(run_at(MIRROR))),
       MFT, MIRROR, false},
      {"a named $DATA only",
       head(record("$MFT", {data_attribute(run_at(MFT), "$Bad")}), mirror_record(run_at(MIRROR))),
       MFT, MIRROR, false},
      {"a $DATA that maps from VCN 4",
       head(record("$MFT", {data_attribute(run_at(MFT), "", 4)}), mirror_record(run_at(MIRROR))),
       MFT, MIRROR, false},
      {"mapping pairs at the attribute's end",
       with_le16(good, data + fx::ATTR_RUNLIST_OFFSET,
                 static_cast<std::uint16_t>(data_attribute(run_at(MFT)).size())),
       MFT, MIRROR, false},
      {"mapping pairs inside the non-resident header",
       with(with_le16(good, data + fx::ATTR_RUNLIST_OFFSET, fx::ATTR_ALLOCATED_SIZE),
            data + fx::ATTR_ALLOCATED_SIZE, {0x11, 0x04, MFT}),
       MFT, MIRROR, false},

      // The first mapping pair.
      {"a run list that starts with its end",
       head(mft_record(Bytes{0}), mirror_record(run_at(MIRROR))), MFT, MIRROR, false},
      {"a sparse first run is not cluster 0",
       head(mft_record({0x01, 0x04, 0}), mirror_record(run_at(MIRROR))), 0, MIRROR, false},
      {"a first run of 0 clusters",
       head(mft_record(joined(pair(0, 1, MFT, 1), {0})), mirror_record(run_at(MIRROR))), MFT,
       MIRROR, false},
      {"a length field of 9 bytes",
       head(mft_record({0x19, 4, 0, 0, 0, 0, 0, 0, 0, 0, MFT, 0}), mirror_record(run_at(MIRROR))),
       MFT, MIRROR, false},
      {"an LCN field of 9 bytes",
       head(mft_record({0x91, 4, MFT, 0, 0, 0, 0, 0, 0, 0, 0, 0}), mirror_record(run_at(MIRROR))),
       MFT, MIRROR, false},
      {"an LCN that runs past the attribute",
       head(mft_record(Bytes{0x81, 0x04, 0x10, 0, 0, 0, 0, 0}), mirror_record(run_at(MIRROR))), MFT,
       MIRROR, false},
      {"the 1-byte LCN 0xF0 is -16, not cluster 240",
       head(mft_record(joined(pair(4, 1, 0xF0, 1), {0})), mirror_record(run_at(MIRROR))), 0xF0,
       MIRROR, false},
      {"the 1-byte LCN 0xF0 is not cluster 2^64 - 16 either",
       head(mft_record(joined(pair(4, 1, 0xF0, 1), {0})), mirror_record(run_at(MIRROR))),
       ~ClusterNumber{15}, MIRROR, false},
      {"the 3-byte LCN 0x0C0000",
       head(mft_record(joined(pair(4, 1, 0x0C0000, 3), {0})), mirror_record(run_at(MIRROR))),
       0x0C0000, MIRROR, true},
      {"the 3-byte LCN 0x800000 is negative",
       head(mft_record(joined(pair(4, 1, 0x800000, 3), {0})), mirror_record(run_at(MIRROR))),
       0x800000, MIRROR, false},
      {"the 4-byte LCN 0x00800000",
       head(mft_record(joined(pair(4, 1, 0x800000, 4), {0})), mirror_record(run_at(MIRROR))),
       0x800000, MIRROR, true},
      {"an 8-byte LCN and an 8-byte length",
       head(mft_record(joined(pair(0x0100000000000000, 8, 0x0123456789ABCDEF, 8), {0})),
            mirror_record(run_at(MIRROR))),
       0x0123456789ABCDEF, MIRROR, true},
      {"the 2-byte LCN 0x8000 is negative in record 1",
       head(mft_record(run_at(MFT)), mirror_record(joined(pair(4, 1, 0x8000, 2), {0}))), MFT,
       0x8000, false},
  };
}

// The expectation does not stop the loop, so one run reports every case that fails.
TEST(MftHeadCheck, TellsThisVolumesFirstTwoRecordsFromAnythingElse) {
  for (const HeadCase& head_case : head_cases()) {
    EXPECT_EQ(holds_mft_head_records(head_case.head, head_case.mft, head_case.mirror),
              head_case.holds)
        << head_case.what;
  }
}

// The heads a restore reads from a backup of this volume: the MFT run's and
// the mirror run's first clusters, at least 16 KiB and 4 KiB.
struct VolumeHeads {
  ClusterNumber mft = 0;
  ClusterNumber mirror = 0;
  Bytes mft_head;
  Bytes mirror_head;
};

// The clusters come from the image's own boot sector, so a caller need not know where the volume's
// MFT lies. The result is empty when any of the three reads fails.
std::optional<VolumeHeads> read_heads(const std::string& image) {
  const auto boot = fx::read_bytes_at(image, 0, fx::SECTOR_BYTES);
  if (!boot) return std::nullopt;
  const std::uint64_t sectors_per_cluster = (*boot)[fx::BOOT_SECTORS_PER_CLUSTER];
  const std::uint64_t cluster = sectors_per_cluster * fx::SECTOR_BYTES;
  VolumeHeads heads;
  heads.mft = fx::get_le64(*boot, fx::BOOT_MFT_CLUSTER);
  heads.mirror = fx::get_le64(*boot, fx::BOOT_MFT_MIRROR_CLUSTER);
  // 32 sectors rounded up to whole clusters: 32 clusters at one sector each, 4 at eight, and a
  // single 64 KiB cluster at 128. The mirror's 8 sectors below round up the same way.
  const auto mft_head = fx::read_bytes_at(image, heads.mft * cluster,
                                          in_memory((31 / sectors_per_cluster + 1) * cluster));
  const auto mirror_head = fx::read_bytes_at(image, heads.mirror * cluster,
                                             in_memory((7 / sectors_per_cluster + 1) * cluster));
  if (!mft_head || !mirror_head) return std::nullopt;
  heads.mft_head = *mft_head;
  heads.mirror_head = *mirror_head;
  return heads;
}

// The mirror's head carries the same two records, so it is checked with the clusters in the same
// order, MFT first. The swapped and off-by-one clusters show that both numbers count; the swap
// needs a volume whose two clusters differ.
void expect_heads_of_their_volume(const VolumeHeads& heads, const std::string& what) {
  EXPECT_TRUE(holds_mft_head_records(heads.mft_head, heads.mft, heads.mirror)) << what;
  EXPECT_TRUE(holds_mft_head_records(heads.mirror_head, heads.mft, heads.mirror)) << what;
  EXPECT_FALSE(holds_mft_head_records(heads.mft_head, heads.mirror, heads.mft)) << what;
  EXPECT_FALSE(holds_mft_head_records(heads.mft_head, heads.mft + 1, heads.mirror)) << what;
  EXPECT_FALSE(holds_mft_head_records(heads.mirror_head, heads.mft, heads.mirror + 1)) << what;
}

// mkntfs volumes as formatted (records "FILE0", array at 48) and converted
// to the NT 4 layout, at four cluster sizes; and each volume's heads
// against the clusters of the volume with the next cluster size.
TEST(MftHeadCheck, HeadsOfMkntfsVolumesInBothLayouts) {
  if (!fx::ntfs_tools_available()) GTEST_SKIP() << "mkntfs / ntfsinfo / ntfsfix not installed";
  const std::string directory = make_test_directory("mft-head-check-mkntfs");
  const std::string image = directory + "/volume.img";
  // The image file is made anew for each cluster size, so the heads are kept in memory for the
  // comparison between volumes after the loop.
  std::vector<VolumeHeads> converted;
  for (const std::uint32_t cluster_bytes : {512U, 1024U, 4096U, 65536U}) {
    const std::string size = std::to_string(cluster_bytes) + "-byte clusters";
    ASSERT_TRUE(fx::make_mkntfs_volume(image, cluster_bytes));
    const auto formatted = read_heads(image);
    ASSERT_TRUE(formatted);
    // The fifth character is the low byte of the update sequence array's offset: 48 is the
    // character 0, and 42, in the NT 4 layout, is the asterisk. The text thus shows which layout
    // is being tested, and the second assertion that the conversion took effect.
    ASSERT_EQ(std::string(formatted->mft_head.begin(), formatted->mft_head.begin() + 5), "FILE0");
    expect_heads_of_their_volume(*formatted, "as formatted, " + size);
    ASSERT_TRUE(fx::convert_to_nt4_layout(image));
    const auto nt4 = read_heads(image);
    ASSERT_TRUE(nt4);
    ASSERT_EQ(std::string(nt4->mft_head.begin(), nt4->mft_head.begin() + 5), "FILE*");
    expect_heads_of_their_volume(*nt4, "NT 4 layout, " + size);
    converted.push_back(*nt4);
  }
  // Four volumes give three neighbouring pairs. Writing index + 1 < size() avoids subtracting from
  // an unsigned size, which would wrap for an empty list.
  for (std::size_t index = 0; index + 1 < converted.size(); ++index) {
    const VolumeHeads& heads = converted[index];
    const VolumeHeads& other = converted[index + 1];
    // One differing cluster is enough for a rejection, but if both were equal the two expectations
    // below would ask the check to refuse a match.
    ASSERT_TRUE(heads.mft != other.mft || heads.mirror != other.mirror) << index;
    EXPECT_FALSE(holds_mft_head_records(heads.mft_head, other.mft, other.mirror)) << index;
    EXPECT_FALSE(holds_mft_head_records(heads.mirror_head, other.mft, other.mirror)) << index;
  }
  // After a failure the directory stays, so the image can be examined. A failed ASSERT leaves the
  // test before this line, with the same effect.
  if (!::testing::Test::HasFailure()) remove_test_directory(directory);
}

// The synthetic volumes of the backup, marking and fault tests: records 0
// and 1 carry the run lists a restore onto them needs.
TEST(MftHeadCheck, HeadsOfSyntheticVolumes) {
  const std::string directory = make_test_directory("mft-head-check-synthetic");
  const std::string image = directory + "/volume.img";
  // These sizes give MFT heads of 32, 16, 8, 4, 2 and 1 clusters. The volume is built afresh each
  // time, so only the cluster size differs from the defaults.
  for (const int sectors_per_cluster : {1, 2, 4, 8, 16, 128}) {
    fx::SyntheticVolume volume;
    volume.boot.sectors_per_cluster = static_cast<std::uint8_t>(sectors_per_cluster);
    ASSERT_TRUE(fx::write_synthetic_volume(image, volume));
    const auto heads = read_heads(image);
    ASSERT_TRUE(heads);
    expect_heads_of_their_volume(*heads,
                                 std::to_string(sectors_per_cluster) + " sectors per cluster");
  }
  fx::SyntheticVolume fixed;  // the layout of the backup tests
  fixed.boot.sectors_per_cluster = 8;
  fixed.boot.mft_cluster = MFT;
  fixed.boot.mft_mirror_cluster = MIRROR;
  ASSERT_TRUE(fx::write_synthetic_volume(image, fixed));
  const auto heads = read_heads(image);
  ASSERT_TRUE(heads);
  // Makes sure the volume was written with the MFT cluster asked for; otherwise the checks below
  // would pass for some other layout.
  ASSERT_EQ(heads->mft, MFT);
  expect_heads_of_their_volume(*heads, "MFT at 16, mirror at 8");
  if (!::testing::Test::HasFailure()) remove_test_directory(directory);
}

// ---- record 0 of the volume against record 0 of a backup ---------------------------

struct RecordZeroCase {
  const char* what;
  // The two sides are not interchangeable: a damaged record here gives no difference, while the
  // same damage in the file is named.
  Bytes on_volume;
  Bytes in_file;
  // A null pointer also stands for a comparison that cannot be made, as when the file or the
  // volume's head ends inside the record.
  const char* difference;  // none: the file's record 0 passes
};

Bytes with_le64(Bytes bytes, std::size_t offset, std::uint64_t value) {
  fx::put_le64(bytes, offset, value);
  return bytes;
}

std::vector<RecordZeroCase> record_zero_cases() {
  // Its three $DATA sizes are 0, so the 8192 written by the size cases is a real change. Each case
  // alters a copy and names the one field it touched.
  const Bytes volume = mft_record(run_at(MFT));
  const std::size_t data = data_offset();
  // $STANDARD_INFORMATION is the first attribute; its value follows its
  // 24-byte header, the creation time first.
  const std::size_t created = FIRST_ATTRIBUTE + fx::RESIDENT_HEADER_BYTES;
  // The second LCN is relative to the first, so the runs are 4 clusters at 16 and 8 at 36. The
  // first run equals the volume's only one, so a comparison that stopped after it would miss the
  // difference. The case with the LCN in two bytes, 21 04 10 00, shows that the decoded runs
  // count, not their bytes.
  const Bytes two_runs = mft_record(joined(pair(4, 1, MFT, 1), joined(pair(8, 1, 20, 1), {0})));
  return {
      {"the same record", volume, volume, nullptr},
      {"the same record and more of the head", volume, joined(volume, Bytes(3072, 0)), nullptr},
      {"the same run, its LCN stored two bytes wide", volume,
       mft_record(joined(pair(4, 1, MFT, 2), {0})), nullptr},
      {"another LCN", volume, mft_record(run_at(MFT + 1)), "$DATA mapping pairs"},
      {"a second run in the file", volume, two_runs, "$DATA mapping pairs"},
      {"a second run on the volume", two_runs, volume, "$DATA mapping pairs"},
      {"another allocated size", volume, with_le64(volume, data + fx::ATTR_ALLOCATED_SIZE, 8192),
       "$DATA allocated size"},
      {"another data size", volume, with_le64(volume, data + fx::ATTR_DATA_SIZE, 8192),
       "$DATA data size"},
      {"another initialized size", volume,
       with_le64(volume, data + fx::ATTR_INITIALIZED_SIZE, 8192), "$DATA initialized size"},
      {"another creation time", volume, with_le64(volume, created, 1),
       "$STANDARD_INFORMATION creation time"},
      {"the file's fixup broken", volume, with_le16(volume, 1022, 0x0202), "update sequence"},
      {"random bytes in the file", volume, random_bytes(RECORD), "FILE signature"},
      {"a 512-byte record in the file", volume, joined(mft_record(run_at(MFT), 512), Bytes(512, 0)),
       "record size"},
      {"a run list in the file that does not end", volume,
       mft_record({static_cast<std::uint8_t>(0x81), 4}), "unnamed $DATA"},
      {"the file too short to hold the record", volume, cut(volume, 512), nullptr},
      // A damaged record 0 on the volume leaves the decision to the other
      // checks, whatever the file holds.
      {"the volume's fixup broken", with_le16(volume, 1022, 0x0202), random_bytes(RECORD), nullptr},
      {"the volume's record without FILE", random_bytes(RECORD), volume, nullptr},
      {"the volume's run list that does not decode",
       mft_record({static_cast<std::uint8_t>(0x10), 0}), volume, nullptr},
      {"the volume's head cut inside the record", cut(volume, 512), volume, nullptr},
  };
}

TEST(RecordZeroComparison, NamesTheFirstFieldThatDiffers) {
  for (const RecordZeroCase& comparison : record_zero_cases()) {
    SCOPED_TRACE(comparison.what);
    const char* difference =
        record_zero_difference(ByteView(comparison.on_volume.data(), comparison.on_volume.size()),
                               ByteView(comparison.in_file.data(), comparison.in_file.size()));
    // Compared as strings, because EXPECT_EQ on two char pointers compares addresses. A
    // std::string must not be built from a null pointer, so null becomes "none" on both sides.
    EXPECT_EQ(std::string(difference != nullptr ? difference : "none"),
              std::string(comparison.difference != nullptr ? comparison.difference : "none"));
  }
}

}  // namespace
