#include "tool_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

// The tests read and compare images far past 4 GiB (the build sets
// _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8, "off_t must hold 64-bit file offsets");

namespace {

// Ends, after each test, every process it started and left running (a tool
// that never ended, a server it forked), so that none outlives its test; the
// ones started outside a test (a suite's server) end with the test program.
class ChildGroupEnder : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    groups_before_ = child_groups_started();
  }
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override { end_child_groups(groups_before_); }
  std::size_t groups_before_ = 0;
};

// Every test program links this file, and so gets the listener before its
// tests run.
const bool child_group_ender_added = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChildGroupEnder);
  return true;
}();

}  // namespace

std::string product_binary() {
  return KELDRAVON_BINARY;
}
std::string faulty_binary() {
  return KELDRAVON_FAULTY_BINARY;
}

ToolResult run_tool(const ToolRun& run) {
  const std::string binary = run.binary.empty() ? product_binary() : run.binary;
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
  // Standard error goes to a file of its own: a second pipe could fill up
  // while the test waits on the first.
  std::string errors_file;
  if (run.capture_errors) {
    std::filesystem::create_directories(KELDRAVON_TEST_TMP);
    errors_file = std::string(KELDRAVON_TEST_TMP) + "/stderr-XXXXXX";
    const int fd = mkstemp(errors_file.data());
    if (fd < 0) return {};
    close(fd);
  }
  BackgroundProcess child =
      start_background({argv, run.prefix, run.environment, ChildStream::PIPE, ChildStream::PIPE,
                        run.capture_errors ? ChildStream::LOG : ChildStream::INHERIT, errors_file});
  ToolResult result;
  if (child.pid >= 0) {
    if (run.input) write_input(child, *run.input);
    result.exit_code = finish_background(child);
    result.output = std::move(child.collected);
  }
  if (run.capture_errors) {
    result.errors = read_file(errors_file);
    unlink(errors_file.c_str());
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
  std::string prefix = directory + "/prefix";
  std::filesystem::create_directories(prefix + "/dosdevices");
  return prefix;
}

TestDrive make_test_drive(const std::string& name, char letter) {
  TestDrive drive = make_unmapped_drive(name, letter);
  EXPECT_TRUE(map_drive(drive.prefix, letter, drive.image)) << drive.prefix;
  return drive;
}

TestDrive make_unmapped_drive(const std::string& name, char letter) {
  TestDrive drive;
  drive.directory = make_test_directory(name);
  EXPECT_FALSE(drive.directory.empty()) << "cannot make a directory for " << name;
  drive.prefix = make_drive_prefix(drive.directory);
  drive.letter = letter;
  drive.image = drive.directory + "/volume.img";
  return drive;
}

std::string path_in(const TestDrive& drive, const std::string& name) {
  return drive.directory + "/" + name;
}

std::string save_image(const TestDrive& drive, const std::string& name) {
  std::string saved = path_in(drive, name);
  EXPECT_TRUE(copy_file(drive.image, saved));
  return saved;
}

void restore_image(const TestDrive& drive, const std::string& saved) {
  EXPECT_TRUE(copy_file(saved, drive.image));
}

void remove_when_passed(const TestDrive& drive) {
  if (!::testing::Test::HasFailure()) remove_test_directory(drive.directory);
}

RunOptions answering(std::optional<std::string> input) {
  RunOptions options;
  options.input = std::move(input);
  return options;
}

RunOptions with_fault(std::string plan) {
  RunOptions options;
  options.fault = std::move(plan);
  return options;
}

RunOptions capturing_errors(RunOptions options) {
  options.capture_errors = true;
  return options;
}

bool wait_for_pause(const std::string& marker) {
  for (int tick = 0; tick < 6000; ++tick) {
    if (std::filesystem::exists(marker)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

// The request for a run on the drive: the program, its arguments and its
// environment; the input and the capture of errors as the options say.
ToolRun run_request(const TestDrive& drive, const std::vector<std::string>& arguments,
                    const RunOptions& options) {
  ToolRun run;
  run.arguments = arguments;
  run.prefix = drive.prefix;
  run.input = options.input;
  run.capture_errors = options.capture_errors;
  run.binary = options.binary;
  run.environment = options.environment;
  if (!options.fault.empty()) {
    if (run.binary.empty()) run.binary = faulty_binary();
    run.environment.push_back("KELDRAVON_FAULT=" + options.fault);
  }
  if (run.binary.empty()) run.binary = product_binary();
  return run;
}

}  // namespace

ToolResult run_on(const TestDrive& drive, const std::vector<std::string>& arguments,
                  const RunOptions& options) {
  return run_tool(run_request(drive, arguments, options));
}

BackgroundProcess start_on(const TestDrive& drive, const std::vector<std::string>& arguments,
                           const RunOptions& options) {
  const ToolRun run = run_request(drive, arguments, options);
  std::vector<std::string> argv = {run.binary};
  argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
  return start_background({argv, run.prefix, run.environment, ChildStream::PIPE, ChildStream::PIPE,
                           ChildStream::INHERIT, ""});
}

void remove_test_directory(const std::string& directory) {
  std::error_code error;
  if (!directory.empty()) std::filesystem::remove_all(directory, error);
}

bool map_drive(const std::string& prefix, char letter, const std::string& target) {
  const std::string entry = prefix + "/dosdevices/" + letter + "::";
  std::error_code error;
  std::filesystem::remove(entry, error);
  std::filesystem::create_symlink(target, entry, error);
  return !error;
}

std::string shown_command_name(const std::string& name) {
  if (!running_emulated()) return name;
  std::string own = read_file("/proc/self/comm");
  while (!own.empty() && own.back() == '\n') own.pop_back();
  return own;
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
  bool copied =
      target >= 0 && fstat(source, &status) == 0 && ftruncate(target, status.st_size) == 0;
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

std::size_t in_memory(std::uint64_t value) {
  if (value > std::numeric_limits<std::size_t>::max()) {
    std::fprintf(stderr, "in_memory: %llu does not fit in memory\n",
                 static_cast<unsigned long long>(value));
    std::abort();
  }
  return static_cast<std::size_t>(value);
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

bool files_equal(const std::string& first, const std::string& second) {
  return differing_offsets(first, second).empty();
}
