// The image file's input and output below the log's meaning: whole writes and reads at an
// offset that go on through signals, staging buffers placed as the kernel copies them fastest,
// the window through which the log is scanned, and the directory an image lies in.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/image_format.h"
#include "sim/little_endian.h"

namespace zrt::sim {

inline constexpr std::size_t kScanWindowBytes = 4u << 20;
// Blocks of formats 1 to 4 shorter than this are read a run at a time in one piece with their
// headers, through a staging buffer: for them the kernel spends more on each piece of a
// scattered read than a copy of the block costs.
inline constexpr std::uint32_t kStagedBlockLength = 2048;

// "WHAT PATH: the error errno names".
std::string describe_errno(std::string_view what, const std::filesystem::path& path);

// Writes all of `bytes` at `offset`; false when a write fails.
bool write_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Reads up to bytes.size() bytes; the count read, or -1.
ssize_t read_some(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset);

// The kernel copies between the page cache and a buffer several times more slowly when the
// buffer lies 1 to 31 bytes past the file offset within a page, as a large heap buffer does
// (16 bytes): `bytes` of staging for the image at `offset`, placed where that offset lies
// within a page.
std::span<std::uint8_t> staged_at(std::vector<std::uint8_t>& staging, std::uint64_t offset,
                                  std::uint64_t bytes);

// Writes the cartridge's identity and its copy at their places.
bool write_identity(int fd, const CartridgeIdentity& identity);

// The directory `path` lies in.
std::filesystem::path directory_of(const std::filesystem::path& path);
// Makes the names in `directory` durable, as far as it can be opened.
void sync_directory(const std::filesystem::path& directory);

// What the scan finds at an offset of the log.
enum class Found : std::uint8_t { Entry, Nothing, ReadFailed };

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the log through one window, re-read where a read falls outside it.
class LogWindow {
public:
    LogWindow(int fd, std::uint64_t file_size, std::uint64_t from)
        : fd_(fd),
          file_size_(file_size),
          // No larger than what is left to scan: most images and tails are small, and a
          // buffer is zero-filled when made.
          window_(
              std::min<std::uint64_t>(kScanWindowBytes, file_size > from ? file_size - from : 0)) {}

    // The `length` bytes at `offset`, all within the file; an empty span when a read fails.
    std::span<const std::uint8_t> at(std::uint64_t offset, std::size_t length) {
        if (offset < start_ || offset + length > start_ + filled_) {
            const ssize_t got = read_some(fd_, window_, offset);
            start_ = offset;
            filled_ = got < 0 ? 0 : static_cast<std::uint64_t>(got);
            failed_ = got < 0;
            if (offset + length > start_ + filled_) return {};
        }
        return std::span<const std::uint8_t>(window_).subspan(offset - start_, length);
    }
    // The first offset at or after `from` where `magic` begins, or nothing before the end.
    std::optional<std::uint64_t> find(std::uint32_t magic, std::uint64_t from) {
        std::array<std::uint8_t, 4> bytes{};
        put<std::uint32_t>(bytes, 0, magic);
        while (from + bytes.size() <= file_size_) {
            const std::size_t length = static_cast<std::size_t>(
                std::min<std::uint64_t>(window_.size(), file_size_ - from));
            const auto view = at(from, length);
            if (view.empty()) return std::nullopt;
            const auto found = std::search(view.begin(), view.end(), bytes.begin(), bytes.end());
            if (found != view.end()) return from + static_cast<std::uint64_t>(found - view.begin());
            if (length < window_.size()) return std::nullopt;
            from += length - (bytes.size() - 1);
        }
        return std::nullopt;
    }
    bool failed() const { return failed_; }

    // Where the scan resynchronises after damage: the first offset past `from` at which an
    // entry of `magic` verifies at its own offset, as `entry_at` judges it. Found::Entry with
    // `next` set, Found::Nothing when none follows, Found::ReadFailed when a read failed.
    template <typename EntryAt>
    Found next_entry(std::uint32_t magic, std::uint64_t from, const EntryAt& entry_at,
                     std::uint64_t& next) {
        for (std::uint64_t candidate_from = from + 1;;) {
            const auto candidate = find(magic, candidate_from);
            if (!candidate) break;
            format::EntryHeader ignored;
            const Found there = entry_at(*candidate, ignored);
            if (there == Found::ReadFailed) return Found::ReadFailed;
            if (there == Found::Entry) {
                next = *candidate;
                return Found::Entry;
            }
            candidate_from = *candidate + 1;
        }
        return failed_ ? Found::ReadFailed : Found::Nothing;
    }

private:
    int fd_;
    std::uint64_t file_size_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
    std::uint64_t filled_ = 0;
    bool failed_ = false;
};


}  // namespace zrt::sim
