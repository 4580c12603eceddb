// The POSIX platform layer keeps the device position itself and transfers
// with one positioned call; it must still behave as a seek and a transfer
// at the kernel's position would: reads follow on from the last one, a seek
// before the start fails with EINVAL and moves nothing, and a device opened
// again starts at its beginning.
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

}  // namespace
