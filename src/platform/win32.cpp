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

// ---- the sharing that Linux programs see, under Wine --------------------------
//
// Wine keeps the sharing modes of its programs to itself: a Linux program
// on the same file (this tool's POSIX build, QEMU) sees another opener only
// by its byte-range locks. Wine's server carries LockFileEx out as fcntl
// locks on the file, a shared lock as a read lock and an exclusive one as a
// write lock, so the locks are taken in the layout those programs use: an
// access held at byte 100 (read) and 101 (write), an access denied to
// others at 200 and 201, and a writer's claim made under byte 300. On
// Windows itself a lock on a volume would keep every other reader off those
// bytes of the boot sector: the locks are taken under Wine only.

constexpr DWORD LOCK_HOLDS_READ = 100;
constexpr DWORD LOCK_HOLDS_WRITE = 101;
constexpr DWORD LOCK_DENIES_READ = 200;
constexpr DWORD LOCK_DENIES_WRITE = 201;
constexpr DWORD LOCK_CLAIM_GUARD = 300;

// Wine's ntdll exports its version; Windows' does not.
bool running_under_wine() {
  static int under_wine = -1;
  if (under_wine < 0) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    under_wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr ? 1 : 0;
  }
  return under_wine == 1;
}

bool lock_bytes(HANDLE handle, DWORD first, DWORD count, DWORD flags) {
  OVERLAPPED overlapped{};
  overlapped.Offset = first;
  return LockFileEx(handle, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, count, 0, &overlapped) != FALSE;
}

void unlock_bytes(HANDLE handle, DWORD first, DWORD count) {
  OVERLAPPED overlapped{};
  overlapped.Offset = first;
  UnlockFileEx(handle, 0, count, 0, &overlapped);
}

// True when another opener holds a lock on any of the bytes: an exclusive
// lock of them is refused. Wine takes no locks on a device (only on files),
// and there nothing is held. On a handle without write access Wine takes
// the exclusive lock as a shared one, which sees only writers' locks.
bool bytes_held_by_others(HANDLE handle, DWORD first, DWORD count) {
  if (!lock_bytes(handle, first, count, LOCKFILE_EXCLUSIVE_LOCK)) {
    return GetLastError() == ERROR_LOCK_VIOLATION;
  }
  unlock_bytes(handle, first, count);
  return false;
}

// A writer's claim waits for another writer's, which the POSIX build holds
// for the moment of its own claim; Wine does not wait for a lock that a
// Linux program holds, so the wait is a few tries.
bool take_claim_guard(HANDLE handle) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (lock_bytes(handle, LOCK_CLAIM_GUARD, 1, LOCKFILE_EXCLUSIVE_LOCK)) return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return false;
    Sleep(10);
  }
  return false;
}

// Tests the others' locks and then takes the mode's own: Windows counts our
// own shared locks against our exclusive test locks, so the order is the
// other way round from the POSIX build's, and the guard makes the two steps
// one against its writers. Read comes before write in both pairs of bytes,
// and no mode denies reading without denying writing.
bool claim_sharing(HANDLE handle, OpenMode mode) {
  const bool writes = mode != OPEN_READ_ONLY;
  const DWORD accesses = writes ? 2 : 1;
  const DWORD denials = mode == OPEN_EXCLUSIVE ? 2 : mode == OPEN_SHARED_READ ? 1 : 0;
  const bool guarded = writes && take_claim_guard(handle);
  const bool claimed =
      !bytes_held_by_others(handle, LOCK_DENIES_READ, accesses) &&
      (denials == 0 || !bytes_held_by_others(handle, LOCK_HOLDS_WRITE + 1 - denials, denials));
  if (claimed) {
    lock_bytes(handle, LOCK_HOLDS_READ, accesses, 0);
    if (denials > 0) lock_bytes(handle, LOCK_DENIES_WRITE + 1 - denials, denials, 0);
  }
  if (guarded) unlock_bytes(handle, LOCK_CLAIM_GUARD, 1);
  return claimed;
}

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
  if (running_under_wine() && !claim_sharing(handle, mode)) {
    CloseHandle(handle);
    return INVALID_DEVICE_HANDLE;
  }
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

// The Windows build reads synchronously: the read is kept at its start and
// done at its finish, in the order the reads were started.
namespace {
struct PendingRead {
  std::int64_t offset = 0;
  void* buffer = nullptr;
  std::uint32_t bytes = 0;
};
PendingRead pending_reads[PLATFORM_READ_SLOTS];
}  // namespace

void platform_start_read(DeviceHandle, int slot, std::int64_t offset, void* buffer,
                         std::uint32_t bytes) {
  pending_reads[slot] = {offset, buffer, bytes};
}

bool platform_finish_read(DeviceHandle handle, int slot, std::uint32_t* bytes_read) {
  const PendingRead& read = pending_reads[slot];
  *bytes_read = 0;
  return platform_seek(handle, read.offset, SEEK_FROM_BEGIN) != -1 &&
         platform_read(handle, read.buffer, read.bytes, bytes_read);
}

std::uint8_t* platform_allocate_buffer(std::size_t bytes) {
  return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE));
}

void platform_release_buffer(std::uint8_t* buffer) {
  VirtualFree(buffer, 0, MEM_RELEASE);
}

std::uint8_t* platform_allocate_transfer_buffer(std::size_t bytes) {
  return platform_allocate_buffer(bytes);
}

void platform_release_transfer_buffer(std::uint8_t* buffer) {
  platform_release_buffer(buffer);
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

// What a path opens, without read or write access: a file on a disk, a
// device (a volume, a console, a printer, NUL, a pipe), or nothing.
enum class Opened { NOTHING, FILE, DIRECTORY, DEVICE, THE_DRIVE };

struct OpenedPath {
  Opened kind = Opened::NOTHING;
  unsigned long long size = 0;
};

bool same_file(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second) {
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// Judged by what the system opens, however the path is spelled: only a
// handle that the system calls a disk file and describes as one is a file,
// and a file that is the one the device reads (an image behind a drive
// letter) is the drive.
OpenedPath open_for_a_look(DeviceHandle device, const char* path) {
  OpenedPath opened;
  HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return opened;
  BY_HANDLE_FILE_INFORMATION information{};
  BY_HANDLE_FILE_INFORMATION device_information{};
  if (GetFileType(handle) != FILE_TYPE_DISK ||
      GetFileInformationByHandle(handle, &information) == FALSE) {
    opened.kind = Opened::DEVICE;
  } else if (GetFileInformationByHandle(reinterpret_cast<HANDLE>(device), &device_information) !=
                 FALSE &&
             same_file(information, device_information)) {
    opened.kind = Opened::THE_DRIVE;
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    opened.kind = Opened::DIRECTORY;
  } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    opened.kind = Opened::DEVICE;
  } else {
    opened.kind = Opened::FILE;
    opened.size = (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) |
                  information.nFileSizeLow;
  }
  CloseHandle(handle);
  return opened;
}

FileRefusal refusal_of(Opened kind) {
  switch (kind) {
    case Opened::THE_DRIVE:
      return FILE_IS_THE_DRIVE;
    case Opened::DEVICE:
      return FILE_IS_A_DEVICE;
    case Opened::NOTHING:
    case Opened::FILE:
    case Opened::DIRECTORY:
      break;
  }
  return FILE_USABLE;
}

// The backup path last resolved.
char backup_target[MAX_PATH];

}  // namespace

FileRefusal platform_check_restore_file(DeviceHandle handle, const char*, const char* path) {
  return refusal_of(open_for_a_look(handle, path).kind);
}

FileRefusal platform_resolve_backup_target(DeviceHandle handle, const char*, const char* path,
                                           std::uint64_t largest_bytes) {
  backup_target[0] = '\0';
  // The console text of a path that cannot be opened says it all here.
  if (*path == '\0' || std::strlen(path) >= sizeof backup_target) return FILE_UNREACHABLE;
  std::memcpy(backup_target, path, std::strlen(path) + 1);
  const OpenedPath opened = open_for_a_look(handle, path);
  if (opened.kind == Opened::DIRECTORY) return FILE_UNREACHABLE;
  if (opened.kind == Opened::FILE && opened.size > largest_bytes) return FILE_TOO_LARGE;
  return refusal_of(opened.kind);
}

std::FILE* platform_create_backup_file(char* temporary, std::size_t capacity) {
  temporary[0] = '\0';
  const char* path = backup_target;
  if (*path == '\0') return nullptr;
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
  // From the new file's creation on, an interruption waits for its end.
  platform_hold_interruptions();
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

bool platform_replace_file(const char* temporary) {
  return MoveFileExA(temporary, backup_target,
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

void platform_remove_temporary(const char* temporary) {
  DeleteFileA(temporary);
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
void platform_name_program(const char*) {}
void platform_explain_failure(const char*, const char*, std::int64_t, bool) {}

bool platform_explains_endings() {
  return false;
}

void platform_explain_device(const char*) {}
void platform_explain_refusal(const char*, const char*) {}

// The console's shared-mode lines say it; with -y nothing more is said.
void platform_explain_shared_open() {}

// The system's sharing modes keep off every opener that the mode denies.
bool platform_device_still_granted(DeviceHandle, OpenMode) {
  return true;
}

std::uint32_t platform_end_of_device_error() {
  return ERROR_HANDLE_EOF;
}
