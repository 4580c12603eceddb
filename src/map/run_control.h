// How a run of keldravon-map ends: the one line on standard error of a
// failure, undoing what the run made, and the signals that stop it.
#pragma once

#include <string>

#include "map_context.h"

// A name as a message shows it: as it is, unless it holds a control
// character, then quoted the way bash reads it back ($'...').
std::string shown(const std::string& name);

// "keldravon-map: <what>: <reason>" on standard error, then undoes what the
// run made and exits with 2.
[[noreturn]] void fail(MapContext& context, const std::string& what, const std::string& reason);

// "keldravon-map: <message> (keldravon-map --help shows the usage)", exit 1.
[[noreturn]] void usage_error(const std::string& message);

// Undoes the steps of context.undo, newest first, and forgets them.
void undo_all(MapContext& context);

// INT, TERM and HUP are noted rather than obeyed at once: the blocking
// calls return early with EINTR and the run stops at its next check.
void catch_signals();
// The signal that arrived, 0 when none.
int arrived_signal();
// When a signal arrived: undoes what the run made, says so, and exits with
// 128 + the signal. Nothing once the run is committed.
void stop_if_signalled(MapContext& context);
