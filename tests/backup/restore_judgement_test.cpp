// The restore's judgement of the records it would write, in process, on the
// heads of synthetic volumes at every cluster size: the volume's own backup,
// one that only carries the other mark, records the volume changed after
// the backup, damaged records repaired from the volume's own backup or
// refused from another's, broken records in the file, a -c<n> image and a
// whole backup restored with -c<n>, clusters smaller than a record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "backup_helpers.h"
#include "head_copies.h"
#include "mft_heads.h"
#include "restore_judgement.h"

namespace backup_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t RECORD = 1024;
// Must differ from the creation time the synthetic records carry, or format_again and the tool's
// case of another format would change nothing and their refusals would not come.
constexpr std::uint64_t OTHER_FORMAT_TIME = 0x01D0000000000000;

// A volume's heads, laid out as a whole backup holds them.
struct Heads {
  // Kept so that a case can build a record again, whole and valid, from the volume's settings
  // instead of patching bytes.
  fx::SyntheticVolume volume;
  MftHeads heads{};
  std::uint32_t cluster_bytes = 0;
  // Where the mirror head starts in bytes: the MFT head comes first, the mirror follows without a
  // gap. It is a whole number of clusters.
  std::size_t mft_bytes = 0;
  Bytes bytes;
};

Bytes record_of(const fx::SyntheticVolume& volume, std::uint32_t index) {
  return fx::synthetic_record(volume, index);
}

// Does not check bounds: at plus the record's size must stay within bytes. heads_of tests this
// before it calls; the cases pass records that lie inside the heads.
void copy_into(Bytes& bytes, std::size_t at, const Bytes& record) {
  std::memcpy(bytes.data() + at, record.data(), record.size());
}

// Builds in memory what a whole backup would hold. The boot fields give the geometry, mft_heads
// gives the two runs of clusters, and the records are then laid into a buffer of that size. At
// 4096-byte clusters, with 4 MFT clusters and 1 mirror cluster, that is 16384 + 4096 = 20480
// bytes.
Heads heads_of(const fx::SyntheticVolume& volume) {
  Heads heads;
  heads.volume = volume;
  const fx::BootSectorFields boot = fx::resolve_boot_fields(volume);
  VolumeGeometry geometry;
  geometry.sectors_per_cluster = boot.sectors_per_cluster;
  geometry.mft_cluster = boot.mft_cluster;
  geometry.mft_mirror_cluster = boot.mft_mirror_cluster;
  heads.heads = mft_heads(geometry, BACKUP_LABELS);
  heads.cluster_bytes = boot.sectors_per_cluster * 512U;
  heads.mft_bytes = static_cast<std::size_t>(heads.heads.mft.cluster_count) * heads.cluster_bytes;
  const std::size_t mirror_bytes =
      static_cast<std::size_t>(heads.heads.mirror.cluster_count) * heads.cluster_bytes;
  // The zeros stay wherever no record is copied. The cases with four MFT records rely on this:
  // from byte 4096 to the end of the MFT head the volume then holds no record.
  heads.bytes.assign(heads.mft_bytes + mirror_bytes, 0);
  for (std::uint32_t index = 0; index < volume.mft_record_count; ++index) {
    const Bytes record = record_of(volume, index);
    // A volume may have more records than the head has room for; the test drops the ones past its
    // end. The mirror is held to two limits, its own record count and the size of its head.
    if (index * RECORD < heads.mft_bytes) copy_into(heads.bytes, index * RECORD, record);
    if (index < volume.mirror_record_count && index * RECORD < mirror_bytes) {
      copy_into(heads.bytes, heads.mft_bytes + index * RECORD, record);
    }
  }
  return heads;
}

// Example at 4096-byte clusters: record 3 of the mirror is at 16384 + 3 * 1024 = 19456, record 3
// of the MFT at 3072. The record number is not checked against the size of the head.
std::size_t record_at(const Heads& heads, std::size_t head, std::size_t record) {
  return (head == MFT_HEAD ? 0 : heads.mft_bytes) + record * RECORD;
}

void put_record(const Heads& heads, Bytes& bytes, std::size_t head, std::size_t index,
                const Bytes& record) {
  copy_into(bytes, record_at(heads, head, index), record);
}

// The second sector's end no longer holds the update sequence number.
void damage(const Heads& heads, Bytes& bytes, std::size_t head, std::size_t record) {
  // NTFS repeats the update sequence number in the last two bytes of each sector of a record, here
  // 1022 and 1023. The XOR is sure to change the byte whatever it held, but a second call on the
  // same record would put it back.
  bytes[record_at(heads, head, record) + 1022] ^= 0x55;
}

// Bytes 8 to 15 of a record's header are its $LogFile sequence number. They lie away from the
// sector ends, so the record still reads as sound and differs just as one written again by NTFS
// would.
void set_log_sequence(const Heads& heads, Bytes& bytes, std::size_t head, std::size_t record) {
  fx::put_le64(bytes, record_at(heads, head, record) + 8, 0x1234);
}

// Bytes 16 and 17 hold the sequence number, which NTFS raises when a record is freed for another
// file.
void set_sequence(const Heads& heads, Bytes& bytes, std::size_t head, std::size_t record) {
  fx::put_le16(bytes, record_at(heads, head, record) + 16, 7);
}

// The first unit of the record's file name, as a rename that kept the log's
// number would leave it.
void rename(const Heads& heads, Bytes& bytes, std::size_t head, std::size_t record) {
  const std::size_t at = record_at(heads, head, record);
  const std::span<const std::uint8_t> stored(bytes.data() + at, RECORD);
  // The record must have a $FILE_NAME attribute, as the result is dereferenced without a test.
  // Flipping the lowest bit of the first character keeps the name's length, so no size or offset
  // in the record has to follow.
  const std::size_t name = *fx::find_attribute(stored, fx::ATTR_FILE_NAME);
  bytes[at + name + fx::RESIDENT_HEADER_BYTES + fx::FILE_NAME_UNITS_IN_VALUE] ^= 0x01;
}

// Record 0 of a volume formatted at another time, in both heads.
void format_again(const Heads& heads, Bytes& bytes) {
  // Starts from a fresh record 0, not from what the buffer holds, so damage done earlier to record
  // 0 in the same buffer is lost. Cases that need both put the damage on the volume and the new
  // format in the file.
  Bytes record = record_of(heads.volume, 0);
  const std::size_t information = *fx::find_attribute(record, fx::ATTR_STANDARD_INFORMATION);
  // The creation time is the first field of the $STANDARD_INFORMATION value. The value's place is
  // read from the attribute's header and added to the attribute's own offset.
  fx::put_le64(record, information + fx::get_le16(record, information + fx::ATTR_VALUE_OFFSET),
               OTHER_FORMAT_TIME);
  put_record(heads, bytes, MFT_HEAD, 0, record);
  put_record(heads, bytes, MIRROR_HEAD, 0, record);
}

// Record 3 is $Volume, which carries the version. It is built again with another signature and put
// in both heads, as a marking must leave the two copies in agreement.
void mark_as_ntfs4(const Heads& heads, Bytes& bytes) {
  fx::SyntheticVolume marked = heads.volume;
  marked.volume_signature = {1, 2, 0};
  put_record(heads, bytes, MFT_HEAD, 3, record_of(marked, 3));
  put_record(heads, bytes, MIRROR_HEAD, 3, record_of(marked, 3));
}

// With RESTORE_WRITES the other members are not compared, so the cases that expect a write leave
// them at their defaults.
struct Expected {
  RestoreVerdictKind kind = RESTORE_WRITES;
  std::size_t head = MFT_HEAD;
  std::size_t record = 0;
  std::string field;
};

// One change to the volume or the file and the verdict it must bring. Both buffers start as equal
// copies of the same heads, so what change does is the whole difference between them.
struct JudgementCase {
  const char* name;
  // Changes the volume's heads and the file's (a whole backup of them).
  std::function<void(const Heads&, Bytes& volume, Bytes& file)> change;
  Expected expected;
  // -c<n>: the cluster holding this byte of the head; and whether the file
  // is that cluster's image alone (as a backup with -c<n> makes it).
  std::size_t selected_head = MFT_HEAD;
  // Counted from the start of the selected head, not of the buffer. -1 stands for a restore
  // without -c<n>.
  std::ptrdiff_t selected_byte = -1;
  bool single_image = false;
  // 512 bytes to 64 KiB. A case shortens the list where its outcome depends on which records share
  // a cluster: at 4096 bytes record 5 is in the second cluster, at 16 KiB it is in the first
  // together with record 0.
  std::vector<std::uint8_t> sizes = {1, 2, 4, 8, 16, 32, 64, 128};  // sectors per cluster
  std::uint32_t mft_records = 16;
};

// Sets up the inputs of judge_restore as a run of the tool would have them, with the volume's
// clusters all readable. The sources point at local buffers, so nothing in the verdict may refer
// to them once this returns.
RestoreVerdict judge(const Heads& heads, const Bytes& volume, const Bytes& file,
                     std::int32_t selection, bool single_image, std::size_t selected_at) {
  Bytes file_bytes = file;
  // A whole file counts one copy per cluster: 20480 / 4096 = 5.
  std::size_t file_copies = file.size() / heads.cluster_bytes;
  if (single_image) {
    // Cuts the selected cluster out of the whole backup. selected_at must be the start of a
    // cluster, as the caller rounds it, or the image would straddle two.
    file_bytes.assign(
        file.begin() + static_cast<std::ptrdiff_t>(selected_at),
        file.begin() + static_cast<std::ptrdiff_t>(selected_at + heads.cluster_bytes));
    file_copies = 1;
  }
  // The selection and the number of clusters in the file together decide which copies are used: a
  // single image supplies one cluster, while a whole backup restored with -c<n> still has the
  // others to compare.
  const HeadCopies copies = restore_head_copies(heads.heads, selection, file_copies);
  EXPECT_GE(file_copies, copies.copies_needed);
  bool readable[HEAD_COPIES_MAX];
  std::fill(std::begin(readable), std::end(readable), true);
  RestoreSources sources;
  sources.heads = heads.heads;
  sources.cluster_bytes = heads.cluster_bytes;
  sources.record_bytes = RECORD;
  sources.copies = &copies;
  sources.volume_heads = ByteView(volume.data(), volume.size());
  sources.readable = readable;
  sources.file = ByteView(file_bytes.data(), file_bytes.size());
  return judge_restore(sources);
}

TEST(RestoreJudgement, EachRecordItWritesIsTheVolumesOrARepair) {
  const Expected writes{};
  const std::vector<JudgementCase> cases = {
      {"the volume's own backup", [](const Heads&, Bytes&, Bytes&) {}, writes},
      {"the backup just before a marking",
       [](const Heads& heads, Bytes& volume, Bytes&) { mark_as_ntfs4(heads, volume); }, writes},
      {"record 5 written again after the backup",
       [](const Heads& heads, Bytes& volume, Bytes&) {
         // The mirror keeps its old bytes, and record 5 reads well on both sides. The log number
         // alone has to give the change away.
         set_log_sequence(heads, volume, MFT_HEAD, 5);
       },
       {RESTORE_RECORD_CHANGED, MFT_HEAD, 5, "$LogFile sequence number"}},
      {"record 5 reused after the backup",
       [](const Heads& heads, Bytes& volume, Bytes&) {
         // Both numbers differ from the file's, and the verdict must name the sequence number: a
         // reused record is told as such before the log number is looked at.
         set_sequence(heads, volume, MFT_HEAD, 5);
         set_log_sequence(heads, volume, MFT_HEAD, 5);
       },
       {RESTORE_RECORD_CHANGED, MFT_HEAD, 5, "sequence number"}},
      {"record 5 renamed without a new log number",
       [](const Heads& heads, Bytes& volume, Bytes&) { rename(heads, volume, MFT_HEAD, 5); },
       {RESTORE_RECORD_CHANGED, MFT_HEAD, 5, "$FILE_NAME"}},
      {"the mirror's $Volume written again after the backup",
       [](const Heads& heads, Bytes& volume, Bytes&) {
         // The MFT's record 3 still matches the file. The copy in the mirror has to be judged for
         // itself for this to be found.
         set_log_sequence(heads, volume, MIRROR_HEAD, 3);
       },
       {RESTORE_RECORD_CHANGED, MIRROR_HEAD, 3, "$LogFile sequence number"}},
      {"a backup of a marked volume over a changed record 9",
       [](const Heads& heads, Bytes& volume, Bytes& file) {
         // The file's record 3 differs by its mark in both heads and must be let through; the
         // verdict has to come from record 9 further on.
         mark_as_ntfs4(heads, file);
         set_log_sequence(heads, volume, MFT_HEAD, 9);
       },
       {RESTORE_RECORD_CHANGED, MFT_HEAD, 9, "$LogFile sequence number"}},
      {"a damaged record 5 from the volume's own backup",
       [](const Heads& heads, Bytes& volume, Bytes&) { damage(heads, volume, MFT_HEAD, 5); },
       writes},
      {"a damaged record 5 from the backup of a volume formatted at another time",
       [](const Heads& heads, Bytes& volume, Bytes& file) {
         // The volume's record 5 no longer reads, so it cannot be compared with the file's. Record
         // 0 has to show whose backup it is, and the verdict therefore names record 0 and not 5.
         damage(heads, volume, MFT_HEAD, 5);
         format_again(heads, file);
       },
       {RESTORE_ANOTHER_MFT, MFT_HEAD, 0, "$STANDARD_INFORMATION creation time"}},
      {"a damaged $MFT record from the volume's own backup: the mirror's tells",
       [](const Heads& heads, Bytes& volume, Bytes&) { damage(heads, volume, MFT_HEAD, 0); },
       writes},
      {"a damaged $MFT record from another format's backup: the mirror's tells",
       [](const Heads& heads, Bytes& volume, Bytes& file) {
         // The volume's readable record 0 is now the mirror's. The verdict still names the MFT
         // head, as it does when the MFT's own copy is the one compared.
         damage(heads, volume, MFT_HEAD, 0);
         format_again(heads, file);
       },
       {RESTORE_ANOTHER_MFT, MFT_HEAD, 0, "$STANDARD_INFORMATION creation time"}},
      {"a damaged mirror from another format's backup: the MFT's tells",
       [](const Heads& heads, Bytes& volume, Bytes& file) {
         damage(heads, volume, MIRROR_HEAD, 0);
         damage(heads, volume, MIRROR_HEAD, 2);
         format_again(heads, file);
       },
       {RESTORE_ANOTHER_MFT, MFT_HEAD, 0, "$STANDARD_INFORMATION creation time"}},
      // The file's copy of a record 0 that does not read is never compared:
      // with the other head's, it would tell even the volume itself apart.
      {"the mirror's $MFT record damaged in the backup as on the volume",
       [](const Heads& heads, Bytes& volume, Bytes& file) {
         // The same XOR on both sides leaves the broken record equal byte for byte in file and
         // volume, and the MFT's pair of record 0 agrees. This must pass, although a record broken
         // in the file alone is refused.
         damage(heads, volume, MIRROR_HEAD, 0);
         damage(heads, file, MIRROR_HEAD, 0);
       },
       writes},
      {"both $MFT records damaged, every other record the volume's",
       [](const Heads& heads, Bytes& volume, Bytes&) {
         // No copy of record 0 is left on the volume to compare. The file's is sound and the
         // remaining records match the volume's, which must be enough for the repair.
         damage(heads, volume, MFT_HEAD, 0);
         damage(heads, volume, MIRROR_HEAD, 0);
       },
       writes},
      {"both $MFT records damaged, and the backup's records another MFT's",
       [](const Heads& heads, Bytes& volume, Bytes& file) {
         damage(heads, volume, MFT_HEAD, 0);
         damage(heads, volume, MIRROR_HEAD, 0);
         Bytes other = heads.bytes;
         fx::SyntheticVolume moved = heads.volume;
         // Record 0 is built for an MFT one cluster further on than where these heads lie. With
         // both of the volume's copies damaged, the file's own record 0 speaks against it, and the
         // repair stays unproven.
         moved.boot.mft_cluster = heads.heads.mft.first_cluster + 1;
         put_record(heads, file, MFT_HEAD, 0, record_of(moved, 0));
         put_record(heads, file, MIRROR_HEAD, 0, record_of(moved, 0));
       },
       {RESTORE_REPAIR_UNPROVEN, MFT_HEAD, 0, ""}},
      {"a broken record 5 in the file",
       [](const Heads& heads, Bytes&, Bytes& file) { damage(heads, file, MFT_HEAD, 5); },
       {RESTORE_RECORD_BROKEN, MFT_HEAD, 5, "update sequence"}},
      {"no record 5 in the file",
       [](const Heads& heads, Bytes&, Bytes& file) { file[record_at(heads, MFT_HEAD, 5)] = 0; },
       {RESTORE_RECORD_BROKEN, MFT_HEAD, 5, "FILE signature"}},
      {"a broken record 5 in the file over a damaged one",
       [](const Heads& heads, Bytes& volume, Bytes& file) {
         // Damage on the volume does not excuse a broken record in the file: the file's fault is
         // the verdict.
         damage(heads, volume, MFT_HEAD, 5);
         // Bytes 28 to 31 hold the allocated size of the record. 2048 does not fit records of 1024
         // bytes; the sector ends are untouched, so the size is what gets named and not the update
         // sequence.
         fx::put_le32(file, record_at(heads, MFT_HEAD, 5) + 28, 2048);
       },
       {RESTORE_RECORD_BROKEN, MFT_HEAD, 5, "record size"}},
      // The MFT of four records: the rest of the heads holds none.
      {"bytes of the backup where the volume holds no record",
       [](const Heads& heads, Bytes&, Bytes& file) {
         // The fill has no FILE signature and would be a broken record where the volume has one.
         // Here the volume holds zeros, so there is nothing to lose and the bytes may be written.
         for (std::size_t at = 4 * RECORD; at < heads.mft_bytes; ++at) file[at] = 0xA5;
       },
       writes,
       MFT_HEAD,
       -1,
       false,
       {1, 2, 4, 8, 16, 32, 64, 128},
       4},
      {"another format's bytes where the volume holds no record",
       [](const Heads& heads, Bytes&, Bytes& file) {
         for (std::size_t at = 4 * RECORD; at < heads.mft_bytes; ++at) file[at] = 0xA5;
         // The same fill that passes in the case above is refused once the file's record 0 is from
         // another format, though no record of the volume is damaged.
         format_again(heads, file);
       },
       {RESTORE_ANOTHER_MFT, MFT_HEAD, 0, "$STANDARD_INFORMATION creation time"},
       MFT_HEAD,
       -1,
       false,
       {1, 2, 4, 8, 16, 32, 64, 128},
       4},
      {"records of the backup where the volume holds none",
       [](const Heads& heads, Bytes& volume, Bytes&) {
         // Zeros on the volume in place of record 6, a sound record 6 in the file: the reverse of
         // the two cases above. The matching record 0 vouches for the file.
         copy_into(volume, record_at(heads, MFT_HEAD, 6), Bytes(RECORD, 0));
       },
       writes},
      // -c<n>: only the records of that cluster are judged; a whole
      // backup holds record 0, an image of another cluster does not.
      {"-c<n> of record 9's cluster, record 5 changed",
       [](const Heads& heads, Bytes& volume, Bytes&) {
         // Byte 9216 is in the head's third cluster at 4096 bytes, which holds records 8 to 11.
         // Record 5 is in the second and is not written, so its change must not count.
         set_log_sequence(heads, volume, MFT_HEAD, 5);
       },
       writes,
       MFT_HEAD,
       9 * RECORD,
       false,
       {1, 2, 4, 8}},
      {"-c<n> of record 5's cluster, record 5 changed",
       [](const Heads& heads, Bytes& volume, Bytes&) {
         // At 512 bytes the selected cluster is the first half of record 5, where the log number
         // lies, so the change is seen at the smallest size too.
         set_log_sequence(heads, volume, MFT_HEAD, 5);
       },
       {RESTORE_RECORD_CHANGED, MFT_HEAD, 5, "$LogFile sequence number"},
       MFT_HEAD,
       5 * RECORD,
       true},
      {"-c<n> of a damaged record 5 from a whole backup",
       [](const Heads& heads, Bytes& volume, Bytes&) { damage(heads, volume, MFT_HEAD, 5); },
       writes, MFT_HEAD, 5 * RECORD + 512},
      {"-c<n> of a damaged record 5 from its cluster's image alone",
       [](const Heads& heads, Bytes& volume, Bytes&) { damage(heads, volume, MFT_HEAD, 5); },
       {RESTORE_REPAIR_UNPROVEN, MFT_HEAD, 5, ""},
       MFT_HEAD,
       5 * RECORD + 512,
       true,
       {1, 2, 4, 8}},
      {"-c<n> of a damaged record 5 from the head's one cluster",
       [](const Heads& heads, Bytes& volume, Bytes&) { damage(heads, volume, MFT_HEAD, 5); },
       writes,
       MFT_HEAD,
       5 * RECORD + 512,
       true,
       {32, 64, 128}},
      // At 512 bytes a cluster is half a record: its image joined with the
      // volume's other half is what is judged.
      {"-c<n> of record 5's first half, written since and its second half damaged",
       [](const Heads& heads, Bytes& volume, Bytes&) {
         // The selected half is cluster 10 of the head and the damaged byte 1022 is in cluster 11,
         // which is not written. The file's first half would mend the log number but leave a
         // record that still does not read.
         set_log_sequence(heads, volume, MFT_HEAD, 5);
         damage(heads, volume, MFT_HEAD, 5);
       },
       {RESTORE_RECORD_BROKEN, MFT_HEAD, 5, "update sequence"},
       MFT_HEAD,
       5 * RECORD,
       false,
       {1}},
      {"-c<n> of record 5's first half, renamed",
       [](const Heads& heads, Bytes& volume, Bytes&) { rename(heads, volume, MFT_HEAD, 5); },
       {RESTORE_RECORD_CHANGED, MFT_HEAD, 5, "$FILE_NAME"},
       MFT_HEAD,
       5 * RECORD,
       true,
       {1}},
      {"-c<n> of record 5's second half, renamed",
       [](const Heads& heads, Bytes& volume, Bytes&) { rename(heads, volume, MFT_HEAD, 5); },
       writes,
       MFT_HEAD,
       5 * RECORD + 512,
       true,
       {1}},
      {"-c<n> of the mirror's image alone from another format's volume",
       [](const Heads& heads, Bytes& volume, Bytes& file) {
         // From 4096-byte clusters on, one cluster holds the mirror's records 0 to 3. The image
         // thus brings its own record 0 along, which can refuse the repair of record 2.
         damage(heads, volume, MIRROR_HEAD, 2);
         format_again(heads, file);
       },
       {RESTORE_ANOTHER_MFT, MFT_HEAD, 0, "$STANDARD_INFORMATION creation time"},
       MIRROR_HEAD,
       0,
       true,
       {8, 16, 32, 64, 128}},
      {"-c<n> of the mirror's image alone onto its damaged $Volume",
       [](const Heads& heads, Bytes& volume, Bytes&) { damage(heads, volume, MIRROR_HEAD, 3); },
       writes,
       MIRROR_HEAD,
       0,
       true,
       {8, 16, 32, 64, 128}},
  };
  for (const JudgementCase& judgement : cases) {
    for (const std::uint8_t sectors : judgement.sizes) {
      SCOPED_TRACE(std::string(judgement.name) + " at " + std::to_string(sectors * 512) +
                   "-byte clusters");
      // Built anew for each size, as the geometry and the places of the heads depend on the
      // cluster size.
      fx::SyntheticVolume volume;
      volume.boot.sectors_per_cluster = sectors;
      volume.mft_record_count = judgement.mft_records;
      const Heads heads = heads_of(volume);
      Bytes on_volume = heads.bytes;
      Bytes file = heads.bytes;
      judgement.change(heads, on_volume, file);
      std::int32_t selection = -1;
      std::size_t selected_at = 0;
      if (judgement.selected_byte >= 0) {
        const std::size_t byte = (judgement.selected_head == MFT_HEAD ? 0 : heads.mft_bytes) +
                                 static_cast<std::size_t>(judgement.selected_byte);
        // Rounds down to the start of a cluster. For record 5's second half, byte 5632, this gives
        // 5632 at 512-byte clusters, 4096 at 4096 and 0 at 64 KiB.
        selected_at = byte - byte % heads.cluster_bytes;
        const MftHead& head = head_number(heads.heads, judgement.selected_head);
        const std::size_t head_start = judgement.selected_head == MFT_HEAD ? 0 : heads.mft_bytes;
        // -c<n> takes a cluster number of the volume, not of the head. Byte 4096 of the MFT head
        // at 4096-byte clusters becomes first_cluster + 1; for the mirror its start in the buffer
        // is taken off first.
        selection = static_cast<std::int32_t>(head.first_cluster +
                                              (selected_at - head_start) / heads.cluster_bytes);
      }
      const RestoreVerdict verdict =
          judge(heads, on_volume, file, selection, judgement.single_image, selected_at);
      EXPECT_EQ(verdict.kind, judgement.expected.kind);
      if (judgement.expected.kind == RESTORE_WRITES) continue;
      EXPECT_EQ(verdict.head, judgement.expected.head);
      EXPECT_EQ(verdict.record, judgement.expected.record);
      // A verdict without a field, such as RESTORE_REPAIR_UNPROVEN, may hold a null pointer, which
      // must not reach the string comparison.
      EXPECT_EQ(verdict.field == nullptr ? "" : verdict.field, judgement.expected.field);
    }
  }
}

// A record size the boot sector gives and the restore cannot judge by.
TEST(RestoreJudgement, NeedsARecordSizeOf512To4096Bytes) {
  const Heads heads = heads_of(fx::SyntheticVolume{});
  // Dividing by 4096 counts the file's clusters as long as the default synthetic volume has
  // clusters of that size; a change of that default has to be followed here.
  const HeadCopies copies = restore_head_copies(heads.heads, -1, heads.bytes.size() / 4096);
  bool readable[HEAD_COPIES_MAX];
  std::fill(std::begin(readable), std::end(readable), true);
  // Zero, a size below the range, one inside it that is not a power of two, and one above it.
  for (const std::uint32_t record_bytes : {0U, 256U, 768U, 8192U}) {
    RestoreSources sources;
    sources.heads = heads.heads;
    sources.cluster_bytes = heads.cluster_bytes;
    sources.record_bytes = record_bytes;
    sources.copies = &copies;
    sources.volume_heads = ByteView(heads.bytes.data(), heads.bytes.size());
    sources.readable = readable;
    // File and volume are the same bytes, so no difference between records can be the cause of the
    // refusal.
    sources.file = sources.volume_heads;
    EXPECT_EQ(judge_restore(sources).kind, RESTORE_NO_RECORD_SIZE) << record_bytes;
  }
}

// ---- the tool on synthetic volumes ------------------------------------------

struct ToolCase {
  const char* name;
  // Changes the image after the backup was taken (and may replace the
  // backup); returns the arguments before the drive.
  std::function<std::vector<std::string>(const fx::SyntheticVolume&, const TestDrive&,
                                         const std::string& backup)>
      after_backup;
  // 0 for a restore that wrote, 4 for one that was refused.
  int exit_code;
  std::string detection;   // the detection's line
  std::string ending;      // what follows it, {backup} for the file's name
  std::string errors;      // standard error, whole
  bool restores_original;  // the image ends as it was before the backup; else as it was before the
                           // run
  std::vector<std::uint8_t> sizes = {1, 8, 128};
};

std::string with_backup(std::string text, const std::string& backup) {
  // The search goes on behind the inserted name, so a path that itself contained the placeholder
  // could not make the loop run forever.
  for (std::size_t at = text.find("{backup}"); at != std::string::npos;
       at = text.find("{backup}", at + backup.size())) {
    text.replace(at, 8, backup);
  }
  return text;
}

std::uint64_t record_offset(const fx::SyntheticVolume& volume, std::size_t record) {
  return fx::mft_byte_offset(volume) + record * RECORD;
}

// Works on the raw bytes of the MFT's copy in the image; the mirror is left alone. The change must
// keep the record's size, and it fails a later read of the record if it touches a sector end.
// False means that the read or the write failed.
bool change_record(const std::string& image, const fx::SyntheticVolume& volume, std::size_t record,
                   const std::function<void(Bytes&)>& change) {
  const auto stored = fx::read_bytes_at(image, record_offset(volume, record), RECORD);
  if (!stored) return false;
  Bytes bytes = *stored;
  change(bytes);
  return fx::write_bytes_at(image, record_offset(volume, record), bytes);
}

// A whole backup of the volume in the image, as -b writes it.
std::string heads_in(const fx::SyntheticVolume& volume, const std::string& image) {
  // Covers 32 sectors of the MFT and 8 of the mirror, rounded up to clusters. At 512 bytes that is
  // 32 + 8 clusters or 20480 bytes, at 64 KiB one cluster each or 131072 bytes.
  const std::uint64_t cluster = fx::cluster_bytes(volume);
  const std::uint64_t sectors = cluster / 512;
  return read_file_range(image, fx::mft_byte_offset(volume),
                         in_memory((31 / sectors + 1) * cluster)) +
         read_file_range(image, fx::mirror_byte_offset(volume),
                         in_memory((7 / sectors + 1) * cluster));
}

// Shared by the whole restore and the one with -c<n>: the selection must not alter the message.
const char REFUSED_AS_CHANGED[] =
    "keldravon: {backup}: record 5 ($LogFile sequence number): the volume changed it after the "
    "backup; -NTFS4/-NTFS5 change the mark without a restore\n";

// The volume's own backup, taken and then restored by the tool, with what
// befell the volume in between; the image compared whole.
TEST(RestoreJudgement, TheToolWritesOnlyTheVolumesOwnRecordsBack) {
  const std::string marked5 = "\n\n" + marked_as('x', 5);
  const std::vector<ToolCase> cases = {
      {"record 5 written again after the backup",
       [](const fx::SyntheticVolume& volume, const TestDrive& drive, const std::string&) {
         EXPECT_TRUE(change_record(drive.image, volume, 5,
                                   [](Bytes& record) { fx::put_le64(record, 8, 0x4242); }));
         return std::vector<std::string>{};
       },
       4, marked5, no_backup_of("{backup}", 'x'), REFUSED_AS_CHANGED, false},
      {"-c<n> of record 5's cluster, record 5 written again",
       [](const fx::SyntheticVolume& volume, const TestDrive& drive, const std::string&) {
         EXPECT_TRUE(change_record(drive.image, volume, 5,
                                   [](Bytes& record) { fx::put_le64(record, 8, 0x4242); }));
         // The division drops the remainder, so at 512-byte clusters this is the cluster of the
         // record's first half, which holds the changed log number.
         const std::uint64_t cluster = record_offset(volume, 5) / fx::cluster_bytes(volume);
         return std::vector<std::string>{"-c" + std::to_string(cluster)};
       },
       4, marked5, no_backup_of("{backup}", 'x'), REFUSED_AS_CHANGED, false},
      {"the backup just before a marking",
       [](const fx::SyntheticVolume&, const TestDrive& drive, const std::string&) {
         // The tool makes the change itself, so this also shows that its own marking passes the
         // restore's judgement.
         EXPECT_EQ(run_on(drive, {"-NTFS4", "-y", "x:"}).exit_code, 0);
         return std::vector<std::string>{};
       },
       0, "\n\n" + marked_as('x', 4), restored_from("{backup}"), "", true},
      {"a damaged record 5 from the volume's own backup",
       [](const fx::SyntheticVolume& volume, const TestDrive& drive, const std::string&) {
         EXPECT_TRUE(
             change_record(drive.image, volume, 5, [](Bytes& record) { record[1022] ^= 0x55; }));
         return std::vector<std::string>{};
       },
       0, marked5, restored_from("{backup}"), "", true},
      // A backup made with -c<n> of the cluster that holds record 5's last
      // sector: at 64 KiB the MFT's one cluster, with record 0; below, an
      // image without it, which shows nothing of the volume it came from.
      {"-c<n> of a damaged record 5 from that cluster's own image, without record 0",
       [](const fx::SyntheticVolume& volume, const TestDrive& drive, const std::string& backup) {
         // Adding 1023 reaches the record's last byte: at 512-byte clusters that is cluster 11 of
         // the MFT, where byte 1022 is about to be damaged, and not cluster 10 with the header.
         const std::string selection =
             "-c" + std::to_string((record_offset(volume, 5) + 1023) / fx::cluster_bytes(volume));
         // Writes over the whole backup taken before. It has to run ahead of the damage, or the
         // image would hold the broken record.
         EXPECT_EQ(run_on(drive, {selection, "-b" + backup, "x:"}).exit_code, 0);
         EXPECT_TRUE(
             change_record(drive.image, volume, 5, [](Bytes& record) { record[1022] ^= 0x55; }));
         return std::vector<std::string>{selection};
       },
       4,
       marked5,
       no_backup_of("{backup}", 'x'),
       "keldravon: {backup}: record 5 on drive x: is damaged or unused, and no $MFT record shows "
       "the file is its backup\n",
       false,
       {1, 8}},
      {"-c<n> of a damaged record 5 from the image of the MFT's one cluster",
       [](const fx::SyntheticVolume& volume, const TestDrive& drive, const std::string& backup) {
         // At 64 KiB the MFT's first cluster holds records 0 and 5 together, so the image can
         // prove by its record 0 what it repairs.
         const std::string selection =
             "-c" + std::to_string(fx::mft_byte_offset(volume) / fx::cluster_bytes(volume));
         EXPECT_EQ(run_on(drive, {selection, "-b" + backup, "x:"}).exit_code, 0);
         EXPECT_TRUE(
             change_record(drive.image, volume, 5, [](Bytes& record) { record[1022] ^= 0x55; }));
         return std::vector<std::string>{selection};
       },
       0,
       marked5,
       "  Write MFT cluster          {cluster}... ok\n" + restored_from("{backup}"),
       "",
       true,
       {128}},
      {"a damaged record 5 from the backup of a volume formatted at another time",
       [](const fx::SyntheticVolume& volume, const TestDrive& drive, const std::string& backup) {
         EXPECT_TRUE(
             change_record(drive.image, volume, 5, [](Bytes& record) { record[1022] ^= 0x55; }));
         fx::SyntheticVolume other = volume;
         other.volume_name = "OTHER";
         const std::string other_image = path_in(drive, "other.img");
         EXPECT_TRUE(fx::write_synthetic_volume(other_image, other));
         // Changes the MFT's record 0 alone; the mirror in the other image keeps its time. The
         // refusal has to come from the MFT's pair.
         EXPECT_TRUE(change_record(other_image, other, 0, [](Bytes& record) {
           const std::size_t information =
               *fx::find_attribute(record, fx::ATTR_STANDARD_INFORMATION);
           fx::put_le64(record,
                        information + fx::get_le16(record, information + fx::ATTR_VALUE_OFFSET),
                        OTHER_FORMAT_TIME);
         }));
         // Replaces the backup that the loop took, so the restore is handed the heads of the other
         // volume under the same name.
         EXPECT_TRUE(write_file(backup, heads_in(other, other_image)));
         return std::vector<std::string>{};
       },
       4, marked5, no_backup_of("{backup}", 'x'),
       "keldravon: {backup}: its $MFT record differs from drive x:'s in the $STANDARD_INFORMATION "
       "creation time\n",
       false},
  };
  for (const ToolCase& tool_case : cases) {
    for (const std::uint8_t sectors : tool_case.sizes) {
      SCOPED_TRACE(std::string(tool_case.name) + " at " + std::to_string(sectors * 512) +
                   "-byte clusters");
      const TestDrive drive = make_test_drive("judged-restore");
      fx::SyntheticVolume volume;
      volume.boot.sectors_per_cluster = sectors;
      ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
      const std::string original = read_file(drive.image);
      const std::string backup = path_in(drive, "heads.bin");
      ASSERT_EQ(run_on(drive, {"-b" + backup, "x:"}).exit_code, 0);
      // May replace the backup as well as change the image, so the two states to compare against
      // are read after it.
      std::vector<std::string> arguments = tool_case.after_backup(volume, drive, backup);
      const std::string before = read_file(drive.image);
      const std::string saved = read_file(backup);
      // A selection given by the case stays in front of the restore's own arguments; -y keeps the
      // run from waiting for an answer.
      arguments.insert(arguments.end(), {"-r" + backup, "-y", "x:"});
      const ToolResult result = run_on(drive, arguments, capturing_errors());
      EXPECT_EQ(result.exit_code, tool_case.exit_code);
      std::string ending = with_backup(tool_case.ending, backup);
      // Filled in here because the number depends on the volume of this round. The text after the
      // placeholder's 9 characters is kept.
      const std::size_t cluster_at = ending.find("{cluster}");
      if (cluster_at != std::string::npos) {
        ending.replace(cluster_at, 9,
                       std::to_string(fx::mft_byte_offset(volume) / fx::cluster_bytes(volume)));
      }
      EXPECT_EQ(result.output,
                std::string(BANNER) + exclusive_open_ok('x') + tool_case.detection + ending);
      EXPECT_EQ(result.errors, with_backup(tool_case.errors, backup));
      // The whole image is compared, not just the heads. A refused run must leave the changed
      // image exactly as it found it, and a repair must give back the bytes from before the
      // backup.
      EXPECT_TRUE(read_file(drive.image) == (tool_case.restores_original ? original : before));
      EXPECT_TRUE(read_file(backup) == saved);
      remove_when_passed(drive);
    }
  }
}

}  // namespace
}  // namespace backup_test
