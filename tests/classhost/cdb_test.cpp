// The host side's CDBs against their bytes as the SCSI stream command set lays them out.
#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>

#include "transport/cdb.h"

namespace classhost_test {
namespace {

// The space goes before every byte but the first, so the text has no trailing blank to upset a
// comparison. Four chars hold the space, two digits and the terminator.
std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%s%02X", text.empty() ? "" : " ", b);
        text += two;
    }
    return text;
}

TEST(Cdb, EachLayoutMatchesTheGoldenBytes) {
    namespace cdb = zrt::cdb;
    // The length is 24 bits, high byte first, in bytes 2 to 4: 0x12345 becomes 01 23 45. The flag
    // is bit 0 of byte 1; when set, the length counts blocks, not bytes.
    EXPECT_EQ(hex(cdb::read6(false, 0x12345)), "08 00 01 23 45 00");
    EXPECT_EQ(hex(cdb::read6(true, 3)), "08 01 00 00 03 00");
    EXPECT_EQ(hex(cdb::write6(false, 0xFFFFFF)), "0A 00 FF FF FF 00");
    EXPECT_EQ(hex(cdb::write6(true, 16)), "0A 01 00 00 10 00");
    EXPECT_EQ(hex(cdb::write_filemarks6(true, 2)), "10 01 00 00 02 00");
    // A negative count keeps its low 24 bits: -1 is FF FF FF, one filemark backwards.
    EXPECT_EQ(hex(cdb::space6(1, static_cast<std::uint32_t>(-1))), "11 01 FF FF FF 00");
    EXPECT_EQ(hex(cdb::test_unit_ready()), "00 00 00 00 00 00");
    EXPECT_EQ(hex(cdb::rewind(true)), "01 01 00 00 00 00");
    EXPECT_EQ(hex(cdb::inquiry(36)), "12 00 00 00 24 00");
    EXPECT_EQ(hex(cdb::request_sense(26)), "03 00 00 00 1A 00");
    EXPECT_EQ(hex(cdb::read_block_limits()), "05 00 00 00 00 00");
    EXPECT_EQ(hex(cdb::mode_select6(true, 12)), "15 10 00 00 0C 00");
    EXPECT_EQ(hex(cdb::mode_sense6(true, 0x10, 20)), "1A 08 10 00 14 00");
    // The address starts at byte 3, because byte 2 is reserved.
    EXPECT_EQ(hex(cdb::locate10(0x01020304)), "2B 00 00 01 02 03 04 00 00 00");
    EXPECT_EQ(hex(cdb::read_position()), "34 00 00 00 00 00 00 00 00 00");
}

}  // namespace
}  // namespace classhost_test
