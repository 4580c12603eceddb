// The survey's rules, one record at a time, in-process: each row is a
// record built to hold one trait, and the kinds the survey must find in
// it, no more and no fewer. Then the pure parts beneath them: the run list
// with its two ways of writing a hole, the attribute list, the record size
// from the boot sector, and the states a stored record can be in.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attribute_list.h"
#include "data_runs.h"
#include "mft_extents.h"
#include "survey_records.h"
#include "survey_rules.h"

namespace {

using namespace survey_records;

std::uint32_t bits(std::initializer_list<FindingKind> kinds) {
  std::uint32_t mask = 0;
  for (const FindingKind kind : kinds) mask |= std::uint32_t{1} << kind;
  return mask;
}

RecordSurvey surveyed(const Bytes& stored, std::uint64_t number) {
  std::vector<std::uint8_t> scratch(stored.size());
  RecordSurvey survey;
  survey_record(stored, number, scratch, survey);
  return survey;
}

// A user file's record: a 48-byte $STANDARD_INFORMATION, its name, and the
// attributes of the case.
Bytes user_file(std::vector<Bytes> attributes, const Bytes& information = standard_information()) {
  attributes.insert(attributes.begin(), file_name("file"));
  attributes.insert(attributes.begin(), information);
  return record(attributes);
}

// An $INDEX_ROOT value: the indexed type, the collation rule, the index
// block's size and clusters, and an empty index header.
Bytes joined_index_root(std::uint32_t indexed_type, std::uint32_t collation) {
  Bytes value = le(indexed_type, 4);
  for (const Bytes& part :
       {le(collation, 4), le(4096, 4), le(1, 4), le(16, 4), le(16, 4), le(16, 4), le(0, 4)}) {
    value.insert(value.end(), part.begin(), part.end());
  }
  return value;
}

const Bytes FOUR_CLUSTERS_AT_100 = {0x21, 0x04, 0x64, 0x00, 0x00};
const Bytes HOLE_WITHOUT_LCN = {0x21, 0x04, 0x64, 0x00, 0x01, 0x04, 0x00};
const Bytes HOLE_AS_LCN_MINUS_ONE = {0x11, 0x04, 0xFF, 0x00};

struct RuleCase {
  const char* name;
  std::uint64_t number;
  Bytes stored;
  std::uint32_t expected;
  std::uint32_t detail_kind_value = 0;  // the detail of the first expected kind, when not 0
};

std::vector<RuleCase> rule_cases() {
  return {
      // Controls: what NT 4 has too, and a plain file.
      {"plain_file", 40, user_file({resident(0x80, {1, 2, 3})}), 0},
      {"non_resident_data", 40, user_file({non_resident(0x80, FOUR_CLUSTERS_AT_100)}), 0},
      {"named_stream", 40, user_file({resident(0x80, {}), resident(0x80, {1}, "stream")}),
       bits({FINDING_NAMED_STREAM})},
      {"compressed_with_holes", 40, user_file({non_resident(0x80, HOLE_WITHOUT_LCN, "", 0x0001)}),
       bits({FINDING_COMPRESSED})},
      {"two_long_names", 40, user_file({file_name("other"), resident(0x80, {})}),
       bits({FINDING_HARD_LINKS}), 2},
      {"long_and_dos_name_is_one_link", 40,
       user_file({file_name("FILE~1", 5, 2), resident(0x80, {})}), 0},
      {"extended_attributes", 40, user_file({resident(0xD0, le(0, 8)), resident(0xE0, le(0, 8))}),
       bits({FINDING_EXTENDED_ATTRIBUTES})},
      // A file spread over records counts its names record by record; the
      // tally adds them up.
      {"attribute_list", 40, user_file({resident(0x20, le(0, 32))}),
       bits({FINDING_HARD_LINKS, FINDING_ATTRIBUTE_LIST}), 1},
      {"name_in_an_extension_record", 41, record({file_name("more"), resident(0x80, {})}, 1, 40),
       bits({FINDING_HARD_LINKS}), 1},
      {"dos_name_in_an_extension_record", 41, record({file_name("MORE~1", 5, 2)}, 1, 40), 0},
      {"nt4_volume_version_is_no_object_id", 40, user_file({resident(0x40, le(0, 8))}), 0},
      {"short_information_reads_no_quota", 40, user_file({}, standard_information(0, false)), 0},
      // What NT 4 cannot use.
      {"reparse_point", 40, user_file({resident(0xC0, le(0xA000000C, 8))}),
       bits({FINDING_REPARSE_POINT}), 0xA000000C},
      {"reparse_file_attribute", 40, user_file({}, standard_information(0x400)),
       bits({FINDING_REPARSE_POINT})},
      {"efs_stream", 40, user_file({resident(0x80, {}), resident(0x100, le(0, 16), "$EFS")}),
       bits({FINDING_ENCRYPTED})},
      {"encrypted_attribute_flag", 40,
       user_file({non_resident(0x80, FOUR_CLUSTERS_AT_100, "", 0x4000)}),
       bits({FINDING_ENCRYPTED})},
      {"sparse_attribute_flag", 40,
       user_file({non_resident(0x80, FOUR_CLUSTERS_AT_100, "", 0x8000)}), bits({FINDING_SPARSE})},
      {"sparse_file_attribute", 40, user_file({}, standard_information(0x200)),
       bits({FINDING_SPARSE})},
      {"hole_without_lcn", 40, user_file({non_resident(0x80, HOLE_WITHOUT_LCN)}),
       bits({FINDING_SPARSE})},
      {"hole_as_lcn_minus_one", 40, user_file({non_resident(0x80, HOLE_AS_LCN_MINUS_ONE)}),
       bits({FINDING_SPARSE})},
      {"bad_clusters_hole", 8,
       record({standard_information(), file_name("$BadClus"), resident(0x80, {}),
               non_resident(0x80, {0x01, 0x40, 0x00}, "$Bad")}),
       bits({FINDING_NAMED_STREAM})},
      {"object_id", 40, user_file({resident(0x40, le(0, 16))}), bits({FINDING_OBJECT_ID})},
      {"object_id_with_birth_ids", 40, user_file({resident(0x40, Bytes(64, 0))}),
       bits({FINDING_OBJECT_ID})},
      {"quota_charged", 40, user_file({}, standard_information(0, true, 0, 0, 4096)),
       bits({FINDING_QUOTA_CHARGE})},
      {"quota_owner", 40,
       user_file({resident(0x50, le(0, 20))}, standard_information(0, true, 0x105)),
       bits({FINDING_QUOTA_CHARGE}), 0x105},
      {"usn_stamp", 40,
       user_file({resident(0x50, le(0, 20))}, standard_information(0, true, 0, 0, 0, 0x1234)),
       bits({FINDING_USN_STAMP})},
      // Windows 2000's own.
      {"security_in_secure", 40, user_file({}, standard_information(0, true, 0, 0x102)),
       bits({FINDING_SECURITY_IN_SECURE}), 0x102},
      {"security_id_beside_descriptor", 40,
       user_file({resident(0x50, le(0, 20))}, standard_information(0, true, 0, 0x102)), 0},
      {"secure", 9, record({standard_information(), file_name("$Secure")}), bits({FINDING_SECURE})},
      {"nt4_quota_file_in_record_9", 9, record({standard_information(), file_name("$Quota")}), 0},
      {"extend", 11, record({standard_information(), file_name("$Extend")}, 3),
       bits({FINDING_EXTEND})},
      {"file_of_extend", 30,
       record({standard_information(), file_name("$UsnJrnl", 11),
               non_resident(0x80, HOLE_WITHOUT_LCN, "$J", 0x8000)}),
       bits({FINDING_EXTEND_FILE, FINDING_SPARSE, FINDING_NAMED_STREAM})},
      {"record_flags", 30, record({standard_information(), file_name("$Quota", 11)}, 0x000D),
       bits({FINDING_EXTEND_FILE, FINDING_RECORD_FLAGS})},
      {"view_index", 40, user_file({resident(0x90, joined_index_root(0, 0x10))}),
       bits({FINDING_VIEW_INDEX}), 0x10},
      {"file_name_index_is_no_view", 40, user_file({resident(0x90, joined_index_root(0x30, 1))}),
       0},
      {"volume_flags", 3,
       record({standard_information(), file_name("$Volume"),
               resident(0x70, {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x18, 0})}),
       bits({FINDING_VOLUME_FLAGS}), 0x18},
      {"volume_mounted_on_nt4_only", 3,
       record({standard_information(), file_name("$Volume"),
               resident(0x70, {0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x08, 0})}),
       0},
      // Past the first sector: the walk covers the whole record.
      {"object_id_past_byte_512", 40,
       user_file({resident(0x80, Bytes(520, 0x41), "padding"), resident(0x40, le(0, 16))}),
       bits({FINDING_NAMED_STREAM, FINDING_OBJECT_ID})},
      // An extension record: its findings count for its base.
      {"extension_record", 41, record({resident(0xC0, le(0xA0000003, 8))}, 1, 40),
       bits({FINDING_REPARSE_POINT}), 0xA0000003},
  };
}

class SurveyRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(SurveyRule, FindsExactlyItsKinds) {
  const RuleCase& rule = GetParam();
  const RecordSurvey survey = surveyed(rule.stored, rule.number);
  ASSERT_EQ(survey.state, RECORD_SURVEYED);
  EXPECT_EQ(survey.found, rule.expected);
  if (rule.detail_kind_value != 0) {
    int first = 0;
    while ((rule.expected >> first & 1) == 0) ++first;
    EXPECT_EQ(survey.detail[first], rule.detail_kind_value);
  }
  EXPECT_EQ(survey.base, rule.number == 41 ? 40u : rule.number);
}

INSTANTIATE_TEST_SUITE_P(Table, SurveyRule, ::testing::ValuesIn(rule_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(SurveyRecordState, FreeDamagedAndNamed) {
  Bytes torn = user_file({});
  torn[1022] ^= 0xFF;  // the second sector's update sequence number
  EXPECT_EQ(surveyed(torn, 40).state, RECORD_DAMAGED);
  Bytes bad = user_file({});
  std::copy_n("BAAD", 4, bad.begin());
  EXPECT_EQ(surveyed(bad, 40).state, RECORD_DAMAGED);
  EXPECT_EQ(surveyed(Bytes(1024, 0), 40).state, RECORD_FREE);
  EXPECT_EQ(surveyed(record({standard_information(0x400)}, 0), 40).state, RECORD_FREE);
  Bytes broken = user_file({});
  broken[48 + 4] = 4;  // the first attribute's length below a header's
  EXPECT_EQ(surveyed(broken, 40).state, RECORD_DAMAGED);

  const RecordSurvey named = surveyed(
      record({standard_information(), file_name("A~1", 77, 2), file_name("along", 77)}), 40);
  EXPECT_TRUE(named.has_name);
  EXPECT_EQ(named.parent, 77u);
  EXPECT_STREQ(named.name, "along");
}

TEST(SurveyRunList, HolesInBothForms) {
  const Bytes attribute = non_resident(
      0x80, {0x21, 0x04, 0x64, 0x00, 0x01, 0x02, 0x11, 0x03, 0xFF, 0x11, 0x01, 0x10, 0x00});
  DataRunCursor cursor{};
  ASSERT_TRUE(data_run_cursor(attribute, cursor));
  struct Expected {
    std::uint64_t length;
    std::int64_t lcn;
    bool hole;
  };
  // A pair without LCN bytes is a hole; a delta of -1 moves one cluster
  // back, and only an LCN that reads -1 is a hole (below).
  for (const Expected expected : {Expected{4, 100, false}, Expected{2, 0, true},
                                  Expected{3, 99, false}, Expected{1, 115, false}}) {
    DataRun run{};
    ASSERT_EQ(next_data_run(cursor, run), RUN_FOUND);
    EXPECT_EQ(run.length, expected.length);
    EXPECT_EQ(is_hole(run), expected.hole);
    if (!expected.hole) {
      EXPECT_EQ(run.lcn, expected.lcn);
    }
  }
  DataRun run{};
  EXPECT_EQ(next_data_run(cursor, run), RUN_LIST_END);

  GrowingArray<MftExtent> extents;
  EXPECT_TRUE(append_mft_extents(non_resident(0x80, HOLE_AS_LCN_MINUS_ONE), extents));
  ASSERT_EQ(extents.count, 1u);
  EXPECT_TRUE(extents.items[0].hole);
  // A later piece must continue where the extents end.
  EXPECT_FALSE(append_mft_extents(non_resident(0x80, FOUR_CLUSTERS_AT_100, "", 0, 5), extents));
  EXPECT_TRUE(append_mft_extents(non_resident(0x80, FOUR_CLUSTERS_AT_100, "", 0, 4), extents));
  EXPECT_EQ(mapped_clusters(extents), 8u);
  release_items(extents);
}

TEST(SurveyAttributeList, EntriesAndDamage) {
  Bytes entry(32, 0);
  entry[0] = 0x80;
  entry[4] = 32;
  entry[8] = 9;    // lowest VCN
  entry[16] = 20;  // record 20
  entry[22] = 1;   // its sequence number, in the reference's high bits
  Bytes list = entry;
  list.insert(list.end(), entry.begin(), entry.end());
  AttributeListCursor cursor{list, 0};
  AttributeListEntry found{};
  ASSERT_EQ(next_list_entry(cursor, found), LIST_ENTRY_FOUND);
  EXPECT_EQ(found.type, 0x80u);
  EXPECT_EQ(found.lowest_vcn, 9u);
  EXPECT_EQ(found.record, 20u);
  EXPECT_EQ(next_list_entry(cursor, found), LIST_ENTRY_FOUND);
  EXPECT_EQ(next_list_entry(cursor, found), LIST_END);
  list[32 + 4] = 200;  // the second entry runs past the list
  cursor = {list, 0};
  EXPECT_EQ(next_list_entry(cursor, found), LIST_ENTRY_FOUND);
  EXPECT_EQ(next_list_entry(cursor, found), LIST_MALFORMED);
}

TEST(SurveyRecordSize, FromTheBootSectorCode) {
  EXPECT_EQ(mft_record_bytes(0xF6, 4096), 1024u);
  EXPECT_EQ(mft_record_bytes(0xFFFFFFF6, 4096), 1024u);
  EXPECT_EQ(mft_record_bytes(0xF4, 512), 4096u);
  EXPECT_EQ(mft_record_bytes(2, 512), 1024u);
  EXPECT_EQ(mft_record_bytes(1, 4096), 4096u);
  EXPECT_EQ(mft_record_bytes(0, 4096), 0u);
  EXPECT_EQ(mft_record_bytes(0xF8, 4096), 0u);  // 256 bytes
  EXPECT_EQ(mft_record_bytes(3, 512), 0u);      // not a power of two
  EXPECT_EQ(mft_record_bytes(0x81, 4096), 0u);
}

}  // namespace
