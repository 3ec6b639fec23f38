// Sense data as the host reads it, and the host's judgement of a command's outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/tapeclass.h"
#include "transport/scsi_codes.h"
#include "transport/transport.h"

namespace zrt {

// Fixed-format sense: the bytes a reader of that format (the driver's TapeError) looks at.
inline constexpr std::size_t kFixedSenseLength = 18;

// The fields of sense data the host acts on, from either format (fixed or descriptor).
struct SenseData {
    bool recognised = false;  // a response code of the fixed or the descriptor format
    bool descriptor_format = false;
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    bool filemark = false;
    bool end_of_medium = false;
    bool incorrect_length = false;
    bool information_valid = false;
    // For READ and WRITE: the requested length minus the actual one (bytes in variable mode,
    // blocks in fixed mode); negative when the block on tape was longer than asked.
    std::int64_t information = 0;
};

SenseData parse_sense(std::span<const std::uint8_t> sense);

// The same fields rendered in fixed format (kFixedSenseLength bytes), for readers of that format.
void render_fixed_sense(const SenseData& sense, std::span<std::uint8_t, kFixedSenseLength> out);

// The status a command's outcome means, before the driver's TapeError sees it.
TAPE_STATUS status_from_outcome(const ScsiOutcome& outcome, std::span<const std::uint8_t> sense);

// Whether the command did anything other than complete with GOOD status.
inline bool command_failed(const ScsiOutcome& outcome) {
    return outcome.transport != TransportResult::Delivered || outcome.scsi_status != kScsiStatusGood;
}

}  // namespace zrt
