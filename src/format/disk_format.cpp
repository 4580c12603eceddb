#include "disk_format.h"

#include <cstring>
#include <string_view>

namespace {

// True when bytes hold mark at offset.
bool holds_mark(ByteView bytes, std::size_t offset, std::string_view mark) {
  return field_fits(bytes, offset, mark.size()) &&
         std::memcmp(bytes.data() + offset, mark.data(), mark.size()) == 0;
}

// ---- virtual machine disk images: the marks at their first byte ---------------

// qcow2 (QEMU): the magic "QFI\xfb", then the big-endian version.
constexpr std::string_view QCOW_MAGIC{"QFI\xfb", 4};
// VHDX (Microsoft): the file type identifier "vhdxfile".
constexpr std::string_view VHDX_SIGNATURE = "vhdxfile";
// VHD (Microsoft): the footer's cookie "conectix". A dynamic or differencing
// disk keeps a copy of its footer at the start; a fixed one only at the end.
constexpr std::string_view VHD_COOKIE = "conectix";
// VDI (VirtualBox): a 64-byte text pre-header ("<<< Oracle VM VirtualBox Disk
// Image >>>\n" and the like), then the signature as a little-endian u32.
constexpr std::string_view VDI_TEXT_START = "<<< ";
constexpr std::size_t VDI_SIGNATURE_AT = 64;
constexpr std::uint32_t VDI_SIGNATURE = 0xBEDA107F;
// VMDK (VMware): a sparse extent starts with the magic number 0x564D444B,
// little-endian, which reads "KDMV"; a descriptor is a text file that starts
// with this comment line.
constexpr std::string_view VMDK_SPARSE_MAGIC = "KDMV";
constexpr std::string_view VMDK_DESCRIPTOR_START = "# Disk DescriptorFile";

// ---- partition tables ----------------------------------------------------------

// The MBR: four 16-byte entries at 446 and the boot signature 55 AA at 510.
// An entry: status (0x00, or 0x80 for the active partition), the start in
// CHS, the partition type, the end in CHS, the first sector and the sector
// count (u32 each).
constexpr std::size_t MBR_ENTRIES_AT = 446;
constexpr std::size_t MBR_ENTRY_BYTES = 16;
constexpr std::size_t MBR_ENTRY_COUNT = 4;
constexpr std::size_t MBR_ENTRY_STATUS = 0;
constexpr std::size_t MBR_ENTRY_TYPE = 4;
constexpr std::size_t MBR_ENTRY_SECTOR_COUNT = 12;
constexpr std::uint8_t MBR_STATUS_INACTIVE = 0x00;
constexpr std::uint8_t MBR_STATUS_ACTIVE = 0x80;
constexpr std::uint8_t MBR_TYPE_EMPTY = 0x00;
// The one entry of a GPT disk's protective MBR covers the whole disk.
constexpr std::uint8_t MBR_TYPE_GPT_PROTECTIVE = 0xEE;
constexpr std::size_t BOOT_SIGNATURE_AT = 510;
constexpr std::string_view BOOT_SIGNATURE{"\x55\xAA", 2};
// The GPT header in the second sector starts with its signature.
constexpr std::string_view GPT_SIGNATURE = "EFI PART";

// The partition type that the MBR's entries describe: MBR, GPT for a
// protective MBR, or unknown. A volume's own boot sector carries the boot
// signature too, with boot code where the entries would be; every status
// byte must then be one an MBR allows, and one entry must describe a
// partition (a type and a sector count).
DiskFormat mbr_format(ByteView sector) {
  if (!holds_mark(sector, BOOT_SIGNATURE_AT, BOOT_SIGNATURE)) return DISK_FORMAT_UNKNOWN;
  bool any_partition = false;
  bool protective = false;
  for (std::size_t entry = 0; entry < MBR_ENTRY_COUNT; ++entry) {
    const std::size_t offset = MBR_ENTRIES_AT + entry * MBR_ENTRY_BYTES;
    const std::uint8_t status = load_le8(sector, offset + MBR_ENTRY_STATUS);
    if (status != MBR_STATUS_INACTIVE && status != MBR_STATUS_ACTIVE) return DISK_FORMAT_UNKNOWN;
    const std::uint8_t type = load_le8(sector, offset + MBR_ENTRY_TYPE);
    if (type == MBR_TYPE_EMPTY || load_le32(sector, offset + MBR_ENTRY_SECTOR_COUNT) == 0) continue;
    any_partition = true;
    protective = protective || type == MBR_TYPE_GPT_PROTECTIVE;
  }
  if (!any_partition) return DISK_FORMAT_UNKNOWN;
  return protective ? DISK_FORMAT_GPT : DISK_FORMAT_MBR;
}

}  // namespace

DiskFormat disk_image_format(ByteView first_bytes) {
  if (holds_mark(first_bytes, 0, QCOW_MAGIC)) return DISK_FORMAT_QCOW2;
  if (holds_mark(first_bytes, 0, VHDX_SIGNATURE)) return DISK_FORMAT_VHDX;
  if (holds_mark(first_bytes, 0, VHD_COOKIE)) return DISK_FORMAT_VHD;
  if (holds_mark(first_bytes, 0, VDI_TEXT_START) && field_fits(first_bytes, VDI_SIGNATURE_AT, 4) &&
      load_le32(first_bytes, VDI_SIGNATURE_AT) == VDI_SIGNATURE) {
    return DISK_FORMAT_VDI;
  }
  if (holds_mark(first_bytes, 0, VMDK_SPARSE_MAGIC)) return DISK_FORMAT_VMDK_SPARSE;
  if (holds_mark(first_bytes, 0, VMDK_DESCRIPTOR_START)) return DISK_FORMAT_VMDK_DESCRIPTOR;
  return DISK_FORMAT_UNKNOWN;
}

DiskFormat partition_table_format(ByteView first_sector, ByteView second_sector) {
  if (holds_mark(second_sector, 0, GPT_SIGNATURE)) return DISK_FORMAT_GPT;
  return mbr_format(first_sector);
}

bool is_vhd_footer(ByteView sector) {
  return holds_mark(sector, 0, VHD_COOKIE);
}

const char* disk_format_description(DiskFormat format) {
  switch (format) {
    case DISK_FORMAT_MBR:
      return "a whole disk with an MBR partition table";
    case DISK_FORMAT_GPT:
      return "a whole disk with a GPT partition table";
    case DISK_FORMAT_VMDK_SPARSE:
      return "a VMDK disk image";
    case DISK_FORMAT_VMDK_DESCRIPTOR:
      return "a VMDK disk descriptor";
    case DISK_FORMAT_VDI:
      return "a VDI disk image";
    case DISK_FORMAT_VHD:
      return "a VHD disk image";
    case DISK_FORMAT_VHDX:
      return "a VHDX disk image";
    case DISK_FORMAT_QCOW2:
      return "a qcow2 disk image";
    case DISK_FORMAT_UNKNOWN:
      break;
  }
  return nullptr;
}
