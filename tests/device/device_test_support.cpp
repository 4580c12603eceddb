#include "device_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tool_run.h"

extern char** environ;

namespace {

MappedDrive new_drive(const std::string& test_name) {
  MappedDrive drive;
  drive.directory = make_test_directory(test_name);
  drive.prefix = make_drive_prefix(drive.directory);
  drive.image = drive.directory + "/volume.img";
  return drive;
}

// Spawns argv; with an until text, reads its standard output up to the
// first occurrence of that text and keeps it in first_line.
Background spawn(const std::vector<std::string>& argv, const char* until,
                 const std::vector<std::string>& extra_environment = {}) {
  const bool keep_output = until != nullptr;
  Background program;
  int input_pipe[2];
  int output_pipe[2] = {-1, -1};
  if (pipe2(input_pipe, O_CLOEXEC) != 0) return program;
  if (keep_output && pipe2(output_pipe, O_CLOEXEC) != 0) return program;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_pipe[0], STDIN_FILENO);
  if (keep_output) {
    posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("WINEPREFIX=", 0) == 0 || text.rfind("KELDRAVON_FAULT=", 0) == 0) continue;
    environment.push_back(text);
  }
  environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> environment_pointers;
  for (std::string& entry : environment) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);
  const int spawned = posix_spawn(&program.pid, arguments[0].c_str(), &actions, nullptr,
                                  pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input_pipe[0]);
  if (keep_output) close(output_pipe[1]);
  if (spawned != 0) {
    program.pid = -1;
    close(input_pipe[1]);
    if (keep_output) close(output_pipe[0]);
    return program;
  }
  program.input = input_pipe[1];
  if (keep_output) {
    const std::string marker = until;
    char byte = 0;
    for (;;) {
      const ssize_t got = read(output_pipe[0], &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      program.first_line += byte;
      if (program.first_line.ends_with(marker)) break;
    }
    program.output = output_pipe[0];
  }
  return program;
}

}  // namespace

MappedDrive map_synthetic_volume(const std::string& test_name,
                                 const keldravon::fixtures::SyntheticVolume& volume) {
  MappedDrive drive = new_drive(test_name);
  if (!keldravon::fixtures::write_synthetic_volume(drive.image, volume) ||
      !map_drive(drive.prefix, 'q', drive.image)) {
    drive.image.clear();
  }
  return drive;
}

MappedDrive map_image_bytes(const std::string& test_name, const std::string& bytes) {
  MappedDrive drive = new_drive(test_name);
  if (!write_file(drive.image, bytes) || !map_drive(drive.prefix, 'q', drive.image)) {
    drive.image.clear();
  }
  return drive;
}

MappedDrive unmapped_drive(const std::string& test_name) {
  MappedDrive drive = new_drive(test_name);
  drive.image.clear();
  return drive;
}

void remove_test_directory(const MappedDrive& drive) {
  std::error_code error;
  if (!drive.directory.empty()) std::filesystem::remove_all(drive.directory, error);
}

Background start_holder(const std::string& path, OpenMode mode) {
  // The holder prints one line once it holds the device (or is refused).
  return spawn({DEVICE_HOLDER_BINARY, path, std::to_string(static_cast<int>(mode))}, "\n");
}

Background start_program(const std::vector<std::string>& argv) {
  return spawn(argv, nullptr);
}

Background start_waiting_tool(const std::string& prefix,
                              const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {product_binary()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return spawn(argv, "(y/n)", {"WINEPREFIX=" + prefix});
}

int stop_background(Background& program, bool terminate) {
  if (program.input >= 0) close(program.input);
  program.input = -1;
  if (program.pid <= 0) return -1;
  if (terminate) kill(program.pid, SIGTERM);
  if (program.output >= 0) {
    char chunk[4096];
    for (;;) {
      const ssize_t got = read(program.output, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      program.rest.append(chunk, static_cast<std::size_t>(got));
    }
    close(program.output);
    program.output = -1;
  }
  int status = 0;
  while (waitpid(program.pid, &status, 0) < 0 && errno == EINTR) {
  }
  program.pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool wait_for_lock(const std::string& path, off_t byte) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  for (int attempt = 0; attempt < 200 && !held; ++attempt) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close(fd);
  return held;
}

std::optional<std::string> find_program(const std::string& name) {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string list = path;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      folders.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  folders.push_back("/usr/sbin");
  folders.push_back("/sbin");
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool images_equal(const std::string& image, const std::string& copy) {
  return differing_offsets(image, copy).empty();
}
