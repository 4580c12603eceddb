#include "memory_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "run_state.h"

MemoryVolume memory_volume;

namespace {

constexpr DeviceHandle MEMORY_HANDLE = 3;

std::int64_t device_position = 0;

// Set while a body runs: an exit then jumps back to run_until_exit.
std::jmp_buf* exit_target = nullptr;
int exit_code_seen = 0;

// The part of [position, position + count) that lies inside the volume's
// bytes, as an index into them and a length; the length is 0 when none does.
std::size_t bytes_inside(std::uint32_t count, std::size_t* index) {
  const auto position = static_cast<std::uint64_t>(device_position);
  const std::uint64_t end = memory_volume.base + memory_volume.bytes.size();
  if (position < memory_volume.base || position >= end) return 0;
  *index = static_cast<std::size_t>(position - memory_volume.base);
  const std::uint64_t left = end - position;
  return static_cast<std::size_t>(left < count ? left : count);
}

}  // namespace

void reset_memory_run() {
  run_state = RunState{};
  device_position = 0;
}

int run_until_exit(void (*body)(void* context), void* context) {
  std::jmp_buf target;
  if (setjmp(target) != 0) {
    exit_target = nullptr;
    return exit_code_seen;
  }
  exit_target = &target;
  body(context);
  exit_target = nullptr;
  return -1;
}

// A stream that takes every byte and keeps none: console_print flushes after
// each message, and a flush into it costs no system call.
ssize_t discard(void*, const char*, std::size_t size) {
  return static_cast<ssize_t>(size);
}

void silence_console() {
  const cookie_io_functions_t sink = {nullptr, discard, nullptr, nullptr};
  std::FILE* stream = fopencookie(nullptr, "w", sink);
  if (stream == nullptr) std::abort();
  stdout = stream;
}

extern "C" {

// The product ends every run through std::exit; the target binary is linked
// with -Wl,--wrap=exit so that this comes first. Outside a body, and for
// libFuzzer's own exits, the real exit runs. The names are the ones --wrap
// makes the linker use.
// NOLINTBEGIN(bugprone-reserved-identifier)
[[noreturn]] void __real_exit(int code);
[[noreturn]] void __wrap_exit(int code) {
  if (exit_target != nullptr) {
    exit_code_seen = code;
    std::longjmp(*exit_target, 1);
  }
  __real_exit(code);
}
// NOLINTEND(bugprone-reserved-identifier)

void platform_prepare_console() {}

DeviceHandle platform_open_device(const char*, OpenMode) {
  device_position = 0;
  return MEMORY_HANDLE;
}

void platform_close_device(DeviceHandle) {}

std::int64_t platform_seek(DeviceHandle, std::int64_t distance, SeekOrigin origin) {
  std::int64_t position = distance;
  if (origin == SEEK_FROM_CURRENT) position = device_position + distance;
  if (origin == SEEK_FROM_END) {
    position =
        static_cast<std::int64_t>(memory_volume.base + memory_volume.bytes.size()) + distance;
  }
  if (position < 0) {
    errno = EINVAL;
    return -1;
  }
  device_position = position;
  return position;
}

bool platform_read(DeviceHandle, void* buffer, std::uint32_t bytes, std::uint32_t* bytes_read) {
  std::size_t index = 0;
  const std::size_t count = bytes_inside(bytes, &index);
  if (count != 0) std::memcpy(buffer, memory_volume.bytes.data() + index, count);
  device_position += static_cast<std::int64_t>(count);
  *bytes_read = static_cast<std::uint32_t>(count);
  return true;
}

bool platform_write(DeviceHandle, const void* buffer, std::uint32_t bytes,
                    std::uint32_t* bytes_written) {
  std::size_t index = 0;
  const std::size_t count = bytes_inside(bytes, &index);
  if (count != 0) std::memcpy(memory_volume.bytes.data() + index, buffer, count);
  device_position += static_cast<std::int64_t>(count);
  *bytes_written = static_cast<std::uint32_t>(count);
  return true;
}

// Exactly the bytes asked for, on the heap, so that AddressSanitizer sees
// any access past them.
std::uint8_t* platform_allocate_buffer(std::size_t bytes) {
  return static_cast<std::uint8_t*>(std::calloc(bytes, 1));
}

void platform_release_buffer(std::uint8_t* buffer) {
  std::free(buffer);
}

std::uint32_t platform_last_error() {
  return static_cast<std::uint32_t>(errno);
}

void platform_error_text(std::uint32_t code, char* text, std::size_t capacity) {
  std::snprintf(text, capacity, "%s", std::strerror(static_cast<int>(code)));
}

bool platform_sync_file(std::FILE*) {
  return true;
}

// The volume in memory has no path: no file names it.
FileRefusal platform_check_restore_file(DeviceHandle, const char*, const char*) {
  return FILE_USABLE;
}

static const char* backup_path = nullptr;

FileRefusal platform_resolve_backup_target(DeviceHandle, const char*, const char* path,
                                           std::uint64_t) {
  backup_path = path;
  return FILE_USABLE;
}

std::FILE* platform_create_backup_file(char* temporary, std::size_t) {
  temporary[0] = '\0';
  return std::fopen(backup_path, "wb");
}

bool platform_replace_file(const char*) {
  return true;
}

void platform_remove_temporary(const char*) {}

std::FILE* platform_open_restore_file(const char* path) {
  return std::fopen(path, "rb");
}

// A run in memory has nothing to hold off.
void platform_hold_interruptions() {}
void platform_release_interruptions() {}

// The fuzzed runs print nothing beyond their console.
void platform_explain_failure(const char*, const char*, std::int64_t, bool) {}
void platform_explain_refusal(const char*, const char*) {}

// As on POSIX, so the fuzzers reach the reads that look for another disk.
bool platform_explains_endings() {
  return true;
}

void platform_explain_device(const char*) {}

void platform_explain_shared_open() {}

bool platform_device_still_granted(DeviceHandle, OpenMode) {
  return true;
}

std::uint32_t platform_end_of_device_error() {
  return ENXIO;
}

}  // extern "C"
