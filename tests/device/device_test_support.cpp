#include "device_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Starts argv with its standard input held open and its errors discarded;
// with an until text, reads its standard output up to the first occurrence
// of that text and keeps it in first_line.
Background spawn(const std::vector<std::string>& argv, const char* until,
                 const std::string& prefix = "") {
  Background program;
  program.process =
      start_background({argv, prefix, {}, ChildStream::PIPE,
                        until != nullptr ? ChildStream::PIPE : ChildStream::DISCARD,
                        ChildStream::DISCARD, ""});
  if (until != nullptr && program.process.pid > 0) {
    read_until(program.process, until);
    program.first_line = program.process.collected;
  }
  return program;
}

}  // namespace

MappedDrive map_synthetic_volume(const std::string& test_name,
                                 const keldravon::fixtures::SyntheticVolume& volume) {
  MappedDrive drive = make_test_drive(test_name);
  if (!keldravon::fixtures::write_synthetic_volume(drive.image, volume) ||
      !map_drive(drive.prefix, 'q', drive.image)) {
    drive.image.clear();
  }
  return drive;
}

MappedDrive map_image_bytes(const std::string& test_name, const std::string& bytes) {
  MappedDrive drive = make_test_drive(test_name);
  if (!write_file(drive.image, bytes) || !map_drive(drive.prefix, 'q', drive.image)) {
    drive.image.clear();
  }
  return drive;
}

MappedDrive unmapped_drive(const std::string& test_name) {
  MappedDrive drive = make_test_drive(test_name);
  drive.image.clear();
  return drive;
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
  return spawn(argv, "(y/n)", prefix);
}

int stop_background(Background& program, bool terminate) {
  close_input(program.process);
  if (program.process.pid <= 0) return -1;
  if (terminate) kill(program.process.pid, SIGTERM);
  const int exit_code = finish_background(program.process);
  program.rest = program.process.collected.substr(program.first_line.size());
  return exit_code;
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
