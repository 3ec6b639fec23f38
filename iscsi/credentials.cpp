/*
 * Fetches the CHAP user name and password from the environment or from a private file, and limits
 * how long and where the password stays in memory. A file is opened, checked through its
 * descriptor, read into a buffer that is wiped, and parsed into a Secret, which clears its bytes
 * when it is moved from or destroyed. Beside that, counted guards share one process-wide state
 * under a mutex: the first turns core dumps off, and the last puts the earlier settings back
 * unless the process is to stay undumpable.
 */
#include "iscsi/credentials.h"

#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace zrt::iscsi {
namespace {

constexpr std::string_view kUsernameKey = "username";
constexpr std::string_view kPasswordKey = "password";
// Far more than a CHAP secret needs; a bigger file is not a credentials file.
constexpr std::size_t kMaxFileBytes = 4096;
constexpr mode_t kGroupOrOtherBits = S_IRWXG | S_IRWXO;

// The file's bytes, wiped when they go away, since they hold the password.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size) : bytes_(size, '\0') {}
    ~WipedBuffer() { explicit_bzero(bytes_.data(), bytes_.size()); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    char* data() { return bytes_.data(); }
    // A view into the buffer, valid only while it lives; parse_credentials copies out what it
    // keeps. `length` may not exceed the buffer's size.
    std::string_view view(std::size_t length) const { return {bytes_.data(), length}; }

private:
    std::string bytes_;
};

// Closes the file on every return path of the reader; not copyable, since two owners would close
// the same descriptor twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string describe(const std::filesystem::path& path) {
    return "credentials file '" + path.string() + "'";
}

// Only the line number is ever reported: the line may hold the password.
Result<Credentials> parse_credentials(std::string_view text, const std::filesystem::path& path) {
    std::optional<std::string> username;
    std::optional<Secret> password;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Accepts files with CRLF line ends; otherwise the '\r' would become part of the name or
        // password.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;

        // Only the first '=' splits, so "password=a=b" gives the password "a=b". Blanks are not
        // trimmed: "username = x" has the key "username " and is refused, and blanks in a value
        // belong to it.
        const std::size_t equals = line.find('=');
        const std::string_view key = line.substr(0, equals);
        const std::string where = describe(path) + " line " + std::to_string(line_number);
        if (equals == std::string_view::npos || (key != kUsernameKey && key != kPasswordKey)) {
            return Error{where + ": expected username=NAME or password=SECRET"};
        }
        const std::string_view value = line.substr(equals + 1);
        if (value.empty()) return Error{where + ": the " + std::string(key) + " is empty"};
        if (key == kUsernameKey) {
            if (username) return Error{where + ": a second username"};
            username = std::string(value);
        } else {
            if (password) return Error{where + ": a second password"};
            password.emplace(value);
        }
    }
    if (!username || !password) {
        return Error{describe(path) + " must give both username=NAME and password=SECRET"};
    }
    return Credentials{std::move(*username), std::move(*password)};
}

}  // namespace

Secret::Secret(std::string_view text) : text_(text) {}

Secret::~Secret() { wipe(); }

// A move may copy a short text and leave the bytes behind in `other`, hence the wipe of the
// source.
Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // The old secret is overwritten before its buffer can be freed or passed to `other`. The
        // self-check above matters, as this would otherwise erase the value about to be moved.
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

// Growing to the capacity allocates nothing and brings every byte of the buffer within size(),
// including those behind a shorter text; clear() comes last because it only resets the length.
void Secret::wipe() {
    // A moved-from or short string may still hold the bytes in its inline storage.
    text_.resize(text_.capacity());
    explicit_bzero(text_.data(), text_.size());
    text_.clear();
}

namespace {

// What the guards of the whole process share: one thread's guard must not let another thread's
// secret into a dump.
struct DumpState {
    std::mutex mutex;
    // Living guards; settings change only on the way from 0 to 1 and from 1 to 0.
    int guards = 0;
    bool for_life = false;
    int dumpable = 1;
    rlimit core{};
    // True while `dumpable` and `core` hold settings to put back.
    bool saved = false;
};

DumpState& dump_state() {
    static DumpState state;
    return state;
}

// The caller holds the mutex. The settings are read before they are changed, and not read again
// while saved ones are pending, or the forbidden state would be recorded as the one to restore.
void forbid_dumps(DumpState& state) {
    if (!state.saved) {
        const int dumpable = prctl(PR_GET_DUMPABLE);
        state.dumpable = dumpable < 0 ? 1 : dumpable;
        state.saved = getrlimit(RLIMIT_CORE, &state.core) == 0;
    }
    prctl(PR_SET_DUMPABLE, 0);
    // Only the soft limit drops to 0. The hard limit stays as found, because an unprivileged
    // process that lowers it cannot raise it again, and the restore would fail.
    rlimit none{0, state.saved ? state.core.rlim_max : 0};
    setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

NoCoreDumps::NoCoreDumps() {
    DumpState& state = dump_state();
    const std::lock_guard lock(state.mutex);
    // With two overlapping guards the count goes 0, 1, 2, 1, 0: dumps are forbidden at the first
    // step and allowed again at the last, whichever guard goes first.
    if (state.guards++ == 0 && !state.for_life) forbid_dumps(state);
}

NoCoreDumps::~NoCoreDumps() {
    DumpState& state = dump_state();
    const std::lock_guard lock(state.mutex);
    // The count drops even when nothing is restored, so it stays right for later guards. Without a
    // saved limit there is nothing to put back, and the process stays undumpable.
    if (--state.guards > 0 || state.for_life || !state.saved) return;
    setrlimit(RLIMIT_CORE, &state.core);
    prctl(PR_SET_DUMPABLE, state.dumpable);
    state.saved = false;
}

void NoCoreDumps::for_the_life_of_the_process() {
    DumpState& state = dump_state();
    const std::lock_guard lock(state.mutex);
    // A living guard has already forbidden dumps; setting `for_life` then keeps its destructor
    // from undoing that.
    if (state.guards == 0 && !state.for_life) forbid_dumps(state);
    state.for_life = true;
}

void protect_environment_secret() {
    if (std::getenv(kChapPasswordVariable) != nullptr) NoCoreDumps::for_the_life_of_the_process();
}

EnvironmentLookup process_environment() {
    // The pointer leads into the environment itself, so it holds only until that variable is
    // changed.
    return [](const char* name) -> const char* { return std::getenv(name); };
}

Result<Credentials> read_credentials_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO in its place must not block the open; fstat then refuses it.
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        return Error{"cannot open " + describe(path) + ": " + strerror(errno)};
    }
    struct stat info {};
    // Asks about the open descriptor, not the path: the file checked is the one read, even if
    // another takes its name meanwhile.
    if (fstat(file.get(), &info) != 0) {
        return Error{"cannot inspect " + describe(path) + ": " + strerror(errno)};
    }
    if (!S_ISREG(info.st_mode)) return Error{describe(path) + " is not a regular file"};
    if (info.st_uid != geteuid()) return Error{describe(path) + " is not owned by this user"};
    if ((info.st_mode & kGroupOrOtherBits) != 0) {
        return Error{describe(path) +
                     " may be read or changed by others: allow only its owner (chmod 600)"};
    }
    if (static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
        return Error{describe(path) + " is too large to be a credentials file"};
    }

    // One byte more than allowed, so that a file that grew after fstat shows itself. At exactly
    // 4096 bytes the loop asks for one more, gets 0 and stops; at 4097 the length passes the limit
    // and the file is refused.
    WipedBuffer buffer(kMaxFileBytes + 1);
    std::size_t length = 0;
    while (length <= kMaxFileBytes) {
        const ssize_t got = read(file.get(), buffer.data() + length, kMaxFileBytes + 1 - length);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error{"cannot read " + describe(path) + ": " + strerror(errno)};
        }
        if (got == 0) break;
        length += static_cast<std::size_t>(got);
    }
    if (length > kMaxFileBytes) return Error{describe(path) + " is too large"};
    return parse_credentials(buffer.view(length), path);
}

Result<std::optional<Credentials>> load_credentials(const EnvironmentLookup& lookup) {
    const char* const username = lookup(kChapUsernameVariable);
    const char* const password = lookup(kChapPasswordVariable);
    const char* const file = lookup(kCredentialsFileVariable);
    // One variable is enough to count: a lone user name leads to the error below, not to a login
    // without credentials.
    const bool from_environment = username != nullptr || password != nullptr;

    if (from_environment && file != nullptr) {
        return Error{std::string("CHAP credentials are given both by ") + kChapUsernameVariable +
                     "/" + kChapPasswordVariable + " and by " + kCredentialsFileVariable +
                     ": set only one"};
    }
    if (file != nullptr) {
        Result<Credentials> read = read_credentials_file(file);
        if (!read) return read.error();
        return std::optional<Credentials>(std::move(read.value()));
    }
    if (!from_environment) return std::optional<Credentials>{};
    if (username == nullptr || *username == '\0' || password == nullptr || *password == '\0') {
        return Error{std::string("CHAP needs both ") + kChapUsernameVariable + " and " +
                     kChapPasswordVariable + " set and non-empty"};
    }
    // Copies the password into a Secret that is wiped; the environment's own copy remains, which
    // is what protect_environment_secret() is for.
    return std::optional<Credentials>(Credentials{username, Secret(password)});
}

}  // namespace zrt::iscsi
