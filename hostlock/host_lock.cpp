#include "hostlock/host_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace zrt {
namespace {

// Readable by every user, so that another user's process can take (and test) the same lock.
constexpr mode_t kLockFileMode = 0644;
constexpr const char* kSharedLockDirectory = "/run/lock";

std::string errno_text(int error) { return std::strerror(error); }

// The whole text must be one number: an empty text, "12x", a leading space or a value too large
// for Number gives nullopt. Base 16 takes "fd" as 253 but stops at the x of "0x".
template <class Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The pid of the first lock that /proc/locks lists on (device, inode), waiters left out.
std::optional<long> holder_pid(dev_t device, ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // "1: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"; a waiter has "->" after "1:".
        if (words.size() < 6 || words[1] == "->") continue;
        const std::string& where = words[5];
        const std::size_t first = where.find(':');
        const std::size_t second = where.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const auto major_number =
            parse_number<unsigned>(std::string_view(where).substr(0, first), 16);
        const auto minor_number = parse_number<unsigned>(
            std::string_view(where).substr(first + 1, second - first - 1), 16);
        const auto inode_number =
            parse_number<unsigned long long>(std::string_view(where).substr(second + 1));
        if (!major_number || !minor_number || !inode_number) continue;
        if (*major_number != major(device) || *minor_number != minor(device) ||
            *inode_number != inode) {
            continue;
        }
        const auto pid = parse_number<long>(words[4]);
        if (pid && *pid > 0) return pid;
    }
    return std::nullopt;
}

std::string user_name(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with a null result means there is no such user; then, as on an error, the
    // number is used. The name points into buffer, so it must be copied out before the function
    // returns.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return std::to_string(uid);
}

// The command name and the real user of a process; empty parts when they cannot be read.
std::string describe_process(long pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string text = "process " + std::to_string(pid);
    std::string command;
    // The process may have ended since its pid was read. A failed read leaves command empty and
    // uid unset, and the text shrinks to "process 4711".
    std::getline(std::ifstream(base + "/comm"), command);
    std::optional<uid_t> uid;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        // The line lists several ids, and the first is the real one.
        unsigned long value = 0;
        if (fields >> value) uid = static_cast<uid_t>(value);
        break;
    }
    std::string details = command;
    if (uid) details += (details.empty() ? "" : ", ") + std::string("user ") + user_name(*uid);
    if (!details.empty()) text += " (" + details + ")";
    return text;
}

bool writable_directory(const std::filesystem::path& directory) {
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(directory.c_str(), W_OK | X_OK) == 0;
}

std::optional<std::string> holder_of(const struct stat& file) {
    const std::optional<long> pid = holder_pid(file.st_dev, file.st_ino);
    if (!pid) return std::nullopt;
    return describe_process(*pid);
}

std::string in_use(std::string_view what, const std::optional<std::string>& holder) {
    return std::string(what) + " is in use by " +
           holder.value_or("another process, which cannot be named");
}

// Locks the file open at `fd` without waiting: an error naming the holder when another has it.
Status lock_now(int fd, const std::filesystem::path& file, std::string_view what,
                std::string_view busy_suffix) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return Error{in_use(what, flock_holder(fd)) + std::string(busy_suffix)};
        }
        return Error{"cannot lock " + file.string() + " for " + std::string(what) + ": " +
                     errno_text(errno)};
    }
    return ok();
}

bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Another process may remove the lock file (releasing it) between this one's open and lock, and
// again after it made a new one; so many rounds of that are a file being replaced on purpose.
constexpr int kMaxReplacedRounds = 16;

}  // namespace

std::optional<std::string> flock_holder(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return holder_of(info);
}

std::optional<std::string> flock_holder(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return holder_of(info);
}

Result<HostLock> HostLock::take(const std::filesystem::path& file, std::string_view what) {
    const std::string busy_suffix = "; its lock file is " + file.string();
    for (int round = 0; round < kMaxReplacedRounds; ++round) {
        // Never through a link: lock directories may be writable by every user.
        bool made = true;
        int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        kLockFileMode);
        if (fd < 0 && errno == EEXIST) {
            made = false;
            // O_NONBLOCK: a FIFO planted there must not hang the open.
            fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) continue;  // released and removed meanwhile
        }
        if (fd < 0) {
            return Error{"cannot open the lock file " + file.string() + " of " + std::string(what) +
                         ": " + errno_text(errno)};
        }
        HostLock lock(fd);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            return Error{"the lock file " + file.string() + " of " + std::string(what) +
                         " is not a regular file"};
        }
        if (made) {
            // This process made it: the umask must not keep other users from the lock.
            ::fchmod(fd, kLockFileMode);
        } else if (opened.st_nlink != 1) {
            return Error{"the lock file " + file.string() + " of " + std::string(what) +
                         " has other names (hard links): it may be another file, which is not "
                         "used as a lock; its owner or root can remove it"};
        }
        if (Status locked = lock_now(fd, file, what, busy_suffix); !locked) return locked.error();
        // Locked, but the name may no longer lead to this file: its last holder removed it.
        struct stat named {};
        if (::lstat(file.c_str(), &named) != 0 || !same_file(named, opened)) continue;
        if (opened.st_uid == ::geteuid()) lock.removed_at_release_ = file;
        return lock;
    }
    return Error{"the lock file " + file.string() + " of " + std::string(what) + " was replaced " +
                 std::to_string(kMaxReplacedRounds) + " times while it was being locked"};
}

Result<HostLock> HostLock::hold(const std::filesystem::path& file, std::string_view what) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) return Error{in_use(what, flock_holder(file))};
        return Error{"cannot open " + file.string() + " to hold " + std::string(what) + ": " +
                     errno_text(errno)};
    }
    HostLock lock(fd);
    if (Status locked = lock_now(fd, file, what, ""); !locked) return locked.error();
    return lock;
}

void HostLock::release() {
    if (fd_ < 0) return;
    // Removed while still locked, so that no process takes this file after the lock is gone
    // and still finds it named. In a sticky or private directory only its owner (this user) or
    // root can put another file in its place between the check and the removal.
    struct stat held {};
    struct stat named {};
    if (!removed_at_release_.empty() && ::fstat(fd_, &held) == 0 &&
        ::lstat(removed_at_release_.c_str(), &named) == 0 && same_file(held, named)) {
        ::unlink(removed_at_release_.c_str());
    }
    ::close(std::exchange(fd_, -1));
    removed_at_release_.clear();
}

HostLock::~HostLock() { release(); }

HostLock::HostLock(HostLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      removed_at_release_(std::exchange(other.removed_at_release_, {})) {}

HostLock& HostLock::operator=(HostLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        removed_at_release_ = std::exchange(other.removed_at_release_, {});
    }
    return *this;
}

Result<std::filesystem::path> lock_directory() {
    if (writable_directory(kSharedLockDirectory))
        return std::filesystem::path(kSharedLockDirectory);
    const char* const runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && std::filesystem::path(runtime).is_absolute() &&
        writable_directory(runtime)) {
        return std::filesystem::path(runtime);
    }
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME");
        xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        state = std::filesystem::path(home) / ".local" / "state";
    } else {
        return Error{
            "no directory for lock files: /run/lock is not writable and neither "
            "XDG_RUNTIME_DIR, XDG_STATE_HOME nor HOME is set"};
    }
    const std::filesystem::path directory = state / "zrt" / "locks";
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return Error{"cannot make the lock directory " + directory.string() + ": " +
                     error.message()};
    }
    return directory;
}

}  // namespace zrt
