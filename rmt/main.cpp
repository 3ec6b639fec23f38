// zrt-rmt: the remote tape server for KAVRO ZRT drives. A client (tar, cpio, mt) starts it
// over ssh and speaks the remote tape protocol on its standard input and output.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "devices/open_device.h"
#include "rmt/session.h"
#include "tapeuse/paths.h"
#include "tapeuse/trace.h"
#include "zrt_version.h"

namespace {

using namespace zrt;
using namespace zrt::rmt;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitSignalBase = 128;
// Input is read in pieces of this size; a record larger than it is read whole before it is
// written, up to kMaxRecordBytes.
constexpr std::size_t kReadChunk = 256 * 1024;

volatile std::sig_atomic_t g_signal = 0;

void on_signal(int signal) { g_signal = signal; }

// The signals that end a session. They are held blocked and let through only while the server
// waits for the client (ppoll), so that one arriving just before a wait is not lost.
sigset_t g_waiting_mask;

// A client that went silent must not hold the drive for ever: while a device is open, the
// server waits this long for the client at most, then ends the session as at the end of input.
constexpr std::uint32_t kDefaultIdleTimeoutSeconds = 600;

// How long a wait for the client may take (nullopt: for ever), and whether one ran out.
struct IdleLimit {
    std::optional<std::chrono::seconds> limit;
    bool expired = false;
};

// Waits until the descriptor is ready; false when a signal came first or the limit ran out.
bool wait_for(int fd, short events, IdleLimit& idle) {
    using Clock = std::chrono::steady_clock;
    const std::optional<Clock::time_point> deadline =
        idle.limit ? std::optional(Clock::now() + *idle.limit) : std::nullopt;
    while (g_signal == 0) {
        timespec left{};
        const timespec* timeout = nullptr;
        if (deadline) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
            if (remaining.count() <= 0) {
                idle.expired = true;
                return false;
            }
            left.tv_sec = static_cast<time_t>(remaining.count() / 1'000'000'000);
            left.tv_nsec = static_cast<long>(remaining.count() % 1'000'000'000);
            timeout = &left;
        }
        pollfd watched{fd, events, 0};
        const int ready = ::ppoll(&watched, 1, timeout, &g_waiting_mask);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read or write says what it is
    }
    return false;
}

constexpr std::string_view kUsage =
    "usage: zrt-rmt [--allow DIRECTORY]... [--config FILE] [--block-size SIZE]\n"
    "               [--idle-timeout SECONDS] [-v]...\n"
    "       zrt-rmt -h|--help | -V|--version\n"
    "Serves the remote tape protocol on standard input and output. Devices: nsim:PATH,\n"
    "niscsi://HOST[:PORT]/IQN/LUN, nsg:/dev/sgN, /dev/nstN (no rewind at close); sim:PATH,\n"
    "iscsi://..., sg:/dev/sgN, /dev/sgN, /dev/stN (rewind at close); nsim: alone is the\n"
    "default cartridge. Cartridges are served from the default one\n"
    "and from directories given by --allow or by 'allow DIRECTORY' lines in the configuration\n"
    "(default $XDG_CONFIG_HOME/zrt/rmt.conf, else ~/.config/zrt/rmt.conf). --block-size gives\n"
    "the block mode of a drive that does not report it (0: variable blocks). A client that\n"
    "sends nothing for --idle-timeout seconds while a device is open (default 600, 0: no\n"
    "limit) loses it: the device is closed as at the end of input (the file written ends\n"
    "with its filemark) and the server ends, exit status 1. -v (--verbose) shows each\n"
    "request and its answer on stderr, -vv also the commands sent to the drive (-vvv: their\n"
    "sense bytes, -vvvv: their data). --version prints the version.\n";

struct Options {
    std::vector<std::filesystem::path> allowed;
    std::optional<std::filesystem::path> config;
    std::optional<std::uint32_t> block_size;
    std::uint32_t idle_timeout_seconds = kDefaultIdleTimeoutSeconds;
    int verbose = 0;
};

// A request as the log shows it: never its data, and an address only as messages show it.
std::string described(const Request& request) {
    switch (request.kind) {
    case RequestKind::Open:
        return "O " + devices::shown_address(request.device) + " flags " +
               std::to_string(request.flags);
    case RequestKind::Close:
        return "C";
    case RequestKind::Seek:
        return "L whence " + std::to_string(request.operation) + " offset " +
               std::to_string(request.count);
    case RequestKind::Write:
        return "W " + std::to_string(request.count);
    case RequestKind::Read:
        return "R " + std::to_string(request.count);
    case RequestKind::Ioctl:
    case RequestKind::ExtendedIoctl:
        return std::string(request.kind == RequestKind::Ioctl ? "I " : "i ") +
               std::to_string(request.operation) + " count " + std::to_string(request.count);
    case RequestKind::Status:
        return "S";
    case RequestKind::StatusField:
        return std::string("s ") + request.field;
    case RequestKind::Version:
        return "V " + std::to_string(request.count);
    }
    return "?";
}

std::optional<std::filesystem::path> default_config_file() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0' && std::filesystem::path(config).is_absolute()) {
        return std::filesystem::path(config) / "zrt" / "rmt.conf";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home) / ".config" / "zrt" / "rmt.conf";
}

// Input from the client, read as requests need it, into storage that is reused: it grows only
// when a request is larger than all it held before, and is never cleared.
class Input {
public:
    explicit Input(IdleLimit& idle) : idle_(idle) {}

    std::string_view pending() const { return {storage_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t count) { begin_ += std::min(count, end_ - begin_); }

    // Reads more; false at the end of the input, on an error or when a signal came.
    bool fill() {
        if (begin_ > 0) {
            std::memmove(storage_.data(), storage_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (storage_.size() - end_ < kReadChunk) storage_.resize(end_ + kReadChunk);
        while (wait_for(STDIN_FILENO, POLLIN, idle_)) {
            const ssize_t got =
                ::read(STDIN_FILENO, storage_.data() + end_, storage_.size() - end_);
            if (got > 0) {
                end_ += static_cast<std::size_t>(got);
                return true;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
        return false;
    }

    // Drops `count` bytes as they come, holding none of them.
    bool discard(std::uint64_t count) {
        while (count > 0) {
            const std::size_t here = std::min<std::uint64_t>(count, pending().size());
            consume(here);
            count -= here;
            if (count > 0 && !fill()) return false;
        }
        return true;
    }

    // Drops input up to and including the next newline.
    bool discard_line() {
        while (true) {
            const std::size_t newline = pending().find('\n');
            if (newline != std::string_view::npos) {
                consume(newline + 1);
                return true;
            }
            consume(pending().size());
            if (!fill()) return false;
        }
    }

private:
    IdleLimit& idle_;
    std::vector<char> storage_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

bool send(const Reply& reply, IdleLimit& idle) {
    const std::string header = reply_header(reply);
    std::array<iovec, 2> parts{
        iovec{const_cast<char*>(header.data()), header.size()},
        iovec{const_cast<std::uint8_t*>(reply.data.data()), reply.ok ? reply.data.size() : 0}};
    std::size_t part = 0;
    while (part < parts.size()) {
        if (!wait_for(STDOUT_FILENO, POLLOUT, idle)) return false;
        const ssize_t put =
            ::writev(STDOUT_FILENO, &parts[part], static_cast<int>(parts.size() - part));
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(put);
        while (part < parts.size() && left >= parts[part].iov_len) {
            left -= parts[part].iov_len;
            ++part;
        }
        if (part < parts.size()) {
            parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + left;
            parts[part].iov_len -= left;
        }
    }
    return true;
}

void install_signal_handlers() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &g_waiting_mask);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigdelset(&g_waiting_mask, signal);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
    // A client that went away shows as a failed write of a reply.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            return kExitDone;
        }
        if (argument == "-V" || argument == "--version") {
            std::cout << "zrt-rmt " << ZRT_VERSION << "\n";
            return kExitDone;
        }
        if (argument.size() >= 2 && argument.find_first_not_of('v', 1) == std::string_view::npos &&
            argument[0] == '-') {
            options.verbose += static_cast<int>(argument.size() - 1);
            continue;
        }
        if (argument == "--verbose") {
            ++options.verbose;
            continue;
        }
        if (argument == "--block-size" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            std::uint32_t size = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), size);
            if (error != std::errc{} || end != value.data() + value.size() ||
                size > kMaxRecordBytes) {
                std::cerr << "zrt-rmt: --block-size needs a number of bytes from 0 to "
                          << kMaxRecordBytes << "\n";
                return kExitBadInput;
            }
            options.block_size = size;
            continue;
        }
        if (argument == "--idle-timeout" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(),
                                                      options.idle_timeout_seconds);
            if (error != std::errc{} || end != value.data() + value.size()) {
                std::cerr << "zrt-rmt: --idle-timeout needs a whole number of seconds (0: no "
                             "limit)\n";
                return kExitBadInput;
            }
            continue;
        }
        if ((argument == "--allow" || argument == "--config") && i + 1 < argc) {
            const std::filesystem::path value = argv[++i];
            if (argument == "--config") {
                std::error_code error;
                if (!std::filesystem::exists(value, error)) {
                    std::cerr << "zrt-rmt: no configuration " << value.string() << "\n";
                    return kExitBadInput;
                }
                options.config = value;
            } else if (!value.is_absolute()) {
                std::cerr << "zrt-rmt: --allow needs an absolute directory\n";
                return kExitBadInput;
            } else {
                options.allowed.push_back(value);
            }
            continue;
        }
        std::cerr << "zrt-rmt: unknown argument '" << argument << "'\n" << kUsage;
        return kExitBadInput;
    }

    ServerConfig config;
    if (Result<std::filesystem::path> image = tapeuse::default_cartridge_image()) {
        config.default_cartridge = *image;
    }
    config.allowed_directories = options.allowed;
    config.block_size = options.block_size;
    if (const std::optional<std::filesystem::path> file =
            options.config ? options.config : default_config_file()) {
        Result<std::vector<std::filesystem::path>> listed = read_allowed_directories(*file);
        if (!listed) {
            std::cerr << "zrt-rmt: " << listed.error().message << "\n";
            return kExitBadInput;
        }
        config.allowed_directories.insert(config.allowed_directories.end(), listed->begin(),
                                          listed->end());
    }
    std::optional<std::filesystem::path> positions;
    if (Result<std::filesystem::path> file = tapeuse::positions_file()) positions = *file;

    install_signal_handlers();
    const int verbose = options.verbose;
    Session session(
        std::move(config),
        [verbose](std::string_view address) -> Result<std::unique_ptr<TapeDevice>, OpenFailure> {
            devices::OpenResult transport = devices::open_transport(address);
            if (!transport) {
                const devices::OpenError& why = transport.error();
                // A drive held by another process is busy, as a tape device is.
                const bool busy = why.message.find("in use") != std::string::npos ||
                                  why.message.find("has it open") != std::string::npos;
                return OpenFailure{why.kind == devices::OpenErrorKind::BadAddress ? ENXIO
                                   : busy                                         ? EBUSY
                                                                                  : EIO,
                                   why.message};
            }
            std::unique_ptr<Transport> path = std::move(*transport);
            if (verbose >= 2) {
                path = std::make_unique<tapeuse::ObservedTransport>(
                    std::move(path), [verbose](const CommandRecord& record) {
                        std::cerr << tapeuse::trace_lines(record, verbose - 1);
                    });
            }
            Result<std::unique_ptr<TapeDevice>> device = TapeDevice::attach(std::move(path));
            if (!device) return OpenFailure{ENXIO, device.error().message};
            return std::move(*device);
        },
        positions);

    IdleLimit idle;
    Input input(idle);
    bool connected = true;
    while (connected && g_signal == 0) {
        // Only a client that holds a device is waited for within the limit.
        idle.limit = session.device_open() && options.idle_timeout_seconds > 0
                         ? std::optional(std::chrono::seconds(options.idle_timeout_seconds))
                         : std::nullopt;
        const ParseResult parsed = parse_request(input.pending());
        if (std::holds_alternative<NeedMore>(parsed)) {
            connected = input.fill();
            continue;
        }
        const Parsed& request = std::get<Parsed>(parsed);
        if (verbose >= 1 && std::holds_alternative<Request>(request.request)) {
            std::cerr << "zrt-rmt: " << described(std::get<Request>(request.request)) << std::endl;
        }
        const Reply reply = std::holds_alternative<BadRequest>(request.request)
                                ? Reply{false,
                                        0,
                                        std::get<BadRequest>(request.request).error,
                                        std::get<BadRequest>(request.request).message,
                                        {}}
                                : session.handle(std::get<Request>(request.request));
        input.consume(request.consumed);
        // The client shows only the errno; the reason goes to standard error, which ssh
        // carries to the user's terminal.
        if (!reply.ok) {
            std::cerr << "zrt-rmt: " << reply.message << std::endl;
        } else if (verbose >= 1) {
            std::cerr << "zrt-rmt:   A" << reply.value << std::endl;
        }
        connected = send(reply, idle);
        if (connected && request.discard_bytes > 0)
            connected = input.discard(request.discard_bytes);
        if (connected && request.discard_line) connected = input.discard_line();
    }

    if (idle.expired) {
        std::cerr << "zrt-rmt: the client sent nothing for " << options.idle_timeout_seconds
                  << " s while it held the device (--idle-timeout): it is closed as at the "
                     "end of input\n";
    }
    // The connection is gone, a signal came or the client was silent too long: the tape file
    // written is ended as closing a tape device ends it; the signals stay blocked, so no
    // further one cuts that short.
    const Reply closed = session.end();
    if (!closed.ok) std::cerr << "zrt-rmt: " << closed.message << "\n";
    if (g_signal != 0) return kExitSignalBase + g_signal;
    return closed.ok && !idle.expired ? kExitDone : kExitFailed;
}
