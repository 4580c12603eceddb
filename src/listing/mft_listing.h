// Listings of the FILE records and attributes in the cluster buffer, as far
// as the ShowFlags word and the -f and -a selections ask.
#pragma once

#include <cstdint>

#include "little_endian.h"
#include "run_state.h"

// Lists the records of the cluster whose first sector is first_sector.
// False when the pass is to stop: neither of the last two sectors of a
// cluster of two or more sectors begins a FILE record.
bool list_cluster_records(std::uint64_t first_sector);

// Walks one record's attributes. With a name destination (512 bytes) it
// leaves there the last file name walked; it prints only what flags ask.
void list_record_attributes(ByteView record, char* name_destination, ShowFlags flags);
