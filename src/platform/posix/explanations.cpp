// The line on standard error that says what the console texts leave out:
// what was tried when the system failed, what the device holds instead of
// a volume, why a file was refused, who else has the drive.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_posix.h"

namespace platform_posix {

namespace {

// One line built in place and written with one call, so it never mixes
// with the buffered console stream.
struct ExplanationLine {
  char text[3 * PATH_MAX];
  std::size_t length = 0;
};

void append(ExplanationLine& line, const char* text) {
  const std::size_t room = sizeof line.text - 1 - line.length;
  const std::size_t count = std::min(std::strlen(text), room);
  std::memcpy(line.text + line.length, text, count);
  line.length += count;
  line.text[line.length] = '\0';
}

// A name, and the colon that ends it: a drive map entry such as q:: ends in
// colons of its own, so a blank keeps the separator apart from them.
void append_name(ExplanationLine& line, const char* name) {
  append(line, *name != '\0' ? name : "''");
  append(line, line.text[line.length - 1] == ':' ? " : " : ": ");
}

// The device: the path the drive resolved to, and where a drive map link
// points, as the link holds it.
void append_device(ExplanationLine& line) {
  const char* path = last_device_attempt().path;
  if (*path == '\0') {
    append_name(line, last_device_attempt().device_path);
    return;
  }
  char target[PATH_MAX];
  const ssize_t target_length = readlink(path, target, sizeof target - 1);
  if (target_length < 0) {
    append_name(line, path);
    return;
  }
  target[target_length] = '\0';
  append(line, path);
  append(line, " -> ");
  append_name(line, target);
}

// The first user of the storage beneath the device (the one open, else
// what the last open resolved to); holders: processes that have it open
// come first.
StorageUser find_device_user(bool holders) {
  int fd = open_device_descriptor();
  const bool opened_here = fd < 0;
  if (opened_here) {
    const char* path = last_device_attempt().path;
    if (*path == '\0') return {};
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
  }
  StorageLevels levels = open_storage_levels(fd);
  const StorageUser user = find_storage_user(levels, holders);
  close_storage_levels(levels);
  if (opened_here) close(fd);
  return user;
}

// Who holds a busy device, in brackets after the system's reason; nothing
// when no one is found.
void append_holder(ExplanationLine& line) {
  const StorageUser user = find_device_user(true);
  char text[NAME_BYTES + 64];
  switch (user.kind) {
    case UserKind::NONE:
      return;
    case UserKind::PROCESS:
    case UserKind::WINE:
      std::snprintf(text, sizeof text, " (held by %s, pid %d)", user.name,
                    static_cast<int>(user.pid));
      break;
    case UserKind::MOUNT:
      std::snprintf(text, sizeof text, " (mounted on %s)", user.name);
      break;
    case UserKind::LOOP:
      std::snprintf(text, sizeof text, " (read by loop device %s)", user.name);
      break;
    case UserKind::CLAIM:
      std::snprintf(text, sizeof text, " (%s is held by another opener)", user.name);
      break;
    case UserKind::LOCK:
      if (user.pid > 0) {
        std::snprintf(text, sizeof text, " (held by process %d)", static_cast<int>(user.pid));
      } else {
        std::snprintf(text, sizeof text, " (held under another program's image lock)");
      }
      break;
  }
  append(line, text);
}

void write_to_standard_error(const ExplanationLine& line) {
  std::size_t written = 0;
  while (written < line.length) {
    const ssize_t result = write(STDERR_FILENO, line.text + written, line.length - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) break;
    written += static_cast<std::size_t>(result);
  }
}

const char* program_name = "keldravon";

void append_program(ExplanationLine& line) {
  append(line, program_name);
  append(line, ": ");
}

}  // namespace

}  // namespace platform_posix

using namespace platform_posix;

void platform_name_program(const char* name) {
  program_name = name;
}

void platform_explain_failure(const char* name, const char* action, std::int64_t offset,
                              bool reached_end) {
  const int code = errno;  // before any call below can change it
  ExplanationLine line;
  append_program(line);
  if (const char* folder = folder_that_refused(name); folder != nullptr) {
    // The folder refused the new file: the folder is the cause.
    append_name(line, folder);
  } else if (name != nullptr) {
    append_name(line, name);
  } else {
    append_device(line);
  }
  if (action != nullptr) {
    char step[128];
    std::snprintf(step, sizeof step, offset >= 0 ? "%s %lld: " : "%s: ", action,
                  static_cast<long long>(offset));
    append(line, step);
  }
  // The open of the device explains itself with the last attempt that
  // failed: a writing run that got only a read-only open ends after a
  // successful call.
  const DeviceAttempt& attempt = last_device_attempt();
  const bool device_open = name == nullptr && action == nullptr;
  const int reason = device_open && attempt.failure != 0 ? attempt.failure : code;
  if (reached_end) {
    append(line, name == nullptr ? "end of device" : "end of file");
  } else if (device_open && attempt.path[0] == '\0' && reason == ENOENT) {
    append(line, "neither WINEPREFIX nor HOME is set");
  } else {
    append(line, std::strerror(reason));
    if (device_open && reason == EBUSY) append_holder(line);
  }
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}

bool platform_explains_endings() {
  return true;
}

void platform_explain_device(const char* finding) {
  const int code = errno;
  ExplanationLine line;
  append_program(line);
  append_device(line);
  append(line, finding);
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}

void platform_explain_refusal(const char* name, const char* reason) {
  const int code = errno;
  ExplanationLine line;
  append_program(line);
  append_name(line, name);
  append(line, reason);
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}

void platform_explain_shared_open() {
  const int code = errno;
  if (open_device_descriptor() < 0) return;
  const StorageUser user = find_device_user(false);
  char text[NAME_BYTES + 64];
  switch (user.kind) {
    case UserKind::MOUNT:
      std::snprintf(text, sizeof text, "shared with the mount on %s", user.name);
      break;
    case UserKind::LOOP:
      std::snprintf(text, sizeof text, "shared with loop device %s", user.name);
      break;
    case UserKind::CLAIM:
      std::snprintf(text, sizeof text, "shared with another opener of %s", user.name);
      break;
    case UserKind::WINE:
    case UserKind::PROCESS:
      std::snprintf(text, sizeof text, "shared with a program under Wine (%s, pid %d)", user.name,
                    static_cast<int>(user.pid));
      break;
    case UserKind::LOCK:
      if (user.pid > 0) {
        std::snprintf(text, sizeof text, "shared with process %d", static_cast<int>(user.pid));
      } else {
        std::snprintf(text, sizeof text, "shared with another program that holds its image lock");
      }
      break;
    case UserKind::NONE:
      std::snprintf(text, sizeof text, "shared with another opener");
      break;
  }
  ExplanationLine line;
  append_program(line);
  append_device(line);
  append(line, text);
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}
