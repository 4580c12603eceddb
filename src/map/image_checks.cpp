/*
 * Decides whether an image can be mapped and which of its partitions to take, and ends the run
 * with a reason when it cannot. What one step learns feeds the next: the ImageInfo of
 * inspect_image tells refuse_unwritable and refuse_mounted which files make up the image, and the
 * table of read_table_or_fail gives choose_partition the entry whose byte range refuse_mounted
 * compares. The checks share the MapContext: they work on image_path and name image, as the user
 * gave it, in messages. They rely on fail not returning.
 */
#include "image_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "child_process.h"
#include "mappings.h"
#include "other_users.h"
#include "prefix.h"
#include "run_control.h"

namespace {

// The unit of a partition's start and length, which refuse_mounted turns into bytes.
constexpr std::uint64_t SECTOR = 512;

// The fallback of fail_from_qemu when a lock is held but no mapping can be found behind it.
const char* const IN_USE =
    "is in use by another program (a VM, qemu-nbd, qemu-img or another mapping); close it first";

bool is_supported(const std::string& format) {
  for (const char* known : {"raw", "vmdk", "vdi", "vpc", "vhdx", "qcow2"}) {
    if (format == known) return true;
  }
  return false;
}

// A fixed VHD has its footer in its last 512 bytes and nothing at the
// start: QEMU probes it as raw.
bool has_vhd_footer(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  char cookie[8] = {};
  // The order counts: fstat fills the size, and the size test keeps the offset from going
  // negative. A file of 1049088 bytes is read at 1048576. A failure at any step reads as no
  // footer, which only changes the wording of a warning.
  const bool found = fstat(fd, &status) == 0 && status.st_size >= 512 &&
                     pread(fd, cookie, sizeof cookie, status.st_size - 512) == 8 &&
                     std::memcmp(cookie, "conectix", 8) == 0;
  close(fd);
  return found;
}

std::string list_numbers(const PartitionTable& table) {
  std::string list;
  for (const PartitionEntry& entry : table.entries) {
    // Entries 1, 2 and 5 give "1, 2, 5"; a table without entries gives an empty text.
    list += (list.empty() ? "" : ", ") + std::to_string(entry.number);
  }
  return list;
}

}  // namespace

ImageFileId check_image_file(MapContext& context) {
  const std::string& path = context.image_path;
  struct stat status {};
  // stat follows symbolic links, so the device and inode returned below are those of the file
  // itself, the same by whatever path it is reached.
  if (stat(path.c_str(), &status) != 0) {
    // ENOTDIR means that a part of the path before the last is no folder, so the file cannot exist
    // either.
    if (errno == ENOENT || errno == ENOTDIR) fail(context, context.image, "no such file");
    fail(context, context.image, std::strerror(errno));
  }
  // Has to come before the test for a regular file, which would refuse a block device too but
  // without the advice.
  if (S_ISBLK(status.st_mode)) {
    fail(context, context.image,
         "is a block device; link its partition (for example /dev/sdb1) as the drive directly");
  }
  if (!S_ISREG(status.st_mode)) fail(context, context.image, "is not a regular file");
  if (access(path.c_str(), R_OK) != 0) fail(context, context.image, "cannot be read");
  return {status.st_dev, status.st_ino};
}

// A disk daemon of a mapping is told by its monitor's socket,
// PREFIX/keldravon/image-DEVICE-INODE.qmp, beside its export
// PREFIX/keldravon/image-DEVICE-INODE.disk (its exports are added over
// QMP, so its command line names only the socket).
std::string mapping_prefix_of(const std::string& image_path, std::string* disk_export) {
  // An argument "socket,id=qmp,path=/srv/a,,b/keldravon/image-1-2.qmp,server=on,wait=off" gives
  // the prefix "/srv/a,b" and the export "/srv/a,b/keldravon/image-1-2.disk". An argument of
  // another shape is passed over, and the result is empty when none fits.
  const std::string option = "socket,id=qmp,path=";
  const std::string options_after = ",server=on,wait=off";
  for (const pid_t pid : storage_daemons_holding(image_path)) {
    for (const std::string& argument : process_arguments(pid)) {
      if (argument.rfind(option, 0) != 0) continue;
      std::string socket = argument.substr(option.size());
      // The length is tested first because the subtraction is unsigned and would wrap around for a
      // shorter text.
      if (socket.size() < options_after.size() ||
          socket.compare(socket.size() - options_after.size(), options_after.size(),
                         options_after) != 0) {
        continue;
      }
      socket.erase(socket.size() - options_after.size());
      std::string single;
      // QEMU's option syntax writes a comma inside a value as two; this turns each pair back into
      // one.
      for (std::size_t at = 0; at < socket.size(); ++at) {
        single += socket[at];
        if (socket[at] == ',' && at + 1 < socket.size() && socket[at + 1] == ',') ++at;
      }
      // The last match is the one to cut at, as the prefix's own path may contain the same text.
      const std::size_t folder = single.rfind("/keldravon/image-");
      if (folder == std::string::npos || single.size() < 4 ||
          single.compare(single.size() - 4, 4, ".qmp") != 0) {
        continue;
      }
      if (disk_export != nullptr) *disk_export = single.substr(0, single.size() - 4) + ".disk";
      return single.substr(0, folder);
    }
  }
  return {};
}

// QEMU's "Could not open 'IMAGE': Could not open 'EXTENT': reason" for a
// file that a VMDK descriptor names: said of the extent, naming its
// descriptor. Other reasons stay as QEMU gave them.
std::string extent_reason(const std::string& reason) {
  // For "Could not open 'a.vmdk': Could not open 'a-flat.vmdk': No such file or directory", outer
  // is a.vmdk, inner is a-flat.vmdk, and the text after the second "': " is the reason kept.
  const std::string opening = "Could not open '";
  if (reason.rfind(opening, 0) != 0) return reason;
  const std::size_t outer_end = reason.find("': ", opening.size());
  if (outer_end == std::string::npos) return reason;
  const std::string outer = reason.substr(opening.size(), outer_end - opening.size());
  const std::string rest = reason.substr(outer_end + 3);
  if (rest.rfind(opening, 0) != 0) return reason;
  const std::size_t inner_end = rest.find("': ", opening.size());
  if (inner_end == std::string::npos) return reason;
  const std::string inner = rest.substr(opening.size(), inner_end - opening.size());
  // The same file named twice is the image itself and no extent, so the reason stays as it was.
  if (inner == outer) return reason;
  return "its extent " + shown(inner) + " (named in " + shown(outer) +
         ") cannot be opened: " + rest.substr(inner_end + 3);
}

[[noreturn]] void fail_from_qemu(MapContext& context, const std::string& reason) {
  // QEMU puts varying words between the two parts, as in 'Failed to get shared "write" lock', so
  // they are searched for separately.
  if (reason.find("Failed to get") != std::string::npos &&
      reason.find("lock") != std::string::npos) {
    std::string disk_export;
    const std::string prefix = mapping_prefix_of(context.image_path, &disk_export);
    if (!prefix.empty()) {
      // A second context stands for the prefix that holds the image, with just the two paths
      // filled in to look up its letters; this run's own context stays unchanged and is the one
      // that fails.
      MapContext other;
      other.prefix = prefix;
      other.state_dir = prefix + "/keldravon";
      std::string letters = letters_of_disk(other, disk_export, 0);
      if (letters.empty()) letters = "a drive";
      fail(
          context, context.image,
          "is mapped as " + letters + " in the prefix " + shown(prefix) + "; unmap it there first");
    }
    fail(context, context.image, IN_USE);
  }
  fail(context, context.image, extent_reason(reason));
}

ImageInfo inspect_image(MapContext& context, bool shared, bool probe_warning) {
  std::vector<std::string> arguments = {"qemu-img", "info"};
  // Tells qemu-img to open the image even though another process holds it for writing.
  if (shared) arguments.emplace_back("-U");
  if (!context.forced_format.empty()) {
    arguments.emplace_back("-f");
    arguments.push_back(context.forced_format);
  }
  arguments.insert(arguments.end(), {"--backing-chain", "--output=json", context.image_path});
  const CommandResult result = run_command(context, arguments);
  if (result.exit_code != 0) {
    // Only the first line of the errors is used, without the ten characters of "qemu-img: ". A
    // command that could not be started leaves no text, hence the substitute below.
    std::string line = result.err.substr(0, result.err.find('\n'));
    if (line.rfind("qemu-img: ", 0) == 0) line.erase(0, 10);
    fail_from_qemu(context, line.empty() ? "qemu-img cannot read it" : line);
  }
  ImageInfo info;
  if (!parse_image_info(result.out, context.image_path, info)) {
    fail(context, context.image, "qemu-img names no format for it");
  }
  // Needed for probed formats, since qemu-img recognises more of them than the tool maps.
  if (!is_supported(info.format)) {
    fail(context, context.image,
         "the " + info.format + " format is not supported (raw, vmdk, vdi, vpc, vhdx, qcow2 are)");
  }
  // The warning is for a guess only: a format given with -f, even raw, brings none.
  if (probe_warning && context.forced_format.empty() && info.format == "raw") {
    std::string line = "keldravon-map: " + shown(context.image) + ": probed as raw; ";
    if (has_vhd_footer(context.image_path)) {
      line +=
          "it ends in a fixed VHD's footer: give -f vpc to read it as a VHD, or -f raw to take it "
          "as raw\n";
    } else {
      line +=
          "give -f raw to take it as raw (a guest can write a header into a raw disk that makes it "
          "probe as another format)\n";
    }
    std::fputs(line.c_str(), stderr);
  }
  return info;
}

void refuse_unwritable(MapContext& context, const ImageInfo& info) {
  // Comes first, as closing another program or changing permissions would not make such an image
  // writable.
  if (info.create_type == "streamOptimized") {
    fail(context, context.image,
         "is a streamOptimized VMDK, which QEMU cannot write in place; convert it first: qemu-img "
         "convert -O vmdk " +
             shown(context.image) + " NEW.vmdk");
  }
  // All files are looked at here, also those that are not written, before any is opened for
  // writing. For disk.vmdk the lock is a folder disk.vmdk.lck; a plain file of that name does not
  // count.
  for (const ImageFile& file : info.files) {
    struct stat status {};
    const std::string lock = file.path + ".lck";
    if (stat(lock.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      fail(context, context.image,
           "is in use by VMware (" + shown(lock) + " exists); close the virtual machine first");
    }
  }
  for (const ImageFile& file : info.files) {
    if (!file.written) continue;
    // A trial open, closed at once. Without O_CREAT and O_TRUNC it neither makes a file nor
    // changes the contents, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = open(file.path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    std::string reason;
    // errno is still that of the open above; a call placed in between could overwrite it.
    switch (errno) {
      case EROFS:
        reason = "is on a read-only file system";
        break;
      case EPERM:
        reason = "is immutable or append-only (lsattr shows which)";
        break;
      case EACCES:
        reason = "cannot be written (no write permission)";
        break;
      default:
        reason = std::string("cannot be written (") + std::strerror(errno) + ")";
    }
    if (file.path == context.image_path) fail(context, context.image, reason);
    fail(context, context.image,
         "its extent " + shown(file.path) + " (named in " + shown(file.descriptor) + ") " + reason);
  }
}

// Returns only a table that was read. An empty table is reported with its label, so
// read_partition_table has to fill that in for this result too.
PartitionTable read_table_or_fail(MapContext& context, const std::string& disk_export) {
  PartitionTable table;
  switch (read_partition_table(disk_export, table)) {
    case TableReading::READ:
      break;
    case TableReading::NO_TABLE:
    case TableReading::UNREADABLE:
      fail(context, context.image, "holds no partition table (no MBR or GPT disk)");
    case TableReading::EMPTY_TABLE:
      fail(context, context.image, "has an empty " + table.label + " partition table");
  }
  return table;
}

PartitionEntry choose_partition(MapContext& context, const PartitionTable& table) {
  PartitionEntry chosen;
  bool found = false;
  // The label "none" marks a volume that fills the image without a table. Its one entry is taken,
  // and any -p is refused, even -p 1.
  if (table.label == "none") {
    if (context.partition != 0) {
      fail(context, context.image,
           "holds one NTFS volume and no partition table; map it without -p");
    }
    chosen = table.entries.front();
  } else if (context.partition != 0) {
    // -p is matched with the entry's number, not its place: among partitions 1, 2 and 5, -p 5
    // takes the third entry.
    for (const PartitionEntry& entry : table.entries) {
      if (entry.number == context.partition) {
        chosen = entry;
        found = true;
        break;
      }
    }
    if (!found) {
      fail(context, context.image,
           "has no partition " + std::to_string(context.partition) +
               " (its partitions: " + list_numbers(table) + ")");
    }
  } else {
    // Without -p the first NTFS entry in table order wins, even when others follow.
    for (const PartitionEntry& entry : table.entries) {
      if (entry.ntfs) {
        chosen = entry;
        found = true;
        break;
      }
    }
    if (!found) fail(context, context.image, "has no NTFS partition");
  }
  const std::string number = std::to_string(chosen.number);
  // The sum is the first sector after the partition, so equality still fits: start 2048 with
  // 204800 sectors ends at 206848, which an image of 206848 sectors holds and one of 206847 does
  // not.
  if (chosen.start + chosen.sectors > table.disk_sectors) {
    fail(context, context.image,
         "partition " + number + " runs past the end of the image (it ends at sector " +
             std::to_string(chosen.start + chosen.sectors) + ", the image has " +
             std::to_string(table.disk_sectors) + " sectors)");
  }
  // Tested before the NTFS check so that the message says what the partition is, not merely that
  // it holds no volume.
  if (chosen.extended) {
    fail(context, context.image,
         "partition " + number + " is an extended partition, a container of logical partitions");
  }
  if (!chosen.ntfs) fail(context, context.image, "partition " + number + " holds no NTFS volume");
  return chosen;
}

void refuse_mounted(MapContext& context, const ImageInfo& info, const PartitionEntry& partition) {
  // In bytes, with end exclusive: start 2048 and 204800 sectors give 1048576 to 105906176.
  const std::uint64_t first = partition.start * SECTOR;
  const std::uint64_t end = first + partition.sectors * SECTOR;
  for (const MountUse& use : mounts_reading(info.files)) {
    if (use.direct) fail(context, context.image, "is mounted on " + shown(use.point));
    // In a raw image only the bytes of the partition count; any other
    // format may keep any of the disk anywhere in its file.
    if (info.format == "raw" && use.file == context.image_path) {
      // A use of 0 bytes is taken to overlap. ranges_overlap is given starts and lengths, hence
      // end - first.
      const bool overlaps =
          use.bytes == 0 || ranges_overlap(first, end - first, use.from, use.bytes);
      // A mount of another partition of the same raw image does not stand in the way, so the
      // search goes on.
      if (!overlaps) continue;
      fail(context, context.image,
           "partition " + std::to_string(partition.number) + " is mounted on " + shown(use.point) +
               " (through " + shown(use.source) + ")");
    }
    fail(context, context.image,
         "is mounted on " + shown(use.point) + " (through " + shown(use.source) + ", a " +
             (use.through_loop ? "loop device" : "partition") + " of " + shown(use.file) + ")");
  }
}
