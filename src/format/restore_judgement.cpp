#include "restore_judgement.h"

#include <array>
#include <cstring>
#include <span>

#include "mft_head_check.h"
#include "ntfs_layout.h"
#include "record_lookup.h"
#include "update_sequence.h"

namespace {

constexpr std::uint32_t SMALLEST_RECORD_BYTES = 512;
using RecordBytes = std::array<std::uint8_t, LARGEST_RECORD_BYTES>;
constexpr std::size_t NO_MARK = ~std::size_t{0};

bool is_judged_record_size(std::uint32_t bytes) {
  return bytes >= SMALLEST_RECORD_BYTES && bytes <= LARGEST_RECORD_BYTES &&
         (bytes & (bytes - 1)) == 0;
}

std::size_t head_bytes(const RestoreSources& sources, std::size_t head) {
  return static_cast<std::size_t>(head_number(sources.heads, head).cluster_count) *
         sources.cluster_bytes;
}

// The copy the restore writes to the head's cluster, where it writes one.
bool written_copy(const HeadCopies& copies, std::size_t head, std::size_t index,
                  std::size_t& copy) {
  for (std::size_t entry = 0; entry < copies.count; ++entry) {
    if (copies.copies[entry].head == head && copies.copies[entry].index == index) {
      copy = copies.copies[entry].copy;
      return true;
    }
  }
  return false;
}

// Where the bytes of one sector of a head come from.
enum SectorSource { FROM_VOLUME, FROM_FILE, AFTER_THE_WRITE };

// The bytes of the head from `at` on, sector by sector: as the volume holds
// them, as the file holds them, or as the volume will hold them after the
// write (the file's where the restore writes the cluster, else the
// volume's). False where a sector is not there to take.
bool head_sectors(const RestoreSources& sources, SectorSource source, std::size_t head,
                  std::size_t at, std::span<std::uint8_t> out) {
  const std::size_t cluster_bytes = sources.cluster_bytes;
  for (std::size_t done = 0; done < out.size(); done += SECTOR_BYTES) {
    const std::size_t offset = at + done;
    const std::size_t index = offset / cluster_bytes;
    const std::size_t within = offset % cluster_bytes;
    if (index >= static_cast<std::size_t>(head_number(sources.heads, head).cluster_count))
      return false;
    std::size_t copy = 0;
    const bool from_file =
        source == FROM_FILE
            ? file_copy_of(*sources.copies, head, index, copy)
            : source == AFTER_THE_WRITE && written_copy(*sources.copies, head, index, copy);
    ByteView bytes;
    if (from_file) {
      if (copy >= sources.copies->file_copies) return false;
      bytes = sources.file.subspan(copy * cluster_bytes + within, SECTOR_BYTES);
    } else {
      if (source == FROM_FILE) return false;
      const std::size_t cluster = sources.copies->head_start[head] + index;
      if (!sources.readable[cluster]) return false;
      bytes = sources.volume_heads.subspan(cluster * cluster_bytes + within, SECTOR_BYTES);
    }
    std::memcpy(out.data() + done, bytes.data(), SECTOR_BYTES);
  }
  return true;
}

// None when the stored record reads whole, its fixup then undone in copy;
// else the first part that keeps it from reading.
const char* broken_part(ByteView stored, std::span<std::uint8_t> copy) {
  if (!has_file_signature(stored)) return "FILE signature";
  if (load_le32(stored, RECORD_BYTES_ALLOCATED_AT) != stored.size()) return "record size";
  if (!undo_fixup(stored, copy)) return "update sequence";
  return nullptr;
}

// Where the version mark lies in the record, when it is a $Volume whose
// mark the marking would change; NO_MARK otherwise.
std::size_t version_mark_at(std::span<std::uint8_t> record) {
  const std::span<std::uint8_t> attribute = find_named_attribute(
      record, VOLUME_RECORD_NAME, AT_VOLUME_INFORMATION,
      static_cast<std::int32_t>(VERSION_SIGNATURE_AT + VERSION_SIGNATURE_BYTES));
  if (attribute.empty()) return NO_MARK;
  return static_cast<std::size_t>(attribute.data() - record.data()) + VERSION_SIGNATURE_AT;
}

const char* attribute_name(std::uint32_t type) {
  struct Named {
    std::uint32_t type;
    const char* name;
  };
  static constexpr Named NAMES[] = {
      {AT_STANDARD_INFORMATION, "$STANDARD_INFORMATION"},
      {AT_ATTRIBUTE_LIST, "$ATTRIBUTE_LIST"},
      {AT_FILE_NAME, "$FILE_NAME"},
      {AT_SECURITY_DESCRIPTOR, "$SECURITY_DESCRIPTOR"},
      {AT_VOLUME_NAME, "$VOLUME_NAME"},
      {AT_VOLUME_INFORMATION, "$VOLUME_INFORMATION"},
      {AT_DATA, "$DATA"},
      {AT_INDEX_ROOT, "$INDEX_ROOT"},
      {AT_INDEX_ALLOCATION, "$INDEX_ALLOCATION"},
      {AT_BITMAP, "$BITMAP"},
  };
  for (const Named& named : NAMES) {
    if (named.type == type) return named.name;
  }
  return "attribute of another type";
}

// The field of a record (its fixup undone) that holds the byte at `at`: a
// header field, the attribute it lies in, or the bytes past them.
const char* field_at(ByteView record, std::size_t at) {
  struct HeaderField {
    std::size_t offset;
    const char* name;
  };
  // Each field runs up to the next one's offset.
  static constexpr HeaderField HEADER[] = {
      {0, "FILE signature"},
      {RECORD_UPDATE_SEQUENCE_OFFSET_AT, "update sequence"},
      {RECORD_LOGFILE_SEQUENCE_NUMBER_AT, "$LogFile sequence number"},
      {RECORD_SEQUENCE_NUMBER_AT, "sequence number"},
      {RECORD_LINK_COUNT_AT, "link count"},
      {RECORD_FIRST_ATTRIBUTE_OFFSET_AT, "first attribute offset"},
      {RECORD_FLAGS_AT, "flags"},
      {RECORD_BYTES_IN_USE_AT, "bytes in use"},
      {RECORD_BYTES_ALLOCATED_AT, "record size"},
      {RECORD_BASE_RECORD_AT, "base record"},
      {RECORD_NEXT_ATTRIBUTE_ID_AT, "next attribute id"},
      {RECORD_FIXED_HEADER_BYTES, "update sequence"},
  };
  const std::size_t first = load_le16(record, RECORD_FIRST_ATTRIBUTE_OFFSET_AT);
  if (at < first || at < RECORD_FIXED_HEADER_BYTES) {
    const char* name = HEADER[0].name;
    for (const HeaderField& field : HEADER) {
      if (field.offset <= at) name = field.name;
    }
    return name;
  }
  const std::uint32_t in_use = load_le32(record, RECORD_BYTES_IN_USE_AT);
  const ByteView used = record.first(in_use < record.size() ? in_use : record.size());
  // Each pass moves on by at least a common header, inside `used`.
  for (std::size_t offset = first; field_fits(used, offset, ATTRIBUTE_COMMON_HEADER_BYTES);) {
    const std::uint32_t type = load_le32(used, offset + ATTRIBUTE_TYPE_AT);
    const std::uint32_t length = load_le32(used, offset + ATTRIBUTE_LENGTH_AT);
    if (type == AT_END || length < ATTRIBUTE_COMMON_HEADER_BYTES ||
        !field_fits(used, offset, length))
      break;
    if (at < offset + length) return attribute_name(type);
    offset += length;
  }
  return "bytes past the attributes";
}

// None when the file's record (fixup undone) is the volume's: the same
// sequence number, the same $LogFile sequence number, the same bytes but
// for the version mark of a $Volume; else the first field that differs.
const char* record_difference(std::span<std::uint8_t> on_volume, std::span<std::uint8_t> in_file) {
  if (load_le16(on_volume, RECORD_SEQUENCE_NUMBER_AT) !=
      load_le16(in_file, RECORD_SEQUENCE_NUMBER_AT)) {
    return "sequence number";
  }
  if (load_le64(on_volume, RECORD_LOGFILE_SEQUENCE_NUMBER_AT) !=
      load_le64(in_file, RECORD_LOGFILE_SEQUENCE_NUMBER_AT)) {
    return "$LogFile sequence number";
  }
  std::size_t mark = version_mark_at(on_volume);
  if (mark != version_mark_at(in_file)) mark = NO_MARK;
  for (std::size_t at = 0; at < on_volume.size(); ++at) {
    if (mark != NO_MARK && at >= mark && at < mark + VERSION_SIGNATURE_BYTES) continue;
    if (on_volume[at] != in_file[at]) return field_at(on_volume, at);
  }
  return nullptr;
}

// Record 0 of a head, whole as the record-0 comparison reads it: a copy
// that does not read shows nothing, on the volume or in the file.
bool record_zero(const RestoreSources& sources, SectorSource source, std::size_t head,
                 RecordBytes& bytes) {
  const std::span<std::uint8_t> record(bytes.data(), sources.record_bytes);
  return head_sectors(sources, source, head, 0, record) && record_zero_reads(record);
}

std::size_t other_head(std::size_t head) {
  return head == MFT_HEAD ? MIRROR_HEAD : MFT_HEAD;
}

// What shows that the file belongs to the volume, for the damaged records of
// one head.
enum Belonging { BELONGS, NOTHING_SHOWS, ANOTHER_MFT };

// The file's record 0 (of the head, else of the other head) against the
// volume's (of the head, else, where that is damaged, of the other head);
// each must read whole to be compared.
Belonging belonging(const RestoreSources& sources, std::size_t head, const char*& difference) {
  RecordBytes in_file{};
  RecordBytes on_volume{};
  if (!record_zero(sources, FROM_FILE, head, in_file) &&
      !record_zero(sources, FROM_FILE, other_head(head), in_file)) {
    return NOTHING_SHOWS;
  }
  if (!record_zero(sources, FROM_VOLUME, head, on_volume) &&
      !record_zero(sources, FROM_VOLUME, other_head(head), on_volume)) {
    return NOTHING_SHOWS;
  }
  const std::size_t length = sources.record_bytes;
  difference =
      record_zero_difference(ByteView(on_volume.data(), length), ByteView(in_file.data(), length));
  return difference == nullptr ? BELONGS : ANOTHER_MFT;
}

// Where both of the volume's record 0 are damaged, the file still shows it
// is this volume's when its first two records map the MFT and the mirror
// from the clusters the boot sector names and a record it writes is one of
// the volume's whole records, the same.
bool shows_itself_without_record_zero(const RestoreSources& sources, bool writes_a_whole_same) {
  RecordBytes unused{};
  if (!writes_a_whole_same || record_zero(sources, FROM_VOLUME, MFT_HEAD, unused) ||
      record_zero(sources, FROM_VOLUME, MIRROR_HEAD, unused)) {
    return false;
  }
  std::array<std::uint8_t, std::size_t{2} * LARGEST_RECORD_BYTES> first_records{};
  const std::span<std::uint8_t> both(first_records.data(), std::size_t{2} * sources.record_bytes);
  for (const std::size_t head : {MFT_HEAD, MIRROR_HEAD}) {
    if (head_sectors(sources, FROM_FILE, head, 0, both) &&
        holds_mft_head_records(both, sources.heads.mft.first_cluster,
                               sources.heads.mirror.first_cluster)) {
      return true;
    }
  }
  return false;
}

bool slot_written(const RestoreSources& sources, std::size_t head, std::size_t record) {
  const std::size_t first = record * sources.record_bytes / sources.cluster_bytes;
  const std::size_t last = ((record + 1) * sources.record_bytes - 1) / sources.cluster_bytes;
  std::size_t copy = 0;
  for (std::size_t index = first; index <= last; ++index) {
    if (written_copy(*sources.copies, head, index, copy)) return true;
  }
  return false;
}

RestoreVerdict verdict(RestoreVerdictKind kind, std::size_t head, std::size_t record,
                       const char* field) {
  RestoreVerdict result;
  result.kind = kind;
  result.head = head;
  result.record = record;
  result.field = field;
  return result;
}

}  // namespace

RestoreVerdict judge_restore(const RestoreSources& sources) {
  const std::uint32_t record_bytes = sources.record_bytes;
  if (!is_judged_record_size(record_bytes) || sources.cluster_bytes < SECTOR_BYTES ||
      head_bytes(sources, MIRROR_HEAD) < record_bytes ||
      head_bytes(sources, MFT_HEAD) < record_bytes) {
    return verdict(RESTORE_NO_RECORD_SIZE, MFT_HEAD, 0, nullptr);
  }
  // A file whose record 0 describes another MFT is no backup of this
  // volume, whatever the restore would write.
  Belonging belongs[HEAD_COUNT] = {};
  for (const std::size_t head : {MFT_HEAD, MIRROR_HEAD}) {
    const char* difference = nullptr;
    belongs[head] = belonging(sources, head, difference);
    if (belongs[head] == ANOTHER_MFT) return verdict(RESTORE_ANOTHER_MFT, head, 0, difference);
  }
  bool writes_a_whole_same = false;
  bool repairs = false;
  RestoreVerdict first_repair;
  for (const std::size_t head : {MFT_HEAD, MIRROR_HEAD}) {
    const std::size_t slots = head_bytes(sources, head) / record_bytes;
    for (std::size_t record = 0; record < slots; ++record) {
      if (!slot_written(sources, head, record)) continue;
      RecordBytes after{};
      RecordBytes now{};
      const std::span<std::uint8_t> written(after.data(), record_bytes);
      const std::span<std::uint8_t> on_volume(now.data(), record_bytes);
      const std::size_t at = record * record_bytes;
      if (!head_sectors(sources, AFTER_THE_WRITE, head, at, written)) {
        return verdict(RESTORE_RECORD_BROKEN, head, record, "sectors that cannot be read");
      }
      const bool readable = head_sectors(sources, FROM_VOLUME, head, at, on_volume);
      RecordBytes written_fixed{};
      RecordBytes volume_fixed{};
      const bool volume_whole =
          readable && broken_part(on_volume, {volume_fixed.data(), record_bytes}) == nullptr;
      if (readable && std::memcmp(after.data(), now.data(), record_bytes) == 0) {
        writes_a_whole_same = writes_a_whole_same || volume_whole;
        continue;
      }
      const char* broken = broken_part(written, {written_fixed.data(), record_bytes});
      // A slot that holds no record on either side (past the records a head
      // holds) is no record the write could break.
      const bool no_record =
          !has_file_signature(written) && !(readable && has_file_signature(on_volume));
      if (broken != nullptr && !no_record) {
        return verdict(RESTORE_RECORD_BROKEN, head, record, broken);
      }
      if (volume_whole && broken == nullptr) {
        const char* difference = record_difference({volume_fixed.data(), record_bytes},
                                                   {written_fixed.data(), record_bytes});
        if (difference != nullptr) {
          return verdict(RESTORE_RECORD_CHANGED, head, record, difference);
        }
        writes_a_whole_same = true;
        continue;
      }
      // The repair of a damaged record: the file must belong to the volume.
      if (belongs[head] != BELONGS && !repairs) {
        repairs = true;
        first_repair = verdict(RESTORE_REPAIR_UNPROVEN, head, record, nullptr);
      }
    }
  }
  if (repairs && !shows_itself_without_record_zero(sources, writes_a_whole_same)) {
    return first_repair;
  }
  return {};
}
