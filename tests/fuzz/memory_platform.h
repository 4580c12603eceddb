// The platform layer of the fuzz targets: a volume held in memory instead of
// a device, so that every input runs the product's own transfer code without
// a file, and ends of runs come back to the target instead of the process.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <vector>

// The bytes the device holds, starting at byte offset base; reads and writes
// outside them move nothing, as at the end of a file.
struct MemoryVolume {
  std::uint64_t base = 0;
  std::vector<std::uint8_t> bytes;
};

extern MemoryVolume memory_volume;

// Puts the run state and the device position back to how a run starts.
void reset_memory_run();

// Runs body; when the product ends the run (terminate_run and its exit),
// control comes back here instead. Returns the exit code of that ending, or
// -1 when body returned normally.
int run_until_exit(void (*body)(void* context), void* context);

// Sends standard output into a sink once: the targets print into nothing.
void silence_console();
