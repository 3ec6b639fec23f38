// Names and one-line messages of the status values, for the tool and for test failures.
#include <string_view>

#include "classhost/tape_device.h"

namespace zrt {

namespace {

// Both views point at string literals, which live as long as the program, so callers may keep
// them. Text built at run time would leave them dangling.
struct StatusText {
    std::string_view name;
    std::string_view message;
};

// Name and message come from one switch, so a status added here gets both at once.
StatusText status_text(TAPE_STATUS status) {
    switch (status) {
    // This value and the next two ask for a further step of a request rather than describe how it
    // ended.
    case TAPE_STATUS_SEND_SRB_AND_CALLBACK:
        return {"TAPE_STATUS_SEND_SRB_AND_CALLBACK", "send the request block and call back"};
    case TAPE_STATUS_CALLBACK:
        return {"TAPE_STATUS_CALLBACK", "call back without sending a command"};
    case TAPE_STATUS_CHECK_TEST_UNIT_READY:
        return {"TAPE_STATUS_CHECK_TEST_UNIT_READY", "send TEST UNIT READY and call back"};
    // Also the result of a recovered error, and of NO SENSE without any flag set.
    case TAPE_STATUS_SUCCESS:
        return {"TAPE_STATUS_SUCCESS", "success"};
    case TAPE_STATUS_INSUFFICIENT_RESOURCES:
        return {"TAPE_STATUS_INSUFFICIENT_RESOURCES", "no data buffer could be had"};
    case TAPE_STATUS_NOT_IMPLEMENTED:
        return {"TAPE_STATUS_NOT_IMPLEMENTED", "the driver does not serve this request"};
    case TAPE_STATUS_INVALID_DEVICE_REQUEST:
        return {"TAPE_STATUS_INVALID_DEVICE_REQUEST", "the drive refused the request"};
    // status_from_outcome gives this too for a command the transport did not send.
    case TAPE_STATUS_INVALID_PARAMETER:
        return {"TAPE_STATUS_INVALID_PARAMETER", "a parameter of the request is invalid"};
    case TAPE_STATUS_MEDIA_CHANGED:
        return {"TAPE_STATUS_MEDIA_CHANGED", "the medium may have changed"};
    case TAPE_STATUS_BUS_RESET:
        return {"TAPE_STATUS_BUS_RESET", "the drive was reset"};
    case TAPE_STATUS_SETMARK_DETECTED:
        return {"TAPE_STATUS_SETMARK_DETECTED", "a setmark was reached"};
    case TAPE_STATUS_FILEMARK_DETECTED:
        return {"TAPE_STATUS_FILEMARK_DETECTED", "a filemark was reached"};
    case TAPE_STATUS_BEGINNING_OF_MEDIA:
        return {"TAPE_STATUS_BEGINNING_OF_MEDIA", "the beginning of the medium was reached"};
    case TAPE_STATUS_END_OF_MEDIA:
        return {"TAPE_STATUS_END_OF_MEDIA", "the end of the medium was reached"};
    // Comes from the BLANK CHECK sense key, unlike the end of the medium, which comes from a flag
    // under NO SENSE.
    case TAPE_STATUS_NO_DATA_DETECTED:
        return {"TAPE_STATUS_NO_DATA_DETECTED", "no more data: the end of the recorded data"};
    case TAPE_STATUS_EOM_OVERFLOW:
        return {"TAPE_STATUS_EOM_OVERFLOW", "the physical end of the medium was passed"};
    case TAPE_STATUS_NO_MEDIA:
        return {"TAPE_STATUS_NO_MEDIA", "no medium in the drive"};
    // The catch-all of status_from_outcome: unrecognised sense, sense keys without a case of their
    // own and unexpected SCSI statuses all end here.
    case TAPE_STATUS_IO_DEVICE_ERROR:
        return {"TAPE_STATUS_IO_DEVICE_ERROR", "the device reported an error"};
    case TAPE_STATUS_DEVICE_NOT_READY:
        return {"TAPE_STATUS_DEVICE_NOT_READY", "the drive is not ready"};
    case TAPE_STATUS_MEDIA_WRITE_PROTECTED:
        return {"TAPE_STATUS_MEDIA_WRITE_PROTECTED", "the medium is write-protected"};
    case TAPE_STATUS_DEVICE_DATA_ERROR:
        return {"TAPE_STATUS_DEVICE_DATA_ERROR", "the medium could not be read or written"};
    case TAPE_STATUS_INVALID_BLOCK_LENGTH:
        return {"TAPE_STATUS_INVALID_BLOCK_LENGTH",
                "the block on tape does not have the length asked for"};
    case TAPE_STATUS_IO_TIMEOUT:
        return {"TAPE_STATUS_IO_TIMEOUT", "the drive did not answer in time"};
    case TAPE_STATUS_DEVICE_NOT_CONNECTED:
        return {"TAPE_STATUS_DEVICE_NOT_CONNECTED", "the drive is no longer connected"};
    // One status stands for three SCSI statuses, BUSY, RESERVATION CONFLICT and TASK SET FULL, so
    // the message names both causes.
    case TAPE_STATUS_DEVICE_BUSY:
        return {"TAPE_STATUS_DEVICE_BUSY", "the drive is busy or reserved by another initiator"};
    }
    // Reached by a value that matches no case, such as an arbitrary number returned by a driver.
    // The name is text only and not one of the values handled above.
    return {"TAPE_STATUS_UNKNOWN", "a status value this host does not know"};
}

}  // namespace

std::string_view status_name(TAPE_STATUS status) { return status_text(status).name; }

std::string_view status_message(TAPE_STATUS status) { return status_text(status).message; }

// Like the status texts, the results are literals and stay valid. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a new fault without a message.
std::string_view host_fault_message(HostFault fault) {
    switch (fault) {
    case HostFault::None:
        // Empty text means there is no fault to report, so a caller can tell this from the
        // fallback at the end.
        return "";
    case HostFault::StepLimit:
        // The number is spelled out in the text, so a change of the step limit has to be repeated
        // here.
        return "the driver did not finish the request in 64 steps";
    case HostFault::InvalidCdbLength:
        return "the driver asked to send a command of a length other than 6, 10, 12 or 16 bytes";
    case HostFault::DataWithoutBuffer:
        return "the driver asked to transfer data without a data buffer of this request";
    case HostFault::TransferBeyondBuffer:
        return "the driver asked to transfer more bytes than its data buffer holds";
    case HostFault::RoutineMissing:
        return "the driver registered no routine for this request";
    case HostFault::RecordTooSmall:
        return "the driver reports more media types than the record holds";
    // The bound follows from the 24-bit transfer length of the six-byte commands: 2^24 - 1 =
    // 16,777,215. In fixed-block mode that field counts blocks instead, which is why a partial
    // block cannot be expressed.
    case HostFault::InvalidTransfer:
        return "the transfer does not fit a READ(6) or WRITE(6) command: in fixed-block mode "
               "the buffer must hold whole blocks, in variable mode a block is at most "
               "16,777,215 bytes";
    case HostFault::TransferCut:
        return "the drive reports more data moved than the transport carried";
    }
    // Keeps the function returning a usable text even for a value outside the enumerators.
    return "an unknown host fault";
}

}  // namespace zrt
