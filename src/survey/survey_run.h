// keldravon-survey: the command line, the read-only open of the drive and
// the run from the boot sector to the report. Returns the exit code: 0
// when NT 4 can use every file, 3 when it cannot use some, 4 when the
// report is incomplete or the drive cannot be read, 2 for a command line
// it does not take.
#pragma once

int run_survey(int argc, char** argv);
