// keldravon-map: gives partitions of a whole-disk image or a virtual
// machine disk (raw, VMDK, VDI, VHD, VHDX, qcow2) drive letters that
// keldravon (and Wine) can open, without copying the disk. It only maps
// and unmaps; it never runs keldravon.
#include <cstdio>

#include "command_line.h"
#include "map_commands.h"
#include "prefix.h"
#include "run_control.h"

int main(int argc, char** argv) {
  MapContext& context = map_context();
  catch_signals();
  read_command_line(context, argc, argv);
  if (!context.image.empty()) context.image_path = absolute_path(context.image);
  switch (context.mode) {
    case MapMode::MAP:
      map_partition(context);
      break;
    case MapMode::LIST:
      list_partitions(context);
      break;
    case MapMode::UNMAP:
    case MapMode::UNMAP_ALL:
      unmap_drives(context);
      break;
    case MapMode::SHOW:
    case MapMode::NONE:
      show_mappings(context);
      break;
  }
  if (std::fflush(stdout) != 0) return 2;
  return 0;
}
