// The store's log read and written: entries added to the log's groups (sim/group_writer.h), the
// writeback started a window at a time as the log grows; a block, a run of blocks and a mark
// read back and checked, in format 5 against the index, in older formats against their entries.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "sim/cartridge_image.h"
#include "sim/image_file.h"

namespace zrt::sim {

using namespace format;

namespace {

constexpr std::size_t kMaximumIovecs = 1024;
// The log's writeback is started a window at a time as it grows.
constexpr std::uint64_t kWritebackWindow = 8u << 20;
// A staged read is checked and copied out while it is in the processor's cache: a command of
// 1 MiB of 512-byte blocks read 9-12% faster here in pieces of 256-320 KiB than in one of
// 1.1 MiB. This size still takes a 256 KiB command of them (286,720 bytes with headers) whole.
constexpr std::uint64_t kStagedReadBytesPerCall = 320u << 10;

}  // namespace

Status CartridgeImage::append_grouped(std::span<const EntryHeader> entries,
                                      std::span<const std::span<const std::uint8_t>> payloads,
                                      std::vector<GroupWriter::Placed>& placed) {
    run_.written = true;
    if (!groups_.add(fd_, entries, payloads, generation_, placed)) {
        file_size_ = std::min(file_size_, groups_.file_end());
        return Error{describe_errno("cannot write to", path_)};
    }
    start_writeback(groups_.end());
    log_end_ = groups_.end();
    file_size_ = std::max(file_size_, groups_.file_end());
    return ok();
}

Status CartridgeImage::close_group() {
    if (!groups_.group_open()) return ok();
    if (!groups_.close(fd_)) return Error{describe_errno("cannot write to", path_)};
    log_end_ = groups_.end();
    file_size_ = std::max(file_size_, groups_.file_end());
    return ok();
}

std::optional<GroupRecord> CartridgeImage::read_record(std::uint64_t offset) const {
    std::array<std::uint8_t, kRecordSize> bytes{};
    GroupRecord record;
    if (read_some(fd_, bytes, offset) != static_cast<ssize_t>(bytes.size()) ||
        !decode_record(bytes, offset, record) || record.entry.epoch != epoch_) {
        return std::nullopt;
    }
    return record;
}

void CartridgeImage::start_writeback(std::uint64_t end) {
    if (writeback_from_ > log_end_) writeback_from_ = log_end_;
    if (end - writeback_from_ < kWritebackWindow) return;
    if (!writeback_) {
        try {
            writeback_ = std::make_unique<BackgroundWriteback>(fd_);
        } catch (const std::system_error&) {
            // No thread to be had: the sync writes this window with the rest.
            writeback_from_ = end;
            return;
        }
    }
    writeback_->start(writeback_from_, end);
    writeback_from_ = end;
}

Result<ReadBlock> CartridgeImage::read_grouped(std::uint8_t partition, std::uint64_t position,
                                               std::span<std::uint8_t> destination,
                                               std::vector<std::uint8_t>& overflow) const {
    // One read: the index holds where the payload lies and its checksum.
    const IndexRecord object = indexes_[partition].object(position);
    std::span<std::uint8_t> payload =
        destination.first(std::min<std::size_t>(object.length, destination.size()));
    if (payload.size() < object.length) {
        overflow.resize(object.length);
        payload = overflow;
    }
    const ssize_t got = read_some(fd_, payload, object.image_offset);
    if (got < 0) return Error{describe_errno("cannot read", path_)};
    if (static_cast<std::uint64_t>(got) != object.length || checksum(payload) != object.checksum) {
        note_read_damage(partition, position);
        return ReadBlock{ReadStatus::Damaged, object.length};
    }
    if (payload.data() == overflow.data()) {
        std::copy_n(overflow.begin(), destination.size(), destination.begin());
    }
    return ReadBlock{ReadStatus::Ok, object.length};
}

std::uint64_t CartridgeImage::read_grouped_run(std::uint8_t partition, std::uint64_t position,
                                               std::uint64_t count, std::uint32_t block_length,
                                               std::span<std::uint8_t> destination) const {
    // The payloads of a run of blocks lie one after another within a group: one read straight
    // into the destination, then each block checked while it is in the processor's cache.
    const PartitionIndex& index = indexes_[partition];
    count = std::min({count, kStagedReadBytesPerCall / std::max(block_length, 1u),
                      destination.size() / std::max(block_length, 1u),
                      index.end_of_data() - std::min(position, index.end_of_data())});
    if (count < 2 || block_length == 0) return 0;
    run_checksums_.clear();
    std::uint64_t first_offset = 0;
    bool follows = true;
    while (follows && run_checksums_.size() < count) {
        const std::uint64_t at = position + run_checksums_.size();
        const std::span<const IndexRecord> records =
            index.chunk_records(at / PartitionIndex::kChunkObjects);
        const std::uint64_t local = at % PartitionIndex::kChunkObjects;
        if (local >= records.size()) break;  // a chunk that did not read back
        if (run_checksums_.empty()) first_offset = records[local].image_offset;
        for (const IndexRecord& record : records.subspan(
                 local, std::min(records.size() - local, count - run_checksums_.size()))) {
            follows = record.kind == ObjectKind::Data && record.length == block_length &&
                      record.image_offset == first_offset + run_checksums_.size() * block_length;
            if (!follows) break;
            run_checksums_.push_back(record.checksum);
        }
    }
    const std::uint64_t run = run_checksums_.size();
    if (run < 2) return 0;
    const std::span<std::uint8_t> blocks = destination.first(run * block_length);
    const ssize_t got = read_some(fd_, blocks, first_offset);
    if (got < 0) return 0;
    const std::uint64_t whole = std::min(run, static_cast<std::uint64_t>(got) / block_length);
    for (std::uint64_t i = 0; i < whole; ++i) {
        if (checksum(blocks.subspan(i * block_length, block_length)) != run_checksums_[i]) {
            return i;
        }
    }
    return whole;
}

Result<ReadBlock> CartridgeImage::read(std::uint8_t partition, std::uint64_t position,
                                       std::span<std::uint8_t> destination,
                                       std::vector<std::uint8_t>& overflow) const {
    if (grouped()) return read_grouped(partition, position, destination, overflow);
    const PartitionIndex& index = indexes_[partition];
    const std::uint32_t length = index.length(position);
    std::span<std::uint8_t> payload =
        destination.first(std::min<std::size_t>(length, destination.size()));
    if (payload.size() < length) {
        overflow.resize(length);
        payload = overflow;
    }
    const std::uint64_t header_size = entry_header_size();
    std::array<std::uint8_t, kEntryHeaderSize> header_bytes{};
    const std::span<std::uint8_t> header(header_bytes.data(), header_size);
    iovec pieces[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
    const std::uint64_t offset = index.image_offset(position);
    ssize_t got = 0;
    do {
        got = ::preadv(fd_, pieces, 2, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Error{describe_errno("cannot read", path_)};
    if (static_cast<std::uint64_t>(got) != header_size + length ||
        !entry_holds(format_version_, epoch_, header, payload, offset, ObjectKind::Data, partition,
                     position)) {
        note_read_damage(partition, position);
        return ReadBlock{ReadStatus::Damaged, length};
    }
    if (payload.data() == overflow.data()) {
        std::copy_n(overflow.begin(), destination.size(), destination.begin());
    }
    return ReadBlock{ReadStatus::Ok, length};
}

bool CartridgeImage::mark_reads_back(std::uint8_t partition, std::uint64_t position) const {
    if (!index_.opened_from) return true;
    const PartitionIndex& index = indexes_[partition];
    const std::uint64_t offset = index.image_offset(position);
    const ObjectKind kind = index.kind(position);
    if (grouped()) {
        const std::optional<GroupRecord> record = read_record(offset);
        if (record && record->entry.kind == static_cast<EntryKind>(kind) &&
            record->entry.partition == partition && record->entry.position == position &&
            record->entry.length == 0) {
            return true;
        }
        static_cast<void>(const_cast<CartridgeImage*>(this)->scan_whole_log());
        return false;
    }
    std::array<std::uint8_t, kEntryHeaderSize> header{};
    if (read_some(fd_, header, offset) == static_cast<ssize_t>(header.size()) &&
        entry_holds(format_version_, epoch_, header, {}, offset, kind, partition, position)) {
        return true;
    }
    // As for a chunk that does not verify: the image is never a const object itself.
    static_cast<void>(const_cast<CartridgeImage*>(this)->scan_whole_log());
    return false;
}

std::uint64_t CartridgeImage::read_run(std::uint8_t partition, std::uint64_t position,
                                       std::uint64_t count, std::uint32_t block_length,
                                       std::span<std::uint8_t> destination) const {
    if (grouped()) return read_grouped_run(partition, position, count, block_length, destination);
    // Per call, the kernel's limit on pieces (a header and a payload per block) bounds a read
    // straight into the destination; a staged read is bounded by its buffer.
    constexpr std::uint64_t kBlocksPerScatteredCall = kMaximumIovecs / 2;
    const PartitionIndex& index = indexes_[partition];
    const std::uint64_t header_size = entry_header_size();
    const std::uint64_t entry_size = header_size + block_length;
    // Small blocks are read with their headers in one piece and copied out.
    const bool staged = block_length < kStagedBlockLength;
    count =
        std::min({count, staged ? kStagedReadBytesPerCall / entry_size : kBlocksPerScatteredCall,
                  destination.size() / std::max(block_length, 1u),
                  index.end_of_data() - std::min(position, index.end_of_data())});
    // Only blocks whose entries follow one another in the image are read together; their
    // records are looked at a chunk at a time.
    const std::uint64_t first_offset = count > 0 ? index.image_offset(position) : 0;
    std::uint64_t run = 0;
    bool follows = true;
    while (follows && run < count) {
        const std::uint64_t at = position + run;
        const std::span<const IndexRecord> records =
            index.chunk_records(at / PartitionIndex::kChunkObjects);
        const std::uint64_t local = at % PartitionIndex::kChunkObjects;
        if (local >= records.size()) break;  // a chunk that did not read back
        for (const IndexRecord& record :
             records.subspan(local, std::min(records.size() - local, count - run))) {
            follows = record.kind == ObjectKind::Data && record.length == block_length &&
                      record.image_offset == first_offset + run * entry_size;
            if (!follows) break;
            ++run;
        }
    }
    if (run < 2) return 0;
    std::array<std::array<std::uint8_t, kEntryHeaderSize>, kBlocksPerScatteredCall> headers;
    std::span<std::uint8_t> entries;
    ssize_t got = 0;
    if (staged) {
        entries = staged_at(staging_, first_offset, run * entry_size);
        got = read_some(fd_, entries, first_offset);
    } else {
        std::array<iovec, 2 * kBlocksPerScatteredCall> pieces;
        for (std::uint64_t i = 0; i < run; ++i) {
            pieces[2 * i] = {headers[i].data(), header_size};
            pieces[2 * i + 1] = {destination.data() + i * block_length, block_length};
        }
        do {
            got = ::preadv(fd_, pieces.data(), static_cast<int>(2 * run),
                           static_cast<off_t>(first_offset));
        } while (got < 0 && errno == EINTR);
    }
    if (got < 0) return 0;
    const std::uint64_t whole = std::min(run, static_cast<std::uint64_t>(got) / entry_size);
    for (std::uint64_t i = 0; i < whole; ++i) {
        const std::span<const std::uint8_t> header =
            staged ? std::span<const std::uint8_t>(entries).subspan(i * entry_size, header_size)
                   : std::span<const std::uint8_t>(headers[i].data(), header_size);
        const std::span<std::uint8_t> block = destination.subspan(i * block_length, block_length);
        const std::span<const std::uint8_t> payload =
            staged ? std::span<const std::uint8_t>(entries).subspan(i * entry_size + header_size,
                                                                    block_length)
                   : block;
        if (!entry_holds(format_version_, epoch_, header, payload, first_offset + i * entry_size,
                         ObjectKind::Data, partition, position + i)) {
            return i;
        }
        if (staged) std::copy(payload.begin(), payload.end(), block.begin());
    }
    return whole;
}

}  // namespace zrt::sim
