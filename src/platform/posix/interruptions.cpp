// Interruptions held while a change is written: Ctrl-C, a hang-up and the
// end of the session wait in the signal mask until the last write of the
// change has returned.
#include <csignal>

#include "platform.h"

namespace {
bool held = false;
sigset_t mask_before_hold;
}  // namespace

void platform_hold_interruptions() {
  if (held) return;
  sigset_t interruptions;
  sigemptyset(&interruptions);
  sigaddset(&interruptions, SIGINT);
  sigaddset(&interruptions, SIGTERM);
  sigaddset(&interruptions, SIGHUP);
  sigprocmask(SIG_BLOCK, &interruptions, &mask_before_hold);
  held = true;
}

void platform_release_interruptions() {
  if (!held) return;
  held = false;
  // One that arrived meanwhile is delivered here and ends the run.
  sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}
