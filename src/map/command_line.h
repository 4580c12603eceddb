// The command line of keldravon-map, read into the run's context.
#pragma once

#include "map_context.h"

// Reads the arguments; ends the run for --help, --version and a usage
// error (exit code 1).
void read_command_line(MapContext& context, int argc, char** argv);
