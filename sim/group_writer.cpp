#include "sim/group_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "sim/image_file.h"

namespace zrt::sim {

using namespace format;

namespace {

constexpr std::size_t kMaximumIovecs = 1024;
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
    const std::uint64_t records =
        first_length == 0 ? 1
                          : std::min(kGroupPayloadBound / first_length,
                                     kMaximumRecordPages * kRecordsPerPage);
    record_pages_ = std::clamp<std::uint64_t>((records + kRecordsPerPage - 1) / kRecordsPerPage,
                                              1, kMaximumRecordPages);
    open_ = true;
    start_ = start;
    payload_start_ = start + record_pages_ * kPageSize;
    cursor_ = payload_start_;
    records_.clear();
}

bool GroupWriter::add(int fd, std::span<const EntryHeader> entries,
                      std::span<const std::span<const std::uint8_t>> payloads,
                      std::uint32_t generation, std::vector<Placed>& placed) {
    struct Saved {
        bool open;
        std::uint64_t start, record_pages, payload_start, cursor, end, file_end;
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
            // A group this call closed is open again with the records it had before; its
            // record pages are written again, whole, when it next closes.
            open_ = saved->open;
            start_ = saved->start;
            record_pages_ = saved->record_pages;
            payload_start_ = saved->payload_start;
            cursor_ = saved->cursor;
            end_ = saved->end;
            records_ = std::move(saved->records);
        } else if (was_open) {
            records_.resize(records_.size() - placed.size());
            cursor_ = before;
        } else {
            open_ = false;
            records_.clear();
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
                saved = Saved{was_open, start_, record_pages_, payload_start_, before,
                              end_,     file_end_, records_};
                saved->records.resize(saved->records.size() - placed.size());
            }
            if (!flush() || !close(fd)) return failed();
        }
        if (!open_) {
            open_at(end_, length);
            if (!reserve(fd)) return failed();
        }
        const std::uint64_t payload_offset = payload_place(cursor_, length);
        GroupRecord record{entries[i], generation, payload_offset, 0};
        record.entry.payload_checksum = checksum(payloads[i]);
        placed.push_back({start_ + records_.size() * kRecordSize, payload_offset,
                          record.entry.payload_checksum});
        records_.push_back(record);
        if (length > 0) {
            if (pieces.empty()) {
                pieces_at = payload_offset;
            } else if (payload_offset != pieces_end) {
                pieces.push_back({const_cast<std::uint8_t*>(kZeroPage.data()),
                                  static_cast<std::size_t>(payload_offset - pieces_end)});
            }
            auto* const data = const_cast<std::uint8_t*>(payloads[i].data());
            if (!pieces.empty() && static_cast<std::uint8_t*>(pieces.back().iov_base) +
                                           pieces.back().iov_len ==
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
    if (!flush()) return failed();
    return true;
}

bool GroupWriter::reserve(int fd) {
    const std::uint64_t length = payload_start_ - start_;
    if (::fallocate(fd, 0, static_cast<off_t>(start_), static_cast<off_t>(length)) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
        // A filesystem that allocates no space ahead is given zeros to hold it.
        pages_.assign(length, 0);
        if (!write_all(fd, pages_, start_)) return false;
    }
    file_end_ = std::max(file_end_, payload_start_);
    return true;
}

bool GroupWriter::close(int fd) {
    if (!open_) return true;
    const std::uint64_t group_end =
        std::max(payload_start_, page_ceiling(cursor_));
    const std::uint64_t used_pages = (records_.size() + kRecordsPerPage - 1) / kRecordsPerPage;
    pages_.assign(used_pages * kPageSize, 0);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        records_[i].group_end = group_end;
        encode_record(std::span(pages_).subspan(i * kRecordSize, kRecordSize), records_[i],
                      start_ + i * kRecordSize);
    }
    if (!write_all(fd, pages_, start_)) return false;
    file_end_ = std::max(file_end_, start_ + pages_.size());
    // The group reaches its end in the file, so that the next one starts there and a sync
    // never promises more than the file holds.
    if (file_end_ < group_end) {
        if (::ftruncate(fd, static_cast<off_t>(group_end)) != 0) return false;
        file_end_ = group_end;
    }
    open_ = false;
    end_ = group_end;
    records_.clear();
    return true;
}

}  // namespace zrt::sim
