// Keeping other writers out of a mapped image, both ways. QEMU's FUSE
// export shares every permission, so the disk daemon's locks deny nothing
// to a qemu-io or a qemu-img resize. A guard process of the mapping holds
// QEMU's deny bytes for writing and resizing on the image and its extents
// from the moment the disk daemon holds them until it exits.
// The denial cannot come from inside QEMU: a node above the image that
// unshared writing would conflict with the export's own write permission,
// and qemu-storage-daemon takes no descriptor (getfd) that this run had
// locked beforehand. OFD locks, QEMU's own kind, outlive the fork.
#pragma once

#include <sys/types.h>

#include <string>

#include "image_info.h"
#include "map_context.h"

// Refuses an image that another program holds for writing or resizing
// (qemu-io, qemu-img resize, a VM, qemu-nbd): their locks deny nothing to
// the disk daemon, so it would open the image beside them.
void refuse_other_writers(MapContext& context, const ImageInfo& info);

// Starts the guard of the disk daemon (its process, as QMP's socket names
// it): it takes the deny bytes on every file the mapping writes and exits
// when the daemon does.
void guard_against_writers(MapContext& context, const ImageInfo& info, pid_t daemon_pid);

// Waits (a moment at most) until no guard holds the file's deny bytes any
// more, after its daemon has exited.
void wait_for_guard_to_end(const std::string& path);
