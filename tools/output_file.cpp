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
    const bool closed = ::fchmod(fd, static_cast<mode_t>(mode_)) == 0 && ::close(fd) == 0;
    if (!closed || ::rename(temporary_.c_str(), final_.c_str()) != 0) {
        const std::string reason = errno_text();
        ::unlink(temporary_.c_str());
        return Error{"cannot store '" + final_ + "': " + reason};
    }
    return ok();
}

}  // namespace zrt::mt
