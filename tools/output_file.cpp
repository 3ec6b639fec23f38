#include "tools/output_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace zrt::mt {

// The read-write bits a new file gets before the umask.
constexpr mode_t kNewFileMode = 0666;

Result<OutputFile> OutputFile::create(const std::string& name) {
    std::string pattern = name + ".zrt-mt-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return Error{"cannot create a file beside '" + name + "': " + std::strerror(errno)};
    }
    return OutputFile(fd, pattern, name);
}

OutputFile::OutputFile(int fd, std::string temporary, std::string final_name)
    : fd_(fd), temporary_(std::move(temporary)), final_(std::move(final_name)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)) {}

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

Status OutputFile::commit() {
    const int fd = std::exchange(fd_, -1);
    // mkstemp makes the file for its owner only; the result gets the mode a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool closed = ::fchmod(fd, kNewFileMode & ~mask) == 0 && ::close(fd) == 0;
    if (!closed || ::rename(temporary_.c_str(), final_.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        ::unlink(temporary_.c_str());
        return Error{"cannot store '" + final_ + "': " + reason};
    }
    return ok();
}

}  // namespace zrt::mt
