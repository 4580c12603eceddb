// The standard streams as the run meets them: a closed one, a reader that
// went away, and the output buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform.h"

void platform_prepare_console() {
  // A standard stream that is closed would be the number the next open
  // gets: the volume would take the console's messages. Each closed one
  // becomes /dev/null opened for reading, so a message to it fails as a
  // lost output does, and an answer read from it is the end of input.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    const int stand_in = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (stand_in != stream) {
      // Nothing can be said, and the volume is not yet open.
      _exit(4);
    }
  }
  // A reader that went away makes the next message fail, as on Windows,
  // instead of ending the run: the run then ends with the lost output's
  // exit code.
  std::signal(SIGPIPE, SIG_IGN);
  // A buffer of its own spares the stream the system calls that size one
  // and test for a terminal; every message is flushed as it is printed, so
  // the buffering mode changes nothing on the console.
  static char output_buffer[BUFSIZ];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}
