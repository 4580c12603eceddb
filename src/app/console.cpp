#include "console.h"

#include <cstdarg>
#include <cstdio>

void console_print(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stdout, format, arguments);
  va_end(arguments);
  // Progress lines end without a newline and must be seen before the slow
  // transfer that follows; the prompts must be seen before input is read.
  std::fflush(stdout);
}
