// The command line: turns the process arguments into the settings of the run.
#pragma once

// Returns only when every argument was accepted and a drive argument is
// present; otherwise shows the usage screen and ends the process (code 1).
void parse_command_line(int argc, char** argv);

// Prints the usage screen, waits for one character, ends with exit code 1.
[[noreturn]] void show_usage();
