#include "classhost/transfer_outcome.h"

#include <algorithm>
#include <optional>

#include "classhost/sense.h"
#include "scsi/codes.h"

namespace zrt {
namespace {

// What the transport carried, in whole blocks in fixed mode: an upper bound of what moved.
std::size_t bytes_carried(std::size_t residual, std::size_t size, std::uint32_t block_size) {
    const std::size_t carried = size - residual;
    return block_size != 0 ? carried - carried % block_size : carried;
}

// What a READ or WRITE that ended in CHECK CONDITION moved, by the sense information field
// (the residue: bytes in variable mode, blocks in fixed mode). Without a valid field nothing is
// claimed: whatever bytes the transport carried may be stale.
std::size_t bytes_by_information(const SenseData& sense, std::size_t size,
                                 std::uint32_t block_size) {
    if (!sense.information_valid) {
        return 0;
    }
    const auto requested = static_cast<std::int64_t>(block_size != 0 ? size / block_size : size);
    const std::int64_t done = std::clamp<std::int64_t>(requested - sense.information, 0, requested);
    return static_cast<std::size_t>(done) * (block_size != 0 ? block_size : 1);
}

// A variable-mode read with an incorrect length: the block's length on tape is the requested
// length less the residue (negative for a block longer than the buffer).
std::optional<std::uint32_t> tape_block_length(const SenseData& sense, std::size_t size,
                                               std::uint32_t block_size) {
    if (block_size != 0 || !sense.incorrect_length || !sense.information_valid) {
        return std::nullopt;
    }
    const std::int64_t length = static_cast<std::int64_t>(size) - sense.information;
    if (length < 0 || length > std::int64_t{kMaxTransferLength6}) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(length);
}

StopReason complete_or_short(std::size_t moved, std::size_t size) {
    return moved < size ? StopReason::ShortBlock : StopReason::None;
}

}  // namespace

TransferJudgement judge_transfer(TransferKind kind, std::size_t requested, std::uint32_t block_size,
                                 const ScsiOutcome& outcome, std::span<const std::uint8_t> sense,
                                 TAPE_STATUS status) {
    if (outcome.transport != TransportResult::Delivered) {
        return {IoResult{status, 0, StopReason::Error, {}}, HostFault::None};
    }
    const std::size_t carried = bytes_carried(outcome.residual, requested, block_size);
    if (outcome.scsi_status == kScsiStatusGood) {
        return {IoResult{TAPE_STATUS_SUCCESS, carried, complete_or_short(carried, requested), {}},
                HostFault::None};
    }
    if (outcome.scsi_status != kScsiStatusCheckCondition) {
        return {IoResult{status, 0, StopReason::Error, {}}, HostFault::None};
    }
    const SenseData sense_data = parse_sense(sense);
    const std::size_t moved = bytes_by_information(sense_data, requested, block_size);
    const std::optional<std::uint32_t> tape_block =
        tape_block_length(sense_data, requested, block_size);
    if (moved > carried) {
        // The drive moved more than reached the host (a target is known to cut a read that
        // ends with ILI short): reporting the drive's count would pass off bytes never received.
        return {{TAPE_STATUS_IO_DEVICE_ERROR, carried, StopReason::Error, tape_block},
                HostFault::TransferCut};
    }
    if (!sense_data.recognised) {
        return {IoResult{status, 0, StopReason::Error, {}}, HostFault::None};
    }
    switch (sense_data.key) {
    case kSenseKeyNoSense:
        if (sense_data.filemark) {
            return {IoResult{status,
                             moved,
                             status == TAPE_STATUS_SETMARK_DETECTED ? StopReason::Setmark
                                                                    : StopReason::Filemark,
                             {}},
                    HostFault::None};
        }
        if (sense_data.end_of_medium) {
            // A WRITE at the early warning completed; only a valid residue says otherwise.
            const bool completed = kind == TransferKind::Write && !sense_data.information_valid;
            return {IoResult{status, completed ? carried : moved, StopReason::EndOfMedium, {}},
                    HostFault::None};
        }
        if (sense_data.incorrect_length && block_size == 0) {
            // A block shorter than the buffer is a normal variable-mode read. A longer one
            // lost its tail; without a valid residue the length on tape is unknown. No block
            // holds no bytes (a WRITE of none writes nothing): an answer of one moved nothing.
            if (sense_data.information_valid && sense_data.information > 0 && moved > 0) {
                return {IoResult{TAPE_STATUS_SUCCESS, moved, StopReason::ShortBlock, tape_block},
                        HostFault::None};
            }
            return {
                IoResult{TAPE_STATUS_INVALID_BLOCK_LENGTH, moved, StopReason::Error, tape_block},
                HostFault::None};
        }
        break;
    case kSenseKeyBlankCheck:
        return {IoResult{status, moved, StopReason::EndOfData, {}}, HostFault::None};
    case kSenseKeyVolumeOverflow:
        return {IoResult{status, moved, StopReason::EndOfMedium, {}}, HostFault::None};
    default:
        break;
    }
    if (status == TAPE_STATUS_SUCCESS) {
        // RECOVERED ERROR, or NO SENSE without marks: the command completed.
        return {IoResult{TAPE_STATUS_SUCCESS, carried, complete_or_short(carried, requested), {}},
                HostFault::None};
    }
    return {IoResult{status, moved, StopReason::Error, {}}, HostFault::None};
}

}  // namespace zrt
