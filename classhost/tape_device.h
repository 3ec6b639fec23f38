// A tape device run in user space: the driver's registered routines driven by the request
// protocol of the tape class host, their request blocks sent over a Transport.
//
// How a request runs (TapeDevice::Impl::run_request):
// - The routine is called with CallNumber 0, 1, 2, ...; a zeroed CommandExtension of the declared
//   size and a retry word of 0 per request. The retry word keeps whatever the routine puts in it
//   for the later steps of the request (RETURN_ERRORS set at call 0 covers every later command).
// - Before every call the request block has no SRB_FLAGS_DATA_OUT, TimeOutValue is the declared
//   default, the sense buffer is the host's, and DataBuffer still holds the previous step's
//   buffer and data (DataTransferLength is left as the routine or the allocation set it).
// - TAPE_STATUS_CHECK_TEST_UNIT_READY: the host sends TEST UNIT READY with all 16 CDB bytes zero,
//   CdbLength 6 and no data (DataTransferLength 0; DataBuffer is kept).
// - TAPE_STATUS_CALLBACK: the routine is called again at once with the same LastError the asking
//   call got: no command was sent, so nothing new is known.
// - A command that fails (transport failure, or any SCSI status but GOOD) becomes a TAPE_STATUS
//   by the sense table (status_from_outcome), then the driver's TapeError may change it. If that
//   leaves TAPE_STATUS_SUCCESS (RECOVERED ERROR, NO SENSE without marks) the step succeeded.
//   Otherwise, with RETURN_ERRORS in the retry word the routine is called again with it in
//   LastError, without it the request ends with it.
// - A routine that still asks to be called at its 64th call ends the request with
//   TAPE_STATUS_IO_DEVICE_ERROR and HostFault::StepLimit.
// - The host does not trust the driver's request block: a CdbLength other than 6, 10, 12 or 16, a
//   data step whose DataBuffer is no buffer of this request, or a DataTransferLength beyond the
//   end of that buffer ends the request with TAPE_STATUS_IO_DEVICE_ERROR and a HostFault before
//   anything is sent.
// - Direction: SRB_FLAGS_DATA_OUT -> Out; otherwise DataTransferLength > 0 -> In; else None. The
//   transport gets the request block's TimeOutValue. The sense buffer (kSenseBufferLength bytes)
//   is zeroed before each command; TapeError sees it through SenseInfoBuffer, in fixed format
//   (descriptor-format sense is rendered into fixed format for it).
// - Data buffers (TapeClassAllocateSrbBuffer) come zero-filled from a per-device arena that is
//   released when the request ends and reused by the next one: no heap allocation per request
//   in steady state. The running request is found through a thread-local pointer set while a
//   routine runs; a call from anywhere else gets FALSE.
//
// Devices: one mutex per device; a request (driver request, read or write) holds it from its
// first call to its end, so concurrent callers of one device run one after another. Different
// devices run in parallel. The observer is called on the requesting thread, with the lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/tapeclass.h"
#include "transport/result.h"
#include "transport/transport.h"

namespace zrt {

// Readable name ("TAPE_STATUS_NO_MEDIA") and one-line message ("no medium in the drive").
std::string_view status_name(TAPE_STATUS status);
std::string_view status_message(TAPE_STATUS status);

// What the driver's registration record declared; the host keeps a copy (see host_ops.cpp).
// Loads the driver (DriverEntry, once per process) on first use. Fails when the driver has not
// registered or registered a record of another size.
Result<TAPE_INIT_DATA_EX> registered_driver();

// Calls of one request after which a routine that still asks to be called is stopped.
inline constexpr std::uint32_t kMaxCallsPerRequest = 64;

// Size of the sense buffer handed to the transport and to TapeError.
inline constexpr std::size_t kSenseBufferLength = 64;
static_assert(kSenseBufferLength >= kMinimumSenseLength);

// Why the host itself ended a request (the status alone cannot say it).
enum class HostFault : std::uint8_t {
    None,
    StepLimit,             // the routine still asked to be called at call kMaxCallsPerRequest
    InvalidCdbLength,      // CdbLength not 6, 10, 12 or 16
    DataWithoutBuffer,     // a data step whose DataBuffer is no buffer of this request
    TransferBeyondBuffer,  // DataTransferLength beyond the end of the step's buffer
    RoutineMissing,        // the registration record has no routine for the request
    RecordTooSmall,        // the driver declares more media types than GET_MEDIA_TYPES holds
    InvalidTransfer,       // read/write: a transfer READ(6)/WRITE(6) cannot carry
    TransferCut,           // read/write: the drive reports more moved than the transport carried
};
std::string_view host_fault_message(HostFault fault);

// Every command the host sends, with its outcome: for traces and tests.
struct CommandRecord {
    std::span<const std::uint8_t> cdb;
    DataDirection direction;
    std::span<const std::uint8_t> data;  // what was sent, or what came back (transferred part)
    std::uint32_t timeout_seconds;
    ScsiOutcome outcome;
    std::span<const std::uint8_t> sense;  // outcome.sense_length bytes
};
using CommandObserver = std::function<void(const CommandRecord&)>;

// A command that failed, kept for `errstat`.
struct FailedCommand {
    std::vector<std::uint8_t> cdb;
    ScsiOutcome outcome;
    std::vector<std::uint8_t> sense;
    TAPE_STATUS status = TAPE_STATUS_SUCCESS;
    std::string detail;  // the transport's failure_detail(): the cause below the sense, if known
};

// Why a read or write moved fewer bytes than asked.
enum class StopReason : std::uint8_t {
    None,      // all of it moved
    Filemark,  // read: a filemark follows the data moved (the drive is past it)
    Setmark,
    EndOfData,    // read: blank medium, the end of the recorded data
    EndOfMedium,  // the end of the medium (on write: the early warning; data moved is written)
    ShortBlock,   // fewer bytes came back without a mark or error; in variable mode the block
                  // on tape was shorter than the buffer
    Error,        // see status; in variable mode a block longer than the buffer ends here with
                  // TAPE_STATUS_INVALID_BLOCK_LENGTH (the buffer holds its first part)
};

// The status is the sense table's (after TapeError): TAPE_STATUS_FILEMARK_DETECTED with
// StopReason::Filemark, TAPE_STATUS_SUCCESS with StopReason::ShortBlock, and so on.
struct IoResult {
    TAPE_STATUS status = TAPE_STATUS_SUCCESS;
    std::size_t bytes = 0;
    StopReason reason = StopReason::None;
    // Variable-mode read that ended with an incorrect length: the length of the block on tape
    // as the drive's information field gives it (requested length less the residue).
    std::optional<std::uint32_t> block_length;
};

struct InquiryInfo {
    std::string vendor;  // trimmed of trailing blanks
    std::string product;
    std::string revision;
    INQUIRYDATA raw{};
};

class TapeDevice {
public:
    // Sends INQUIRY, asks the driver whether it serves the device and sets up its per-device
    // area. A device the driver refuses is an error naming the vendor and product seen.
    // The driver is the one registered by DriverEntry (registered_driver()).
    static Result<std::unique_ptr<TapeDevice>> attach(std::unique_ptr<Transport> transport);
    // The same with the routines of the given registration record (tests).
    static Result<std::unique_ptr<TapeDevice>> attach(std::unique_ptr<Transport> transport,
                                                      const TAPE_INIT_DATA_EX& driver);

    ~TapeDevice();
    TapeDevice(const TapeDevice&) = delete;
    TapeDevice& operator=(const TapeDevice&) = delete;

    // One method per tape request; each runs the driver's routine to its final status.
    TAPE_STATUS set_position(TAPE_SET_POSITION& request);
    TAPE_STATUS get_position(TAPE_GET_POSITION& request);
    TAPE_STATUS prepare(TAPE_PREPARE& request);
    TAPE_STATUS erase(TAPE_ERASE& request);
    TAPE_STATUS write_marks(TAPE_WRITE_MARKS& request);
    TAPE_STATUS get_drive_parameters(TAPE_GET_DRIVE_PARAMETERS& request);
    TAPE_STATUS set_drive_parameters(TAPE_SET_DRIVE_PARAMETERS& request);
    TAPE_STATUS get_media_parameters(TAPE_GET_MEDIA_PARAMETERS& request);
    TAPE_STATUS set_media_parameters(TAPE_SET_MEDIA_PARAMETERS& request);
    TAPE_STATUS create_partition(TAPE_CREATE_PARTITION& request);
    TAPE_STATUS get_status();
    TAPE_STATUS get_media_types(GET_MEDIA_TYPES& request);

    // Data blocks, sent by the host itself as READ(6) and WRITE(6) (SILI clear) under the
    // declared default time-out: fixed-block mode when block_size is nonzero (the buffer then
    // holds whole blocks; more than 16,777,215 blocks go as several commands), variable mode
    // otherwise (one block per call, at most 16,777,215 bytes). A transfer that does not fit is
    // refused with TAPE_STATUS_INVALID_PARAMETER and HostFault::InvalidTransfer, nothing sent.
    // An empty transfer sends nothing. A command that ends in CHECK CONDITION moved what the
    // sense information field says (not the transport's residual), and nothing when the field
    // is not valid; never more than the transport carried: a drive that claims more ends the
    // transfer with TAPE_STATUS_IO_DEVICE_ERROR and HostFault::TransferCut, with the bytes
    // carried.
    IoResult write(std::span<const std::uint8_t> data, std::uint32_t block_size);
    IoResult read(std::span<std::uint8_t> buffer, std::uint32_t block_size);

    const InquiryInfo& inquiry() const;
    // The drive's unit serial number (INQUIRY vital product data page 80h), asked of the drive
    // now and trimmed of blanks; nullopt when the drive gives none.
    std::optional<std::string> unit_serial_number();
    // The driver's per-device area, of the size it declared; for tests.
    std::span<const std::uint8_t> minitape_extension() const;
    // The last command of the most recent request (or read or write) that did not end with
    // GOOD status; null when none of its commands failed, however many earlier requests did.
    // Points into the device: read it between requests.
    const FailedCommand* last_failure() const;
    // Why the host itself ended the last request; HostFault::None when the status is the
    // driver's or the drive's.
    HostFault last_host_fault() const;

    void set_observer(CommandObserver observer);

    // For tests: from the next request on, the allocation with this index within each request
    // (0 for the first) fails; nullopt makes every allocation succeed again.
    void fail_allocation(std::optional<std::uint32_t> index_in_request);

private:
    struct Impl;
    explicit TapeDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zrt
