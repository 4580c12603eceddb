// The parts of the NTFS format beyond what the marking and the restore
// read: the record header's flags and base reference, the attribute
// header's name and flags, and the attributes and values Windows 2000 added
// or extended (NTFS 3.0) beside those NT 4 knows (NTFS 1.2). Names follow
// ntfs_layout.h: X_AT from the structure's first byte, X_IN_VALUE from the
// attribute's value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntfs_layout.h"

// ---- FILE record header ------------------------------------------------------------

inline constexpr std::size_t RECORD_BASE_REFERENCE_AT = 32;  // u64: 0 in a base record

inline constexpr std::uint16_t RECORD_IN_USE = 0x0001;
inline constexpr std::uint16_t RECORD_IS_DIRECTORY = 0x0002;
// Windows 2000's: a file of $Extend, and a record holding a view index.
inline constexpr std::uint16_t RECORD_IN_EXTEND = 0x0004;
inline constexpr std::uint16_t RECORD_IS_VIEW_INDEX = 0x0008;

// A file reference: the record number in the low 48 bits, its sequence
// number in the high 16.
inline constexpr std::uint64_t FILE_REFERENCE_RECORD_MASK = 0x0000FFFFFFFFFFFFULL;

// The records of the metadata files this survey names.
inline constexpr std::uint64_t MFT_RECORD = 0;
inline constexpr std::uint64_t VOLUME_RECORD = 3;
inline constexpr std::uint64_t ROOT_DIRECTORY_RECORD = 5;
inline constexpr std::uint64_t BAD_CLUSTERS_RECORD = 8;  // $BadClus
inline constexpr std::uint64_t SECURE_RECORD = 9;        // $Secure; $Quota on NT 4
inline constexpr std::uint64_t EXTEND_RECORD = 11;       // $Extend; unused on NT 4
// Records below this one are reserved for metadata files.
inline constexpr std::uint64_t FIRST_USER_RECORD = 16;

// ---- attribute header ----------------------------------------------------------------

inline constexpr std::size_t ATTRIBUTE_NAME_OFFSET_AT = 10;          // u16: the UTF-16LE name
inline constexpr std::size_t ATTRIBUTE_FLAGS_AT = 12;                // u16
inline constexpr std::uint16_t ATTRIBUTE_COMPRESSION_MASK = 0x00FF;  // NT 4's compression
inline constexpr std::uint16_t ATTRIBUTE_ENCRYPTED = 0x4000;         // EFS
inline constexpr std::uint16_t ATTRIBUTE_SPARSE = 0x8000;
inline constexpr std::size_t RESIDENT_HEADER_BYTES = 24;  // through the value offset and flags

// ---- attribute types ---------------------------------------------------------------------

// $OBJECT_ID on NTFS 3.0; NT 4 used the type for $VOLUME_VERSION.
inline constexpr std::uint32_t AT_OBJECT_ID = 0x40;
inline constexpr std::uint32_t AT_REPARSE_POINT = 0xC0;  // $SYMBOLIC_LINK on NT 4, never used
inline constexpr std::uint32_t AT_EA_INFORMATION = 0xD0;
inline constexpr std::uint32_t AT_EA = 0xE0;
inline constexpr std::uint32_t AT_LOGGED_UTILITY_STREAM = 0x100;  // $EFS's type

// ---- attribute values ------------------------------------------------------------------------

// $STANDARD_INFORMATION: 48 bytes on NT 4; 72 on NTFS 3.0, whose last 24
// bytes carry the owner (quota) id, the security id into $Secure, the quota
// charged and the change journal's update sequence number.
inline constexpr std::size_t FILE_ATTRIBUTES_IN_VALUE = 32;  // u32
inline constexpr std::size_t OWNER_ID_IN_VALUE = 48;         // u32
inline constexpr std::size_t SECURITY_ID_IN_VALUE = 52;      // u32
inline constexpr std::size_t QUOTA_CHARGED_IN_VALUE = 56;    // u64
inline constexpr std::size_t USN_IN_VALUE = 64;              // u64
inline constexpr std::size_t STANDARD_INFORMATION_V3_BYTES = 72;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SPARSE = 0x0200;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x0400;
inline constexpr std::uint32_t FILE_ATTRIBUTE_COMPRESSED = 0x0800;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ENCRYPTED = 0x4000;

// $FILE_NAME: the parent directory's file reference first; the namespace
// after the name's length.
inline constexpr std::size_t PARENT_REFERENCE_IN_VALUE = 0;      // u64
inline constexpr std::size_t FILE_NAME_NAMESPACE_IN_VALUE = 65;  // u8
inline constexpr std::uint8_t FILE_NAME_DOS = 2;                 // the short name beside a long one

// $INDEX_ROOT: the type of the attribute indexed (0 for a view index of
// Windows 2000's) and the collation rule; 0x10-0x13 collate the keys of
// $Secure's, $Quota's and $ObjId's indexes.
inline constexpr std::size_t INDEXED_TYPE_IN_VALUE = 0;    // u32
inline constexpr std::size_t COLLATION_RULE_IN_VALUE = 4;  // u32
inline constexpr std::uint32_t FIRST_VIEW_COLLATION = 0x10;
inline constexpr std::uint32_t LAST_VIEW_COLLATION = 0x13;

// $REPARSE_POINT: its tag first.
inline constexpr std::size_t REPARSE_TAG_IN_VALUE = 0;  // u32

// $OBJECT_ID: the object id alone, or with the birth volume, object and
// domain ids.
inline constexpr std::size_t OBJECT_ID_BYTES = 16;
inline constexpr std::size_t OBJECT_ID_WITH_BIRTH_IDS_BYTES = 64;

// $VOLUME_INFORMATION's flags above VOLUME_MOUNTED_ON_NT4 (0x0008): those
// Windows 2000 sets (the change journal's and the object ids' repairs, and
// the like).
inline constexpr std::uint16_t VOLUME_FLAGS_OF_NTFS3 = 0xFFF0;

// ---- attribute list entries, offsets from the entry -------------------------------------------

inline constexpr std::size_t LIST_ENTRY_TYPE_AT = 0;         // u32
inline constexpr std::size_t LIST_ENTRY_LENGTH_AT = 4;       // u16
inline constexpr std::size_t LIST_ENTRY_NAME_LENGTH_AT = 6;  // u8: UTF-16 units
inline constexpr std::size_t LIST_ENTRY_NAME_OFFSET_AT = 7;  // u8
inline constexpr std::size_t LIST_ENTRY_LOWEST_VCN_AT = 8;   // u64
inline constexpr std::size_t LIST_ENTRY_REFERENCE_AT = 16;   // u64: the record holding it
inline constexpr std::size_t LIST_ENTRY_FIXED_BYTES = 26;    // through the attribute id

// ---- the MFT record size
// --------------------------------------------------------------------------

// The boot sector's clusters-per-record code: a low byte n >= 0 counts
// clusters; a negative one means 2^-n bytes.
inline constexpr std::uint32_t CLUSTER_CODE_BYTE_MASK = 0xFF;
inline constexpr std::uint32_t CLUSTER_CODE_NEGATIVE = 0x80;
