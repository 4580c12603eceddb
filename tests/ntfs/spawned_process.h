// A child process that runs beside the test: the tool waiting at its
// question while the test starts a second run, or qemu-nbd serving an image.
// run_tool waits for its child; these calls do not.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ntfs_tests {

struct SpawnedProcess {
  pid_t pid = -1;
  int input = -1;         // the child's standard input, held open by the test
  int output = -1;        // the child's standard output
  std::string collected;  // standard output read so far
};

// Starts the program with the test's environment, WINEPREFIX replaced by
// prefix (none when empty). Standard input and output are pipes.
SpawnedProcess spawn_process(const std::vector<std::string>& argv, const std::string& prefix);

// Reads standard output until it ends with text; false when the child ends
// its output first, or nothing comes for a minute (a guard against a hang,
// not a measure of speed).
bool read_until(SpawnedProcess& process, const std::string& text);

// Sends the text, closes standard input, reads the rest of the output and
// waits for the child; returns its exit code (128 + signal when killed).
int finish(SpawnedProcess& process, const std::string& input);

// qemu-nbd serving image on a socket in directory, as a forked server whose
// parent has returned once the image is open. Returns the server's pid, or
// -1. The test process becomes the server's reaper, so stop_server can wait
// for it.
pid_t start_nbd_server(const std::string& qemu_nbd, const std::string& image,
                       const std::string& directory, bool read_only);
void stop_server(pid_t pid);

}  // namespace ntfs_tests
