#include "mt/output_file.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tapeuse/durable_name.h"

namespace zrt::mt {
namespace {

// The read-write bits a new file gets before the umask.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;
// A temporary file is NAME.zrt-mt-PID-XXXXXX: room for the widest PID and the random part.
constexpr std::string_view kTemporaryInfix = ".zrt-mt-";
constexpr std::size_t kRandomPart = 6;
constexpr std::size_t kTemporaryRoom = kTemporaryInfix.size() + 10 + 1 + kRandomPart;
// Random temporary names tried before giving up.
constexpr int kNameAttempts = 100;
// The longest name a directory entry takes.
constexpr std::size_t kNameMax = NAME_MAX;
// Links followed before a chain is taken as a loop, as the kernel follows them.
constexpr int kMaxLinks = 40;
// Writeback is started this many bytes at a time: large enough for the disk to take whole,
// small enough that the last window's sync is short.
constexpr std::uint64_t kWritebackWindowBytes = 8 * 1024 * 1024;

std::string errno_text() { return std::strerror(errno); }

// The name the data lands under when `name` is a dangling symbolic link the kernel follows:
// the chain followed to the name it would make.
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

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The name under which an open file is found, as the kernel resolved it.
Result<std::string> path_of(int fd, const std::string& name) {
    std::array<char, PATH_MAX> path{};
    const ssize_t length = ::readlink(descriptor_path(fd).c_str(), path.data(), path.size() - 1);
    if (length <= 0) {
        return Error{"cannot tell which file '" + name + "' names (/proc/self/fd: " + errno_text() +
                     ")"};
    }
    return std::string(path.data(), static_cast<std::size_t>(length));
}

std::filesystem::path directory_of(const std::filesystem::path& name) {
    return name.has_parent_path() ? name.parent_path() : std::filesystem::path(".");
}

// NAME.zrt-mt-PID-XXXXXX beside NAME, NAME cut so that the temporary name stays within the
// limit: the next read into NAME knows its own kind by the name and the maker by the PID.
std::string temporary_prefix(const std::filesystem::path& name) {
    return name.filename().string().substr(0, kNameMax - kTemporaryRoom) +
           std::string(kTemporaryInfix);
}

std::string temporary_pattern(const std::filesystem::path& name) {
    return (directory_of(name) / (temporary_prefix(name) + std::to_string(::getpid()) + "-XXXXXX"))
        .string();
}

// Temporary files of earlier reads into `name` that were killed before they could remove
// them: of this user, with no other name, made by a process that is gone here and whose lock
// on it is gone with it (a read that runs holds its file locked, seen from any PID namespace).
void clear_leftovers(const std::filesystem::path& name) {
    const std::string prefix = temporary_prefix(name);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_of(name), error)) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with(prefix)) continue;
        const std::string rest = file.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.size() - dash != kRandomPart + 1 ||
            rest.find_first_not_of("0123456789") != dash) {
            continue;
        }
        const auto maker = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        if (::kill(maker, 0) == 0 || errno != ESRCH) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        struct stat named {};
        const bool leftover = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                              info.st_uid == ::geteuid() && info.st_nlink == 1 &&
                              ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                              ::lstat(entry.path().c_str(), &named) == 0 &&
                              named.st_dev == info.st_dev && named.st_ino == info.st_ino;
        if (leftover) ::unlink(entry.path().c_str());
        ::close(fd);
    }
}

// Why the kernel refused to open `name`, with the reason when it is its protection of sticky
// directories: a name there that another user made is not followed or taken over.
Error open_refused(const std::string& name, const struct stat& own) {
    const int error = errno;
    std::string message = "cannot open '" + name + "': " + std::strerror(error);
    struct stat directory {};
    if (error == EACCES && own.st_uid != ::geteuid() &&
        ::stat(directory_of(name).c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) != 0) {
        message +=
            " (it is another user's, in a sticky directory others may write: the kernel "
            "does not let a " +
            std::string(S_ISLNK(own.st_mode) ? "link" : "file") +
            " there be followed or taken over by anyone else)";
    }
    return Error{message};
}

// A filesystem without unnamed files answers O_TMPFILE with one of these.
bool lacks_unnamed_files(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::string& name) {
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        // A device node or FIFO: written through, as a shell's redirection writes it.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return Error{"cannot open '" + name + "': " + errno_text()};
        return OutputFile(fd, Kind::Through, name, "", 0, std::nullopt);
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const auto new_file_mode = static_cast<int>(kNewFileMode & ~mask);
    int mode = new_file_mode;
    std::filesystem::path landing = name;
    std::optional<Replaced> replaced;
    struct stat own {};
    if (::lstat(name.c_str(), &own) == 0) {
        // The name is there, or a link is: the kernel decides, as for open(O_CREAT), whether
        // it may be followed (a link another user planted in a sticky directory may not) and
        // written, and which file it names.
        if (::stat(name.c_str(), &info) == 0) {
            const int probe = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC,
                                     static_cast<mode_t>(new_file_mode));
            if (probe < 0) return open_refused(name, own);
            struct stat opened {};
            const bool regular = ::fstat(probe, &opened) == 0 && S_ISREG(opened.st_mode);
            if (!regular) return OutputFile(probe, Kind::Through, name, "", 0, std::nullopt);
            Result<std::string> real =
                S_ISLNK(own.st_mode) ? path_of(probe, name) : Result<std::string>(name);
            if (!real) {
                ::close(probe);
                return real.error();
            }
            landing = *real;
            mode = static_cast<int>(opened.st_mode & kPermissionBits);
            replaced = Replaced{opened.st_dev, opened.st_ino, opened.st_uid, opened.st_gid, probe};
        } else if (errno == ENOENT && S_ISLNK(own.st_mode)) {
            // A dangling link the kernel follows: the file is made where it points.
            landing = landing_name(name);
        } else {
            return open_refused(name, own);
        }
    }
    clear_leftovers(landing);
    const std::filesystem::path directory = directory_of(landing);
    // The file is locked for as long as the read runs, under any name it is given, so that no
    // other read takes it for a leftover.
    const int unnamed = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        ::flock(unnamed, LOCK_EX);
        return OutputFile(unnamed, Kind::Unnamed, landing.string(), "", mode, replaced);
    }
    if (!lacks_unnamed_files(errno)) {
        const std::string reason = errno_text();
        if (replaced) ::close(replaced->held);
        return Error{"cannot create a file in '" + directory.string() + "': " + reason};
    }
    std::string pattern = temporary_pattern(landing);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        const std::string reason = errno_text();
        if (replaced) ::close(replaced->held);
        return Error{"cannot create a file beside '" + landing.string() + "': " + reason};
    }
    ::flock(fd, LOCK_EX);
    return OutputFile(fd, Kind::Temporary, landing.string(), pattern, mode, replaced);
}

OutputFile::OutputFile(int fd, Kind kind, std::string final_name, std::string temporary, int mode,
                       std::optional<Replaced> replaced)
    : fd_(fd),
      kind_(kind),
      final_(std::move(final_name)),
      temporary_(std::move(temporary)),
      mode_(mode),
      replaced_(replaced) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      final_(std::move(other.final_)),
      temporary_(std::move(other.temporary_)),
      mode_(other.mode_),
      replaced_(std::exchange(other.replaced_, std::nullopt)) {}

OutputFile::~OutputFile() { drop(); }

void OutputFile::release_replaced() {
    if (replaced_) ::close(std::exchange(replaced_, std::nullopt)->held);
}

void OutputFile::drop() {
    release_replaced();
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    if (kind_ == Kind::Temporary) ::unlink(temporary_.c_str());
}

// The unnamed file gets its final name: linked there when the name is free, else linked
// under a temporary name and renamed over the file it replaces.
Status OutputFile::link_in_place() {
    const std::string source = descriptor_path(fd_);
    if (!replaced_) {
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, final_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return ok();
        }
        if (errno != EEXIST) return Error{errno_text()};
    }
    std::random_device random;
    constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = temporary_pattern(final_);
        for (std::size_t i = name.size() - kRandomPart; i < name.size(); ++i) {
            name[i] = kLetters[random() % kLetters.size()];
        }
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return Error{errno_text()};
        }
        if (::rename(name.c_str(), final_.c_str()) != 0) {
            const std::string reason = errno_text();
            ::unlink(name.c_str());
            return Error{reason};
        }
        return ok();
    }
    return Error{"no free temporary name beside it"};
}

Status OutputFile::commit() {
    if (kind_ == Kind::Through) {
        if (::close(std::exchange(fd_, -1)) != 0) {
            return Error{"cannot write '" + final_ + "': " + errno_text()};
        }
        return ok();
    }
    // The data, owner and mode reach the disk before the name does, so that a crash leaves
    // either the earlier file or the whole new one. Only root may give a file to another
    // owner; a file replaced by anyone else becomes theirs, as a copy of it would.
    const bool owned = !replaced_ ||
                       (replaced_->owner == ::geteuid() && replaced_->group == ::getegid()) ||
                       ::fchown(fd_, replaced_->owner, replaced_->group) == 0 || errno == EPERM;
    const bool stored =
        owned && ::fchmod(fd_, static_cast<mode_t>(mode_)) == 0 && ::fsync(fd_) == 0;
    if (!stored) {
        const std::string reason = errno_text();
        drop();
        return Error{"cannot store '" + final_ + "': " + reason};
    }
    // The file named at the start is still the one replaced, else the data is not put there.
    struct stat now {};
    if (replaced_ && (::stat(final_.c_str(), &now) != 0 || now.st_dev != replaced_->device ||
                      now.st_ino != replaced_->inode)) {
        drop();
        return Error{"'" + final_ +
                     "' was replaced or removed during the read: the data read "
                     "is not stored"};
    }
    const Status placed = kind_ == Kind::Unnamed ? link_in_place()
                          : ::rename(temporary_.c_str(), final_.c_str()) == 0
                              ? ok()
                              : Status(Error{errno_text()});
    if (!placed) {
        drop();
        return Error{"cannot store '" + final_ + "': " + placed.error().message};
    }
    release_replaced();
    if (::close(std::exchange(fd_, -1)) != 0) {
        return Error{"cannot store '" + final_ + "': " + errno_text()};
    }
    return tapeuse::sync_directory_of(final_);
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
