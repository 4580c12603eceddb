// Every message of the tool goes to standard output through console_print.
#pragma once

#include <cinttypes>

// printf-style output; the text is on the console when the call returns.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void console_print(const char* format, ...);
