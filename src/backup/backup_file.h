// Saving the heads of the MFT and of its mirror into a plain file of cluster
// copies (no header: the MFT head, then the mirror head) and writing them back.
#pragma once

#include <cstdint>
#include <cstdio>

#include "run_state.h"

void run_backup();
void run_restore();
