// What a rewrite supersedes, given back: the log cut back where everything after some point is
// superseded (a partition rewritten where it was written last), else, once the superseded
// records outgrow the slack the image may keep, the live objects copied to a new image that
// takes its place. Either way the image stays within what its objects take plus that slack,
// whatever the history of rewrites, and the work per byte written stays bounded: a cut reads
// only the headers of what it cuts, and a compaction copies the live objects at most once per
// slack's worth of superseded records, the slack growing with them.
//
// A cut is made durable in three steps: the state slot with the new durable end (the offset of
// the cut, the ends of data there, no index directory past it) written and synced; the file
// truncated (at the first page boundary from there) and synced; then the next entries appended
// from the cut. A crash before the truncation reaches the disk leaves the old entries past the
// durable end, whole and verifying: the next opening takes them for a tail written after the
// last sync, and the cartridge reads as before the write that cut it, which had not been
// acknowledged. Nothing changes a byte of the old entries until the truncation is durable, so
// that no old entry is ever lost while others after it still verify. Without a mark in the
// entries of which log they belong to, that holds only where the first entry superseded
// passes the page boundary; elsewhere the log is not cut, and a compaction gives the room back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <string>

#include "sim/cartridge_image.h"
#include "sim/image_file.h"
#include "sim/new_image.h"

namespace zrt::sim {

using namespace format;

namespace {

// A cut costs two syncs: what it gives back must be worth them.
constexpr std::uint64_t kWorthCutting = 1u << 20;
constexpr std::uint64_t kPageBytes = 4096;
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
        bytes += objects * (kEntryHeaderSize + kIndexRecordSize) +
                 index.data_bytes_before(objects) +
                 chunks * (kEntryHeaderSize + kDirectoryChunkSize);
    }
    return bytes + kEntryHeaderSize + kDirectoryHeadSize;
}

std::optional<CartridgeImage::Cut> CartridgeImage::cut_point(std::uint8_t partition,
                                                             std::uint64_t position) const {
    const PartitionIndex& index = indexes_[partition];
    // A rewrite from the beginning of the only partition that holds anything resets the log.
    if (position == 0 || position >= index.end_of_data()) return std::nullopt;
    const std::uint64_t kept = index.image_offset(position - 1);
    const std::uint64_t cut = kept + kEntryHeaderSize + index.length(position - 1);
    if (log_end_ < cut + kWorthCutting) return std::nullopt;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        const PartitionIndex& other = indexes_[p];
        if (p != partition && other.end_of_data() > 0 &&
            other.image_offset(other.end_of_data() - 1) >= cut) {
            return std::nullopt;
        }
    }
    LogWindow window(fd_, file_size_, kept);
    // The entry of the object kept last: after it, the partition ended where the write begins.
    EntryHeader entry;
    const auto kept_header = window.at(kept, kEntryHeaderSize);
    if (kept_header.empty() || !decode_entry(kept_header, kept, entry) || entry.epoch != epoch_ ||
        entry.partition != partition || entry.position != position - 1 ||
        !holds_object(entry.kind)) {
        return std::nullopt;
    }
    Cut found{cut, entry.number + 1, cut};
    // Every entry from the cut on is one of the partition's objects from `position` on (whose
    // entries the index gives), or lies between them and is another such object since
    // superseded, an erase of the partition there, or an index entry. Any other (a checkpoint,
    // an entry of another partition) keeps the log as it is.
    const auto superseded_between = [&](std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            const auto header = window.at(from, kEntryHeaderSize);
            if (header.empty() || !decode_entry(header, from, entry) || entry.epoch != epoch_) {
                return false;
            }
            const bool partitions_own =
                (holds_object(entry.kind) || entry.kind == EntryKind::Erase) &&
                entry.partition == partition && entry.position >= position;
            if (!partitions_own && !is_index(entry.kind)) return false;
            from += kEntryHeaderSize + entry.length;
        }
        return from == to;
    };
    std::uint64_t at = cut;
    const bool index_was_damaged = index_.damaged;
    for (std::uint64_t chunk = position / PartitionIndex::kChunkObjects;
         chunk < index.chunk_count(); ++chunk) {
        const std::span<const IndexRecord> records = index.chunk_records(chunk);
        // A chunk that does not read back has sent the image to read its log.
        if (index_.damaged != index_was_damaged) return std::nullopt;
        const std::uint64_t first = chunk * PartitionIndex::kChunkObjects;
        for (std::uint64_t i = position > first ? position - first : 0; i < records.size(); ++i) {
            const IndexRecord& record = records[i];
            if (record.kind == ObjectKind::Damaged || record.image_offset < at ||
                !superseded_between(at, record.image_offset)) {
                return std::nullopt;
            }
            at = record.image_offset + kEntryHeaderSize + record.length;
        }
    }
    if (!superseded_between(at, log_end_)) return std::nullopt;
    // A file cut inside a page or block has the rest of it zeroed where it lies, which may reach
    // the disk before its new length does: the old entry that begins there would be lost while
    // those after it still verify, and be taken for damage. So the file is cut at the next
    // boundary, which the first entry superseded must pass: what is left of it past the durable
    // end is a torn tail, not an entry.
    struct stat file {};
    if (::fstat(fd_, &file) != 0) return std::nullopt;
    const std::uint64_t boundary =
        std::max<std::uint64_t>(kPageBytes, static_cast<std::uint64_t>(file.st_blksize));
    const std::uint64_t truncated = (cut + boundary - 1) / boundary * boundary;
    const auto first_superseded = window.at(cut, kEntryHeaderSize);
    if (first_superseded.empty() || !decode_entry(first_superseded, cut, entry) ||
        (truncated > cut && cut + kEntryHeaderSize + entry.length <= truncated)) {
        return std::nullopt;
    }
    found.truncated = std::min(truncated, log_end_);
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
    if (auto saved = write_slot(true); !saved) return saved;
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    if (::ftruncate(fd_, static_cast<off_t>(cut.truncated)) != 0) {
        return Error{describe_errno("cannot cut the log of", path_)};
    }
    file_size_ = cut.truncated;
    log_end_ = cut.offset;
    next_entry_ = cut.entries;
    indexes_[partition].truncate(position);
    run_.written = true;
    if (::fsync(fd_) != 0) return Error{describe_errno("cannot cut the log of", path_)};
    return ok();
}

Status CartridgeImage::compact(std::uint8_t partition, std::uint64_t position) {
    // The new image takes the name of the file open (where a symbolic link leads, or where an
    // image opened by its descriptor lies): only while that name leads to it alone (no other
    // name left with the old log), and only when it can be given the same owner, group and mode.
    const Result<ReplacementPlace> place = ReplacementPlace::of(path_, fd_);
    if (!place) return place.error();
    std::error_code error;
    const std::filesystem::path destination = place->destination() == path_
                                                  ? std::filesystem::canonical(path_, error)
                                                  : place->destination();
    struct stat opened {};
    struct stat named {};
    if (error || ::fstat(fd_, &opened) != 0 || ::lstat(destination.c_str(), &named) != 0 ||
        !S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino ||
        opened.st_nlink != 1) {
        return Error{"cartridge image " + path_.string() + " cannot be replaced by its name"};
    }
    auto fresh = NewImage::start(destination, capacity_units_, medium_type_, identity_);
    if (!fresh) return fresh.error();
    if (auto kept = fresh->take_owner_and_mode(opened); !kept) return kept;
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
