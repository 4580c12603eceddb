// The restore's judgement, before its first write, of every MFT record slot
// it would write, as the slot will stand after the write (where a cluster
// is smaller than a record, the file's sectors joined with the volume's
// other sectors of that record):
// - a slot the write leaves as it is passes;
// - the record written must be whole: the FILE signature, its own size and
//   an update sequence fixup that holds;
// - where the volume's copy is whole, the file's must be the same record:
//   the same sequence number, the same $LogFile sequence number and the
//   same bytes once the fixups are undone, but for the version mark in
//   $Volume's $VOLUME_INFORMATION (so the backup taken just before a
//   marking undoes it);
// - where the volume's copy is damaged (or neither copy holds a record),
//   the file's copy is written only when the file belongs to this volume:
//   its record 0 describes the MFT that the volume's record 0 describes, in
//   the slot's head or, where that one is damaged, in the other head.
// A file whose record 0 describes another MFT is refused whatever it
// writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "head_copies.h"
#include "little_endian.h"

enum RestoreVerdictKind : int {
  RESTORE_WRITES = 0,       // every slot it would write may be written
  RESTORE_NO_RECORD_SIZE,   // the boot sector gives no record size of 512 to 4,096 bytes
  RESTORE_ANOTHER_MFT,      // the file's record 0 describes another MFT (field)
  RESTORE_RECORD_CHANGED,   // the volume's whole record is another one than the file's (field)
  RESTORE_RECORD_BROKEN,    // written, the record would not be whole (field)
  RESTORE_REPAIR_UNPROVEN,  // a damaged record, and nothing shows the file is this volume's
};

struct RestoreVerdict {
  RestoreVerdictKind kind = RESTORE_WRITES;
  std::size_t head = MFT_HEAD;  // the slot's head and its record number there
  std::size_t record = 0;
  const char* field = nullptr;  // the first field that differs or fails
};

// What the judgement reads. volume_heads holds the volume's clusters of both
// heads as they are now, laid out as a whole backup (the MFT head's, then
// the mirror head's); readable has one entry per cluster, false where the
// cluster could not be read. file holds the copies read from the file.
struct RestoreSources {
  MftHeads heads;
  std::uint32_t cluster_bytes = 0;
  std::uint32_t record_bytes = 0;
  const HeadCopies* copies = nullptr;
  ByteView volume_heads;
  const bool* readable = nullptr;
  ByteView file;
};

RestoreVerdict judge_restore(const RestoreSources& sources);
