/*
 * Turns raw drive answers into what the tools decide on: a zero-based position, an opening report,
 * a reason to doubt the position, and a file count that follows the filemarks written. The
 * functions keep no state of their own; the caller passes in the device, the command record or the
 * count.
 */
#include "tapeuse/drive_state.h"

#include <algorithm>

#include "classhost/sense.h"

namespace zrt::tapeuse {

std::optional<TapePosition> drive_position(TapeDevice& device) {
    TAPE_GET_POSITION request{};
    request.Type = TAPE_LOGICAL_POSITION;
    if (device.get_position(request) != TAPE_STATUS_SUCCESS) return std::nullopt;
    // The record's partition 1 becomes partition 0 here, the same base that PositionStore keeps
    // and compares.
    return TapePosition{request.Partition - kRecordPartitionBase,
                        static_cast<std::uint64_t>(request.Offset.QuadPart)};
}

OpeningReport opening_report(TAPE_STATUS first_answer) {
    switch (first_answer) {
    case TAPE_STATUS_BUS_RESET:
        return OpeningReport::PowerOnOrReset;
    case TAPE_STATUS_MEDIA_CHANGED:
        return OpeningReport::CartridgeChanged;
    case TAPE_STATUS_SUCCESS:
        return OpeningReport::Ready;
    default:
        return OpeningReport::NotReady;
    }
}

std::optional<std::string> attention_doubt(const CommandRecord& record, std::string_view during) {
    // Transport is weighed first, since without an answer there is no SCSI status or sense to
    // read.
    if (record.outcome.transport != TransportResult::Delivered) {
        return "a command got no answer from the drive, so where the tape stopped is not known";
    }
    if (record.outcome.scsi_status != kScsiStatusCheckCondition) return std::nullopt;
    const SenseData sense = parse_sense(record.sense);
    if (!sense.recognised || sense.key != kSenseKeyUnitAttention) return std::nullopt;
    if (sense.asc == kAscPowerOnOrReset) {
        return "the drive reported a power-on or reset during the " + std::string(during);
    }
    if (sense.asc == kAscMediumMayHaveChanged) {
        return "the drive reported a cartridge change during the " + std::string(during);
    }
    return std::nullopt;
}

std::size_t fixed_chunk(std::uint32_t block_size) {
    constexpr std::size_t kFixedChunkBytes = 256 * 1024;
    // block_size must not be 0. Blocks of 10240 bytes give 25 * 10240 = 256000; a block of 1000000
    // bytes gives a quotient of 0, raised to one whole block.
    return std::max<std::size_t>(1, kFixedChunkBytes / block_size) * block_size;
}

TAPE_STATUS end_tape_file(TapeDevice& device, FileCount& count) {
    TAPE_WRITE_MARKS mark{};
    mark.Type = TAPE_FILEMARKS;
    mark.Count = 1;
    const TAPE_STATUS status = device.write_marks(mark);
    if (mark_written(status)) count.past_filemarks(1);
    return status;
}

}  // namespace zrt::tapeuse
