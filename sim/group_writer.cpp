#include "sim/group_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sim/image_file.h"

namespace zrt::sim {

using namespace format;

namespace {

constexpr std::size_t kMaximumIovecs = 1024;
// The record pages a group of small blocks takes, of the format's kMaximumRecordPages: 256
// records, 128 KiB of 512-byte blocks, and a group that a sync closes early leaves at most
// 12 KiB of record pages unused.
constexpr std::uint64_t kMostRecordPages = 4;
// What lies between a small payload and the next big one, on its page boundary.
constexpr std::array<std::uint8_t, kPageSize> kZeroPage{};

// Writes `pieces` from `offset` whole, through signals and short writes.
bool write_pieces(int fd, std::vector<iovec>& pieces, std::uint64_t offset) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        const std::size_t count = std::min(pieces.size() - first, kMaximumIovecs);
        const ssize_t n = ::pwritev(fd, pieces.data() + first, static_cast<int>(count),
                                    static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        offset += static_cast<std::uint64_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (first < pieces.size() && left >= pieces[first].iov_len) {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (left > 0) {
            pieces[first].iov_base = static_cast<std::uint8_t*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return true;
}

bool all_zeros(std::span<const std::uint8_t> bytes) {
    return bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

}  // namespace

void GroupWriter::restart(std::uint64_t end) {
    open_ = false;
    end_ = end;
    file_end_ = end;
    records_.clear();
}

bool GroupWriter::full_for(std::uint64_t length) const {
    return records_.size() == record_pages_ * kRecordsPerPage ||
           payload_place(cursor_, length) + length - payload_start_ > kGroupPayloadBound;
}

void GroupWriter::open_at(std::uint64_t start, std::uint32_t first_length) {
    // As many record pages as blocks like the first fill the payload bound with; one for a
    // mark, so that a group of marks alone takes two pages at most.
    const std::uint64_t records = first_length == 0 ? 1
                                                    : std::min(kGroupPayloadBound / first_length,
                                                               kMostRecordPages * kRecordsPerPage);
    record_pages_ = std::clamp<std::uint64_t>((records + kRecordsPerPage - 1) / kRecordsPerPage, 1,
                                              kMostRecordPages);
    open_ = true;
    start_ = start;
    payload_start_ = start + record_pages_ * kPageSize;
    cursor_ = payload_start_;
    records_.clear();
    records_written_ = 0;
    pages_.assign(record_pages_ * kPageSize, 0);
}

bool GroupWriter::add(int fd, std::span<const EntryHeader> entries,
                      std::span<const std::span<const std::uint8_t>> payloads,
                      std::uint32_t generation, std::vector<Placed>& placed) {
    struct Saved {
        bool open;
        std::uint64_t start, record_pages, payload_start, cursor, end;
        std::size_t records_written;
        std::vector<GroupRecord> records;
    };
    const std::uint64_t before = end();
    const bool was_open = open_;
    // Taken when this call first closes a group, to undo it all.
    std::optional<Saved> saved;
    // Payloads that follow one another in the file, written in one call.
    std::vector<iovec> pieces;
    std::uint64_t pieces_at = 0;
    std::uint64_t pieces_end = 0;
    const auto flush = [&] {
        if (pieces.empty()) return true;
        if (!write_pieces(fd, pieces, pieces_at)) return false;
        file_end_ = std::max(file_end_, pieces_end);
        pieces.clear();
        return true;
    };
    const auto failed = [&] {
        const int error = errno;
        if (::ftruncate(fd, static_cast<off_t>(before)) == 0) file_end_ = before;
        if (saved) {
            // A group this call closed is open again with the records it had before; the slots
            // of this call's records are written over by the next write's.
            open_ = saved->open;
            start_ = saved->start;
            record_pages_ = saved->record_pages;
            payload_start_ = saved->payload_start;
            cursor_ = saved->cursor;
            end_ = saved->end;
            records_written_ = saved->records_written;
            records_ = std::move(saved->records);
            pages_.assign(record_pages_ * kPageSize, 0);
        } else if (was_open) {
            records_.resize(records_.size() - placed.size());
            cursor_ = before;
        } else {
            open_ = false;
            records_.clear();
            records_written_ = 0;
        }
        placed.clear();
        errno = error;
        return false;
    };
    placed.clear();
    placed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint32_t length = entries[i].length;
        if (open_ && full_for(length)) {
            if (!saved) {
                saved = Saved{was_open, start_, record_pages_,    payload_start_,
                              before,   end_,   records_written_, records_};
                saved->records.resize(saved->records.size() - placed.size());
            }
            if (!flush() || !close(fd)) return failed();
        }
        if (!open_) open_at(end_, length);
        const std::uint64_t payload_offset = payload_place(cursor_, length);
        GroupRecord record{entries[i], generation, payload_offset,
                           static_cast<std::uint16_t>(record_pages_),
                           static_cast<std::uint16_t>(records_.size() / kRecordsPerPage)};
        record.entry.payload_checksum = checksum(payloads[i]);
        placed.push_back({start_ + records_.size() * kRecordSize, payload_offset,
                          record.entry.payload_checksum});
        records_.push_back(record);
        // A payload of zeros past the end of the file is left unwritten, a hole where the
        // filesystem makes one (a sparse image of a cartridge of zeros); it reads back as zeros.
        const bool hole = length >= kPageSize && payload_offset >= file_end_ &&
                          (pieces.empty() || payload_offset >= pieces_end) &&
                          all_zeros(payloads[i]);
        if (hole) {
            if (!flush()) return failed();
            cursor_ = payload_offset + length;
        } else if (length > 0) {
            if (pieces.empty()) {
                pieces_at = payload_offset;
            } else if (payload_offset != pieces_end) {
                pieces.push_back({const_cast<std::uint8_t*>(kZeroPage.data()),
                                  static_cast<std::size_t>(payload_offset - pieces_end)});
            }
            auto* const data = const_cast<std::uint8_t*>(payloads[i].data());
            if (!pieces.empty() &&
                static_cast<std::uint8_t*>(pieces.back().iov_base) + pieces.back().iov_len ==
                    data &&
                pieces.back().iov_base != kZeroPage.data()) {
                pieces.back().iov_len += length;
            } else {
                pieces.push_back({data, length});
            }
            pieces_end = payload_offset + length;
            cursor_ = pieces_end;
            if (pieces.size() >= kMaximumIovecs && !flush()) return failed();
        }
    }
    if (!flush() || !write_records(fd)) return failed();
    // A hole at the end is made by setting the file's length.
    if (open_ && cursor_ > file_end_) {
        if (::ftruncate(fd, static_cast<off_t>(cursor_)) != 0) return failed();
        file_end_ = cursor_;
    }
    return true;
}

bool GroupWriter::write_records(int fd) {
    if (records_written_ == records_.size()) return true;
    for (std::size_t i = records_written_; i < records_.size(); ++i) {
        encode_record(std::span(pages_).subspan(i * kRecordSize, kRecordSize), records_[i],
                      start_ + i * kRecordSize);
    }
    const auto bytes = std::span(pages_).subspan(
        records_written_ * kRecordSize, (records_.size() - records_written_) * kRecordSize);
    const std::uint64_t at = start_ + records_written_ * kRecordSize;
    if (!write_all(fd, bytes, at)) return false;
    file_end_ = std::max(file_end_, at + bytes.size());
    records_written_ = records_.size();
    return true;
}

bool GroupWriter::close(int fd) {
    if (!open_) return true;
    if (!write_records(fd)) return false;
    const std::uint64_t group_end = std::max(payload_start_, page_ceiling(cursor_));
    // The group reaches its end in the file, so that the next one starts there and a sync
    // never promises more than the file holds.
    if (file_end_ < group_end) {
        if (::ftruncate(fd, static_cast<off_t>(group_end)) != 0) return false;
        file_end_ = group_end;
    }
    open_ = false;
    end_ = group_end;
    records_.clear();
    records_written_ = 0;
    return true;
}

}  // namespace zrt::sim
