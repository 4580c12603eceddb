// Records and attributes for the survey's tests, built field by field in
// the NT 4 / Windows 2000 layout with the synthetic volume writer's fixups
// (its own constants, not the tool's), so each case holds the one trait it
// shows: a name on an attribute, its flags, a run list, a base reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace survey_records {

using Bytes = std::vector<std::uint8_t>;

// A resident attribute of the type with an optional name and flags.
Bytes resident(std::uint32_t type, const Bytes& value, const std::string& name = "",
               std::uint16_t flags = 0);

// A non-resident attribute mapping from lowest_vcn with the run list given
// as stored (its end byte included).
Bytes non_resident(std::uint32_t type, const Bytes& runs, const std::string& name = "",
                   std::uint16_t flags = 0, std::uint64_t lowest_vcn = 0,
                   std::uint64_t data_bytes = 4096);

// $STANDARD_INFORMATION of 48 bytes (NT 4) or 72 (NTFS 3.0), with the file
// attributes at 32 and, in the long form, owner id @48, security id @52,
// quota charged @56 and usn @64.
Bytes standard_information(std::uint32_t file_attributes = 0, bool long_form = false,
                           std::uint32_t owner_id = 0, std::uint32_t security_id = 0,
                           std::uint64_t quota_charged = 0, std::uint64_t usn = 0);

// $FILE_NAME of name in the parent directory (namespace 1, Win32; 2 DOS).
Bytes file_name(const std::string& name, std::uint64_t parent = 5, std::uint8_t name_space = 1);

// A 1,024-byte FILE record of the attributes with its fixups applied; the
// base reference set for an extension record.
Bytes record(const std::vector<Bytes>& attributes, std::uint16_t flags = 1,
             std::uint64_t base_reference = 0);

// Little-endian bytes of a value, zeros past its eighth byte.
Bytes le(std::uint64_t value, std::size_t width);

}  // namespace survey_records
