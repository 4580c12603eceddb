#include "nbd_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "background_process.h"

namespace ntfs_tests {

pid_t start_nbd_server(const std::string& qemu_nbd, const std::string& image,
                       const std::string& directory, bool read_only) {
  // The forked server's parent ends at once; as the reaper of orphans the
  // test can still wait for the server when it stops it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string pid_file = directory + "/nbd.pid";
  std::vector<std::string> argv = {qemu_nbd,       "--fork", "--pid-file=" + pid_file, "-f", "raw",
                                   "--persistent", "-k",     directory + "/nbd.sock"};
  if (read_only) argv.push_back("--read-only");
  argv.push_back(image);
  BackgroundProcess parent = start_background(
      {argv, "", {}, ChildStream::DISCARD, ChildStream::DISCARD, ChildStream::DISCARD, ""});
  if (parent.pid < 0 || finish_background(parent) != 0) return -1;
  std::ifstream stream(pid_file);
  long server = -1;
  stream >> server;
  return stream ? static_cast<pid_t>(server) : -1;
}

void stop_server(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Adopted by the test as the reaper, it is waited for like a child.
  BackgroundProcess server;
  server.pid = pid;
  finish_background(server);
}

}  // namespace ntfs_tests
