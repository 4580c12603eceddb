// One run of the tool, from the command line to the process exit code.
#pragma once

[[noreturn]] void run_keldravon(int argc, char** argv);
