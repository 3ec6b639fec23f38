/*
 * Answers where the objects, filemarks, setmarks and damage of a partition lie, and works out
 * spacing over them, from records grouped in fixed-size chunks. A chunk's records are loaded
 * through a source when asked for; running totals per chunk lead a question about a position or a
 * rank to one chunk, whose own lists settle it. Damaged positions stand apart, in one sorted list
 * for the partition. A change first turns the stored directory into vectors this index owns.
 * Loading may rebuild this very index, so the queries that load are wrapped to be asked again.
 */
#include "sim/partition_index.h"

#include <algorithm>
#include <optional>

#include "sim/little_endian.h"

namespace zrt::sim {
namespace {

using Positions = std::vector<std::uint64_t>;

// Here and in the searches below the list must be in ascending order. The position itself is not
// counted: of marks at 3 and 7, one lies below 7.
std::uint64_t count_below(const Positions& marks, std::uint64_t position) {
    return static_cast<std::uint64_t>(std::lower_bound(marks.begin(), marks.end(), position) -
                                      marks.begin());
}

std::optional<std::uint64_t> first_at_or_after(const Positions& marks, std::uint64_t position) {
    const auto it = std::lower_bound(marks.begin(), marks.end(), position);
    if (it == marks.end()) return std::nullopt;
    return *it;
}

// Strictly before: with marks at 3 and 7, position 7 gives 3, and position 3 gives nothing.
std::optional<std::uint64_t> last_before(const Positions& marks, std::uint64_t position) {
    const auto it = std::lower_bound(marks.begin(), marks.end(), position);
    if (it == marks.begin()) return std::nullopt;
    return *(it - 1);
}

// An empty side means no candidate. Comparing the optionals themselves would not do, since an
// empty one orders before any value and would win as the earliest.
std::optional<std::uint64_t> earliest(std::optional<std::uint64_t> a,
                                      std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::optional<std::uint64_t> latest(std::optional<std::uint64_t> a,
                                    std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

SpaceStop stop_at(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Filemark:
        return SpaceStop::Filemark;
    case ObjectKind::Setmark:
        return SpaceStop::Setmark;
    default:
        return SpaceStop::Damaged;
    }
}

}  // namespace

namespace {

// Chunk c covers the positions from c * kChunk up to, but not including, (c + 1) * kChunk; the
// last chunk may be shorter.
constexpr std::uint64_t kChunk = PartitionIndex::kChunkObjects;

// What an object reads as whose chunk could not be read back.
constexpr IndexRecord kLostRecord{0, 0, ObjectKind::Damaged};

}  // namespace

// The form whose records are all in memory. Each group's pointer shares ownership of the whole
// buffer while pointing at its own first record, so the buffer lives as long as one of them does.
// It must hold `count` records from `at` on. The table of groups stays empty, which is how
// group_totals() tells this form from the other.
ChunkDirectory::ChunkDirectory(std::shared_ptr<const std::uint8_t[]> bytes, std::size_t at,
                               std::uint64_t count)
    : count_(count) {
    for (std::uint64_t first = 0; first < count; first += kGroupChunks) {
        // Each group shares the one buffer.
        held_.emplace_back(bytes, bytes.get() + at + first * kRecordSize);
    }
}

// The form that knows only a table of groups: their records start out absent, one null pointer per
// group, and come in through hold().
ChunkDirectory::ChunkDirectory(std::vector<DirectoryGroup> groups, std::uint64_t count,
                               std::uint64_t directory, std::uint64_t records_offset)
    : groups_(std::move(groups)),
      held_(groups_.size()),
      count_(count),
      directory_(directory),
      records_offset_(records_offset) {}

// What a source needs to read one group's records and check them: their place, their number, and
// the running totals before and through the group. The last field is the number of objects in the
// group's last chunk. If a chunk were 100 objects, an end of data of 250 would leave 50 for chunk
// 2; the inner minimum keeps the subtraction from wrapping when the end lies before that chunk.
ListedGroup ChunkDirectory::listed(std::uint64_t group, std::uint64_t end_of_data) const {
    const std::uint64_t first = group * kGroupChunks;
    // The last group may be short. The group must exist, or this subtraction wraps.
    const std::uint64_t chunks = std::min(kGroupChunks, count_ - first);
    const std::uint64_t last = first + chunks - 1;
    return {directory_,
            records_offset_ + first * kRecordSize,
            chunks,
            groups_[group],
            group == 0 ? ChunkTotals{} : groups_[group - 1].through,
            std::min(kChunk, end_of_data - std::min(end_of_data, last * kChunk))};
}

// Const because it only fills in what the directory already lists; no answer changes by it.
void ChunkDirectory::hold(std::uint64_t group,
                          std::shared_ptr<const std::uint8_t[]> records) const {
    held_[group] = std::move(records);
}

// Running totals from the partition's start through the group's last chunk. Without a table they
// are read from that chunk's record, the minimum picking the directory's last chunk when the group
// is short.
ChunkTotals ChunkDirectory::group_totals(std::uint64_t group) const {
    if (!groups_.empty()) return groups_[group].through;
    return totals(std::min(count_, (group + 1) * kGroupChunks) - 1);
}

// Reads the record in memory, so the chunk's group must be held: PartitionIndex asks only after
// hold_group_of() succeeded or held() said so. The same goes for totals().
StoredChunk ChunkDirectory::where(std::uint64_t chunk) const {
    const std::span<const std::uint8_t> at(record(chunk), kRecordSize);
    return {get<std::uint64_t>(at, 0), get<std::uint64_t>(at, 8)};
}

ChunkTotals ChunkDirectory::totals(std::uint64_t chunk) const {
    const std::span<const std::uint8_t> at(record(chunk), kRecordSize);
    return {get<std::uint64_t>(at, 16), get<std::uint64_t>(at, 24), get<std::uint64_t>(at, 32)};
}

// The layout where() and totals() read back: five little-endian fields of 8 bytes each, at 0, 8,
// 16, 24 and 32. The totals must be running ones, through the end of this chunk, since the
// searches subtract and compare them as such.
void ChunkDirectory::encode(std::span<std::uint8_t, kRecordSize> out, const StoredChunk& where,
                            const ChunkTotals& totals) {
    put<std::uint64_t>(out, 0, where.entry_offset);
    put<std::uint64_t>(out, 8, where.checksum);
    put<std::uint64_t>(out, 16, totals.data_bytes);
    put<std::uint64_t>(out, 24, totals.filemarks);
    put<std::uint64_t>(out, 32, totals.setmarks);
}

// Loads nothing: chunks come in as they are asked for. Only the address of `source` is kept, so it
// must outlive the index or be replaced through read_back_from().
PartitionIndex PartitionIndex::stored(std::uint8_t partition, std::uint64_t end_of_data,
                                      ChunkDirectory chunks, const ChunkSource& source) {
    PartitionIndex index;
    index.partition_ = partition;
    index.source_ = &source;
    index.end_of_data_ = end_of_data;
    index.directory_ = std::move(chunks);
    return index;
}

// Naming the same source again changes nothing, so chunks already queued to leave memory are not
// queued twice.
void PartitionIndex::read_back_from(std::uint8_t partition, const ChunkSource& source) {
    if (source_ == &source) return;
    partition_ = partition;
    source_ = &source;
    // What was kept before there was a source can leave memory now.
    for (std::uint64_t c = 0; c < resident_.size(); ++c) {
        // An entry offset of 0 means the image does not keep the chunk. Memory then has the only
        // copy, and it must not be queued.
        if (resident_[c] && stored_chunk(c).entry_offset != 0) cache(c);
    }
}

// Queues a chunk that can be read back, and drops the oldest ones beyond kCachedChunks. The order
// is that of queueing, not of last use. A dropped chunk is destroyed here, so a reference to a
// chunk holds only until further ones are loaded.
void PartitionIndex::cache(std::uint64_t chunk) const {
    if (source_ == nullptr) return;
    cached_.push_back(chunk);
    while (cached_.size() > kCachedChunks) {
        const std::uint64_t oldest = cached_.front();
        cached_.pop_front();
        std::unique_ptr<Chunk> leaving = std::move(resident_[oldest]);
        if (kept_marks_.size() < resident_.size()) kept_marks_.resize(resident_.size());
        // Counted before the lists are moved away below, which would leave them empty.
        const std::uint64_t marks =
            leaving->marks.filemarks.size() + leaving->marks.setmarks.size();
        // The marks of a leaving chunk are kept, within a limit for the whole index, so that mark
        // searches need not read it again. Only a derived chunk has its lists filled; an underived
        // one would be kept as having no marks.
        if (leaving->derived && !kept_marks_[oldest] && kept_mark_count_ + marks <= kKeptMarks) {
            kept_marks_[oldest] = std::make_unique<Marks>(std::move(leaving->marks));
            kept_mark_count_ += marks;
        }
    }
}

// Lists left behind by a chunk that went out of memory serve as well as the chunk itself, because
// writable_chunk() discards them before a change. Otherwise the chunk is loaded and derived.
const PartitionIndex::Marks& PartitionIndex::marks_of(std::uint64_t chunk) const {
    const bool resident = chunk < resident_.size() && resident_[chunk];
    if (!resident && chunk < kept_marks_.size() && kept_marks_[chunk]) return *kept_marks_[chunk];
    return derived_chunk(chunk).marks;
}

// For a position already found to be a stop. Damage is looked up first, as the mark lists do not
// show it; what is then no filemark is taken for a setmark, so a data block's position must not be
// passed.
ObjectKind PartitionIndex::stop_kind(std::uint64_t position) const {
    if (std::binary_search(damaged_.begin(), damaged_.end(), position)) return ObjectKind::Damaged;
    const std::vector<std::uint32_t>& filemarks = marks_of(position / kChunk).filemarks;
    const auto local = static_cast<std::uint32_t>(position % kChunk);
    return std::binary_search(filemarks.begin(), filemarks.end(), local) ? ObjectKind::Filemark
                                                                         : ObjectKind::Setmark;
}

// Taken from the queue, a chunk stays in memory until it is queued again. A chunk about to change
// needs this, as the image's copy will no longer match it.
void PartitionIndex::uncache(std::uint64_t chunk) const {
    const auto at = std::find(cached_.begin(), cached_.end(), chunk);
    if (at != cached_.end()) cached_.erase(at);
}

std::uint64_t PartitionIndex::chunks_in_memory() const {
    return static_cast<std::uint64_t>(std::count_if(resident_.begin(), resident_.end(),
                                                    [](const auto& c) { return c != nullptr; }));
}

// Makes sure the records of the chunk's group are in memory. False means there is no source, the
// group did not read back, or the index was rebuilt while it was being read; callers must then not
// touch the directory's records.
bool PartitionIndex::hold_group_of(std::uint64_t chunk) const {
    const std::uint64_t group = chunk / ChunkDirectory::kGroupChunks;
    if (directory_.held(group)) return true;
    std::shared_ptr<const std::uint8_t[]> records;
    const std::uint64_t rebuilds = rebuilds_now();
    const bool read =
        source_ != nullptr && source_->load_group(directory_.listed(group, end_of_data_), records);
    // After a rebuild the records just read belong to the directory that was replaced, and must
    // not be put into the present one.
    if (!read || rebuilt_since(rebuilds)) return false;
    directory_.hold(group, std::move(records));
    return true;
}

// Running totals from the partition's start through the end of `chunk`, which must exist; from
// this index's own vector, or from the directory while that is still in use.
ChunkTotals PartitionIndex::totals_through(std::uint64_t chunk) const {
    if (!listed()) return totals_[chunk];
    const std::uint64_t group = chunk / ChunkDirectory::kGroupChunks;
    // Through a group's last chunk the table says, without the group's records.
    if (chunk + 1 == std::min(directory_.size(), (group + 1) * ChunkDirectory::kGroupChunks)) {
        return directory_.group_totals(group);
    }
    // Zeros when the records cannot be had. If a rebuild was the cause, the wrapped query above
    // this call is asked again and does not use them.
    if (!hold_group_of(chunk)) return {};
    return directory_.totals(chunk);
}

StoredChunk PartitionIndex::stored_chunk(std::uint64_t chunk) const {
    if (!listed()) return where_[chunk];
    if (!hold_group_of(chunk)) return {};
    return directory_.where(chunk);
}

// Replaces the read-only directory by vectors that can be changed, and does nothing once that is
// done. It goes in two passes: loading a group may rebuild the index, so all groups are loaded
// before the vectors are touched, and the copying loop loads nothing.
void PartitionIndex::own_chunks() {
    if (!listed()) return;
    const std::uint64_t count = directory_.size();
    const std::uint64_t rebuilds = rebuilds_now();
    for (std::uint64_t c = 0; c < count; c += ChunkDirectory::kGroupChunks) {
        // Rebuilt meanwhile, this index holds chunks of its own.
        if (!hold_group_of(c) && rebuilt_since(rebuilds)) return;
    }
    totals_.clear();
    where_.clear();
    totals_.reserve(count);
    where_.reserve(count);
    for (std::uint64_t c = 0; c < count; ++c) {
        // A group that does not read back (while the opening replays the log, which it then
        // reads whole) lists no chunk kept.
        const bool held = directory_.held(c / ChunkDirectory::kGroupChunks);
        totals_.push_back(held ? directory_.totals(c) : ChunkTotals{});
        where_.push_back(held ? directory_.where(c) : StoredChunk{});
    }
    // Resizing moves only the pointers: chunks already in memory keep their addresses.
    resident_.resize(count);
    directory_ = {};
}

// Works out what the records imply: the data bytes through each record, and the marks' places
// counted from the chunk's start. A block of 10 bytes, a filemark and a block of 5 give data_end
// 10, 10, 15 and a filemark at 1. The mark lists come out sorted, as the searches need.
void PartitionIndex::derive(Chunk& chunk) {
    chunk.data_end.clear();
    chunk.marks.filemarks.clear();
    chunk.marks.setmarks.clear();
    chunk.data_end.reserve(chunk.records.size());
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < chunk.records.size(); ++i) {
        const IndexRecord& record = chunk.records[i];
        if (record.kind == ObjectKind::Data) bytes += record.length;
        if (record.kind == ObjectKind::Filemark)
            chunk.marks.filemarks.push_back(static_cast<std::uint32_t>(i));
        if (record.kind == ObjectKind::Setmark)
            chunk.marks.setmarks.push_back(static_cast<std::uint32_t>(i));
        chunk.data_end.push_back(bytes);
    }
    chunk.derived = true;
}

// The chunk from memory, else loaded and kept there. A chunk past the end gives the shared empty
// one, which derived_chunk() relies on to read as derived.
const PartitionIndex::Chunk& PartitionIndex::resident_chunk(std::uint64_t chunk) const {
    static const Chunk kNoChunk;
    if (chunk >= chunk_count()) return kNoChunk;
    if (chunk < resident_.size() && resident_[chunk]) return *resident_[chunk];
    const std::uint64_t first = chunk * kChunk;
    const std::uint64_t objects = std::min(kChunk, end_of_data_ - first);
    auto loaded = std::make_unique<Chunk>();
    // The source may rebuild this very index when the chunk (or the group of the directory
    // that lists it) does not read back: what it is given is a copy, not a part of this index.
    const std::uint64_t rebuilds = rebuilds_now();
    const StoredChunk where = stored_chunk(chunk);
    if (rebuilt_since(rebuilds)) {
        // The rebuilt index holds its chunks in memory.
        return chunk < resident_.size() && resident_[chunk] ? *resident_[chunk] : kNoChunk;
    }
    const bool read_back = source_ != nullptr &&
                           source_->load_chunk(partition_, chunk, where, objects, loaded->records);
    // The load itself may have rebuilt the index, so the number of chunks, the size of the vector
    // and this very slot are looked at anew. A chunk put there meanwhile takes precedence over the
    // one just read.
    if (chunk >= chunk_count()) return kNoChunk;
    if (resident_.size() < chunk_count()) resident_.resize(chunk_count());
    if (resident_[chunk]) return *resident_[chunk];
    if (!read_back) {
        // Nothing better is known: each object of the chunk is a damaged one.
        loaded->records.assign(objects, kLostRecord);
        // The damaged positions already listed within the chunk are replaced by the whole run,
        // which keeps the list sorted and free of duplicates. For a chunk covering 100 to 199 with
        // 150 already listed, 150 is erased and 100 to 199 go in at the same place.
        const auto from = std::lower_bound(damaged_.begin(), damaged_.end(), first);
        const auto to = std::lower_bound(from, damaged_.end(), first + objects);
        const auto at = damaged_.erase(from, to);
        std::vector<std::uint64_t> lost(objects);
        for (std::uint64_t i = 0; i < objects; ++i) lost[i] = first + i;
        damaged_.insert(at, lost.begin(), lost.end());
    }
    // The byte ends and mark lists are left until derived_chunk() is asked for them; reading a
    // single record needs neither.
    loaded->derived = false;
    resident_[chunk] = std::move(loaded);
    // One that did not read back is not read again: it stays, as what is known of it.
    if (read_back) cache(chunk);
    // Still in memory after cache(), which drops from the front of the queue while this chunk was
    // added at the back.
    return *resident_[chunk];
}

// Derives at the first need; the result then stays with the chunk while it is in memory.
const PartitionIndex::Chunk& PartitionIndex::derived_chunk(std::uint64_t chunk) const {
    const Chunk& resident = resident_chunk(chunk);
    if (resident.derived) return resident;
    Chunk& filled = *resident_[chunk];  // only a resident chunk is ever underived
    derive(filled);
    return filled;
}

// Readies an existing chunk for a change. It is loaded first, while its place in the image is
// still known; then that place, its turn in the queue and its kept marks are dropped, since none
// of them would match the changed records. The caller brings totals_ up to date itself, as
// append() and truncate() do.
PartitionIndex::Chunk& PartitionIndex::writable_chunk(std::uint64_t chunk) {
    static_cast<void>(derived_chunk(chunk));
    own_chunks();
    where_[chunk] = {};
    uncache(chunk);
    if (chunk < kept_marks_.size() && kept_marks_[chunk]) {
        kept_mark_count_ -=
            kept_marks_[chunk]->filemarks.size() + kept_marks_[chunk]->setmarks.size();
        kept_marks_[chunk].reset();
    }
    return *resident_[chunk];
}

// The span points into the chunk's own memory: it holds only until the chunk changes or leaves
// memory.
std::span<const IndexRecord> PartitionIndex::chunk_records(std::uint64_t chunk) const {
    return asked_again_if_rebuilt(
        [&] { return std::span<const IndexRecord>(resident_chunk(chunk).records); });
}

// Notes where the image now keeps the chunk, which may leave memory from then on. It is taken out
// of the queue before being queued anew, so that it stands there once.
void PartitionIndex::mark_stored(std::uint64_t chunk, const StoredChunk& where) {
    own_chunks();
    where_[chunk] = where;
    uncache(chunk);
    // Only a chunk the image keeps can be read again.
    if (resident_[chunk] && where.entry_offset != 0) cache(chunk);
}

// A position at or past the end of data reads as a damaged object, as its chunk is empty or too
// short.
IndexRecord PartitionIndex::record(std::uint64_t position) const {
    return asked_again_if_rebuilt([&] {
        const Chunk& chunk = resident_chunk(position / kChunk);
        const std::uint64_t local = position % kChunk;
        return local < chunk.records.size() ? chunk.records[local] : kLostRecord;
    });
}

// Chunk 0 has nothing before it, and a number past the last chunk gives the totals of the whole
// partition.
ChunkTotals PartitionIndex::totals_before(std::uint64_t chunk) const {
    const std::uint64_t count = chunk_count();
    return chunk == 0 || count == 0 ? ChunkTotals{} : totals_through(std::min(chunk, count) - 1);
}

// The object at `position` is not counted. With 1000 bytes before the chunk and data_end 10, 10,
// 15, local position 2 gives 1010. At a chunk's start the totals alone answer, and no chunk is
// loaded.
std::uint64_t PartitionIndex::data_bytes_before(std::uint64_t position) const {
    return asked_again_if_rebuilt([&] {
        if (position >= end_of_data_) return totals_before(chunk_count()).data_bytes;
        const std::uint64_t base = totals_before(position / kChunk).data_bytes;
        const std::uint64_t local = position % kChunk;
        if (local == 0) return base;
        const Chunk& chunk = derived_chunk(position / kChunk);
        return base + (local <= chunk.data_end.size() ? chunk.data_end[local - 1] : 0);
    });
}

std::uint64_t PartitionIndex::mark_total(MarkKind kind) const {
    const ChunkTotals all = totals_before(chunk_count());
    return kind == MarkKind::Filemark ? all.filemarks : all.setmarks;
}

// Counts marks strictly before `position`. A rebuild is not checked for here: callers such as
// space_blocks() wrap their whole question, so that all its parts come from one state of the
// index.
std::uint64_t PartitionIndex::marks_below(MarkKind kind, std::uint64_t position) const {
    if (position >= end_of_data_) return mark_total(kind);
    const ChunkTotals before = totals_before(position / kChunk);
    const std::uint64_t base = kind == MarkKind::Filemark ? before.filemarks : before.setmarks;
    const std::uint64_t local = position % kChunk;
    if (local == 0) return base;
    const Marks& chunk = marks_of(position / kChunk);
    const auto& marks = kind == MarkKind::Filemark ? chunk.filemarks : chunk.setmarks;
    return base + static_cast<std::uint64_t>(std::lower_bound(marks.begin(), marks.end(), local) -
                                             marks.begin());
}

// The position of the mark with `rank` marks of its kind before it. With filemark totals of 2, 2
// and 5 through three chunks, rank 3 first meets chunk 1 (2 is not past 3), then chunk 2 (5 is);
// less the 2 before that chunk, local rank 1 is its second filemark.
std::uint64_t PartitionIndex::mark_at(MarkKind kind, std::uint64_t rank) const {
    // The first chunk whose marks through its end pass `rank`: the totals rise chunk by chunk.
    std::uint64_t chunk = 0;
    for (std::uint64_t left = chunk_count(); left > 0;) {
        const std::uint64_t half = left / 2;
        const ChunkTotals t = totals_through(chunk + half);
        if ((kind == MarkKind::Filemark ? t.filemarks : t.setmarks) <= rank) {
            chunk += half + 1;
            left -= half + 1;
        } else {
            left = half;
        }
    }
    const ChunkTotals before = totals_before(chunk);
    const std::uint64_t local_rank =
        rank - (kind == MarkKind::Filemark ? before.filemarks : before.setmarks);
    const Marks& in_chunk = marks_of(chunk);
    const auto& marks = kind == MarkKind::Filemark ? in_chunk.filemarks : in_chunk.setmarks;
    // A chunk that did not read back has no marks left though the totals still count them: its
    // first position stands for them. A rank past all marks gives the end of data.
    if (local_rank >= marks.size()) return std::min(chunk * kChunk, end_of_data_);
    return chunk * kChunk + marks[local_rank];
}

// The number of marks before a position is also the rank of the next one. With marks at 4 and 9,
// position 5 has one before it, and rank 1 is the mark at 9.
std::optional<std::uint64_t> PartitionIndex::first_mark_at_or_after(MarkKind kind,
                                                                    std::uint64_t position) const {
    const std::uint64_t rank = marks_below(kind, position);
    if (rank >= mark_total(kind)) return std::nullopt;
    return mark_at(kind, rank);
}

std::optional<std::uint64_t> PartitionIndex::last_mark_before(MarkKind kind,
                                                              std::uint64_t position) const {
    const std::uint64_t rank = marks_below(kind, position);
    if (rank == 0) return std::nullopt;
    return mark_at(kind, rank - 1);
}

// Both kinds are counted within one question, so that a rebuild between them cannot mix two
// states.
std::uint64_t PartitionIndex::marks_before(std::uint64_t position) const {
    return asked_again_if_rebuilt([&] {
        return marks_below(MarkKind::Filemark, position) + marks_below(MarkKind::Setmark, position);
    });
}

std::uint64_t PartitionIndex::filemarks_before(std::uint64_t position) const {
    return asked_again_if_rebuilt([&] { return marks_below(MarkKind::Filemark, position); });
}

// Counts the damage known by now: a chunk that later fails to read back adds its positions to the
// list.
std::uint64_t PartitionIndex::damaged_before(std::uint64_t position) const {
    return count_below(damaged_, position);
}

// The end of data stands for no damage ahead.
std::uint64_t PartitionIndex::next_damaged(std::uint64_t position) const {
    return first_at_or_after(damaged_, position).value_or(end_of_data());
}

// Cuts the index so that `position` becomes the end of data; a position at or past the end changes
// nothing.
void PartitionIndex::truncate(std::uint64_t position) {
    if (position >= end_of_data_) return;
    // A cut within a chunk needs its records, loaded before end_of_data_ changes because
    // resident_chunk() works out from it how many objects to ask for.
    if (position % kChunk != 0) static_cast<void>(resident_chunk(position / kChunk));
    if (position >= end_of_data_) return;  // the index was rebuilt meanwhile
    own_chunks();
    damaged_.resize(count_below(damaged_, position));
    const std::uint64_t chunk = position / kChunk;
    const std::uint64_t local = position % kChunk;
    end_of_data_ = position;
    // A cut on a chunk boundary leaves no part of that chunk. If chunks were 100 objects, position
    // 200 would keep two of them and 250 three.
    const std::uint64_t kept_chunks = local == 0 ? chunk : chunk + 1;
    totals_.resize(kept_chunks);
    where_.resize(kept_chunks);
    resident_.resize(kept_chunks);
    // A number left in the queue for a dropped chunk would lead cache() to a chunk that is no
    // longer there.
    std::erase_if(cached_, [kept_chunks](std::uint64_t c) { return c >= kept_chunks; });
    for (std::uint64_t c = kept_chunks; c < kept_marks_.size(); ++c) {
        if (kept_marks_[c]) {
            kept_mark_count_ -= kept_marks_[c]->filemarks.size() + kept_marks_[c]->setmarks.size();
        }
    }
    if (kept_marks_.size() > kept_chunks) kept_marks_.resize(kept_chunks);
    if (local == 0) return;
    // The lists are derived from all the old records and then cut to match, so they need no second
    // derivation.
    Chunk& kept = writable_chunk(chunk);
    kept.records.resize(local);
    kept.data_end.resize(local);
    const auto cut = [local](std::vector<std::uint32_t>& marks) {
        marks.resize(static_cast<std::size_t>(std::lower_bound(marks.begin(), marks.end(), local) -
                                              marks.begin()));
    };
    cut(kept.marks.filemarks);
    cut(kept.marks.setmarks);
    const ChunkTotals before = totals_before(chunk);
    // The totals still include the objects cut away, so they are made up again from those before
    // the chunk. data_end is not empty here, as `local` is above 0.
    totals_[chunk] = {before.data_bytes + kept.data_end.back(),
                      before.filemarks + kept.marks.filemarks.size(),
                      before.setmarks + kept.marks.setmarks.size()};
}

void PartitionIndex::append(ObjectKind kind, std::uint64_t image_offset, std::uint32_t length,
                            std::uint64_t checksum) {
    // A partly filled last chunk is loaded before the position is taken, because loading may
    // rebuild the index and move its end.
    if (end_of_data_ % kChunk != 0) static_cast<void>(resident_chunk(end_of_data_ / kChunk));
    own_chunks();
    const std::uint64_t position = end_of_data_;
    const std::uint64_t chunk = position / kChunk;
    // A new chunk starts from the running totals of the one before it, and the three vectors grow
    // together so that one chunk number fits them all.
    if (chunk == totals_.size()) {
        totals_.push_back(totals_before(chunk));
        where_.emplace_back();
        resident_.push_back(std::make_unique<Chunk>());
    }
    // The chunk now differs from a copy the image may keep of it, and stays in memory until
    // mark_stored() names a new one.
    Chunk& last = writable_chunk(chunk);
    // Only the last chunk's totals need raising, as no later chunk builds on them.
    ChunkTotals& totals = totals_[chunk];
    const auto local = static_cast<std::uint32_t>(position % kChunk);
    const std::uint64_t bytes = kind == ObjectKind::Data ? length : 0;
    last.records.push_back({image_offset, kind == ObjectKind::Data ? length : 0, kind, checksum});
    last.data_end.push_back((last.data_end.empty() ? 0 : last.data_end.back()) + bytes);
    totals.data_bytes += bytes;
    if (kind == ObjectKind::Filemark) {
        last.marks.filemarks.push_back(local);
        ++totals.filemarks;
    }
    if (kind == ObjectKind::Setmark) {
        last.marks.setmarks.push_back(local);
        ++totals.setmarks;
    }
    // The new position is higher than those listed, so the list stays sorted.
    if (kind == ObjectKind::Damaged) damaged_.push_back(position);
    ++end_of_data_;
}

std::uint64_t PartitionIndex::setmarks_between(std::uint64_t first, std::uint64_t last) const {
    return marks_below(MarkKind::Setmark, last) - marks_below(MarkKind::Setmark, first);
}

// Takes each position from `first` up to `last` for a block, less the setmarks when these are
// passed over: 10 to 20 with two setmarks is 8. The range must therefore hold no filemark and no
// damage, which space_blocks_once() ensures by ending it at the nearest one.
std::uint64_t PartitionIndex::blocks_between(std::uint64_t first, std::uint64_t last,
                                             bool report_setmarks) const {
    if (last <= first) return 0;
    return (last - first) - (report_setmarks ? 0 : setmarks_between(first, last));
}

// Spacing changes no position here, so the whole of it can be worked out again after a rebuild.
SpaceOutcome PartitionIndex::space_blocks(std::uint64_t from, std::int64_t count,
                                          bool report_setmarks) const {
    return asked_again_if_rebuilt([&] { return space_blocks_once(from, count, report_setmarks); });
}

SpaceOutcome PartitionIndex::space_filemarks(std::uint64_t from, std::int64_t count,
                                             bool report_setmarks) const {
    return asked_again_if_rebuilt(
        [&] { return space_filemarks_once(from, count, report_setmarks); });
}

SpaceOutcome PartitionIndex::space_blocks_once(std::uint64_t from, std::int64_t count,
                                               bool report_setmarks) const {
    if (count == 0) return {from, SpaceStop::None, 0};
    // Negated as an unsigned number, since the lowest negative count has no positive counterpart
    // in its own type.
    const std::uint64_t wanted =
        count > 0 ? static_cast<std::uint64_t>(count) : 0 - static_cast<std::uint64_t>(count);

    if (count > 0) {
        // The nearest object that ends the spacing: a filemark, damage, or a setmark when these
        // are reported.
        const auto mark = earliest(earliest(first_mark_at_or_after(MarkKind::Filemark, from),
                                            first_at_or_after(damaged_, from)),
                                   report_setmarks ? first_mark_at_or_after(MarkKind::Setmark, from)
                                                   : std::nullopt);
        const std::uint64_t limit = mark.value_or(end_of_data());
        const std::uint64_t available = blocks_between(from, limit, report_setmarks);
        if (available >= wanted) {
            // Without setmarks to pass over, blocks and positions count alike.
            if (available == limit - from) return {from + wanted, SpaceStop::None, 0};
            // The first position with `wanted` blocks behind it: just after the last block.
            std::uint64_t low = from + wanted;
            // The count of blocks never falls as the position rises, so it can be halved. From 0
            // with 3 wanted, a setmark at 1 and the limit at 10, it tries 6 (5 blocks), 4 (3) and
            // 3 (2), and ends at 4.
            std::uint64_t high = limit;
            while (low < high) {
                const std::uint64_t middle = low + (high - low) / 2;
                if (blocks_between(from, middle, report_setmarks) >= wanted) {
                    high = middle;
                } else {
                    low = middle + 1;
                }
            }
            return {low, SpaceStop::None, 0};
        }
        // The blocks not spaced over: 5 wanted with a filemark 3 blocks ahead leaves 2. Backwards
        // the residue is negative.
        const auto residue = static_cast<std::int64_t>(wanted - available);
        if (!mark) return {end_of_data(), SpaceStop::EndOfData, residue};
        return {*mark + 1, stop_at(stop_kind(*mark)), residue};  // forwards a mark is passed over
    }

    const auto mark =
        latest(latest(last_mark_before(MarkKind::Filemark, from), last_before(damaged_, from)),
               report_setmarks ? last_mark_before(MarkKind::Setmark, from) : std::nullopt);
    // The blocks that can be spaced over begin just after the mark, or at the partition's start
    // when there is none.
    const std::uint64_t floor = mark ? *mark + 1 : 0;
    const std::uint64_t available = blocks_between(floor, from, report_setmarks);
    if (available >= wanted) {
        if (available == from - floor) return {from - wanted, SpaceStop::None, 0};
        // The last position with `wanted` blocks between it and `from`.
        std::uint64_t low = floor;
        std::uint64_t high = from - wanted;
        while (low < high) {
            // Rounded up, as `low` may be set to the middle and would otherwise never move once
            // the two are neighbours. From 10 with 3 wanted, a setmark at 8 and the floor at 0, it
            // tries 4 (5 blocks), 6 (3) and 7 (2), and ends at 6.
            const std::uint64_t middle = low + (high - low + 1) / 2;
            if (blocks_between(middle, from, report_setmarks) >= wanted) {
                low = middle;
            } else {
                high = middle - 1;
            }
        }
        return {low, SpaceStop::None, 0};
    }
    const auto residue = -static_cast<std::int64_t>(wanted - available);
    if (!mark) return {0, SpaceStop::BeginningOfPartition, residue};
    return {*mark, stop_at(stop_kind(*mark)),
            residue};  // backwards the position stays before the mark
}

// Goes straight to the wanted filemark by its rank and compares it with the nearest damage or
// reported setmark, whichever comes first on the way deciding. Data blocks are passed over
// uncounted.
SpaceOutcome PartitionIndex::space_filemarks_once(std::uint64_t from, std::int64_t count,
                                                  bool report_setmarks) const {
    if (count == 0) return {from, SpaceStop::None, 0};
    const std::uint64_t wanted =
        count > 0 ? static_cast<std::uint64_t>(count) : 0 - static_cast<std::uint64_t>(count);
    const std::uint64_t marks_before = marks_below(MarkKind::Filemark, from);

    if (count > 0) {
        const std::uint64_t ahead = mark_total(MarkKind::Filemark) - marks_before;
        const auto stopper = earliest(
            first_at_or_after(damaged_, from),
            report_setmarks ? first_mark_at_or_after(MarkKind::Setmark, from) : std::nullopt);
        // Ranks count from 0: with 2 filemarks behind and 3 wanted, the target has rank 4, the
        // fifth of the partition.
        const std::optional<std::uint64_t> target =
            ahead >= wanted ? std::optional(mark_at(MarkKind::Filemark, marks_before + wanted - 1))
                            : std::nullopt;
        if (stopper && (!target || *stopper < *target)) {
            // The filemarks passed before the stop count as done: one passed of 3 wanted leaves a
            // residue of 2.
            const std::uint64_t spaced = marks_below(MarkKind::Filemark, *stopper) - marks_before;
            return {*stopper + 1, stop_at(stop_kind(*stopper)),
                    static_cast<std::int64_t>(wanted - spaced)};
        }
        if (target) return {*target + 1, SpaceStop::None, 0};
        return {end_of_data(), SpaceStop::EndOfData, static_cast<std::int64_t>(wanted - ahead)};
    }

    const auto stopper =
        latest(last_before(damaged_, from),
               report_setmarks ? last_mark_before(MarkKind::Setmark, from) : std::nullopt);
    // With 5 filemarks behind and 2 wanted, the target has rank 3, and the position ends before
    // that mark.
    const std::optional<std::uint64_t> target =
        marks_before >= wanted ? std::optional(mark_at(MarkKind::Filemark, marks_before - wanted))
                               : std::nullopt;
    // Backwards the higher position is met first.
    if (stopper && (!target || *stopper > *target)) {
        const std::uint64_t spaced = marks_before - marks_below(MarkKind::Filemark, *stopper);
        return {*stopper, stop_at(stop_kind(*stopper)),
                -static_cast<std::int64_t>(wanted - spaced)};
    }
    if (target) return {*target, SpaceStop::None, 0};
    return {0, SpaceStop::BeginningOfPartition, -static_cast<std::int64_t>(wanted - marks_before)};
}

}  // namespace zrt::sim
