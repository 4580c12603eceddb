// Failures, undoing and signals. A signal never runs the undoing itself:
// its handler only notes it, and the run undoes at its next check, so the
// undoing never cuts into a step halfway.
#include "run_control.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "storage_daemon.h"

namespace {

// Zero means no signal yet; a later signal overwrites an earlier one. This type is one that a
// handler may portably write.
volatile std::sig_atomic_t signal_seen = 0;

extern "C" void note_signal(int signal_number) {
  signal_seen = signal_number;
}

void write_error_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

MapContext& map_context() {
  static MapContext context;
  return context;
}

// A name with control characters is put in the shell's $'...' form, so it cannot break up a
// message line. A name with only quotes or backslashes comes back as it is.
std::string shown(const std::string& name) {
  bool plain = true;
  for (const char character : name) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == 0x7f) plain = false;
  }
  if (plain) return name;
  std::string quoted = "$'";
  for (const char character : name) {
    const auto byte = static_cast<unsigned char>(character);
    switch (character) {
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\'':
        quoted += "\\'";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          // Always three octal digits, so a digit that follows is not read as part of the escape:
          // byte 0x1b becomes \033.
          std::snprintf(escape, sizeof escape, "\\%03o", byte);
          quoted += escape;
        } else {
          quoted += character;
        }
    }
  }
  return quoted + "'";
}

void undo_all(MapContext& context) {
  if (context.open_monitor_fd >= 0) {
    close(context.open_monitor_fd);
    context.open_monitor_fd = -1;
  }
  while (!context.undo.empty()) {
    const UndoStep step = context.undo.back();
    // Steps run newest first, so files go before the folder that held them, which rmdir needs
    // empty. Each is popped before it runs and so is not repeated.
    context.undo.pop_back();
    switch (step.kind) {
      case UndoKind::REMOVE_FILE:
        unlink(step.path.c_str());
        break;
      case UndoKind::REMOVE_FOLDER:
        rmdir(step.path.c_str());
        break;
      case UndoKind::REMOVE_TREE:
        remove_tree(step.path);
        break;
      case UndoKind::STOP_DAEMON:
        stop_started_daemon(step);
        break;
    }
  }
}

[[noreturn]] void fail(MapContext& context, const std::string& what, const std::string& reason) {
  // The reason is printed before the undoing starts, so it appears even if that takes time.
  write_error_line("keldravon-map: " + shown(what) + ": " + reason + "\n");
  undo_all(context);
  std::exit(2);
}

// Undoes nothing, so it fits only mistakes found before the run has changed anything.
[[noreturn]] void usage_error(const std::string& message) {
  write_error_line("keldravon-map: " + message + " (keldravon-map --help shows the usage)\n");
  std::exit(1);
}

void catch_signals() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns with EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A closed pipe to a daemon's socket is an error of the write, not an end.
  std::signal(SIGPIPE, SIG_IGN);
}

int arrived_signal() {
  return signal_seen;
}

void stop_if_signalled(MapContext& context) {
  // Read once, so a second signal during the undoing does not alter the exit status.
  const int signal_number = signal_seen;
  if (signal_number == 0 || context.committed) return;
  // Noted now because undo_all empties the list.
  const bool changed = !context.undo.empty();
  undo_all(context);
  if (changed) write_error_line("keldravon-map: interrupted; what this run had begun is undone\n");
  // The shell's convention for death by signal: SIGINT, number 2, gives 130.
  std::exit(128 + signal_number);
}
