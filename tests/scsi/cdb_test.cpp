// The host side's CDBs against their bytes as the SCSI primary and stream command sets lay
// them out, one row per builder and layout.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "scsi/cdb.h"
#include "tests/support/hex.h"

namespace zrt::scsi_test {
namespace {

using test::hex;

// Compares the command bytes from the cdb builders with bytes written out by hand. Each row calls
// a builder, bytes_of copies its array into a vector so that 6-byte and 10-byte commands fit one
// table, and the test compares the hex text. The expected text must therefore follow the form hex
// gives: two upper-case digits per byte with single blanks between.
struct CdbCase {
    const char* name;
    std::vector<std::uint8_t> built;
    const char* bytes;
};

// The array's iterators do not convert to bytes, so the braces select the vector's range
// constructor and copy all N bytes.
template <std::size_t N>
std::vector<std::uint8_t> bytes_of(const std::array<std::uint8_t, N>& cdb) {
    return {cdb.begin(), cdb.end()};
}

TEST(Cdb, EachBuilderLaysOutItsCommand) {
    // Multi-byte fields are big-endian: read6 of 0x12345 puts 01 23 45 in bytes 2 to 4, and
    // locate10 puts its block address in bytes 3 to 6. Flags share byte 1 or byte 4 with other
    // bits, so rows give both settings where they can: fixed blocks set bit 0 of byte 1, and a
    // retensioning load gives 03 in byte 4, load and retension together.
    const CdbCase cases[] = {
        {"read6 variable", bytes_of(cdb::read6(false, 0x12345)), "08 00 01 23 45 00"},
        {"read6 fixed", bytes_of(cdb::read6(true, 3)), "08 01 00 00 03 00"},
        {"write6 longest", bytes_of(cdb::write6(false, cdb::kMaxLength24)), "0A 00 FF FF FF 00"},
        {"write6 fixed", bytes_of(cdb::write6(true, 16)), "0A 01 00 00 10 00"},
        {"write filemarks immediate", bytes_of(cdb::write_filemarks6(true, 2)),
         "10 01 00 00 02 00"},
        {"write filemarks", bytes_of(cdb::write_filemarks6(false, 1)), "10 00 00 00 01 00"},
        // A count is 24-bit two's complement: backwards over one filemark.
        {"space back", bytes_of(cdb::space6(1, static_cast<std::uint32_t>(-1))),
         "11 01 FF FF FF 00"},
        {"space to end of data", bytes_of(cdb::space6(3, 0)), "11 03 00 00 00 00"},
        {"test unit ready", bytes_of(cdb::test_unit_ready()), "00 00 00 00 00 00"},
        {"rewind immediate", bytes_of(cdb::rewind(true)), "01 01 00 00 00 00"},
        {"rewind", bytes_of(cdb::rewind(false)), "01 00 00 00 00 00"},
        {"inquiry", bytes_of(cdb::inquiry(36)), "12 00 00 00 24 00"},
        {"inquiry, unit serial number", bytes_of(cdb::inquiry_vpd(0x80, 255)), "12 01 80 00 FF 00"},
        {"request sense", bytes_of(cdb::request_sense(26)), "03 00 00 00 1A 00"},
        {"read block limits", bytes_of(cdb::read_block_limits()), "05 00 00 00 00 00"},
        {"mode select pages", bytes_of(cdb::mode_select6(true, 12)), "15 10 00 00 0C 00"},
        {"mode sense no block descriptor", bytes_of(cdb::mode_sense6(true, 0x10, 20)),
         "1A 08 10 00 14 00"},
        {"mode sense", bytes_of(cdb::mode_sense6(false, 0x0F, 32)), "1A 00 0F 00 20 00"},
        {"unload", bytes_of(cdb::load_unload(false, false)), "1B 00 00 00 00 00"},
        {"load retensioned", bytes_of(cdb::load_unload(true, true)), "1B 00 00 00 03 00"},
        {"prevent removal", bytes_of(cdb::prevent_allow_medium_removal(true)), "1E 00 00 00 01 00"},
        {"allow removal", bytes_of(cdb::prevent_allow_medium_removal(false)), "1E 00 00 00 00 00"},
        {"reserve", bytes_of(cdb::reserve6()), "16 00 00 00 00 00"},
        {"release", bytes_of(cdb::release6()), "17 00 00 00 00 00"},
        {"locate", bytes_of(cdb::locate10(0x01020304)), "2B 00 00 01 02 03 04 00 00 00"},
        {"read position", bytes_of(cdb::read_position()), "34 00 00 00 00 00 00 00 00 00"},
    };
    for (const CdbCase& c : cases) {
        // A mismatch does not stop the loop, so one run reports all wrong layouts, each by its
        // name.
        EXPECT_EQ(hex(c.built), c.bytes) << c.name;
    }
}

}  // namespace
}  // namespace zrt::scsi_test
