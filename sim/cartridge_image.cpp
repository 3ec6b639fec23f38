#include "sim/cartridge_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include "hostlock/host_lock.h"
#include "sim/image_file.h"
#include "sim/image_format.h"
#include "sim/new_image.h"

namespace zrt::sim {

using namespace format;

namespace {

// The entries after which a sync writes the index anyway, which bounds the replay after a crash
// (kIndexTailEntries, the most a clean close leaves).
constexpr std::uint64_t kIndexEveryEntries = 1u << 16;

}  // namespace

Result<PartitionLayout> make_layout(std::uint32_t capacity_units,
                                    std::span<const std::uint32_t> extra_partition_units) {
    if (extra_partition_units.size() + 1 > kMaximumPartitions) {
        return Error{"the drive makes at most " + std::to_string(kMaximumPartitions) +
                     " partitions"};
    }
    PartitionLayout layout;
    layout.count = static_cast<std::uint8_t>(extra_partition_units.size() + 1);
    std::uint64_t extra_units = 0;
    for (std::size_t i = 0; i < extra_partition_units.size(); ++i) {
        if (extra_partition_units[i] == 0) return Error{"a partition cannot be empty"};
        // Rounded up, so that the size reads back in megabytes as it was given.
        const std::uint64_t units =
            (extra_partition_units[i] * kPartitionSizeUnitBytes + kCapacityUnitBytes - 1) /
            kCapacityUnitBytes;
        extra_units += units;
        if (extra_units >= capacity_units) {
            return Error{"the partitions do not fit on a cartridge of " +
                         std::to_string(capacity_units * kCapacityUnitBytes) + " bytes"};
        }
        layout.units[i + 1] = static_cast<std::uint32_t>(units);
    }
    layout.units[0] = static_cast<std::uint32_t>(capacity_units - extra_units);
    return layout;
}

Status CartridgeImage::create(const std::filesystem::path& path, const CartridgeOptions& options) {
    const std::uint64_t units = options.capacity_bytes / kCapacityUnitBytes;
    if (units == 0 || units > kMaximumCapacityUnits) {
        return Error{"a cartridge holds from " + std::to_string(kCapacityUnitBytes) + " to " +
                     std::to_string(kMaximumCapacityUnits * kCapacityUnitBytes) + " bytes"};
    }
    auto layout = make_layout(static_cast<std::uint32_t>(units), options.extra_partition_units);
    if (!layout) return layout.error();
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) {
        return Error{"cannot create " + path.string() + ": the file exists"};
    }
    auto image = NewImage::start(path, static_cast<std::uint32_t>(units), options.medium_type,
                                 new_identity());
    if (!image) return image.error();
    Slot slot;
    slot.sequence = 1;
    slot.write_protected = options.write_protected;
    slot.layout = *layout;
    slot.drive.attention = PendingAttention::PowerOn;
    auto made = image->finish(slot, false);
    if (!made) return made.error();
    ::close(*made);
    return ok();
}

namespace {

// Why opening a file for writing failed, when it may still be read.
bool refused_for_writing(int error) {
    return error == EACCES || error == EROFS || error == EPERM || error == ETXTBSY;
}

}  // namespace

Error CartridgeImage::read_only_refusal() const {
    errno = EROFS;
    return Error{"cartridge image " + path_.string() + " is open read-only: " +
                 (read_only_ == ReadOnly::Recovered
                      ? std::string("its header or state is damaged ('repair NEW' copies what "
                                    "reads to a new image)")
                      : std::string("the file cannot be opened for writing"))};
}

Result<std::unique_ptr<CartridgeImage>> CartridgeImage::open(const std::filesystem::path& path,
                                                             Access access) {
    std::unique_ptr<CartridgeImage> image(new CartridgeImage());
    image->path_ = path;
    if (access == Access::ReadWrite) image->fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (access == Access::ReadOnly || (image->fd_ < 0 && refused_for_writing(errno))) {
        image->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        image->read_only_ = ReadOnly::File;
    }
    if (image->fd_ < 0) return Error{describe_errno("cannot open cartridge image", path)};
    // The lock is taken on a read-only file too: a drive reading it must not see it change.
    if (::flock(image->fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            const std::optional<std::string> holder = flock_holder(image->fd_);
            return Error{"cartridge image " + path.string() + " is busy: " +
                         (holder ? *holder : std::string("another drive")) + " has it open"};
        }
        return Error{describe_errno("cannot lock cartridge image", path)};
    }
    if (auto loaded = image->load(); !loaded) return loaded.error();
    return image;
}

CartridgeImage::~CartridgeImage() {
    if (fd_ < 0) return;
    // Nobody to tell of a failure here: the next opener finds the image as last synced.
    if (run_.loaded) static_cast<void>(sync_image(true));
    writeback_.reset();
    ::close(fd_);
}

bool CartridgeImage::damaged() const {
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        if (partition_damaged(p)) return true;
    }
    return false;
}

std::uint64_t CartridgeImage::entry_header_size() const {
    return format_version_ == kFirstFormatVersion ? kFirstFormatEntryHeaderSize : kEntryHeaderSize;
}

Status CartridgeImage::load() {
    std::array<std::uint8_t, kLogStart> head{};
    const ssize_t got = read_some(fd_, head, 0);
    if (got < 0) return Error{describe_errno("cannot read", path_)};
    if (static_cast<std::uint64_t>(got) < kLogStart) {
        return Error{path_.string() + " is not a ZRT cartridge image"};
    }
    if (auto taken = load_head(head); !taken) return taken;
    const std::optional<CartridgeIdentity> identity = choose_identity(head);

    struct stat info {};
    if (::fstat(fd_, &info) != 0) return Error{describe_errno("cannot stat", path_)};
    file_size_ = static_cast<std::uint64_t>(info.st_size);
    identity_stored_ = identity.has_value();
    identity_ = identity ? *identity
                         : file_identity(static_cast<std::uint64_t>(info.st_dev),
                                         static_cast<std::uint64_t>(info.st_ino),
                                         std::span(head).first(kHeaderSize));
    damage_.durable_end = durable_.log_end;
    damage_.file_size = file_size_;
    if (file_size_ < durable_.log_end) damage_.cut_short = true;

    Status rebuilt = ok();
    if (format_version_ == kFirstFormatVersion) {
        LogContents known{indexes_, end_unknown_, damage_};
        const Result<ScanEnd> end =
            scan_first_format_log({fd_, path_, file_size_, epoch_, layout_.count, durable_}, known);
        if (!end) return end.error();
        log_end_ = end->log_end;
    } else if (index_.current.directory == 0 || damage_.cut_short ||
               read_only_ == ReadOnly::Recovered) {
        rebuilt = rebuild_index(kLogStart, 0);
    } else if (!load_index_directory()) {
        index_.damaged = true;
        rebuilt = scan_whole_log();
    } else {
        // Only the entries after the index are read; anything amiss there, or in a chunk they
        // touch, and the whole log is judged by the scan instead. A damaged header copy or
        // state slot is no reason: the slot in use verifies, and names the index.
        index_.replaying = true;
        const Status replayed = rebuild_index(index_.current.log_end, index_.current.entries);
        index_.replaying = false;
        index_.opened_from = replayed && !index_.chunk_failed && damage_.damaged_stretches == 0 &&
                             !damage_.state_disagrees && !damaged();
        if (!index_.opened_from) rebuilt = scan_whole_log();
    }
    if (!rebuilt) return rebuilt.error();
    if (grouped()) {
        // Groups start on page boundaries; the next follows the log as it was found.
        log_end_ = page_ceiling(log_end_);
        groups_.restart(log_end_);
    }
    if (damage_.state_lost) settle_assumed_layout();
    recall_read_damage(saved_read_damage_);
    writeback_from_ = log_end_;
    run_.loaded = true;
    return ok();
}

Status CartridgeImage::load_head(std::span<const std::uint8_t> head) {
    const std::optional<HeaderChoice> header = choose_header(head);
    std::optional<std::uint32_t> version;
    capacity_units_ = kMaximumCapacityUnits;
    medium_type_ = CartridgeOptions{}.medium_type;
    if (header) {
        // A version is believed only from a header that verifies: a damaged one is not "newer".
        version = header->header.version;
        if (*version > kImageFormatVersion) {
            return Error{path_.string() + " is a cartridge image of format version " +
                         std::to_string(*version) + ", newer than this drive reads (" +
                         std::to_string(kImageFormatVersion) + ")"};
        }
        capacity_units_ = header->header.capacity_units;
        medium_type_ = header->header.medium_type;
        if (*version == 0 || header->header.log_start != kLogStart || capacity_units_ == 0 ||
            capacity_units_ > kMaximumCapacityUnits) {
            return Error{"the header of cartridge image " + path_.string() + " is damaged"};
        }
        damage_.header_copy_used = header->copy_used;
    } else {
        damage_.header_lost = true;
    }
    // Without a header the slots tell the format by where their checksum lies.
    SlotChoice slots = choose_slot(head, capacity_units_, version.value_or(kImageFormatVersion));
    if (!version && slots.current) {
        // Formats 2 to 4 keep slots alike: their log tells which it is.
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return Error{describe_errno("cannot stat", path_)};
        FirstEntry first;
        const Found found =
            first_entry(fd_, static_cast<std::uint64_t>(info.st_size), std::nullopt, first);
        if (found == Found::ReadFailed) return Error{describe_errno("cannot read", path_)};
        version = found == Found::Entry && first.version != kFirstFormatVersion
                      ? first.version
                      : kIndexedFormatVersion;
        if (version != kImageFormatVersion) {
            slots = choose_slot(head, capacity_units_, *version);
        }
    }
    if (!version && !slots.current) {
        slots = choose_slot(head, capacity_units_, kFirstFormatVersion);
        if (slots.current) version = kFirstFormatVersion;
    }
    const std::optional<Slot>& current = slots.current;
    if (current) {
        for (std::uint64_t i = 0; i < 2; ++i) {
            // Only a new image has a slot never written: slot A, all zeros.
            const bool never_written = current->sequence == 1 && i == 0 && slots.blank[i];
            damage_.slot_damaged[i] = !slots.valid[i] && !never_written;
        }
        sequence_ = current->sequence;
        epoch_ = current->epoch;
        write_protected_ = current->write_protected;
        layout_ = current->layout;
        durable_.log_end = current->synced_log_end;
        durable_.entries = current->synced_entries;
        durable_.end_of_data = current->synced_end_of_data;
        index_.current = {current->index_directory, current->index_log_end, current->index_entries};
        generation_ = current->generation;
        saved_read_damage_ = current->read_damage;
        drive_ = current->drive;
        left_open_ = current->in_use;
        if (damage_.header_lost) {
            // Partition 0 takes the rest of the cartridge: the partitions fill it exactly.
            capacity_units_ = layout_.units[0] + (layout_.count > 1 ? layout_.units[1] : 0);
        }
    } else {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return Error{describe_errno("cannot stat", path_)};
        FirstEntry first;
        const Found found =
            first_entry(fd_, static_cast<std::uint64_t>(info.st_size), version, first);
        if (found == Found::ReadFailed) return Error{describe_errno("cannot read", path_)};
        if (found == Found::Nothing) {
            if (!header) return Error{path_.string() + " is not a ZRT cartridge image"};
            return Error{"the state of cartridge image " + path_.string() +
                         " is damaged and its log holds no readable record"};
        }
        version = first.version;
        damage_.state_lost = true;
        damage_.slot_damaged = {true, true};
        assume_state(first.epoch);
    }
    format_version_ = *version;
    saved_drive_ = drive_;
    if (damage_.header_lost || damage_.state_lost) read_only_ = ReadOnly::Recovered;
    return ok();
}

void CartridgeImage::assume_state(std::uint32_t epoch) {
    epoch_ = epoch;
    sequence_ = 0;
    write_protected_ = false;
    // Both partitions are scanned; settle_assumed_layout() keeps those the entries name.
    layout_.count = kMaximumPartitions;
    layout_.units = {capacity_units_ - capacity_units_ / 2, capacity_units_ / 2};
    durable_.log_end = kLogStart;
    durable_.entries = 0;
    durable_.end_of_data = {};
    index_.current = {};
    drive_ = StoredDriveState{};
    drive_.attention = PendingAttention::PowerOn;
    left_open_ = false;
}

void CartridgeImage::settle_assumed_layout() {
    const PartitionIndex& second = indexes_[1];
    if (second.end_of_data() > second.damaged_count()) return;
    // No entry of the second partition verified: what the scan placed there is the first's.
    layout_.count = 1;
    layout_.units = {capacity_units_, 0};
    indexes_[1] = PartitionIndex{};
    end_unknown_[1] = false;
}

Status CartridgeImage::scan_whole_log() {
    for (auto& index : indexes_) index = PartitionIndex{};
    end_unknown_ = {};
    ImageHealth found;
    found.header_copy_used = damage_.header_copy_used;
    found.header_lost = damage_.header_lost;
    found.state_lost = damage_.state_lost;
    found.slot_damaged = damage_.slot_damaged;
    found.durable_end = durable_.log_end;
    found.file_size = file_size_;
    found.cut_short = file_size_ < durable_.log_end;
    damage_ = found;
    index_.opened_from = false;
    ++index_.rebuilds;
    return rebuild_index(kLogStart, 0);
}

bool CartridgeImage::load_index_directory() {
    const IndexPlace place = index_.current;
    if (place.directory < kLogStart || place.entries > durable_.entries ||
        place.log_end > durable_.log_end) {
        return false;
    }
    // Where the directory's payload lies and how long it is, and its head.
    std::uint64_t payload_offset = 0;
    std::uint64_t length = 0;
    std::array<std::uint8_t, kDirectoryHeadSize> head_bytes{};
    if (grouped()) {
        // The directory's record names its payload.
        const std::optional<GroupRecord> record = read_record(place.directory);
        if (!record || record->entry.kind != EntryKind::IndexDirectory ||
            record->entry.number != place.entries || record->group_end() != place.log_end ||
            record->entry.length < kDirectoryHeadSize) {
            return false;
        }
        payload_offset = record->payload_offset;
        length = record->entry.length;
        if (read_some(fd_, head_bytes, payload_offset) != static_cast<ssize_t>(head_bytes.size())) {
            return false;
        }
    } else {
        if (place.log_end <= place.directory + kEntryHeaderSize ||
            place.log_end - place.directory - kEntryHeaderSize > kMaximumDirectoryLength) {
            return false;
        }
        length = place.log_end - place.directory - kEntryHeaderSize;
        if (format_version_ <= kUngroupedDirectoryVersion) return load_whole_directory(length);
        std::array<std::uint8_t, kEntryHeaderSize + kDirectoryHeadSize> first{};
        if (length < kDirectoryHeadSize ||
            read_some(fd_, first, place.directory) != static_cast<ssize_t>(first.size())) {
            return false;
        }
        EntryHeader entry;
        if (!decode_entry(std::span(first).first(kEntryHeaderSize), place.directory, entry) ||
            entry.kind != EntryKind::IndexDirectory || entry.epoch != epoch_ ||
            entry.number != place.entries || entry.length != length) {
            return false;
        }
        payload_offset = place.directory + kEntryHeaderSize;
        std::copy_n(first.begin() + kEntryHeaderSize, kDirectoryHeadSize, head_bytes.begin());
    }
    // The head and the table alone: the chunks are read a group at a time when needed, each
    // checked against the table, so that opening costs the same at any size.
    const std::optional<DirectoryHead> head =
        decode_directory_head(head_bytes, layout_.count, length, format_version_);
    if (!head) return false;
    std::vector<std::uint8_t> table(directory_table_length(*head));
    if (read_some(fd_, table, payload_offset + length - table.size()) !=
        static_cast<ssize_t>(table.size())) {
        return false;
    }
    std::optional<DirectoryTable> groups =
        decode_directory_table(head_bytes, table, *head, layout_.count);
    if (!groups) return false;
    std::uint64_t records_at = payload_offset + kDirectoryHeadSize;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        indexes_[p] =
            PartitionIndex::stored(p, head->ends[p],
                                   ChunkDirectory(std::move(groups->groups[p]), head->counts[p],
                                                  place.directory, records_at),
                                   *this);
        records_at += head->counts[p] * kDirectoryChunkSize;
    }
    return true;
}

bool CartridgeImage::load_whole_directory(std::uint64_t length) {
    const IndexPlace place = index_.current;
    // Not zero-filled first: every byte is read over. Kept, once verified, by the indexes that
    // list their chunks from it. The kernel copies from the page cache faster into a buffer
    // that lies as the file offset does within a cache line.
    constexpr std::size_t kCacheLine = 64;
    const std::size_t size = kEntryHeaderSize + length;
    const auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size + kCacheLine);
    const std::size_t shift =
        (place.directory - reinterpret_cast<std::uintptr_t>(bytes.get())) % kCacheLine;
    const std::span<std::uint8_t> read_into(bytes.get() + shift, size);
    if (read_some(fd_, read_into, place.directory) != static_cast<ssize_t>(size)) return false;
    const std::span<const std::uint8_t> all(read_into);
    const auto directory = all.subspan(kEntryHeaderSize);
    EntryHeader entry;
    if (!decode_entry(all.first(kEntryHeaderSize), place.directory, entry) ||
        entry.kind != EntryKind::IndexDirectory || entry.epoch != epoch_ ||
        entry.number != place.entries || entry.length != length ||
        checksum(directory) != entry.payload_checksum) {
        return false;
    }
    const std::optional<DirectoryHead> head =
        decode_directory(directory, layout_.count, place.directory, format_version_);
    if (!head) return false;
    std::size_t at = kDirectoryHeadSize;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        indexes_[p] = PartitionIndex::stored(
            p, head->ends[p], ChunkDirectory(bytes, shift + kEntryHeaderSize + at, head->counts[p]),
            *this);
        at += head->counts[p] * kDirectoryChunkSize;
    }
    return true;
}

bool CartridgeImage::load_group(const ListedGroup& group,
                                std::shared_ptr<const std::uint8_t[]>& records) const {
    const std::size_t size = group.chunks * kDirectoryChunkSize;
    auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    const std::span<std::uint8_t> read_into(bytes.get(), size);
    if (read_some(fd_, read_into, group.offset) == static_cast<ssize_t>(size) &&
        directory_group_holds(read_into, group, format_version_)) {
        records = std::move(bytes);
        return true;
    }
    return index_failed();
}

bool CartridgeImage::index_failed() const {
    index_.damaged = true;
    if (index_.replaying) {
        index_.chunk_failed = true;
        return false;
    }
    // The image itself is never a const object: what a damaged chunk changes is only how it
    // knows its own log, which it now learns from the log as an image without an index does.
    static_cast<void>(const_cast<CartridgeImage*>(this)->scan_whole_log());
    return false;
}

bool CartridgeImage::load_chunk(std::uint8_t partition, std::uint64_t chunk,
                                const StoredChunk& stored, std::uint64_t objects,
                                std::vector<IndexRecord>& records) const {
    const auto verified_record = [&] {
        // Format 5: the chunk's record, then its payload where the record says.
        const std::optional<GroupRecord> record = read_record(stored.entry_offset);
        const std::uint64_t length = objects * kGroupedIndexRecordSize;
        if (!record || record->entry.kind != EntryKind::IndexChunk ||
            record->entry.partition != partition || record->entry.position != chunk ||
            record->entry.length != length || record->entry.payload_checksum != stored.checksum) {
            return false;
        }
        chunk_bytes_.resize(std::max<std::size_t>(chunk_bytes_.size(), length));
        const std::span<std::uint8_t> payload(chunk_bytes_.data(), length);
        if (read_some(fd_, payload, record->payload_offset) !=
                static_cast<ssize_t>(payload.size()) ||
            checksum(payload) != stored.checksum) {
            return false;
        }
        const PartitionIndex& index = indexes_[partition];
        ChunkTotals totals = chunk == 0 ? ChunkTotals{} : index.totals_through(chunk - 1);
        return decode_chunk_records(payload, record->payload_offset, records, totals,
                                    format_version_) &&
               totals == index.totals_through(chunk);
    };
    const auto verified = [&] {
        if (grouped()) return verified_record();
        const std::uint64_t length = objects * kIndexRecordSize;
        // One buffer for every chunk read: a read through a large cartridge reads many.
        chunk_bytes_.resize(std::max<std::size_t>(chunk_bytes_.size(), kEntryHeaderSize + length));
        const std::span<std::uint8_t> bytes(chunk_bytes_.data(), kEntryHeaderSize + length);
        if (read_some(fd_, bytes, stored.entry_offset) != static_cast<ssize_t>(bytes.size())) {
            return false;
        }
        const std::span<const std::uint8_t> all(bytes);
        const auto payload = all.subspan(kEntryHeaderSize);
        EntryHeader entry;
        if (!decode_entry(all.first(kEntryHeaderSize), stored.entry_offset, entry) ||
            entry.kind != EntryKind::IndexChunk || entry.partition != partition ||
            entry.epoch != epoch_ || entry.position != chunk || entry.length != length ||
            entry.payload_checksum != stored.checksum || checksum(payload) != stored.checksum) {
            return false;
        }
        const PartitionIndex& index = indexes_[partition];
        ChunkTotals totals = chunk == 0 ? ChunkTotals{} : index.totals_through(chunk - 1);
        return decode_chunk_records(payload, stored.entry_offset, records, totals,
                                    format_version_) &&
               totals == index.totals_through(chunk);
    };
    return verified() || index_failed();
}

std::uint64_t CartridgeImage::rebuilds() const { return index_.rebuilds; }

Status CartridgeImage::rebuild_index(std::uint64_t from_offset, std::uint64_t from_entry) {
    // Once a chunk the image keeps has failed, the rebuilt index keeps its chunks in memory:
    // answering a query reads nothing more.
    for (std::uint8_t p = 0; p < kMaximumPartitions; ++p) indexes_[p].read_back_from(p, *this);
    LogContents known{indexes_, end_unknown_, damage_, !index_.damaged};
    const Result<ScanEnd> end = scan_log(
        {fd_, path_, file_size_, epoch_, layout_.count, durable_, format_version_, generation_},
        from_offset, from_entry, known);
    if (!end) return end.error();
    log_end_ = end->log_end;
    next_entry_ = end->next_entry;
    stale_from_ = end->stale_from;
    stale_to_ = end->stale_to;
    return ok();
}

namespace {

// The first of each partition's read damage as a slot keeps it: its position + 1, 0 for none.
std::array<std::uint64_t, kMaximumPartitions> first_read_damage(
    const std::array<std::vector<std::uint64_t>, kMaximumPartitions>& found) {
    std::array<std::uint64_t, kMaximumPartitions> first{};
    for (std::size_t p = 0; p < kMaximumPartitions; ++p) {
        if (!found[p].empty()) first[p] = found[p].front() + 1;
    }
    return first;
}

}  // namespace

void CartridgeImage::recall_read_damage(
    const std::array<std::uint64_t, kMaximumPartitions>& remembered) {
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        // A block since written over (by a drive that did not know of the damage) is not kept.
        if (remembered[p] == 0) continue;
        const std::uint64_t position = remembered[p] - 1;
        if (position < indexes_[p].end_of_data() &&
            indexes_[p].kind(position) == ObjectKind::Data) {
            read_damage_[p] = {position};
        }
    }
}

bool CartridgeImage::read_damage_unsaved() const {
    return first_read_damage(read_damage_) != saved_read_damage_;
}

void CartridgeImage::note_read_damage(std::uint8_t partition, std::uint64_t position) const {
    std::vector<std::uint64_t>& found = read_damage_[partition];
    const auto at = std::lower_bound(found.begin(), found.end(), position);
    if (at == found.end() || *at != position) found.insert(at, position);
}

void CartridgeImage::forget_read_damage(std::uint8_t partition, std::uint64_t position) {
    std::vector<std::uint64_t>& found = read_damage_[partition];
    found.erase(std::lower_bound(found.begin(), found.end(), position), found.end());
}

Slot CartridgeImage::next_slot(bool in_use) const {
    Slot slot;
    slot.sequence = sequence_ + 1;
    slot.epoch = epoch_;
    slot.in_use = in_use;
    slot.write_protected = write_protected_;
    slot.layout = layout_;
    slot.synced_log_end = durable_.log_end;
    slot.synced_entries = durable_.entries;
    slot.synced_end_of_data = durable_.end_of_data;
    slot.index_directory = index_.current.directory;
    slot.index_log_end = index_.current.log_end;
    slot.index_entries = index_.current.entries;
    slot.read_damage = first_read_damage(read_damage_);
    slot.generation = generation_;
    slot.drive = drive_;
    return slot;
}

Status CartridgeImage::write_slot(bool in_use) {
    const Slot slot = next_slot(in_use);
    const auto bytes = encode_slot(slot, format_version_);
    if (!write_all(fd_, bytes, kSlotOffset + (slot.sequence % 2) * kSlotSpacing)) {
        return Error{describe_errno("cannot write the state of", path_)};
    }
    // An image made before identities keeps its own from the first change on.
    if (in_use && !identity_stored_) {
        if (!write_identity(fd_, identity_)) {
            return Error{describe_errno("cannot write the identity of", path_)};
        }
        identity_stored_ = true;
    }
    sequence_ = slot.sequence;
    saved_drive_ = drive_;
    saved_read_damage_ = slot.read_damage;
    run_.in_use_marked = in_use;
    return ok();
}

// A read-only image keeps the drive's state for this run alone.
Status CartridgeImage::save_state() { return read_only_ != ReadOnly::No ? ok() : write_slot(true); }

// Where the tape is, alone, is saved for the next opener without waiting for the disk: after a
// crash of the machine the drive is found where an earlier save left it, as a drive that lost
// power does not know where it was either. Data, marks and settings are made durable as ever.
bool CartridgeImage::only_moved() const {
    StoredDriveState moved = saved_drive_;
    moved.partition = drive_.partition;
    moved.position = drive_.position;
    return !run_.written && !run_.in_use_marked && drive_ != saved_drive_ && moved == drive_ &&
           !read_damage_unsaved();
}

Status CartridgeImage::sync() { return sync_image(false); }

Status CartridgeImage::keep_read_damage() {
    // A damaged slot is not written over by a run that wrote nothing (see sync_image()).
    if (read_only_ != ReadOnly::No || !read_damage_unsaved() || damage_.slot_damaged[0] ||
        damage_.slot_damaged[1]) {
        return ok();
    }
    if (auto saved = write_slot(run_.in_use_marked); !saved) return saved;
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    return ok();
}

Status CartridgeImage::sync_image(bool closing) {
    if (read_only_ != ReadOnly::No) return ok();
    // A run that wrote nothing, found no new damage and left the drive as it was has nothing
    // to make durable.
    if (!run_.written && !run_.in_use_marked && drive_ == saved_drive_ && !read_damage_unsaved()) {
        return ok();
    }
    // A damaged state slot may hold the only word of how much the image had made durable: a
    // run that wrote nothing does not write over it, and where it left the drive is not kept.
    if (!run_.written && !run_.in_use_marked &&
        (damage_.slot_damaged[0] || damage_.slot_damaged[1])) {
        return ok();
    }
    if (only_moved()) return write_slot(false);
    // The index only saves reading the log: when it cannot be written the run goes on.
    if (index_due(closing)) static_cast<void>(append_index());
    if (run_.written) {
        // The open group's records are written before the sync that makes them durable.
        if (auto closed = close_group(); !closed) return closed;
        if (const int error = writeback_ ? writeback_->settle() : 0; error != 0) {
            errno = error;
            return Error{describe_errno("cannot sync", path_)};
        }
        if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
        durable_.log_end = log_end_;
        durable_.entries = next_entry_;
        for (std::uint8_t p = 0; p < kMaximumPartitions; ++p) {
            durable_.end_of_data[p] = indexes_[p].end_of_data();
        }
        if (index_.pending.directory != 0) {
            index_.current = std::exchange(index_.pending, IndexPlace{});
        }
    }
    // A closing run leaves the image closed in the same write.
    if (auto saved = write_slot(!closing); !saved) return saved;
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    run_.written = false;
    return ok();
}

bool CartridgeImage::indexable() const {
    return run_.in_use_marked && grouped() && !damage_.any() && !damaged();
}

bool CartridgeImage::index_due(bool closing) const {
    if (!indexable()) return false;
    const std::uint64_t indexed =
        index_.pending.directory != 0 ? index_.pending.entries : index_.current.entries;
    return next_entry_ - std::min(indexed, next_entry_) >=
           (closing ? kIndexTailEntries : kIndexEveryEntries);
}

Status CartridgeImage::append_index() {
    const std::span<const PartitionIndex> indexes = std::span(indexes_).first(layout_.count);
    const auto chunks = chunks_to_store(indexes, format_version_);
    if (!chunks) return ok();
    if (auto kept = append_chunks(*chunks); !kept) return kept;
    const std::vector<std::uint8_t> directory = encode_directory(indexes, {});
    const std::array<EntryHeader, 1> directory_entry{
        EntryHeader{EntryKind::IndexDirectory, 0, epoch_,
                    static_cast<std::uint32_t>(directory.size()), 0, next_entry_, 0}};
    const std::array<std::span<const std::uint8_t>, 1> directory_payload{
        std::span<const std::uint8_t>(directory)};
    std::vector<GroupWriter::Placed> placed;
    if (auto appended = append_grouped(directory_entry, directory_payload, placed); !appended) {
        return appended;
    }
    const std::uint64_t directory_record = placed[0].record;
    // The entries after the index start with the next group.
    if (auto closed = close_group(); !closed) return closed;
    index_.pending = {directory_record, log_end_, next_entry_};
    return ok();
}

Status CartridgeImage::append_chunks(std::span<const ChunkBody> chunks) {
    std::vector<EntryHeader> entries;
    std::vector<std::span<const std::uint8_t>> payloads;
    for (const ChunkBody& chunk : chunks) {
        entries.push_back({EntryKind::IndexChunk, chunk.partition, epoch_,
                           static_cast<std::uint32_t>(chunk.records.size()), chunk.chunk,
                           next_entry_, 0});
        payloads.emplace_back(chunk.records);
    }
    std::vector<GroupWriter::Placed> placed;
    if (auto appended = append_grouped(entries, payloads, placed); !appended) return appended;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        PartitionIndex& index = indexes_[chunks[i].partition];
        index.read_back_from(chunks[i].partition, *this);
        index.mark_stored(chunks[i].chunk, {placed[i].record, placed[i].checksum});
    }
    return ok();
}

Status CartridgeImage::keep_full_chunks(std::uint8_t partition) {
    // A few chunks an append: their records are encoded in memory of their own first.
    constexpr std::uint64_t kChunksPerAppend = 8;
    if (!indexable()) return ok();
    for (;;) {
        const std::vector<ChunkBody> chunks =
            full_chunks_to_store(indexes_[partition], partition, kChunksPerAppend, format_version_);
        if (chunks.empty()) return ok();
        if (auto kept = append_chunks(chunks); !kept) return kept;
    }
}

Status CartridgeImage::reset_log() {
    if (read_only_ != ReadOnly::No) return read_only_refusal();
    if (!grouped()) {
        if (auto migrated = migrate(); !migrated) return migrated;
    }
    // The new epoch is made durable before the log is cut, so that old entries left by a crash
    // in between are recognised as dead. The filesystem keeps no order between the two: a
    // journal commit (any program's sync) may make the cut durable while the old state slot,
    // which promises the old log, is still all the disk holds.
    ++epoch_;
    durable_.log_end = kLogStart;
    durable_.entries = 0;
    durable_.end_of_data = {};
    index_.current = {};
    index_.pending = {};
    if (auto saved = write_slot(true); !saved) return saved;
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    if (::ftruncate(fd_, static_cast<off_t>(kLogStart)) != 0) {
        return Error{describe_errno("cannot cut the log of", path_)};
    }
    file_size_ = kLogStart;
    log_end_ = kLogStart;
    groups_.restart(kLogStart);
    stale_from_ = stale_to_ = 0;
    next_entry_ = 0;
    for (auto& index : indexes_) index = PartitionIndex{};
    end_unknown_ = {};
    for (auto& found : read_damage_) found.clear();
    // What was damaged is gone with the log; a damaged header stays so.
    const bool header_copy_used = damage_.header_copy_used;
    damage_ = ImageHealth{};
    damage_.header_copy_used = header_copy_used;
    run_.checkpointed = false;
    run_.written = true;
    return ok();
}

Status CartridgeImage::prepare_write(std::uint8_t partition, std::uint64_t position) {
    if (read_only_ != ReadOnly::No) return read_only_refusal();
    bool others_empty = true;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        if (p != partition && (indexes_[p].end_of_data() != 0 || end_unknown_[p])) {
            others_empty = false;
        }
    }
    // Rewriting the whole cartridge from its beginning: the old log is garbage.
    if (position == 0 && others_empty && log_end_ > kLogStart) return reset_log();
    if (!grouped()) {
        if (auto migrated = migrate(); !migrated) return migrated;
    }
    if (auto reclaimed = reclaim(partition, position); !reclaimed) return reclaimed;
    if (!run_.in_use_marked) {
        // Marked in use before the first entry, so that a crash from here on is seen by the
        // next opener.
        if (auto marked = write_slot(true); !marked) return marked;
        if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    }
    if (file_size_ > log_end_) {
        // A torn tail of writes that were never synced: cut before anything follows it.
        if (::ftruncate(fd_, static_cast<off_t>(log_end_)) != 0) {
            return Error{describe_errno("cannot cut the torn tail of", path_)};
        }
        file_size_ = log_end_;
    }
    if (stale_to_ > stale_from_) {
        // Records of the torn tail in the last group's record pages: gone before the log goes
        // on past them.
        const std::vector<std::uint8_t> zeros(stale_to_ - stale_from_, 0);
        if (!write_all(fd_, zeros, stale_from_)) {
            return Error{describe_errno("cannot cut the torn tail of", path_)};
        }
        stale_from_ = stale_to_ = 0;
    }
    // The chunk the write goes on from is read now, before the log changes: one that does not
    // read back sends the image to its log here, not halfway through recording the write.
    if (position > 0 && position <= indexes_[partition].end_of_data()) {
        static_cast<void>(indexes_[partition].kind(position - 1));
    }
    if (!run_.checkpointed && (damage_.any() || damaged())) return append_checkpoint();
    return ok();
}

Status CartridgeImage::append_checkpoint() {
    std::array<std::uint64_t, kMaximumPartitions> ends{};
    for (std::size_t p = 0; p < kMaximumPartitions; ++p) ends[p] = indexes_[p].end_of_data();
    const auto targets = encode_checkpoint(ends);
    const std::array<EntryHeader, 1> entry{
        EntryHeader{EntryKind::Checkpoint, 0, epoch_, kCheckpointLength, 0, next_entry_, 0}};
    const std::array<std::span<const std::uint8_t>, 1> payload{
        std::span<const std::uint8_t>(targets)};
    std::vector<GroupWriter::Placed> placed;
    if (auto appended = append_grouped(entry, payload, placed); !appended) return appended;
    ++next_entry_;
    run_.checkpointed = true;
    return ok();
}

Status CartridgeImage::write(std::uint8_t partition, std::uint64_t position, ObjectKind kind,
                             std::span<const std::uint8_t> data, std::uint32_t block_length,
                             std::uint64_t count) {
    if (auto prepared = prepare_write(partition, position); !prepared) return prepared;
    const std::uint32_t length = kind == ObjectKind::Data ? block_length : 0;
    std::vector<EntryHeader> entries(count);
    std::vector<std::span<const std::uint8_t>> payloads(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        entries[i] = {static_cast<EntryKind>(kind),
                      partition,
                      epoch_,
                      length,
                      position + i,
                      next_entry_ + i,
                      0};
        payloads[i] = data.subspan(i * length, length);
    }
    std::vector<GroupWriter::Placed> placed;
    if (auto appended = append_grouped(entries, payloads, placed); !appended) return appended;
    next_entry_ += count;
    PartitionIndex& index = supersede(partition, position);
    for (std::uint64_t i = 0; i < count; ++i) {
        // A data block is found by its payload, a mark by its record.
        const bool data_block = kind == ObjectKind::Data;
        index.append(kind, data_block ? placed[i].payload : placed[i].record, length,
                     data_block ? placed[i].checksum : 0);
    }
    // The chunks this write filled are kept in the image at once, so that their records leave
    // memory; the index only saves reading the log, and a run that cannot keep them goes on.
    static_cast<void>(keep_full_chunks(partition));
    return ok();
}

PartitionIndex& CartridgeImage::supersede(std::uint8_t partition, std::uint64_t position) {
    PartitionIndex& index = indexes_[partition];
    index.truncate(position);
    end_unknown_[partition] = false;
    forget_read_damage(partition, position);
    return index;
}

Status CartridgeImage::erase(std::uint8_t partition, std::uint64_t position) {
    if (position >= indexes_[partition].end_of_data() && !end_unknown_[partition]) return ok();
    if (auto prepared = prepare_write(partition, position); !prepared) return prepared;
    // The log was reset, or cut back to where the partition ends there: nothing is left to erase.
    if (position >= indexes_[partition].end_of_data() && !end_unknown_[partition]) return ok();
    const std::array<EntryHeader, 1> entry{
        EntryHeader{EntryKind::Erase, partition, epoch_, 0, position, next_entry_, 0}};
    const std::array<std::span<const std::uint8_t>, 1> payload{};
    std::vector<GroupWriter::Placed> placed;
    if (auto appended = append_grouped(entry, payload, placed); !appended) return appended;
    ++next_entry_;
    supersede(partition, position);
    return ok();
}

ImageHealth CartridgeImage::health() const {
    ImageHealth health = damage_;
    health.index_damaged = index_.damaged;
    for (std::uint8_t p = 0; p < layout_.count; ++p) {
        const auto& in_index = indexes_[p].damaged_positions();
        std::vector<std::uint64_t> positions;
        std::set_union(in_index.begin(), in_index.end(), read_damage_[p].begin(),
                       read_damage_[p].end(), std::back_inserter(positions));
        health.damaged_objects.push_back(positions.size());
        if (end_unknown_[p]) health.ends_unknown.push_back(p);
        const std::size_t listed = std::min(positions.size(), ImageHealth::kListedDamagedObjects);
        for (std::size_t i = 0; i < listed; ++i) health.listed.push_back({p, positions[i]});
    }
    return health;
}

Status CartridgeImage::reformat(const PartitionLayout& layout) {
    if (read_only_ != ReadOnly::No) return read_only_refusal();
    layout_ = layout;
    return reset_log();
}

Status CartridgeImage::set_write_protected(bool write_protected) {
    if (read_only_ != ReadOnly::No) return read_only_refusal();
    write_protected_ = write_protected;
    if (!grouped()) {
        if (auto migrated = migrate(); !migrated) return migrated;
    }
    if (auto saved = write_slot(true); !saved) return saved;
    if (::fdatasync(fd_) != 0) return Error{describe_errno("cannot sync", path_)};
    return ok();
}

}  // namespace zrt::sim
