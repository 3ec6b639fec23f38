/*
 * Reduces the outcome of one command to a single TAPE_STATUS. The transport's result is judged
 * first, then the SCSI status byte, and sense data is parsed only after CHECK CONDITION, so sense
 * bytes that come with another status change nothing. The functions keep no state; the caller may
 * still let the driver revise the result.
 */
#include "classhost/sense.h"

#include <algorithm>

namespace zrt {

namespace {

// The flags are tried in a fixed order, so with both filemark and end_of_medium set the filemark
// decides. The additional codes only refine a flag: the setmark qualifier counts when asc is
// kAscNoAdditionalSense, and otherwise the answer stays a plain filemark.
TAPE_STATUS status_from_no_sense(const SenseData& sense) {
    const bool no_additional_info = sense.asc == kAscNoAdditionalSense;
    if (sense.filemark) {
        return no_additional_info && sense.ascq == kAscqSetmarkDetected
                   ? TAPE_STATUS_SETMARK_DETECTED
                   : TAPE_STATUS_FILEMARK_DETECTED;
    }
    if (sense.end_of_medium) {
        return no_additional_info && sense.ascq == kAscqBeginningOfPartitionDetected
                   ? TAPE_STATUS_BEGINNING_OF_MEDIA
                   : TAPE_STATUS_END_OF_MEDIA;
    }
    if (sense.incorrect_length) {
        return TAPE_STATUS_INVALID_BLOCK_LENGTH;
    }
    return TAPE_STATUS_SUCCESS;  // the command completed; the device had nothing to report
}

TAPE_STATUS status_from_sense(const SenseData& sense) {
    // Without a recognised format the key means nothing, so it must not reach the switch.
    if (!sense.recognised) {
        return TAPE_STATUS_IO_DEVICE_ERROR;
    }
    switch (sense.key) {
    case kSenseKeyNoSense:
        return status_from_no_sense(sense);
    // The command did its work, yet its SCSI status is still CHECK CONDITION: command_failed stays
    // true for it although the status here is success.
    case kSenseKeyRecoveredError:
        return TAPE_STATUS_SUCCESS;
    case kSenseKeyNotReady:
        return sense.asc == kAscMediumNotPresent ? TAPE_STATUS_NO_MEDIA
                                                 : TAPE_STATUS_DEVICE_NOT_READY;
    case kSenseKeyMediumError:
        return TAPE_STATUS_DEVICE_DATA_ERROR;
    case kSenseKeyIllegalRequest:
        return TAPE_STATUS_INVALID_DEVICE_REQUEST;
    case kSenseKeyUnitAttention:
        if (sense.asc == kAscMediumMayHaveChanged) {
            return TAPE_STATUS_MEDIA_CHANGED;
        }
        return sense.asc == kAscPowerOnOrReset ? TAPE_STATUS_BUS_RESET
                                               : TAPE_STATUS_IO_DEVICE_ERROR;
    case kSenseKeyDataProtect:
        return TAPE_STATUS_MEDIA_WRITE_PROTECTED;
    case kSenseKeyBlankCheck:
        return TAPE_STATUS_NO_DATA_DETECTED;
    case kSenseKeyVolumeOverflow:
        return TAPE_STATUS_EOM_OVERFLOW;
    default:
        // HARDWARE ERROR, ABORTED COMMAND and the rest: a device error that TapeError may
        // still recognise from the sense codes.
        return TAPE_STATUS_IO_DEVICE_ERROR;
    }
}

}  // namespace

TAPE_STATUS status_from_outcome(const ScsiOutcome& outcome, std::span<const std::uint8_t> sense) {
    switch (outcome.transport) {
    case TransportResult::Delivered:
        break;
    case TransportResult::Timeout:
        return TAPE_STATUS_IO_TIMEOUT;
    case TransportResult::DeviceLost:
        return TAPE_STATUS_DEVICE_NOT_CONNECTED;
    case TransportResult::NotSent:
        return TAPE_STATUS_INVALID_PARAMETER;
    }
    switch (outcome.scsi_status) {
    case kScsiStatusGood:
        return TAPE_STATUS_SUCCESS;
    case kScsiStatusCheckCondition:
        // span::first with a count above the span's size is undefined, hence the clamp to the
        // buffer.
        return status_from_sense(
            parse_sense(sense.first(std::min(sense.size(), outcome.sense_length))));
    case kScsiStatusBusy:
    case kScsiStatusReservationConflict:
    case kScsiStatusTaskSetFull:
        return TAPE_STATUS_DEVICE_BUSY;
    default:
        return TAPE_STATUS_IO_DEVICE_ERROR;
    }
}

}  // namespace zrt
