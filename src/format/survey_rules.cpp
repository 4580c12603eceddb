/*
 * Tests one MFT record against a table of rules and notes which kinds it shows. survey_record
 * undoes the fixup in scratch, walks the attribute chain once, and puts the attributes' places and
 * a summary of them in a SurveyedRecord that the rules share. Many rules ask the summary first and
 * look at the attributes only when it leaves the question open. A summary of all ones means that
 * nothing is known, so a record whose places were not kept gets the same answers by walking its
 * chain again.
 */
#include "survey_rules.h"

#include <array>
#include <cstring>

#include "attribute_walk.h"
#include "data_runs.h"
#include "ntfs_attributes.h"
#include "record_lookup.h"
#include "update_sequence.h"

namespace {

constexpr char BAD_SIGNATURE[] = "BAAD";  // a record a multi-sector transfer tore
constexpr std::size_t UTF16_UNIT_BYTES = 2;
// 0x7F is the DEL control code, so the printable range ends one before it.
constexpr std::uint16_t HIGHEST_ASCII = 0x7E;
constexpr std::uint16_t LOWEST_PRINTABLE = 0x20;
// The attributes of a record the survey keeps for its rules: more than a
// 4 KiB record holds (16 bytes at least each).
constexpr std::size_t KEPT_ATTRIBUTES = 256;

std::uint32_t type_of(ByteView attribute) {
  return load_le32(attribute, ATTRIBUTE_TYPE_AT);
}

// The bit of a type in SurveyedRecord::types_held; every type from 0x200
// on shares the last one.
constexpr std::uint32_t TYPE_BIT_SHIFT = 4;
constexpr std::uint32_t LAST_TYPE_BIT = 31;
// Type 0x80 gives index 8 and so bit 8. Type 0x1000 would give index 256, and a shift by more than
// 31 is undefined for a 32-bit word, hence the cap. Types that share a bit cost a needless walk
// but hide nothing, as the visitors compare the full type.
std::uint32_t type_bit(std::uint32_t type) {
  const std::uint32_t index = type >> TYPE_BIT_SHIFT;
  return std::uint32_t{1} << (index < LAST_TYPE_BIT ? index : LAST_TYPE_BIT);
}

// False only when the summary shows that the record holds no attribute of
// the type; the rules then skip their walk.
bool may_hold(const SurveyedRecord& record, std::uint32_t type) {
  return (record.types_held & type_bit(type)) != 0;
}

// Calls visit for each attribute of the record until it returns true; a
// broken chain ends the walk (the survey reports the record as damaged).
template <typename Visit>
bool any_attribute(const SurveyedRecord& record, Visit visit) {
  // Null means that the places were not kept, not that the record is empty: a record without
  // attributes has a pointer here and a count of 0.
  if (record.attributes != nullptr) {
    for (std::size_t index = 0; index < record.attribute_count; ++index) {
      const AttributePlace& place = record.attributes[index];
      if (visit(record.bytes.subspan(place.offset, place.length))) return true;
    }
    return false;
  }
  AttributeWalk walk{};
  if (!start_attribute_walk(record.bytes, walk)) return false;
  ByteView attribute;
  while (next_attribute(walk, attribute) == ATTRIBUTE_FOUND) {
    if (visit(attribute)) return true;
  }
  return false;
}

// The first attribute of the type in chain order decides, even when its value is empty; the
// visitor stops there and later ones are not looked at. An empty view also stands for no such
// attribute, so callers check the length before they trust a field.
ByteView first_value_of(const SurveyedRecord& record, std::uint32_t type) {
  if (!may_hold(record, type)) return {};
  ByteView value;
  any_attribute(record, [&](ByteView attribute) {
    if (type_of(attribute) != type) return false;
    value = resident_value(attribute);
    return true;
  });
  return value;
}

// The value of $STANDARD_INFORMATION, and its NTFS 3.0 part when it is long
// enough to hold one.
ByteView standard_information(const SurveyedRecord& record) {
  // survey_record fills this just before it runs the rules. A record built by volume_information
  // leaves it empty, so nothing on that path may depend on it.
  return record.standard_information;
}

// quota_charge, usn_stamp and security_in_secure all read their fields through here, so this one
// length test keeps a short NTFS 1.2 value from being taken for a longer one.
ByteView standard_information_v3(const SurveyedRecord& record) {
  const ByteView value = standard_information(record);
  return value.size() >= STANDARD_INFORMATION_V3_BYTES ? value : ByteView();
}

// Without a $STANDARD_INFORMATION the empty value is passed on unchecked, so load_le32 has to
// accept a view shorter than the field.
bool has_file_attribute(const SurveyedRecord& record, std::uint32_t bit) {
  return (load_le32(standard_information(record), FILE_ATTRIBUTES_IN_VALUE) & bit) != 0;
}

bool has_attribute_flag(const SurveyedRecord& record, std::uint16_t flag) {
  // flag may be a mask of several bits, and one of them is enough. flags_held is the OR over the
  // attributes, so no common bit rules them all out; the walk decides when flags_held is the
  // unknown 0xFFFF.
  if ((record.flags_held & flag) == 0) return false;
  return any_attribute(
      record, [&](ByteView attribute) { return (attribute_flags(attribute) & flag) != 0; });
}

bool has_type(const SurveyedRecord& record, std::uint32_t type) {
  if (!may_hold(record, type)) return false;
  return any_attribute(record, [&](ByteView attribute) { return type_of(attribute) == type; });
}

// True when a $FILE_NAME of the record spells the name.
bool is_named(const SurveyedRecord& record, const char* name) {
  return any_attribute(record, [&](ByteView attribute) {
    if (type_of(attribute) != AT_FILE_NAME) return false;
    const ByteView value = resident_value(attribute);
    const std::size_t units = load_le8(value, FILE_NAME_LENGTH_IN_VALUE);
    // The length is a count of UTF-16 units, at most 255 and so 510 bytes. It comes from the disk
    // and must be checked before subspan, which has undefined behaviour past the end of the view.
    if (!field_fits(value, FILE_NAME_UNITS_IN_VALUE, units * UTF16_UNIT_BYTES)) return false;
    return units_equal(value.subspan(FILE_NAME_UNITS_IN_VALUE, units * UTF16_UNIT_BYTES), name);
  });
}

// A non-resident attribute whose run list holds a hole.
bool has_hole(ByteView attribute) {
  DataRunCursor cursor{};
  if (!mapping_pairs_cursor(attribute, cursor)) return false;
  DataRun run{};
  // Any result but RUN_FOUND ends the loop, so a hole ahead of a run that cannot be read still
  // counts and one behind it does not.
  while (next_data_run(cursor, run) == RUN_FOUND) {
    if (is_hole(run)) return true;
  }
  return false;
}

// Declared here because volume_flags calls it, while the definition stands below the table where
// the unnamed namespace is opened again.
bool volume_information_of(const SurveyedRecord& record, std::uint8_t& major, std::uint8_t& minor,
                           std::uint16_t& flags);

// ---- the rules ---------------------------------------------------------------------

bool reparse_point(const SurveyedRecord& record, std::uint32_t& detail) {
  // Either sign is enough. When only the file attribute bit is set, detail keeps the 0 that
  // survey_record put there, so a tag of 0 can mean that this record holds no reparse attribute.
  const bool found =
      may_hold(record, AT_REPARSE_POINT) && any_attribute(record, [&](ByteView attribute) {
        if (type_of(attribute) != AT_REPARSE_POINT) return false;
        detail = load_le32(resident_value(attribute), REPARSE_TAG_IN_VALUE);
        return true;
      });
  return found || has_file_attribute(record, FILE_ATTRIBUTE_REPARSE_POINT);
}

bool encrypted(const SurveyedRecord& record, std::uint32_t&) {
  // The type alone does not prove encryption, since other features store logged streams too; the
  // name $EFS does.
  const bool efs =
      may_hold(record, AT_LOGGED_UTILITY_STREAM) && any_attribute(record, [](ByteView attribute) {
        return type_of(attribute) == AT_LOGGED_UTILITY_STREAM &&
               units_equal(attribute_name(attribute), "$EFS");
      });
  return efs || has_attribute_flag(record, ATTRIBUTE_ENCRYPTED) ||
         has_file_attribute(record, FILE_ATTRIBUTE_ENCRYPTED);
}

// A hole in a compressed attribute is how compression stores a unit that
// fits in fewer clusters; $BadClus's $Bad is one hole the size of the volume.
bool sparse(const SurveyedRecord& record, std::uint32_t&) {
  // Only a non-resident attribute has a run list, so a record whose attributes are all resident
  // needs no walk.
  const bool hole = record.non_resident_held && any_attribute(record, [&](ByteView attribute) {
                      if ((attribute_flags(attribute) & ATTRIBUTE_COMPRESSION_MASK) != 0)
                        return false;
                      if (record.number == BAD_CLUSTERS_RECORD &&
                          units_equal(attribute_name(attribute), "$Bad")) {
                        return false;
                      }
                      return has_hole(attribute);
                    });
  // The two exceptions above concern holes alone: a compressed attribute that also carries the
  // sparse flag is still found here.
  return hole || has_attribute_flag(record, ATTRIBUTE_SPARSE) ||
         has_file_attribute(record, FILE_ATTRIBUTE_SPARSE);
}

// NT 4 used the type for $VOLUME_VERSION; only an object id's sizes count.
bool object_id(const SurveyedRecord& record, std::uint32_t&) {
  return may_hold(record, AT_OBJECT_ID) && any_attribute(record, [](ByteView attribute) {
           if (type_of(attribute) != AT_OBJECT_ID) return false;
           const std::size_t length = resident_value(attribute).size();
           return length == OBJECT_ID_BYTES || length == OBJECT_ID_WITH_BIRTH_IDS_BYTES;
         });
}

bool quota_charge(const SurveyedRecord& record, std::uint32_t& detail) {
  const ByteView value = standard_information_v3(record);
  // The owner id is reported even when the charge alone makes the rule apply, so a finding can
  // carry the detail 0.
  detail = load_le32(value, OWNER_ID_IN_VALUE);
  return detail != 0 || load_le64(value, QUOTA_CHARGED_IN_VALUE) != 0;
}

bool usn_stamp(const SurveyedRecord& record, std::uint32_t&) {
  return load_le64(standard_information_v3(record), USN_IN_VALUE) != 0;
}

bool secure(const SurveyedRecord& record, std::uint32_t&) {
  // The number is not enough: on NTFS 1.2 record 9 is $Quota, so the name has to agree.
  return record.number == SECURE_RECORD && is_named(record, "$Secure");
}

bool extend(const SurveyedRecord& record, std::uint32_t&) {
  return record.number == EXTEND_RECORD && is_named(record, "$Extend");
}

bool extend_file(const SurveyedRecord& record, std::uint32_t&) {
  // The parent reference holds a sequence number above the record number. Masking it off turns
  // 0x000B00000000000B into 11, the record of $Extend, whatever its sequence number is.
  return any_attribute(record, [](ByteView attribute) {
    return type_of(attribute) == AT_FILE_NAME &&
           (load_le64(resident_value(attribute), PARENT_REFERENCE_IN_VALUE) &
            FILE_REFERENCE_RECORD_MASK) == EXTEND_RECORD;
  });
}

bool record_flags(const SurveyedRecord& record, std::uint32_t& detail) {
  // Only the two bits of interest stay in the detail: flags of 0x000D, which include the in-use
  // bit 0x0001, give 0x000C.
  detail = load_le16(record.bytes, RECORD_FLAGS_AT) & (RECORD_IN_EXTEND | RECORD_IS_VIEW_INDEX);
  return detail != 0;
}

bool view_index(const SurveyedRecord& record, std::uint32_t& detail) {
  return may_hold(record, AT_INDEX_ROOT) && any_attribute(record, [&](ByteView attribute) {
           if (type_of(attribute) != AT_INDEX_ROOT) return false;
           const ByteView value = resident_value(attribute);
           if (!field_fits(value, COLLATION_RULE_IN_VALUE, sizeof(std::uint32_t))) return false;
           // Written before the test, so it may hold a rule that did not match. That does no harm:
           // survey_record drops the detail when the rule returns false, and on a match the walk
           // stops with the matching value in place.
           detail = load_le32(value, COLLATION_RULE_IN_VALUE);
           // An indexed type of 0 means that the keys are not an attribute of files, as they are
           // in a directory's index of $FILE_NAME. The collation range is a second, independent
           // sign.
           return load_le32(value, INDEXED_TYPE_IN_VALUE) == 0 ||
                  (detail >= FIRST_VIEW_COLLATION && detail <= LAST_VIEW_COLLATION);
         });
}

bool security_in_secure(const SurveyedRecord& record, std::uint32_t& detail) {
  detail = load_le32(standard_information_v3(record), SECURITY_ID_IN_VALUE);
  // A record that has both an id and a descriptor of its own is not counted, as its security does
  // not depend on $Secure.
  return detail != 0 && !has_type(record, AT_SECURITY_DESCRIPTOR);
}

bool volume_flags(const SurveyedRecord& record, std::uint32_t& detail) {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint16_t flags = 0;
  // The detail carries the whole flags word, the dirty bit included, while the test below looks
  // only at the NTFS 3.0 bits. The record number is not checked; holding a $VOLUME_INFORMATION is
  // what counts.
  detail = volume_information_of(record, major, minor, flags) ? flags : 0;
  return (detail & VOLUME_FLAGS_OF_NTFS3) != 0;
}

bool compressed(const SurveyedRecord& record, std::uint32_t&) {
  return has_attribute_flag(record, ATTRIBUTE_COMPRESSION_MASK) ||
         has_file_attribute(record, FILE_ATTRIBUTE_COMPRESSED);
}

bool named_stream(const SurveyedRecord& record, std::uint32_t&) {
  // The unnamed $DATA is the file's ordinary contents, so the summary of named attributes is asked
  // and not types_held, which nearly every file would pass.
  if ((record.named_types_held & type_bit(AT_DATA)) == 0) return false;
  return any_attribute(record, [](ByteView attribute) {
    return type_of(attribute) == AT_DATA && attribute_name_length(attribute) != 0;
  });
}

// Names in more than one directory entry; a DOS name is the short form of
// another name of the same entry. The detail is the count of this record's
// names: a file spread over records (an extension record, or a base record
// with an attribute list) shows its names record by record, and the survey
// adds them up for the base record.
bool hard_links(const SurveyedRecord& record, std::uint32_t& detail) {
  // An unknown count is SIZE_MAX, which passes this test and the next, so the walk below then does
  // the counting.
  if (record.file_names_held == 0) return false;
  const bool spread =
      load_le64(record.bytes, RECORD_BASE_REFERENCE_AT) != 0 || has_type(record, AT_ATTRIBUTE_LIST);
  // One name in a record of its own is no link.
  if (record.file_names_held < 2 && !spread) return false;
  // The visitor returns false each time so that every name is counted. It adds to the caller's
  // detail, which must therefore be 0 on entry.
  any_attribute(record, [&](ByteView attribute) {
    if (type_of(attribute) == AT_FILE_NAME &&
        load_le8(resident_value(attribute), FILE_NAME_NAMESPACE_IN_VALUE) != FILE_NAME_DOS) {
      ++detail;
    }
    return false;
  });
  // A long name with its DOS name gives file_names_held 2 but a count of 1, so an unspread record
  // shows no link; two long names give 2 and do. In a spread record even 1 is reported, because
  // the other names may lie in other records and only the sum tells.
  return spread ? detail != 0 : detail > 1;
}

bool extended_attributes(const SurveyedRecord& record, std::uint32_t&) {
  return has_type(record, AT_EA) || has_type(record, AT_EA_INFORMATION);
}

bool attribute_list(const SurveyedRecord& record, std::uint32_t&) {
  return has_type(record, AT_ATTRIBUTE_LIST);
}

// A row with a null detail name has a test that leaves detail untouched. The 18 kinds each take
// one bit of the 32-bit RecordSurvey::found, which limits how far the table can grow.
constexpr std::array<SurveyRule, FINDING_KINDS> RULES = {{
    {FINDING_REPARSE_POINT, GROUP_NT4_CANNOT_USE, "reparse-point", "reparse points", "tag",
     reparse_point},
    {FINDING_ENCRYPTED, GROUP_NT4_CANNOT_USE, "encrypted", "encrypted (EFS)", nullptr, encrypted},
    {FINDING_SPARSE, GROUP_NT4_CANNOT_USE, "sparse", "sparse files", nullptr, sparse},
    {FINDING_OBJECT_ID, GROUP_NT4_CANNOT_USE, "object-id", "object ids", nullptr, object_id},
    {FINDING_QUOTA_CHARGE, GROUP_NT4_CANNOT_USE, "quota-charge", "quota charges", "owner id",
     quota_charge},
    {FINDING_USN_STAMP, GROUP_NT4_CANNOT_USE, "usn-stamp", "change journal stamps", nullptr,
     usn_stamp},
    {FINDING_SECURE, GROUP_WINDOWS_2000, "secure", "$Secure (record 9)", nullptr, secure},
    {FINDING_EXTEND, GROUP_WINDOWS_2000, "extend", "$Extend (record 11)", nullptr, extend},
    {FINDING_EXTEND_FILE, GROUP_WINDOWS_2000, "extend-file", "files of $Extend", nullptr,
     extend_file},
    {FINDING_RECORD_FLAGS, GROUP_WINDOWS_2000, "record-flags", "record flags 0x0004/0x0008",
     "flags", record_flags},
    {FINDING_VIEW_INDEX, GROUP_WINDOWS_2000, "view-index", "view indexes", "collation", view_index},
    {FINDING_SECURITY_IN_SECURE, GROUP_WINDOWS_2000, "security-in-secure",
     "security kept only in $Secure", "security id", security_in_secure},
    {FINDING_VOLUME_FLAGS, GROUP_WINDOWS_2000, "volume-flags", "volume flags above 0x0008", "flags",
     volume_flags},
    {FINDING_COMPRESSED, GROUP_NT4_CAN_USE, "compressed", "compressed", nullptr, compressed},
    {FINDING_NAMED_STREAM, GROUP_NT4_CAN_USE, "named-stream", "named streams", nullptr,
     named_stream},
    {FINDING_HARD_LINKS, GROUP_NT4_CAN_USE, "hard-links", "hard links", "names", hard_links},
    {FINDING_EXTENDED_ATTRIBUTES, GROUP_NT4_CAN_USE, "extended-attributes", "extended attributes",
     nullptr, extended_attributes},
    {FINDING_ATTRIBUTE_LIST, GROUP_NT4_CAN_USE, "attribute-list", "attribute lists", nullptr,
     attribute_list},
}};

// rule_of uses the kind as an index, so a row out of place would answer for another kind. A
// forgotten row is caught at compile time too: the array's last element would then be zeroed and
// have kind 0.
constexpr bool rules_in_kind_order() {
  for (std::size_t index = 0; index < RULES.size(); ++index) {
    if (RULES[index].kind != static_cast<FindingKind>(index)) return false;
  }
  return true;
}
static_assert(rules_in_kind_order());

// The name of a $FILE_NAME value, as ASCII.
void copy_name(ByteView value, char* name) {
  const std::size_t units = load_le8(value, FILE_NAME_LENGTH_IN_VALUE);
  std::size_t copied = 0;
  // One byte stays reserved for the terminator, so a longer name is cut at FILE_NAME_TEXT_BYTES -
  // 1 characters.
  for (; copied < units && copied + 1 < FILE_NAME_TEXT_BYTES; ++copied) {
    const std::size_t at = FILE_NAME_UNITS_IN_VALUE + copied * UTF16_UNIT_BYTES;
    // The length byte can promise more than the value holds; the units that are there are kept.
    if (!field_fits(value, at, UTF16_UNIT_BYTES)) break;
    const std::uint16_t unit = load_le16(value, at);
    // Works unit by unit, so a character stored as a surrogate pair becomes two question marks.
    name[copied] =
        unit >= LOWEST_PRINTABLE && unit <= HIGHEST_ASCII ? static_cast<char>(unit) : '?';
  }
  name[copied] = '\0';
}

// The record's name and parent for the path table: the first name that is
// not the DOS one, else the DOS one.
void note_name(const SurveyedRecord& record, RecordSurvey& survey) {
  bool long_name = false;
  any_attribute(record, [&](ByteView attribute) {
    if (type_of(attribute) != AT_FILE_NAME) return false;
    const ByteView value = resident_value(attribute);
    if (!field_fits(value, FILE_NAME_UNITS_IN_VALUE, 0)) return false;
    long_name = load_le8(value, FILE_NAME_NAMESPACE_IN_VALUE) != FILE_NAME_DOS;
    survey.has_name = true;
    survey.parent = load_le64(value, PARENT_REFERENCE_IN_VALUE) & FILE_REFERENCE_RECORD_MASK;
    copy_name(value, survey.name);
    // A DOS name is noted but does not end the walk, so a long name after it overwrites parent and
    // text; the first long name stops the walk. With DOS names alone, the last one noted stays.
    return long_name;
  });
}

}  // namespace

std::span<const SurveyRule> survey_rules() {
  return RULES;
}

// kind must be below FINDING_KINDS, which is the count and not a row; the index is not checked.
const SurveyRule& rule_of(FindingKind kind) {
  return RULES[static_cast<std::size_t>(kind)];
}

bool volume_information(ByteView record, std::uint8_t& major, std::uint8_t& minor,
                        std::uint16_t& flags) {
  // No walk has been made here, so the places are null and the summary is all ones: may_hold then
  // rules nothing out and the chain itself is walked. The record number only fills its field, as
  // volume_information_of does not read it.
  return volume_information_of({record,
                                VOLUME_RECORD,
                                nullptr,
                                0,
                                {},
                                ~std::uint32_t{0},
                                0xFFFF,
                                true,
                                ~std::uint32_t{0},
                                SIZE_MAX},
                               major, minor, flags);
}

namespace {

bool volume_information_of(const SurveyedRecord& record, std::uint8_t& major, std::uint8_t& minor,
                           std::uint16_t& flags) {
  const ByteView value = first_value_of(record, AT_VOLUME_INFORMATION);
  // Covers both a missing attribute and one too short for the flags, the last field read. The
  // outputs are left untouched on false.
  if (!field_fits(value, VOLUME_FLAGS_IN_VALUE, sizeof(std::uint16_t))) return false;
  major = load_le8(value, VOLUME_MAJOR_VERSION_IN_VALUE);
  minor = load_le8(value, VOLUME_MINOR_VERSION_IN_VALUE);
  flags = load_le16(value, VOLUME_FLAGS_IN_VALUE);
  return true;
}

}  // namespace

// Goes from the signature through the fixup, the in-use flag and the attribute chain to the rules,
// and returns at the first step that settles the state. The detail entries of kinds not found keep
// whatever they held, so found must be read before detail.
void survey_record(ByteView stored, std::uint64_t number, std::span<std::uint8_t> scratch,
                   RecordSurvey& survey) {
  // Every field but the details, which are set for the kinds found.
  survey.state = RECORD_FREE;
  survey.base = number;
  survey.is_directory = false;
  survey.has_name = false;
  survey.parent = 0;
  survey.name[0] = '\0';
  survey.found = 0;
  if (!has_file_signature(stored)) {
    // The length is checked first because memcmp reads all the signature's bytes.
    const bool torn = field_fits(stored, 0, FILE_SIGNATURE_BYTES) &&
                      std::memcmp(stored.data(), BAD_SIGNATURE, FILE_SIGNATURE_BYTES) == 0;
    survey.state = torn ? RECORD_DAMAGED : RECORD_FREE;
    return;
  }
  // Damaged until shown otherwise: the early returns below for a failed fixup or a broken chain
  // rely on this value.
  survey.state = RECORD_DAMAGED;
  // The scratch size comes first because undo_fixup writes as many bytes as the stored record has
  // and does not check the room itself. The record's own size must then match the slot's exactly.
  if (scratch.size() < stored.size() ||
      load_le32(stored, RECORD_BYTES_ALLOCATED_AT) != stored.size() ||
      !undo_fixup(stored, scratch)) {
    return;
  }
  SurveyedRecord record{ByteView(scratch.data(), stored.size()),
                        number,
                        nullptr,
                        0,
                        {},
                        ~std::uint32_t{0},
                        0xFFFF,
                        true,
                        ~std::uint32_t{0},
                        SIZE_MAX};
  const std::uint16_t flags = load_le16(record.bytes, RECORD_FLAGS_AT);
  // A deleted file's record keeps its FILE signature and loses only this flag. It counts as free
  // before its chain is looked at, so leftover attributes cannot make it damaged.
  if ((flags & RECORD_IN_USE) == 0) {
    survey.state = RECORD_FREE;
    return;
  }
  // The chain once, for all the rules; a chain that breaks makes the
  // record damaged.
  // Left unset but for the places the walk fills.
  AttributePlace attributes[KEPT_ATTRIBUTES];
  std::size_t count = 0;
  AttributeWalk walk{};
  if (!start_attribute_walk(record.bytes, walk)) return;
  ByteView attribute;
  AttributeStep step = ATTRIBUTE_FOUND;
  bool kept = true;
  while ((step = next_attribute(walk, attribute)) == ATTRIBUTE_FOUND) {
    // A chain with more attributes than fit is still walked to its end, since only the end shows
    // that it is whole. The places are then given up altogether, as a partial list would hide
    // attributes from the rules.
    if (count == KEPT_ATTRIBUTES) kept = false;
    if (kept) {
      // The attribute views point into the record's bytes, so the difference of the pointers is
      // the offset in the record.
      attributes[count++] = {static_cast<std::uint32_t>(attribute.data() - record.bytes.data()),
                             static_cast<std::uint32_t>(attribute.size())};
    }
  }
  if (step != ATTRIBUTE_CHAIN_END) return;
  if (kept) {
    // Points at a local array, so the record must not be kept by a rule after this call.
    record.attributes = attributes;
    record.attribute_count = count;
    // The unknown values give way to zeros only here, where the whole chain is at hand. Clearing
    // them without filling them in would make may_hold deny attributes that exist.
    record.types_held = 0;
    record.flags_held = 0;
    record.non_resident_held = false;
    record.named_types_held = 0;
    record.file_names_held = 0;
    for (std::size_t index = 0; index < count; ++index) {
      const ByteView held =
          record.bytes.subspan(attributes[index].offset, attributes[index].length);
      const std::uint32_t type = type_of(held);
      record.types_held |= type_bit(type);
      if (attribute_name_length(held) != 0) record.named_types_held |= type_bit(type);
      if (type == AT_FILE_NAME) ++record.file_names_held;
      // The OR is done in int, so the cast brings it back to the field's 16 bits.
      record.flags_held = static_cast<std::uint16_t>(record.flags_held | attribute_flags(held));
      record.non_resident_held = record.non_resident_held || is_non_resident(held);
    }
  }
  note_name(record, survey);
  survey.state = RECORD_SURVEYED;
  // Has to come before the rules run, since they read the file attributes and the NTFS 3.0 fields
  // from this view.
  record.standard_information = first_value_of(record, AT_STANDARD_INFORMATION);
  survey.is_directory = (flags & RECORD_IS_DIRECTORY) != 0;
  // An extension record of $MFT refers to record 0 by its sequence number.
  const std::uint64_t base = load_le64(record.bytes, RECORD_BASE_REFERENCE_AT);
  // The whole reference is tested, not the masked number: 0x0001000000000000 is not zero, yet its
  // record number is 0, which is the right base. A reference of zero marks a base record, which
  // keeps its own number.
  if (base != 0) survey.base = base & FILE_REFERENCE_RECORD_MASK;
  for (const SurveyRule& rule : RULES) {
    // Fresh for each rule, as hard_links counts up from it and other rules may leave it alone.
    std::uint32_t detail = 0;
    if (rule.applies(record, detail)) {
      // FINDING_SPARSE is 2, so it sets 0x4.
      survey.found |= std::uint32_t{1} << rule.kind;
      survey.detail[rule.kind] = detail;
    }
  }
}
