/*
 * Turns raw SCSI sense bytes into a SenseData and a SenseData back into fixed-format bytes.
 * parse_sense picks one of two readers from the response code in byte 0, and both fill the same
 * fields, so callers need not care which format arrived. No state is kept between calls.
 */
#include "scsi/sense.h"

#include <algorithm>

namespace zrt {

namespace {

// Fixed format byte offsets.
constexpr std::size_t kFixedFlagsAndKey = 2;
constexpr std::size_t kFixedInformation = 3;
constexpr std::size_t kFixedAdditionalLength = 7;
constexpr std::size_t kFixedAsc = 12;
constexpr std::size_t kFixedAscq = 13;
// The length field counts the bytes after itself, which ends at offset 7: 18 - 8 = 10.
constexpr std::uint8_t kFixedAdditionalLengthValue = kFixedSenseLength - 8;

// Descriptor format: an 8-byte header, then descriptors of (type, length, body).
constexpr std::size_t kDescriptorKey = 1;
constexpr std::size_t kDescriptorAsc = 2;
constexpr std::size_t kDescriptorAscq = 3;
constexpr std::size_t kDescriptorAdditionalLength = 7;
constexpr std::size_t kDescriptorsStart = 8;
constexpr std::size_t kDescriptorHeader = 2;
constexpr std::uint8_t kInformationDescriptor = 0x00;
// Descriptor lengths here include the two header bytes, as does the length they are compared with
// below.
constexpr std::size_t kInformationDescriptorLength = 12;
constexpr std::uint8_t kStreamCommandsDescriptor = 0x04;
constexpr std::size_t kStreamCommandsDescriptorLength = 4;

std::uint8_t byte_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    return index < bytes.size() ? bytes[index] : 0;
}

// Most significant byte first. Missing bytes count as zeros in the low places: with only 01 02
// present, a width of 4 gives 0x01020000.
std::uint64_t big_endian_at(std::span<const std::uint8_t> bytes, std::size_t index,
                            std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | byte_at(bytes, index + i);
    }
    return value;
}

void read_fixed(std::span<const std::uint8_t> sense, SenseData& data) {
    const std::uint8_t flags = byte_at(sense, kFixedFlagsAndKey);
    data.key = flags & kSenseKeyMask;
    data.filemark = (flags & kSenseFilemark) != 0;
    data.end_of_medium = (flags & kSenseEndOfMedium) != 0;
    data.incorrect_length = (flags & kSenseIncorrectLength) != 0;
    // The information is stored even when this bit is clear, so a caller must check
    // information_valid before using it.
    data.information_valid = (byte_at(sense, 0) & kSenseInformationValid) != 0;
    // A 32-bit two's-complement residue: negative for a block longer than asked.
    data.information = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(big_endian_at(sense, kFixedInformation, 4)));
    data.asc = byte_at(sense, kFixedAsc);
    data.ascq = byte_at(sense, kFixedAscq);
}

// Information and the three flags keep their SenseData defaults unless a descriptor carrying them
// is found.
void read_descriptors(std::span<const std::uint8_t> sense, SenseData& data) {
    data.key = byte_at(sense, kDescriptorKey) & kSenseKeyMask;
    data.asc = byte_at(sense, kDescriptorAsc);
    data.ascq = byte_at(sense, kDescriptorAscq);
    // Limits the walk to both the buffer and the length the header declares: 12 additional bytes
    // in a 252-byte buffer end it at 20. A buffer under 8 bytes skips the loop.
    const std::size_t end =
        std::min(sense.size(), kDescriptorsStart + byte_at(sense, kDescriptorAdditionalLength));
    std::size_t at = kDescriptorsStart;
    while (at + kDescriptorHeader <= end) {
        const std::uint8_t type = sense[at];
        // The length byte excludes the header, so adding 2 makes even an empty descriptor advance
        // the walk.
        const std::size_t length = kDescriptorHeader + sense[at + 1];
        if (at + length > end) {
            break;  // a truncated descriptor is not read
        }
        // The minimum length keeps the reads up to at + 11 inside the descriptor. If a type occurs
        // twice, the later one wins.
        if (type == kInformationDescriptor && length >= kInformationDescriptorLength) {
            data.information_valid = (sense[at + 2] & kSenseInformationValid) != 0;
            data.information = static_cast<std::int64_t>(big_endian_at(sense, at + 4, 8));
        } else if (type == kStreamCommandsDescriptor && length >= kStreamCommandsDescriptorLength) {
            const std::uint8_t flags = sense[at + 3];
            data.filemark = (flags & kSenseFilemark) != 0;
            data.end_of_medium = (flags & kSenseEndOfMedium) != 0;
            data.incorrect_length = (flags & kSenseIncorrectLength) != 0;
        }
        at += length;
    }
}

}  // namespace

SenseData parse_sense(std::span<const std::uint8_t> sense) {
    SenseData data;
    // The mask drops the top bit, which fixed format uses for VALID.
    switch (byte_at(sense, 0) & kSenseResponseCodeMask) {
    case kSenseFixedCurrent:
    case kSenseFixedDeferred:
        data.recognised = true;
        read_fixed(sense, data);
        break;
    case kSenseDescriptorCurrent:
    case kSenseDescriptorDeferred:
        data.recognised = true;
        data.descriptor_format = true;
        read_descriptors(sense, data);
        break;
    default:
        break;
    }
    return data;
}

void render_fixed_sense(const SenseData& sense, std::span<std::uint8_t, kFixedSenseLength> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    const bool fits_information = sense.information >= INT32_MIN && sense.information <= INT32_MAX;
    out[0] = static_cast<std::uint8_t>(
        kSenseFixedCurrent |
        (sense.information_valid && fits_information ? kSenseInformationValid : 0));
    // The key is not masked here, so it must already lie within kSenseKeyMask, as parse_sense
    // leaves it.
    out[kFixedFlagsAndKey] =
        static_cast<std::uint8_t>(sense.key | (sense.filemark ? kSenseFilemark : 0) |
                                  (sense.end_of_medium ? kSenseEndOfMedium : 0) |
                                  (sense.incorrect_length ? kSenseIncorrectLength : 0));
    // Conversion keeps the low 32 bits: -1 becomes 0xFFFFFFFF, which read_fixed turns back into
    // -1. For 2147483648 the bytes are still written, but VALID stays clear.
    const auto information = static_cast<std::uint32_t>(sense.information);
    for (std::size_t i = 0; i < 4; ++i) {
        out[kFixedInformation + i] = static_cast<std::uint8_t>(information >> (24 - 8 * i));
    }
    out[kFixedAdditionalLength] = kFixedAdditionalLengthValue;
    out[kFixedAsc] = sense.asc;
    out[kFixedAscq] = sense.ascq;
}

}  // namespace zrt
