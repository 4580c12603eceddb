// Who else uses an image's files: a mount of them, directly or through
// loop devices and partitions stacked on them; a process that holds one
// open; another program holding QEMU's lock bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_info.h"

// How a mount reaches one of the image's files.
struct MountUse {
  std::string point;
  std::string source;
  std::string file;           // the image's file it reads
  bool direct = false;        // the source is that file itself
  bool through_loop = false;  // the first step below the source is a loop device
  std::uint64_t from = 0;     // where in the file the source's bytes begin
  std::uint64_t bytes = 0;    // how many bytes the source has (0: unknown)
};

// The mounts that read any of the files.
std::vector<MountUse> mounts_reading(const std::vector<ImageFile>& files);

// The processes other than this one that have the file open, as
// "name (pid N)", comma-separated; empty when none.
std::string holders_of(const std::string& path);

// The pids of the live qemu-storage-daemons that hold the file open.
std::vector<pid_t> storage_daemons_holding(const std::string& path);

// The arguments of a process, from /proc.
std::vector<std::string> process_arguments(pid_t pid);

// True when another program holds QEMU's write or resize permission byte
// on the file (a VM, qemu-io, qemu-nbd, qemu-img resize writing it).
bool held_for_writing(const std::string& path);
