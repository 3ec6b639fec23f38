// The cartridge image format, encoded and decoded: the header, the state slots, the entries of
// every format version, checkpoints, index chunks and the index directory. Bytes in, values
// out: nothing here opens, reads or writes a file, so that each decoder can be fuzzed on its
// own. sim/FORMAT.md describes the layout for a reader of one's own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/drive.h"
#include "sim/little_endian.h"
#include "sim/partition_index.h"
#include "sim/xxh3.h"

namespace zrt::sim {

// The newest format, which this drive writes.
inline constexpr std::uint32_t kImageFormatVersion = 5;

enum class PendingAttention : std::uint8_t {
    None = 0,
    MediumChanged = 1,  // 28/00
    PowerOn = 2,        // 29/00
};

// The drive's state, kept with the image between openings.
struct StoredDriveState {
    bool present = true;
    bool loaded = true;
    std::uint8_t partition = 0;
    std::uint64_t position = 0;
    std::uint32_t block_length = 0;
    bool compression = false;
    bool report_setmarks = false;
    bool removal_prevented = false;
    PendingAttention attention = PendingAttention::None;

    bool operator==(const StoredDriveState&) const = default;
};

// Random bytes made with a cartridge image: its drive's and its medium's serial numbers.
using CartridgeIdentity = std::array<std::uint8_t, 16>;

struct PartitionLayout {
    std::uint8_t count = 1;
    std::array<std::uint32_t, kMaximumPartitions> units{};  // capacity units per partition
};

namespace format {

inline constexpr std::array<std::uint8_t, 8> kImageMagic = {'Z', 'R', 'T', 'C',
                                                            'A', 'R', 'T', '\n'};
inline constexpr std::uint32_t kFirstFormatVersion = 1;
// The format before index entries: the same entries and slots, which it opens as they are.
inline constexpr std::uint32_t kUnindexedFormatVersion = 2;
// Entries of a 48-byte header each followed by its payload, index entries among them.
inline constexpr std::uint32_t kIndexedFormatVersion = 3;
// The last format whose index directory has no table of its groups: its directory read whole.
inline constexpr std::uint32_t kUngroupedDirectoryVersion = kIndexedFormatVersion;
// The entries of format 3, its directory followed by the table of its groups.
inline constexpr std::uint32_t kTabledDirectoryVersion = 4;
// The log in groups: a page of records, then the payloads, each big one on a page boundary.
inline constexpr std::uint32_t kGroupedFormatVersion = 5;
inline constexpr std::uint64_t kHeaderSize = 32;
inline constexpr std::uint64_t kHeaderCopyOffset = 256;
inline constexpr std::uint64_t kSlotOffset = 512;
inline constexpr std::uint64_t kSlotSpacing = 512;
inline constexpr std::uint64_t kSlotSize = 128;
inline constexpr std::uint64_t kFirstFormatSlotSize = 64;
inline constexpr std::uint64_t kLogStart = 4096;
inline constexpr std::uint32_t kEntryMagic = 0x32455A52;             // "RZE2" read little-endian
inline constexpr std::uint32_t kFirstFormatEntryMagic = 0x45545A52;  // "RZTE"
inline constexpr std::uint64_t kEntryHeaderSize = 48;
inline constexpr std::uint64_t kFirstFormatEntryHeaderSize = 32;

std::uint64_t checksum(std::span<const std::uint8_t> bytes);

// --- The header, at 0 and its copy at kHeaderCopyOffset.

struct ImageHeader {
    std::uint32_t version = kImageFormatVersion;
    std::uint32_t log_start = 0;
    std::uint32_t capacity_units = 0;
    std::uint8_t medium_type = 0;
};

std::array<std::uint8_t, kHeaderSize> encode_header(std::uint32_t capacity_units,
                                                    std::uint8_t medium_type,
                                                    std::uint32_t version = kImageFormatVersion);
// Whether the header's magic and checksum hold; it says nothing of its values.
bool header_verifies(std::span<const std::uint8_t> header);

// The header that verifies in the image's first page `head`: the first, else its copy (the
// first format kept none); none when neither does.
struct HeaderChoice {
    ImageHeader header;
    bool copy_used = false;
};
std::optional<HeaderChoice> choose_header(std::span<const std::uint8_t> head);

// --- The cartridge's identity, behind the header and behind its copy, in bytes that images
// made before it leave zero and that nothing else reads: magic, the identity, a checksum. Such
// an image takes one from its file and header, the same at every opening, and keeps it from
// the first time it is written.

inline constexpr std::uint64_t kIdentityOffset = 64;
inline constexpr std::uint64_t kIdentityCopyOffset = kHeaderCopyOffset + kIdentityOffset;
inline constexpr std::size_t kIdentityRecordSize = 32;

std::array<std::uint8_t, kIdentityRecordSize> encode_identity(const CartridgeIdentity& identity);
// The identity in `record` (kIdentityRecordSize bytes) when its magic and checksum hold.
std::optional<CartridgeIdentity> decode_identity(std::span<const std::uint8_t> record);
// The identity the image's first page `head` holds, or else its copy; none when neither verifies.
std::optional<CartridgeIdentity> choose_identity(std::span<const std::uint8_t> head);
// The identity of an image that holds none: of the file (its device and inode numbers) and its
// header.
CartridgeIdentity file_identity(std::uint64_t device, std::uint64_t inode,
                                std::span<const std::uint8_t> header);

// --- The state slots, A at kSlotOffset and B kSlotSpacing after it.

struct Slot {
    std::uint64_t sequence = 0;
    std::uint32_t epoch = 1;
    bool in_use = false;
    bool write_protected = false;
    PartitionLayout layout;
    std::uint64_t synced_log_end = kLogStart;
    std::uint64_t synced_entries = 0;
    std::array<std::uint64_t, kMaximumPartitions> synced_end_of_data{};
    // The index directory current at the durable end (0: none), and the log's end and entry
    // count after it; formats 3 to 5.
    std::uint64_t index_directory = 0;
    std::uint64_t index_log_end = 0;
    std::uint64_t index_entries = 0;
    // Per partition, the first data block a read found failing its check, as its position + 1
    // (0: none); formats 2 on, in bytes their first drives wrote as zeros.
    std::array<std::uint64_t, kMaximumPartitions> read_damage{};
    // Format 5: the generation every record written now carries; raised when the log is cut
    // back, so that records past the cut are never taken for a tail.
    std::uint32_t generation = 0;
    StoredDriveState drive;
};

// The first format's slot is the first 56 bytes of the current one, its checksum at 56.
std::array<std::uint8_t, kSlotSize> encode_slot(const Slot& slot,
                                                std::uint32_t version = kImageFormatVersion);
// The slot in `in` (kSlotSize bytes) when its checksum holds and its values make sense for a
// cartridge of at most `capacity_units`.
std::optional<Slot> decode_slot(std::span<const std::uint8_t> in, std::uint32_t capacity_units,
                                std::uint32_t version);

// The valid state slot with the higher sequence, which slots are valid and which hold only
// zeros, read from the image's first page `head` as slots of `version`.
struct SlotChoice {
    std::optional<Slot> current;
    std::array<bool, 2> valid{};
    std::array<bool, 2> blank{};
};
SlotChoice choose_slot(std::span<const std::uint8_t> head, std::uint32_t capacity_units,
                       std::uint32_t version);

// --- The log's entries.

// Erase and checkpoint entries hold no object. A checkpoint states each partition's end of
// data after the entries before it: written before the first entry that follows damage, it
// tells later openings what the damaged stretch held, as the state slot does at the durable
// end.
enum class EntryKind : std::uint8_t {
    Data = 1,
    Filemark = 2,
    Setmark = 3,
    Erase = 4,
    Checkpoint = 5,
    // Index entries take the number of the entry that follows them without using it up, so
    // that one lost to damage is never counted as a lost object.
    IndexChunk = 6,  // position: the chunk's number in its partition
    IndexDirectory = 7,
};
static_assert(static_cast<std::uint8_t>(EntryKind::Data) ==
                  static_cast<std::uint8_t>(ObjectKind::Data) &&
              static_cast<std::uint8_t>(EntryKind::Filemark) ==
                  static_cast<std::uint8_t>(ObjectKind::Filemark) &&
              static_cast<std::uint8_t>(EntryKind::Setmark) ==
                  static_cast<std::uint8_t>(ObjectKind::Setmark));

inline constexpr std::uint32_t kCheckpointLength = 8 * kMaximumPartitions;
// Index entries: each record of a chunk is the entry offset, length and kind of one object.
inline constexpr std::uint64_t kChunkObjects = PartitionIndex::kChunkObjects;
inline constexpr std::uint32_t kIndexRecordSize = 16;
// Format 5 adds the payload's checksum, so that a block is read with no record read first.
inline constexpr std::uint32_t kGroupedIndexRecordSize = 24;
// The directory: objects per chunk, the partition count, each partition's end of data and
// chunk count, then per chunk its entry offset, checksum and totals through its end.
inline constexpr std::uint32_t kDirectoryHeadSize = 8 + 16 * kMaximumPartitions;
inline constexpr std::uint32_t kDirectoryChunkSize = ChunkDirectory::kRecordSize;
// After the chunks, the current format's directory has a table of them in groups: per group its
// records' checksum and the totals through its last chunk, then the checksum of the head and
// the table, so that an opening reads only those and a group when it is needed.
inline constexpr std::uint64_t kDirectoryGroupChunks = ChunkDirectory::kGroupChunks;
inline constexpr std::uint32_t kDirectoryGroupSize = 32;
// A directory past this is not written (about 2^30 objects): such an image opens by the scan.
inline constexpr std::uint32_t kMaximumDirectoryLength = 8u << 20;

struct EntryHeader {
    EntryKind kind = EntryKind::Data;
    std::uint8_t partition = 0;
    std::uint32_t epoch = 0;
    std::uint32_t length = 0;
    std::uint64_t position = 0;
    std::uint64_t number = 0;            // unnumbered in the first format
    std::uint64_t payload_checksum = 0;  // the first format: over header and payload
};

inline bool holds_object(EntryKind kind) {
    return kind == EntryKind::Data || kind == EntryKind::Filemark || kind == EntryKind::Setmark;
}

inline bool is_index(EntryKind kind) {
    return kind == EntryKind::IndexChunk || kind == EntryKind::IndexDirectory;
}

inline bool valid_length(EntryKind kind, std::uint32_t length) {
    switch (kind) {
    case EntryKind::Data:
        return length <= kMaximumBlockLength;
    case EntryKind::Checkpoint:
        return length == kCheckpointLength;
    case EntryKind::IndexChunk:
        // Of whole records, 16 or 24 bytes each by the format (valid_entry_length()).
        return length > 0 && length % 8 == 0 && length <= kChunkObjects * kGroupedIndexRecordSize;
    case EntryKind::IndexDirectory:
        // The chunks' records, and the table's, are whole multiples of 8 bytes.
        return length >= kDirectoryHeadSize && length <= kMaximumDirectoryLength && length % 8 == 0;
    default:
        return length == 0;
    }
}

// The same for an entry of an image of `version`, whose index chunks hold records of its size.
inline bool valid_entry_length(EntryKind kind, std::uint32_t length, std::uint32_t version) {
    const std::uint32_t record = version >= kGroupedFormatVersion ? 24 : 16;
    return valid_length(kind, length) &&
           (kind != EntryKind::IndexChunk ||
            (length % record == 0 && length <= kChunkObjects * record));
}

// Entry header: magic, kind, partition, 0, epoch, length, position, number, payload
// checksum, then the header's own checksum, seeded with its offset in the image so that a
// header copied into a payload (an image backed up onto a cartridge) is not taken for one.
inline constexpr std::size_t kHeaderChecksumAt = 40;

// Writes the kEntryHeaderSize bytes of `entry`'s header, of `payload`, at `offset` of the
// image; `entry.payload_checksum` is not used (the payload's is written).
void encode_entry(std::span<std::uint8_t> out, const EntryHeader& entry,
                  std::span<const std::uint8_t> payload, std::uint64_t offset);
// Whether the header verifies at `offset`; its fields land in `entry`.
bool decode_entry(std::span<const std::uint8_t> in, std::uint64_t offset, EntryHeader& entry);

// The first format: magic, kind, partition, 0, epoch, length, position, and one checksum
// over the first 24 bytes and the payload.
inline constexpr std::size_t kFirstFormatChecksumAt = 24;

std::uint64_t first_format_checksum(std::span<const std::uint8_t> header,
                                    std::span<const std::uint8_t> payload);
// Whether the first-format header in `in` holds sound values; its fields land in `entry`. Only
// its checksum with the payload (first_format_checksum()) shows it whole.
bool decode_first_format_entry(std::span<const std::uint8_t> in, EntryHeader& entry);

// Whether the entry at `offset` of an image of `version`, of this header and payload,
// verifies and records the object of `kind` at `position` of `partition` in `epoch`. In line:
// a run of small blocks checks one header per block.
inline bool entry_holds(std::uint32_t version, std::uint32_t epoch,
                        std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
                        std::uint64_t offset, ObjectKind kind, std::uint8_t partition,
                        std::uint64_t position) {
    if (version == kFirstFormatVersion) {
        EntryHeader entry;
        return decode_first_format_entry(header, entry) &&
               first_format_checksum(header, payload) == entry.payload_checksum &&
               entry.kind == static_cast<EntryKind>(kind) && entry.partition == partition &&
               entry.epoch == epoch && entry.position == position && entry.length == payload.size();
    }
    // What decode_entry() checks and the fields compared, read in place. An object's kinds are
    // numbered as their entries'.
    const std::uint64_t length = payload.size();
    const auto entry_kind = static_cast<EntryKind>(kind);
    return holds_object(entry_kind) && length <= kMaximumBlockLength &&
           valid_length(entry_kind, static_cast<std::uint32_t>(length)) &&
           get<std::uint32_t>(header, 0) == kEntryMagic &&
           get<std::uint8_t>(header, 4) == static_cast<std::uint8_t>(kind) &&
           get<std::uint8_t>(header, 5) == partition && get<std::uint16_t>(header, 6) == 0 &&
           get<std::uint32_t>(header, 8) == epoch && get<std::uint32_t>(header, 12) == length &&
           get<std::uint64_t>(header, 16) == position &&
           get<std::uint64_t>(header, kHeaderChecksumAt) ==
               xxh3(header.first(kHeaderChecksumAt), offset) &&
           get<std::uint64_t>(header, 32) == checksum(payload);
}

// A checkpoint's payload: each partition's end of data.
std::array<std::uint8_t, kCheckpointLength> encode_checkpoint(
    const std::array<std::uint64_t, kMaximumPartitions>& ends);
std::array<std::uint64_t, kMaximumPartitions> decode_checkpoint(
    std::span<const std::uint8_t> payload);

// --- Index entries.

inline std::uint32_t index_record_size(std::uint32_t version) {
    return version >= kGroupedFormatVersion ? kGroupedIndexRecordSize : kIndexRecordSize;
}
// A chunk's payload: index_record_size(version) bytes per object.
std::vector<std::uint8_t> encode_chunk_records(std::span<const IndexRecord> records,
                                               std::uint32_t version);
// Decodes the records of a chunk's payload of an image of `version`, adding what they hold to
// `totals`; false when a record is not an object's that lies whole before `bound` (formats 3
// and 4: the chunk's entry; format 5: the chunk's payload).
bool decode_chunk_records(std::span<const std::uint8_t> payload, std::uint64_t bound,
                          std::vector<IndexRecord>& records, ChunkTotals& totals,
                          std::uint32_t version);

// What a directory's head says of each partition: its end of data and its chunk count.
struct DirectoryHead {
    std::array<std::uint64_t, kMaximumPartitions> ends{};
    std::array<std::uint64_t, kMaximumPartitions> counts{};
};
// The groups of each partition a directory's table lists.
struct DirectoryTable {
    std::array<std::vector<DirectoryGroup>, kMaximumPartitions> groups;
};
// The groups `chunks` chunks make.
std::uint64_t directory_groups(std::uint64_t chunks);
// The length of the table of a directory of the current format with this head.
std::uint64_t directory_table_length(const DirectoryHead& head);
// The head of a directory of format `version` for `partitions` partitions whose payload is
// `length` bytes, from its first kDirectoryHeadSize bytes, when its counts follow from its ends
// of data and the length from its counts.
std::optional<DirectoryHead> decode_directory_head(std::span<const std::uint8_t> head,
                                                   std::uint8_t partitions, std::uint64_t length,
                                                   std::uint32_t version);
// The table of a directory of the current format (the bytes after its chunks) when its
// checksum, over the head's bytes and the table, holds and its totals grow as the objects of
// each group allow.
std::optional<DirectoryTable> decode_directory_table(std::span<const std::uint8_t> head_bytes,
                                                     std::span<const std::uint8_t> table,
                                                     const DirectoryHead& head,
                                                     std::uint8_t partitions);
// Whether the records of a group a directory lists hold what its table says and hold
// together: each listed chunk's entry lies whole between the log's start and the directory,
// its data bytes do not shrink and its marks grow by no more than it holds objects. A
// directory of format 5 lists the chunks' records, those of format 4 their entries.
bool directory_group_holds(std::span<const std::uint8_t> records, const ListedGroup& group,
                           std::uint32_t version);
// The head of the directory payload `directory` of format `version`, written at
// `directory_offset` for `partitions` partitions, when it, its table and every chunk it lists
// hold together. The chunks of partition p are listed from kDirectoryHeadSize + (the chunks
// before it) * kDirectoryChunkSize; the table follows them.
std::optional<DirectoryHead> decode_directory(std::span<const std::uint8_t> directory,
                                              std::uint8_t partitions,
                                              std::uint64_t directory_offset,
                                              std::uint32_t version = kImageFormatVersion);

// The index entries that keep `indexes` in an image: the chunks the image does not keep as they
// are now, in the order the directory lists them (none when the directory would be too long),
// then the directory once each of those has its place. They use up no entry number.
struct ChunkBody {
    std::uint8_t partition = 0;
    std::uint64_t chunk = 0;
    std::vector<std::uint8_t> records;
};
std::optional<std::vector<ChunkBody>> chunks_to_store(std::span<const PartitionIndex> indexes,
                                                      std::uint32_t version);
// The same for the first `most` full chunks of `index` (of `partition`) that the image does
// not keep, so that their records can leave memory as soon as they fill: none when every full
// chunk is kept.
std::vector<ChunkBody> full_chunks_to_store(const PartitionIndex& index, std::uint8_t partition,
                                            std::uint64_t most, std::uint32_t version);
// The directory of `indexes`, with the table of its groups, once the image keeps each chunk
// but those in `fresh`, which it keeps at the places given, in the order listed.
std::vector<std::uint8_t> encode_directory(std::span<const PartitionIndex> indexes,
                                           std::span<const StoredChunk> fresh);

// --- Format 5: the log in groups.
//
// A group starts on a page boundary with its record pages (1 to kMaximumRecordPages, as many
// as the writer set aside when it opened the group), kRecordsPerPage records each, in entry
// order; then its payloads, packed in record order, each of at least a page starting on a page
// boundary. The group ends at the page boundary after its last payload (at least after its
// record pages), where the next one starts. Record slots never used hold zeros, and a record
// once written never changes: the writer adds the records of each write to their page after its
// payloads, so that a torn page write can only lose the records being added. Each record says
// how many record pages its group has and which of them it lies in.

inline constexpr std::uint64_t kPageSize = 4096;
inline constexpr std::uint64_t kRecordSize = 64;
inline constexpr std::uint64_t kRecordsPerPage = kPageSize / kRecordSize;
inline constexpr std::uint64_t kMaximumRecordPages = 16;
inline constexpr std::uint16_t kRecordMagic = 0x3452;  // "R4" read little-endian
inline constexpr std::size_t kRecordChecksumAt = 56;
// A writer closes a group before its payloads pass this (a single block may take it past).
inline constexpr std::uint64_t kGroupPayloadBound = 4u << 20;

inline constexpr std::uint64_t page_ceiling(std::uint64_t offset) {
    return (offset + kPageSize - 1) / kPageSize * kPageSize;
}

// Where a payload of `length` bytes goes when the previous one ends at `cursor`.
inline constexpr std::uint64_t payload_place(std::uint64_t cursor, std::uint64_t length) {
    return length >= kPageSize ? page_ceiling(cursor) : cursor;
}

struct GroupRecord {
    EntryHeader entry;  // its payload_checksum is the payload's
    std::uint32_t generation = 0;
    std::uint64_t payload_offset = 0;  // for an entry without payload, where one would go
    std::uint16_t record_pages = 1;    // of its group
    std::uint16_t page = 0;            // the record page it lies in, from 0

    // Where its group starts when it lies at `offset`, and where its payloads start.
    std::uint64_t group_start(std::uint64_t offset) const {
        return (offset / kPageSize - page) * kPageSize;
    }
    std::uint64_t payloads_start(std::uint64_t offset) const {
        return group_start(offset) + record_pages * kPageSize;
    }
    // Where the group ends if this is its last record.
    std::uint64_t group_end() const { return page_ceiling(payload_offset + entry.length); }
};

// Magic, kind, partition, epoch, generation, length, position, number, payload offset, payload
// checksum, record pages, page, zeros, then the record's checksum seeded with its own offset in
// the file.
void encode_record(std::span<std::uint8_t> out, const GroupRecord& record, std::uint64_t offset);
// Whether the record verifies at `offset` and holds values that make sense there.
bool decode_record(std::span<const std::uint8_t> in, std::uint64_t offset, GroupRecord& record);
// A record slot never written: all zeros.
bool record_blank(std::span<const std::uint8_t> in);

}  // namespace format
}  // namespace zrt::sim
