// What a device that holds no NTFS volume may hold instead: a whole
// partitioned disk or a virtual machine's disk image, known by the marks
// their published formats put at fixed places. keldravon-map gives a
// partition of such a disk a drive letter.
#pragma once

#include "little_endian.h"

enum DiskFormat : int {
  DISK_FORMAT_UNKNOWN = 0,
  DISK_FORMAT_MBR,              // an MBR partition table in the first sector
  DISK_FORMAT_GPT,              // a GPT header in the second sector, or a protective MBR
  DISK_FORMAT_VMDK_SPARSE,      // a VMDK sparse extent (monolithicSparse, streamOptimized, ...)
  DISK_FORMAT_VMDK_DESCRIPTOR,  // a VMDK text descriptor
  DISK_FORMAT_VDI,
  DISK_FORMAT_VHD,
  DISK_FORMAT_VHDX,
  DISK_FORMAT_QCOW2,
};

// The disk image format whose header starts at the first byte; bytes may be
// shorter than a sector (a text descriptor can be).
DiskFormat disk_image_format(ByteView first_bytes);

// The partition table of a whole disk, from its first two sectors (the
// second may be empty when it could not be read).
DiskFormat partition_table_format(ByteView first_sector, ByteView second_sector);

// True when the sector is a VHD footer: a fixed VHD carries it as its last
// 512 bytes, behind the disk's own bytes.
bool is_vhd_footer(ByteView sector);

// "a VMDK disk image" and the like, for the line that says what the device
// holds; null for DISK_FORMAT_UNKNOWN.
const char* disk_format_description(DiskFormat format);
