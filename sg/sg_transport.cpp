#include "sg/sg_transport.h"

extern "C" {
#include <scsi/sg_io_linux.h>
}
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "hostlock/host_lock.h"

namespace zrt::sg {
namespace {

// The pass-through's CDBs, sense and transfers have int lengths; the kernel takes sense up to
// 252 bytes and time-outs in milliseconds that fit an int.
constexpr std::size_t kMaxCdbLength = 16;
constexpr std::size_t kMaxSenseLength = 252;
constexpr int kMillisecondsPerSecond = 1000;
constexpr int kMaxTimeoutSeconds = std::numeric_limits<int>::max() / kMillisecondsPerSecond;
// What a tape node is taken to carry when the kernel does not say: the Linux block layer's
// default sector limit (1280 KiB), which few SCSI hosts lower.
constexpr std::size_t kUnknownMaxTransfer = 1280 * 1024;

// Whether the kernel would send a process's command anyway when it reports this errno: the
// command was refused before it reached the device.
bool refused_before_sending(int error) {
    switch (error) {
    case EPERM:
    case EACCES:
    case EINVAL:
    case ENOMEM:
    case EOVERFLOW:
        return true;
    default:
        return false;
    }
}

bool has_raw_io_capability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_RAWIO)].effective & CAP_TO_MASK(CAP_SYS_RAWIO)) != 0;
}

// The largest transfer the kernel takes for one command to the device of a generic node: the
// request queue's sector limit, which the generic driver reports in bytes. Larger ones it refuses
// (EINVAL) before sending; 0 when it does not say.
std::size_t generic_max_transfer(int fd) {
    int bytes = 0;
    return ioctl(fd, BLKSECTGET, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

// The generic driver keeps a buffer per open node for transfers up to its size and allocates
// (and zeroes) one for each larger command; one of the largest size spares every command that.
// The driver may give less than asked, and then allocates as before.
void reserve_transfer_buffer(int fd, std::size_t bytes) {
    int size = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
    (void)ioctl(fd, SG_SET_RESERVED_SIZE, &size);
}

// A tape node does not report the limit; the drive's generic node, opened for the question
// alone (no command is sent), does.
std::size_t tape_max_transfer(const DeviceNode& tape) {
    const std::optional<std::string> generic = generic_node_of(tape);
    if (!generic) return kUnknownMaxTransfer;
    const int fd = open(generic->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return kUnknownMaxTransfer;
    const std::size_t bytes = generic_max_transfer(fd);
    close(fd);
    return bytes != 0 ? bytes : kUnknownMaxTransfer;
}

// The generic driver takes a request with write() and gives its answer with read(); the tape
// driver takes SG_IO alone, and waits for the answer in it without letting a signal end the
// wait. The generic driver's own SG_IO would end its wait at any signal, a stop included,
// leave the command running, and then be started again by the kernel: the drive would carry
// out the command twice (a block written twice). Its read() may be interrupted and started
// again as often as signals come: the command was handed over once.
class NodeExchange final : public Exchange {
public:
    NodeExchange(int fd, bool generic) : fd_(fd), generic_(generic) {}
    ~NodeExchange() override { ::close(fd_); }
    NodeExchange(const NodeExchange&) = delete;
    NodeExchange& operator=(const NodeExchange&) = delete;

    int submit(sg_io_hdr& request) override {
        if (!generic_) return ::ioctl(fd_, SG_IO, &request) == 0 ? 0 : errno;
        const ssize_t put = ::write(fd_, &request, sizeof request);
        if (put == static_cast<ssize_t>(sizeof request)) return 0;
        return put < 0 ? errno : EIO;
    }

    int collect(sg_io_hdr& request) override {
        if (!generic_) return 0;
        for (;;) {
            const ssize_t got = ::read(fd_, &request, sizeof request);
            if (got == static_cast<ssize_t>(sizeof request)) return 0;
            if (got < 0 && errno == EINTR) continue;
            return got < 0 ? errno : EIO;
        }
    }

private:
    int fd_;
    bool generic_;
};

class SgTransport final : public Transport {
public:
    SgTransport(std::unique_ptr<Exchange> exchange, std::size_t max_transfer)
        : exchange_(std::move(exchange)), max_transfer_(max_transfer) {}

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override;
    std::size_t max_transfer_bytes() const override { return max_transfer_; }

private:
    std::unique_ptr<Exchange> exchange_;
    std::size_t max_transfer_;
    bool lost_ = false;
};

int data_direction(const ScsiCommand& command) {
    if (command.direction == DataDirection::None || command.data.empty()) return SG_DXFER_NONE;
    return command.direction == DataDirection::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
}

ScsiOutcome SgTransport::execute(const ScsiCommand& command, std::span<std::uint8_t> sense) {
    ScsiOutcome outcome;
    outcome.transport = TransportResult::DeviceLost;
    // Nothing is known to have moved until the device says so.
    outcome.residual = command.data.size();
    if (lost_ || command.cdb.empty() || command.cdb.size() > kMaxCdbLength ||
        command.data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return outcome;
    }
    const int direction = data_direction(command);
    const std::size_t length = direction == SG_DXFER_NONE ? 0 : command.data.size();
    const std::size_t sense_room = std::min(sense.size(), kMaxSenseLength);
    sg_io_hdr request{};
    request.interface_id = 'S';
    request.dxfer_direction = direction;
    request.cmd_len = static_cast<unsigned char>(command.cdb.size());
    request.cmdp = const_cast<unsigned char*>(command.cdb.data());
    request.mx_sb_len = static_cast<unsigned char>(sense_room);
    request.sbp = sense.data();
    request.dxfer_len = static_cast<unsigned int>(length);
    request.dxferp = length != 0 ? command.data.data() : nullptr;
    request.timeout = static_cast<unsigned int>(kernel_timeout_seconds(command.timeout_seconds)) *
                      kMillisecondsPerSecond;
    // The generic driver then moves the data straight to and from these pages where its
    // allow_dio lets it, through a buffer of its own otherwise.
    request.flags = SG_FLAG_DIRECT_IO;

    PassThroughReport report;
    report.submit_error = exchange_->submit(request);
    if (report.submit_error == 0) report.answer_error = exchange_->collect(request);
    report.host_status = request.host_status;
    report.driver_status = request.driver_status;
    switch (judge(report)) {
    case Disposition::Delivered:
        break;
    case Disposition::TimedOut:
        // The kernel aborted the command and may have reset the drive, which can lose its
        // position: whatever came next could land anywhere on the tape, so nothing does.
        lost_ = true;
        outcome.transport = TransportResult::Timeout;
        return outcome;
    case Disposition::NotSent:
        outcome.transport = TransportResult::NotSent;
        return outcome;
    case Disposition::Lost:
        lost_ = true;
        return outcome;
    }
    outcome.transport = TransportResult::Delivered;
    outcome.scsi_status = request.status;
    outcome.sense_length = std::min<std::size_t>(request.sb_len_wr, sense_room);
    const int residual = length != 0 ? request.resid : 0;
    outcome.residual = std::min(static_cast<std::size_t>(std::max(residual, 0)), length);
    return outcome;
}

std::string open_failure(const std::filesystem::path& path, int error) {
    switch (error) {
    case EBUSY: {
        const std::optional<std::string> holder = flock_holder(path);
        return path.string() + " is in use by " + holder.value_or("another program") +
               " (the drive takes one at a time)";
    }
    case EACCES:
    case EPERM:
        return "no permission to open " + path.string() +
               " for reading and writing (the drive's nodes usually belong to the group disk "
               "or tape: ask for membership, or run as root)";
    default:
        return "cannot open " + path.string() + ": " + std::strerror(error);
    }
}

}  // namespace

Disposition judge(const PassThroughReport& report) {
    if (report.submit_error != 0) {
        return refused_before_sending(report.submit_error) ? Disposition::NotSent
                                                           : Disposition::Lost;
    }
    // The kernel had the command: whatever it then reports, it may have reached the drive.
    if (report.answer_error != 0) return Disposition::Lost;
    const int driver = report.driver_status & SG_LIB_DRIVER_MASK;
    if (report.host_status == SG_LIB_DID_TIME_OUT || driver == SG_LIB_DRIVER_TIMEOUT) {
        return Disposition::TimedOut;
    }
    if (report.host_status != SG_LIB_DID_OK) return Disposition::Lost;
    // With sense, the device's own answer; any other word of the SCSI layer is a failure of
    // the path.
    if (driver != SG_LIB_DRIVER_OK && driver != SG_LIB_DRIVER_SENSE) return Disposition::Lost;
    return Disposition::Delivered;
}

std::unique_ptr<Transport> make_transport(std::unique_ptr<Exchange> exchange,
                                          std::size_t max_transfer) {
    return std::make_unique<SgTransport>(std::move(exchange), max_transfer);
}

int kernel_timeout_seconds(std::uint32_t timeout_seconds) {
    if (timeout_seconds == 0 || timeout_seconds > static_cast<std::uint32_t>(kMaxTimeoutSeconds)) {
        return kMaxTimeoutSeconds;
    }
    return static_cast<int>(timeout_seconds);
}

Result<std::unique_ptr<Transport>> open_node(const DeviceNode& node) {
    const std::string path = node.path.string();
    // The generic driver passes any command of a process that opened the node for reading and
    // writing; the tape driver passes none, not even TEST UNIT READY, without the capability.
    if (node.kind != NodeKind::Generic && !has_raw_io_capability()) {
        return Error{"the kernel's tape driver passes no command through " + path +
                     " for a process without the CAP_SYS_RAWIO capability: use the drive's "
                     "generic node (/dev/sgN), which needs only read and write permission, or "
                     "run zrt-mt as root"};
    }
    // O_NONBLOCK: the tape driver opens without a cartridge, and a held generic node is EBUSY
    // at once rather than a wait.
    int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
    if (node.kind == NodeKind::Generic) flags |= O_EXCL;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return Error{open_failure(node.path, errno)};
    if (node.kind == NodeKind::Generic) {
        // Held exclusively, no other process can open the node; the lock only names this one
        // to a process refused (from /proc/locks), and cannot fail.
        static_cast<void>(::flock(fd, LOCK_EX | LOCK_NB));
        // The answer is waited for in read(), which O_NONBLOCK would end at once.
        const int status_flags = ::fcntl(fd, F_GETFL);
        if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
            const int error = errno;
            ::close(fd);
            return Error{"cannot set up the pass-through on " + path + ": " + std::strerror(error)};
        }
    }
    std::size_t max_transfer = node.kind == NodeKind::Generic ? generic_max_transfer(fd) : 0;
    if (max_transfer == 0) max_transfer = tape_max_transfer(node);
    if (node.kind == NodeKind::Generic) reserve_transfer_buffer(fd, max_transfer);
    return make_transport(std::make_unique<NodeExchange>(fd, node.kind == NodeKind::Generic),
                          max_transfer);
}

}  // namespace zrt::sg
