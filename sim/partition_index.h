// The index of one partition of a cartridge: where each logical object (data block, filemark
// or setmark) lies in the image, so that locating and spacing cost O(log n) in the number of
// objects and never walk over blocks. An object whose entry in the image is damaged keeps its
// position, so that what follows it keeps its own; what it was is not known.
//
// The objects are held in chunks of kChunkObjects, each with the totals through its end (data
// bytes, filemarks, setmarks), so that counting and finding marks first picks a chunk from
// the totals and then looks inside one chunk. A chunk the image keeps (its index entries) is
// read from there when it is needed, and only the kCachedChunks last read or kept stay in
// memory besides those the image does not keep: an image with millions of objects opens
// without reading them, and a run over all of them holds a few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zrt::sim {

enum class ObjectKind : std::uint8_t { Data = 1, Filemark = 2, Setmark = 3, Damaged = 5 };

// Where a space operation ended and why.
enum class SpaceStop : std::uint8_t {
    None,      // the whole count was spaced
    Filemark,  // stopped by a filemark
    Setmark,   // stopped by a setmark (only while setmarks are reported)
    EndOfData,
    BeginningOfPartition,
    Damaged,  // stopped by a damaged object: forwards past it, backwards before it
};

struct SpaceOutcome {
    std::uint64_t position = 0;
    SpaceStop stop = SpaceStop::None;
    // The requested count minus the count actually spaced; negative when spacing backwards.
    std::int64_t residue = 0;
};

// One object: the offset of its entry in the image, its length (data blocks) and kind. In an
// image of format 5, a data block's is the offset of its payload, with the payload's checksum.
struct IndexRecord {
    std::uint64_t image_offset = 0;
    std::uint32_t length = 0;
    ObjectKind kind = ObjectKind::Damaged;
    std::uint64_t checksum = 0;
};

// What the objects through the end of a chunk add up to, from the partition's beginning.
struct ChunkTotals {
    std::uint64_t data_bytes = 0;
    std::uint64_t filemarks = 0;
    std::uint64_t setmarks = 0;

    bool operator==(const ChunkTotals&) const = default;
};

// Where the image keeps a chunk: the offset of its entry and the checksum of its records.
struct StoredChunk {
    std::uint64_t entry_offset = 0;
    std::uint64_t checksum = 0;
};

// What a directory's table says of a group of the chunks it lists: the checksum of their
// records and the totals through the last of them.
struct DirectoryGroup {
    std::uint64_t checksum = 0;
    ChunkTotals through;
};

// A group of a partition's chunks as a directory lists it, to be read and checked: where its
// records lie in the image and how many there are, what the table says of it, the totals
// before it and the objects of its last chunk.
struct ListedGroup {
    std::uint64_t directory = 0;  // the offset of the directory's entry
    std::uint64_t offset = 0;
    std::uint64_t chunks = 0;
    DirectoryGroup table;
    ChunkTotals before;
    std::uint64_t last_chunk_objects = 0;
};

// The chunks of a partition as the image's directory lists them, each as kRecordSize bytes,
// little-endian: the entry offset and checksum of the chunk, then its totals. The records are
// held in groups of kGroupChunks, each verified before it is used: a directory of the current
// format is opened from its table alone, and a group is read when one of its chunks is first
// needed, so that opening costs the same at any size; an older directory is verified whole
// and held from the start. Records are decoded only when asked, so that an image of millions
// of objects opens without decoding them into memory of its own.
class ChunkDirectory {
public:
    static constexpr std::size_t kRecordSize = 40;
    static constexpr std::uint64_t kGroupChunks = 1024;

    ChunkDirectory() = default;
    // `count` records from `at` in `bytes` (which the partitions of one directory share), held
    // from the start.
    ChunkDirectory(std::shared_ptr<const std::uint8_t[]> bytes, std::size_t at,
                   std::uint64_t count);
    // `count` records in the groups `groups` lists, the first lying at `records_offset` of the
    // image in the directory whose entry lies at `directory`, read when needed.
    ChunkDirectory(std::vector<DirectoryGroup> groups, std::uint64_t count, std::uint64_t directory,
                   std::uint64_t records_offset);

    std::uint64_t size() const { return count_; }
    std::uint64_t group_count() const { return held_.size(); }
    bool held(std::uint64_t group) const { return held_[group] != nullptr; }
    // The group to read, in a partition of `end_of_data` objects.
    ListedGroup listed(std::uint64_t group, std::uint64_t end_of_data) const;
    void hold(std::uint64_t group, std::shared_ptr<const std::uint8_t[]> records) const;
    // Totals through the group's last chunk, from the table when the records are not held.
    ChunkTotals group_totals(std::uint64_t group) const;
    // Of a chunk whose group is held.
    StoredChunk where(std::uint64_t chunk) const;
    ChunkTotals totals(std::uint64_t chunk) const;
    static void encode(std::span<std::uint8_t, kRecordSize> out, const StoredChunk& where,
                       const ChunkTotals& totals);

private:
    const std::uint8_t* record(std::uint64_t chunk) const {
        return held_[chunk / kGroupChunks].get() + (chunk % kGroupChunks) * kRecordSize;
    }

    std::vector<DirectoryGroup> groups_;  // empty when every group was held from the start
    mutable std::vector<std::shared_ptr<const std::uint8_t[]>> held_;
    std::uint64_t count_ = 0;
    std::uint64_t directory_ = 0;
    std::uint64_t records_offset_ = 0;
};

// Reads back the chunks an image keeps.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    // The records of `chunk` of `partition`, each checked against what the image stored;
    // false when they do not read back whole. Then the source may have rebuilt the index it
    // was asked for from the image's log, with every chunk in memory.
    virtual bool load_chunk(std::uint8_t partition, std::uint64_t chunk, const StoredChunk& stored,
                            std::uint64_t objects, std::vector<IndexRecord>& records) const = 0;
    // The records of a group of the chunks a directory lists, checked against its table; false
    // as for load_chunk().
    virtual bool load_group(const ListedGroup& group,
                            std::shared_ptr<const std::uint8_t[]>& records) const = 0;
    // How many times the source has rebuilt the indexes it serves.
    virtual std::uint64_t rebuilds() const = 0;
};

class PartitionIndex {
public:
    static constexpr std::uint64_t kChunkObjects = 8192;
    // Chunks the image keeps that stay in memory once read or kept (about 200 KiB each): a
    // space or a read that goes back and forth over a few reads none of them twice.
    static constexpr std::size_t kCachedChunks = 16;

    PartitionIndex() = default;
    // An index whose chunks the image keeps, read from `source` when first needed.
    static PartitionIndex stored(std::uint8_t partition, std::uint64_t end_of_data,
                                 ChunkDirectory chunks, const ChunkSource& source);
    // Where the chunks marked stored from now on are read back from when needed again: until
    // an index has a source, every chunk it holds stays in memory.
    void read_back_from(std::uint8_t partition, const ChunkSource& source);

    // The position of end of data: the number of objects recorded.
    std::uint64_t end_of_data() const { return end_of_data_; }
    // Bytes of the data blocks recorded before `position`.
    std::uint64_t data_bytes_before(std::uint64_t position) const;
    std::uint64_t data_bytes() const { return data_bytes_before(end_of_data()); }
    // Filemarks and setmarks recorded before `position`.
    std::uint64_t marks_before(std::uint64_t position) const;
    // Filemarks alone recorded before `position`: the number of the file it lies in.
    std::uint64_t filemarks_before(std::uint64_t position) const;

    ObjectKind kind(std::uint64_t position) const { return record(position).kind; }
    std::uint64_t image_offset(std::uint64_t position) const {
        return record(position).image_offset;
    }
    std::uint32_t length(std::uint64_t position) const { return record(position).length; }
    IndexRecord object(std::uint64_t position) const { return record(position); }

    // Forgets every object from `position` on: a write there makes it the new end of data.
    void truncate(std::uint64_t position);
    void append(ObjectKind kind, std::uint64_t image_offset, std::uint32_t length,
                std::uint64_t checksum = 0);

    // Damaged objects recorded before `position`.
    std::uint64_t damaged_before(std::uint64_t position) const;
    std::uint64_t damaged_count() const { return damaged_.size(); }
    const std::vector<std::uint64_t>& damaged_positions() const { return damaged_; }
    // The first damaged object at or after `position`, or end_of_data().
    std::uint64_t next_damaged(std::uint64_t position) const;

    // Space over `count` data blocks (negative: towards the beginning). Filemarks and damaged
    // objects always stop the movement, setmarks only when `report_setmarks`; unreported
    // setmarks are passed over without being counted.
    SpaceOutcome space_blocks(std::uint64_t from, std::int64_t count, bool report_setmarks) const;
    // Space over `count` filemarks; reported setmarks and damaged objects stop the movement.
    SpaceOutcome space_filemarks(std::uint64_t from, std::int64_t count,
                                 bool report_setmarks) const;

    // The chunks, for keeping them in the image.
    std::uint64_t chunk_count() const { return listed() ? directory_.size() : totals_.size(); }
    ChunkTotals totals_through(std::uint64_t chunk) const;
    // Whether the image keeps the chunk as it is now, and where.
    bool chunk_stored(std::uint64_t chunk) const { return stored_chunk(chunk).entry_offset != 0; }
    StoredChunk stored_chunk(std::uint64_t chunk) const;
    void mark_stored(std::uint64_t chunk, const StoredChunk& where);
    // The chunk's records, read from the image if need be; valid until another chunk is asked
    // for.
    std::span<const IndexRecord> chunk_records(std::uint64_t chunk) const;
    // The chunks whose records are in memory now.
    std::uint64_t chunks_in_memory() const;

private:
    // Offsets in a chunk of its marks, ascending.
    struct Marks {
        std::vector<std::uint32_t> filemarks;
        std::vector<std::uint32_t> setmarks;
    };
    // The records of a chunk in memory, and what follows from them.
    struct Chunk {
        std::vector<IndexRecord> records;
        // Data bytes from the chunk's beginning through each record.
        std::vector<std::uint64_t> data_end;
        Marks marks;
        // data_end and the marks follow the records. A chunk read from the image derives them
        // when first asked: a read through the tape never asks, and a cartridge of small blocks
        // has millions of records.
        bool derived = true;
    };

    enum class MarkKind : std::uint8_t { Filemark, Setmark };

    // The chunk with its records in memory; an empty one when they cannot be read.
    const Chunk& resident_chunk(std::uint64_t chunk) const;
    // The same with what follows from its records.
    const Chunk& derived_chunk(std::uint64_t chunk) const;
    Chunk& writable_chunk(std::uint64_t chunk);
    // Whether the chunks are still those the directory lists, and not yet in memory of this
    // index's own; a change to them first takes them there.
    bool listed() const { return directory_.size() != 0; }
    // Reads the group of the directory that lists `chunk` if it is not held yet; false when it
    // cannot be read, and then this index may have been rebuilt.
    bool hold_group_of(std::uint64_t chunk) const;
    bool rebuilt_since(std::uint64_t rebuilds) const {
        return source_ != nullptr && source_->rebuilds() != rebuilds;
    }
    std::uint64_t rebuilds_now() const { return source_ != nullptr ? source_->rebuilds() : 0; }
    void own_chunks();
    IndexRecord record(std::uint64_t position) const;
    // Runs a query again when reading a chunk for it made the source rebuild this index from
    // the log: the first answer may mix the two, the second is the rebuilt index's alone, and
    // a rebuilt index holds its chunks in memory (a source that failed one keeps no others).
    template <typename Query>
    auto asked_again_if_rebuilt(const Query& query) const {
        const ChunkSource* source = source_;
        const std::uint64_t rebuilds = source != nullptr ? source->rebuilds() : 0;
        auto answer = query();
        if (source != nullptr && source->rebuilds() != rebuilds) answer = query();
        return answer;
    }
    // Keeps a chunk whose records are in memory and that the image keeps among those cached,
    // letting the oldest go past kCachedChunks (their marks stay, within kKeptMarks); and
    // takes one out that is to change.
    void cache(std::uint64_t chunk) const;
    void uncache(std::uint64_t chunk) const;
    // The marks of a chunk, from those kept of it when its records are not in memory.
    const Marks& marks_of(std::uint64_t chunk) const;
    // The kind of the object that stops spacing at `position`: damaged, a filemark or else a
    // setmark, found without the chunk's records when its marks are kept.
    ObjectKind stop_kind(std::uint64_t position) const;
    SpaceOutcome space_blocks_once(std::uint64_t from, std::int64_t count,
                                   bool report_setmarks) const;
    SpaceOutcome space_filemarks_once(std::uint64_t from, std::int64_t count,
                                      bool report_setmarks) const;
    ChunkTotals totals_before(std::uint64_t chunk) const;
    static void derive(Chunk& chunk);

    // Marks of one kind before `position`, and the position of the one of rank `rank`.
    std::uint64_t marks_below(MarkKind kind, std::uint64_t position) const;
    std::uint64_t mark_total(MarkKind kind) const;
    std::uint64_t mark_at(MarkKind kind, std::uint64_t rank) const;
    std::optional<std::uint64_t> first_mark_at_or_after(MarkKind kind,
                                                        std::uint64_t position) const;
    std::optional<std::uint64_t> last_mark_before(MarkKind kind, std::uint64_t position) const;

    // Setmarks at positions [first, last).
    std::uint64_t setmarks_between(std::uint64_t first, std::uint64_t last) const;
    // Data blocks in [first, last), assuming no filemark and no reported setmark lies there.
    std::uint64_t blocks_between(std::uint64_t first, std::uint64_t last,
                                 bool report_setmarks) const;

    std::uint8_t partition_ = 0;
    const ChunkSource* source_ = nullptr;
    std::uint64_t end_of_data_ = 0;
    // Per chunk: the totals through its end, where the image keeps it (offset 0: it does not
    // keep the chunk as it is now), and its records once in memory. The first two are in
    // directory_ while listed(), and resident_ is sized when a chunk is first read.
    ChunkDirectory directory_;
    std::vector<ChunkTotals> totals_;
    std::vector<StoredChunk> where_;
    mutable std::vector<std::unique_ptr<Chunk>> resident_;
    // The chunks in memory that the image keeps and that can be read again, oldest first.
    mutable std::deque<std::uint64_t> cached_;
    // The marks of chunks let go, so that spacing over them reads nothing (a cartridge holds
    // far fewer marks than blocks); at most kKeptMarks of them.
    static constexpr std::uint64_t kKeptMarks = 1u << 20;
    mutable std::vector<std::unique_ptr<Marks>> kept_marks_;
    mutable std::uint64_t kept_mark_count_ = 0;
    mutable std::vector<std::uint64_t> damaged_;
};

}  // namespace zrt::sim
