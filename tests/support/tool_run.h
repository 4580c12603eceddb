// Runs the built tool as a child process, the way a user would: arguments,
// a drive map under a throwaway Wine-style prefix, text on standard input;
// gives back the exit code and every byte of standard output (and, when
// asked, of standard error). A test on a volume sets up a TestDrive and
// runs the tool on it with run_on; run_tool is the general request beneath.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "background_process.h"

struct ToolResult {
  int exit_code = -1;  // the process exit code, or 128 + signal number
  std::string output;  // standard output, byte for byte
  std::string errors;  // standard error, byte for byte, when captured
};

// A request for one run of the tool, for runs a TestDrive does not describe
// (no prefix, or a prefix that is not there); run_on fills one in.
struct ToolRun {
  std::vector<std::string> arguments;    // without the program name
  std::string prefix;                    // WINEPREFIX for the run; empty: none set
  std::optional<std::string> input;      // standard input; none: at its end at once
  std::string binary;                    // empty: the product binary
  std::vector<std::string> environment;  // extra NAME=value entries
  bool capture_errors = false;           // false: standard error is the test's own
};

ToolResult run_tool(const ToolRun& run);

// The product binary and the test binary with fault injection.
std::string product_binary();
std::string faulty_binary();

// A fresh directory for one test, under the build tree.
std::string make_test_directory(const std::string& name);

// A prefix directory with an empty dosdevices folder, inside directory.
std::string make_drive_prefix(const std::string& directory);

// Maps the drive letter of the prefix to a device or image: dosdevices/x::.
bool map_drive(const std::string& prefix, char letter, const std::string& target);

// ---- the test drive ------------------------------------------------------------

// One test's drive: its own directory, the Wine-style prefix the runs get as
// WINEPREFIX, the drive letter, and <directory>/volume.img, the image the
// test writes and the letter maps to.
struct TestDrive {
  std::string directory;
  std::string prefix;
  char letter = 'x';
  std::string image;
};

// A fresh drive with letter mapped to its image (written by the caller).
TestDrive make_test_drive(const std::string& name, char letter = 'x');

// The same, but the prefix maps no drive at all.
TestDrive make_unmapped_drive(const std::string& name, char letter = 'x');

// <directory>/<name>: a backup file, a copy of the image, a FIFO.
std::string path_in(const TestDrive& drive, const std::string& name);

// Copies the image to <directory>/<name> and returns the copy's path; and
// back (the test fails when a copy does).
std::string save_image(const TestDrive& drive, const std::string& name);
void restore_image(const TestDrive& drive, const std::string& saved);

// A passing test removes its drive; a failing one keeps it for a look at
// what the tool did.
void remove_when_passed(const TestDrive& drive);

// How a run on a drive differs from a user's plain run.
struct RunOptions {
  std::optional<std::string> input;      // standard input; none: at its end at once
  std::string fault;                     // the faulty build, failing calls as KELDRAVON_FAULT says
  bool capture_errors = false;           // false: standard error is the test's own
  std::string binary;                    // a program that runs the tool (wine, strace);
                                         // the arguments then name the tool too
  std::vector<std::string> environment;  // extra NAME=value entries
};

// The usual options: text on standard input; a fault plan; standard error
// captured as well (of any options).
RunOptions answering(std::optional<std::string> input);
RunOptions with_fault(std::string plan);
RunOptions capturing_errors(RunOptions options = {});

// Waits (up to a minute) until a run started with a "pause" fault plan and
// KELDRAVON_PAUSE_FILE=marker has stopped at its paused call; false if it
// never did.
bool wait_for_pause(const std::string& marker);

// The command name the kernel shows for a program of the tests (the tool,
// a helper): its own, or under an emulator the emulator's, which this
// test's own process shows too.
std::string shown_command_name(const std::string& name);

// Runs the tool on the drive's prefix; the arguments name the drive.
ToolResult run_on(const TestDrive& drive, const std::vector<std::string>& arguments,
                  const RunOptions& options = {});

// Starts the tool on the drive's prefix without waiting for it, its
// standard input and output held by the test (a run held at its question,
// one the test signals); of the options, the input and the capture of
// standard error are the test's to do through the process.
BackgroundProcess start_on(const TestDrive& drive, const std::vector<std::string>& arguments,
                           const RunOptions& options = {});

// Removes a test's directory with all in it; nothing when the path is empty.
void remove_test_directory(const std::string& directory);

// ---- files ---------------------------------------------------------------------

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);
bool copy_file(const std::string& from, const std::string& to);

// The bytes of [offset, offset + count) of a file.
std::string read_file_range(const std::string& path, std::uint64_t offset, std::size_t count);

// An offset or length within an image held in memory (a std::string or a
// vector), as an index: the 64-bit values of the disk layout fit on every
// system the tests hold such an image on; one that does not is a fault of
// the test, which ends there.
std::size_t in_memory(std::uint64_t value);

// Offsets at which two equally long files differ.
std::vector<std::uint64_t> differing_offsets(const std::string& first, const std::string& second);

// Two files of the same length and bytes (holes read as zeros).
bool files_equal(const std::string& first, const std::string& second);
