// What a rewrite supersedes, given back: the log cut back where everything after some point is
// superseded (a partition rewritten where it was written last), else, once the superseded
// records outgrow the slack the image may keep, the live objects copied to a new image that
// takes its place. Either way the image stays within what its objects take plus that slack,
// whatever the history of rewrites, and the work per byte written stays bounded: a cut reads
// only the headers of what it cuts, and a compaction copies the live objects at most once per
// slack's worth of superseded records, the slack growing with them.
//
// A cut is made at a page boundary: at the start of the group of the first object superseded,
// or after the payloads that group keeps. It is made durable in three steps: the state slot
// with the new durable end (the offset of the cut, the ends of data there, no index directory
// past it) and the next generation, written and synced; the superseded records of the group
// cleared, the file truncated there and synced; then the next entries appended from the cut. A
// crash before the truncation reaches the disk leaves the old records past the durable end, of
// the older generation, which no opening takes for a tail; a superseded record of the cut group
// not yet cleared has its payload past the durable end and an older generation, and is passed
// over as what a cut left (sim/FORMAT.md).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "sim/cartridge_image.h"
#include "sim/image_file.h"
#include "sim/new_image.h"

namespace zrt::sim {

using namespace format;

namespace {

// A cut costs two syncs: what it gives back must be worth them.
constexpr std::uint64_t kWorthCutting = 1u << 20;
// The superseded records an image may keep before it is compacted: at least this much, and an
// eighth of its live objects, so that a compaction copies at most eight bytes per byte
// superseded since the last; but never more than the cartridge's unused capacity, so that the
// image stays within the capacity and this much whatever the history (a cartridge more than
// eight-ninths full compacts more often).
constexpr std::uint64_t kLeastSlack = 16u << 20;
constexpr std::uint64_t kSlackFraction = 8;

}  // namespace

Status CartridgeImage::reclaim(std::uint8_t partition, std::uint64_t position) {
    if (format_version_ == kFirstFormatVersion || damage_.any() || damaged()) return ok();
    if (const std::optional<Cut> cut = cut_point(partition, position)) {
        return cut_log(partition, position, *cut);
    }
    const std::uint64_t live = live_bytes(partition, position);
    const std::uint64_t capacity = std::uint64_t{capacity_units_} * kCapacityUnitBytes;
    const std::uint64_t unused = capacity > live ? capacity - live : 0;
    const std::uint64_t slack = std::max(kLeastSlack, std::min(live / kSlackFraction, unused));
    if (run_.compaction_failed || log_end_ <= live + slack) return ok();
    // A compaction that cannot be made (a full disk, a block that fails its check) leaves the
    // image as it was: the write goes on, and the next run tries again.
    if (!compact(partition, position)) run_.compaction_failed = true;
    return ok();
}

std::uint64_t CartridgeImage::live_bytes(std::uint8_t partition, std::uint64_t position) const {
    std::uint64_t bytes = kLogStart;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        const PartitionIndex& index = indexes_[p];
        const std::uint64_t objects =
            p == partition ? std::min(position, index.end_of_data()) : index.end_of_data();
        const std::uint64_t chunks =
            (objects + PartitionIndex::kChunkObjects - 1) / PartitionIndex::kChunkObjects;
        // A record per object and per chunk (a record page per 64 objects), and the payloads.
        bytes += objects * (kRecordSize + kGroupedIndexRecordSize) +
                 (objects / kRecordsPerPage + 1) * kPageSize + index.data_bytes_before(objects) +
                 chunks * (kRecordSize + kDirectoryChunkSize);
    }
    return bytes + kRecordSize + kDirectoryHeadSize;
}

std::optional<CartridgeImage::Cut> CartridgeImage::cut_point(std::uint8_t partition,
                                                             std::uint64_t position) const {
    const PartitionIndex& index = indexes_[partition];
    // A rewrite from the beginning of the only partition that holds anything resets the log.
    if (position == 0 || position >= index.end_of_data() || groups_.group_open()) {
        return std::nullopt;
    }
    const IndexRecord first = index.object(position);
    if (first.kind == ObjectKind::Damaged) return std::nullopt;
    std::array<std::uint8_t, kPageSize> page{};
    const auto record_in = [&](std::uint64_t page_offset, std::uint64_t slot, GroupRecord& record) {
        return decode_record(std::span(page).subspan(slot * kRecordSize, kRecordSize),
                             page_offset + slot * kRecordSize, record) &&
               record.entry.epoch == epoch_;
    };
    // The record of the first object superseded: a mark's is in the index, a block's lies in
    // the record pages before its payload, within its group.
    std::uint64_t first_record = 0;
    GroupRecord record;
    if (first.kind != ObjectKind::Data) {
        first_record = first.image_offset;
    } else {
        const std::uint64_t lowest =
            first.image_offset > kGroupPayloadBound + (kMaximumRecordPages + 1) * kPageSize
                ? first.image_offset - kGroupPayloadBound - (kMaximumRecordPages + 1) * kPageSize
                : kLogStart;
        for (std::uint64_t at = first.image_offset / kPageSize * kPageSize;
             first_record == 0 && at > std::max(lowest, kLogStart);) {
            at -= kPageSize;
            if (read_some(fd_, page, at) != static_cast<ssize_t>(page.size())) return std::nullopt;
            for (std::uint64_t slot = 0; slot < kRecordsPerPage; ++slot) {
                if (record_in(at, slot, record) && record.payload_offset == first.image_offset &&
                    record.entry.kind == EntryKind::Data && record.entry.partition == partition &&
                    record.entry.position == position) {
                    first_record = at + slot * kRecordSize;
                    break;
                }
            }
        }
    }
    if (first_record == 0) return std::nullopt;
    // The records of a group, in order, from `from` on; false when one does not read back.
    const auto group_records =
        [&](std::uint64_t start, std::uint64_t pages,
            const std::function<bool(std::uint64_t, const GroupRecord&)>& each) {
            for (std::uint64_t p = 0; p < pages; ++p) {
                const std::uint64_t at = start + p * kPageSize;
                if (read_some(fd_, page, at) != static_cast<ssize_t>(page.size())) return false;
                for (std::uint64_t slot = 0; slot < kRecordsPerPage; ++slot) {
                    if (record_blank(std::span(page).subspan(slot * kRecordSize, kRecordSize))) {
                        return true;
                    }
                    if (!record_in(at, slot, record) || !each(at + slot * kRecordSize, record)) {
                        return false;
                    }
                }
            }
            return true;
        };
    // Superseded by the write: the partition's own objects and erases from `position` on, and
    // index entries. Anything else keeps the log as it is.
    const auto superseded = [&](const GroupRecord& r) {
        return ((holds_object(r.entry.kind) || r.entry.kind == EntryKind::Erase) &&
                r.entry.partition == partition && r.entry.position >= position) ||
               is_index(r.entry.kind);
    };
    if (read_some(fd_, page, first_record / kPageSize * kPageSize) !=
            static_cast<ssize_t>(page.size()) ||
        !record_in(first_record / kPageSize * kPageSize, first_record % kPageSize / kRecordSize,
                   record)) {
        return std::nullopt;
    }
    const std::uint64_t first_payload = record.payload_offset;
    const std::uint64_t group = record.group_start(first_record);
    const std::uint64_t pages = record.record_pages;
    Cut found{group, record.entry.number, first_record, record.payloads_start(first_record)};
    // The group's records before the first superseded one are kept, and end where it is cut;
    // those after must all be superseded.
    std::uint64_t kept_end = 0;
    std::uint64_t group_end = record.payloads_start(first_record);
    const bool whole = group_records(group, pages, [&](std::uint64_t at, const GroupRecord& r) {
        group_end = std::max(group_end, r.group_end());
        if (at < first_record) {
            kept_end = std::max(kept_end, r.payload_offset + r.entry.length);
            return true;
        }
        return superseded(r);
    });
    if (!whole) return std::nullopt;
    if (kept_end > 0) found.offset = std::max(found.cleared_to, page_ceiling(kept_end));
    if (found.offset == group) found.cleared_from = found.cleared_to = 0;
    // Every superseded payload lies past the cut, so that until their records are cleared they
    // read as what a cut left, not as entries before the durable end.
    if (first_payload < found.offset && found.offset != group) return std::nullopt;
    // Every later group holds only superseded records, to the log's end.
    for (std::uint64_t at = group_end; at < log_end_;) {
        if (read_some(fd_, page, at) != static_cast<ssize_t>(page.size()) ||
            !record_in(at, 0, record)) {
            return std::nullopt;
        }
        std::uint64_t end = record.payloads_start(at);
        if (!group_records(at, record.record_pages, [&](std::uint64_t, const GroupRecord& r) {
                end = std::max(end, r.group_end());
                return superseded(r);
            })) {
            return std::nullopt;
        }
        at = end;
        if (at > log_end_) return std::nullopt;
    }
    if (log_end_ < found.offset + kWorthCutting) return std::nullopt;
    return found;
}

Status CartridgeImage::cut_log(std::uint8_t partition, std::uint64_t position, const Cut& cut) {
    // The chunks the image keeps past the cut, of the objects it keeps, are read into memory
    // first, to be written again with the next index. One that does not read back has sent the
    // image to read its log: the cut is left for another time.
    const bool index_was_damaged = index_.damaged;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        PartitionIndex& index = indexes_[p];
        const std::uint64_t kept_chunks =
            p == partition
                ? (position + PartitionIndex::kChunkObjects - 1) / PartitionIndex::kChunkObjects
                : index.chunk_count();
        for (std::uint64_t chunk = 0; chunk < std::min(kept_chunks, index.chunk_count()); ++chunk) {
            if (index.stored_chunk(chunk).entry_offset < cut.offset) continue;
            static_cast<void>(index.chunk_records(chunk));
            if (index_.damaged != index_was_damaged) return ok();
            index.mark_stored(chunk, {});
        }
    }
    if (const int error = writeback_ ? writeback_->settle() : 0; error != 0) {
        errno = error;
        return Error{describe_errno("cannot sync", path_)};
    }
    // The slot promises what lies before the cut: entries this run wrote there are synced first.
    if (durable_.log_end < cut.offset && ::fdatasync(fd_) != 0) {
        return Error{describe_errno("cannot sync", path_)};
    }
    // Until the file is cut, the entries past the cut are a tail that verifies: the image and
    // its indexes stay as they are when any step fails.
    durable_.log_end = cut.offset;
    durable_.entries = cut.entries;
    for (std::uint8_t p = 0; p < kMaximumPartitions; ++p) {
        durable_.end_of_data[p] = p == partition ? position : indexes_[p].end_of_data();
    }
    if (index_.pending.directory != 0 && index_.pending.log_end <= cut.offset) {
        index_.current = index_.pending;
    }
    index_.pending = {};
    if (index_.current.log_end > cut.offset) index_.current = {};
    // Records past the cut, left by a crash before the truncation, are of an older generation:
    // never taken for a tail.
    ++generation_;
    if (auto saved = write_slot(true); !saved) return saved;
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    // The superseded records of the group the cut goes through lie before it: cleared.
    if (cut.cleared_to > cut.cleared_from) {
        const std::vector<std::uint8_t> zeros(cut.cleared_to - cut.cleared_from, 0);
        if (!write_all(fd_, zeros, cut.cleared_from)) {
            return Error{describe_errno("cannot cut the log of", path_)};
        }
    }
    if (::ftruncate(fd_, static_cast<off_t>(cut.offset)) != 0) {
        return Error{describe_errno("cannot cut the log of", path_)};
    }
    file_size_ = cut.offset;
    log_end_ = cut.offset;
    groups_.restart(cut.offset);
    stale_from_ = stale_to_ = 0;
    next_entry_ = cut.entries;
    indexes_[partition].truncate(position);
    run_.written = true;
    if (::fsync(fd_) != 0) return Error{describe_errno("cannot cut the log of", path_)};
    return ok();
}

Status CartridgeImage::compact(std::uint8_t partition, std::uint64_t position) {
    // Only while the name leads to the file alone (no other name left with the old log), and
    // only when the new image can be given the same owner, group and mode.
    const Result<ReplacementPlace> place = ReplacementPlace::of(path_, fd_);
    if (!place) return place.error();
    auto fresh = start_replacement(*place, true);
    if (!fresh) return fresh.error();
    CopySelection selection = whole_cartridge();
    selection.ends[partition] = std::min(position, selection.ends[partition]);
    if (layout_.count > 1) selection.order = {static_cast<std::uint8_t>(1 - partition), partition};
    const auto copied =
        copy_objects(*fresh, epoch_, selection, [this](const DamagedObject& object) {
            return Status(Error{"cannot compact " + path_.string() + ": a block of partition " +
                                std::to_string(object.partition) + " fails its check"});
        });
    if (!copied) return copied.error();
    return replace_with(*fresh);
}

}  // namespace zrt::sim
