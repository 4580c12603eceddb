// A QMP connection to one qemu-storage-daemon over its UNIX socket: the
// greeting, capability negotiation, one command at a time, and its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "json.h"

struct QmpConnection {
  int fd = -1;
  pid_t peer = 0;                   // the daemon's process, as the kernel names it
  std::string unread;               // what arrived past the last line
  std::vector<std::string> events;  // the names of the events seen so far
  bool negotiating = false;         // the answer to qmp_capabilities is still to come
};

// Connects and negotiates; false when no daemon greets at the socket (it
// died, or the socket is a leftover). The answer to the negotiation is
// taken with the first command's, so the two wait once together.
bool qmp_open(const std::string& socket_path, QmpConnection& connection);

// Runs a command; its "return" value, or a discarded value when the daemon
// answered with an error (its description in error) or not at all.
Json qmp_execute(QmpConnection& connection, const char* command, const Json& arguments,
                 std::string* error);

// The two halves of qmp_execute, so that a command runs while this run
// does something else: send, then receive its answer.
bool qmp_send(QmpConnection& connection, const char* command, const Json& arguments,
              std::string* error);
Json qmp_receive(QmpConnection& connection, std::string* error);

// Waits until the daemon has sent the event (or had sent it already).
bool qmp_wait_event(QmpConnection& connection, const char* event);

// Sends quit without waiting; qmp_quit_wait then waits for the end.
bool qmp_quit_send(QmpConnection& connection);
bool qmp_quit_wait(QmpConnection& connection);

// Asks the daemon to quit and waits until it has closed the connection,
// which it does after its exports are gone and its images flushed and
// closed. False when it did not within the time allowed.
bool qmp_quit(QmpConnection& connection);

void qmp_close(QmpConnection& connection);
