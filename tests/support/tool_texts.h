// The tool's texts, byte for byte as it prints them, typos included: the one
// place every test area takes its expectations from. A text that names the
// drive is a function of the letter as the user typed it ('x', 'q', 'Q'); one
// that shows numbers or a file is a function of those too.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

// ---- the fixed screens --------------------------------------------------------

inline constexpr char USAGE_SCREEN[] =
    "\nKeldravon:\n\n"
    "     The programm can mark NTFS filesystems as NTFS 4 (or NTFS 5/Windows 2000)\n"
    "     to enable disk checking in NT4 after installation of Windows 2000.\n"
    "\nuseage: Keldravon  [command/options]  X:\n"
    "            where X: should be the name fo the NTFS drive\n\n"
    " commands: -NTFS4      try to mark as NTFS4 filesystem\n"
    "           -NTFS5      try to mark as NTFS5 filesystem\n\n"
    "           -b<file>    make backup of $MFT and $MFTmirr record\n"
    "           -r<file>    restore the $MFT and $MFTmirr from the file\n\n"
    " options:         (rarely used to show/dump some MFT infos)\n"
    "           -v          show drive infos\n"
    "           -c[<123>]   show all/selected cluster info\n"
    "           -f[<123>]   show all/selected file record/sector info\n"
    "           -a[<123>]   show all/selected attribut info\n"
    "           -<456>      set debug flag (sample: -777)\n\n"
    " and last but not least special thanks:\n"
    "           to Microsoft for the detailed documentation of NTFS 4/5...\n\n"
    "press <Enter> to continue.. ";

inline constexpr char BANNER[] =
    "Keldravon: check and modify the NTFS 4/5 setting\n"
    "           use -h to display a list of commands and options\n\n";

// ---- opening the drive --------------------------------------------------------

namespace tool_texts_detail {
inline std::string drive(char letter) {
  return std::string(1, letter) + ":";
}
inline std::string open_attempt(char letter, const char* mode, const char* result) {
  return "Keldravon: try to open device " + drive(letter) + " " + mode + result + "\n";
}
}  // namespace tool_texts_detail

inline std::string read_only_open_ok(char letter) {
  return tool_texts_detail::open_attempt(letter, "in readonly mode ... ", "ok");
}
inline std::string exclusive_open_ok(char letter) {
  return tool_texts_detail::open_attempt(letter, "exclusive .......... ", "ok");
}
inline std::string shared_open_ok(char letter) {
  return tool_texts_detail::open_attempt(letter, "in shared mode ..... ", "ok");
}
inline std::string shared_rw_open_ok(char letter) {
  return tool_texts_detail::open_attempt(letter, "in shared mode(rw).. ", "ok");
}
inline std::string read_only_open_failed(char letter) {
  return tool_texts_detail::open_attempt(letter, "in readonly mode ... ", "FAILED !");
}
inline std::string exclusive_open_failed(char letter) {
  return tool_texts_detail::open_attempt(letter, "exclusive .......... ", "FAILED !");
}
inline std::string shared_open_failed(char letter) {
  return tool_texts_detail::open_attempt(letter, "in shared mode ..... ", "FAILED !");
}
inline std::string shared_rw_open_failed(char letter) {
  return tool_texts_detail::open_attempt(letter, "in shared mode(rw).. ", "FAILED !");
}
// All three writing opens refused.
inline std::string writing_opens_failed(char letter) {
  return exclusive_open_failed(letter) + shared_open_failed(letter) + shared_rw_open_failed(letter);
}
inline std::string cannot_open_device(char letter) {
  return "Keldravon: cannot open disk device " + tool_texts_detail::drive(letter) +
         ".\n"
         "           You must log on as a administrator to continue.\n"
         "\ngive up\n";
}
inline std::string cannot_open_for_writing(char letter) {
  return "\nKeldravon: cannot open disk device " + tool_texts_detail::drive(letter) +
         " in write mode.\n"
         "           You must log on as a administrator to continue.\n\ngive up\n";
}

inline constexpr char SHARED_MODE_WARNING[] =
    "  The drive is opended in shared mode(rw).\n"
    "  Try to close other applications and start again.\n"
    "  Use this mode only as a last resort to change the drive.\n\n";

// ---- the boot sector (-v) -------------------------------------------------------

// The read of the boot sector under -v, before its outcome; and when it
// succeeded.
inline std::string read_boot_sector(char letter) {
  return "Keldravon: read bootsector of " + tool_texts_detail::drive(letter) + "...";
}
inline std::string read_boot_sector_ok(char letter) {
  return read_boot_sector(letter) + " ok\n";
}

// The numbers of the drive-information block; the defaults are those of
// a default synthetic volume.
struct DriveInformation {
  std::uint64_t serial = 0x4B454C4452415630;
  unsigned sectors_per_cluster = 8;
  unsigned reserved_sectors = 0;
  unsigned heads = 255;
  unsigned sectors_per_track = 63;
  std::uint64_t total_sectors = 2047;               // shown signed, and in hex unsigned
  std::uint32_t clusters_per_record_segment = 246;  // shown signed
  std::uint32_t clusters_per_index_block = 1;       // shown signed
  std::uint64_t mft_cluster = 4;
  std::uint64_t mirror_cluster = 2;
};

// A default synthetic volume's numbers at another cluster size and place of
// the MFT and its mirror.
inline DriveInformation geometry(unsigned sectors_per_cluster, std::uint64_t mft_cluster,
                                 std::uint64_t mirror_cluster) {
  DriveInformation numbers;
  numbers.sectors_per_cluster = sectors_per_cluster;
  numbers.mft_cluster = mft_cluster;
  numbers.mirror_cluster = mirror_cluster;
  return numbers;
}

// The ten lines -v prints after the boot sector's read.
inline std::string drive_information(const DriveInformation& numbers = {}) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "NTFS: volumen serial nr              '0x%" PRIX64
                "'\n"
                "      sectors per cluster             %10u\n"
                "      reserved sectors                %10u\n"
                "      heads                           %10u\n"
                "      sectors per track               %10u\n"
                "      count of sectors                %10" PRId64 " (0x%" PRIX64
                ")\n"
                "      cluster per file record segment %10" PRId32
                "\n"
                "      cluster per index block         %10" PRId32
                "\n"
                "      cluster of $MFT                 %10" PRIu64 " (0x%" PRIX64
                ")\n"
                "      cluster of $MFTmirr             %10" PRIu64 " (0x%" PRIX64 ")\n",
                numbers.serial, numbers.sectors_per_cluster, numbers.reserved_sectors,
                numbers.heads, numbers.sectors_per_track,
                static_cast<std::int64_t>(numbers.total_sectors), numbers.total_sectors,
                static_cast<std::int32_t>(numbers.clusters_per_record_segment),
                static_cast<std::int32_t>(numbers.clusters_per_index_block), numbers.mft_cluster,
                numbers.mft_cluster, numbers.mirror_cluster, numbers.mirror_cluster);
  return text;
}

// A cluster size (in bytes) the tool cannot handle.
inline std::string cluster_size_refused(std::uint64_t bytes) {
  return "\ncannot handle a cluster size of " + std::to_string(bytes) + "\n\n";
}

// ---- failed system calls --------------------------------------------------------

// What the tool prints when a system call fails, up to the system's own text
// for the error; what: the tool's words for the call.
inline std::string system_error_lead(const std::string& what) {
  return "\nERROR: " + what + " !\n       Windows reports the following message:\n ";
}
inline std::string system_error(const std::string& what, const std::string& system_text) {
  return system_error_lead(what) + system_text + "\n";
}
// The POSIX build's text for a transfer that met the end of the device
// without a system error.
inline constexpr char END_OF_DEVICE_TEXT[] = "End of device";

// ---- the detection --------------------------------------------------------------

// version: 4 or 5.
inline std::string marked_as(char letter, int version) {
  return "The filesystem " + tool_texts_detail::drive(letter) + " is marked as NTFS " +
         std::to_string(version) + "\n\n";
}
inline constexpr char UNDETECTED[] = " cannot detect the version of the NTFS filesytem\n\n";

// ---- marking ----------------------------------------------------------------------

inline std::string already_marked(char letter, int version) {
  return "  The drive " + tool_texts_detail::drive(letter) + " is alrealy marked as NTFS " +
         std::to_string(version) + " !\n\n\n";
}
inline std::string nothing_to_do(char letter) {
  return "\n  nothing to do for drive '" + tool_texts_detail::drive(letter) + "'\n\n";
}
// After a change to version (4 or 5), from the other one.
inline std::string changed_to(char letter, int version) {
  const std::string drive = tool_texts_detail::drive(letter);
  return "\nThe drive " + drive + " is succesfully changed to NTFS " + std::to_string(version) +
         " mode.\n\n"
         "IMPORTANT:\n"
         "  NOW execute the following command:\n"
         "\t\t    CHKDSK /R " +
         drive + "\n  This will remove garbage from the NTFS " + std::to_string(9 - version) +
         " mode.\n";
}

// ---- the write confirmation -------------------------------------------------------

inline constexpr char DISCLAIMER[] =
    "\nStandard DISCLAIMER:\n"
    "  This software is provided \"as is\", without any guarantee made as to its\n"
    "  suitability or fitness for any particular use. It may contain bugs, so\n"
    "  use of this tool is at your own risk. We take no responsilbity for any\n"
    "  damage that may unintentionally be caused through its use.\n\n\n";
inline std::string reminder(char letter) {
  return "Please remember:\n"
         "  After changing the NTFS mode you have to execute the command\n"
         "    CHKDSK /R " +
         tool_texts_detail::drive(letter) +
         "\n"
         "  to remove garbage from the previous NTFS mode.\n\n\n";
}
inline constexpr char QUESTION[] = "  Do you really want to write the changes to the disk ? (y/n)";
inline constexpr char ABORT[] = "\nabort\n\n";

// ---- backup and restore files -------------------------------------------------------

inline std::string written_to(const std::string& path) {
  return "\nThe MFT/MFTmir is succesfully written to file '" + path + "'.\n\n";
}
inline std::string restored_from(const std::string& path) {
  return "\nThe MFT/MFTmir is succesfully restored from the file '" + path + "'.\n\n";
}
inline std::string cannot_open_file(const std::string& path) {
  return "\ncannot open file '" + path + "'\n";
}
inline std::string cannot_read_file(const std::string& path) {
  return "\ncannot read from file '" + path + "'\n";
}
inline std::string cannot_write_file(const std::string& path) {
  return "\ncannot write to file '" + path + "'\n";
}
// A backup or restore file that is the drive itself.
inline std::string cannot_use_drive_itself(const std::string& path, char letter) {
  return "\ncannot use file '" + path + "': it is drive " + tool_texts_detail::drive(letter) +
         " itself\n";
}
// A backup or restore whose -c<n> selects a cluster in neither head.
inline std::string cluster_outside_heads(std::int64_t cluster, char letter) {
  return "\ncannot use cluster " + std::to_string(cluster) +
         ": it is no MFT/MFTmir cluster of drive " + tool_texts_detail::drive(letter) + "\n";
}
// A backup path that is a device, a file another program holds under its
// image lock, or a file larger than any backup.
inline std::string cannot_use_device(const std::string& path) {
  return "\ncannot use file '" + path + "': it is a device, not a file\n";
}
inline std::string cannot_use_file_in_use(const std::string& path) {
  return "\ncannot use file '" + path + "': another program holds it open\n";
}
inline std::string cannot_use_larger_file(const std::string& path) {
  return "\ncannot use file '" + path + "': it is larger than any backup\n";
}
inline std::string no_backup_of(const std::string& path, char letter) {
  return "\ncannot restore from file '" + path + "': it holds no MFT/MFTmir of drive " +
         tool_texts_detail::drive(letter) + "\n";
}
