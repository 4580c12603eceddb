// -l lists an image's partitions, read through a daemon of its own that
// exports the disk read-only into a temporary folder, or through the disk
// daemon's export when the image is mapped already. -s lists what the
// live daemons of the prefix serve.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "child_process.h"
#include "image_checks.h"
#include "map_commands.h"
#include "mappings.h"
#include "prefix.h"
#include "run_control.h"
#include "storage_daemon.h"

namespace {

// Free space the temporary folder needs for a daemon's socket and export.
constexpr unsigned long long TEMPORARY_SPACE = 65536;

std::string make_probe_folder(MapContext& context) {
  const char* variable = std::getenv("TMPDIR");
  std::string folder = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  // Every path handed to QEMU is absolute: a daemon changes to / when it
  // goes into the background.
  folder = absolute_path(folder);
  struct statvfs space {};
  if (statvfs(folder.c_str(), &space) == 0 &&
      static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < TEMPORARY_SPACE) {
    fail(context, context.image, "the temporary folder " + shown(folder) + " is full (TMPDIR)");
  }
  std::string name = folder + "/keldravon-map.XXXXXX";
  if (!qmp_socket_path_fits(name + "/qmp")) {
    fail(context, context.image,
         "the temporary folder " + shown(folder) +
             " has too long a path for QEMU's monitor socket (TMPDIR)");
  }
  if (mkdtemp(name.data()) == nullptr) {
    fail(context, context.image,
         "cannot create a temporary folder in " + shown(folder) + " (TMPDIR)");
  }
  context.undo.push_back({UndoKind::REMOVE_TREE, name, {}, 0});
  return name;
}

void print_table(const MapContext& context, const std::string& format,
                 const PartitionTable& table) {
  const unsigned long long sectors = table.disk_sectors;
  if (table.label == "none") {
    std::printf("%s: %s, %llu sectors, no partition table: one NTFS volume\n",
                shown(context.image).c_str(), format.c_str(), sectors);
  } else {
    std::printf("%s: %s, %llu sectors, %s partition table\n", shown(context.image).c_str(),
                format.c_str(), sectors, table.label.c_str());
  }
  std::printf("%4s %12s %12s  %-8s  %s\n", "part", "start", "sectors", "ntfs", "type");
  for (const PartitionEntry& entry : table.entries) {
    const std::string number = table.label == "none" ? "-" : std::to_string(entry.number);
    const char* ntfs = entry.extended ? "extended" : entry.ntfs ? "yes" : "no";
    std::printf("%4s %12llu %12llu  %-8s  %s", number.c_str(),
                static_cast<unsigned long long>(entry.start),
                static_cast<unsigned long long>(entry.sectors), ntfs, entry.type.c_str());
    if (!entry.name.empty()) std::printf("  %s", entry.name.c_str());
    std::printf("\n");
  }
}

}  // namespace

void list_partitions(MapContext& context) {
  need_commands(context, {"qemu-img", "qemu-storage-daemon", "fusermount3"});
  check_image_file(context);
  // Mapped by keldravon-map (here or in another prefix): its disk daemon's
  // export shows the disk, read here only.
  std::string disk_export;
  const std::string mapped_in = mapping_prefix_of(context.image_path, &disk_export);
  if (!mapped_in.empty()) {
    ImageInfo info = inspect_image(context, true, false);
    const DiskState disk = disk_state(disk_socket_of(disk_export), disk_export);
    if (disk.alive) info.format = disk.format;
    const PartitionTable table = read_table_or_fail(context, disk_export);
    print_table(context, info.format, table);
    return;
  }
  const ImageInfo info = inspect_image(context, context.share, true);
  const std::string folder = make_probe_folder(context);
  const std::string probe_export = folder + "/disk";
  const std::string socket = folder + "/qmp";
  if (FILE* file = std::fopen(probe_export.c_str(), "w")) {
    std::fclose(file);
  } else {
    fail(context, context.image, "cannot write to the temporary folder");
  }
  DaemonOptions options;
  // -U: as qemu-img -U, every permission shared, so a VM's locks allow it.
  const std::string sharing = context.share ? ",force-share=on" : "";
  options.blockdevs = {
      "driver=file,node-name=file,filename=" + qemu_value(context.image_path) + ",read-only=on" +
          sharing,
      "driver=" + info.format + ",node-name=disk,file=file,read-only=on" + sharing};
  options.export_option =
      "type=fuse,id=probe,node-name=disk,mountpoint=" + qemu_value(probe_export) + ",writable=off";
  options.socket = socket;
  options.mount_point = probe_export;
  QmpConnection connection;
  std::string error;
  if (!start_daemon(context, options, connection, error)) fail_from_qemu(context, error);
  // A daemon's monitor serves one connection at a time: this one ends
  // before any other (the undoing's, say) is made.
  qmp_close(connection);
  stop_if_signalled(context);
  const PartitionTable table = read_table_or_fail(context, probe_export);
  stop_if_signalled(context);
  if (!stop_daemon(socket, probe_export)) {
    fail(context, context.image, "qemu-storage-daemon did not close the image");
  }
  undo_all(context);
  print_table(context, info.format, table);
}

void show_mappings(MapContext& context) {
  resolve_prefix(context, "the prefix");
  Json rows = Json::array();
  bool header = false;
  for (const char letter : letters_with_files(context)) {
    const LetterState state = letter_state(context, letter);
    const bool running = state.alive && state.disk.alive;
    std::string partition = state.alive ? state.partition : state.recorded_partition;
    std::string format = state.disk.alive ? state.disk.format : state.recorded_format;
    std::string image = state.disk.alive ? state.disk.image : state.recorded_image;
    if (state.disk.deleted) image += " (deleted)";
    if (partition.empty()) partition = "?";
    if (format.empty()) format = "?";
    const std::string drive = std::string(1, letter) + ":";
    if (context.json) {
      Json row = {{"drive", drive},
                  {"partition", partition},
                  {"format", format},
                  {"daemon", running ? "running" : "gone"},
                  {"image", image}};
      if (state.alive) {
        row["start"] = state.offset / 512;
        row["sectors"] = state.bytes / 512;
      }
      rows.push_back(row);
      continue;
    }
    if (!header) {
      std::printf("%-5s  %-9s  %-6s  %-7s  %s\n", "drive", "partition", "format", "daemon",
                  "image");
      header = true;
    }
    std::printf("%-5s  %-9s  %-6s  %-7s  %s\n", drive.c_str(), partition.c_str(), format.c_str(),
                running ? "running" : "gone", shown(image).c_str());
  }
  if (context.json) std::printf("%s\n", json_text(Json{{"mappings", rows}}).c_str());
}
