// Sense data: the sense key with its additional sense code and qualifier, the one parser of
// both formats (fixed and descriptor) the host side reads, and the one builder of fixed-format
// sense it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "scsi/codes.h"

namespace zrt {

// A sense key with its additional sense code and qualifier.
struct SenseCode {
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
};

// HARDWARE ERROR, internal target failure: the command failed in the target, not on the tape.
inline constexpr SenseCode kInternalTargetFailure{kSenseKeyHardwareError, kAscInternalTargetFailure,
                                                  0x00};

// Fixed-format sense: the bytes a reader of that format (the driver's TapeError) looks at.
inline constexpr std::size_t kFixedSenseLength = 18;

// The fields of sense data the host acts on, from either format: its code and what stands
// beside it.
struct SenseData : SenseCode {
    bool recognised = false;  // a response code of the fixed or the descriptor format
    bool descriptor_format = false;
    bool filemark = false;
    bool end_of_medium = false;
    bool incorrect_length = false;
    bool information_valid = false;
    // For READ and WRITE: the requested length minus the actual one (bytes in variable mode,
    // blocks in fixed mode); negative when the block on tape was longer than asked.
    std::int64_t information = 0;
};

// Reads the bytes given, no further: a field beyond them reads as zero.
SenseData parse_sense(std::span<const std::uint8_t> sense);

// The same fields rendered in fixed format (kFixedSenseLength bytes), for readers of that format.
// An information field that does not fit the format's 32 bits is sent without VALID.
void render_fixed_sense(const SenseData& sense, std::span<std::uint8_t, kFixedSenseLength> out);

// Sense of `code` alone, in fixed format.
inline void render_fixed_sense(SenseCode code, std::span<std::uint8_t, kFixedSenseLength> out) {
    render_fixed_sense(SenseData{code}, out);
}

}  // namespace zrt
