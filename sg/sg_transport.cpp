#include "sg/sg_transport.h"

extern "C" {
#include <scsi/sg_io_linux.h>
#include <scsi/sg_pt.h>
}
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "sg/device_node.h"

namespace zrt::sg {
namespace {

// The pass-through's CDBs, sense and transfers have int lengths; the kernel takes sense up to
// 252 bytes and time-outs in milliseconds that fit an int.
constexpr std::size_t kMaxCdbLength = 16;
constexpr std::size_t kMaxSenseLength = 252;
constexpr int kMillisecondsPerSecond = 1000;
constexpr int kMaxTimeoutSeconds = std::numeric_limits<int>::max() / kMillisecondsPerSecond;
constexpr int kQuiet = 0;  // libsgutils2's verbosity: it prints nothing of its own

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

struct PassThroughDeleter {
    void operator()(sg_pt_base* object) const { destruct_scsi_pt_obj(object); }
};
using PassThrough = std::unique_ptr<sg_pt_base, PassThroughDeleter>;

class SgTransport final : public Transport {
public:
    SgTransport(int fd, PassThrough pass_through) : fd_(fd), pass_through_(std::move(pass_through)) {}
    ~SgTransport() override {
        pass_through_.reset();
        scsi_pt_close_device(fd_);
    }
    SgTransport(const SgTransport&) = delete;
    SgTransport& operator=(const SgTransport&) = delete;

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override;

private:
    int fd_;
    PassThrough pass_through_;
    bool lost_ = false;
};

ScsiOutcome SgTransport::execute(const ScsiCommand& command, std::span<std::uint8_t> sense) {
    ScsiOutcome outcome;
    outcome.transport = TransportResult::DeviceLost;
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
    report.started =
        do_scsi_pt(object, fd_, kernel_timeout_seconds(command.timeout_seconds), kQuiet);
    report.category = get_scsi_pt_result_category(object);
    report.os_error = get_scsi_pt_os_err(object);
    report.host_status = get_scsi_pt_transport_err(object);
    switch (judge(report)) {
    case Disposition::Delivered:
        break;
    case Disposition::TimedOut:
        outcome.transport = TransportResult::Timeout;
        return outcome;
    case Disposition::NotSent:
        return outcome;
    case Disposition::Lost:
        lost_ = true;
        return outcome;
    }
    outcome.transport = TransportResult::Delivered;
    outcome.scsi_status = static_cast<std::uint8_t>(get_scsi_pt_status_response(object));
    outcome.sense_length =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::max(get_scsi_pt_sense_len(object), 0)),
                                0, sense_room);
    const int residual = has_data ? get_scsi_pt_resid(object) : 0;
    outcome.residual = std::min(static_cast<std::size_t>(std::max(residual, 0)),
                                static_cast<std::size_t>(length));
    return outcome;
}

std::string open_failure(const std::filesystem::path& path, int error) {
    switch (error) {
    case EBUSY:
        return path.string() + " is in use by another program (the drive takes one at a time)";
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

Result<Opened> open_device(const std::filesystem::path& path) {
    Result<DeviceNode> node = identify_node(path);
    if (!node) return node.error();
    if (!has_raw_io_capability()) {
        return Error{"the kernel refuses the tape commands REWIND, SPACE, WRITE FILEMARKS and "
                     "LOCATE through " + path.string() +
                     " to a process without the CAP_SYS_RAWIO capability: run zrt-mt as root, "
                     "or give it the capability (setcap cap_sys_rawio+ep zrt-mt)"};
    }
    // O_NONBLOCK: the tape driver opens without a cartridge, and a held generic node is EBUSY
    // at once rather than a wait.
    int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
    if (node->kind == NodeKind::Generic) flags |= O_EXCL;
    const int fd = scsi_pt_open_flags(path.c_str(), flags, kQuiet);
    if (fd < 0) return Error{open_failure(path, -fd)};
    PassThrough pass_through(construct_scsi_pt_obj_with_fd(fd, kQuiet));
    if (!pass_through || get_scsi_pt_os_err(pass_through.get()) != 0) {
        const int error = pass_through ? get_scsi_pt_os_err(pass_through.get()) : ENOMEM;
        scsi_pt_close_device(fd);
        return Error{"cannot set up the pass-through on " + path.string() + ": " +
                     std::strerror(error)};
    }
    Opened opened;
    opened.warning = tape_driver_warning(*node, generic_node_of(*node));
    opened.transport = std::make_unique<SgTransport>(fd, std::move(pass_through));
    return opened;
}

}  // namespace zrt::sg
