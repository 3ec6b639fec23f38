/*
 * Keeps a JSON object in a file that several runs may use at once. Reading goes through load,
 * which checks type, size and nesting before parsing. A change makes the directory, takes the
 * lock, loads the object afresh, applies the caller's edit and, if asked, writes the result; the
 * lock lasts until update returns. Failures come back as an Error with the path and the reason.
 */
#include "tapeuse/state_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tapeuse/durable_name.h"

namespace zrt::tapeuse {
namespace {

// A state file holds a few records per device: anything larger is not one of ours.
constexpr off_t kMaxStateBytes = 4 * 1024 * 1024;
// Records nest a few levels; a deeper document is refused before it is parsed.
constexpr int kMaxNesting = 32;
// How long a run waits for another run to finish its change before giving up.
constexpr std::chrono::seconds kLockWait{10};
constexpr std::chrono::milliseconds kLockRetry{5};
// The state directory is the user's own.
constexpr mode_t kStateDirectoryMode = 0700;
constexpr mode_t kStateFileMode = 0600;

// Must run before any other call that may set errno.
std::string errno_text() { return std::strerror(errno); }

// Closes its descriptor at the end of the scope, on every return path of load. It takes a negative
// one too, so a failed open() can be tested through get(); copying is barred, since two owners
// would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
int nesting_depth(std::string_view text) {
    // For {"a":[1,"["]} the result is 2: the bracket inside the string is skipped.
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

Result<nlohmann::json> load(const std::filesystem::path& file) {
    // Not blocking: a FIFO in its place must not hang the run.
    const Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return nlohmann::json::object();
        return Error{"cannot read " + file.string() + ": " + errno_text()};
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the checks hold for the very file that is read.
    if (::fstat(fd.get(), &info) != 0) {
        return Error{"cannot read " + file.string() + ": " + errno_text()};
    }
    if (!S_ISREG(info.st_mode)) {
        return Error{file.string() +
                     " is not a regular file: remove it, and zrt-mt makes a new one"};
    }
    if (info.st_size > kMaxStateBytes) {
        return Error{file.string() + " is larger than a state file of zrt-mt can be (" +
                     std::to_string(info.st_size) + " bytes): remove it to start afresh"};
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Error{"cannot read " + file.string() + ": " + errno_text()};
        // The file got shorter since fstat(); the text is cut to what was read.
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    // An empty file counts as no records; the parser would refuse it.
    if (text.empty()) return nlohmann::json::object();
    if (nesting_depth(text) > kMaxNesting) {
        return Error{file.string() +
                     " nests deeper than a state file of zrt-mt does: remove it "
                     "to start afresh"};
    }
    // Bad syntax gives a discarded value instead of an exception, and that is no object either, so
    // the test below catches both.
    nlohmann::json all = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!all.is_object()) {
        return Error{file.string() + " is not a JSON object; remove it to start afresh"};
    }
    return all;
}

// An exclusive lock on the file's lock file, held while it lives.
class StateLock {
public:
    static Result<StateLock> take(const std::filesystem::path& file) {
        // The lock has a file of its own because write() renames a new file over the state file: a
        // lock on the old one would not keep out a run that opens the new one.
        const std::string name = file.string() + ".lock";
        // O_CLOEXEC matters for the lock: flock() belongs to the open file, so a child that
        // inherited it would keep the lock held.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                              kStateFileMode);
        if (fd < 0) return Error{"cannot open the lock " + name + ": " + errno_text()};
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() > deadline) {
                const std::string reason =
                    errno == EWOULDBLOCK
                        ? "another zrt-mt held it for " + std::to_string(kLockWait.count()) + " s"
                        : errno_text();
                ::close(fd);
                return Error{"cannot lock " + name + ": " + reason};
            }
            std::this_thread::sleep_for(kLockRetry);
        }
        return StateLock(fd);
    }
    // The moved-from lock gives up its descriptor, or its destructor would release the lock just
    // handed on.
    StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    StateLock& operator=(StateLock&&) = delete;
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
    }

private:
    explicit StateLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace

Result<nlohmann::json> StateFile::read() const { return load(file_); }

Status StateFile::update(const std::function<bool(nlohmann::json&)>& change) const {
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) {
        return Error{"cannot make " + file_.parent_path().string() + ": " + error.message()};
    }
    ::chmod(file_.parent_path().c_str(), kStateDirectoryMode);
    Result<StateLock> lock = StateLock::take(file_);
    if (!lock) return lock.error();
    // Loaded after the lock is taken: an object read earlier could lack another run's change, and
    // writing it back would undo that change.
    Result<nlohmann::json> all = load(file_);
    if (!all) return all.error();
    if (!change(*all)) return ok();
    return write(*all);
}

Status StateFile::write(const nlohmann::json& all) const {
    // Written beside the file, made durable, then renamed over it and the rename made durable.
    std::string temporary = file_.string() + ".XXXXXX";
    // mkstemp() puts the real name into temporary, in the state file's directory, so the rename
    // stays within one file system.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return Error{"cannot write beside " + file_.string() + ": " + errno_text()};
    // Bytes that are not valid UTF-8, as a path may hold, are replaced; dump() would otherwise
    // throw.
    const std::string text =
        all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::size_t done = 0;
    bool written = true;
    while (written && done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        written = put > 0;
        if (written) done += static_cast<std::size_t>(put);
    }
    const std::string reason = written ? std::string() : errno_text();
    written = written && ::fsync(fd) == 0;
    // Read before close() can change errno. After a failed write, reason already holds the text;
    // errno is asked here when fsync() failed.
    const std::string sync_reason = written || !reason.empty() ? reason : errno_text();
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return Error{"cannot write " + file_.string() + ": " + sync_reason};
    }
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
        const std::string why = errno_text();
        ::unlink(temporary.c_str());
        return Error{"cannot replace " + file_.string() + ": " + why};
    }
    return sync_directory_of(file_);
}

}  // namespace zrt::tapeuse
