#include "iscsi/iscsi_transport.h"

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

namespace zrt::iscsi {
namespace {

constexpr const char* kInitiatorName = "iqn.2026-12.zrt:initiator";
constexpr const char* kOverwrittenSecret = "-";
// Connecting, logging in and logging out have no request block to take a time-out from.
constexpr std::uint32_t kSessionTimeoutSeconds = 10;
// A command that comes without a time-out waits as long as the driver's default one.
constexpr std::uint32_t kUnspecifiedTimeoutSeconds = 360;
// libiscsi ends a command at its time-out when it is serviced; should it not, the command
// ends this much later all the same.
constexpr std::uint32_t kTimeoutMarginSeconds = 2;
// libiscsi checks its time-outs only when serviced; wake it at least this often.
constexpr int kServiceIntervalMs = 1000;
constexpr std::uint32_t kMaxTimeoutCapSeconds = 86400;
// On CHECK CONDITION libiscsi hands over the sense segment: a big-endian length, then the bytes.
constexpr std::size_t kSenseLengthPrefix = 2;

struct ContextDeleter {
    void operator()(iscsi_context* context) const { iscsi_destroy_context(context); }
};
using Context = std::unique_ptr<iscsi_context, ContextDeleter>;

// Where the completion callback reports; a member of the transport, so a callback that libiscsi
// runs late (when the context is destroyed) still writes to live memory.
struct Completion {
    bool finished = false;
    int status = 0;
};

using Clock = std::chrono::steady_clock;

enum class Wait : std::uint8_t { Completed, ConnectionFailed, Overdue };

class IscsiTransport final : public Transport {
public:
    IscsiTransport(Context context, std::uint32_t lun, std::optional<std::uint32_t> timeout_cap)
        : context_(std::move(context)), lun_(lun), timeout_cap_(timeout_cap) {}

    ~IscsiTransport() override {
        // A session given up is not logged out: its target did not answer, and would not now.
        if (!lost_) {
            iscsi_set_timeout(context_.get(), static_cast<int>(std::min(
                                                  kSessionTimeoutSeconds,
                                                  timeout_cap_.value_or(kSessionTimeoutSeconds))));
            iscsi_logout_sync(context_.get());
        }
        context_.reset();
        // libiscsi lets go of a task still in flight only when its context is destroyed.
        if (orphan_ != nullptr) scsi_free_scsi_task(orphan_);
    }

    IscsiTransport(const IscsiTransport&) = delete;
    IscsiTransport& operator=(const IscsiTransport&) = delete;

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override;

private:
    static void on_complete(iscsi_context*, int status, void*, void* private_data) {
        auto* completion = static_cast<Completion*>(private_data);
        completion->status = status;
        completion->finished = true;
    }

    // Runs libiscsi until the command completes, the connection fails or the deadline passes.
    Wait wait_for_completion(Clock::time_point deadline);

    Context context_;
    std::uint32_t lun_;
    std::optional<std::uint32_t> timeout_cap_;
    Completion completion_;
    scsi_task* orphan_ = nullptr;
    bool lost_ = false;
};

Wait IscsiTransport::wait_for_completion(Clock::time_point deadline) {
    iscsi_context* const context = context_.get();
    while (!completion_.finished) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Wait::Overdue;
        pollfd descriptor{iscsi_get_fd(context), static_cast<short>(iscsi_which_events(context)),
                          0};
        const int ready =
            poll(&descriptor, 1,
                 static_cast<int>(std::min<std::int64_t>(left.count(), kServiceIntervalMs)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Wait::ConnectionFailed;
        }
        if (iscsi_service(context, ready > 0 ? descriptor.revents : 0) < 0) {
            return Wait::ConnectionFailed;
        }
    }
    return Wait::Completed;
}

ScsiOutcome IscsiTransport::execute(const ScsiCommand& command, std::span<std::uint8_t> sense) {
    ScsiOutcome outcome;
    outcome.transport = TransportResult::DeviceLost;
    // Nothing is known to have moved until the target says so.
    outcome.residual = command.data.size();
    // A command that libiscsi cannot carry never reaches the device.
    if (lost_ || command.cdb.empty() || command.cdb.size() > SCSI_CDB_MAX_SIZE ||
        command.data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return outcome;
    }

    const bool has_data = command.direction != DataDirection::None && !command.data.empty();
    const int direction = !has_data                                ? SCSI_XFER_NONE
                          : command.direction == DataDirection::In ? SCSI_XFER_READ
                                                                   : SCSI_XFER_WRITE;
    const int length = has_data ? static_cast<int>(command.data.size()) : 0;

    std::uint8_t cdb[SCSI_CDB_MAX_SIZE]{};
    std::ranges::copy(command.cdb, cdb);
    scsi_task* const task =
        scsi_create_task(static_cast<int>(command.cdb.size()), cdb, direction, length);
    if (task == nullptr) return outcome;
    // Our own buffer: without it libiscsi puts the sense in place of the data on CHECK
    // CONDITION, and the data that came with a filemark or an incorrect length would be lost.
    if (direction == SCSI_XFER_READ &&
        scsi_task_add_data_in_buffer(task, length, command.data.data()) != 0) {
        scsi_free_scsi_task(task);
        return outcome;
    }
    iscsi_data out{};
    if (direction == SCSI_XFER_WRITE) {
        out.size = command.data.size();
        out.data = command.data.data();
    }

    std::uint32_t timeout =
        command.timeout_seconds != 0 ? command.timeout_seconds : kUnspecifiedTimeoutSeconds;
    if (timeout_cap_) timeout = std::min(timeout, *timeout_cap_);
    // libiscsi fixes a time-out when the command is queued.
    iscsi_set_timeout(context_.get(), static_cast<int>(timeout));
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(timeout + kTimeoutMarginSeconds);
    completion_ = {};
    if (iscsi_scsi_command_async(context_.get(), static_cast<int>(lun_), task, on_complete,
                                 direction == SCSI_XFER_WRITE ? &out : nullptr,
                                 &completion_) != 0) {
        scsi_free_scsi_task(task);
        lost_ = true;
        return outcome;
    }
    const Wait waited = wait_for_completion(deadline);
    if (waited != Wait::Completed) {
        orphan_ = task;
        lost_ = true;
        if (waited == Wait::Overdue) outcome.transport = TransportResult::Timeout;
        return outcome;
    }

    switch (completion_.status) {
    case SCSI_STATUS_TIMEOUT:
        // Given up: whether the target carried the command out is unknown, and every later
        // command would wait as long for a target that does not answer.
        outcome.transport = TransportResult::Timeout;
        lost_ = true;
        break;
    case SCSI_STATUS_CANCELLED:
    case SCSI_STATUS_ERROR:
        lost_ = true;
        break;
    default:
        outcome.transport = TransportResult::Delivered;
        outcome.scsi_status = static_cast<std::uint8_t>(completion_.status);
        outcome.residual = 0;
        if (task->residual_status == SCSI_RESIDUAL_UNDERFLOW) {
            outcome.residual = std::min(task->residual, static_cast<std::size_t>(length));
        }
        if (completion_.status == SCSI_STATUS_CHECK_CONDITION && task->datain.data != nullptr &&
            task->datain.size >= static_cast<int>(kSenseLengthPrefix)) {
            const std::size_t declared =
                (std::size_t{task->datain.data[0]} << 8) | task->datain.data[1];
            const std::size_t available = task->datain.size - kSenseLengthPrefix;
            const std::size_t copied = std::min({declared, available, sense.size()});
            std::memcpy(sense.data(), task->datain.data + kSenseLengthPrefix, copied);
            outcome.sense_length = copied;
        }
        break;
    }
    scsi_free_scsi_task(task);
    return outcome;
}

Result<Context> connect(const Address& address, const std::optional<Credentials>& credentials,
                        std::uint32_t session_timeout) {
    Context context(iscsi_create_context(kInitiatorName));
    if (!context) return Error{"cannot create an iSCSI context"};
    iscsi_context* const raw = context.get();
    const std::string where = address.portal() + " target " + address.target;

    // No header digest unless the target insists on one.
    if (iscsi_set_targetname(raw, address.target.c_str()) != 0 ||
        iscsi_set_session_type(raw, ISCSI_SESSION_NORMAL) != 0 ||
        iscsi_set_header_digest(raw, ISCSI_HEADER_DIGEST_NONE_CRC32C) != 0) {
        return Error{"cannot set up the iSCSI session for " + where + ": " + iscsi_get_error(raw)};
    }
    if (credentials && iscsi_set_initiator_username_pwd(raw, credentials->username.c_str(),
                                                        credentials->password.c_str()) != 0) {
        return Error{"cannot set the CHAP credentials for " + where};
    }
    // A dropped connection must reach the host as a lost device, not be hidden by a reconnect
    // (which would also swallow the unit attention that follows it).
    iscsi_set_noautoreconnect(raw, 1);
    iscsi_set_timeout(raw, static_cast<int>(session_timeout));
    // Not the full-connect helper: it sends TEST UNIT READY itself and swallows the power-on
    // unit attention that the host must see.
    if (iscsi_connect_sync(raw, address.portal().c_str()) != 0) {
        return Error{"cannot connect to iSCSI portal " + address.portal() + ": " +
                     iscsi_get_error(raw)};
    }
    const bool logged_in = iscsi_login_sync(raw) == 0;
    // libiscsi keeps its own copy of the secret for a later login, and none follows (no
    // reconnection): the copy is overwritten (its buffer is padded with zeros behind this).
    if (credentials) iscsi_set_initiator_username_pwd(raw, kOverwrittenSecret, kOverwrittenSecret);
    if (!logged_in) {
        return Error{"iSCSI login to " + where + " failed: " + iscsi_get_error(raw)};
    }
    return context;
}


// The login's deeper frames (libiscsi's CHAP computation among them) leave the secret on the
// stack below the caller; this overwrites that much of it.
constexpr std::size_t kStackScrubBytes = 64 * 1024;

[[gnu::noinline]] void scrub_stack() {
    unsigned char frame[kStackScrubBytes];
    explicit_bzero(frame, sizeof frame);
}

Result<std::optional<std::uint32_t>> timeout_cap(const EnvironmentLookup& lookup) {
    const char* const text = lookup(kTimeoutCapVariable);
    if (text == nullptr) return std::optional<std::uint32_t>{};
    const std::string_view digits(text);
    std::uint32_t seconds = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() ||
        seconds == 0 || seconds > kMaxTimeoutCapSeconds) {
        return Error{std::string(kTimeoutCapVariable) + " must be a number of seconds from 1 to " +
                     std::to_string(kMaxTimeoutCapSeconds) + ", not '" + std::string(digits) + "'"};
    }
    return std::optional<std::uint32_t>(seconds);
}

}  // namespace

Result<std::unique_ptr<Transport>> open_transport(std::string_view text,
                                                  const EnvironmentLookup& lookup) {
    Result<Address> address = parse_address(text);
    if (!address) return address.error();
    Result<std::optional<std::uint32_t>> cap = timeout_cap(lookup);
    if (!cap) return cap.error();
    // From the reading of the credentials to the wiping of every copy after the login (when
    // `credentials` goes, before the guard).
    const NoCoreDumps no_core_dumps;
    Result<std::optional<Credentials>> credentials = load_credentials(lookup);
    if (!credentials) return credentials.error();
    Result<Context> context =
        connect(*address, *credentials,
                std::min(kSessionTimeoutSeconds, cap->value_or(kSessionTimeoutSeconds)));
    if (*credentials) scrub_stack();
    if (!context) return context.error();
    return std::unique_ptr<Transport>(
        std::make_unique<IscsiTransport>(std::move(context.value()), address->lun, *cap));
}

Result<std::unique_ptr<Transport>> open_transport(std::string_view address) {
    protect_environment_secret();
    return open_transport(address, process_environment());
}

}  // namespace zrt::iscsi
