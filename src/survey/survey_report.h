// The survey's report: one screen as an NT 4 administrator reads it, or
// tab-separated lines for scripts.
#pragma once

#include <cstdint>

#include "mft_walk.h"
#include "survey_tally.h"

struct SurveyReport {
  const char* drive;
  const MftLayout* layout;
  const WalkCounts* counts;
  const SurveyTally* tally;
  LocateFailure failure;  // why the MFT could not be followed, or none
  bool out_of_memory;     // the walk or the tally ran out of memory
};

void print_screen_report(const SurveyReport& report);
void print_tab_report(const SurveyReport& report);

// True when the report is whole: the MFT was followed and every record in
// it was read.
bool report_is_complete(const SurveyReport& report);

// True when a file holds user data NT 4 cannot use.
bool found_unusable(const SurveyTally& tally);
