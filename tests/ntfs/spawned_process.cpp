#include "spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace ntfs_tests {
namespace {

constexpr int kHangGuardMilliseconds = 60000;

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is there; false at the end of the output or after the guard.
bool read_some(SpawnedProcess& process) {
  pollfd ready{process.output, POLLIN, 0};
  int polled = 0;
  do {
    polled = poll(&ready, 1, kHangGuardMilliseconds);
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return false;
  char chunk[4096];
  ssize_t got = 0;
  do {
    got = read(process.output, chunk, sizeof chunk);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  process.collected.append(chunk, static_cast<std::size_t>(got));
  return true;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& prefix,
            posix_spawn_file_actions_t* actions) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("WINEPREFIX=", 0) == 0 || text.rfind("KELDRAVON_FAULT=", 0) == 0) continue;
    environment.push_back(text);
  }
  if (!prefix.empty()) environment.push_back("WINEPREFIX=" + prefix);
  std::vector<std::string> arguments = argv;
  std::vector<char*> argument_pointers;
  for (std::string& argument : arguments) argument_pointers.push_back(argument.data());
  argument_pointers.push_back(nullptr);
  std::vector<char*> environment_pointers;
  for (std::string& entry : environment) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argument_pointers[0], actions, nullptr, argument_pointers.data(),
                  environment_pointers.data()) != 0) {
    return -1;
  }
  return pid;
}

}  // namespace

SpawnedProcess spawn_process(const std::vector<std::string>& argv, const std::string& prefix) {
  SpawnedProcess process;
  int input_pipe[2];
  int output_pipe[2];
  if (pipe2(input_pipe, O_CLOEXEC) != 0) return process;
  if (pipe2(output_pipe, O_CLOEXEC) != 0) {
    close(input_pipe[0]);
    close(input_pipe[1]);
    return process;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
  process.pid = spawn(argv, prefix, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(input_pipe[0]);
  close(output_pipe[1]);
  process.input = input_pipe[1];
  process.output = output_pipe[0];
  if (process.pid < 0) {
    close(process.input);
    close(process.output);
    process.input = process.output = -1;
  }
  return process;
}

bool read_until(SpawnedProcess& process, const std::string& text) {
  while (!ends_with(process.collected, text)) {
    if (!read_some(process)) return false;
  }
  return true;
}

int finish(SpawnedProcess& process, const std::string& input) {
  if (process.pid < 0) return -1;
  // A child that ended early shows in its exit code, not as SIGPIPE here.
  signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t written = write(process.input, input.data() + done, input.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  close(process.input);
  process.input = -1;
  while (read_some(process)) {
  }
  close(process.output);
  process.output = -1;
  const int code = wait_for(process.pid);
  process.pid = -1;
  return code;
}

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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const pid_t parent = spawn(argv, "", &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (parent < 0 || wait_for(parent) != 0) return -1;
  std::ifstream stream(pid_file);
  long server = -1;
  stream >> server;
  return stream ? static_cast<pid_t>(server) : -1;
}

void stop_server(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  wait_for(pid);
}

}  // namespace ntfs_tests
