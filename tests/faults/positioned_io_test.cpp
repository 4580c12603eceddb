// The POSIX platform layer keeps the device position itself and transfers
// with one positioned call; it must still behave as a seek and a transfer
// at the kernel's position would: reads follow on from the last one, a seek
// before the start fails with EINVAL and moves nothing, and a device opened
// again starts at its beginning. The background reads bring the same bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform.h"
#include "tool_run.h"

namespace {

constexpr std::uint32_t SECTOR = 512;
constexpr std::uint32_t SECTORS = 128;

// Every byte of sector n holds n.
std::string numbered_sectors() {
  std::string bytes;
  for (std::uint32_t sector = 0; sector < SECTORS; ++sector) {
    bytes.append(SECTOR, static_cast<char>(sector));
  }
  return bytes;
}

// The byte offset of sector n.
std::int64_t at(std::int64_t sector) {
  return sector * SECTOR;
}

// The number of the sector that a 512-byte read brought, or -1 for a read
// that failed, fell short or mixed sectors.
int read_sector(DeviceHandle handle, std::uint8_t* buffer) {
  std::uint32_t moved = 0;
  if (!platform_read(handle, buffer, SECTOR, &moved) || moved != SECTOR) return -1;
  for (std::uint32_t index = 1; index < SECTOR; ++index) {
    if (buffer[index] != buffer[0]) return -1;
  }
  return buffer[0];
}

TEST(PositionedIo, BehavesAsSeekAndTransferAtTheDevicePosition) {
  const std::string directory = make_test_directory("positioned-io");
  const std::string path = directory + "/sectors.img";
  ASSERT_TRUE(write_file(path, numbered_sectors()));
  std::uint8_t* buffer = platform_allocate_buffer(65536);
  ASSERT_NE(buffer, nullptr);

  const DeviceHandle first = platform_open_device(path.c_str(), OPEN_READ_ONLY);
  ASSERT_NE(first, INVALID_DEVICE_HANDLE);
  // The boot-sector read follows the open with no seek.
  EXPECT_EQ(read_sector(first, buffer), 0);
  EXPECT_EQ(read_sector(first, buffer), 1);
  EXPECT_EQ(platform_seek(first, at(8), SEEK_FROM_BEGIN), at(8));
  EXPECT_EQ(read_sector(first, buffer), 8);
  EXPECT_EQ(platform_seek(first, -at(1), SEEK_FROM_CURRENT), at(8));
  EXPECT_EQ(read_sector(first, buffer), 8);

  // Refused as lseek refuses it, and the position stays where it was.
  errno = 0;
  EXPECT_EQ(platform_seek(first, -at(1), SEEK_FROM_BEGIN), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(platform_seek(first, -at(20), SEEK_FROM_CURRENT), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_sector(first, buffer), 9);

  // At the end a read moves nothing and is no failure.
  EXPECT_EQ(platform_seek(first, 0, SEEK_FROM_END), at(SECTORS));
  std::uint32_t moved = 99;
  EXPECT_TRUE(platform_read(first, buffer, SECTOR, &moved));
  EXPECT_EQ(moved, 0U);
  // Past the end a seek succeeds, as on a file.
  EXPECT_EQ(platform_seek(first, at(1000), SEEK_FROM_BEGIN), at(1000));

  platform_close_device(first);

  // A write lands at the position, and the position moves past it.
  const DeviceHandle writer = platform_open_device(path.c_str(), OPEN_SHARED_READ_WRITE);
  ASSERT_NE(writer, INVALID_DEVICE_HANDLE);
  // The position the closed device was left at is not carried over.
  EXPECT_EQ(read_sector(writer, buffer), 0);
  EXPECT_EQ(platform_seek(writer, at(5), SEEK_FROM_BEGIN), at(5));
  for (std::uint32_t index = 0; index < 2 * SECTOR; ++index) buffer[index] = 0xEE;
  EXPECT_TRUE(platform_write(writer, buffer, 2 * SECTOR, &moved));
  EXPECT_EQ(moved, 2 * SECTOR);
  EXPECT_EQ(read_sector(writer, buffer), 7);
  // Past the end of an image a write falls short, as at the end of a disk:
  // the image never grows.
  for (std::uint32_t index = 0; index < 2 * SECTOR; ++index) buffer[index] = 0xEE;
  EXPECT_EQ(platform_seek(writer, at(SECTORS - 1), SEEK_FROM_BEGIN), at(SECTORS - 1));
  moved = 99;
  platform_write(writer, buffer, 2 * SECTOR, &moved);
  EXPECT_EQ(moved, SECTOR);
  EXPECT_EQ(platform_seek(writer, at(SECTORS + 3), SEEK_FROM_BEGIN), at(SECTORS + 3));
  moved = 99;
  platform_write(writer, buffer, SECTOR, &moved);
  EXPECT_EQ(moved, 0U);
  platform_close_device(writer);
  std::string expected = numbered_sectors();
  expected.replace(std::size_t{5} * SECTOR, std::size_t{2} * SECTOR, std::size_t{2} * SECTOR,
                   static_cast<char>(0xEE));
  expected.replace(std::size_t{SECTORS - 1} * SECTOR, SECTOR, SECTOR, static_cast<char>(0xEE));
  EXPECT_EQ(read_file(path), expected);

  platform_release_buffer(buffer);
}

// The sector numbers a background read brought: one per whole sector.
std::string sectors_in(const std::uint8_t* buffer, std::uint32_t bytes) {
  std::string numbers;
  for (std::uint32_t offset = 0; offset + SECTOR <= bytes; offset += SECTOR) {
    bool whole = true;
    for (std::uint32_t index = 1; index < SECTOR; ++index) {
      whole = whole && buffer[offset + index] == buffer[offset];
    }
    numbers += (numbers.empty() ? "" : " ") + (whole ? std::to_string(buffer[offset]) : "?");
  }
  return numbers;
}

// The survey's reads: two under way at once, each in its own slot and
// buffer, finished in the order started; short at the end as a plain read
// is, and a failure the finish reports.
TEST(PositionedIo, BackgroundReadsBringWhatPlainReadsDo) {
  const std::string directory = make_test_directory("background-reads");
  const std::string path = directory + "/sectors.img";
  ASSERT_TRUE(write_file(path, numbered_sectors()));
  constexpr std::uint32_t BYTES = 4 * SECTOR;
  std::uint8_t* first = platform_allocate_transfer_buffer(BYTES);
  std::uint8_t* second = platform_allocate_transfer_buffer(BYTES);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const DeviceHandle device = platform_open_device(path.c_str(), OPEN_READ_ONLY);
  ASSERT_NE(device, INVALID_DEVICE_HANDLE);

  platform_start_read(device, 0, at(3), first, BYTES);
  platform_start_read(device, 1, at(100), second, BYTES);
  std::uint32_t moved = 0;
  EXPECT_TRUE(platform_finish_read(device, 0, &moved));
  EXPECT_EQ(moved, BYTES);
  EXPECT_EQ(sectors_in(first, moved), "3 4 5 6");
  EXPECT_TRUE(platform_finish_read(device, 1, &moved));
  EXPECT_EQ(moved, BYTES);
  EXPECT_EQ(sectors_in(second, moved), "100 101 102 103");

  // Across the end the read falls short; at the end it moves nothing.
  platform_start_read(device, 0, at(SECTORS - 2), first, BYTES);
  platform_start_read(device, 1, at(SECTORS), second, BYTES);
  EXPECT_TRUE(platform_finish_read(device, 0, &moved));
  EXPECT_EQ(moved, 2 * SECTOR);
  EXPECT_EQ(sectors_in(first, moved), "126 127");
  moved = 99;
  EXPECT_TRUE(platform_finish_read(device, 1, &moved));
  EXPECT_EQ(moved, 0U);
  // A plain read after them reads at the position set by a seek.
  EXPECT_EQ(platform_seek(device, at(9), SEEK_FROM_BEGIN), at(9));
  EXPECT_EQ(read_sector(device, first), 9);
  platform_close_device(device);

  // On a device that is not open the read fails, and says why.
  platform_start_read(device, 0, at(0), first, BYTES);
  EXPECT_FALSE(platform_finish_read(device, 0, &moved));
  EXPECT_EQ(moved, 0U);
  EXPECT_EQ(platform_last_error(), static_cast<std::uint32_t>(EBADF));

  platform_release_transfer_buffer(first);
  platform_release_transfer_buffer(second);
}

}  // namespace
