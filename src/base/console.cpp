#include "console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform.h"

namespace {

// The error of the first message that could not be written; 0 while every
// one has been.
int lost_output_error = 0;

void note_lost_output() {
  if (lost_output_error == 0 && std::ferror(stdout) != 0) {
    lost_output_error = errno != 0 ? errno : EIO;
  }
}

}  // namespace

void console_print(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  // Progress lines end without a newline and must be seen before the slow
  // transfer that follows; the prompts must be seen before input is read.
  std::fflush(stdout);
  note_lost_output();
}

int console_exit_code(int exit_code) {
  std::fflush(stdout);
  note_lost_output();
  if (lost_output_error == 0) return exit_code;
  errno = lost_output_error;
  platform_explain_failure("standard output", nullptr, -1, false);
  return exit_code == 0 ? 4 : exit_code;
}
