#include "tcmu/drive_handler.h"

#include <algorithm>
#include <cstring>

#include "scsi/sense.h"

namespace zrt::tcmu {
namespace {

// Commands of the stream and primary command sets whose data goes to the device.
constexpr std::uint8_t kDataOutOperations[] = {
    scsi::kFormatMedium,
    scsi::kWrite6,
    scsi::kModeSelect6,
    scsi::kSendDiagnostic,
    scsi::kWriteBuffer,
    scsi::kLogSelect,
    scsi::kModeSelect10,
    scsi::kPersistentReserveOut,
    scsi::kWrite16,
    scsi::kWriteAttribute,
    scsi::kSecurityProtocolOut,
};

}  // namespace

DataDirection data_direction(std::uint8_t operation, std::size_t data_length) {
    if (data_length == 0) return DataDirection::None;
    return std::find(std::begin(kDataOutOperations), std::end(kDataOutOperations), operation) !=
                   std::end(kDataOutOperations)
               ? DataDirection::Out
               : DataDirection::In;
}

DriveHandler::DriveHandler(Transport& drive, Observer observer)
    : drive_(drive), observer_(std::move(observer)) {}

RingResponse DriveHandler::handle(const RingCommand& command) {
    const DataDirection direction = data_direction(command.cdb[0], command.data_length);
    // Data in one buffer goes to and from the drive in place; scattered data through a copy.
    const bool in_place = command.buffers.size() == 1;
    std::span<std::uint8_t> data;
    if (in_place) {
        data = command.buffers[0];
    } else {
        data_.resize(command.data_length);
        data = data_;
        if (direction == DataDirection::Out) {
            std::size_t at = 0;
            for (const auto buffer : command.buffers) {
                std::memcpy(data_.data() + at, buffer.data(), buffer.size());
                at += buffer.size();
            }
        }
    }
    if (direction == DataDirection::In) {
        // Nothing of an earlier command's data can reach this one's initiator.
        std::fill(data.begin(), data.end(), std::uint8_t{0});
    }

    sense_.fill(0);
    const ScsiCommand scsi{command.cdb, direction, data, 0};
    ScsiOutcome outcome = drive_.execute(scsi, sense_);
    RingResponse response;
    if (outcome.transport != TransportResult::Delivered) {
        outcome.scsi_status = kScsiStatusCheckCondition;
        // What the kernel is told when the drive gave no answer: the command failed in the target.
        render_fixed_sense(kInternalTargetFailure, std::span(sense_).first<kFixedSenseLength>());
        outcome.sense_length = kFixedSenseLength;
        outcome.residual = data.size();
    }
    response.scsi_status = outcome.scsi_status;
    response.sense =
        std::span<const std::uint8_t>(sense_).first(std::min(outcome.sense_length, sense_.size()));

    if (direction == DataDirection::In) {
        response.read_length = data.size() - std::min(outcome.residual, data.size());
        if (!in_place) {
            std::size_t at = 0;
            for (const auto buffer : command.buffers) {
                if (at >= response.read_length) break;
                const std::size_t part = std::min(buffer.size(), response.read_length - at);
                std::memcpy(buffer.data(), data_.data() + at, part);
                at += part;
            }
        }
    }
    if (observer_) observer_(command, outcome, response.sense);
    return response;
}

}  // namespace zrt::tcmu
