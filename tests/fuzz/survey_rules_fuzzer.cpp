// Arbitrary stored records through the survey of one record: the fixup,
// the whole-record attribute walk and every rule of the table.
//
// Input: the record number, 8 bytes little-endian, then the stored record
// (any length). The record is copied into a buffer of its exact size, so a
// read past its end meets AddressSanitizer.
//
// Besides the sanitizers: the survey gives the same answer whatever the scratch held before (it
// reads only what it copied there); only the table's kinds are found, and only in a record in use;
// the name is terminated inside its buffer; the base is the record itself unless the header names
// another.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "survey_rules.h"

namespace {

constexpr std::size_t HEADER_BYTES = 8;
constexpr std::size_t LARGEST_RECORD = 65536;

void check(bool promise) {
  if (!promise) std::abort();
}

bool same_details(const RecordSurvey& first, const RecordSurvey& second) {
  for (int kind = 0; kind < FINDING_KINDS; ++kind) {
    if ((first.found >> kind & 1) != 0 && first.detail[kind] != second.detail[kind]) return false;
  }
  return true;
}

bool same(const RecordSurvey& first, const RecordSurvey& second) {
  return first.state == second.state && first.base == second.base &&
         first.is_directory == second.is_directory && first.has_name == second.has_name &&
         first.parent == second.parent && std::strcmp(first.name, second.name) == 0 &&
         first.found == second.found && same_details(first, second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < HEADER_BYTES || size - HEADER_BYTES > LARGEST_RECORD) return 0;
  std::uint64_t number = 0;
  for (std::size_t index = HEADER_BYTES; index-- > 0;) number = number << 8 | data[index];
  const std::vector<std::uint8_t> stored(data + HEADER_BYTES, data + size);

  std::vector<std::uint8_t> zeros(stored.size(), 0x00);
  std::vector<std::uint8_t> ones(stored.size(), 0xFF);
  RecordSurvey first;
  RecordSurvey second;
  survey_record(stored, number, zeros, first);
  survey_record(stored, number, ones, second);
  check(same(first, second));
  // Undone where it was read, as the walk has it: the same survey.
  std::vector<std::uint8_t> in_place = stored;
  RecordSurvey third;
  survey_record(in_place, number, in_place, third);
  check(same(first, third));

  check((first.found >> FINDING_KINDS) == 0);
  if (first.state != RECORD_SURVEYED) check(first.found == 0 && first.base == number);
  check(std::memchr(first.name, '\0', sizeof first.name) != nullptr);
  return 0;
}
