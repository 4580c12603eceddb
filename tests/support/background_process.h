// The one way the tests and their fixtures start other programs: a child
// that runs beside the test, where run_tool would wait for it (the tool held
// at its question, a second opener of a device, a server that forks), or one
// run to its end (mkntfs, ntfsinfo, losetup).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Where one of the child's standard streams goes.
enum class ChildStream {
  PIPE,         // a pipe the test holds (input and output only)
  DISCARD,      // /dev/null
  INHERIT,      // the test's own
  LOG,          // appended to BackgroundStart::log (output and errors only)
  WITH_OUTPUT,  // where standard output goes (errors only)
};

struct BackgroundStart {
  std::vector<std::string> argv;         // argv[0]: a path, or a name looked up in PATH
  std::string prefix;                    // WINEPREFIX for the child; empty: none set
  std::vector<std::string> environment;  // extra NAME=value entries
  ChildStream input;
  ChildStream output;
  ChildStream errors;  // DISCARD, INHERIT, LOG or WITH_OUTPUT
  std::string log;     // the file for LOG
};

struct BackgroundProcess {
  pid_t pid = -1;         // -1: it did not start
  int input = -1;         // write end of its standard input, while held open
  int output = -1;        // read end of its standard output, while open
  std::string collected;  // standard output read so far
};

// The test's environment for a child: WINEPREFIX replaced by prefix (none
// when empty), no KELDRAVON_FAULT of the test's own, and the extra entries
// in place of any of the same name.
std::vector<std::string> child_environment(const std::string& prefix,
                                           const std::vector<std::string>& extra);

// Starts the child without waiting for it, as the leader of a process
// group of its own.
BackgroundProcess start_background(const BackgroundStart& start);

// The groups started so far and not ended; and the end (SIGKILL) of every
// process in the groups started since the count was `from`, whether its
// leader was waited for or not. The groups left when this process ends,
// however it ends, are ended by a watcher it forks at the first start.
std::size_t child_groups_started();
void end_child_groups(std::size_t from);

// Reads standard output until it ends with text, and no further; false when
// the child ends its output first, or nothing comes for a minute (a guard
// against a hang, not a measure of speed).
bool read_until(BackgroundProcess& process, const std::string& text);

// Sends bytes to its standard input; a child that stopped reading shows in
// its exit code and output, not as SIGPIPE in the test.
void write_input(BackgroundProcess& process, const std::string& bytes);
void close_input(BackgroundProcess& process);

// Closes standard input, reads the rest of the output into collected and
// waits for the child; its exit code, 128 + signal when killed, -1 when it
// never started.
int finish_background(BackgroundProcess& process);

// A program run to its end.
struct ProgramResult {
  int exit_code = -1;  // 128 + signal number when killed by a signal
  std::string output;  // standard output (with standard error, when asked)
};

// Runs argv with LC_ALL=C (the messages the tests match are the English
// ones) and standard input from /dev/null; errors is DISCARD or
// WITH_OUTPUT. None, with a line on standard error, when it cannot start.
std::optional<ProgramResult> run_program(const std::vector<std::string>& argv, ChildStream errors);

// True in a cross-built test suite, which runs under qemu-user: a test of
// what the emulator does not model (ptrace, the kernel's view of the tool's
// process, loop devices) skips there with its reason.
bool running_emulated();
