#include "tool_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the child stopped reading: its answer shows in the output
    }
    done += static_cast<std::size_t>(written);
  }
}

std::vector<std::string> child_environment(const ToolRun& run) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("WINEPREFIX=", 0) == 0 || text.rfind("KELDRAVON_FAULT=", 0) == 0) continue;
    entries.push_back(text);
  }
  if (!run.prefix.empty()) entries.push_back("WINEPREFIX=" + run.prefix);
  for (const std::string& extra : run.environment) entries.push_back(extra);
  return entries;
}

}  // namespace

std::string product_binary() { return KELDRAVON_BINARY; }
std::string faulty_binary() { return KELDRAVON_FAULTY_BINARY; }

ToolResult run_tool(const ToolRun& run) {
  ToolResult result;
  int input_pipe[2];
  int output_pipe[2];
  if (pipe2(input_pipe, O_CLOEXEC) != 0 || pipe2(output_pipe, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);

  const std::string binary = run.binary.empty() ? product_binary() : run.binary;
  std::vector<std::string> arguments = {binary};
  arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(run);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input_pipe[0]);
  close(output_pipe[1]);
  if (spawned != 0) {
    close(input_pipe[1]);
    close(output_pipe[0]);
    return result;
  }
  if (run.input) write_all(input_pipe[1], *run.input);
  close(input_pipe[1]);

  char chunk[65536];
  for (;;) {
    const ssize_t got = read(output_pipe[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(got));
  }
  close(output_pipe[0]);

  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

std::string make_test_directory(const std::string& name) {
  std::filesystem::create_directories(KELDRAVON_TEST_TMP);
  std::string pattern = std::string(KELDRAVON_TEST_TMP) + "/" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string make_drive_prefix(const std::string& directory) {
  const std::string prefix = directory + "/prefix";
  std::filesystem::create_directories(prefix + "/dosdevices");
  return prefix;
}

bool map_drive(const std::string& prefix, char letter, const std::string& target) {
  const std::string entry = prefix + "/dosdevices/" + letter + "::";
  std::error_code error;
  std::filesystem::remove(entry, error);
  std::filesystem::create_symlink(target, entry, error);
  return !error;
}

std::string read_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(stream);
}

namespace {

// The next byte at or after position that holds data in either file, or
// none when only holes (which read as zeros) remain; -1 when both end.
off_t next_data(int fd, off_t position) {
  const off_t found = lseek(fd, position, SEEK_DATA);
  return found < 0 ? -1 : found;
}

}  // namespace

bool copy_file(const std::string& from, const std::string& to) {
  // Only the data regions are copied, so a sparse image stays sparse.
  const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) return false;
  const int target = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  struct stat status {};
  bool copied = target >= 0 && fstat(source, &status) == 0 && ftruncate(target, status.st_size) == 0;
  std::vector<char> chunk(1 << 20);
  off_t position = 0;
  while (copied) {
    position = next_data(source, position);
    if (position < 0) break;
    const ssize_t got = pread(source, chunk.data(), chunk.size(), position);
    if (got <= 0) break;
    copied = pwrite(target, chunk.data(), static_cast<std::size_t>(got), position) == got;
    position += got;
  }
  close(source);
  if (target >= 0) close(target);
  return copied;
}

std::string read_file_range(const std::string& path, std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = pread(fd, bytes.data(), count, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

std::vector<std::uint64_t> differing_offsets(const std::string& first, const std::string& second) {
  constexpr std::uint64_t LENGTHS_DIFFER = ~std::uint64_t{0};
  std::vector<std::uint64_t> offsets;
  const int a = open(first.c_str(), O_RDONLY | O_CLOEXEC);
  const int b = open(second.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status_a {};
  struct stat status_b {};
  if (a < 0 || b < 0 || fstat(a, &status_a) != 0 || fstat(b, &status_b) != 0 ||
      status_a.st_size != status_b.st_size) {
    offsets.push_back(LENGTHS_DIFFER);
  }
  std::vector<char> chunk_a(1 << 20);
  std::vector<char> chunk_b(1 << 20);
  off_t position = 0;
  while (offsets.empty() || offsets.front() != LENGTHS_DIFFER) {
    // Holes in both files read as zeros in both: skip to the next data.
    const off_t data_a = next_data(a, position);
    const off_t data_b = next_data(b, position);
    if (data_a < 0 && data_b < 0) break;
    position = data_a < 0 ? data_b : data_b < 0 ? data_a : std::min(data_a, data_b);
    const ssize_t got_a = pread(a, chunk_a.data(), chunk_a.size(), position);
    const ssize_t got_b = pread(b, chunk_b.data(), chunk_b.size(), position);
    if (got_a <= 0 || got_a != got_b) break;
    for (ssize_t index = 0; index < got_a; ++index) {
      if (chunk_a[static_cast<std::size_t>(index)] != chunk_b[static_cast<std::size_t>(index)]) {
        offsets.push_back(static_cast<std::uint64_t>(position + index));
      }
    }
    position += got_a;
  }
  if (a >= 0) close(a);
  if (b >= 0) close(b);
  return offsets;
}
