// qemu-nbd serving an image beside the tool, so the tool meets another
// opener of the volume.
#pragma once

#include <sys/types.h>

#include <string>

namespace ntfs_tests {

// qemu-nbd serving image on a socket in directory, as a forked server whose
// parent has returned once the image is open. Returns the server's pid, or
// -1. The test process becomes the server's reaper, so stop_server can wait
// for it.
pid_t start_nbd_server(const std::string& qemu_nbd, const std::string& image,
                       const std::string& directory, bool read_only);
void stop_server(pid_t pid);

}  // namespace ntfs_tests
