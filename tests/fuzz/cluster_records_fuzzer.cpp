// Arbitrary cluster contents at an arbitrary accepted cluster size through
// the record and attribute lookup, the version detection, the signature patch
// and the listing with every display bit and selection.
//
// Input: an 8-byte header, then the cluster's bytes, repeated until the
// cluster is full (so that a record in the last sector of a 64 KiB cluster
// is reached by short inputs too).
//   byte 0     sectors per cluster: 1 + byte % 128
//   byte 1     display bits: 0x01 -c, 0x02 -f, 0x04 -a, 0x08 header dump,
//              0x10 attribute dump, 0x20 -v, 0x40 skip equal lines, 0x80 dots
//   byte 2     record sector selection: 0xFF none, else that many sectors
//              after the cluster's first sector
//   byte 3     attribute type selection: 0xFF none, else the byte
//   bytes 4-7  the cluster number, little-endian
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memory_platform.h"
#include "mft_listing.h"
#include "ntfs_layout.h"
#include "record_lookup.h"
#include "run_state.h"
#include "version_marking.h"

namespace {

constexpr std::size_t HEADER_BYTES = 8;

struct Input {
  std::uint32_t sectors_per_cluster;
  ShowFlags flags;
  std::int32_t selected_record_sector;
  std::int32_t selected_attribute_type;
  ClusterNumber cluster;
  std::vector<std::uint8_t> cluster_bytes;
};

ShowFlags flags_of(std::uint8_t byte) {
  constexpr ShowFlags bits[8] = {SHOW_CLUSTERS,         SHOW_RECORDS,   SHOW_ATTRIBUTES,
                                 DUMP_RECORD_HEADER,    DUMP_ATTRIBUTE, SHOW_DRIVE_INFO,
                                 DUMP_SKIP_EQUAL_LINES, DUMP_DOTS};
  ShowFlags flags = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if ((byte >> bit) & 1U) flags |= bits[bit];
  }
  return flags;
}

Input decode(const std::uint8_t* data, std::size_t size) {
  Input input{};
  input.sectors_per_cluster = 1U + data[0] % 128U;
  input.flags = flags_of(data[1]);
  input.cluster = static_cast<ClusterNumber>(data[4]) | static_cast<ClusterNumber>(data[5]) << 8 |
                  static_cast<ClusterNumber>(data[6]) << 16 |
                  static_cast<ClusterNumber>(data[7]) << 24;
  const std::uint64_t first_sector = input.cluster * input.sectors_per_cluster;
  // Sector numbers beyond the signed 32-bit range cannot be selected from
  // the command line; such a selection then names no sector.
  const std::uint64_t wanted = first_sector + data[2];
  input.selected_record_sector =
      data[2] == 0xFF || wanted > 0x7FFFFFFF ? -1 : static_cast<std::int32_t>(wanted);
  input.selected_attribute_type = data[3] == 0xFF ? -1 : data[3];
  input.cluster_bytes.resize(std::size_t{input.sectors_per_cluster} * SECTOR_BYTES);
  const std::size_t payload = size - HEADER_BYTES;
  for (std::size_t done = 0; payload != 0 && done < input.cluster_bytes.size(); done += payload) {
    const std::size_t left = input.cluster_bytes.size() - done;
    std::memcpy(input.cluster_bytes.data() + done, data + HEADER_BYTES,
                left < payload ? left : payload);
  }
  return input;
}

// A run set up as after load_geometry, with the cluster on the device.
void start_run(const Input& input, ShowFlags flags, std::int32_t selected_cluster) {
  reset_memory_run();
  run_state.show_flags = flags;
  run_state.selected_record_sector = input.selected_record_sector;
  run_state.selected_attribute_type = input.selected_attribute_type;
  run_state.selected_cluster = selected_cluster;
  run_state.drive_argument = "x:";
  run_state.device_handle = platform_open_device("\\\\.\\x:", OPEN_EXCLUSIVE);
  run_state.geometry.sectors_per_cluster = input.sectors_per_cluster;
  run_state.geometry.mft_cluster = input.cluster;
  run_state.geometry.mft_mirror_cluster = input.cluster;
  run_state.cluster_bytes = input.sectors_per_cluster * SECTOR_BYTES;
  run_state.cluster_buffer = platform_allocate_buffer(run_state.cluster_bytes);
  memory_volume.base = input.cluster * run_state.cluster_bytes;
  memory_volume.bytes = input.cluster_bytes;
}

void end_run() {
  platform_release_buffer(run_state.cluster_buffer);
  run_state.cluster_buffer = nullptr;
}

// A broken promise of the code under test: stop where the sanitizers stop.
void require(bool holds) {
  if (!holds) std::abort();
}

bool buffer_holds(const std::vector<std::uint8_t>& bytes) {
  return std::memcmp(run_state.cluster_buffer, bytes.data(), bytes.size()) == 0;
}

// The bytes at which two equally long blocks differ.
std::vector<std::size_t> differences(const std::uint8_t* first, const std::uint8_t* second,
                                     std::size_t count) {
  std::vector<std::size_t> offsets;
  if (std::memcmp(first, second, count) == 0) return offsets;
  for (std::size_t index = 0; index < count; ++index) {
    if (first[index] != second[index]) offsets.push_back(index);
  }
  return offsets;
}

void check_lookup(const Input& input) {
  start_run(input, input.flags, -1);
  std::memcpy(run_state.cluster_buffer, input.cluster_bytes.data(), input.cluster_bytes.size());
  for (std::uint32_t offset = 0; offset < run_state.cluster_bytes; offset += SECTOR_BYTES) {
    const ByteView record = record_at(run_state.cluster_buffer + offset);
    if (!is_file_record(record)) continue;
    for (const std::uint32_t type : {AT_FILE_NAME, AT_VOLUME_NAME, AT_VOLUME_INFORMATION}) {
      const ByteView attribute = find_attribute(record, type);
      if (attribute.empty()) continue;
      // What the lookup hands out lies wholly within the record's first
      // sector, and its view is exactly the attribute's length field.
      const auto distance = static_cast<std::size_t>(attribute.data() - record.data());
      require(distance >= NT4_FIRST_ATTRIBUTE_OFFSET);
      require(distance + attribute.size() <= RECORD_EXAMINED_BYTES);
      require(attribute.size() == load_le32(attribute, ATTRIBUTE_LENGTH_AT));
      char name[512];
      if (type == AT_FILE_NAME) require(file_name_of(attribute, name) <= 255);
    }
  }
  const std::span<std::uint8_t> found =
      find_named_record_attribute(VOLUME_RECORD_NAME, AT_VOLUME_INFORMATION, 35);
  if (!found.empty()) {
    const auto distance = static_cast<std::size_t>(found.data() - run_state.cluster_buffer);
    require(found.size() >= 35 && distance + found.size() <= run_state.cluster_bytes);
    // Clear of the last word of its sector, where the update sequence number lies.
    require(distance % SECTOR_BYTES + 35 <= SECTOR_END_WORD_AT);
  }
  require(buffer_holds(input.cluster_bytes));
  end_run();
}

// The patch on a copy of the cluster in the buffer: it changes exactly the
// three signature bytes of the attribute it found, or nothing at all.
void check_patch(const Input& input, const VersionSignature& expected,
                 const VersionSignature& replacement, bool with_expected) {
  start_run(input, input.flags, -1);
  std::memcpy(run_state.cluster_buffer, input.cluster_bytes.data(), input.cluster_bytes.size());
  const std::uint64_t first_sector = input.cluster * input.sectors_per_cluster;
  const PatchResult result = patch_attribute_bytes(
      first_sector, VOLUME_RECORD_NAME, AT_VOLUME_INFORMATION,
      static_cast<std::int32_t>(VERSION_SIGNATURE_AT), with_expected ? expected.data() : nullptr,
      replacement.data(), static_cast<std::int32_t>(VERSION_SIGNATURE_BYTES));
  require(result == PATCH_APPLIED || result == PATCH_NOT_FOUND || result == PATCH_MISMATCH);
  const std::vector<std::size_t> changed =
      differences(run_state.cluster_buffer, input.cluster_bytes.data(), input.cluster_bytes.size());
  if (result != PATCH_APPLIED) {
    require(changed.empty());
  } else {
    require(changed.size() <= VERSION_SIGNATURE_BYTES);
    const std::span<std::uint8_t> attribute =
        find_named_record_attribute(VOLUME_RECORD_NAME, AT_VOLUME_INFORMATION, 35);
    require(!attribute.empty());
    require(std::memcmp(attribute.data() + VERSION_SIGNATURE_AT, replacement.data(),
                        VERSION_SIGNATURE_BYTES) == 0);
    const auto start = static_cast<std::size_t>(attribute.data() - run_state.cluster_buffer) +
                       VERSION_SIGNATURE_AT;
    for (const std::size_t offset : changed) {
      require(offset >= start && offset < start + VERSION_SIGNATURE_BYTES);
    }
  }
  end_run();
}

struct PassRun {
  int target_version;
  int detected;
};

void detect_and_pass(void* context) {
  auto* run = static_cast<PassRun*>(context);
  run->detected = detect_version(run_state.geometry.mft_cluster, 1);
  mft_pass("MFT", run_state.geometry.mft_cluster, 1, run->target_version);
}

// The detection and one pass as the driver runs them, through the device:
// a listing leaves the cluster as it was, a marking changes at most the
// three signature bytes on the device.
void check_pass(const Input& input, int target_version, std::int32_t selected_cluster) {
  start_run(input, input.flags, selected_cluster);
  PassRun run{target_version, -1};
  const int exit_code = run_until_exit(detect_and_pass, &run);
  require(exit_code == -1);  // the whole cluster is there: no transfer fails
  require(run.detected == 0 || run.detected == 4 || run.detected == 5);
  const std::vector<std::size_t> changed = differences(
      memory_volume.bytes.data(), input.cluster_bytes.data(), input.cluster_bytes.size());
  require(changed.size() <= (target_version == 0 ? 0 : VERSION_SIGNATURE_BYTES));
  end_run();
}

// The listing's own entry points on the cluster in the buffer: nothing in
// the buffer changes, with or without a name destination.
void check_listing(const Input& input) {
  start_run(input, input.flags, -1);
  std::memcpy(run_state.cluster_buffer, input.cluster_bytes.data(), input.cluster_bytes.size());
  list_cluster_records(input.cluster * input.sectors_per_cluster);
  char name[512];
  for (std::uint32_t offset = 0; offset < run_state.cluster_bytes; offset += SECTOR_BYTES) {
    const ByteView record = record_at(run_state.cluster_buffer + offset);
    if (!is_file_record(record)) continue;
    name[0] = '\0';
    list_record_attributes(record, name, 0);
    require(std::strlen(name) <= 255);
    list_record_attributes(record, nullptr, input.flags | SHOW_ATTRIBUTES);
  }
  require(buffer_holds(input.cluster_bytes));
  end_run();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < HEADER_BYTES) return 0;
  const Input input = decode(data, size);
  check_lookup(input);
  check_patch(input, NTFS5_SIGNATURE, NTFS4_SIGNATURE, true);
  check_patch(input, NTFS4_SIGNATURE, NTFS5_SIGNATURE, true);
  check_patch(input, NTFS4_SIGNATURE, NTFS5_UNFLAGGED_SIGNATURE, false);
  check_listing(input);
  const auto this_cluster = static_cast<std::int32_t>(input.cluster & 0x7FFFFFFF);
  for (const int target : {0, 4, 5}) {
    check_pass(input, target, -1);
    check_pass(input, target, this_cluster);
  }
  return 0;
}
