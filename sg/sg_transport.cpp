#include "sg/sg_transport.h"

extern "C" {
#include <scsi/sg_io_linux.h>
#include <scsi/sg_pt.h>
}
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
constexpr int kQuiet = 0;
// What a tape node is taken to carry when the kernel does not say: the Linux block layer's
// default sector limit (1280 KiB), which few SCSI hosts lower.
constexpr std::size_t kUnknownMaxTransfer =
    1280 * 1024;  // libsgutils2's verbosity: it prints nothing of its own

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

Disposition judge_os_error(int error) {
    return refused_before_sending(error) ? Disposition::NotSent : Disposition::Lost;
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

// While a command is with the kernel, signals wait. One that reached the process then would end
// the wait for the answer but not the command: the drive could carry it out (a block written)
// while the host counts it as not done. They are delivered as soon as the answer is in.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_{};
};

struct PassThroughDeleter {
    void operator()(sg_pt_base* object) const { destruct_scsi_pt_obj(object); }
};
using PassThrough = std::unique_ptr<sg_pt_base, PassThroughDeleter>;

class SgTransport final : public Transport {
public:
    SgTransport(int fd, PassThrough pass_through, std::size_t max_transfer)
        : fd_(fd), pass_through_(std::move(pass_through)), max_transfer_(max_transfer) {}
    ~SgTransport() override {
        pass_through_.reset();
        scsi_pt_close_device(fd_);
    }
    SgTransport(const SgTransport&) = delete;
    SgTransport& operator=(const SgTransport&) = delete;

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override;
    std::size_t max_transfer_bytes() const override { return max_transfer_; }

private:
    int fd_;
    PassThrough pass_through_;
    std::size_t max_transfer_;
    bool lost_ = false;
};

ScsiOutcome SgTransport::execute(const ScsiCommand& command, std::span<std::uint8_t> sense) {
    ScsiOutcome outcome;
    outcome.transport = TransportResult::DeviceLost;
    // Nothing is known to have moved until the device says so.
    outcome.residual = command.data.size();
    const bool has_data = command.direction != DataDirection::None && !command.data.empty();
    if (lost_ || command.cdb.empty() || command.cdb.size() > kMaxCdbLength ||
        command.data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return outcome;
    }
    sg_pt_base* const object = pass_through_.get();
    clear_scsi_pt_obj(object);
    set_scsi_pt_cdb(object, command.cdb.data(), static_cast<int>(command.cdb.size()));
    const std::size_t sense_room = std::min(sense.size(), kMaxSenseLength);
    set_scsi_pt_sense(object, sense.data(), static_cast<int>(sense_room));
    const int length = has_data ? static_cast<int>(command.data.size()) : 0;
    if (has_data && command.direction == DataDirection::In) {
        set_scsi_pt_data_in(object, command.data.data(), length);
    } else if (has_data) {
        set_scsi_pt_data_out(object, command.data.data(), length);
    }

    PassThroughReport report;
    {
        const SignalsHeld held;
        report.started =
            do_scsi_pt(object, fd_, kernel_timeout_seconds(command.timeout_seconds), kQuiet);
    }
    report.category = get_scsi_pt_result_category(object);
    report.os_error = get_scsi_pt_os_err(object);
    report.host_status = get_scsi_pt_transport_err(object);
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
    outcome.scsi_status = static_cast<std::uint8_t>(get_scsi_pt_status_response(object));
    outcome.sense_length = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::max(get_scsi_pt_sense_len(object), 0)), 0, sense_room);
    const int residual = has_data ? get_scsi_pt_resid(object) : 0;
    outcome.residual =
        std::min(static_cast<std::size_t>(std::max(residual, 0)), static_cast<std::size_t>(length));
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
    if (report.started < 0) return judge_os_error(-report.started);
    switch (report.started) {
    case SCSI_PT_DO_START_OK:
        break;
    case SCSI_PT_DO_TIMEOUT:
        return Disposition::TimedOut;
    case SCSI_PT_DO_BAD_PARAMS:
    case SCSI_PT_DO_NOT_SUPPORTED:
        return Disposition::NotSent;
    default:
        return Disposition::Lost;
    }
    switch (report.category) {
    case SCSI_PT_RESULT_GOOD:
    case SCSI_PT_RESULT_STATUS:
    case SCSI_PT_RESULT_SENSE:
        return Disposition::Delivered;
    case SCSI_PT_RESULT_TRANSPORT_ERR:
        return report.host_status == SG_LIB_DID_TIME_OUT ? Disposition::TimedOut
                                                         : Disposition::Lost;
    case SCSI_PT_RESULT_OS_ERR:
        return judge_os_error(report.os_error);
    default:
        return Disposition::Lost;
    }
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
    const int fd = scsi_pt_open_flags(path.c_str(), flags, kQuiet);
    if (fd < 0) return Error{open_failure(node.path, -fd)};
    // Held exclusively, no other process can open the node; the lock only names this one to
    // a process refused (from /proc/locks), and cannot fail.
    if (node.kind == NodeKind::Generic) static_cast<void>(::flock(fd, LOCK_EX | LOCK_NB));
    PassThrough pass_through(construct_scsi_pt_obj_with_fd(fd, kQuiet));
    if (!pass_through || get_scsi_pt_os_err(pass_through.get()) != 0) {
        const int error = pass_through ? get_scsi_pt_os_err(pass_through.get()) : ENOMEM;
        scsi_pt_close_device(fd);
        return Error{"cannot set up the pass-through on " + path + ": " + std::strerror(error)};
    }
    std::size_t max_transfer = node.kind == NodeKind::Generic ? generic_max_transfer(fd) : 0;
    if (max_transfer == 0) max_transfer = tape_max_transfer(node);
    if (node.kind == NodeKind::Generic) reserve_transfer_buffer(fd, max_transfer);
    return std::unique_ptr<Transport>(
        std::make_unique<SgTransport>(fd, std::move(pass_through), max_transfer));
}

}  // namespace zrt::sg
