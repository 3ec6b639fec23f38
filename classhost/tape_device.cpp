/*
 * Runs a tape driver's routines against one SCSI device. attach checks the registration record,
 * sends INQUIRY and lets the driver accept the device before a TapeDevice exists. Control requests
 * call a driver routine step after step and send the request block it fills in; reads and writes
 * build their commands here. Both paths meet in execute, which sends a command, derives its
 * status, lets the driver's TapeError revise it and records a failure. The request block, sense
 * buffer and arena are reused between requests, so requests and transfers hold the device's mutex
 * throughout.
 */
#include "classhost/tape_device.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "classhost/sense.h"
#include "classhost/srb_arena.h"
#include "classhost/transfer_outcome.h"
#include "scsi/cdb.h"
#include "scsi/codes.h"

namespace zrt {

namespace {

constexpr UCHAR kTestUnitReadyLength = 6;
// INQUIRY byte 0: the peripheral qualifier (bits 7-5) and device type (bits 4-0).
constexpr UCHAR kQualifierNoDevice = 3;
constexpr UCHAR kSequentialAccessDevice = 0x01;
// attach also sends this as the allocation length of its INQUIRY, narrowed to one byte, so it must
// stay below 256.
constexpr std::size_t kStandardInquiryLength = sizeof(INQUIRYDATA);
// The driver's buffers are a few dozen bytes; the first block of the arena holds many requests'.
constexpr std::size_t kInitialArenaBytes = 4096;
// Per-device and per-request areas larger than this are a broken registration record.
constexpr ULONG kMaxDriverAreaBytes = 1U << 20;

// These are the CDB sizes accepted from a driver; any other length ends the request before
// something is sent.
bool valid_cdb_length(UCHAR length) {
    return length == 6 || length == 10 || length == 12 || length == 16;
}

// INQUIRY text as it may be shown: trailing blanks and NULs trimmed, anything unprintable
// written as \xNN so that a device cannot put control characters on the user's terminal.
std::string identification_text(const UCHAR* bytes, std::size_t length) {
    // Only the end is trimmed. Leading blanks stay, and a caller that does not want them removes
    // them itself.
    while (length > 0 && (bytes[length - 1] == ' ' || bytes[length - 1] == '\0')) {
        --length;
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        const UCHAR c = bytes[i];
        // The backslash is escaped too, so that a \x in the result can only come from this
        // function: byte 0x1B becomes \x1B and a backslash becomes \x5C.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += kDigits[c >> 4];
            text += kDigits[c & 0xF];
        }
    }
    return text;
}

// Zero-filled storage of `size` bytes, aligned for any of the driver's fields.
struct DriverArea {
    // Rounds up to whole 64-bit words, which gives the alignment: 13 bytes take (13 + 7) / 8 = 2
    // words. A size of 0 still gets one word, so data() points at real storage. `bytes` keeps the
    // declared size, and clear() zeroes just that much.
    explicit DriverArea(ULONG size)
        : words(std::make_unique<std::uint64_t[]>(std::max<std::size_t>(1, (size + 7) / 8))),
          bytes(size) {}
    void* data() const { return words.get(); }
    void clear() const { std::memset(words.get(), 0, bytes); }
    std::unique_ptr<std::uint64_t[]> words;
    std::size_t bytes;
};

enum class Transfer { Read, Write };

}  // namespace

// The state of one attached device and the two ways of using it: request for driver routines,
// transfer for reads and writes. The registration record is copied and const, so the routines and
// sizes checked at attach stay the same for the device's life.
struct TapeDevice::Impl {
    Impl(std::unique_ptr<Transport> transport_in, const TAPE_INIT_DATA_EX& driver_in)
        : transport(std::move(transport_in)),
          driver(driver_in),
          extension(driver_in.MinitapeExtensionSize),
          command_extension(driver_in.CommandExtensionSize),
          arena(kInitialArenaBytes) {}

    // `status` is the final judgement, after TapeError had its say, while `outcome` keeps what the
    // transport reported, with its lengths clamped.
    struct Executed {
        ScsiOutcome outcome;
        TAPE_STATUS status;
    };

    // `judged_srb` is the request block shown to TapeError. With null the driver is not consulted,
    // and the status rests on the outcome alone.
    Executed execute(std::span<const std::uint8_t> cdb, DataDirection direction,
                     std::span<std::uint8_t> data, std::uint32_t timeout,
                     SCSI_REQUEST_BLOCK* judged_srb);
    void judge_with_driver(SCSI_REQUEST_BLOCK& srb, std::span<const std::uint8_t> sense,
                           TAPE_STATUS& status);
    void remember_failure(std::span<const std::uint8_t> cdb, const ScsiOutcome& outcome,
                          TAPE_STATUS status);

    TAPE_STATUS request(TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters);
    TAPE_STATUS run_request(TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters);
    TAPE_STATUS send_request_block();
    // What is known of one request is only that request's: its host fault, its failed command.
    void begin_request() {
        host_fault = HostFault::None;
        failed_in_request = false;
    }
    // Notes that the host itself ended the request and passes the status through, so that a
    // refusal fits in one return statement. The fault is what tells such a status from the same
    // one caused by a device.
    TAPE_STATUS host_fault_status(HostFault fault, TAPE_STATUS status) {
        host_fault = fault;
        return status;
    }

    IoResult transfer(Transfer direction, std::span<std::uint8_t> bytes, std::uint32_t block_size);
    IoResult transfer_command(Transfer direction, std::span<std::uint8_t> bytes,
                              std::uint32_t block_size);

    // Held for a whole request or transfer, not for a single command, because the steps of a
    // routine share the members below.
    std::mutex mutex;
    std::unique_ptr<Transport> transport;
    const TAPE_INIT_DATA_EX driver;
    InquiryInfo inquiry;
    // Lives as long as the device and carries the driver's state from request to request, whereas
    // command_extension is zeroed at the start of each routine's request.
    DriverArea extension;
    DriverArea command_extension;
    detail::SrbArena arena;
    SCSI_REQUEST_BLOCK srb{};
    std::array<std::uint8_t, kSenseBufferLength> sense{};
    std::array<std::uint8_t, kFixedSenseLength> fixed_sense{};
    // Kept between requests so that its buffers are reused; it describes the current request
    // only while failed_in_request is set.
    std::optional<FailedCommand> last_failure;
    bool failed_in_request = false;
    HostFault host_fault = HostFault::None;
    CommandObserver observer;
    std::optional<std::uint32_t> failing_allocation;
};

TapeDevice::Impl::Executed TapeDevice::Impl::execute(std::span<const std::uint8_t> cdb,
                                                     DataDirection direction,
                                                     std::span<std::uint8_t> data,
                                                     std::uint32_t timeout,
                                                     SCSI_REQUEST_BLOCK* judged_srb) {
    // Bytes left by the previous command must not pass for this command's sense.
    sense.fill(0);
    const ScsiCommand command{cdb, direction, data, timeout};
    ScsiOutcome outcome = transport->execute(command, sense);
    // The transport's lengths are not trusted beyond the buffers they describe either.
    outcome.sense_length = std::min(outcome.sense_length, sense.size());
    // Without this clamp a residual larger than the buffer would make data.size() -
    // outcome.residual wrap around below.
    outcome.residual = std::min(outcome.residual, data.size());
    // TapeError can be given the whole buffer with its full size rather than the reported length,
    // so everything past that length has to read as zero.
    std::fill(sense.begin() + static_cast<std::ptrdiff_t>(outcome.sense_length), sense.end(),
              std::uint8_t{0});
    const std::span<const std::uint8_t> sense_bytes(sense.data(), outcome.sense_length);

    TAPE_STATUS status = status_from_outcome(outcome, sense_bytes);
    // The observer sees the command before TapeError does, and its record refers to buffers that
    // the next command overwrites, so it must copy what it wants to keep. During a request the
    // mutex is held: an observer must not call a method of this device that locks it.
    if (observer) {
        std::span<const std::uint8_t> moved;
        if (direction == DataDirection::Out) {
            moved = data;
        } else if (direction == DataDirection::In) {
            // Only the part that arrived is shown: a 64-byte read with a residual of 24 gives the
            // first 40 bytes. Outgoing data is shown whole, whatever the residual.
            moved = data.first(data.size() - outcome.residual);
        }
        observer(CommandRecord{cdb, direction, moved, timeout, outcome, sense_bytes});
    }
    if (judged_srb != nullptr) {
        judged_srb->ScsiStatus = outcome.scsi_status;
    }
    // The test is on the outcome, not on `status`: a recovered error has status success but still
    // goes to TapeError and is remembered.
    if (command_failed(outcome)) {
        if (judged_srb != nullptr) {
            judge_with_driver(*judged_srb, sense_bytes, status);
        }
        // Comes after the driver's judgement, so the stored status is the one the caller gets.
        remember_failure(cdb, outcome, status);
    }
    return {outcome, status};
}

// `status` goes in as the host's judgement and comes out as the driver left it. A driver without a
// TapeError routine leaves the host's judgement in force.
void TapeDevice::Impl::judge_with_driver(SCSI_REQUEST_BLOCK& judged,
                                         std::span<const std::uint8_t> sense_bytes,
                                         TAPE_STATUS& status) {
    if (driver.TapeError == nullptr) {
        return;
    }
    // TapeError reads fixed-format sense; descriptor-format sense is rendered for it.
    const SenseData parsed = parse_sense(sense_bytes);
    if (parsed.descriptor_format) {
        render_fixed_sense(parsed, fixed_sense);
        judged.SenseInfoBuffer = fixed_sense.data();
        judged.SenseInfoBufferLength = static_cast<UCHAR>(fixed_sense.size());
    } else {
        judged.SenseInfoBuffer = sense.data();
        judged.SenseInfoBufferLength = static_cast<UCHAR>(sense.size());
    }
    driver.TapeError(extension.data(), &judged, &status);
    // The block points at fixed_sense only during the call; afterwards it describes the device's
    // own sense buffer again.
    judged.SenseInfoBuffer = sense.data();
    judged.SenseInfoBufferLength = static_cast<UCHAR>(sense.size());
}

// Copies the CDB and sense, since both live in storage that later commands reuse. The sense comes
// from the member buffer, so this has to run before the next command is sent. A second failure in
// the same request replaces the first.
void TapeDevice::Impl::remember_failure(std::span<const std::uint8_t> cdb,
                                        const ScsiOutcome& outcome, TAPE_STATUS status) {
    if (!last_failure) {
        last_failure.emplace();
    }
    last_failure->cdb.assign(cdb.begin(), cdb.end());
    last_failure->outcome = outcome;
    last_failure->sense.assign(sense.begin(),
                               sense.begin() + static_cast<std::ptrdiff_t>(outcome.sense_length));
    last_failure->status = status;
    last_failure->detail = transport->failure_detail();
    failed_in_request = true;
}

// Takes the lock and leaves the work to run_request. They are separate because std::mutex cannot
// be locked twice by one thread, and get_media_types has a check to make under the same lock.
TAPE_STATUS TapeDevice::Impl::request(TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters) {
    const std::lock_guard lock(mutex);
    return run_request(routine, parameters);
}

// Calls the routine with step numbers 0, 1, 2 and so on, sending a command whenever it asks for
// one, until it returns a final status, an error ends the request or the step limit is reached.
// The caller must hold the mutex.
TAPE_STATUS TapeDevice::Impl::run_request(TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters) {
    begin_request();
    if (routine == nullptr) {
        return host_fault_status(HostFault::RoutineMissing, TAPE_STATUS_NOT_IMPLEMENTED);
    }
    // A destructor does the release so that each way out of the loop below, an exception included,
    // empties the arena for the next request.
    struct ReleaseBuffers {
        detail::SrbArena& arena;
        ~ReleaseBuffers() { arena.release_all(); }
    } release_at_end{arena};

    command_extension.clear();
    srb = SCSI_REQUEST_BLOCK{};
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    // The allocation count starts at 0 here, which makes failing_allocation an index within this
    // request.
    detail::RequestContext context{&srb, &arena, failing_allocation, 0};
    // Declared outside the loop: flags that a routine sets in one step stay in force for later
    // steps until it changes them.
    ULONG retry_flags = 0;
    TAPE_STATUS last_error = TAPE_STATUS_SUCCESS;

    for (ULONG call = 0; call < kMaxCallsPerRequest; ++call) {
        // The direction has to be chosen anew in each step. The CDB, data buffer and transfer
        // length carry over from the step before, so a routine that wants no data phase after one
        // that had it must set the length to 0.
        srb.SrbFlags &= ~SRB_FLAGS_DATA_OUT;
        srb.TimeOutValue = driver.DefaultTimeOutValue;
        srb.SenseInfoBuffer = sense.data();
        srb.SenseInfoBufferLength = static_cast<UCHAR>(sense.size());

        TAPE_STATUS asked;
        {
            // The scope ends with the routine, so the request is current, and
            // TapeClassAllocateSrbBuffer can serve it, only while driver code for this step runs.
            const detail::CurrentRequest current(context);
            asked = routine(extension.data(), command_extension.data(), parameters, &srb, call,
                            last_error, &retry_flags);
        }
        switch (asked) {
        case TAPE_STATUS_CALLBACK:
            // The step number still advances, so a routine that keeps asking for callbacks runs
            // into the step limit too.
            continue;  // nothing was sent: the next call gets the same LastError
        case TAPE_STATUS_CHECK_TEST_UNIT_READY:
            // TEST UNIT READY is six zero bytes. The length is cleared as well, or a transfer left
            // from an earlier step would be sent along.
            std::memset(srb.Cdb, 0, sizeof(srb.Cdb));
            srb.CdbLength = kTestUnitReadyLength;
            srb.DataTransferLength = 0;
            break;
        case TAPE_STATUS_SEND_SRB_AND_CALLBACK:
            break;
        // Any other status, success or error, is the routine's final answer.
        default:
            return asked;
        }
        last_error = send_request_block();
        // A host fault means the block was refused and nothing was sent. The routine does not get
        // to see it as LastError, even with RETURN_ERRORS set.
        if (host_fault != HostFault::None) {
            return last_error;
        }
        // By default a failed command ends the request with its status. With RETURN_ERRORS set,
        // the loop goes on and the routine receives the status as LastError in its next step.
        if (last_error != TAPE_STATUS_SUCCESS && (retry_flags & RETURN_ERRORS) == 0) {
            return last_error;
        }
    }
    return host_fault_status(HostFault::StepLimit, TAPE_STATUS_IO_DEVICE_ERROR);
}

// Checks the block the routine filled in before any of it reaches the transport. Each refusal sets
// its own host fault, by which run_request knows to stop.
TAPE_STATUS TapeDevice::Impl::send_request_block() {
    if (!valid_cdb_length(srb.CdbLength)) {
        return host_fault_status(HostFault::InvalidCdbLength, TAPE_STATUS_IO_DEVICE_ERROR);
    }
    DataDirection direction = DataDirection::None;
    // The flag is looked at first, so a length above 0 means incoming data only when the flag is
    // clear.
    if ((srb.SrbFlags & SRB_FLAGS_DATA_OUT) != 0) {
        direction = DataDirection::Out;
    } else if (srb.DataTransferLength > 0) {
        direction = DataDirection::In;
    }
    std::span<std::uint8_t> data;
    if (srb.DataTransferLength > 0) {
        // The data must lie in a buffer allocated for this request, though it may start inside
        // one. For a 64-byte buffer and a pointer 16 bytes into it the room is 48, so a length of
        // 48 passes and 49 is refused.
        const std::optional<std::size_t> room =
            srb.DataBuffer != nullptr ? arena.room_from(srb.DataBuffer) : std::nullopt;
        if (!room) {
            return host_fault_status(HostFault::DataWithoutBuffer, TAPE_STATUS_IO_DEVICE_ERROR);
        }
        if (srb.DataTransferLength > *room) {
            return host_fault_status(HostFault::TransferBeyondBuffer, TAPE_STATUS_IO_DEVICE_ERROR);
        }
        data = {static_cast<std::uint8_t*>(srb.DataBuffer), srb.DataTransferLength};
    }
    return execute({srb.Cdb, srb.CdbLength}, direction, data, srb.TimeOutValue, &srb).status;
}

// A block_size of 0 means variable-length blocks: the whole buffer is one block and goes in one
// command. Any other value means fixed blocks, and the buffer must hold a whole number of them. A
// refused transfer reports InvalidTransfer and moves nothing.
IoResult TapeDevice::Impl::transfer(Transfer direction, std::span<std::uint8_t> bytes,
                                    std::uint32_t block_size) {
    const std::lock_guard lock(mutex);
    begin_request();
    const auto refuse = [this] {
        host_fault = HostFault::InvalidTransfer;
        return IoResult{TAPE_STATUS_INVALID_PARAMETER, 0, StopReason::Error, {}};
    };
    if (block_size == 0) {
        if (bytes.size() > kMaxTransferLength6) {
            return refuse();
        }
        // An empty buffer succeeds without a command; the loop for fixed blocks does the same by
        // not running at all.
        return bytes.empty() ? IoResult{} : transfer_command(direction, bytes, block_size);
    }
    // With 512-byte blocks, 1024 bytes pass, while 1000 leave a remainder of 488 and are refused.
    if (bytes.size() % block_size != 0) {
        return refuse();
    }
    // More blocks than one command can carry go as several commands, stopping at the first
    // that does not move all of its blocks.
    const std::size_t max_chunk = std::size_t{kMaxTransferLength6} * block_size;
    IoResult total;
    for (std::size_t offset = 0; offset < bytes.size();) {
        const std::size_t chunk = std::min(max_chunk, bytes.size() - offset);
        const IoResult part = transfer_command(direction, bytes.subspan(offset, chunk), block_size);
        // Added before the check, so that what the stopping command did move is counted in the
        // total.
        total.bytes += part.bytes;
        if (part.status != TAPE_STATUS_SUCCESS || part.reason != StopReason::None) {
            total.status = part.status;
            total.reason = part.reason;
            return total;
        }
        offset += chunk;
    }
    return total;
}

IoResult TapeDevice::Impl::transfer_command(Transfer direction, std::span<std::uint8_t> bytes,
                                            std::uint32_t block_size) {
    // The CDB counts blocks in fixed mode and bytes in variable mode: 1024 bytes give a length of
    // 2 with 512-byte blocks and 1024 with block_size 0.
    const auto length =
        static_cast<std::uint32_t>(block_size != 0 ? bytes.size() / block_size : bytes.size());
    const cdb::Cdb6 cdb = direction == Transfer::Read ? cdb::read6(block_size != 0, length)
                                                      : cdb::write6(block_size != 0, length);
    // A request block describing the command, for TapeError.
    SCSI_REQUEST_BLOCK judged{};
    judged.Length = sizeof(SCSI_REQUEST_BLOCK);
    judged.CdbLength = static_cast<UCHAR>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), judged.Cdb);
    judged.SrbFlags = direction == Transfer::Write ? SRB_FLAGS_DATA_OUT : 0;
    // Always bytes, unlike the length in the CDB.
    judged.DataTransferLength = static_cast<ULONG>(bytes.size());
    judged.DataBuffer = bytes.data();
    judged.TimeOutValue = driver.DefaultTimeOutValue;

    const Executed executed =
        execute(cdb, direction == Transfer::Read ? DataDirection::In : DataDirection::Out, bytes,
                driver.DefaultTimeOutValue, &judged);
    // The member sense buffer still holds this command's bytes, since nothing has been sent after
    // it. The judgement starts from the status as TapeError left it.
    const TransferJudgement judged_outcome =
        judge_transfer(direction == Transfer::Read ? TransferKind::Read : TransferKind::Write,
                       bytes.size(), block_size, executed.outcome,
                       std::span<const std::uint8_t>(
                           sense.data(), std::min(executed.outcome.sense_length, sense.size())),
                       executed.status);
    // Written only when there is a fault, so an earlier one in the same transfer is not wiped out.
    if (judged_outcome.fault != HostFault::None) host_fault = judged_outcome.fault;
    return judged_outcome.io;
}

TapeDevice::TapeDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TapeDevice::~TapeDevice() = default;

// Uses the driver linked into the process. Its entry routine runs on the first call, and a failed
// registration is reported here before the transport is touched.
Result<std::unique_ptr<TapeDevice>> TapeDevice::attach(std::unique_ptr<Transport> transport) {
    Result<TAPE_INIT_DATA_EX> driver = registered_driver();
    if (!driver) {
        return driver.error();
    }
    return attach(std::move(transport), *driver);
}

Result<std::unique_ptr<TapeDevice>> TapeDevice::attach(std::unique_ptr<Transport> transport,
                                                       const TAPE_INIT_DATA_EX& driver) {
    if (!transport) {
        return Error{"no transport to attach"};
    }
    // Checked here again because this overload accepts a record from any caller, not just one that
    // went through TapeClassInitialize.
    if (driver.InitDataSize != sizeof(TAPE_INIT_DATA_EX)) {
        return Error{"the driver's registration record has " + std::to_string(driver.InitDataSize) +
                     " bytes; this host expects " + std::to_string(sizeof(TAPE_INIT_DATA_EX))};
    }
    if (driver.VerifyInquiry == nullptr) {
        return Error{"the driver registered no VerifyInquiry routine"};
    }
    if (driver.QueryModeCapabilitiesPage) {
        return Error{
            "the driver asks for the mode capabilities page, which this host does not "
            "fetch"};
    }
    // Has to precede the creation of Impl, which allocates both areas at the declared sizes.
    if (driver.MinitapeExtensionSize > kMaxDriverAreaBytes ||
        driver.CommandExtensionSize > kMaxDriverAreaBytes) {
        return Error{"the driver declares a per-device or per-request area larger than " +
                     std::to_string(kMaxDriverAreaBytes) + " bytes"};
    }

    auto impl = std::make_unique<Impl>(std::move(transport), driver);
    std::array<std::uint8_t, kStandardInquiryLength> data{};
    const cdb::Cdb6 cdb = cdb::inquiry(static_cast<std::uint8_t>(kStandardInquiryLength));
    // TapeError is not consulted for this command: the driver has neither accepted the device nor
    // initialised its extension yet.
    const Impl::Executed executed =
        impl->execute(cdb, DataDirection::In, data, driver.DefaultTimeOutValue, nullptr);
    if (executed.status != TAPE_STATUS_SUCCESS) {
        return Error{"INQUIRY failed: " + std::string(status_message(executed.status)) + " (" +
                     std::string(status_name(executed.status)) + ")"};
    }

    InquiryInfo& inquiry = impl->inquiry;
    std::memcpy(&inquiry.raw, data.data(), sizeof(inquiry.raw));
    inquiry.vendor = identification_text(inquiry.raw.VendorId, sizeof(inquiry.raw.VendorId));
    inquiry.product = identification_text(inquiry.raw.ProductId, sizeof(inquiry.raw.ProductId));
    inquiry.revision = identification_text(inquiry.raw.ProductRevisionLevel,
                                           sizeof(inquiry.raw.ProductRevisionLevel));

    // The driver gets a copy: what it does with it cannot change what the host reports.
    INQUIRYDATA for_driver = inquiry.raw;
    // The driver decides first; the qualifier and device type only serve to explain a refusal.
    if (!driver.VerifyInquiry(&for_driver, nullptr)) {
        const std::string seen =
            "vendor '" + inquiry.vendor + "', product '" + inquiry.product + "'";
        // A target answers for a LUN it does not have, or one that is another kind of device,
        // with its own identity: the vendor alone would not tell the user what is wrong.
        if (inquiry.raw.DeviceTypeQualifier == kQualifierNoDevice) {
            return Error{"no device at this LUN (the target answers as " + seen +
                         "): the LUN does not exist"};
        }
        if (inquiry.raw.DeviceType != kSequentialAccessDevice) {
            char type[8];
            std::snprintf(type, sizeof type, "0x%02x", inquiry.raw.DeviceType);
            return Error{"the LUN is not a tape drive, or does not exist (peripheral device type " +
                         std::string(type) + ", " + seen +
                         "): the driver does not serve this device"};
        }
        return Error{"the driver does not serve this device: " + seen};
    }
    if (driver.ExtensionInit != nullptr) {
        // VerifyInquiry may have written to its copy, so ExtensionInit gets a fresh one.
        for_driver = inquiry.raw;
        driver.ExtensionInit(impl->extension.data(), &for_driver, nullptr);
    }
    return std::unique_ptr<TapeDevice>(new TapeDevice(std::move(impl)));
}

// Like the wrappers that follow, this hands the caller's structure to the routine by address, so
// the routine works on it in place. If the driver left the routine null, the result is
// TAPE_STATUS_NOT_IMPLEMENTED with the RoutineMissing fault.
TAPE_STATUS TapeDevice::set_position(TAPE_SET_POSITION& request) {
    return impl_->request(impl_->driver.SetPosition, &request);
}

TAPE_STATUS TapeDevice::get_position(TAPE_GET_POSITION& request) {
    return impl_->request(impl_->driver.GetPosition, &request);
}

TAPE_STATUS TapeDevice::prepare(TAPE_PREPARE& request) {
    return impl_->request(impl_->driver.Prepare, &request);
}

TAPE_STATUS TapeDevice::erase(TAPE_ERASE& request) {
    return impl_->request(impl_->driver.Erase, &request);
}

TAPE_STATUS TapeDevice::write_marks(TAPE_WRITE_MARKS& request) {
    return impl_->request(impl_->driver.WriteMarks, &request);
}

TAPE_STATUS TapeDevice::get_drive_parameters(TAPE_GET_DRIVE_PARAMETERS& request) {
    return impl_->request(impl_->driver.GetDriveParameters, &request);
}

TAPE_STATUS TapeDevice::set_drive_parameters(TAPE_SET_DRIVE_PARAMETERS& request) {
    return impl_->request(impl_->driver.SetDriveParameters, &request);
}

TAPE_STATUS TapeDevice::get_media_parameters(TAPE_GET_MEDIA_PARAMETERS& request) {
    return impl_->request(impl_->driver.GetMediaParameters, &request);
}

TAPE_STATUS TapeDevice::set_media_parameters(TAPE_SET_MEDIA_PARAMETERS& request) {
    return impl_->request(impl_->driver.SetMediaParameters, &request);
}

TAPE_STATUS TapeDevice::create_partition(TAPE_CREATE_PARTITION& request) {
    return impl_->request(impl_->driver.CreatePartition, &request);
}

TAPE_STATUS TapeDevice::get_status() { return impl_->request(impl_->driver.GetStatus, nullptr); }

TAPE_STATUS TapeDevice::get_media_types(GET_MEDIA_TYPES& request) {
    const std::lock_guard lock(impl_->mutex);
    // Needed before the check below, which can return early: the fault and failure of the previous
    // request must not linger. run_request resets them once more.
    impl_->begin_request();
    // GET_MEDIA_TYPES holds one entry; the routine writes as many as the driver declares.
    if (impl_->driver.MediaTypesSupported > 1) {
        return impl_->host_fault_status(HostFault::RecordTooSmall, TAPE_STATUS_INVALID_PARAMETER);
    }
    return impl_->run_request(impl_->driver.TapeGetMediaTypes, &request);
}

IoResult TapeDevice::write(std::span<const std::uint8_t> data, std::uint32_t block_size) {
    // Out data is only read by the transport; ScsiCommand has one span type for both directions.
    return impl_->transfer(Transfer::Write, {const_cast<std::uint8_t*>(data.data()), data.size()},
                           block_size);
}

IoResult TapeDevice::read(std::span<std::uint8_t> buffer, std::uint32_t block_size) {
    return impl_->transfer(Transfer::Read, buffer, block_size);
}

const InquiryInfo& TapeDevice::inquiry() const { return impl_->inquiry; }

// Asks the device directly with an INQUIRY for page 0x80, without a driver routine or TapeError.
// The result is empty when the command fails, the answer is not that page, or no text is left
// after trimming.
std::optional<std::string> TapeDevice::unit_serial_number() {
    constexpr std::uint8_t kUnitSerialNumberPage = 0x80;
    constexpr std::size_t kPageHeaderLength = 4;
    std::array<std::uint8_t, 255> data{};
    const cdb::Cdb6 cdb =
        cdb::inquiry_vpd(kUnitSerialNumberPage, static_cast<std::uint8_t>(data.size()));
    const Impl::Executed executed =
        impl_->execute(cdb, DataDirection::In, data, impl_->driver.DefaultTimeOutValue, nullptr);
    const std::size_t received = data.size() - executed.outcome.residual;
    // The test on `received` also protects the subtraction below, which would wrap for an answer
    // shorter than the header.
    if (executed.status != TAPE_STATUS_SUCCESS || received < kPageHeaderLength ||
        data[1] != kUnitSerialNumberPage) {
        return std::nullopt;
    }
    // Bytes 2 and 3 hold the page's own length, high byte first, and it is capped by what arrived:
    // 0x00 0x0C announces 12 characters, but with 14 bytes received only 10 are taken.
    const std::size_t length = std::min<std::size_t>(
        static_cast<std::size_t>(data[2] << 8 | data[3]), received - kPageHeaderLength);
    std::string serial = identification_text(data.data() + kPageHeaderLength, length);
    // With no other character, find_first_not_of gives npos, and the min turns that into erasing
    // the whole string.
    serial.erase(0, std::min(serial.find_first_not_of(' '), serial.size()));
    if (serial.empty()) return std::nullopt;
    return serial;
}

// A view of the driver's live state, not a copy: it must not outlive the device, and later
// requests may change its content. Its length is the size the driver declared, without the
// rounding of the storage.
std::span<const std::uint8_t> TapeDevice::minitape_extension() const {
    return {static_cast<const std::uint8_t*>(impl_->extension.data()), impl_->extension.bytes};
}

// Can be set after a request that succeeded, when a command failed and the routine carried on. The
// pointer refers to storage that the next failure overwrites.
const FailedCommand* TapeDevice::last_failure() const {
    return impl_->failed_in_request ? &*impl_->last_failure : nullptr;
}

HostFault TapeDevice::last_host_fault() const { return impl_->host_fault; }

// The lock keeps the observer from being replaced while a request is using it.
void TapeDevice::set_observer(CommandObserver observer) {
    const std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

// Makes the allocation with this index fail, counted from 0, so 0 hits a routine's first buffer.
// It applies to each following request until it is changed; nullopt turns it off.
void TapeDevice::fail_allocation(std::optional<std::uint32_t> index_in_request) {
    const std::lock_guard lock(impl_->mutex);
    impl_->failing_allocation = index_in_request;
}

}  // namespace zrt
