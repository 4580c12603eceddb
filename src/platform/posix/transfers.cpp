// Seeks and transfers on the open device. Its position is kept here instead
// of in the kernel: a cluster transfer is then one positioned read or write
// rather than a seek and a transfer, one system call less each. A drive
// maps to a file or a block device, both read at a position. A run has one
// device open at a time, so there is one position.
#include <aio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform_posix.h"

// Positions on a volume reach far past 4 GiB (the build sets
// _FILE_OFFSET_BITS=64 for the 32-bit systems).
static_assert(sizeof(off_t) == 8, "off_t must hold 64-bit file offsets");

namespace platform_posix {

namespace {

struct OpenDevice {
  int fd = -1;
  std::int64_t position = 0;
  // An image file is a device of fixed size: a write never reaches past
  // the length it had at the open. -1 for a block device.
  std::int64_t fixed_size = -1;
};
OpenDevice open_device;

// The reads platform_start_read began, by slot: queued with the system's
// asynchronous I/O (on Linux a thread of the C library's, which carries
// out the requests for one descriptor one after another), or, when the
// system would not take one, left to platform_finish_read to do.
struct BackgroundRead {
  aiocb request{};
  bool queued = false;
};
BackgroundRead background_reads[PLATFORM_READ_SLOTS];

bool drop_direct_access(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_DIRECT) != 0 && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

// Moves the whole count unless the system fails or the end is reached, as a
// disk transfer on Windows does.
template <typename Transfer>
bool transfer_all(int fd, std::uint32_t bytes, std::uint32_t* moved, Transfer transfer) {
  *moved = 0;
  errno = 0;
  while (*moved < bytes) {
    const ssize_t result = transfer(*moved, bytes - *moved);
    if (result < 0) {
      if (errno == EINTR) continue;
      // A file system may accept a direct open and refuse the transfer when
      // its blocks are larger than a sector: go on buffered.
      if (errno == EINVAL && drop_direct_access(fd)) continue;
      return false;
    }
    if (result == 0) break;
    *moved += static_cast<std::uint32_t>(result);
  }
  return true;
}

}  // namespace

void track_open_device(int fd, std::int64_t fixed_size) {
  open_device = {fd, 0, fixed_size};
}

void forget_open_device() {
  open_device = {};
}

int open_device_descriptor() {
  return open_device.fd;
}

}  // namespace platform_posix

using namespace platform_posix;

std::int64_t platform_seek(DeviceHandle handle, std::int64_t distance, SeekOrigin origin) {
  if (origin == SEEK_FROM_END) {
    const off_t position = lseek(static_cast<int>(handle), static_cast<off_t>(distance), SEEK_END);
    if (position >= 0) open_device.position = position;
    return position;
  }
  const std::int64_t base = origin == SEEK_FROM_CURRENT ? open_device.position : 0;
  // As lseek refuses them: a position before the start, or one past the
  // largest offset.
  if (distance < -base || (distance > 0 && base > INT64_MAX - distance)) {
    errno = distance < 0 ? EINVAL : EOVERFLOW;
    return -1;
  }
  open_device.position = base + distance;
  return open_device.position;
}

bool platform_read(DeviceHandle handle, void* buffer, std::uint32_t bytes,
                   std::uint32_t* bytes_read) {
  auto* destination = static_cast<unsigned char*>(buffer);
  const int fd = static_cast<int>(handle);
  const bool succeeded =
      transfer_all(fd, bytes, bytes_read, [&](std::uint32_t done, std::uint32_t left) {
        return pread(fd, destination + done, left, open_device.position + done);
      });
  open_device.position += *bytes_read;
  return succeeded;
}

bool platform_write(DeviceHandle handle, const void* buffer, std::uint32_t bytes,
                    std::uint32_t* bytes_written) {
  const auto* source = static_cast<const unsigned char*>(buffer);
  const int fd = static_cast<int>(handle);
  // Past the end of an image the write falls short, as at the end of a disk.
  if (open_device.fixed_size >= 0) {
    const std::int64_t room = open_device.position < open_device.fixed_size
                                  ? open_device.fixed_size - open_device.position
                                  : 0;
    if (room < static_cast<std::int64_t>(bytes)) bytes = static_cast<std::uint32_t>(room);
  }
  const bool succeeded =
      transfer_all(fd, bytes, bytes_written, [&](std::uint32_t done, std::uint32_t left) {
        return pwrite(fd, source + done, left, open_device.position + done);
      });
  open_device.position += *bytes_written;
  return succeeded;
}

void platform_start_read(DeviceHandle handle, int slot, std::int64_t offset, void* buffer,
                         std::uint32_t bytes) {
  BackgroundRead& background_read = background_reads[slot];
  background_read = {};
  aiocb& request = background_read.request;
  request.aio_fildes = static_cast<int>(handle);
  request.aio_offset = static_cast<off_t>(offset);
  request.aio_buf = buffer;
  request.aio_nbytes = bytes;
  request.aio_sigevent.sigev_notify = SIGEV_NONE;
  background_read.queued = aio_read(&request) == 0;
}

bool platform_finish_read(DeviceHandle handle, int slot, std::uint32_t* bytes_read) {
  BackgroundRead& background_read = background_reads[slot];
  aiocb& request = background_read.request;
  const int fd = static_cast<int>(handle);
  auto* const destination = static_cast<unsigned char*>(const_cast<void*>(request.aio_buf));
  const auto bytes = static_cast<std::uint32_t>(request.aio_nbytes);
  std::uint32_t done = 0;
  if (background_read.queued) {
    const aiocb* const waited[] = {&request};
    int status = 0;
    while ((status = aio_error(&request)) == EINPROGRESS) aio_suspend(waited, 1, nullptr);
    const ssize_t result = aio_return(&request);
    *bytes_read = 0;
    // A refused direct transfer is done again below, where the direct
    // access is dropped; any other failure is the read's.
    if (result < 0 && status != EINVAL) {
      errno = status;
      return false;
    }
    if (result == 0) return true;  // the end of the device
    if (result > 0) done = static_cast<std::uint32_t>(result);
  }
  // The whole read when the system did not queue it or refused it, else
  // what it fell short by, as platform_read moves it.
  std::uint32_t rest = 0;
  const bool succeeded =
      transfer_all(fd, bytes - done, &rest, [&](std::uint32_t more, std::uint32_t left) {
        return pread(fd, destination + done + more, left, request.aio_offset + done + more);
      });
  *bytes_read = done + rest;
  return succeeded;
}
