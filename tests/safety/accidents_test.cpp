// Accidents that befall a volume and its backups: a path that names the
// volume itself, a restore from something that is no backup of it, a volume
// cut short, a mark that only the MFT carries, impossible geometry, a
// signature over a sector's update sequence number, a FIFO in the wrong
// place, a console that goes away and signals while the run writes, two
// writers started together, a mounted volume, and an image that another
// program mounts or exports. After each, the volume and every backup hold
// exactly what the run reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "device_test_support.h"
#include "loop_devices.h"
#include "ntfs_converter.h"
#include "synthetic_volume.h"
#include "tool_run.h"
#include "tool_texts.h"

namespace {

namespace fx = keldravon::fixtures;

using Signature = std::array<std::uint8_t, 3>;
constexpr Signature NTFS4 = {1, 2, 0};
constexpr Signature NTFS5 = {3, 0, 8};

// 4 KiB clusters: mirror cluster 2, MFT cluster 4 (the automatic placement).
fx::SyntheticVolume standard_volume(Signature signature = NTFS5) {
  fx::SyntheticVolume volume;
  volume.volume_signature = signature;
  return volume;
}

// The image of `volume` with $Volume's signature set in the MFT, the
// mirror, or both, every other byte as written.
std::string with_signature(const fx::SyntheticVolume& volume, const std::string& image,
                           Signature signature, bool in_mft, bool in_mirror) {
  fx::SyntheticVolume marked = volume;
  marked.volume_signature = signature;
  const std::vector<std::uint8_t> record = fx::synthetic_record(marked, 3);
  const std::string bytes(record.begin(), record.end());
  std::string result = image;
  if (in_mft) {
    result.replace(in_memory(fx::mft_byte_offset(volume) + 3 * bytes.size()), bytes.size(), bytes);
  }
  if (in_mirror) {
    result.replace(in_memory(fx::mirror_byte_offset(volume) + 3 * bytes.size()), bytes.size(),
                   bytes);
  }
  return result;
}

// The full backup of a volume's heads at 4 KiB clusters, as -b writes it.
std::string heads_of(const fx::SyntheticVolume& volume, const std::string& image) {
  const std::uint64_t cluster = fx::cluster_bytes(volume);
  const std::uint64_t spc = cluster / 512;
  return image.substr(in_memory(fx::mft_byte_offset(volume)), in_memory((31 / spc + 1) * cluster)) +
         image.substr(in_memory(fx::mirror_byte_offset(volume)),
                      in_memory((7 / spc + 1) * cluster));
}

std::string random_bytes(std::size_t count, std::uint32_t seed) {
  std::string bytes(count, '\0');
  for (char& byte : bytes) {
    seed = seed * 1664525U + 1013904223U;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Record 0 ($MFT) of the volume as another format would have written it:
// the same MFT, another creation time in $STANDARD_INFORMATION.
std::string record_zero_formatted_at(const fx::SyntheticVolume& volume, std::uint64_t time) {
  std::vector<std::uint8_t> record = fx::synthetic_record(volume, 0);
  const std::size_t information = *fx::find_attribute(record, fx::ATTR_STANDARD_INFORMATION);
  fx::put_le64(record, information + fx::get_le16(record, information + fx::ATTR_VALUE_OFFSET),
               time);
  return {record.begin(), record.end()};
}
constexpr std::uint64_t OTHER_FORMAT_TIME = 0x01D0000000000000;

// The image with record 0 replaced in the MFT and in the mirror.
std::string with_record_zero(const fx::SyntheticVolume& volume, const std::string& image,
                             const std::string& record) {
  std::string result = image;
  result.replace(in_memory(fx::mft_byte_offset(volume)), record.size(), record);
  result.replace(in_memory(fx::mirror_byte_offset(volume)), record.size(), record);
  return result;
}

// A $Volume whose $VOLUME_INFORMATION ends at byte 512 of the record, so
// that its signature would lie at 509 to 511, over the sector's update
// sequence number (0x0800: stored as 00 08, which with 03 at 509 reads as
// the NTFS 5 mark).
constexpr std::uint16_t SECTOR_END_USN = 0x0800;
std::vector<std::uint8_t> signature_over_sector_end(const fx::SyntheticVolume& volume) {
  std::vector<std::uint8_t> record = fx::synthetic_record(volume, 3);
  const std::size_t name = *fx::find_attribute(record, fx::ATTR_FILE_NAME);
  const std::size_t filler = name + fx::get_le32(record, name + fx::ATTR_LENGTH);
  constexpr std::size_t information = 477;
  for (std::size_t at = filler; at < 510; ++at) record[at] = 0;
  fx::put_le32(record, filler + fx::ATTR_TYPE, fx::ATTR_VOLUME_NAME);
  fx::put_le32(record, filler + fx::ATTR_LENGTH, static_cast<std::uint32_t>(information - filler));
  fx::put_le32(record, information + fx::ATTR_TYPE, fx::ATTR_VOLUME_INFORMATION);
  fx::put_le32(record, information + fx::ATTR_LENGTH, 512 - information);
  record[509] = 3;
  return record;
}

// ---- one table of runs that end on their own --------------------------------

// The backup file a case may name: <directory>/heads.bak of its drive x:.
std::string backup_of(const TestDrive& drive) {
  return path_in(drive, "heads.bak");
}

struct Accident {
  const char* name;
  // Writes the image (and whatever else the case needs) and returns the
  // volume it wrote; the arguments may name {image} and {backup}.
  std::function<fx::SyntheticVolume(const TestDrive&)> prepare;
  std::vector<std::string> arguments;
  std::optional<std::string> earlier_backup;  // the backup file before the run
  int exit_code;
  std::string output_end;  // the last bytes of standard output
  // The image after the run, from the image before it; none: unchanged.
  std::function<std::string(const fx::SyntheticVolume&, const std::string&)> image_after;
  // A shell script that runs the tool as "$0" "$@", to send its standard
  // output elsewhere; none: to the test.
  const char* shell = nullptr;
  // Standard error, whole; none: not looked at.
  std::optional<std::string> errors = std::nullopt;
  // The backup file after the run, from the image; none: as before it.
  std::function<std::string(const fx::SyntheticVolume&, const std::string&)> backup_after = nullptr;
  // Further checks of what the run left, such as a link that must stay.
  std::function<void(const TestDrive&)> check_after = nullptr;
};

// Descriptors a case holds open while its run goes on (a file under an
// image lock), closed after the run.
std::vector<int> held_open;

// Holds the file under the byte-range lock QEMU takes on an image it has
// open (its byte 100: consistent reads), as a process of its own would.
void hold_under_image_lock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 100;
  lock.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  held_open.push_back(fd);
}

std::string full_backup(const fx::SyntheticVolume& volume, const std::string& image) {
  return heads_of(volume, image);
}

std::string substitute(std::string text, const TestDrive& drive) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"{image}", drive.image},
                                    {"{backup}", backup_of(drive)},
                                    {"{directory}", drive.directory},
                                    {"{prefix}", drive.prefix}}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return text;
}

fx::SyntheticVolume write_standard(const TestDrive& drive) {
  fx::SyntheticVolume volume = standard_volume();
  EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  return volume;
}

constexpr Signature DIRTY_NTFS5 = {3, 0, 9};
constexpr Signature DIRTY_NTFS4 = {1, 2, 1};
constexpr char DIRTY_VOLUME[] =
    "keldravon: {prefix}/dosdevices/x:: -> {image}: the volume is marked dirty: it wants a disk "
    "check (CHKDSK) by the system that last used it before its mark can be read or changed\n";

fx::SyntheticVolume write_dirty(const TestDrive& drive, Signature signature) {
  fx::SyntheticVolume volume = standard_volume(signature);
  EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  return volume;
}

// The MFT at cluster 8, the mirror far behind it, and the image cut after
// the MFT's head: the mirror lies past the end.
fx::SyntheticVolume write_cut_before_mirror(const TestDrive& drive) {
  fx::SyntheticVolume volume = standard_volume();
  volume.boot.mft_mirror_cluster = 64;
  volume.boot.mft_cluster = 8;
  volume.image_bytes = std::uint64_t{12} * 4096;
  EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  return volume;
}

// The full backup of a volume like the standard one but for its MFT of
// `records` records, written beside the drive as {backup}.
void back_up_other_volume(const TestDrive& drive, std::uint32_t records) {
  fx::SyntheticVolume other = standard_volume();
  other.mft_record_count = records;
  const std::string other_image = path_in(drive, "other.img");
  EXPECT_TRUE(fx::write_synthetic_volume(other_image, other));
  EXPECT_TRUE(write_file(backup_of(drive), heads_of(other, read_file(other_image))));
}

// The standard volume with record 0 damaged in both heads (the update
// sequence number at the end of its second sector), so that the record-0
// comparison has nothing to compare; in {backup} the copies of a volume like it whose MFT
// starts at cluster 8: its first MFT cluster alone, or its whole backup.
fx::SyntheticVolume write_damaged_beside_moved_mft(const TestDrive& drive,
                                                   bool first_cluster_only) {
  fx::SyntheticVolume other = standard_volume();
  other.boot.mft_cluster = 8;
  const std::string other_image = path_in(drive, "other.img");
  EXPECT_TRUE(fx::write_synthetic_volume(other_image, other));
  const std::string heads = heads_of(other, read_file(other_image));
  EXPECT_TRUE(write_file(backup_of(drive), first_cluster_only ? heads.substr(0, 4096) : heads));
  fx::SyntheticVolume volume = write_standard(drive);
  std::string damaged = read_file(drive.image);
  damaged[in_memory(fx::mft_byte_offset(volume) + 1022)] ^= 0x55;
  damaged[in_memory(fx::mirror_byte_offset(volume) + 1022)] ^= 0x55;
  EXPECT_TRUE(write_file(drive.image, damaged));
  return volume;
}

// The standard volume with an MFT of `records` records.
fx::SyntheticVolume write_with_records(const TestDrive& drive, std::uint32_t records) {
  fx::SyntheticVolume volume = standard_volume();
  volume.mft_record_count = records;
  EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  return volume;
}

// The longest last name a folder holds.
const std::string LONGEST_NAME(255, 'n');

// Scripts that run the tool ("$0" "$@") with its standard output closed,
// on a full device, and on a pipe whose only reader closed it before the
// tool started.
constexpr char STANDARD_OUTPUT_CLOSED[] = "exec \"$0\" \"$@\" >&-";
constexpr char STANDARD_OUTPUT_FULL[] = "exec \"$0\" \"$@\" >/dev/full";
constexpr char STANDARD_OUTPUT_READER_GONE[] =
    "fifo=$(mktemp -u) && mkfifo \"$fifo\" && exec 3<>\"$fifo\" 4>\"$fifo\" && rm \"$fifo\" && "
    "exec 3<&- && exec \"$0\" \"$@\" >&4 4>&-";

std::vector<Accident> accidents() {
  const std::string head_read_only = BANNER + read_only_open_ok('x') + "\n\n";
  const std::string head_writing = BANNER + exclusive_open_ok('x') + "\n\n";
  return {
      {"a backup onto the volume's image",
       write_standard,
       {"-b{image}", "x:"},
       std::nullopt,
       4,
       head_read_only + marked_as('x', 5) + cannot_use_drive_itself("{image}", 'x'),
       nullptr},
      {"a backup onto a link to the volume's image",
       [](const TestDrive& drive) {
         std::filesystem::create_symlink(drive.image, path_in(drive, "link.bin"));
         return write_standard(drive);
       },
       {"-b{directory}/link.bin", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + cannot_use_drive_itself("{directory}/link.bin", 'x'),
       nullptr},
      {"a restore from the volume's image",
       write_standard,
       {"-r{image}", "-y", "x:"},
       std::nullopt,
       4,
       head_writing + marked_as('x', 5) + cannot_use_drive_itself("{image}", 'x'),
       nullptr},
      {"a restore from /dev/zero",
       write_standard,
       {"-r/dev/zero", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("/dev/zero", 'x'),
       nullptr},
      {"a restore from random bytes",
       [](const TestDrive& drive) {
         EXPECT_TRUE(write_file(backup_of(drive), random_bytes(20480, 7)));
         return write_standard(drive);
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr},
      {"a restore from a copy of the volume's image",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         EXPECT_TRUE(copy_file(drive.image, backup_of(drive)));
         return volume;
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr},
      // 20,480 bytes at 512-byte clusters too, but its records place the
      // MFT at cluster 32 and the mirror at 16.
      {"a restore from the backup of a volume with another cluster size",
       [](const TestDrive& drive) {
         fx::SyntheticVolume other = standard_volume();
         other.boot.sectors_per_cluster = 1;
         const std::string other_image = path_in(drive, "other.img");
         EXPECT_TRUE(fx::write_synthetic_volume(other_image, other));
         EXPECT_TRUE(write_file(backup_of(drive), heads_of(other, read_file(other_image))));
         return write_standard(drive);
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr},
      {"a restore of a backup that is only the other mark",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         const std::string image = read_file(drive.image);
         EXPECT_TRUE(write_file(
             backup_of(drive), heads_of(volume, with_signature(volume, image, NTFS4, true, true))));
         return volume;
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       0,
       marked_as('x', 5) + restored_from("{backup}"),
       [](const fx::SyntheticVolume& volume, const std::string& image) {
         return with_signature(volume, image, NTFS4, true, true);
       }},
      {"a marking of an image cut before its mirror",
       write_cut_before_mirror,
       {"-NTFS4", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + "\ncannot read  cluster         64 (0x40)\n",
       nullptr},
      {"a restore onto an image cut before its mirror",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_cut_before_mirror(drive);
         EXPECT_TRUE(write_file(backup_of(drive), random_bytes(std::size_t{5} * 4096, 3)));
         return volume;
       },
       {"-c", "-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + "\ncannot read MFTmir cluster         64 (0x40)\n",
       nullptr},
      {"a marking of a volume whose mirror still carries the other mark",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         EXPECT_TRUE(write_file(
             drive.image, with_signature(volume, read_file(drive.image), NTFS4, true, false)));
         return volume;
       },
       {"-NTFS4", "-y", "x:"},
       std::nullopt,
       0,
       marked_as('x', 4) + changed_to('x', 4),
       [](const fx::SyntheticVolume& volume, const std::string& image) {
         return with_signature(volume, image, NTFS4, true, true);
       }},
      {"an MFT cluster whose byte offset is past 2^63",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = standard_volume();
         volume.boot.mft_cluster = (std::uint64_t{1} << 52) + 4;
         const std::string real = path_in(drive, "real.img");
         EXPECT_TRUE(fx::write_synthetic_volume(real, standard_volume()));
         // The boot sector names the impossible cluster; the records stay
         // at cluster 4, where a wrapped offset would find them.
         std::string image = read_file(real);
         const auto sector = fx::make_boot_sector(fx::resolve_boot_fields(volume));
         image.replace(0, sector.size(), std::string(sector.begin(), sector.end()));
         EXPECT_TRUE(write_file(drive.image, image));
         return volume;
       },
       {"-NTFS4", "-y", "x:"},
       std::nullopt,
       4,
       head_writing + "\ncannot seek  cluster 4503599627370500  offset 0x4000\n\n",
       nullptr},
      {"three sectors per cluster",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = standard_volume();
         volume.boot.sectors_per_cluster = 3;
         EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
         return volume;
       },
       {"-NTFS4", "-y", "x:"},
       std::nullopt,
       4,
       BANNER + exclusive_open_ok('x') + "\n" + cluster_size_refused(1536),
       nullptr},
      {"a signature over the sector's update sequence number",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = standard_volume();
         volume.update_sequence_number = SECTOR_END_USN;
         EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
         const std::vector<std::uint8_t> record = signature_over_sector_end(volume);
         EXPECT_TRUE(fx::write_mft_record(drive.image, volume, 3, record));
         EXPECT_TRUE(fx::write_mirror_record(drive.image, volume, 3, record));
         return volume;
       },
       {"-NTFS4", "-y", "x:"},
       std::nullopt,
       0,
       head_writing + UNDETECTED + nothing_to_do('x'),
       nullptr},
      {"a FIFO as the drive",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         const std::string fifo = path_in(drive, "drive.fifo");
         EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         EXPECT_TRUE(map_drive(drive.prefix, 'x', fifo));
         return volume;
       },
       {"x:"},
       std::nullopt,
       4,
       BANNER + read_only_open_failed('x') + cannot_open_device('x'),
       nullptr},
      {"a restore from a FIFO that no one writes",
       [](const TestDrive& drive) {
         EXPECT_EQ(mkfifo(backup_of(drive).c_str(), 0600), 0);
         return write_standard(drive);
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + cannot_read_file("{backup}"),
       nullptr},
      {"a backup to a FIFO that no one reads",
       [](const TestDrive& drive) {
         EXPECT_EQ(mkfifo(backup_of(drive).c_str(), 0600), 0);
         return write_standard(drive);
       },
       {"-b{backup}", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + cannot_open_file("{backup}"),
       nullptr},
      // A backup that no longer fits the volume: its $MFT record describes
      // another MFT. Written back, the volume would lose every record past
      // the MFT the backup describes.
      {"a restore of another volume's backup, whose MFT is smaller",
       [](const TestDrive& drive) {
         back_up_other_volume(drive, 16);
         return write_with_records(drive, 32);
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: its $MFT record differs from drive x:'s in the $DATA allocated "
       "size\n"},
      {"a restore of the volume's own backup from before its MFT grew",
       [](const TestDrive& drive) {
         back_up_other_volume(drive, 17);
         return write_with_records(drive, 20);
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: its $MFT record differs from drive x:'s in the $DATA data size\n"},
      {"a restore of the backup of a volume formatted at another time",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         const std::string other = with_record_zero(
             volume, read_file(drive.image), record_zero_formatted_at(volume, OTHER_FORMAT_TIME));
         EXPECT_TRUE(write_file(backup_of(drive), heads_of(volume, other)));
         return volume;
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: its $MFT record differs from drive x:'s in the "
       "$STANDARD_INFORMATION creation time\n"},
      // The file holds record 0, though only cluster 5 would be written.
      {"a restore of one cluster from another volume's whole backup",
       [](const TestDrive& drive) {
         back_up_other_volume(drive, 16);
         return write_with_records(drive, 32);
       },
       {"-r{backup}", "-c5", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: its $MFT record differs from drive x:'s in the $DATA allocated "
       "size\n"},
      // Where the volume's record 0 is damaged (here its second sector's
      // update sequence number), the restore is needed most, and the
      // mirror's record 0 tells the volume's own backup from another's.
      {"a restore onto a damaged $MFT record from a backup formatted at another time",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         const std::string image = read_file(drive.image);
         EXPECT_TRUE(write_file(
             backup_of(drive), heads_of(volume, with_record_zero(volume, image,
                                                                 record_zero_formatted_at(
                                                                     volume, OTHER_FORMAT_TIME)))));
         std::string damaged = image;
         damaged[in_memory(fx::mft_byte_offset(volume) + 1022)] ^= 0x55;
         EXPECT_TRUE(write_file(drive.image, damaged));
         return volume;
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: its $MFT record differs from drive x:'s in the "
       "$STANDARD_INFORMATION creation time\n"},
      {"a restore onto a damaged $MFT record from the volume's own backup",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         std::string image = read_file(drive.image);
         EXPECT_TRUE(write_file(backup_of(drive), heads_of(volume, image)));
         image[in_memory(fx::mft_byte_offset(volume) + 1022)] ^= 0x55;
         EXPECT_TRUE(write_file(drive.image, image));
         return volume;
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       0,
       marked_as('x', 5) + restored_from("{backup}"),
       [](const fx::SyntheticVolume& volume, const std::string& image) {
         std::string repaired = image;
         repaired[in_memory(fx::mft_byte_offset(volume) + 1022)] ^= 0x55;
         return repaired;
       },
       nullptr,
       ""},
      // Only the head check tells these copies from the volume's: they map
      // $MFT from cluster 8, and neither head's record 0 can be compared.
      {"a restore of the MFT's first cluster onto a damaged $MFT record from another volume "
       "whose MFT starts elsewhere",
       [](const TestDrive& drive) { return write_damaged_beside_moved_mft(drive, true); },
       {"-r{backup}", "-c4", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: record 0 on drive x: is damaged or unused, and no $MFT record shows "
       "the file is its backup\n"},
      {"a restore onto a damaged $MFT record of the whole backup of another volume whose MFT "
       "starts elsewhere",
       [](const TestDrive& drive) { return write_damaged_beside_moved_mft(drive, false); },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: record 0 on drive x: is damaged or unused, and no $MFT record shows "
       "the file is its backup\n"},
      // At one sector per cluster record 0 spans the MFT's first two
      // clusters, on the volume and in the file.
      {"a restore of the backup of a volume formatted at another time, at 512-byte clusters",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = standard_volume();
         volume.boot.sectors_per_cluster = 1;
         EXPECT_TRUE(fx::write_synthetic_volume(drive.image, volume));
         const std::string other = with_record_zero(
             volume, read_file(drive.image), record_zero_formatted_at(volume, OTHER_FORMAT_TIME));
         EXPECT_TRUE(write_file(backup_of(drive), heads_of(volume, other)));
         return volume;
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: its $MFT record differs from drive x:'s in the "
       "$STANDARD_INFORMATION creation time\n"},
      // The volume's own backup, but its copy of the mirror's cluster is
      // zeros: written back, the mirror would lose its records.
      {"a restore of the volume's own backup whose mirror copy is zeros",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         std::string heads = heads_of(volume, read_file(drive.image));
         heads.replace(heads.size() - 4096, 4096, std::string(4096, '\0'));
         EXPECT_TRUE(write_file(backup_of(drive), heads));
         return volume;
       },
       {"-r{backup}", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr,
       nullptr,
       "keldravon: {backup}: mirror record 0 (FILE signature): restored, it would be no whole "
       "record\n"},
      // -c<n> that selects no cluster of the heads (the MFT's are 4 to 7,
      // the mirror's 2): nothing to save or write, refused before any file
      // is touched.
      {"a backup of a cluster in neither head keeps the earlier backup",
       write_standard,
       {"-b{backup}", "-c100", "x:"},
       std::string("the earlier backup"),
       4,
       marked_as('x', 5) + cluster_outside_heads(100, 'x'),
       nullptr},
      {"a restore of a cluster in neither head",
       write_standard,
       {"-r/dev/null", "-c100", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + cluster_outside_heads(100, 'x'),
       nullptr},
      {"a restore of the boot sector's cluster from a whole backup",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         EXPECT_TRUE(write_file(backup_of(drive), heads_of(volume, read_file(drive.image))));
         return volume;
       },
       {"-r{backup}", "-c0", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + cluster_outside_heads(0, 'x'),
       nullptr},
      // Cluster 5 holds records 4 to 7; the volume's record 5 is damaged,
      // and the whole backup's image of cluster 5 mends it.
      {"a restore of one cluster from a whole backup takes the cluster's own image",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         std::string image = read_file(drive.image);
         EXPECT_TRUE(write_file(backup_of(drive), heads_of(volume, image)));
         image.replace(in_memory(fx::mft_byte_offset(volume) + std::uint64_t{5} * 1024), 64,
                       std::string(64, '\xEE'));
         EXPECT_TRUE(write_file(drive.image, image));
         return volume;
       },
       {"-r{backup}", "-c5", "-y", "x:"},
       std::nullopt,
       0,
       marked_as('x', 5) + "  Write MFT cluster          5... ok\n" + restored_from("{backup}"),
       [](const fx::SyntheticVolume& volume, const std::string& image) {
         const std::vector<std::uint8_t> record = fx::synthetic_record(volume, 5);
         std::string result = image;
         result.replace(in_memory(fx::mft_byte_offset(volume) + std::uint64_t{5} * 1024),
                        record.size(), std::string(record.begin(), record.end()));
         return result;
       }},
      // A dirty flag (0x01 of the flags' low byte) makes the mark one that
      // neither version has: the run finds nothing, and says why.
      {"a listing of a dirty NTFS 5 volume",
       [](const TestDrive& drive) { return write_dirty(drive, DIRTY_NTFS5); },
       {"x:"},
       std::nullopt,
       0,
       UNDETECTED,
       nullptr,
       nullptr,
       DIRTY_VOLUME},
      {"a marking of a dirty NTFS 5 volume",
       [](const TestDrive& drive) { return write_dirty(drive, DIRTY_NTFS5); },
       {"-NTFS4", "-y", "x:"},
       std::nullopt,
       0,
       UNDETECTED + nothing_to_do('x'),
       nullptr,
       nullptr,
       DIRTY_VOLUME},
      {"a marking of a dirty NTFS 4 volume",
       [](const TestDrive& drive) { return write_dirty(drive, DIRTY_NTFS4); },
       {"-NTFS5", "-y", "x:"},
       std::nullopt,
       0,
       marked_as('x', 4) + nothing_to_do('x'),
       nullptr,
       nullptr,
       DIRTY_VOLUME},
      // A lost standard output: the change still completes, and the run
      // ends with 4, its reason on standard error.
      {"a marking whose standard output is closed",
       write_standard,
       {"-NTFS4", "-y", "x:"},
       std::nullopt,
       4,
       "",
       [](const fx::SyntheticVolume& volume, const std::string& image) {
         return with_signature(volume, image, NTFS4, true, true);
       },
       STANDARD_OUTPUT_CLOSED,
       "keldravon: standard output: Bad file descriptor\n"},
      {"a marking whose standard output is a full device",
       write_standard,
       {"-NTFS4", "-y", "x:"},
       std::nullopt,
       4,
       "",
       [](const fx::SyntheticVolume& volume, const std::string& image) {
         return with_signature(volume, image, NTFS4, true, true);
       },
       STANDARD_OUTPUT_FULL,
       "keldravon: standard output: No space left on device\n"},
      {"a listing to a full device",
       write_standard,
       {"-f", "-a", "x:"},
       std::nullopt,
       4,
       "",
       nullptr,
       STANDARD_OUTPUT_FULL,
       "keldravon: standard output: No space left on device\n"},
      {"a listing to a pipe whose reader has gone",
       write_standard,
       {"-f", "-a", "x:"},
       std::nullopt,
       4,
       "",
       nullptr,
       STANDARD_OUTPUT_READER_GONE,
       "keldravon: standard output: Broken pipe\n"},
      {"a restore refused while standard output is closed",
       write_standard,
       {"-r/dev/zero", "-y", "x:"},
       std::nullopt,
       4,
       "",
       nullptr,
       STANDARD_OUTPUT_CLOSED,
       "keldravon: /dev/zero: record 0 (FILE signature): restored, it would be no whole record\n"
       "keldravon: standard output: Bad file descriptor\n"},
      {"a backup over a file larger than any backup",
       write_standard,
       {"-b{backup}", "x:"},
       std::string(std::size_t{2} * 65536 + 1, 'D'),
       4,
       marked_as('x', 5) + cannot_use_larger_file("{backup}"),
       nullptr},
      {"a backup over a file another program holds under its image lock",
       [](const TestDrive& drive) {
         hold_under_image_lock(backup_of(drive));
         return write_standard(drive);
       },
       {"-b{backup}", "x:"},
       std::string("a disk image a QEMU process has open"),
       4,
       marked_as('x', 5) + cannot_use_file_in_use("{backup}"),
       nullptr},
      {"a backup to a dangling link writes the link's target",
       [](const TestDrive& drive) {
         std::filesystem::create_symlink("target.bak", backup_of(drive));
         return write_standard(drive);
       },
       {"-b{backup}", "x:"},
       std::nullopt,
       0,
       marked_as('x', 5) + written_to("{backup}"),
       nullptr,
       nullptr,
       std::nullopt,
       full_backup,
       [](const TestDrive& drive) {
         EXPECT_TRUE(std::filesystem::is_symlink(backup_of(drive)));
         EXPECT_EQ(std::filesystem::read_symlink(backup_of(drive)), "target.bak");
       }},
      {"a backup to a dangling link into a missing folder leaves the link",
       [](const TestDrive& drive) {
         std::filesystem::create_symlink("missing/target.bak", backup_of(drive));
         return write_standard(drive);
       },
       {"-b{backup}", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + cannot_open_file("{backup}"),
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       [](const TestDrive& drive) {
         EXPECT_EQ(std::filesystem::read_symlink(backup_of(drive)), "missing/target.bak");
         EXPECT_FALSE(std::filesystem::exists(path_in(drive, "missing")));
       }},
      // A last name may be 255 bytes long; one byte more is refused, also
      // where its first 255 bytes name a link.
      {"a backup to a link of a 255-byte name writes the link's target",
       [](const TestDrive& drive) {
         std::filesystem::create_symlink("target.bak", path_in(drive, LONGEST_NAME));
         return write_standard(drive);
       },
       {"-b{directory}/" + LONGEST_NAME, "x:"},
       std::nullopt,
       0,
       marked_as('x', 5) + written_to("{directory}/" + LONGEST_NAME),
       nullptr,
       nullptr,
       std::nullopt,
       nullptr,
       [](const TestDrive& drive) {
         EXPECT_TRUE(std::filesystem::is_symlink(path_in(drive, LONGEST_NAME)));
         EXPECT_TRUE(read_file(path_in(drive, "target.bak")) ==
                     heads_of(standard_volume(), read_file(drive.image)));
       }},
      {"a backup to a 256-byte name whose first 255 bytes name a link",
       [](const TestDrive& drive) {
         std::filesystem::create_symlink("target.bak", path_in(drive, LONGEST_NAME));
         return write_standard(drive);
       },
       {"-b{directory}/" + LONGEST_NAME + "n", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + cannot_open_file("{directory}/" + LONGEST_NAME + "n"),
       nullptr,
       nullptr,
       "keldravon: {directory}/" + LONGEST_NAME + "n: File name too long\n",
       nullptr,
       [](const TestDrive& drive) {
         EXPECT_FALSE(std::filesystem::exists(path_in(drive, "target.bak")));
       }},
      {"a boot sector read that falls short names the end of the device",
       [](const TestDrive& drive) {
         EXPECT_TRUE(write_file(drive.image, std::string(100, 'Z')));
         return standard_volume();
       },
       {"x:"},
       std::nullopt,
       4,
       BANNER + read_only_open_ok('x') + system_error("cannot read bootsector", END_OF_DEVICE_TEXT),
       nullptr},
      {"a backup to a missing folder keeps the earlier one elsewhere",
       write_standard,
       {"-b{directory}/missing/heads.bak", "x:"},
       std::string("the earlier backup"),
       4,
       marked_as('x', 5) + cannot_open_file("{directory}/missing/heads.bak"),
       nullptr},
      // Cluster 5 holds records 4 to 7: every sector that begins one on the
      // volume must begin one in the image too.
      {"a restore of the MFT's second cluster from /dev/zero",
       write_standard,
       {"-r/dev/zero", "-c5", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("/dev/zero", 'x'),
       nullptr},
      {"a restore of the MFT's second cluster from an image without record 5",
       [](const TestDrive& drive) {
         fx::SyntheticVolume volume = write_standard(drive);
         std::string cluster =
             read_file(drive.image).substr(in_memory(fx::mft_byte_offset(volume) + 4096), 4096);
         cluster.replace(1024, 512, std::string(512, '\0'));
         EXPECT_TRUE(write_file(backup_of(drive), cluster));
         return volume;
       },
       {"-r{backup}", "-c5", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr},
      {"a restore of the head's first cluster from the backup of a volume with another cluster "
       "size",
       [](const TestDrive& drive) {
         fx::SyntheticVolume other = standard_volume();
         other.boot.sectors_per_cluster = 1;
         const std::string other_image = path_in(drive, "other.img");
         EXPECT_TRUE(fx::write_synthetic_volume(other_image, other));
         EXPECT_TRUE(write_file(backup_of(drive), heads_of(other, read_file(other_image))));
         return write_standard(drive);
       },
       {"-r{backup}", "-c4", "-y", "x:"},
       std::nullopt,
       4,
       marked_as('x', 5) + no_backup_of("{backup}", 'x'),
       nullptr},
  };
}

// A mount, unmounted when the holder goes (before a loop device beneath it).
struct MountedAt {
  std::string point;
  MountedAt() = default;
  MountedAt(const MountedAt&) = delete;
  MountedAt& operator=(const MountedAt&) = delete;
  ~MountedAt() {
    if (!point.empty()) run_program({"umount", point}, ChildStream::DISCARD);
  }
};

// Runs one case of the table on the drive and compares what it left.
void run_accident(const Accident& accident, const TestDrive& drive) {
  if (accident.earlier_backup) {
    ASSERT_TRUE(write_file(backup_of(drive), *accident.earlier_backup));
  }
  const fx::SyntheticVolume volume = accident.prepare(drive);
  const std::string before = read_file(drive.image);
  const std::string backup_before =
      std::filesystem::is_regular_file(backup_of(drive)) ? read_file(backup_of(drive)) : "";

  std::vector<std::string> arguments;
  for (const std::string& argument : accident.arguments) {
    arguments.push_back(substitute(argument, drive));
  }
  RunOptions options;
  if (accident.shell != nullptr) {
    options.binary = "/bin/sh";
    arguments.insert(arguments.begin(), {"-c", accident.shell, product_binary()});
  }
  if (accident.errors) options = capturing_errors(options);
  const ToolResult result = run_on(drive, arguments, options);
  for (const int fd : held_open) close(fd);
  held_open.clear();

  EXPECT_EQ(result.exit_code, accident.exit_code);
  if (accident.errors) {
    EXPECT_EQ(result.errors, substitute(*accident.errors, drive));
  }
  const std::string end = substitute(accident.output_end, drive);
  ASSERT_GE(result.output.size(), end.size()) << result.output;
  EXPECT_EQ(result.output.substr(result.output.size() - end.size()), end) << result.output;
  const std::string expected = accident.image_after ? accident.image_after(volume, before) : before;
  EXPECT_TRUE(read_file(drive.image) == expected) << "the volume changed";
  if (std::filesystem::is_regular_file(backup_of(drive))) {
    const std::string backup_expected =
        accident.backup_after ? accident.backup_after(volume, before) : backup_before;
    EXPECT_TRUE(read_file(backup_of(drive)) == backup_expected) << "the backup is not as told";
  }
  if (accident.check_after) accident.check_after(drive);
}

TEST(Accidents, EachEndsWithTheVolumeAndTheBackupAsReported) {
  for (const Accident& accident : accidents()) {
    SCOPED_TRACE(accident.name);
    const TestDrive drive = make_test_drive("accident");
    run_accident(accident, drive);
    remove_when_passed(drive);
  }
}

// A closed standard output would be the number the volume's open gets. On
// most file systems the console's writes to it would be refused all the
// same (O_DIRECT takes no unaligned write), but tmpfs takes them, or takes
// no O_DIRECT at all: there the rows with standard output closed show that
// the volume never receives the console's messages.
TEST(Accidents, StandardOutputClosedOnAVolumeOnTmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  for (const Accident& accident : accidents()) {
    if (accident.shell != STANDARD_OUTPUT_CLOSED) continue;
    SCOPED_TRACE(accident.name);
    const TestDrive drive = make_test_drive("closed-output-tmpfs");
    const auto mounted = run_program(
        {"mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "keldravon-test", drive.directory},
        ChildStream::WITH_OUTPUT);
    if (!mounted || mounted->exit_code != 0) {
      GTEST_SKIP() << "no tmpfs can be mounted here: " << (mounted ? mounted->output : "");
    }
    {
      MountedAt tmpfs;
      tmpfs.point = drive.directory;
      ASSERT_EQ(make_drive_prefix(drive.directory), drive.prefix);
      ASSERT_TRUE(map_drive(drive.prefix, 'x', drive.image));
      run_accident(accident, drive);
    }
    remove_when_passed(drive);
  }
}

// The backup taken just before a marking undoes it at every cluster size:
// the marking changes only $Volume, so the backup's $MFT record is still
// the volume's (at one sector per cluster it spans two clusters).
TEST(Accidents, TheBackupBeforeAMarkingUndoesIt) {
  for (const int sectors_per_cluster : {1, 2, 4, 8, 16, 32, 64, 128}) {
    SCOPED_TRACE(std::to_string(sectors_per_cluster) + " sectors per cluster");
    const TestDrive drive = make_test_drive("undo-marking");
    fx::SyntheticVolume volume = standard_volume();
    volume.boot.sectors_per_cluster = static_cast<std::uint8_t>(sectors_per_cluster);
    ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
    const std::string before = read_file(drive.image);
    const std::string backup = backup_of(drive);

    EXPECT_EQ(run_on(drive, {"-b" + backup, "x:"}).exit_code, 0);
    const std::string heads = read_file(backup);
    EXPECT_TRUE(heads == heads_of(volume, before));
    EXPECT_EQ(run_on(drive, {"-NTFS4", "-y", "x:"}).exit_code, 0);
    EXPECT_TRUE(read_file(drive.image) == with_signature(volume, before, NTFS4, true, true));

    const ToolResult restore = run_on(drive, {"-r" + backup, "-y", "x:"});
    EXPECT_EQ(restore.exit_code, 0);
    const std::string end = marked_as('x', 4) + restored_from(backup);
    ASSERT_GE(restore.output.size(), end.size());
    EXPECT_EQ(restore.output.substr(restore.output.size() - end.size()), end);
    EXPECT_TRUE(read_file(drive.image) == before) << "the marking was not undone";
    EXPECT_TRUE(read_file(backup) == heads) << "the backup changed";
    remove_when_passed(drive);
  }
}

// ---- runs that a signal or a closed console meets while they write ----------

std::string pause_file_of(const std::string& directory) {
  return directory + "/paused";
}

struct Interruption {
  const char* name;
  std::vector<std::string> arguments;  // {backup} names the backup file
  const char* pause;                   // KELDRAVON_FAULT that pauses a transfer
  int signal;                          // 0: the console goes away instead
  std::string output_end;
  bool volume_marked;     // the volume ends marked as NTFS 4; else as before
  bool backup_made;       // the backup file ends as a full backup of the volume
  bool restores = false;  // the backup file is the heads of the volume marked as NTFS 4
};

TEST(Accidents, InterruptionsWaitForTheLastWrite) {
  const std::vector<Interruption> cases = {
      {"Ctrl-C between the MFT's write and the mirror's",
       {"-NTFS4", "-y", "x:"},
       "write:1:pause",
       SIGINT,
       changed_to('x', 4),
       true,
       false},
      {"SIGTERM between the MFT's write and the mirror's",
       {"-NTFS4", "-y", "x:"},
       "write:1:pause",
       SIGTERM,
       changed_to('x', 4),
       true,
       false},
      {"a hang-up between the MFT's write and the mirror's",
       {"-NTFS4", "-y", "x:"},
       "write:1:pause",
       SIGHUP,
       changed_to('x', 4),
       true,
       false},
      {"the console goes away between the MFT's write and the mirror's",
       {"-v", "-NTFS4", "-y", "x:"},
       "write:1:pause",
       0,
       "",
       true,
       false},
      {"SIGTERM while the mirror's head is read ahead of the writes",
       {"-NTFS4", "-y", "x:"},
       "read:6:pause",
       SIGTERM,
       "",
       false,
       false},
      {"SIGTERM while a backup reads the volume",
       {"-b{backup}", "x:"},
       "read:4:pause",
       SIGTERM,
       written_to("{backup}"),
       false,
       true},
      {"SIGTERM at a restore's first write",
       {"-r{backup}", "-y", "x:"},
       "write:1:pause",
       SIGTERM,
       restored_from("{backup}"),
       true,
       false,
       true},
  };
  for (const Interruption& interruption : cases) {
    SCOPED_TRACE(interruption.name);
    const TestDrive drive = make_test_drive("interruption");
    const fx::SyntheticVolume volume = standard_volume();
    ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
    const std::string before = read_file(drive.image);
    const std::string backup_before =
        interruption.restores ? heads_of(volume, with_signature(volume, before, NTFS4, true, true))
                              : "the earlier backup";
    ASSERT_TRUE(write_file(backup_of(drive), backup_before));
    const std::string marker = pause_file_of(drive.directory);

    std::vector<std::string> arguments;
    for (const std::string& argument : interruption.arguments) {
      arguments.push_back(substitute(argument, drive));
    }
    RunOptions paused = with_fault(interruption.pause);
    paused.environment = {"KELDRAVON_PAUSE_FILE=" + marker};
    BackgroundProcess tool = start_on(drive, arguments, paused);
    ASSERT_GT(tool.pid, 0);
    ASSERT_TRUE(wait_for_pause(marker));
    if (interruption.signal != 0) {
      ASSERT_EQ(kill(tool.pid, interruption.signal), 0);
    } else {
      // Everything printed so far is read; the rest meets a closed pipe.
      close(tool.output);
      tool.output = -1;
    }
    std::filesystem::remove(marker);
    const int exit_code = finish_background(tool);

    const bool held = interruption.volume_marked || interruption.backup_made;
    // A run whose messages were lost completes its change, and is no success.
    EXPECT_EQ(exit_code, interruption.signal != 0 ? 128 + interruption.signal : 4);
    if (interruption.signal != 0 && held) {
      const std::string end = substitute(interruption.output_end, drive);
      ASSERT_GE(tool.collected.size(), end.size());
      EXPECT_EQ(tool.collected.substr(tool.collected.size() - end.size()), end);
    }
    const std::string image = read_file(drive.image);
    EXPECT_TRUE(
        image ==
        (interruption.volume_marked ? with_signature(volume, before, NTFS4, true, true) : before));
    EXPECT_TRUE(read_file(backup_of(drive)) ==
                (interruption.backup_made ? heads_of(volume, before) : backup_before));
    remove_when_passed(drive);
  }
}

// A signal at the question still ends the run, before anything is written.
TEST(Accidents, ASignalAtTheQuestionEndsTheRun) {
  const TestDrive drive = make_test_drive("question-signal");
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, standard_volume()));
  const std::string before = read_file(drive.image);
  BackgroundProcess tool = start_on(drive, {"-NTFS4", "x:"});
  ASSERT_TRUE(read_until(tool, QUESTION));
  ASSERT_EQ(kill(tool.pid, SIGINT), 0);
  EXPECT_EQ(finish_background(tool), 128 + SIGINT);
  EXPECT_TRUE(read_file(drive.image) == before);
  remove_when_passed(drive);
}

// ---- loop devices: the storage behind a drive, and a drive in use -----------

// A loop device over a file, detached when the holder goes.
struct AttachedLoop {
  std::string device;
  AttachedLoop() = default;
  AttachedLoop(const AttachedLoop&) = delete;
  AttachedLoop& operator=(const AttachedLoop&) = delete;
  ~AttachedLoop() {
    if (!device.empty()) detach_loop_device(device);
  }
};

// Empty when loop devices cannot be attached here, with the reason in why.
bool attach_loop(const std::string& file, AttachedLoop& loop, std::string* why) {
  const std::optional<std::string> device = attach_loop_device(file);
  if (!device) {
    *why = "no loop device can be attached here (needs root and losetup)";
    return false;
  }
  loop.device = *device;
  return true;
}

// The processes other than this one that have one of the paths open
// (a file by its inode, a device by its number), as "name (pid N)".
std::vector<std::string> other_openers(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<struct stat> wanted;
  for (const std::string& path : paths) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) wanted.push_back(status);
  }
  const auto same = [](const struct stat& one, const struct stat& other) {
    if (S_ISBLK(one.st_mode) && S_ISBLK(other.st_mode)) return one.st_rdev == other.st_rdev;
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
  };
  std::vector<std::string> openers;
  std::error_code ignored;
  // This process as /proc names it, which getpid() need not in a PID
  // namespace under its parent's /proc.
  const std::string self = fs::read_symlink("/proc/self", ignored).string();
  for (const fs::directory_entry& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      struct stat status {};
      if (stat(fd.path().c_str(), &status) != 0) continue;
      if (std::any_of(wanted.begin(), wanted.end(),
                      [&](const struct stat& one) { return same(one, status); })) {
        std::string name = read_file(process.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        name += " (pid ";
        name += pid;
        name += ")";
        openers.push_back(name);
        break;
      }
    }
  }
  return openers;
}

struct LoopAccident {
  const char* name;
  bool drive_is_loop;                  // x: maps the loop device; else the image the loop reads
  bool stacked;                        // a second loop device over the first
  std::vector<std::string> arguments;  // {image}, {backup}, {loop} (the lowest loop device)
  int exit_code;
  std::string output_end;
  std::string errors_end;  // the end of standard error; empty: not compared
  // The lowest loop device holds an ext2 file system that the kernel mounts
  // read-only at {mount}, the volume laid into its free blocks.
  bool kernel_mounted = false;
  bool second_loop = false;  // a second loop device over the image: {loop2}
  bool other_disk = false;   // a loop device over another image: {other}
};

// A volume whose boot sector, MFT head (byte 2 MiB) and mirror head (byte
// 3 MiB) lie where an ext2 file system of 4 MiB with 1 KiB blocks keeps
// nothing: its boot block (the first KiB) and its free blocks.
fx::SyntheticVolume volume_among_ext2_blocks() {
  fx::SyntheticVolume volume = standard_volume();
  volume.boot.mft_cluster = 512;
  volume.boot.mft_mirror_cluster = 768;
  volume.image_bytes = std::uint64_t{4} << 20;
  return volume;
}

// Makes the drive's image that ext2 file system and lays the volume's
// sectors into it; false, with the reason, where it cannot be made.
bool write_among_ext2_blocks(const TestDrive& drive, const fx::SyntheticVolume& volume,
                             std::string* why) {
  const std::optional<std::string> mke2fs = find_program("mke2fs");
  if (!mke2fs) {
    *why = "mke2fs is not installed";
    return false;
  }
  const std::string volume_image = path_in(drive, "ntfs.img");
  EXPECT_TRUE(fx::write_synthetic_volume(volume_image, volume));
  const std::string sectors = read_file(volume_image);
  EXPECT_TRUE(write_file(drive.image, std::string(sectors.size(), '\0')));
  const auto made = run_program({*mke2fs, "-q", "-F", "-t", "ext2", "-b", "1024", "-E", "nodiscard",
                                 "-O", "^resize_inode", drive.image},
                                ChildStream::WITH_OUTPUT);
  if (!made || made->exit_code != 0) {
    *why = "mke2fs failed: " + (made ? made->output : std::string());
    return false;
  }
  std::string image = read_file(drive.image);
  EXPECT_EQ(image.size(), sectors.size());
  for (const auto& [offset, length] : {std::pair<std::uint64_t, std::size_t>{0, 512},
                                       {fx::mft_byte_offset(volume), 16384},
                                       {fx::mirror_byte_offset(volume), 4096}}) {
    const std::size_t at = in_memory(offset);
    EXPECT_TRUE(image.compare(at, length, std::string(length, '\0')) == 0)
        << "ext2 uses bytes from " << at;
    image.replace(at, length, sectors.substr(at, length));
  }
  return write_file(drive.image, image);
}

TEST(Accidents, LoopDevicesBehindAndAboveADrive) {
  const std::string writing_shared = BANNER + exclusive_open_failed('x') + shared_open_failed('x') +
                                     shared_rw_open_ok('x') + "\n\n";
  const std::vector<LoopAccident> cases = {
      {"a backup onto the image behind the drive's loop device",
       true,
       false,
       {"-b{image}", "x:"},
       4,
       marked_as('x', 5) + cannot_use_drive_itself("{image}", 'x'),
       ""},
      {"a backup onto the image behind stacked loop devices",
       true,
       true,
       {"-b{image}", "x:"},
       4,
       marked_as('x', 5) + cannot_use_drive_itself("{image}", 'x'),
       ""},
      {"a backup onto the loop device that reads the drive's image",
       false,
       false,
       {"-b{loop}", "x:"},
       4,
       marked_as('x', 5) + cannot_use_drive_itself("{loop}", 'x'),
       ""},
      {"a marking of an image a loop device reads",
       false,
       false,
       {"-NTFS4", "x:"},
       1,
       writing_shared + marked_as('x', 5) + DISCLAIMER + SHARED_MODE_WARNING + reminder('x') +
           QUESTION + "\n\n" + ABORT,
       "shared with loop device {loop}\n"},
      {"a marking with -y of an image that stacked loop devices read",
       false,
       true,
       {"-NTFS4", "-y", "x:"},
       0,
       writing_shared + marked_as('x', 5) + changed_to('x', 4),
       "shared with loop device {loop}\n"},
      // The drive's loop device writes through to the image, which the
      // second loop device reads and writes too.
      {"a marking of a loop device drive whose image a second loop device reads",
       true,
       false,
       {"-NTFS4", "x:"},
       1,
       writing_shared + marked_as('x', 5) + DISCLAIMER + SHARED_MODE_WARNING + reminder('x') +
           QUESTION + "\n\n" + ABORT,
       "shared with loop device {loop2}\n",
       false,
       true},
      {"a marking with -y of stacked loop devices whose image a second loop device reads",
       true,
       true,
       {"-NTFS4", "-y", "x:"},
       0,
       writing_shared + marked_as('x', 5) + changed_to('x', 4),
       "shared with loop device {loop2}\n",
       false,
       true},
      // Another disk: 20 KiB over its start would be lost.
      {"a backup onto a loop device over another image",
       false,
       false,
       {"-b{other}", "x:"},
       4,
       marked_as('x', 5) + cannot_use_device("{other}"),
       "",
       false,
       false,
       true},
      {"a backup onto a loop device over another image, from a loop device drive",
       true,
       false,
       {"-b{other}", "x:"},
       4,
       marked_as('x', 5) + cannot_use_device("{other}"),
       "",
       false,
       false,
       true},
      // Last: a kernel that cannot mount ext2 skips it alone. (This kernel
      // refuses writes to a mounted device: the run asks, and is answered n.)
      {"a marking of a loop device that a kernel file system mounts",
       true,
       false,
       {"-NTFS4", "x:"},
       1,
       writing_shared + marked_as('x', 5) + DISCLAIMER + SHARED_MODE_WARNING + reminder('x') +
           QUESTION + "\n\n" + ABORT,
       "shared with the mount on {mount}\n",
       true},
  };
  for (const LoopAccident& accident : cases) {
    SCOPED_TRACE(accident.name);
    const TestDrive drive = make_test_drive("loop-accident");
    const fx::SyntheticVolume volume =
        accident.kernel_mounted ? volume_among_ext2_blocks() : standard_volume();
    std::string why;
    if (accident.kernel_mounted) {
      if (!write_among_ext2_blocks(drive, volume, &why)) GTEST_SKIP() << why;
    } else {
      ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
    }
    AttachedLoop lower;
    AttachedLoop upper;
    if (!attach_loop(drive.image, lower, &why)) GTEST_SKIP() << why;
    if (accident.stacked && !attach_loop(lower.device, upper, &why)) GTEST_SKIP() << why;
    AttachedLoop second;
    if (accident.second_loop && !attach_loop(drive.image, second, &why)) GTEST_SKIP() << why;
    const std::string other_image = path_in(drive, "other-disk.img");
    AttachedLoop other;
    if (accident.other_disk) {
      ASSERT_TRUE(write_file(other_image, std::string(1 << 20, '\x5A')));
      if (!attach_loop(other_image, other, &why)) GTEST_SKIP() << why;
    }
    MountedAt mounted;
    const std::string mount_point = path_in(drive, "mnt");
    if (accident.kernel_mounted) {
      std::filesystem::create_directory(mount_point);
      const auto mount = run_program({"mount", "-t", "ext2", "-o", "ro", lower.device, mount_point},
                                     ChildStream::WITH_OUTPUT);
      if (!mount || mount->exit_code != 0) {
        GTEST_SKIP() << "the kernel cannot mount ext2 here: " << (mount ? mount->output : "");
      }
      mounted.point = mount_point;
    }
    const std::string& top = accident.stacked ? upper.device : lower.device;
    if (accident.drive_is_loop) {
      ASSERT_TRUE(map_drive(drive.prefix, 'x', top));
    }
    const std::string before = read_file(drive.image);

    auto substituted = [&](std::string text) {
      text = substitute(std::move(text), drive);
      for (const auto& [name, device] :
           {std::pair<std::string, std::string>{"{loop}", lower.device},
            {"{loop2}", second.device},
            {"{other}", other.device}}) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
          text.replace(at, name.size(), device);
        }
      }
      for (std::size_t at = text.find("{mount}"); at != std::string::npos;
           at = text.find("{mount}")) {
        text.replace(at, 7, mount_point);
      }
      return text;
    };
    std::vector<std::string> arguments;
    for (const std::string& argument : accident.arguments)
      arguments.push_back(substituted(argument));
    const ToolResult result = run_on(drive, arguments, capturing_errors(answering("n\n")));

    EXPECT_EQ(result.exit_code, accident.exit_code);
    EXPECT_TRUE(result.output.ends_with(substituted(accident.output_end))) << result.output;
    if (!accident.errors_end.empty()) {
      EXPECT_TRUE(result.errors.ends_with(substituted(accident.errors_end))) << result.errors;
      EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    }
    const std::string expected =
        accident.exit_code == 0 ? with_signature(volume, before, NTFS4, true, true) : before;
    EXPECT_TRUE(read_file(drive.image) == expected) << "the volume is not as told";
    EXPECT_FALSE(std::filesystem::exists(backup_of(drive)));
    if (accident.other_disk) {
      EXPECT_TRUE(read_file(other_image) == std::string(1 << 20, '\x5A')) << "the disk changed";
    }
    remove_when_passed(drive);
  }
}

// ---- a second user that comes while the run waits at its question -----------

enum class Newcomer {
  NONE,
  LOOP_OVER_IMAGE,  // a loop device over the image
  LOOP_OVER_DRIVE,  // a loop device over the drive's loop device
  IMAGE_LOCK,       // QEMU's lock of read access on the image
};

struct LateUser {
  const char* name;
  bool drive_is_loop;  // x: maps a loop device over the image; else the image
  Newcomer newcomer;   // who comes while the question waits
  std::string errors_end;
};

// The exclusive open was granted; the user that came at the question would
// have been kept off by it, and once the answer is in, the run gives up as
// a writing run without write access does, before anything is written.
TEST(Accidents, AUserThatComesAtTheQuestionIsSeenBeforeTheFirstWrite) {
  const std::vector<LateUser> cases = {
      {"no one comes", false, Newcomer::NONE, ""},
      {"a loop device over the image", false, Newcomer::LOOP_OVER_IMAGE,
       ": Device or resource busy (read by loop device {newcomer})\n"},
      {"a second loop device over the image of a loop device drive", true,
       Newcomer::LOOP_OVER_IMAGE, ": Device or resource busy (read by loop device {newcomer})\n"},
      {"a loop device over the drive's loop device", true, Newcomer::LOOP_OVER_DRIVE,
       ": Device or resource busy (read by loop device {newcomer})\n"},
      // The kernel cuts a command name to 15 characters.
      {"an image lock on the image of a loop device drive", true, Newcomer::IMAGE_LOCK,
       ": Device or resource busy (held by {test}, pid {pid})\n"},
  };
  const std::string asked = BANNER + exclusive_open_ok('x') + "\n\n" + marked_as('x', 5) +
                            DISCLAIMER + reminder('x') + QUESTION + "\n\n";
  for (const LateUser& test : cases) {
    SCOPED_TRACE(test.name);
    const TestDrive drive = make_test_drive("late-user");
    const fx::SyntheticVolume volume = write_standard(drive);
    const std::string before = read_file(drive.image);
    AttachedLoop drive_loop;
    std::string why;
    if (test.drive_is_loop) {
      if (!attach_loop(drive.image, drive_loop, &why)) GTEST_SKIP() << why;
      ASSERT_TRUE(map_drive(drive.prefix, 'x', drive_loop.device));
    }
    const std::string errors = path_in(drive, "errors.log");
    BackgroundProcess tool = start_background({{product_binary(), "-NTFS4", "x:"},
                                               drive.prefix,
                                               {},
                                               ChildStream::PIPE,
                                               ChildStream::PIPE,
                                               ChildStream::LOG,
                                               errors});
    ASSERT_GT(tool.pid, 0);
    ASSERT_TRUE(read_until(tool, QUESTION)) << tool.collected;

    AttachedLoop newcomer;
    switch (test.newcomer) {
      case Newcomer::NONE:
        break;
      case Newcomer::LOOP_OVER_IMAGE:
        ASSERT_TRUE(attach_loop(drive.image, newcomer, &why)) << why;
        break;
      case Newcomer::LOOP_OVER_DRIVE:
        ASSERT_TRUE(attach_loop(drive_loop.device, newcomer, &why)) << why;
        break;
      case Newcomer::IMAGE_LOCK:
        hold_under_image_lock(drive.image);
        break;
    }
    write_input(tool, "y\n");
    const int exit_code = finish_background(tool);
    for (const int fd : held_open) close(fd);
    held_open.clear();

    if (test.newcomer == Newcomer::NONE) {
      EXPECT_EQ(exit_code, 0);
      EXPECT_EQ(tool.collected, asked + changed_to('x', 4));
      EXPECT_TRUE(read_file(drive.image) == with_signature(volume, before, NTFS4, true, true));
    } else {
      EXPECT_EQ(exit_code, 4);
      EXPECT_EQ(tool.collected, asked + cannot_open_for_writing('x'));
      EXPECT_TRUE(read_file(drive.image) == before) << "the volume changed";
      std::string errors_end = test.errors_end;
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"{newcomer}", newcomer.device},
            {"{pid}", std::to_string(getpid())},
            {"{test}", shown_command_name("safety_accident")}}) {
        if (const std::size_t at = errors_end.find(name); at != std::string::npos) {
          errors_end.replace(at, name.size(), value);
        }
      }
      const std::string written = read_file(errors);
      EXPECT_TRUE(written.ends_with(errors_end)) << written;
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
    }
    remove_when_passed(drive);
  }
}

// ---- a backup path swapped while the run reads the volume ----------------------

struct SwappedPath {
  const char* name;
  // Makes the path's links before the run and swaps them at the pause.
  std::function<void(const TestDrive&)> before_run;
  std::function<void(const TestDrive&)> at_pause;
  std::string argument;  // -b and this path
  // Checks what the run left once it is over.
  std::function<void(const TestDrive&, const std::string& heads)> after_run;
};

TEST(Accidents, ABackupPathIsResolvedOnce) {
  namespace fs = std::filesystem;
  const std::vector<SwappedPath> cases = {
      {"a link swapped to the volume's image",
       [](const TestDrive& drive) {
         ASSERT_TRUE(write_file(path_in(drive, "real.bak"), "the earlier backup"));
         fs::create_symlink("real.bak", path_in(drive, "link.bak"));
       },
       [](const TestDrive& drive) {
         fs::remove(path_in(drive, "link.bak"));
         fs::create_symlink(drive.image, path_in(drive, "link.bak"));
       },
       "{directory}/link.bak",
       [](const TestDrive& drive, const std::string& heads) {
         EXPECT_TRUE(read_file(path_in(drive, "real.bak")) == heads);
         EXPECT_EQ(fs::read_symlink(path_in(drive, "link.bak")), drive.image);
       }},
      {"a linked folder swapped to another folder",
       [](const TestDrive& drive) {
         fs::create_directory(path_in(drive, "first"));
         fs::create_directory(path_in(drive, "second"));
         ASSERT_TRUE(write_file(path_in(drive, "second/heads.bak"), "another backup"));
         fs::create_symlink("first", path_in(drive, "folder"));
       },
       [](const TestDrive& drive) {
         fs::remove(path_in(drive, "folder"));
         fs::create_symlink("second", path_in(drive, "folder"));
       },
       "{directory}/folder/heads.bak",
       [](const TestDrive& drive, const std::string& heads) {
         EXPECT_TRUE(read_file(path_in(drive, "first/heads.bak")) == heads);
         EXPECT_EQ(read_file(path_in(drive, "second/heads.bak")), "another backup");
       }},
      {"the replaced file swapped for one of another owner",
       [](const TestDrive& drive) {
         ASSERT_TRUE(write_file(path_in(drive, "heads.bak"), "nobody's backup"));
         ASSERT_EQ(chown(path_in(drive, "heads.bak").c_str(), 65534, 65534), 0);
       },
       [](const TestDrive& drive) {
         ASSERT_TRUE(write_file(path_in(drive, "swapped.bak"), "root's file"));
         fs::rename(path_in(drive, "swapped.bak"), path_in(drive, "heads.bak"));
       },
       "{directory}/heads.bak",
       [](const TestDrive& drive, const std::string& heads) {
         EXPECT_TRUE(read_file(path_in(drive, "heads.bak")) == heads);
         struct stat status {};
         ASSERT_EQ(stat(path_in(drive, "heads.bak").c_str(), &status), 0);
         // The owner of the file it replaced, not of the one looked at first.
         EXPECT_EQ(status.st_uid, geteuid());
       }},
  };
  for (const SwappedPath& swap : cases) {
    SCOPED_TRACE(swap.name);
    if (geteuid() != 0 && std::string(swap.name).find("owner") != std::string::npos) {
      GTEST_SKIP() << "handing a file to another owner needs root";
    }
    const TestDrive drive = make_test_drive("swapped-path");
    const fx::SyntheticVolume volume = standard_volume();
    ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
    const std::string before = read_file(drive.image);
    swap.before_run(drive);
    const std::string marker = pause_file_of(drive.directory);
    RunOptions paused = with_fault("read:4:pause");
    paused.environment = {"KELDRAVON_PAUSE_FILE=" + marker};
    const std::string path = substitute(swap.argument, drive);
    BackgroundProcess tool = start_on(drive, {"-b" + path, "x:"}, paused);
    ASSERT_GT(tool.pid, 0);
    ASSERT_TRUE(wait_for_pause(marker));
    swap.at_pause(drive);
    std::filesystem::remove(marker);
    EXPECT_EQ(finish_background(tool), 0);
    EXPECT_TRUE(tool.collected.ends_with(written_to(path))) << tool.collected;
    EXPECT_TRUE(read_file(drive.image) == before) << "the volume changed";
    swap.after_run(drive, heads_of(volume, before));
    remove_when_passed(drive);
  }
}

// ---- a backup written in place holds no signal ---------------------------------

// A FIFO whose reader reads nothing: the tool's write waits for room in a
// pipe of one page. Nothing is kept whole there, so a signal ends the run.
TEST(Accidents, ASignalEndsABackupToAStalledPipe) {
  const TestDrive drive = make_test_drive("stalled-pipe");
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, standard_volume()));
  const std::string fifo = path_in(drive, "heads.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  BackgroundProcess tool = start_on(drive, {"-b" + fifo, "x:"});
  ASSERT_GT(tool.pid, 0);
  // The write has filled the pipe once it holds a page.
  int queued = 0;
  for (int tick = 0; tick < 3000 && queued < 4096; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
  }
  ASSERT_EQ(queued, 4096);
  ASSERT_EQ(kill(tool.pid, SIGTERM), 0);
  // Looked at without reaping: finish_background reaps it, once its group
  // is ended.
  bool ended = false;
  for (int tick = 0; tick < 500 && !ended; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    siginfo_t exited{};
    ended = waitid(P_PID, static_cast<id_t>(tool.pid), &exited, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            exited.si_pid == tool.pid;
  }
  if (!ended) kill(tool.pid, SIGKILL);
  close(reader);
  EXPECT_TRUE(ended) << "SIGTERM was held while the backup waited for the pipe";
  finish_background(tool);
  remove_when_passed(drive);
}

// ---- a backup into a folder the user may not write -----------------------------

// The folder named is the one the new file would lie in, also where the
// path is a link that leads there by a relative name.
TEST(Accidents, ABackupIntoAReadOnlyFolderNamesTheFolder) {
  const std::optional<std::string> setpriv = find_program("setpriv");
  if (geteuid() != 0 || !setpriv) GTEST_SKIP() << "a run as another user needs root and setpriv";
  struct ReadOnlyCase {
    const char* name;
    const char* backup;  // in the drive's folder; kept/ is read-only
  };
  const std::vector<ReadOnlyCase> cases = {
      {"a path into the folder", "kept/heads.bak"},
      {"a relative link into the folder", "link.bak"},
  };
  for (const ReadOnlyCase& attempt : cases) {
    SCOPED_TRACE(attempt.name);
    const TestDrive drive = make_test_drive("read-only-folder");
    ASSERT_EQ(chmod(drive.directory.c_str(), 0755), 0);
    ASSERT_TRUE(fx::write_synthetic_volume(drive.image, standard_volume()));
    ASSERT_EQ(chmod(drive.image.c_str(), 0644), 0);
    const std::string folder = path_in(drive, "kept");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    std::filesystem::create_symlink("kept/heads.bak", path_in(drive, "link.bak"));
    const std::string before = read_file(drive.image);
    const std::string backup = path_in(drive, attempt.backup);

    RunOptions as_nobody = capturing_errors();
    as_nobody.binary = *setpriv;
    const ToolResult result = run_on(drive,
                                     {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      product_binary(), "-b" + backup, "x:"},
                                     as_nobody);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_TRUE(result.output.ends_with(cannot_open_file(backup))) << result.output;
    EXPECT_EQ(result.errors, "keldravon: " + folder + ": Permission denied\n");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(read_file(drive.image) == before);
    remove_when_passed(drive);
  }
}

// ---- two writers started together -------------------------------------------

// Each run's fcntl calls are slowed, which spreads every sharing claim over
// the other run's: without one step for testing and taking the locks, both
// would see each other only after both had fallen back to shared(rw).
TEST(Accidents, OfTwoWritersStartedTogetherOnlyOneWrites) {
  const std::optional<std::string> strace = find_program("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed";
  const TestDrive drive = make_test_drive("two-writers");
  const fx::SyntheticVolume volume = standard_volume();
  ASSERT_TRUE(fx::write_synthetic_volume(drive.image, volume));
  const std::string before = read_file(drive.image);

  constexpr int WRITERS = 2;
  RunOptions traced;
  traced.binary = *strace;
  // LeakSanitizer cannot work under a tracer.
  traced.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  std::vector<BackgroundProcess> writers;
  writers.reserve(WRITERS);
  for (int index = 0; index < WRITERS; ++index) {
    writers.push_back(
        start_on(drive,
                 {"-f", "-qq", "-o", "/dev/null", "-e", "inject=fcntl:delay_exit=300000",
                  product_binary(), "-NTFS4", "-y", "x:"},
                 traced));
  }
  std::vector<int> exit_codes;
  exit_codes.reserve(writers.size());
  for (BackgroundProcess& writer : writers) exit_codes.push_back(finish_background(writer));

  int marked = 0;
  for (std::size_t index = 0; index < writers.size(); ++index) {
    const std::string& output = writers[index].collected;
    SCOPED_TRACE(output);
    EXPECT_EQ(output.find("in shared mode(rw).. ok"), std::string::npos);
    if (output.find(changed_to('x', 4)) != std::string::npos) {
      ++marked;
      EXPECT_EQ(exit_codes[index], 0);
    } else {
      // The other one found the volume held, or found it marked already.
      const bool refused = output.find(cannot_open_device('x')) != std::string::npos;
      const bool already = output.find(already_marked('x', 4)) != std::string::npos;
      EXPECT_TRUE(refused || already);
      EXPECT_EQ(exit_codes[index], refused ? 4 : 0);
    }
  }
  EXPECT_EQ(marked, 1);
  EXPECT_TRUE(read_file(drive.image) == with_signature(volume, before, NTFS4, true, true));
  remove_when_passed(drive);
}

// ---- a mounted volume ----------------------------------------------------------

// ntfs-3g mounts a real volume from a loop device; the kernel then refuses
// an exclusive open, and the tool takes the volume as one that others read
// and write: it gets it only in shared mode(rw), and says so before asking.
TEST(Accidents, AMountedVolumeIsOpenedOnlyShared) {
  const std::optional<std::string> losetup = find_program("losetup");
  const std::optional<std::string> ntfs3g = find_program("ntfs-3g");
  if (!losetup || !ntfs3g || !fx::ntfs_tools_available() || geteuid() != 0 ||
      access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "mounting needs root, losetup, ntfs-3g and /dev/fuse";
  }
  const TestDrive drive = make_test_drive("mounted");
  ASSERT_TRUE(fx::make_mkntfs_volume(drive.image, 4096));
  ASSERT_TRUE(fx::convert_to_nt4_layout(drive.image));
  const std::optional<std::string> attached = attach_loop_device(drive.image);
  if (!attached) GTEST_SKIP() << "no loop device can be attached here";
  const std::string& loop = *attached;
  const std::string mount_point = path_in(drive, "mnt");
  std::filesystem::create_directory(mount_point);
  const auto mounted = run_program({*ntfs3g, loop, mount_point}, ChildStream::WITH_OUTPUT);
  ASSERT_TRUE(mounted && mounted->exit_code == 0) << (mounted ? mounted->output : "");
  ASSERT_TRUE(map_drive(drive.prefix, 'x', loop));
  const std::string before = read_file(drive.image);

  const ToolResult result = run_on(drive, {"-NTFS4", "x:"}, answering("n\n"));
  const std::string after = read_file(drive.image);

  run_program({"umount", mount_point}, ChildStream::DISCARD);
  detach_loop_device(loop);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, BANNER + exclusive_open_failed('x') + shared_open_failed('x') +
                               shared_rw_open_ok('x') + "\n\n" + marked_as('x', 5) + DISCLAIMER +
                               SHARED_MODE_WARNING + reminder('x') + QUESTION + "\n\n" + ABORT);
  EXPECT_TRUE(after == before);
  remove_when_passed(drive);
}

// Users of the image file that no device stands for: ntfs-3g mounts the
// image file itself, a qemu-storage-daemon exports it through FUSE. Both
// read and write it, and the tool takes it as a volume in use; with -y the
// line on standard error says who has it. The kernel's list of mounts
// writes a blank, a backslash and such as octal escapes (\040, \134): a
// mount of something else whose source holds them changes nothing.
enum class ImageUser { NTFS_3G_MOUNT, STORAGE_DAEMON, OTHER_MOUNT };

struct ImageUserCase {
  const char* name;
  ImageUser user;
  const char* image_name;  // in the drive's folder
  const char* mount_name;  // the mount point or the export, in the drive's folder
  // The end of the -y run's line on standard error ({mount}: the mount
  // point's path); none: the volume is not shared, and there is no line.
  std::optional<std::string> holder;
};

TEST(Accidents, AMountedImageFileIsOpenedOnlyShared) {
  const std::vector<ImageUserCase> cases = {
      {"ntfs-3g on the image", ImageUser::NTFS_3G_MOUNT, "volume.img", "mnt",
       "shared with the mount on {mount}"},
      {"ntfs-3g on an image whose path holds a blank, a backslash and digits",
       ImageUser::NTFS_3G_MOUNT, "vm -2023\\x.img", "mnt 07\\1",
       "shared with the mount on {mount}"},
      {"a qemu-storage-daemon's export of the image", ImageUser::STORAGE_DAEMON, "volume.img",
       "export", "shared with another program that holds its image lock"},
      {"a mount of another file system whose source holds blanks", ImageUser::OTHER_MOUNT,
       "volume.img", "other mnt", std::nullopt},
  };
  const bool fuse = geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0;
  const std::optional<std::string> ntfs3g = find_program("ntfs-3g");
  const std::optional<std::string> daemon = find_program("qemu-storage-daemon");
  std::vector<std::string> not_run;
  for (const ImageUserCase& use : cases) {
    SCOPED_TRACE(use.name);
    const char* missing = nullptr;
    if (use.user == ImageUser::NTFS_3G_MOUNT && (!fuse || !ntfs3g || !fx::ntfs_tools_available())) {
      missing = "mounting needs root, ntfs-3g, mkntfs and /dev/fuse";
    } else if (use.user == ImageUser::STORAGE_DAEMON && (!fuse || !daemon)) {
      missing = "an export needs root, qemu-storage-daemon (qemu-system-common) and /dev/fuse";
    } else if (use.user == ImageUser::OTHER_MOUNT && geteuid() != 0) {
      missing = "mounting needs root";
    }
    if (missing != nullptr) {
      not_run.push_back(std::string(use.name) + ": " + missing);
      continue;
    }
    const TestDrive drive = make_test_drive("mounted-file");
    const std::string image = path_in(drive, use.image_name);
    const std::string mount_point = path_in(drive, use.mount_name);
    if (use.user == ImageUser::NTFS_3G_MOUNT) {
      ASSERT_TRUE(fx::make_mkntfs_volume(image, 4096));
      ASSERT_TRUE(fx::convert_to_nt4_layout(image));
    } else {
      ASSERT_TRUE(fx::write_synthetic_volume(image, standard_volume()));
    }
    ASSERT_TRUE(map_drive(drive.prefix, 'x', image));

    std::optional<Background> exporter;
    if (use.user == ImageUser::STORAGE_DAEMON) {
      ASSERT_TRUE(write_file(mount_point, ""));
      exporter = start_program(
          {*daemon, "--blockdev", "driver=file,node-name=file,filename=" + image, "--export",
           "type=fuse,id=export,node-name=file,writable=on,mountpoint=" + mount_point});
      // The daemon takes its lock on byte 100 (read access) once the image
      // is open.
      if (!wait_for_lock(image, 100)) {
        stop_background(*exporter, true);
        FAIL() << "qemu-storage-daemon did not lock the image";
      }
    } else {
      std::filesystem::create_directory(mount_point);
      const std::vector<std::string> mount =
          use.user == ImageUser::NTFS_3G_MOUNT
              ? std::vector<std::string>{*ntfs3g, image, mount_point}
              : std::vector<std::string>{"mount",    "-t",       "tmpfs",
                                         "-o",       "size=64k", "keldravon's other source",
                                         mount_point};
      const auto mounted = run_program(mount, ChildStream::WITH_OUTPUT);
      if (!mounted || mounted->exit_code != 0) {
        not_run.push_back(std::string(use.name) +
                          ": cannot mount here: " + (mounted ? mounted->output : ""));
        continue;
      }
    }
    const std::string before = read_file(image);

    const ToolResult asked = run_on(drive, {"-NTFS4", "x:"}, answering("n\n"));
    const ToolResult with_y =
        run_on(drive, {"-NTFS4", "-y", "-b/dev/null", "x:"}, capturing_errors());
    const std::string after = read_file(image);

    if (exporter) {
      stop_background(*exporter, true);
    } else {
      run_program({"umount", mount_point}, ChildStream::DISCARD);
    }
    const std::string opens =
        BANNER +
        (use.holder ? exclusive_open_failed('x') + shared_open_failed('x') + shared_rw_open_ok('x')
                    : exclusive_open_ok('x')) +
        "\n\n";
    EXPECT_EQ(asked.exit_code, 1);
    EXPECT_EQ(asked.output, opens + marked_as('x', 5) + DISCLAIMER +
                                (use.holder ? SHARED_MODE_WARNING : "") + reminder('x') + QUESTION +
                                "\n\n" + ABORT);
    EXPECT_EQ(with_y.exit_code, 0);
    EXPECT_EQ(with_y.output, opens + marked_as('x', 5) + written_to("/dev/null"));
    if (use.holder) {
      std::string holder = *use.holder;
      if (const std::size_t at = holder.find("{mount}"); at != std::string::npos) {
        holder.replace(at, 7, mount_point);
      }
      EXPECT_TRUE(with_y.errors.ends_with(": " + holder + "\n")) << with_y.errors;
      EXPECT_EQ(std::count(with_y.errors.begin(), with_y.errors.end(), '\n'), 1) << with_y.errors;
    } else {
      EXPECT_EQ(with_y.errors, "");
    }
    EXPECT_TRUE(after == before);
    remove_when_passed(drive);
  }
  if (!not_run.empty()) {
    std::string reasons;
    for (const std::string& reason : not_run) reasons += "\n  " + reason;
    GTEST_SKIP() << "rows not run:" << reasons;
  }
}

// A loop device drive over an image that ntfs-3g mounts: the loop device
// writes through to the image, under the mount. The mount made while the
// run waits at its question ends the run once it is answered; with the
// mount in place the drive is had only in shared mode(rw), and standard
// error names the mount.
TEST(Accidents, AMountOfTheImageBeneathALoopDeviceDriveIsSeen) {
  const std::optional<std::string> ntfs3g = find_program("ntfs-3g");
  if (!ntfs3g || !fx::ntfs_tools_available() || geteuid() != 0 ||
      access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "mounting needs root, ntfs-3g and /dev/fuse";
  }
  const TestDrive drive = make_test_drive("mounted-beneath");
  ASSERT_TRUE(fx::make_mkntfs_volume(drive.image, 4096));
  ASSERT_TRUE(fx::convert_to_nt4_layout(drive.image));
  AttachedLoop loop;
  std::string why;
  if (!attach_loop(drive.image, loop, &why)) GTEST_SKIP() << why;
  ASSERT_TRUE(map_drive(drive.prefix, 'x', loop.device));
  // A process left over from elsewhere that still has the loop device
  // open would be the first holder named, not the mount to come.
  if (const std::vector<std::string> openers = other_openers({loop.device, drive.image});
      !openers.empty()) {
    std::string names;
    for (const std::string& opener : openers) names += " " + opener;
    GTEST_SKIP() << loop.device << " is open already, by" << names;
  }
  const std::string mount_point = path_in(drive, "mnt");
  std::filesystem::create_directory(mount_point);
  const std::string before = read_file(drive.image);

  const std::string errors = path_in(drive, "errors.log");
  BackgroundProcess late = start_background({{product_binary(), "-NTFS4", "x:"},
                                             drive.prefix,
                                             {},
                                             ChildStream::PIPE,
                                             ChildStream::PIPE,
                                             ChildStream::LOG,
                                             errors});
  ASSERT_GT(late.pid, 0);
  ASSERT_TRUE(read_until(late, QUESTION)) << late.collected;
  const auto mounted = run_program({*ntfs3g, drive.image, mount_point}, ChildStream::WITH_OUTPUT);
  if (!mounted || mounted->exit_code != 0) {
    finish_background(late);
    GTEST_SKIP() << "ntfs-3g cannot mount a file here: " << (mounted ? mounted->output : "");
  }
  write_input(late, "y\n");
  const int late_exit_code = finish_background(late);
  const std::string after_late = read_file(drive.image);

  const ToolResult asked = run_on(drive, {"-NTFS4", "x:"}, answering("n\n"));
  const ToolResult with_y =
      run_on(drive, {"-NTFS4", "-y", "-b/dev/null", "x:"}, capturing_errors());
  const std::string after = read_file(drive.image);
  run_program({"umount", mount_point}, ChildStream::DISCARD);

  EXPECT_EQ(late_exit_code, 4);
  EXPECT_EQ(late.collected, BANNER + exclusive_open_ok('x') + "\n\n" + marked_as('x', 5) +
                                DISCLAIMER + reminder('x') + QUESTION + "\n\n" +
                                cannot_open_for_writing('x'));
  const std::string late_errors = read_file(errors);
  EXPECT_NE(late_errors.find(": Device or resource busy (held by ntfs-3g, pid "), std::string::npos)
      << late_errors;
  EXPECT_TRUE(after_late == before) << "the run wrote under the mount";
  const std::string opens = BANNER + exclusive_open_failed('x') + shared_open_failed('x') +
                            shared_rw_open_ok('x') + "\n\n";
  EXPECT_EQ(asked.exit_code, 1);
  EXPECT_EQ(asked.output, opens + marked_as('x', 5) + DISCLAIMER + SHARED_MODE_WARNING +
                              reminder('x') + QUESTION + "\n\n" + ABORT);
  EXPECT_EQ(with_y.exit_code, 0);
  EXPECT_EQ(with_y.output, opens + marked_as('x', 5) + written_to("/dev/null"));
  EXPECT_TRUE(with_y.errors.ends_with(": shared with the mount on " + mount_point + "\n"))
      << with_y.errors;
  EXPECT_TRUE(after == before);
  remove_when_passed(drive);
}

}  // namespace
