// The line on standard error that says what the console texts leave out:
// what was tried when the system failed, what the device holds instead of
// a volume, why a file was refused, who else has the drive.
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
  struct stat status {};
  const int fd = open_device_descriptor();
  if (fd < 0 || fstat(fd, &status) != 0) return;
  const Identity storage = identity_of(status);
  char user[NAME_BYTES + 64];
  char name[NAME_BYTES];
  if (find_mount_of(storage, name)) {
    std::snprintf(user, sizeof user, "shared with the mount on %s", name);
  } else if (find_loop_reading(storage, name)) {
    std::snprintf(user, sizeof user, "shared with loop device %s", name);
  } else if (const pid_t holder = image_lock_holder(fd); holder > 0) {
    std::snprintf(user, sizeof user, "shared with process %d", static_cast<int>(holder));
  } else if (holder == 0) {
    std::snprintf(user, sizeof user, "shared with another program that holds its image lock");
  } else {
    std::snprintf(user, sizeof user, "shared with another opener");
  }
  ExplanationLine line;
  append_program(line);
  append_device(line);
  append(line, user);
  append(line, "\n");
  write_to_standard_error(line);
  errno = code;
}
