// The CDBs the host side sends itself (the class host, the drive's reservation, the tests and
// the benchmarks), each built in one place. The driver builds its own in tape/, against the host
// interface alone.
#pragma once

#include <array>
#include <cstdint>

#include "scsi/codes.h"

namespace zrt::cdb {

using Cdb6 = std::array<std::uint8_t, 6>;
using Cdb10 = std::array<std::uint8_t, 10>;

// READ(6)/WRITE(6) byte 1: FIXED; SILI (bit 1) stays clear. The immediate bit of WRITE
// FILEMARKS(6) and REWIND.
inline constexpr std::uint8_t kFixedBit = 0x01;
inline constexpr std::uint8_t kImmediateBit = 0x01;
// The longest 24-bit transfer length or count of a 6-byte stream command.
inline constexpr std::uint32_t kMaxLength24 = 0xFFFFFF;

// The byte of `value` that starts `shift` bits up: fields are big-endian.
constexpr std::uint8_t byte_at(std::uint32_t value, int shift) {
    return static_cast<std::uint8_t>(value >> shift);
}
// A flag's bit, or 0.
constexpr std::uint8_t bit_if(bool set, std::uint8_t bit) { return set ? bit : 0; }

// The 6-byte layout of the stream commands: operation, flags, a 24-bit length, control.
constexpr Cdb6 length24(std::uint8_t operation, std::uint8_t flags, std::uint32_t length) {
    return {operation, flags, byte_at(length, 16), byte_at(length, 8), byte_at(length, 0), 0};
}

// length: blocks in fixed mode, bytes in variable mode.
constexpr Cdb6 read6(bool fixed, std::uint32_t length) {
    return length24(scsi::kRead6, bit_if(fixed, kFixedBit), length);
}
constexpr Cdb6 write6(bool fixed, std::uint32_t length) {
    return length24(scsi::kWrite6, bit_if(fixed, kFixedBit), length);
}
constexpr Cdb6 write_filemarks6(bool immediate, std::uint32_t count) {
    return length24(scsi::kWriteFilemarks6, bit_if(immediate, kImmediateBit), count);
}
// code: 0 blocks, 1 filemarks, 3 end of data; count: 24-bit two's complement.
constexpr Cdb6 space6(std::uint8_t code, std::uint32_t count) {
    return length24(scsi::kSpace6, code, count & kMaxLength24);
}
constexpr Cdb6 test_unit_ready() { return {scsi::kTestUnitReady, 0, 0, 0, 0, 0}; }
constexpr Cdb6 rewind(bool immediate) {
    return {scsi::kRewind, bit_if(immediate, kImmediateBit), 0, 0, 0, 0};
}
constexpr Cdb6 inquiry(std::uint8_t length) { return {scsi::kInquiry, 0, 0, 0, length, 0}; }
// A page of vital product data (EVPD).
constexpr Cdb6 inquiry_vpd(std::uint8_t page, std::uint8_t length) {
    return {scsi::kInquiry, 0x01, page, 0, length, 0};
}
constexpr Cdb6 request_sense(std::uint8_t length) {
    return {scsi::kRequestSense, 0, 0, 0, length, 0};
}
constexpr Cdb6 read_block_limits() { return {scsi::kReadBlockLimits, 0, 0, 0, 0, 0}; }
// page_format: the pages are the standard's (PF).
constexpr Cdb6 mode_select6(bool page_format, std::uint8_t length) {
    return {scsi::kModeSelect6, bit_if(page_format, 0x10), 0, 0, length, 0};
}
// dbd: leave out the block descriptor.
constexpr Cdb6 mode_sense6(bool dbd, std::uint8_t page, std::uint8_t length) {
    return {scsi::kModeSense6, bit_if(dbd, 0x08), page, 0, length, 0};
}
// LOAD UNLOAD: load (bit 0) or unload, retensioning the tape first (bit 1).
constexpr Cdb6 load_unload(bool load, bool retension) {
    const auto flags = static_cast<std::uint8_t>(bit_if(load, 0x01) | bit_if(retension, 0x02));
    return {scsi::kLoadUnload, 0, 0, 0, flags, 0};
}
// PREVENT ALLOW MEDIUM REMOVAL: prevent (1) or allow (0) in byte 4.
constexpr Cdb6 prevent_allow_medium_removal(bool prevent) {
    return {scsi::kPreventAllowMediumRemoval, 0, 0, 0, bit_if(prevent, 0x01), 0};
}
// The whole logical unit, for this initiator (no third party, no extents).
constexpr Cdb6 reserve6() { return {scsi::kReserve6, 0, 0, 0, 0, 0}; }
constexpr Cdb6 release6() { return {scsi::kRelease6, 0, 0, 0, 0, 0}; }
// block: a logical object number, big-endian in bytes 3 to 6.
constexpr Cdb10 locate10(std::uint32_t block) {
    Cdb10 cdb{scsi::kLocate10};
    for (int i = 0; i < 4; ++i) cdb[3 + i] = byte_at(block, 24 - 8 * i);
    return cdb;
}
constexpr Cdb10 read_position() { return {scsi::kReadPosition, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

}  // namespace zrt::cdb
