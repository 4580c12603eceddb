// A child process that runs beside the test, where run_tool would wait for
// it: the tool held at its question, a second opener of a device, a server
// that forks. The test holds its standard input and reads its output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Where one of the child's standard streams goes.
enum class ChildStream {
  PIPE,     // a pipe the test holds (input and output only)
  DISCARD,  // /dev/null
  INHERIT,  // the test's own
  LOG,      // appended to BackgroundStart::log (output and errors only)
};

struct BackgroundStart {
  std::vector<std::string> argv;         // argv[0] is the program's path
  std::string prefix;                    // WINEPREFIX for the child; empty: none set
  std::vector<std::string> environment;  // extra NAME=value entries
  ChildStream input;
  ChildStream output;
  ChildStream errors;  // DISCARD, INHERIT or LOG
  std::string log;  // the file for LOG
};

struct BackgroundProcess {
  pid_t pid = -1;         // -1: it did not start
  int input = -1;         // write end of its standard input, while held open
  int output = -1;        // read end of its standard output, while open
  std::string collected;  // standard output read so far
};

// The test's environment for a child: WINEPREFIX replaced by prefix (none
// when empty), no KELDRAVON_FAULT of the test's own, then the extra entries.
std::vector<std::string> child_environment(const std::string& prefix,
                                           const std::vector<std::string>& extra);

// Starts the child without waiting for it.
BackgroundProcess start_background(const BackgroundStart& start);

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
