/*
 * Prepares the console, then exits with the code run_survey returns.
 */
#include "platform.h"
#include "survey_run.h"

int main(int argc, char** argv) {
  platform_prepare_console();
  return run_survey(argc, argv);
}
