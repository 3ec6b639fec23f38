#include "tools/output_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zrt::mt {
namespace {

// The read-write bits a new file gets before the umask.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;
constexpr std::string_view kTemporarySuffix = ".zrt-mt-XXXXXX";
// The longest name a directory entry takes.
constexpr std::size_t kNameMax = NAME_MAX;
// Links followed before a chain is taken as a loop, as the kernel follows them.
constexpr int kMaxLinks = 40;
// Writeback is started this many bytes at a time: large enough for the disk to take whole,
// small enough that the last window's sync is short.
constexpr std::uint64_t kWritebackWindowBytes = 8 * 1024 * 1024;

std::string errno_text() { return std::strerror(errno); }

// The name the data lands under: a symbolic link's target (a chain followed to its end, a
// dangling one to the name it would make), else the name itself.
std::filesystem::path landing_name(const std::filesystem::path& name) {
    std::error_code error;
    std::filesystem::path path = name;
    for (int links = 0; links < kMaxLinks && std::filesystem::is_symlink(path, error); ++links) {
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// NAME.zrt-mt-XXXXXX beside NAME, NAME cut so that the temporary name stays within the limit.
std::string temporary_pattern(const std::filesystem::path& name) {
    const std::string base = name.filename().string();
    const std::size_t room = kNameMax - kTemporarySuffix.size();
    return (name.parent_path() / (base.substr(0, room) + std::string(kTemporarySuffix))).string();
}

// The rename that put a file in place reaches the disk with its directory. A filesystem that
// cannot sync a directory (EINVAL) keeps its names by other means.
Status sync_directory_of(const std::filesystem::path& name) {
    const std::filesystem::path parent = name.has_parent_path() ? name.parent_path() : ".";
    const int directory = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = directory >= 0 && (::fsync(directory) == 0 || errno == EINVAL);
    const std::string reason = synced ? "" : errno_text();
    if (directory >= 0) ::close(directory);
    if (!synced) return Error{"cannot make '" + name.string() + "' durable: " + reason};
    return ok();
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        // A device node or FIFO: written through, as a shell's redirection writes it.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return Error{"cannot open '" + name + "': " + errno_text()};
        return OutputFile(fd, "", name, 0);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool replacing = ::stat(name.c_str(), &info) == 0;
    // A file replaced keeps its permissions; a new one gets those a new file gets.
    const int mode = static_cast<int>(replacing ? info.st_mode & kPermissionBits
                                                : kNewFileMode & ~mask);
    const std::filesystem::path landing = landing_name(name);
    std::string pattern = temporary_pattern(landing);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return Error{"cannot create a file beside '" + landing.string() + "': " + errno_text()};
    }
    return OutputFile(fd, pattern, landing.string(), mode);
}

OutputFile::OutputFile(int fd, std::string temporary, std::string final_name, int mode)
    : fd_(fd), temporary_(std::move(temporary)), final_(std::move(final_name)), mode_(mode) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)), mode_(other.mode_) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }
}

Status OutputFile::commit() {
    const int fd = std::exchange(fd_, -1);
    if (temporary_.empty()) {
        if (::close(fd) != 0) return Error{"cannot write '" + final_ + "': " + errno_text()};
        return ok();
    }
    // The data and the mode reach the disk before the name does, so that a crash leaves either
    // the earlier file or the whole new one.
    const bool stored = ::fchmod(fd, static_cast<mode_t>(mode_)) == 0 && ::fsync(fd) == 0;
    const int stored_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!stored || !closed || ::rename(temporary_.c_str(), final_.c_str()) != 0) {
        const std::string reason = std::strerror(stored ? errno : stored_errno);
        ::unlink(temporary_.c_str());
        return Error{"cannot store '" + final_ + "': " + reason};
    }
    return sync_directory_of(final_);
}

Status Writeback::wrote(std::uint64_t end) {
    while (end - started_ >= kWritebackWindowBytes) {
        const auto start = static_cast<off_t>(started_);
        const auto window = static_cast<off_t>(kWritebackWindowBytes);
        if (::sync_file_range(fd_, start, window, SYNC_FILE_RANGE_WRITE) != 0 ||
            (start >= window &&
             ::sync_file_range(fd_, start - window, window,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                   SYNC_FILE_RANGE_WAIT_AFTER) != 0)) {
            return Error{"cannot write the output: " + errno_text()};
        }
        started_ += kWritebackWindowBytes;
    }
    return ok();
}

}  // namespace zrt::mt
