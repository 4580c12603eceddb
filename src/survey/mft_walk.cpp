#include "mft_walk.h"

#include <algorithm>
#include <cstring>

#include "attribute_list.h"
#include "attribute_walk.h"
#include "growing_array.h"
#include "ntfs_attributes.h"
#include "ntfs_layout.h"
#include "platform.h"
#include "record_lookup.h"
#include "update_sequence.h"
#include "volume_reads.h"

namespace {

bool counted_read(std::uint64_t offset, std::uint8_t* buffer, std::uint32_t bytes,
                  WalkCounts& counts) {
  ++counts.reads;
  counts.bytes += bytes;
  return read_volume_bytes(offset, buffer, bytes);
}

// Reads bytes of the MFT from the byte offset into it, cluster by cluster
// through the extents found so far; false when a cluster is not mapped or
// cannot be read. The bytes lie within one cluster, or start at a cluster.
bool read_mft_bytes(const MftLayout& layout, std::uint64_t offset, std::uint32_t bytes,
                    std::uint8_t* buffer, WalkCounts& counts) {
  std::uint32_t done = 0;
  while (done < bytes) {
    const std::uint64_t at = offset + done;
    const std::uint64_t vcn = at / layout.cluster_bytes;
    const MftExtent* const first = layout.extents.items;
    const MftExtent* const past = first + layout.extents.count;
    const MftExtent* const extent = std::find_if(first, past, [&](const MftExtent& each) {
      return vcn >= each.first_vcn && vcn - each.first_vcn < each.clusters;
    });
    if (extent == past || extent->hole) return false;
    // The rest of the extent, at most what is still wanted.
    const std::uint64_t in_cluster = at % layout.cluster_bytes;
    const std::uint64_t left_in_extent =
        (extent->clusters - (vcn - extent->first_vcn)) * layout.cluster_bytes - in_cluster;
    const auto take =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(left_in_extent, bytes - done));
    const std::uint64_t disk =
        (extent->lcn + (vcn - extent->first_vcn)) * layout.cluster_bytes + in_cluster;
    if (!counted_read(disk, buffer + done, take, counts)) return false;
    done += take;
  }
  return true;
}

// Record number's stored bytes into buffer, its fixup undone into record
// (of the record's size).
bool read_record(const MftLayout& layout, std::uint64_t number, std::uint8_t* buffer,
                 std::span<std::uint8_t> record, WalkCounts& counts) {
  if (!read_mft_bytes(layout, number * layout.record_bytes, layout.record_bytes, buffer, counts)) {
    return false;
  }
  const ByteView stored(buffer, layout.record_bytes);
  return load_le32(stored, RECORD_BYTES_ALLOCATED_AT) == layout.record_bytes &&
         undo_fixup(stored, record);
}

// The attribute of $MFT's unnamed $DATA that maps from the VCN, in a record
// whose fixup is undone; empty when the record holds none.
ByteView data_piece(ByteView record, std::uint64_t vcn) {
  AttributeWalk walk{};
  if (!start_attribute_walk(record, walk)) return {};
  ByteView attribute;
  while (next_attribute(walk, attribute) == ATTRIBUTE_FOUND) {
    if (load_le32(attribute, ATTRIBUTE_TYPE_AT) == AT_DATA &&
        attribute_name_length(attribute) == 0 && is_non_resident(attribute) &&
        load_le64(attribute, NON_RESIDENT_LOWEST_VCN_AT) == vcn) {
      return attribute;
    }
  }
  return {};
}

ByteView first_attribute(ByteView record, std::uint32_t type) {
  AttributeWalk walk{};
  if (!start_attribute_walk(record, walk)) return {};
  ByteView attribute;
  while (next_attribute(walk, attribute) == ATTRIBUTE_FOUND) {
    if (load_le32(attribute, ATTRIBUTE_TYPE_AT) == type) return attribute;
  }
  return {};
}

// The value of record 0's attribute list: resident, or read from its own
// runs (at most LONGEST_READ_BYTES).
LocateFailure attribute_list_value(const MftLayout& layout, ByteView list_attribute,
                                   std::uint8_t* buffer, GrowingArray<std::uint8_t>& value,
                                   WalkCounts& counts) {
  if (!is_non_resident(list_attribute)) {
    const ByteView resident = resident_value(list_attribute);
    if (!grow_to(value, resident.size())) return "there is no memory for its attribute list";
    if (!resident.empty()) std::memcpy(value.items, resident.data(), resident.size());
    return nullptr;
  }
  const std::uint64_t size = load_le64(list_attribute, NON_RESIDENT_DATA_SIZE_AT);
  if (size > LONGEST_READ_BYTES) return "its attribute list is too long";
  MftLayout list_runs{layout.cluster_bytes, layout.record_bytes, 0, {}, 0, 0};
  if (!append_mft_extents(list_attribute, list_runs.extents))
    return "its attribute list's runs do not decode";
  // Whole clusters, so every read is of whole sectors.
  const std::uint64_t clusters = (size + layout.cluster_bytes - 1) / layout.cluster_bytes;
  const bool read =
      clusters * layout.cluster_bytes <= LONGEST_READ_BYTES &&
      read_mft_bytes(list_runs, 0, static_cast<std::uint32_t>(clusters * layout.cluster_bytes),
                     buffer, counts);
  release_layout(list_runs);
  if (!read) return "its attribute list cannot be read";
  if (!grow_to(value, static_cast<std::size_t>(size))) {
    return "there is no memory for its attribute list";
  }
  if (size != 0) std::memcpy(value.items, buffer, static_cast<std::size_t>(size));
  return nullptr;
}

// The pieces of $DATA the attribute list places in other records, each
// read from its record through the extents found before it.
LocateFailure follow_attribute_list(MftLayout& layout, ByteView list, std::uint8_t* buffer,
                                    WalkCounts& counts) {
  struct Piece {
    std::uint64_t vcn;
    std::uint64_t record;
  };
  GrowingArray<Piece> pieces;
  AttributeListCursor cursor{list, 0};
  AttributeListEntry entry{};
  AttributeListStep step = LIST_ENTRY_FOUND;
  while ((step = next_list_entry(cursor, entry)) == LIST_ENTRY_FOUND) {
    if (entry.type == AT_DATA && entry.name.empty() && entry.lowest_vcn != 0) {
      append_item(pieces, Piece{entry.lowest_vcn, entry.record});
    }
  }
  GrowingArray<std::uint8_t> record;
  LocateFailure failure = nullptr;
  if (step == LIST_MALFORMED) {
    failure = "its attribute list is damaged";
  } else if (pieces.failed || !grow_to(record, layout.record_bytes)) {
    failure = "there is no memory for its attribute list";
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& first, const Piece& second) { return first.vcn < second.vcn; });
  for (std::size_t index = 0; failure == nullptr && index < pieces.count; ++index) {
    const Piece& piece = pieces.items[index];
    const std::span<std::uint8_t> bytes(record.items, record.count);
    if (!read_record(layout, piece.record, buffer, bytes, counts)) {
      failure = "an extension record of $MFT cannot be read";
    } else if (const ByteView data = data_piece(bytes, piece.vcn);
               data.empty() || !append_mft_extents(data, layout.extents)) {
      failure = "an extension record of $MFT does not continue its $DATA";
    }
  }
  release_items(record);
  release_items(pieces);
  return failure;
}

// ---- the walk ---------------------------------------------------------------------------

constexpr std::uint32_t PREFETCHED_AHEAD = 4;
constexpr std::uint32_t CACHE_LINE_BYTES = 64;

// Gathers the stored bytes of one record after another from the pieces the
// reads bring, in the order of the MFT.
struct RecordAssembler {
  const MftLayout& layout;
  const RecordVisitor& visitor;
  std::uint8_t* record;
  std::uint32_t filled = 0;
  bool readable = true;
  std::uint64_t number = 0;

  // Asks the processor for the record PREFETCHED_AHEAD records on while
  // this one is looked at: the reads leave the records in memory, not in
  // the caches, and the rules then wait on each line they touch (a 486
  // has no such request: the compiler leaves it out).
  void prefetch_ahead(const std::uint8_t* bytes, std::uint64_t length) const {
    const std::uint64_t ahead = std::uint64_t{PREFETCHED_AHEAD} * layout.record_bytes;
    if (length < ahead + layout.record_bytes) return;
    for (std::uint32_t line = 0; line < layout.record_bytes; line += CACHE_LINE_BYTES) {
      __builtin_prefetch(bytes + ahead + line);
    }
  }

  // Bytes of the MFT that follow those before; null for bytes that could
  // not be read.
  void take(std::uint8_t* bytes, std::uint64_t length) {
    while (length > 0 && number < layout.records) {
      // A whole record in the bytes is handed on where it lies.
      if (filled == 0 && bytes != nullptr && length >= layout.record_bytes) {
        prefetch_ahead(bytes, length);
        visitor.visit(visitor.context, number, std::span<std::uint8_t>(bytes, layout.record_bytes));
        ++number;
        bytes += layout.record_bytes;
        length -= layout.record_bytes;
        continue;
      }
      const auto part =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(length, layout.record_bytes - filled));
      if (bytes != nullptr) {
        std::memcpy(record + filled, bytes, part);
        bytes += part;
      } else {
        readable = false;
      }
      filled += part;
      length -= part;
      if (filled == layout.record_bytes) {
        visitor.visit(visitor.context, number,
                      readable ? std::span<std::uint8_t>(record, layout.record_bytes)
                               : std::span<std::uint8_t>());
        ++number;
        filled = 0;
        readable = true;
      }
    }
  }
};

// One request: clusters [first, past) of the volume, and the stretches of
// the MFT in it, in the MFT's order; its buffer, and its read while it is
// under way.
struct Request {
  std::uint64_t first = 0;
  std::uint64_t past = 0;
  struct Piece {
    std::uint64_t cluster;  // on the volume
    std::uint64_t clusters;
  };
  GrowingArray<Piece> pieces;
  std::uint8_t* buffer = nullptr;
  VolumeRead read;
  bool under_way = false;
};

// Two requests, so that the next one is read while the records of the one
// before are looked at: one is being gathered while the other's read is
// under way. The gathered one is started before the one before is waited
// for, so the device goes on to it at once. With one buffer, each is read
// and handed on in turn.
struct Pipeline {
  Request requests[2];
  static_assert(PLATFORM_READ_SLOTS >= 2, "each request reads in its own slot");
  int gathering = 0;
  bool overlapped = false;
};

void start_request(const MftLayout& layout, Request& request, int slot, WalkCounts& counts) {
  const std::uint32_t cluster = layout.cluster_bytes;
  const auto bytes = static_cast<std::uint32_t>((request.past - request.first) * cluster);
  ++counts.reads;
  counts.bytes += bytes;
  request.read = start_volume_read(slot, request.first * cluster, request.buffer, bytes);
  request.under_way = true;
}

// Waits for the read of a request under way; false when it failed.
bool wait_for(Request& request) {
  request.under_way = false;
  return finish_volume_read(request.read);
}

// Hands on the records of a request whose read is done.
void hand_on(const MftLayout& layout, Request& request, bool read, WalkCounts& counts,
             RecordAssembler& assembler) {
  const std::uint32_t cluster = layout.cluster_bytes;
  std::uint8_t* const buffer = request.buffer;
  if (read) {
    for (std::size_t index = 0; index < request.pieces.count; ++index) {
      const Request::Piece& piece = request.pieces.items[index];
      assembler.take(buffer + (piece.cluster - request.first) * cluster, piece.clusters * cluster);
    }
  } else {
    // Cluster by cluster, so a bad sector costs only the records in its cluster.
    for (std::size_t index = 0; index < request.pieces.count; ++index) {
      const Request::Piece& piece = request.pieces.items[index];
      for (std::uint64_t at = 0; at < piece.clusters; ++at) {
        const bool cluster_read =
            counted_read((piece.cluster + at) * cluster, buffer, cluster, counts);
        assembler.take(cluster_read ? buffer : nullptr, cluster);
      }
    }
  }
  request.pieces.count = 0;
}

// Sends off the request gathered. Overlapped, its read is queued behind
// the one before, whose records are then handed on while it runs; the next
// request is gathered in the other one, whose buffer is free again.
void carry_out(const MftLayout& layout, Pipeline& pipeline, WalkCounts& counts,
               RecordAssembler& assembler) {
  Request& gathered = pipeline.requests[pipeline.gathering];
  if (gathered.pieces.count == 0) return;
  start_request(layout, gathered, pipeline.gathering, counts);
  if (!pipeline.overlapped) {
    hand_on(layout, gathered, wait_for(gathered), counts, assembler);
    return;
  }
  Request& before = pipeline.requests[1 - pipeline.gathering];
  if (before.under_way) hand_on(layout, before, wait_for(before), counts, assembler);
  pipeline.gathering = 1 - pipeline.gathering;
}

// Carries out the request gathered and hands on every record read so far.
void drain(const MftLayout& layout, Pipeline& pipeline, WalkCounts& counts,
           RecordAssembler& assembler) {
  carry_out(layout, pipeline, counts, assembler);
  for (Request& request : pipeline.requests) {
    if (request.under_way) hand_on(layout, request, wait_for(request), counts, assembler);
  }
}

}  // namespace

LocateFailure locate_mft(MftLayout& layout, std::uint8_t* buffer, WalkCounts& counts) {
  layout.extents.count = 0;
  if (!counted_read(layout.mft_cluster * layout.cluster_bytes, buffer, layout.record_bytes,
                    counts)) {
    return "record 0 ($MFT) cannot be read";
  }
  GrowingArray<std::uint8_t> record;
  if (!grow_to(record, layout.record_bytes)) return "there is no memory for record 0 ($MFT)";
  const ByteView stored(buffer, layout.record_bytes);
  const std::span<std::uint8_t> bytes(record.items, record.count);
  LocateFailure failure = nullptr;
  ByteView data;
  if (!has_file_signature(stored) ||
      load_le32(stored, RECORD_BYTES_ALLOCATED_AT) != layout.record_bytes ||
      !undo_fixup(stored, bytes)) {
    failure = "record 0 ($MFT) is damaged";
  } else if (data = data_piece(bytes, 0);
             data.empty() || !append_mft_extents(data, layout.extents)) {
    failure = "record 0 ($MFT) has no $DATA whose runs decode";
  }
  if (failure == nullptr) {
    const std::uint64_t initialized = load_le64(data, NON_RESIDENT_INITIALIZED_SIZE_AT);
    const std::uint64_t data_size = load_le64(data, NON_RESIDENT_DATA_SIZE_AT);
    layout.records = std::min(initialized, data_size) / layout.record_bytes;
    const ByteView list_attribute = first_attribute(bytes, AT_ATTRIBUTE_LIST);
    if (!list_attribute.empty()) {
      GrowingArray<std::uint8_t> list;
      failure = attribute_list_value(layout, list_attribute, buffer, list, counts);
      if (failure == nullptr) {
        failure = follow_attribute_list(layout, ByteView(list.items, list.count), buffer, counts);
      }
      release_items(list);
    }
  }
  release_items(record);
  if (failure != nullptr) return failure;
  layout.mapped_records = std::min(
      layout.records, mapped_clusters(layout.extents) * layout.cluster_bytes / layout.record_bytes);
  return nullptr;
}

bool walk_mft(const MftLayout& layout, std::uint8_t* buffer, WalkCounts& counts,
              const RecordVisitor& visitor) {
  GrowingArray<std::uint8_t> record;
  if (!grow_to(record, layout.record_bytes)) return false;
  RecordAssembler assembler{layout, visitor, record.items};
  const std::uint64_t longest = LONGEST_READ_BYTES / layout.cluster_bytes;
  const std::uint64_t gap = LONGEST_SPANNED_GAP_BYTES / layout.cluster_bytes;
  // Only the clusters that hold the records walked are read.
  const std::uint64_t needed =
      (layout.records * layout.record_bytes + layout.cluster_bytes - 1) / layout.cluster_bytes;
  // A second buffer lets the reads run beside the rules; without one the
  // walk reads and looks in turn.
  std::uint8_t* const second = platform_allocate_transfer_buffer(LONGEST_READ_BYTES);
  Pipeline pipeline;
  pipeline.requests[0].buffer = buffer;
  pipeline.requests[1].buffer = second != nullptr ? second : buffer;
  pipeline.overlapped = second != nullptr;
  // A request holds at most one piece per cluster.
  bool ok = reserve_items(pipeline.requests[0].pieces, static_cast<std::size_t>(longest)) &&
            reserve_items(pipeline.requests[1].pieces, static_cast<std::size_t>(longest));
  for (std::size_t index = 0; ok && index < layout.extents.count; ++index) {
    const MftExtent& extent = layout.extents.items[index];
    if (extent.first_vcn >= needed) break;
    const std::uint64_t clusters = std::min(extent.clusters, needed - extent.first_vcn);
    if (extent.hole) {
      drain(layout, pipeline, counts, assembler);
      assembler.take(nullptr, clusters * layout.cluster_bytes);
      continue;
    }
    std::uint64_t done = 0;
    while (done < clusters) {
      const std::uint64_t cluster = extent.lcn + done;
      const Request& gathering = pipeline.requests[pipeline.gathering];
      const bool open = gathering.pieces.count != 0;
      const bool joins = open && cluster >= gathering.past && cluster - gathering.past <= gap &&
                         cluster - gathering.first < longest;
      if (open && !joins) carry_out(layout, pipeline, counts, assembler);
      Request& request = pipeline.requests[pipeline.gathering];
      if (request.pieces.count == 0) request.first = request.past = cluster;
      const std::uint64_t take = std::min(clusters - done, longest - (cluster - request.first));
      append_item(request.pieces, Request::Piece{cluster, take});
      request.past = cluster + take;
      done += take;
      if (request.past - request.first == longest) {
        carry_out(layout, pipeline, counts, assembler);
      }
    }
  }
  if (ok) {
    drain(layout, pipeline, counts, assembler);
    // Records past the extents, and a record the extents end inside of.
    while (assembler.number < layout.records) {
      assembler.take(nullptr, layout.record_bytes - assembler.filled);
    }
  }
  release_items(pipeline.requests[0].pieces);
  release_items(pipeline.requests[1].pieces);
  if (second != nullptr) platform_release_transfer_buffer(second);
  release_items(record);
  return ok;
}

void release_layout(MftLayout& layout) {
  release_items(layout.extents);
}
