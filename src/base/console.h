// Every message of the tool goes to standard output through console_print.
#pragma once

#include <cinttypes>

// printf-style output; the text is on the console when the call returns.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void console_print(const char* format, ...);

// The exit code a run ends with, from the one its ending chose: a run whose
// messages could not all be written (a full disk, a closed pipe) is no
// success, so 0 becomes 4, and the failure is explained as a system
// failure is ("standard output"). A message that fails never ends the run
// by itself: a change under way is completed first.
int console_exit_code(int exit_code);
