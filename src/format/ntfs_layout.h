// The NTFS on-disk format, as far as the tool reads it: the boot sector,
// the FILE record and attribute headers, the attribute values it looks
// into, and the run list. Every field is named once, by its byte offset and
// with its meaning; all integers are little-endian. Offsets derived from
// others are computed from them. How far a pass reads is not the format's
// business: that lives with the passes.
//
// One naming rule: X_AT is the byte at which field X lies, counted from the
// first byte of its structure (boot sector, record, attribute); X_IN_VALUE
// the same within an attribute's value; X_OFFSET is an offset the format
// gives as a value (what a field holds, not where it lies); X_BYTES a size.
// So RECORD_FIRST_ATTRIBUTE_OFFSET_AT (20) is where a record keeps the
// offset of its first attribute, NT4_FIRST_ATTRIBUTE_OFFSET (48) the offset
// it holds in the NT 4 layout.
#pragma once

#include <cstddef>
#include <cstdint>

// A logical cluster number of the volume; offsets are computed in 64 bits.
using ClusterNumber = std::uint64_t;

// ---- sectors and clusters -----------------------------------------------------

// Every transfer moves whole sectors of this size; the boot sector's own
// bytes-per-sector field is never consulted.
inline constexpr std::uint32_t SECTOR_BYTES = 512;
// The largest cluster the tool handles (128 sectors), and so the size of the
// one buffer every cluster passes through.
inline constexpr std::uint32_t LARGEST_CLUSTER_BYTES = 128 * SECTOR_BYTES;

// ---- boot sector: the volume's first sector ------------------------------------

inline constexpr std::uint32_t BOOT_SECTOR_BYTES = SECTOR_BYTES;
inline constexpr std::size_t BOOT_OEM_NAME_AT = 3;  // 8 bytes: "NTFS    "
inline constexpr char NTFS_OEM_NAME[] = "NTFS    ";
inline constexpr std::size_t OEM_NAME_BYTES = sizeof NTFS_OEM_NAME - 1;
inline constexpr std::size_t BOOT_SECTORS_PER_CLUSTER_AT = 13;  // u8
inline constexpr std::size_t BOOT_RESERVED_SECTORS_AT = 14;     // u16
inline constexpr std::size_t BOOT_SECTORS_PER_TRACK_AT = 24;    // u16
inline constexpr std::size_t BOOT_HEADS_AT = 26;                // u16
inline constexpr std::size_t BOOT_TOTAL_SECTORS_AT = 40;        // u64
inline constexpr std::size_t BOOT_MFT_CLUSTER_AT = 48;          // u64: first cluster of $MFT
inline constexpr std::size_t BOOT_MFT_MIRROR_CLUSTER_AT = 56;   // u64: first of $MFTMirr
// u32, taken whole as stored: a negative low byte n means records of 2^-n
// bytes (0xF6: 1,024), which the tool shows but does not decode.
inline constexpr std::size_t BOOT_CLUSTERS_PER_RECORD_SEGMENT_AT = 64;
inline constexpr std::size_t BOOT_CLUSTERS_PER_INDEX_BLOCK_AT = 68;  // u32, likewise
inline constexpr std::size_t BOOT_VOLUME_SERIAL_AT = 72;             // u64

// ---- FILE record header, offsets from the record's first byte ---------------------

inline constexpr char FILE_SIGNATURE[] = "FILE";  // every FILE record, in any layout
inline constexpr std::size_t FILE_SIGNATURE_BYTES = sizeof FILE_SIGNATURE - 1;
inline constexpr std::size_t RECORD_UPDATE_SEQUENCE_OFFSET_AT = 4;  // u16: where the array starts
inline constexpr std::size_t RECORD_UPDATE_SEQUENCE_COUNT_AT = 6;   // u16: its number of words
// u64: the $LogFile sequence number of the record's last change
inline constexpr std::size_t RECORD_LOGFILE_SEQUENCE_NUMBER_AT = 8;
inline constexpr std::size_t RECORD_SEQUENCE_NUMBER_AT = 16;  // u16: counts the slot's reuses
inline constexpr std::size_t RECORD_LINK_COUNT_AT = 18;       // u16
inline constexpr std::size_t RECORD_FIRST_ATTRIBUTE_OFFSET_AT = 20;  // u16: the first attribute
inline constexpr std::size_t RECORD_FLAGS_AT = 22;                   // u16: in use, directory
inline constexpr std::size_t RECORD_BYTES_IN_USE_AT = 24;            // u32: end marker included
inline constexpr std::size_t RECORD_BYTES_ALLOCATED_AT = 28;         // u32: the record's size
inline constexpr std::size_t RECORD_BASE_RECORD_AT = 32;             // u64: 0 in a base record
inline constexpr std::size_t RECORD_NEXT_ATTRIBUTE_ID_AT = 40;       // u16
// The fixed fields end with the next attribute id (u16 at 40).
inline constexpr std::size_t RECORD_FIXED_HEADER_BYTES = 42;

// The update sequence array: its first word is the update sequence number,
// which every sector of the record carries in its last word on disk; one
// word per sector follows, holding what those sector ends hold in memory.
inline constexpr std::size_t UPDATE_SEQUENCE_WORD_BYTES = 2;
inline constexpr std::size_t UPDATE_SEQUENCE_NUMBER_WORDS = 1;
inline constexpr std::size_t SECTOR_END_WORD_AT = SECTOR_BYTES - UPDATE_SEQUENCE_WORD_BYTES;

// The NT 4 / Windows 2000 layout (NTFS 1.2 and 3.0): the array right after
// the fixed fields, so byte 4 reads '*' (0x2A) and a record begins "FILE*";
// the first attribute at 48. Windows XP's layout (array at 0x30, "FILE0")
// is not this tool's business.
inline constexpr std::size_t NT4_UPDATE_SEQUENCE_ARRAY_OFFSET = RECORD_FIXED_HEADER_BYTES;
static_assert(NT4_UPDATE_SEQUENCE_ARRAY_OFFSET == '*');
inline constexpr std::size_t NT4_UPDATE_SEQUENCE_NUMBER_AT = NT4_UPDATE_SEQUENCE_ARRAY_OFFSET;
inline constexpr std::size_t NT4_FIRST_ATTRIBUTE_OFFSET = 48;
// Only a record's first sector is examined, its bytes taken as stored.
inline constexpr std::size_t RECORD_EXAMINED_BYTES = SECTOR_BYTES;

// ---- attribute header, offsets from the attribute's first byte ------------------

inline constexpr std::size_t ATTRIBUTE_TYPE_AT = 0;       // u32
inline constexpr std::size_t ATTRIBUTE_LENGTH_AT = 4;     // u32: the next attribute follows
inline constexpr std::size_t ATTRIBUTE_HEADER_BYTES = 8;  // type and length
inline constexpr std::size_t ATTRIBUTE_FORM_AT = 8;       // u8
inline constexpr std::uint8_t NON_RESIDENT_FORM = 1;
inline constexpr std::size_t ATTRIBUTE_NAME_LENGTH_AT = 9;  // u8: UTF-16 units, 0 unnamed
inline constexpr std::size_t ATTRIBUTE_COMMON_HEADER_BYTES = 16;

// A resident attribute: its value's length, and its value, at a fixed
// position (the lookup does not read the header's own value offset; the
// restore's record 0 comparison does).
inline constexpr std::size_t RESIDENT_VALUE_LENGTH_AT = 16;  // u32
inline constexpr std::size_t RESIDENT_VALUE_OFFSET_AT = 20;  // u16: where the value starts
inline constexpr std::size_t RESIDENT_VALUE_OFFSET = 24;

// A non-resident attribute: the first VCN it maps and its run list.
inline constexpr std::size_t NON_RESIDENT_LOWEST_VCN_AT = 16;            // u64
inline constexpr std::size_t NON_RESIDENT_MAPPING_PAIRS_OFFSET_AT = 32;  // u16
inline constexpr std::size_t NON_RESIDENT_ALLOCATED_SIZE_AT = 40;        // u64: bytes of the runs
inline constexpr std::size_t NON_RESIDENT_DATA_SIZE_AT = 48;             // u64: bytes of the value
inline constexpr std::size_t NON_RESIDENT_INITIALIZED_SIZE_AT = 56;      // u64: bytes written
inline constexpr std::size_t NON_RESIDENT_HEADER_BYTES = 64;  // through the initialized size

// A mapping pair: a header byte, the run's length (unsigned) and its LCN
// (signed, relative to the run before; the first run's is absolute).
inline constexpr std::size_t MAPPING_PAIR_HEADER_BYTES = 1;
inline constexpr std::uint8_t RUN_LENGTH_BYTES_MASK = 0x0F;  // low nibble: bytes of the length
inline constexpr unsigned RUN_LCN_BYTES_SHIFT = 4;  // high nibble: bytes of the LCN, 0 sparse
inline constexpr std::size_t MAX_RUN_FIELD_BYTES = 8;

// ---- attribute types -------------------------------------------------------------

inline constexpr std::uint32_t AT_STANDARD_INFORMATION = 0x10;
inline constexpr std::uint32_t AT_ATTRIBUTE_LIST = 0x20;
inline constexpr std::uint32_t AT_FILE_NAME = 0x30;
inline constexpr std::uint32_t AT_SECURITY_DESCRIPTOR = 0x50;
inline constexpr std::uint32_t AT_VOLUME_NAME = 0x60;
inline constexpr std::uint32_t AT_VOLUME_INFORMATION = 0x70;
inline constexpr std::uint32_t AT_DATA = 0x80;
inline constexpr std::uint32_t AT_INDEX_ROOT = 0x90;
inline constexpr std::uint32_t AT_INDEX_ALLOCATION = 0xA0;
inline constexpr std::uint32_t AT_BITMAP = 0xB0;
inline constexpr std::uint32_t AT_END = 0xFFFFFFFF;  // ends the attribute chain

// ---- attribute values, offsets from the value's first byte -------------------------

// $STANDARD_INFORMATION: the creation time first, set when the file (for
// record 0, the volume) was made; NT time, 100 ns units.
inline constexpr std::size_t CREATION_TIME_IN_VALUE = 0;  // u64

// $FILE_NAME: the name's length in UTF-16 units, then the name.
inline constexpr std::size_t FILE_NAME_LENGTH_IN_VALUE = 64;  // u8
inline constexpr std::size_t FILE_NAME_UNITS_IN_VALUE = 66;   // UTF-16LE
inline constexpr std::size_t FILE_NAME_LENGTH_AT =
    RESIDENT_VALUE_OFFSET + FILE_NAME_LENGTH_IN_VALUE;
inline constexpr std::size_t FILE_NAME_UNITS_AT = RESIDENT_VALUE_OFFSET + FILE_NAME_UNITS_IN_VALUE;
// At most 255 units, kept as 8-bit text with its terminator.
inline constexpr std::size_t FILE_NAME_TEXT_BYTES = 256;

// $VOLUME_NAME: the value is the name in UTF-16LE, two bytes a unit.
inline constexpr std::size_t VOLUME_NAME_UNITS_AT = RESIDENT_VALUE_OFFSET;

// $VOLUME_INFORMATION: 8 reserved bytes, the major and minor version, and
// the 16-bit volume flags.
inline constexpr std::size_t VOLUME_MAJOR_VERSION_IN_VALUE = 8;  // u8
inline constexpr std::size_t VOLUME_MINOR_VERSION_IN_VALUE = 9;  // u8
inline constexpr std::size_t VOLUME_FLAGS_IN_VALUE = 10;         // u16
inline constexpr std::uint8_t VOLUME_MOUNTED_ON_NT4 = 0x08;      // a flag of the low byte
inline constexpr std::uint8_t VOLUME_IS_DIRTY = 0x01;            // a check is due at next mount
// The version mark: major, minor and the flags' low byte, one after the other.
inline constexpr std::size_t VERSION_SIGNATURE_AT =
    RESIDENT_VALUE_OFFSET + VOLUME_MAJOR_VERSION_IN_VALUE;
inline constexpr std::size_t VERSION_SIGNATURE_BYTES = 3;
static_assert(VOLUME_MINOR_VERSION_IN_VALUE == VOLUME_MAJOR_VERSION_IN_VALUE + 1 &&
              VOLUME_FLAGS_IN_VALUE == VOLUME_MINOR_VERSION_IN_VALUE + 1);

// The record whose $VOLUME_INFORMATION carries the version mark.
inline constexpr char VOLUME_RECORD_NAME[] = "$Volume";
