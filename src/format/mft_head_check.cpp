#include "mft_head_check.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "data_runs.h"
#include "ntfs_layout.h"
#include "record_lookup.h"
#include "update_sequence.h"

namespace {

// The record sizes a restore accepts; a record is a power of two in bytes.
constexpr std::uint32_t MIN_RECORD_BYTES = 512;
constexpr std::uint32_t MAX_RECORD_BYTES = LARGEST_RECORD_BYTES;
// Records 0 ($MFT) and 1 ($MFTMirr) lie one after the other at the head's start.
constexpr std::size_t HEAD_RECORDS = 2;

bool is_accepted_record_size(std::uint32_t bytes) {
  return bytes >= MIN_RECORD_BYTES && bytes <= MAX_RECORD_BYTES && (bytes & (bytes - 1)) == 0;
}

// The absolute LCN of the first run of a non-resident attribute that maps
// from VCN 0; false for a resident attribute, a run list that starts with
// its end or a sparse run, and a pair that does not lie inside the attribute.
bool first_run_lcn(ByteView attribute, ClusterNumber& lcn) {
  DataRunCursor cursor{};
  DataRun run{};
  if (!data_run_cursor(attribute, cursor) || next_data_run(cursor, run) != RUN_FOUND ||
      run.sparse || run.lcn < 0) {
    return false;
  }
  lcn = static_cast<ClusterNumber>(run.lcn);
  return true;
}

// The first attribute of the type without a name in a record whose fixup
// is undone, or an empty view. Every attribute up to it must lie inside the
// record's bytes in use; the chain ends at the end marker.
ByteView unnamed_attribute(ByteView record, std::uint32_t wanted) {
  const std::uint32_t in_use = load_le32(record, RECORD_BYTES_IN_USE_AT);
  if (in_use > record.size()) return {};
  const ByteView used = record.first(in_use);
  const std::size_t array_end =
      load_le16(record, RECORD_UPDATE_SEQUENCE_OFFSET_AT) +
      load_le16(record, RECORD_UPDATE_SEQUENCE_COUNT_AT) * UPDATE_SEQUENCE_WORD_BYTES;
  std::size_t offset = load_le16(record, RECORD_FIRST_ATTRIBUTE_OFFSET_AT);
  if (offset < array_end) return {};
  // Each pass moves at least ATTRIBUTE_COMMON_HEADER_BYTES on, and only
  // while the attribute lies inside `used`, so offset never passes its end.
  for (;;) {
    if (!field_fits(used, offset, sizeof(std::uint32_t))) return {};
    const std::uint32_t type = load_le32(used, offset + ATTRIBUTE_TYPE_AT);
    if (type == AT_END) return {};
    if (!field_fits(used, offset, ATTRIBUTE_COMMON_HEADER_BYTES)) return {};
    const std::uint32_t length = load_le32(used, offset + ATTRIBUTE_LENGTH_AT);
    if (length < ATTRIBUTE_COMMON_HEADER_BYTES || !field_fits(used, offset, length)) return {};
    const ByteView attribute = used.subspan(offset, length);
    if (type == wanted && load_le8(attribute, ATTRIBUTE_NAME_LENGTH_AT) == 0) return attribute;
    offset += length;
  }
}

// The first run of the record's unnamed $DATA.
bool unnamed_data_first_lcn(ByteView record, ClusterNumber& lcn) {
  const ByteView data = unnamed_attribute(record, AT_DATA);
  return !data.empty() && first_run_lcn(data, lcn);
}

// A stored FILE record of `stored.size()` bytes (its own size, at most
// MAX_RECORD_BYTES) whose unnamed $DATA starts at `cluster`.
bool record_maps_from(ByteView stored, ClusterNumber cluster) {
  if (stored.size() > MAX_RECORD_BYTES || !has_file_signature(stored) ||
      load_le32(stored, RECORD_BYTES_ALLOCATED_AT) != stored.size()) {
    return false;
  }
  std::array<std::uint8_t, MAX_RECORD_BYTES> buffer{};
  const std::span<std::uint8_t> copy(buffer.data(), stored.size());
  ClusterNumber first = 0;
  return undo_fixup(stored, copy) && unnamed_data_first_lcn(copy, first) && first == cluster;
}

// ---- record 0 of the volume against record 0 of a backup -----------------------

bool data_runs_decode(ByteView attribute) {
  DataRunCursor cursor{};
  if (!data_run_cursor(attribute, cursor)) return false;
  DataRun run{};
  DataRunStep step = RUN_FOUND;
  while ((step = next_data_run(cursor, run)) == RUN_FOUND) {
  }
  return step == RUN_LIST_END;
}

// True when both attributes map the same runs, in the same order.
bool same_data_runs(ByteView volume_data, ByteView file_data) {
  DataRunCursor volume{};
  DataRunCursor file{};
  if (!data_run_cursor(volume_data, volume) || !data_run_cursor(file_data, file)) return false;
  for (;;) {
    DataRun volume_run{};
    DataRun file_run{};
    const DataRunStep volume_step = next_data_run(volume, volume_run);
    const DataRunStep file_step = next_data_run(file, file_run);
    if (volume_step != file_step) return false;
    if (volume_step != RUN_FOUND) return volume_step == RUN_LIST_END;
    if (volume_run.length != file_run.length || volume_run.sparse != file_run.sparse ||
        volume_run.lcn != file_run.lcn) {
      return false;
    }
  }
}

// The creation time of a resident $STANDARD_INFORMATION; false when the
// attribute is absent or its value does not hold one.
bool creation_time(ByteView attribute, std::uint64_t& time) {
  if (attribute.empty() || load_le8(attribute, ATTRIBUTE_FORM_AT) == NON_RESIDENT_FORM) {
    return false;
  }
  const std::size_t value = load_le16(attribute, RESIDENT_VALUE_OFFSET_AT);
  const std::size_t value_length = load_le32(attribute, RESIDENT_VALUE_LENGTH_AT);
  if (!field_fits(attribute, value, value_length) ||
      !field_fits(attribute.subspan(value, value_length), CREATION_TIME_IN_VALUE,
                  sizeof(std::uint64_t))) {
    return false;
  }
  time = load_le64(attribute, value + CREATION_TIME_IN_VALUE);
  return true;
}

// Record 0 read from the first bytes of an MFT head, its fixup undone.
struct RecordZero {
  std::array<std::uint8_t, MAX_RECORD_BYTES> bytes{};
  ByteView data;                  // the unnamed $DATA
  ByteView standard_information;  // empty when there is none
};

// None when record 0 of `record_bytes` at the head's start reads whole;
// otherwise the part that keeps it from reading.
const char* read_record_zero(ByteView head, std::uint32_t record_bytes, RecordZero& record) {
  const ByteView stored = head.first(record_bytes);
  if (!has_file_signature(stored)) return "FILE signature";
  if (load_le32(stored, RECORD_BYTES_ALLOCATED_AT) != record_bytes) return "record size";
  const std::span<std::uint8_t> copy(record.bytes.data(), record_bytes);
  if (!undo_fixup(stored, copy)) return "update sequence";
  record.data = unnamed_attribute(copy, AT_DATA);
  if (record.data.empty() || !data_runs_decode(record.data)) return "unnamed $DATA";
  record.standard_information = unnamed_attribute(copy, AT_STANDARD_INFORMATION);
  return nullptr;
}

}  // namespace

bool holds_mft_head_records(ByteView head, ClusterNumber mft_cluster,
                            ClusterNumber mirror_cluster) {
  // Record 0's size places record 1; both must lie wholly inside the head.
  const std::uint32_t record_bytes = load_le32(head, RECORD_BYTES_ALLOCATED_AT);
  if (!is_accepted_record_size(record_bytes) || head.size() / HEAD_RECORDS < record_bytes)
    return false;
  return record_maps_from(head.first(record_bytes), mft_cluster) &&
         record_maps_from(head.subspan(record_bytes, record_bytes), mirror_cluster);
}

const char* record_zero_difference(ByteView volume_head, ByteView file_head) {
  const std::uint32_t record_bytes = load_le32(volume_head, RECORD_BYTES_ALLOCATED_AT);
  if (!is_accepted_record_size(record_bytes) || volume_head.size() < record_bytes) return nullptr;
  RecordZero on_volume;
  if (read_record_zero(volume_head, record_bytes, on_volume) != nullptr) return nullptr;
  // A file that does not hold the whole record has nothing to compare.
  if (file_head.size() < record_bytes) return nullptr;
  RecordZero in_file;
  if (const char* unreadable = read_record_zero(file_head, record_bytes, in_file)) {
    return unreadable;
  }
  struct SizeField {
    std::size_t offset;
    const char* name;
  };
  for (const SizeField& size :
       {SizeField{NON_RESIDENT_ALLOCATED_SIZE_AT, "$DATA allocated size"},
        SizeField{NON_RESIDENT_DATA_SIZE_AT, "$DATA data size"},
        SizeField{NON_RESIDENT_INITIALIZED_SIZE_AT, "$DATA initialized size"}}) {
    if (load_le64(on_volume.data, size.offset) != load_le64(in_file.data, size.offset)) {
      return size.name;
    }
  }
  if (!same_data_runs(on_volume.data, in_file.data)) return "$DATA mapping pairs";
  std::uint64_t volume_time = 0;
  std::uint64_t file_time = 0;
  if (creation_time(on_volume.standard_information, volume_time) &&
      (!creation_time(in_file.standard_information, file_time) || file_time != volume_time)) {
    return "$STANDARD_INFORMATION creation time";
  }
  return nullptr;
}

bool record_zero_reads(ByteView head) {
  const std::uint32_t record_bytes = load_le32(head, RECORD_BYTES_ALLOCATED_AT);
  if (!is_accepted_record_size(record_bytes) || head.size() < record_bytes) return false;
  RecordZero record;
  return read_record_zero(head, record_bytes, record) == nullptr;
}
