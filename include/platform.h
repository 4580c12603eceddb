// The operating system behind one small interface: the raw volume device,
// the page-aligned cluster buffer, error codes and their texts, and syncing
// a file to stable storage. One implementation per platform in src/platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// How a device is opened, from the most to the least exclusive.
enum OpenMode : int {
  OPEN_EXCLUSIVE = 0,          // read and write; others may do nothing
  OPEN_SHARED_READ = 1,        // read and write; others may read
  OPEN_SHARED_READ_WRITE = 2,  // read and write; others may read and write
  OPEN_READ_ONLY = 3,          // read only; others may read and write
};

using DeviceHandle = std::intptr_t;
inline constexpr DeviceHandle INVALID_DEVICE_HANDLE = -1;  // all bits set

enum SeekOrigin : int { SEEK_FROM_BEGIN = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };

// The largest block platform_allocate_buffer gives: one cluster of the
// largest size a volume may have (128 sectors of 512 bytes).
inline constexpr std::size_t PLATFORM_BUFFER_BYTES = 65536;

// C linkage: the fault-injecting test build wraps these symbols by name.
extern "C" {

// Puts standard output into the platform's text convention: every byte
// unchanged on POSIX, "\n" written as "\r\n" on Windows.
void platform_prepare_console();

// Opens an existing device path ("\\.\X:") unbuffered in one mode; returns
// INVALID_DEVICE_HANDLE when the system refuses. A run has one device open
// at a time: it is closed before another is opened.
DeviceHandle platform_open_device(const char* device_path, OpenMode mode);
void platform_close_device(DeviceHandle handle);

// Moves the position; returns the new position or -1 on failure.
std::int64_t platform_seek(DeviceHandle handle, std::int64_t distance, SeekOrigin origin);

// Transfers at the current position; false when the system reports failure.
// The count of bytes moved is stored either way.
bool platform_read(DeviceHandle handle, void* buffer, std::uint32_t bytes,
                   std::uint32_t* bytes_read);
bool platform_write(DeviceHandle handle, const void* buffer, std::uint32_t bytes,
                    std::uint32_t* bytes_written);

// A read at a byte offset that the system may carry out while the caller
// goes on (the survey reads the MFT's next stretches while it looks at the
// last one): one in each slot at a time, done in the order started, its
// buffer untouched by the caller until platform_finish_read has returned
// for the slot. The device's position is undefined afterwards. The Windows
// build reads when the read is finished.
inline constexpr int PLATFORM_READ_SLOTS = 2;
void platform_start_read(DeviceHandle handle, int slot, std::int64_t offset, void* buffer,
                         std::uint32_t bytes);
// Waits for the read started in the slot; false when the system reports
// failure (the last error says why). The count of bytes moved is stored
// either way.
bool platform_finish_read(DeviceHandle handle, int slot, std::uint32_t* bytes_read);

// A committed, page-aligned block of at most PLATFORM_BUFFER_BYTES; null on
// failure. A run holds one at a time.
std::uint8_t* platform_allocate_buffer(std::size_t bytes);
void platform_release_buffer(std::uint8_t* buffer);

// A committed, page-aligned block of any size for long unbuffered reads
// (keldravon-survey's); null on failure.
std::uint8_t* platform_allocate_transfer_buffer(std::size_t bytes);
void platform_release_transfer_buffer(std::uint8_t* buffer);

// The calling thread's last error code and the system's one-line text for a
// code, written zero-terminated into text.
std::uint32_t platform_last_error();
void platform_error_text(std::uint32_t code, char* text, std::size_t capacity);

// Flushes what the system holds of a file to stable storage; a stream that
// cannot be synced (a pipe, a terminal) counts as done. False on failure.
bool platform_sync_file(std::FILE* file);

// Why a backup or restore file is not to be used, or FILE_USABLE.
enum FileRefusal : int {
  FILE_USABLE = 0,
  FILE_UNREACHABLE,   // its folder cannot be reached: the last error says why
  FILE_IS_THE_DRIVE,  // the open device itself, or a file or device it reads from
  FILE_IS_A_DEVICE,   // a device rather than a file
  FILE_IN_USE,        // a file another program holds under its image lock
  FILE_TOO_LARGE,     // an existing file larger than any backup: it is none
};

// What a restore path is, told by what it opens, however the path reaches it.
FileRefusal platform_check_restore_file(DeviceHandle handle, const char* device_path,
                                        const char* path);

// Resolves a backup path once, as a shell's redirection would follow it,
// and holds what it found (the folder, the file it replaces) for the three
// calls below; nothing is created or opened for writing. An existing file
// above largest_bytes is refused.
FileRefusal platform_resolve_backup_target(DeviceHandle handle, const char* device_path,
                                           const char* path, std::uint64_t largest_bytes);

// Opens the file the backup is written to. A regular file, or one that does
// not exist yet, is written as a new file in the resolved folder, whose
// name goes into temporary, and interruptions are held from before its
// creation (platform_hold_interruptions); a pipe or a device is written in
// place, and temporary is left empty. Never waits for a pipe's reader. Null
// when the file cannot be opened.
std::FILE* platform_create_backup_file(char* temporary, std::size_t capacity);

// Puts the new file in the place of the resolved target for good (the
// folder too reaches the disk). False on failure; the target is then as it
// was.
bool platform_replace_file(const char* temporary);

// Removes a new file that never took the target's place.
void platform_remove_temporary(const char* temporary);

// Opens a restore file for reading; a pipe with no writer reads as empty
// instead of waiting. Null when it cannot be opened.
std::FILE* platform_open_restore_file(const char* path);

// Between these two calls an interruption (Ctrl-C, a hang-up, the end
// of the session, a closed console) waits: it takes effect only when the
// last write of a change has returned. A console that went away no longer
// ends the run at all. A release without a hold changes nothing.
void platform_hold_interruptions();
void platform_release_interruptions();

// The program the explanations on standard error name ("keldravon" unless
// set).
void platform_name_program(const char* name);

// Called at an ending that a system failure caused, after its console text:
// where the console texts do not carry the system's own words (POSIX), one
// line on standard error names what was tried and why it failed,
//   keldravon: <name>[: <action> <offset>]: <reason>
// name: a file, or null for the device of the last open (its resolved path,
// and a drive map link's target); action: "read at offset" and the like,
// with offset >= 0, or null. The reason is errno's text (for the device
// itself, that of the last open that failed); reached_end: the system
// reported success but the transfer met the end of the device or file.
// Standard output is left alone; the Windows build writes nothing. A
// backup file that could not be created in its folder is explained by the
// folder.
void platform_explain_failure(const char* name, const char* action, std::int64_t offset,
                              bool reached_end);

// True where the endings are explained on standard error (POSIX): what only
// such a line would use is worth reading from the device only there.
bool platform_explains_endings();

// Called when the device of the last open holds no NTFS volume but a disk
// that its first bytes show, or a volume whose state explains why its mark
// is not read (marked dirty): one line on standard error,
//   keldravon: <device>: <finding>
// with the device named as platform_explain_failure names it. Standard
// output is left alone; the Windows build writes nothing.
void platform_explain_device(const char* finding);

// Called at a refusal whose console text does not say what was found (the
// restore of a backup whose $MFT record is another volume's): where the
// console texts are the Windows build's alone (POSIX), one line on standard
// error,
//   keldravon: <name>: <reason>
// Standard output is left alone; the Windows build writes nothing.
void platform_explain_refusal(const char* name, const char* reason);

// Called when a writing run got the device only in shared mode(rw): where
// the console does not say it (POSIX), one line on standard error names who
// else has the volume (a mount, a loop device, a lock holder).
void platform_explain_shared_open();

// Called once a writing run has its answer, just before the first write:
// false when a user of the volume came since the open that the mode held
// would have been denied then (a mount, a loop device, another opener's
// lock, at any level of the storage beneath the drive); the last error
// then says that the device is busy. Where the system itself keeps such
// users off (Windows), always true.
bool platform_device_still_granted(DeviceHandle handle, OpenMode mode);

// The code whose text (platform_error_text) says that a transfer met the
// end of the device without a system error.
std::uint32_t platform_end_of_device_error();

}  // extern "C"
