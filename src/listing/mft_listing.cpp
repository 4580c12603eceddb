/*
 * Prints the NTFS FILE records and attributes found in the cluster buffer that run_state holds.
 * list_cluster_records steps through the buffer a sector at a time and hands a record to
 * list_record_attributes up to twice: first silently, to fetch its name for the heading line, then
 * to print its attributes. The buffer, its size and the selections in run_state must be set before
 * the call.
 */
#include "mft_listing.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "hex_dump.h"
#include "ntfs_layout.h"
#include "record_lookup.h"

namespace {

constexpr std::int32_t RECORD_HEADER_DUMP_BYTES = 48;
constexpr int STOP_COUNTER_START = 2;
// The record-name and name-text buffers: room for any name.
constexpr std::size_t NAME_BUFFER_BYTES = 512;
static_assert(NAME_BUFFER_BYTES >= FILE_NAME_TEXT_BYTES);

// The volume name: the low byte of the value length counts bytes, two a unit.
void volume_name_of(ByteView attribute, char* text) {
  attribute_text(attribute, VOLUME_NAME_UNITS_AT, RESIDENT_VALUE_LENGTH_AT, 2, text);
}

// A name destination marks the silent pass, so a selected type prints nothing there. A negative
// selection means none and is tested before the cast, which would turn -1 into 4294967295.
bool attribute_shown(std::uint32_t type, const char* name_destination, ShowFlags flags) {
  if ((flags & SHOW_ATTRIBUTES) != 0) return true;
  const std::int32_t selection = run_state.selected_attribute_type;
  return name_destination == nullptr && selection >= 0 &&
         static_cast<std::uint32_t>(selection) == type;
}

}  // namespace

void list_record_attributes(ByteView record, char* name_destination, ShowFlags flags) {
  if ((flags & DUMP_RECORD_HEADER) != 0) {
    hex_dump(record.data(), nullptr, RECORD_HEADER_DUMP_BYTES, 0, 0);
  }
  char text[NAME_BUFFER_BYTES];
  std::size_t offset = NT4_FIRST_ATTRIBUTE_OFFSET;
  for (ByteView attribute = chain_attribute_at(record, offset); !attribute.empty();
       attribute = chain_attribute_at(record, offset)) {
    const std::uint32_t type = attribute_type(attribute);
    // The walk checked it: at least 8 bytes, within the record's sector.
    const auto length = static_cast<std::int32_t>(attribute.size());
    const bool shown = attribute_shown(type, name_destination, flags);

    const char* name_label = nullptr;
    if (type == AT_FILE_NAME) {
      file_name_of(attribute, text);
      if (name_destination != nullptr) {
        // The destination is a bare pointer, so the bound is the agreed 512 bytes; a smaller
        // buffer would be overrun.
        std::snprintf(name_destination, NAME_BUFFER_BYTES, "%s", text);
      }
      name_label = "  name: ";
    } else if (type == AT_VOLUME_NAME) {
      volume_name_of(attribute, text);
      name_label = "  volumen: ";
    }
    if (shown) {
      const auto shown_length = static_cast<std::uint32_t>(length);
      if (name_label != nullptr) {
        console_print("       attribut typ %2X, size %X%s'%s'\n", type, shown_length, name_label,
                      text);
      } else {
        console_print("       attribut typ %2X, size %X\n", type, shown_length);
      }
      if ((flags & DUMP_ATTRIBUTE) != 0) hex_dump(attribute.data(), nullptr, length, 0, 0);
    }
    offset += attribute.size();
  }
}

bool list_cluster_records(std::uint64_t first_sector) {
  int stop_counter = STOP_COUNTER_START;
  char record_name[NAME_BUFFER_BYTES];
  for (std::uint32_t offset = 0; offset < run_state.cluster_bytes; offset += SECTOR_BYTES) {
    const ByteView record = record_at(run_state.cluster_buffer + offset);
    if (!is_file_record(record)) {
      --stop_counter;
      continue;
    }
    const std::uint64_t sector = first_sector + offset / SECTOR_BYTES;
    const bool listed = (run_state.show_flags & SHOW_RECORDS) != 0 ||
                        is_selected(run_state.selected_record_sector, sector);
    // The walk writes a name only when it meets a file name attribute; without this, a record that
    // has none would show the previous record's name.
    record_name[0] = '\0';
    if (listed) {
      list_record_attributes(record, record_name, 0);
      console_print("      FILE*-record at sector  %8" PRId64 ", id %d/%d name '%s'\n",
                    static_cast<std::int64_t>(sector),
                    load_le8(record, NT4_UPDATE_SEQUENCE_NUMBER_AT),
                    load_le8(record, SECTOR_END_WORD_AT), record_name);
    }
    // With no record selected (negative), unlisted records still get this walk, so that a selected
    // attribute type is found in them too.
    if (run_state.selected_record_sector < 0 || listed) {
      list_record_attributes(record, nullptr, run_state.show_flags);
    }
    // In a cluster of 8 sectors with records at 0, 2, 4 and 6 the count ends at 1 and the result
    // is true; with the last record at 4, the misses at 5, 6 and 7 leave -1, and it is false.
    stop_counter = STOP_COUNTER_START;
  }
  return stop_counter > 0;
}
