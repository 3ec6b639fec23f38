/*
 * Moves runs of bytes between memory and the image file at given offsets, keeping no state and
 * leaving the descriptor to the caller. A failed write or read comes back as false or -1, and
 * describe_errno then puts errno into words, so it has to run before another call changes errno.
 */
#include "sim/image_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace zrt::sim {
namespace {

constexpr std::uint64_t kPageBytes = 4096;

}  // namespace

std::string describe_errno(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A count below bytes.size() means the file ended there. An error after some bytes were read gives
// -1, not the count so far.
ssize_t read_some(int fd, std::span<std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

std::span<std::uint8_t> staged_at(std::vector<std::uint8_t>& staging, std::uint64_t offset,
                                  std::uint64_t bytes) {
    staging.resize(bytes + kPageBytes);
    // The subtraction may wrap, but 4096 divides 2^64, so the remainder still holds. With offset
    // 100 and staging 16 bytes into a page, shift is 84 and 16 + 84 = 100. The spare page leaves
    // room for a shift of up to 4095.
    const auto shift = static_cast<std::size_t>(
        (offset - reinterpret_cast<std::uintptr_t>(staging.data())) % kPageBytes);
    return std::span(staging).subspan(shift, bytes);
}

bool write_identity(int fd, const CartridgeIdentity& identity) {
    const auto record = format::encode_identity(identity);
    return write_all(fd, record, format::kIdentityOffset) &&
           write_all(fd, record, format::kIdentityCopyOffset);
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

void sync_directory(const std::filesystem::path& directory) {
    const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd >= 0) {
        ::fsync(directory_fd);
        ::close(directory_fd);
    }
}

}  // namespace zrt::sim
