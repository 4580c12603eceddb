// The steps of mapping and listing that look at the image before any of it
// is exported: the file itself, what qemu-img says of it, and the reasons
// to refuse it.
#pragma once

#include <sys/types.h>

#include <string>

#include "image_info.h"
#include "map_context.h"
#include "partition_table.h"

struct ImageFileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// The image is exactly the file named, a regular file that can be read.
ImageFileId check_image_file(MapContext& context);

// qemu-img info of the image and its backing chain. shared: read it while
// a daemon holds it (-U). probe_warning: say on standard error when the
// format was probed as raw.
ImageInfo inspect_image(MapContext& context, bool shared, bool probe_warning);

// QEMU's failure to open the image: another program's lock (a mapping of
// keldravon-map in another prefix is named), or QEMU's own reason.
[[noreturn]] void fail_from_qemu(MapContext& context, const std::string& reason);

// The prefix of a mapping of keldravon-map that holds the image, "" when
// none does; its disk export in disk_export.
std::string mapping_prefix_of(const std::string& image_path, std::string* disk_export);

// What keeps a mapping from writing: a streamOptimized VMDK, VMware's lock
// folder, a file that cannot be written, another writer.
void refuse_unwritable(MapContext& context, const ImageInfo& info);

// The partition a map asks for (-p, or the first NTFS one), refused when
// it cannot be mapped.
PartitionEntry choose_partition(MapContext& context, const PartitionTable& table);

// A mount that reads the partition's bytes, or any file QEMU reads for a
// format that spreads the disk over its file.
void refuse_mounted(MapContext& context, const ImageInfo& info, const PartitionEntry& partition);

// Reads the table of the disk export, failing as the map and list do.
PartitionTable read_table_or_fail(MapContext& context, const std::string& disk_export);
