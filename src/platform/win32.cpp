// The volume device on Windows: the raw volume \\.\X: through kernel32.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>

#include "platform.h"

namespace {

HANDLE to_handle(DeviceHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The system's text as one line: FORMAT_MESSAGE_MAX_WIDTH_MASK drops the
// ordinary line breaks.
constexpr DWORD ERROR_TEXT_FLAGS = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                   FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_MAX_WIDTH_MASK;
constexpr DWORD USER_DEFAULT_LANGUAGE = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

// Every open is unbuffered; a writing open also writes through the system's
// cache, so a write returns once its sectors are on the disk.
constexpr DWORD READING_FLAGS = FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL;
constexpr DWORD WRITING_FLAGS = READING_FLAGS | FILE_FLAG_WRITE_THROUGH;

}  // namespace

void platform_prepare_console() {
  // Text mode, as every Windows console program writes: each "\n" reaches
  // the console, a file or a pipe as "\r\n". Standard input keeps its mode.
  _setmode(_fileno(stdout), _O_TEXT);
}

DeviceHandle platform_open_device(const char* device_path, OpenMode mode) {
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD flags = WRITING_FLAGS;
  switch (mode) {
    case OPEN_EXCLUSIVE:
      share = 0;
      break;
    case OPEN_SHARED_READ:
      share = FILE_SHARE_READ;
      break;
    case OPEN_SHARED_READ_WRITE:
      break;
    case OPEN_READ_ONLY:
      access = GENERIC_READ;
      flags = READING_FLAGS;
      break;
  }
  HANDLE handle = CreateFileA(device_path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return INVALID_DEVICE_HANDLE;
  return reinterpret_cast<DeviceHandle>(handle);
}

void platform_close_device(DeviceHandle handle) {
  CloseHandle(to_handle(handle));
}

std::int64_t platform_seek(DeviceHandle handle, std::int64_t distance, SeekOrigin origin) {
  const DWORD method = origin == SEEK_FROM_BEGIN     ? FILE_BEGIN
                       : origin == SEEK_FROM_CURRENT ? FILE_CURRENT
                                                     : FILE_END;
  const auto bits = static_cast<std::uint64_t>(distance);
  LONG high = static_cast<LONG>(static_cast<DWORD>(bits >> 32));
  const DWORD low =
      SetFilePointer(to_handle(handle), static_cast<LONG>(static_cast<DWORD>(bits)), &high, method);
  // All ones in the low half is a legal position unless an error is set.
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(high)) << 32) |
                                   low);
}

bool platform_read(DeviceHandle handle, void* buffer, std::uint32_t bytes,
                   std::uint32_t* bytes_read) {
  DWORD moved = 0;
  const BOOL succeeded = ReadFile(to_handle(handle), buffer, bytes, &moved, nullptr);
  *bytes_read = moved;
  return succeeded != FALSE;
}

bool platform_write(DeviceHandle handle, const void* buffer, std::uint32_t bytes,
                    std::uint32_t* bytes_written) {
  DWORD moved = 0;
  const BOOL succeeded = WriteFile(to_handle(handle), buffer, bytes, &moved, nullptr);
  *bytes_written = moved;
  return succeeded != FALSE;
}

std::uint8_t* platform_allocate_buffer(std::size_t bytes) {
  return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
}

void platform_release_buffer(std::uint8_t* buffer, std::size_t) {
  VirtualFree(buffer, 0, MEM_RELEASE);
}

std::uint32_t platform_last_error() {
  return GetLastError();
}

void platform_error_text(std::uint32_t code, char* text, std::size_t capacity) {
  char* message = nullptr;
  const DWORD length = FormatMessageA(ERROR_TEXT_FLAGS, nullptr, code, USER_DEFAULT_LANGUAGE,
                                      reinterpret_cast<char*>(&message), 0, nullptr);
  if (length == 0 || message == nullptr) {
    // The system has no text for this code: its number stands in its place.
    std::snprintf(text, capacity, "error %lu", static_cast<unsigned long>(code));
    return;
  }
  std::strncpy(text, message, capacity - 1);
  text[capacity - 1] = '\0';
  LocalFree(message);
}

bool platform_sync_file(std::FILE* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Pipes and consoles cannot be flushed to a disk.
  if (GetFileType(handle) != FILE_TYPE_DISK) return true;
  return FlushFileBuffers(handle) != FALSE;
}

namespace {

char path_character(char character) {
  if (character == '/') return '\\';
  if (character >= 'a' && character <= 'z') return static_cast<char>(character - 'a' + 'A');
  return character;
}

// "\\?\X:" reaches the same device as "\\.\X:".
const char* without_device_prefix(const char* path) {
  if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') &&
      (path[2] == '.' || path[2] == '?') && (path[3] == '\\' || path[3] == '/')) {
    return path + 4;
  }
  return nullptr;
}

// The device namespace and the names that are devices in every folder.
bool names_a_device(const char* path) {
  if (path[0] == '\\' && path[1] == '\\' && path[2] == '.' && path[3] == '\\') return true;
  const char* name = path;
  for (const char* at = path; *at != '\0'; ++at) {
    if (*at == '\\' || *at == '/' || *at == ':') name = at + 1;
  }
  char base[8] = {};
  std::size_t length = 0;
  while (name[length] != '\0' && name[length] != '.' && name[length] != ':' && length < 5) {
    base[length] = path_character(name[length]);
    ++length;
  }
  if (name[length] != '\0' && name[length] != '.' && name[length] != ':') return false;
  static const char* const RESERVED[] = {"NUL", "CON", "PRN", "AUX"};
  for (const char* reserved : RESERVED) {
    if (std::strcmp(base, reserved) == 0) return true;
  }
  return length == 4 && (std::strncmp(base, "COM", 3) == 0 || std::strncmp(base, "LPT", 3) == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

bool platform_names_device(DeviceHandle, const char* device_path, const char* path) {
  // The volume is reached only through its device path; any other name is
  // a file, on this volume or another.
  const char* named = without_device_prefix(path);
  const char* device = without_device_prefix(device_path);
  if (named == nullptr || device == nullptr) return false;
  for (;; ++named, ++device) {
    if (path_character(*named) != path_character(*device)) return false;
    if (*named == '\0') return true;
  }
}

std::FILE* platform_create_backup_file(const char* path, char* temporary, std::size_t capacity) {
  temporary[0] = '\0';
  if (*path == '\0') return nullptr;
  if (names_a_device(path)) return std::fopen(path, "wb");
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return nullptr;
  }
  // The new file goes into the target's folder, so that a rename can put
  // it in the target's place.
  char folder[MAX_PATH];
  std::size_t folder_length = 0;
  for (std::size_t at = 0; path[at] != '\0'; ++at) {
    if (path[at] == '\\' || path[at] == '/' || path[at] == ':') folder_length = at + 1;
  }
  if (folder_length + 2 > sizeof folder || capacity < MAX_PATH) return nullptr;
  std::memcpy(folder, path, folder_length);
  if (folder_length == 0 || path[folder_length - 1] == ':') folder[folder_length++] = '.';
  folder[folder_length] = '\0';
  if (GetTempFileNameA(folder, "kdv", 0, temporary) == 0) {
    temporary[0] = '\0';
    return nullptr;
  }
  std::FILE* file = std::fopen(temporary, "wb");
  if (file == nullptr) {
    DeleteFileA(temporary);
    temporary[0] = '\0';
  }
  return file;
}

bool platform_replace_file(const char* temporary, const char* path) {
  return MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

std::FILE* platform_open_restore_file(const char* path) {
  return std::fopen(path, "rb");
}

namespace {

// Set and read by the console's control thread as well as the run's; an
// aligned LONG is read whole.
volatile LONG interruptions_held = 0;
volatile LONG interruption_waiting = 0;

BOOL WINAPI hold_console_event(DWORD event) {
  if (interruptions_held == 0) return FALSE;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    InterlockedExchange(&interruption_waiting, 1);
    return TRUE;
  }
  // A closed console, a logoff or a shutdown ends the process when this
  // handler returns: it returns once the last write has.
  while (interruptions_held != 0) Sleep(10);
  return FALSE;
}

}  // namespace

void platform_hold_interruptions() {
  static bool handler_installed = false;
  if (!handler_installed)
    handler_installed = SetConsoleCtrlHandler(hold_console_event, TRUE) != FALSE;
  InterlockedExchange(&interruptions_held, 1);
}

void platform_release_interruptions() {
  InterlockedExchange(&interruptions_held, 0);
  // Ctrl-C or Ctrl-Break came meanwhile: it ends the run as it would have.
  if (interruption_waiting != 0) {
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  }
}

// The console texts already carry the system's message here.
void platform_explain_failure(const char*, const char*, std::int64_t, bool) {}

bool platform_explains_endings() {
  return false;
}

void platform_explain_device(const char*) {}
void platform_explain_refusal(const char*, const char*) {}
