// Fuzzes the driver the way the tape class host drives it: one whole request of a command
// routine with a fuzzed caller record, fuzzed drive data in every data buffer, fuzzed step
// outcomes (LastError, failures that end the request) and allocation failures at fuzzed steps;
// or the device hooks with fuzzed INQUIRY and sense data.
//
// Every record and buffer is a heap block of exactly its size, so AddressSanitizer reports any
// byte the driver touches outside them; the harness checks what always holds of the protocol.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "tape/zrt.h"
#include "tests/support/tape_statuses.h"
#include "tests/support/test_host.h"

namespace {

using zrt::fuzz::FuzzInput;

// The longest routines end at call 4; a request still running after this many calls is a fault.
constexpr ULONG kMaxCallsPerRequest = 8;
// TapeError reads sense bytes up to 13; the host's sense buffers are at least this long.
constexpr ULONG kMinimumSenseBytes = 14;
constexpr ULONG kMaxExtraSenseBytes = 18;
// No step of the driver needs a buffer larger than this.
constexpr ULONG kMaxDataBuffer = 4096;
constexpr std::size_t kInquiryBytes = sizeof(INQUIRYDATA);

constexpr auto& kAllStatuses = zrt::test::kAllTapeStatuses;

TAPE_STATUS any_status(FuzzInput& in) { return kAllStatuses[in.pick(std::size(kAllStatuses))]; }

bool is_status(TAPE_STATUS status) {
    for (const TAPE_STATUS known : kAllStatuses) {
        if (status == known) {
            return true;
        }
    }
    return false;
}

// A failed step's status: anything but success.
TAPE_STATUS any_failure(FuzzInput& in) {
    const TAPE_STATUS status = any_status(in);
    return status == TAPE_STATUS_SUCCESS ? TAPE_STATUS_IO_DEVICE_ERROR : status;
}

// A heap block of exactly `size` bytes, filled from the input or zeroed.
class Block {
public:
    explicit Block(std::size_t size) : bytes_(new UCHAR[size]()), size_(size) {}
    Block(std::size_t size, FuzzInput& in) : Block(size) { in.fill(span()); }

    UCHAR* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::span<UCHAR> span() const { return {bytes_.get(), size_}; }
    template <class T>
    T* as() const {
        return reinterpret_cast<T*>(bytes_.get());
    }
    bool contains(const void* address, std::size_t length) const {
        const auto* first = static_cast<const UCHAR*>(address);
        return first >= data() && length <= size_ &&
               first - data() <= static_cast<std::ptrdiff_t>(size_ - length);
    }
    bool overlaps(const void* address, std::size_t length) const {
        const auto* first = static_cast<const UCHAR*>(address);
        return first < data() + size_ && first + length > data();
    }
    std::vector<UCHAR> copy() const { return {data(), data() + size_}; }
    bool equals(const std::vector<UCHAR>& other) const {
        return other.size() == size_ && std::memcmp(other.data(), data(), size_) == 0;
    }

private:
    std::unique_ptr<UCHAR[]> bytes_;
    std::size_t size_;
};

// What the harness's checks in the host operations know of the request in progress; the
// operations themselves are the test host's, which keeps every buffer of the request until it
// ends.
struct Host {
    FuzzInput* input = nullptr;
    const Block* srb = nullptr;
};

Host& host() {
    static Host instance;
    return instance;
}

// ---------------------------------------------------------------------------------------------
// One request of a command routine
// ---------------------------------------------------------------------------------------------

struct CommandRoutine {
    TAPE_PROCESS_COMMAND_ROUTINE routine;
    std::size_t record_size;  // 0: the routine takes no record and is handed none
    bool may_write_remaining_capacity;
};

const CommandRoutine kCommandRoutines[] = {
    {CreatePartition, sizeof(TAPE_CREATE_PARTITION), false},
    {Erase, sizeof(TAPE_ERASE), false},
    {GetDriveParameters, sizeof(TAPE_GET_DRIVE_PARAMETERS), false},
    {GetMediaParameters, sizeof(TAPE_GET_MEDIA_PARAMETERS), false},
    {GetPosition, sizeof(TAPE_GET_POSITION), false},
    {GetStatus, 0, false},
    {Prepare, sizeof(TAPE_PREPARE), true},
    {SetDriveParameters, sizeof(TAPE_SET_DRIVE_PARAMETERS), false},
    {SetMediaParameters, sizeof(TAPE_SET_MEDIA_PARAMETERS), false},
    {SetPosition, sizeof(TAPE_SET_POSITION), true},
    {WriteMarks, sizeof(TAPE_WRITE_MARKS), false},
    {TapeGetMediaTypes, sizeof(GET_MEDIA_TYPES), false},
};

bool is_driver_opcode(UCHAR opcode) {
    using namespace zrt;
    switch (opcode) {
    case SCSIOP_TEST_UNIT_READY:
    case SCSIOP_REWIND:
    case SCSIOP_REQUEST_SENSE:
    case SCSIOP_READ_BLOCK_LIMITS:
    case SCSIOP_WRITE_FILEMARKS:
    case SCSIOP_SPACE:
    case SCSIOP_MODE_SELECT:
    case SCSIOP_ERASE:
    case SCSIOP_MODE_SENSE:
    case SCSIOP_LOAD_UNLOAD:
    case SCSIOP_MEDIUM_REMOVAL:
    case SCSIOP_LOCATE:
    case SCSIOP_READ_POSITION:
        return true;
    default:
        return false;
    }
}

// What must hold of every command the driver hands the host to send.
void check_command(const SCSI_REQUEST_BLOCK& srb) {
    using namespace zrt;
    const UCHAR opcode = srb.Cdb[0];
    ZRT_FUZZ_CHECK(srb.CdbLength == kCdb6Length || srb.CdbLength == kCdb10Length,
                   "CdbLength is 6 or 10");
    ZRT_FUZZ_CHECK(is_driver_opcode(opcode), "the operation code is one the driver sends");
    const bool ten_byte = opcode == SCSIOP_LOCATE || opcode == SCSIOP_READ_POSITION;
    ZRT_FUZZ_CHECK(srb.CdbLength == (ten_byte ? kCdb10Length : kCdb6Length),
                   "CdbLength matches the operation");
    const bool data_out = (srb.SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
    ZRT_FUZZ_CHECK(data_out == (opcode == SCSIOP_MODE_SELECT),
                   "exactly the MODE SELECT commands are data-out");
    if (srb.DataTransferLength > 0) {
        const std::optional<ULONG> buffer = test_host::buffer_size(srb.DataBuffer);
        ZRT_FUZZ_CHECK(buffer.has_value(), "a data transfer goes to a buffer of the host's");
        ZRT_FUZZ_CHECK(srb.DataTransferLength <= *buffer,
                       "DataTransferLength is never above the buffer's size");
    }
    if (opcode == SCSIOP_MODE_SENSE || opcode == SCSIOP_REQUEST_SENSE ||
        opcode == SCSIOP_MODE_SELECT) {
        ZRT_FUZZ_CHECK(srb.Cdb[4] <= srb.DataTransferLength,
                       "the allocation or parameter list length fits the transfer");
    }
}

// The drive's side of a sent command: data-in fills the transfer with drive data, data-out
// reads every byte sent.
void run_drive(FuzzInput& in, SCSI_REQUEST_BLOCK& srb) {
    if (srb.DataTransferLength == 0) {
        return;
    }
    std::span<UCHAR> transfer(static_cast<UCHAR*>(srb.DataBuffer), srb.DataTransferLength);
    if ((srb.SrbFlags & SRB_FLAGS_DATA_OUT) != 0) {
        volatile UCHAR sink = 0;
        for (const UCHAR b : transfer) {
            sink = static_cast<UCHAR>(sink ^ b);
        }
    } else {
        in.fill(transfer);
    }
}

void check_error_remap(TAPE_STATUS before, TAPE_STATUS after) {
    ZRT_FUZZ_CHECK(after == before ||
                       (before == TAPE_STATUS_IO_DEVICE_ERROR && after == TAPE_STATUS_NO_MEDIA),
                   "TapeError changes only a device error, and only into no media");
}

// The outcome of a step the host sent: the LastError of the next call, or false when the host
// ends the request (a failure without RETURN_ERRORS, after TapeError has seen it).
bool step_outcome(FuzzInput& in, PVOID extension, SCSI_REQUEST_BLOCK& srb, ULONG& retry_flags,
                  const Block& sense, TAPE_STATUS& last_error) {
    const bool returns_errors = (retry_flags & RETURN_ERRORS) != 0;
    // Whether the bit stays in force for later steps is the host's choice.
    if (in.rarely(4)) {
        retry_flags &= ~RETURN_ERRORS;
    }
    if (!in.rarely(4)) {
        last_error = TAPE_STATUS_SUCCESS;
        return true;
    }
    last_error = any_failure(in);
    if (returns_errors) {
        return true;
    }
    in.fill(sense.span());
    const TAPE_STATUS before = last_error;
    TapeError(extension, &srb, &last_error);
    check_error_remap(before, last_error);
    return false;
}

void run_request(FuzzInput& in, const CommandRoutine& command) {
    Host& h = host();

    std::unique_ptr<Block> record;
    if (command.record_size > 0) {
        record = std::make_unique<Block>(command.record_size, in);
    }
    const Block extension(sizeof(MINITAPE_EXTENSION), in);
    auto* device = extension.as<MINITAPE_EXTENSION>();
    // DriveId is 0 or 1 once ExtensionInit has run; the fuzzed value stands only rarely.
    if (!in.rarely(16)) {
        device->DriveId = in.pick(2) == 0 ? zrt::kDriveIdZrt : 0;
    }
    const MINITAPE_EXTENSION device_before = *device;
    const Block command_extension(zrt::kCommandExtensionSize, in);
    const std::vector<UCHAR> command_extension_before = command_extension.copy();
    const Block sense(kMinimumSenseBytes + in.pick(kMaxExtraSenseBytes + 1), in);

    // The host's request block: whatever it held before, with its sense buffer and no data.
    const Block srb_block(sizeof(SCSI_REQUEST_BLOCK), in);
    h.srb = &srb_block;
    auto& srb = *srb_block.as<SCSI_REQUEST_BLOCK>();
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.DataBuffer = nullptr;
    srb.SenseInfoBuffer = sense.data();
    srb.SenseInfoBufferLength = static_cast<UCHAR>(sense.size());

    ULONG retry_flags = in.u32() & ~RETURN_ERRORS;
    TAPE_STATUS last_error = any_status(in);
    PVOID parameters = record ? record->data() : nullptr;

    for (ULONG call = 0;; ++call) {
        ZRT_FUZZ_CHECK(call < kMaxCallsPerRequest, "a request ends within a few calls");
        test_host::prepare_call(srb);
        const TAPE_STATUS status = command.routine(device, command_extension.data(), parameters,
                                                   &srb, call, last_error, &retry_flags);
        ZRT_FUZZ_CHECK(is_status(status), "a routine returns a status of the host's");
        if (status == TAPE_STATUS_SEND_SRB_AND_CALLBACK) {
            check_command(srb);
            run_drive(in, srb);
            if (!step_outcome(in, device, srb, retry_flags, sense, last_error)) {
                break;
            }
        } else if (status == TAPE_STATUS_CHECK_TEST_UNIT_READY) {
            test_host::set_test_unit_ready(srb);
            if (!step_outcome(in, device, srb, retry_flags, sense, last_error)) {
                break;
            }
        } else if (status == TAPE_STATUS_CALLBACK) {
            // Nothing was sent; which LastError comes with the next call is the host's choice.
            last_error = any_status(in);
        } else {
            break;
        }
    }

    ZRT_FUZZ_CHECK(command_extension.equals(command_extension_before),
                   "no routine touches the command extension");
    ZRT_FUZZ_CHECK(device->DriveId == device_before.DriveId, "no routine writes DriveId");
    ZRT_FUZZ_CHECK(command.may_write_remaining_capacity ||
                       device->RemainingCapacity == device_before.RemainingCapacity,
                   "only loads and rewinds write RemainingCapacity");
    h.srb = nullptr;  // the block is gone with this call
}

// ---------------------------------------------------------------------------------------------
// The device hooks
// ---------------------------------------------------------------------------------------------

void run_device_arrival(FuzzInput& in) {
    const Block inquiry(kInquiryBytes, in);
    const std::vector<UCHAR> inquiry_before = inquiry.copy();
    const BOOLEAN accepted = VerifyInquiry(inquiry.as<INQUIRYDATA>(), nullptr);
    ZRT_FUZZ_CHECK(accepted == TRUE || accepted == FALSE, "VerifyInquiry answers TRUE or FALSE");

    const Block extension(sizeof(MINITAPE_EXTENSION), in);
    auto* device = extension.as<MINITAPE_EXTENSION>();
    const ULONG remaining_before = device->RemainingCapacity;
    ExtensionInit(device, inquiry.as<INQUIRYDATA>(), nullptr);
    ZRT_FUZZ_CHECK(device->DriveId == (accepted ? zrt::kDriveIdZrt : 0),
                   "DriveId is 1 exactly for the devices VerifyInquiry accepts");
    ZRT_FUZZ_CHECK(device->RemainingCapacity == remaining_before,
                   "ExtensionInit leaves RemainingCapacity alone");
    ZRT_FUZZ_CHECK(inquiry.equals(inquiry_before), "the INQUIRY data is only read");
}

void run_error_remap(FuzzInput& in) {
    const Block sense(kMinimumSenseBytes + in.pick(kMaxExtraSenseBytes + 1), in);
    const std::vector<UCHAR> sense_before = sense.copy();
    const Block srb_block(sizeof(SCSI_REQUEST_BLOCK), in);
    host().srb = &srb_block;
    auto& srb = *srb_block.as<SCSI_REQUEST_BLOCK>();
    srb.DataBuffer = nullptr;
    srb.SenseInfoBuffer = sense.data();
    srb.SenseInfoBufferLength = static_cast<UCHAR>(sense.size());
    const Block extension(sizeof(MINITAPE_EXTENSION), in);

    const TAPE_STATUS before = any_status(in);
    TAPE_STATUS status = before;
    TapeError(extension.data(), &srb, &status);
    check_error_remap(before, status);
    ZRT_FUZZ_CHECK(sense.equals(sense_before), "the sense data is only read");
    host().srb = nullptr;  // the block is gone with this call
}

// ---------------------------------------------------------------------------------------------
// The harness's checks in the test host's operations
// ---------------------------------------------------------------------------------------------

bool allow_allocation(PSCSI_REQUEST_BLOCK Srb, ULONG SrbSize) {
    const Host& h = host();
    ZRT_FUZZ_CHECK(h.srb != nullptr && Srb == h.srb->as<SCSI_REQUEST_BLOCK>(),
                   "a buffer is asked for the request's own block");
    ZRT_FUZZ_CHECK(SrbSize > 0 && SrbSize <= kMaxDataBuffer, "a data buffer of a sensible size");
    return !h.input->rarely(8);
}

void check_zero_memory(PVOID Buffer, ULONG BufferSize) {
    const Host& h = host();
    if (h.srb != nullptr && h.srb->overlaps(Buffer, BufferSize)) {
        const auto& srb = *h.srb->as<SCSI_REQUEST_BLOCK>();
        ZRT_FUZZ_CHECK(static_cast<const void*>(Buffer) >= srb.Cdb &&
                           static_cast<const UCHAR*>(Buffer) + BufferSize <=
                               srb.Cdb + sizeof(srb.Cdb),
                       "of the request block only the CDB is cleared");
    }
}

}  // namespace

extern "C" {

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    Host& h = host();
    h = Host{};
    h.input = &in;
    test_host::reset();
    test_host::state().allow_allocation = allow_allocation;
    test_host::state().before_zero_memory = check_zero_memory;

    constexpr std::size_t kDeviceArrival = std::size(kCommandRoutines);
    constexpr std::size_t kErrorRemap = kDeviceArrival + 1;
    const std::size_t choice = in.pick(kErrorRemap + 1);
    if (choice == kDeviceArrival) {
        run_device_arrival(in);
    } else if (choice == kErrorRemap) {
        run_error_remap(in);
    } else {
        run_request(in, kCommandRoutines[choice]);
    }
    h = Host{};
    test_host::reset();
    return 0;
}

}  // extern "C"
