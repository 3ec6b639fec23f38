// The host's judgement of a command's outcome.
#pragma once

#include <cstdint>
#include <span>

#include "host/tapeclass.h"
#include "scsi/sense.h"
#include "transport/transport.h"

namespace zrt {

// The status a command's outcome means, before the driver's TapeError sees it.
TAPE_STATUS status_from_outcome(const ScsiOutcome& outcome, std::span<const std::uint8_t> sense);

// Whether the command did anything other than complete with GOOD status.
inline bool command_failed(const ScsiOutcome& outcome) {
    return outcome.transport != TransportResult::Delivered ||
           outcome.scsi_status != kScsiStatusGood;
}

}  // namespace zrt
