// The emulated drive alone, CDB in and bytes or sense out, for every command it serves.
#include <sys/resource.h>

#include <csignal>
#include <map>
#include <set>
#include <string>

#include "tests/sim/sim_fixture.h"

namespace zrt::sim::test {
namespace {

// Each triple is sense key, additional sense code and qualifier, the three numbers Answer::is() is
// asked to match. In fixed-format sense data they sit in the low half of byte 2, in byte 12 and in
// byte 13, and the tests that read raw sense bytes look there.
constexpr SenseCode kNotPresent{0x02, 0x3A, 0x00};
constexpr SenseCode kInvalidOperation{0x05, 0x20, 0x00};
constexpr SenseCode kInvalidCdbField{0x05, 0x24, 0x00};
constexpr SenseCode kInvalidParameter{0x05, 0x26, 0x00};
constexpr SenseCode kWriteProtect{0x07, 0x27, 0x00};
// Filemark, early warning, setmark and beginning of partition share key 0 and code 0 and differ in
// the qualifier alone. Key 0 does not mean GOOD: the command stopped or has something to say, so
// tests must compare with the exact triple and not look at the key.
constexpr SenseCode kFilemark{0x00, 0x00, 0x01};
constexpr SenseCode kSetmark{0x00, 0x00, 0x03};
constexpr SenseCode kBeginning{0x00, 0x00, 0x04};
constexpr SenseCode kEndOfData{0x08, 0x00, 0x05};
// Early warning and overflow have the same code and qualifier, 00h/02h, and are told apart by the
// key. With key 0 the data was written and the end is near; with key 0Dh some or all of it was not
// written, and the information field says how much.
constexpr SenseCode kEarlyWarning{0x00, 0x00, 0x02};
constexpr SenseCode kOverflow{0x0D, 0x00, 0x02};
// All three numbers are zero, so this triple alone hardly identifies a length mismatch. The tests
// that expect one also look at incorrect_length() and at the information field, which holds the
// difference.
constexpr SenseCode kIncorrectLength{0x00, 0x00, 0x00};
constexpr SenseCode kPowerOn{0x06, 0x29, 0x00};
constexpr SenseCode kMediumChanged{0x06, 0x28, 0x00};
constexpr SenseCode kWriteError{0x03, 0x0C, 0x00};

// Allocation length 26 is the least that reaches the remaining-capacity field, which the tests
// read as three bytes at offset 23.
const Bytes kRequestSense = {0x03, 0, 0, 0, 26, 0};
const Bytes kRewind = {0x01, 0, 0, 0, 0, 0};
const Bytes kReadPosition = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// LOAD and UNLOAD are one operation code that differs in bit 0 of byte 4. PREVENT and ALLOW below
// differ in the same way, and the long erase differs from the short one in bit 0 of byte 1.
const Bytes kLoad = {0x1B, 0, 0, 0, 1, 0};
const Bytes kUnload = {0x1B, 0, 0, 0, 0, 0};
const Bytes kPrevent = {0x1E, 0, 0, 0, 1, 0};
const Bytes kAllow = {0x1E, 0, 0, 0, 0, 0};
const Bytes kEraseShort = {0x19, 0, 0, 0, 0, 0};
const Bytes kEraseLong = {0x19, 1, 0, 0, 0, 0};

// Builds a MODE SENSE(6). `dbd` asks for the data without the 8-byte block descriptor, which moves
// the page from offset 12 to offset 4 of the answer. A test that indexes into a page must
// therefore match its offsets to this flag.
Bytes mode_sense(std::uint8_t page, bool dbd, std::uint8_t allocation = 255,
                 std::uint8_t control = 0) {
    // The page code fills the low six bits of byte 2 and the page control the top two: page 10h
    // with control 3 gives D0h. A page code above 3Fh would spill into the control bits.
    return {0x1A,
            static_cast<std::uint8_t>(dbd ? 0x08 : 0),
            static_cast<std::uint8_t>(control << 6 | page),
            0,
            allocation,
            0};
}

// The parameter list length has one byte here, so a list may be at most 255 bytes long; 256 would
// be sent as 0. `page_format` is false for the lists that carry just a header and a block
// descriptor, though the refusal tests send such lists with it set as well.
Bytes mode_select_cdb(std::size_t length, bool page_format = true) {
    return {0x15,
            static_cast<std::uint8_t>(page_format ? 0x10 : 0),
            0,
            0,
            static_cast<std::uint8_t>(length),
            0};
}

// A 4-byte mode header followed by one 8-byte block descriptor, 12 bytes in all. Density is byte
// 4, the number of blocks bytes 5 to 7, and the block length bytes 9 to 11, high byte first: 1024
// becomes 0, 4, 0. Block length 0 selects variable-block mode. The refusal cases overwrite single
// bytes by these offsets, so a change of layout must be carried over to them.
Bytes block_descriptor_list(std::uint32_t block_length, std::uint8_t density = 0x7F) {
    return {0,
            0,
            0x10,
            8,
            density,
            0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(block_length >> 16),
            static_cast<std::uint8_t>(block_length >> 8),
            static_cast<std::uint8_t>(block_length)};
}

// A 4-byte mode header without block descriptor, then the 12-byte partition page, 16 bytes in all.
// `flags` chooses the partitioning method: 20h takes the sizes given here, 40h lets the drive
// divide the tape, 80h is its fixed layout, and 0 asks for no change. `additional` counts the
// partitions beyond the first.
Bytes partition_page_list(std::uint8_t flags, std::uint8_t additional, std::uint16_t size0,
                          std::uint16_t size1) {
    // Bit 10h joined to the flags says that the sizes are in megabytes. For flags 20h, one
    // additional partition and sizes 0 and 10, byte 8 is 30h and bytes 12 to 15 are 0, 0, 0, 10:
    // ten megabytes for partition 1 and the rest for partition 0.
    return {0,
            0,
            0x10,
            0,
            0x11,
            0x0A,
            1,
            additional,
            static_cast<std::uint8_t>(flags | 0x10),
            3,
            0,
            0,
            static_cast<std::uint8_t>(size0 >> 8),
            static_cast<std::uint8_t>(size0),
            static_cast<std::uint8_t>(size1 >> 8),
            static_cast<std::uint8_t>(size1)};
}

// Reads a big-endian 24-bit number. The bounds-checked at() matters: an answer shorter than
// expected throws and fails the test instead of reading past its end.
std::uint32_t be24(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes.at(at)} << 16 | std::uint32_t{bytes.at(at + 1)} << 8 |
           bytes.at(at + 2);
}
// The top byte is widened before the shift, and the lower three come from be24() one byte further
// on, with the same bounds checks.
std::uint32_t be32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{bytes.at(at)} << 24 | be24(bytes, at + 1);
}

// Base of the plain tests and of most parameterised ones. It adds to DriveFixture what several of
// them share: raw sense data and a tape with a known layout.
class DriveTest : public DriveFixture {
protected:
    // Asking has a side effect: a pending unit attention is reported in this data and cleared by
    // it, so a following command no longer meets it. Tests that want to see the attention on
    // another command must not call this first.
    Bytes sense_data() {
        const Answer answer = command_in(kRequestSense, 26);
        EXPECT_TRUE(answer.good());
        return answer.data;
    }
    // Three files of `blocks` 1000-byte blocks each, separated by filemarks:
    // D D F D D F D D (positions 0 to 7) for blocks = 2.
    void write_three_files(std::uint32_t blocks) {
        // The contents follow from the file and the block within it: block 1 of file 2 has seed
        // 201. Seeds stay distinct as long as a file has at most 100 blocks.
        for (std::uint32_t file = 0; file < 3; ++file) {
            for (std::uint32_t b = 0; b < blocks; ++b) write_block(1000, file * 100 + b);
            // The last file gets no filemark, so the tape ends with data. With two blocks per file
            // there are 6 blocks and 2 marks, and the end of data is at 8, the number the
            // LOCATE(16) and SPACE tables rely on.
            if (file < 2) write_marks(1);
        }
    }
};

// The CDB allows 96 bytes but the drive has 36 to give, so the answer ends there and is not padded
// out to the allocation length.
TEST_F(DriveTest, InquiryNamesTheDrive) {
    const Answer answer = command_in({0x12, 0, 0, 0, 96, 0}, 96);
    ASSERT_TRUE(answer.good());
    ASSERT_EQ(answer.data.size(), 36u);
    EXPECT_EQ(answer.data[0], 0x01) << "sequential-access device";
    EXPECT_EQ(answer.data[1], 0x80) << "removable medium";
    // The additional length counts what follows byte 4: 36 - 5 = 31.
    EXPECT_EQ(answer.data[4], 31) << "additional length";
    // Vendor (8 bytes), product (16) and revision (4) are filled up with spaces and have no
    // terminating zero, so the comparison covers all 28 characters.
    EXPECT_EQ(std::string(answer.data.begin() + 8, answer.data.begin() + 36),
              "KAVRO   ZRT-2400        0100");
}

// The identity is given when the drive is opened. The 13 characters of the configured product must
// come back filled up to 16 with spaces.
TEST_F(DriveTest, InquiryHonoursAllocationLengthAndTheConfiguredIdentity) {
    reopen({"KAVRO", "ZRT TAPE ZRT9", "0200", false});
    const Answer answer = command_in({0x12, 0, 0, 0, 36, 0}, 36);
    EXPECT_EQ(std::string(answer.data.begin() + 16, answer.data.begin() + 32), "ZRT TAPE ZRT9   ");
    // Two limits differ on purpose: the CDB allows 10 bytes while the host offers a buffer of 64.
    // The shorter one governs the data, and the residual is counted against the buffer, 64 - 10 =
    // 54.
    const Answer short_answer = command_in({0x12, 0, 0, 0, 10, 0}, 64);
    EXPECT_TRUE(short_answer.good());
    EXPECT_EQ(short_answer.data.size(), 10u);
    EXPECT_EQ(short_answer.outcome.residual, 54u);
    EXPECT_TRUE(command_in({0x12, 0, 0x80, 0, 36, 0}, 36).is(kInvalidCdbField))
        << "a page code without EVPD";
}

// INQUIRY is answered while the attention is pending and must leave it pending. The first TEST
// UNIT READY then fails with it, which clears it, and the second one succeeds. The order of the
// three commands is the whole test.
TEST_F(DriveTest, PowerOnAttentionIsReportedOnceAndInquiryPassesIt) {
    reopen({.power_on = true});
    EXPECT_TRUE(command_in({0x12, 0, 0, 0, 36, 0}, 36).good());
    const Answer attention = command(test_unit_ready_cdb());
    EXPECT_TRUE(attention.is(kPowerOn));
    EXPECT_TRUE(command(test_unit_ready_cdb()).good());
}

// Unlike other commands, REQUEST SENSE succeeds and delivers the attention as its data. Having
// delivered it, the drive must forget it: the second request shows key 0, and TEST UNIT READY
// passes at once.
TEST_F(DriveTest, RequestSenseReportsAndClearsAPendingAttention) {
    reopen({.power_on = true});
    const Bytes first = sense_data();
    EXPECT_EQ(first[0], 0x70);
    EXPECT_EQ(first[2] & 0x0F, 0x06);
    EXPECT_EQ(first[12], 0x29);
    const Bytes second = sense_data();
    EXPECT_EQ(second[2] & 0x0F, 0x00);
    EXPECT_EQ(second[12], 0x00);
    EXPECT_TRUE(command(test_unit_ready_cdb()).good());
}

// Bytes 23 to 25 of the sense data hold the remaining capacity in capacity units. The test reads
// them on both ways sense reaches a host, the data of REQUEST SENSE and the sense that comes with
// a check condition, and both must show the same number.
TEST_F(DriveTest, SenseCarriesRemainingCapacityOfTheCurrentPartition) {
    const std::uint32_t units = kTestCapacity / kCapacityUnitBytes;
    EXPECT_EQ(be24(sense_data(), 23), units);
    // Exactly three units of data, so the remainder falls by three with no rounding involved.
    write_block(3 * kCapacityUnitBytes, 1);
    EXPECT_EQ(be24(sense_data(), 23), units - 3);
    const Answer stopped = command_in(read6(10), 10);  // at end of data: check condition
    ASSERT_TRUE(stopped.is(kEndOfData));
    ASSERT_GE(stopped.sense.size(), 26u);
    // Byte 7 counts the bytes after itself, hence the size less 8.
    EXPECT_EQ(stopped.sense[7], stopped.sense.size() - 8);
    EXPECT_EQ(be24(stopped.sense, 23), units - 3);
}

// One command sent to a drive with no cartridge. `direction` and `length` describe its data phase,
// and `served` separates commands about the drive itself from those that need a tape.
struct NoMediumCase {
    const char* name;
    Bytes cdb;
    DataDirection direction;
    std::size_t length;
    bool served;  // still served without a cartridge
};

class NoMediumTest : public DriveFixture, public ::testing::WithParamInterface<NoMediumCase> {};

// The cartridge is taken out before the command is sent, so what decides is the missing medium and
// not the state of a tape. Commands that need one must all give the same not-ready sense.
TEST_P(NoMediumTest, EveryMediumCommandIsNotReady) {
    ASSERT_TRUE(drive->remove_cartridge());
    const NoMediumCase& c = GetParam();
    // The zero-filled buffer serves both directions: it is the data of a write and the room for
    // the answer of a read. Its length must fit the CDB, so that no command is refused for a
    // reason other than the missing cartridge.
    const Answer answer = send(*drive, c.cdb, c.direction, Bytes(c.length));
    if (c.served) {
        EXPECT_TRUE(answer.good());
    } else {
        EXPECT_TRUE(answer.is(kNotPresent)) << "sense key " << int(answer.key());
    }
}

// LOAD is among the refused, since there is nothing to load, while INQUIRY, the mode and log
// pages, block limits, the list of operation codes and ALLOW are answered. A command newly added
// to the drive belongs here with its choice of `served`. The names become parts of test names, so
// GoogleTest needs them unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, NoMediumTest,
    ::testing::Values(
        NoMediumCase{"TestUnitReady", Bytes(6, 0), DataDirection::None, 0, false},
        NoMediumCase{"Rewind", kRewind, DataDirection::None, 0, false},
        NoMediumCase{"Locate", locate10(0), DataDirection::None, 0, false},
        NoMediumCase{"Locate16",
                     {0x92, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                     DataDirection::None,
                     0,
                     false},
        NoMediumCase{"Space", space6(0, 1), DataDirection::None, 0, false},
        NoMediumCase{"ReadPosition", kReadPosition, DataDirection::In, 20, false},
        NoMediumCase{"Erase", kEraseShort, DataDirection::None, 0, false},
        NoMediumCase{"WriteFilemarks", write_filemarks6(1), DataDirection::None, 0, false},
        NoMediumCase{"Read", read6(10), DataDirection::In, 10, false},
        NoMediumCase{"Write", write6(10), DataDirection::Out, 10, false},
        NoMediumCase{"Load", kLoad, DataDirection::None, 0, false},
        NoMediumCase{"Inquiry", {0x12, 0, 0, 0, 36, 0}, DataDirection::In, 36, true},
        NoMediumCase{"ReadBlockLimits", {0x05, 0, 0, 0, 0, 0}, DataDirection::In, 6, true},
        NoMediumCase{"ModeSense", mode_sense(0x10, false, 28), DataDirection::In, 28, true},
        NoMediumCase{"PreventAllow", kAllow, DataDirection::None, 0, true},
        NoMediumCase{"ReadAttribute",
                     {0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0},
                     DataDirection::In,
                     64,
                     false},
        NoMediumCase{"ModeSense10",
                     {0x5A, 0, 0x10, 0, 0, 0, 0, 0, 40, 0},
                     DataDirection::In,
                     40,
                     true},
        NoMediumCase{"LogSense",
                     {0x4D, 0, 0x4C, 0, 0, 0, 0, 0, 64, 0},
                     DataDirection::In,
                     64,
                     true},
        NoMediumCase{"SupportedOperationCodes",
                     {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
                     DataDirection::In,
                     256,
                     true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// REQUEST SENSE still ends well without a cartridge, but its data says not ready, medium not
// present, with no remaining capacity. MODE SENSE is served too and reports zeros for what it
// would take from the cartridge. The 28 bytes are header 4, descriptor 8 and page 16.
TEST_F(DriveTest, WithoutCartridgeSenseAndModeDataShowNoMedium) {
    ASSERT_TRUE(drive->remove_cartridge());
    const Bytes sense = sense_data();
    EXPECT_EQ(sense[2] & 0x0F, 0x02);
    EXPECT_EQ(sense[12], 0x3A);
    EXPECT_EQ(be24(sense, 23), 0u);
    const Answer mode = command_in(mode_sense(0x10, false, 28), 28);
    EXPECT_EQ(mode.data[1], 0x00) << "no medium type";
    EXPECT_EQ(be24(mode.data, 5), 0u) << "no capacity";
}

// A command that would change the tape. An empty `data` means that it is sent without a data
// phase.
struct WriteProtectCase {
    const char* name;
    Bytes cdb;
    Bytes data;
};

class WriteProtectTest : public DriveFixture,
                         public ::testing::WithParamInterface<WriteProtectCase> {};

// One block is written before protection is switched on. A refused command must then leave the
// number of objects, the partitions and the position as they were.
TEST_P(WriteProtectTest, RefusedAndNothingChanges) {
    write_block(100, 1);
    // From the beginning each of these commands could do damage that shows. At the end of data an
    // erase would remove nothing, and the test could not tell a refused erase from one that ran.
    ASSERT_TRUE(command(kRewind).good());
    ASSERT_TRUE(drive->set_write_protected(true));
    const WriteProtectCase& c = GetParam();
    const Answer answer = c.data.empty() ? command(c.cdb) : command_out(c.cdb, c.data);
    EXPECT_TRUE(answer.is(kWriteProtect));
    EXPECT_EQ(drive->partition_status(0).end_of_data, 1u);
    EXPECT_EQ(drive->status().partition_count, 1u);
    // This read catches what the object count misses. A single block written over the old one
    // would also leave the end of data at 1, but the position would then be 1 too, and the read
    // would meet the end of data instead of a block.
    EXPECT_TRUE(command_in(read6(100), 100).good());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WriteProtectTest,
    ::testing::Values(WriteProtectCase{"Write", write6(100), pattern(100, 2)},
                      WriteProtectCase{"Filemark", write_filemarks6(1), {}},
                      WriteProtectCase{"Setmark", write_filemarks6(1, true), {}},
                      WriteProtectCase{"EraseShort", kEraseShort, {}},
                      WriteProtectCase{"EraseLong", kEraseLong, {}},
                      WriteProtectCase{"Partition", mode_select_cdb(16),
                                       partition_page_list(0x20, 1, 0, 10)}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Bit 80h of the third header byte is the write-protect flag, and it must follow the switch
// without the cartridge being loaded again. Twelve bytes are the header and the block descriptor.
TEST_F(DriveTest, WriteProtectionShowsInModeHeader) {
    EXPECT_EQ(command_in(mode_sense(0, false, 12), 12).data[2] & 0x80, 0);
    ASSERT_TRUE(drive->set_write_protected(true));
    EXPECT_EQ(command_in(mode_sense(0, false, 12), 12).data[2] & 0x80, 0x80);
}

// Besides unserved operation codes the list has two malformed commands: 2Bh, which is served as a
// 10-byte LOCATE, cut to 3 bytes, and an empty CDB. Both must be refused like an unknown code, so
// the drive has to check the length before it reads the fields.
TEST_F(DriveTest, UnknownCommandsAreInvalidOperationCodes) {
    for (const Bytes& cdb :
         {Bytes{0x04, 0, 0, 0, 0, 0}, Bytes{0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0},
          Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x2B, 0, 0}, Bytes{}}) {
        // The message checks for the empty CDB as well, since cdb[0] does not exist there.
        EXPECT_TRUE(command(cdb).is(kInvalidOperation))
            << "operation " << (cdb.empty() ? -1 : cdb[0]);
    }
}

TEST_F(DriveTest, ModeSenseHeaderAndBlockDescriptor) {
    const Answer answer = command_in(mode_sense(0, false, 12), 12);
    ASSERT_TRUE(answer.good());
    ASSERT_EQ(answer.data.size(), 12u);
    // The mode data length does not count its own byte: 12 - 1 = 11.
    EXPECT_EQ(answer.data[0], 11) << "mode data length";
    EXPECT_EQ(answer.data[1], 0x81) << "the family's cartridge";
    EXPECT_EQ(answer.data[3], 8) << "block descriptor length";
    EXPECT_EQ(be24(answer.data, 5), kTestCapacity / kCapacityUnitBytes);
    EXPECT_EQ(be24(answer.data, 9), 0u) << "variable-block mode";
}

// The medium type is set when the cartridge is made, the last value given to open(). The header
// must repeat it and not put in the 81h of the drive's own family.
TEST_F(DriveTest, ModeSenseOfAForeignCartridgeReportsItsMediumType) {
    open({kTestCapacity, {}, false, 0x26});
    EXPECT_EQ(command_in(mode_sense(0x10, false, 27), 28).data.at(1), 0x26);
}

// `expected_length` is the smaller of the allocation length and the full size: header 4,
// descriptor 8 unless `dbd` is set, then the pages. `page_at` follows from the same sum, 4 without
// the descriptor and 12 with it.
struct PageCase {
    const char* name;
    std::uint8_t page;
    bool dbd;
    std::uint8_t allocation;
    std::size_t expected_length;
    std::size_t page_at;  // where the page begins, or 0 for none
};

class ModeSensePageTest : public DriveFixture, public ::testing::WithParamInterface<PageCase> {};

// The host offers 255 bytes in every case, so it is the allocation length in the CDB that cuts the
// answer. Cutting must drop bytes from the end and leave the rest where it was.
TEST_P(ModeSensePageTest, LaidOutAndCutToTheAllocation) {
    const PageCase& c = GetParam();
    const Answer answer = command_in(mode_sense(c.page, c.dbd, c.allocation), 255);
    ASSERT_TRUE(answer.good());
    ASSERT_EQ(answer.data.size(), c.expected_length);
    EXPECT_EQ(answer.data[3], c.dbd ? 0 : 8);
    // A page is checked when both of its first two bytes have arrived. The case with all pages has
    // `page_at` 0 and is judged by its length alone.
    if (c.page_at != 0 && c.page_at + 1 < answer.data.size()) {
        // The whole byte is compared, so the two bits above the page code must be clear.
        EXPECT_EQ(answer.data[c.page_at], c.page);
        // The page length does not count the two bytes before it: the partition page of 12 bytes
        // says 0Ah, the pages of 16 bytes say 0Eh.
        EXPECT_EQ(answer.data[c.page_at + 1], c.page == 0x11 ? 0x0A : 0x0E);
    }
}

// Worked through for ConfigurationCutTo27: the full answer is 4 + 8 + 16 = 28 bytes, the
// allocation takes 27, and the page still begins at 12. AllPages without descriptor is 4 + 16 + 16
// + 12 = 48. HeaderOnly asks for page 0, which adds nothing to the header.
INSTANTIATE_TEST_SUITE_P(
    Pages, ModeSensePageTest,
    ::testing::Values(PageCase{"CompressionWithDbd", 0x0F, true, 20, 20, 4},
                      PageCase{"CompressionWithDescriptor", 0x0F, false, 255, 28, 12},
                      PageCase{"ConfigurationWithDbd", 0x10, true, 20, 20, 4},
                      PageCase{"ConfigurationCutTo27", 0x10, false, 27, 27, 12},
                      PageCase{"PartitionWithDbd", 0x11, true, 16, 16, 4},
                      PageCase{"PartitionWithDescriptor", 0x11, false, 255, 24, 12},
                      PageCase{"AllPages", 0x3F, true, 255, 4 + 16 + 16 + 12, 0},
                      PageCase{"HeaderOnly", 0x00, true, 255, 4, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Two refusals that must stay distinct. A page the drive does not have is a bad CDB field, while a
// known page asked for with page control 3, the saved values, gets the sense for saving parameters
// not supported.
TEST_F(DriveTest, ModeSenseRefusesUnknownPagesAndSavedValues) {
    EXPECT_TRUE(command_in(mode_sense(0x02, true), 255).is(kInvalidCdbField));
    EXPECT_TRUE(command_in(mode_sense(0x10, true, 255, 3), 255).is({0x05, 0x39, 0x00}));
}

// The descriptor is left out in these requests, so a page begins at offset 4 and index n is byte n
// - 4 of the page. The compression flags at index 6 are thus byte 2 of their page, and the setmark
// flag at index 12 is byte 8 of its own.
TEST_F(DriveTest, PagesReportTheDriveSettings) {
    const Bytes compression = command_in(mode_sense(0x0F, true, 20), 20).data;
    EXPECT_EQ(compression[6] & 0xC0, 0x40) << "capable, not enabled";
    const Bytes configuration = command_in(mode_sense(0x10, true, 20), 20).data;
    EXPECT_EQ(configuration[12] & 0x20, 0) << "setmarks not reported";
    const Bytes partition = command_in(mode_sense(0x11, true, 16), 16).data;
    EXPECT_EQ(partition[6], 1) << "one additional partition at most";
    EXPECT_EQ(partition[7], 0) << "none defined";
    EXPECT_EQ(partition[8] & 0x18, 0x10) << "partition sizes in megabytes";
    EXPECT_EQ(partition[12] << 8 | partition[13], kTestCapacity / 1'000'000);
}

// The size fields have 16 bits and must stop at FFFFh. Simply cut to 16 bits, 70,000 would appear
// as 4,464, a believable but wrong size.
TEST_F(DriveTest, PartitionSizesBeyondTheFieldReportItsLargestValue) {
    open({kMaximumCapacityUnits * kCapacityUnitBytes, {70'000}, false, 0x81});
    const Bytes partition = command_in(mode_sense(0x11, true, 16), 16).data;
    EXPECT_EQ(partition[12] << 8 | partition[13], 0xFFFF) << "about 204,877 megabytes";
    EXPECT_EQ(partition[14] << 8 | partition[15], 0xFFFF) << "70,000 megabytes";
}

// Three settings are made one after another, each by its own MODE SELECT, and each is checked in
// the drive's status. Compression and setmark reporting are set by reading the page, changing one
// bit and sending it back, so the other fields keep values the drive accepts.
TEST_F(DriveTest, ModeSelectSetsBlockLengthCompressionAndSetmarkReporting) {
    const Answer selected = command_out(mode_select_cdb(12, false), block_descriptor_list(1024));
    ASSERT_TRUE(selected.good());
    EXPECT_EQ(selected.outcome.residual, 0u) << "the whole parameter list is taken";
    EXPECT_EQ(drive->status().block_length, 1024u);
    EXPECT_EQ(be24(command_in(mode_sense(0, false, 12), 12).data, 9), 1024u);

    Bytes compression = command_in(mode_sense(0x0F, true, 20), 20).data;
    // Sensed data is not sent back as it came: the mode data length is cleared and the
    // device-specific byte set to the 10h that the other parameter lists here carry.
    compression[0] = 0;
    compression[2] = 0x10;
    compression[6] |= 0x80;
    ASSERT_TRUE(command_out(mode_select_cdb(20), compression).good());
    EXPECT_TRUE(drive->status().compression);

    Bytes configuration = command_in(mode_sense(0x10, true, 20), 20).data;
    configuration[0] = 0;
    configuration[2] = 0x10;
    configuration[12] |= 0x20;
    ASSERT_TRUE(command_out(mode_select_cdb(20), configuration).good());
    EXPECT_TRUE(drive->status().report_setmarks);
    EXPECT_EQ(command_in(mode_sense(0x10, true, 20), 20).data[12] & 0x20, 0x20);

    // This list names the drive's density, 4Ch, outright instead of the default of the helper.
    // Both must be accepted, and block length 0 ends fixed-block mode.
    ASSERT_TRUE(command_out(mode_select_cdb(12, false), block_descriptor_list(0, 0x4C)).good());
    EXPECT_EQ(drive->status().block_length, 0u) << "variable mode again";
}

// A parameter list that must be refused and the sense it must be refused with.
struct BadSelectCase {
    const char* name;
    Bytes list;
    SenseCode sense;
};

class BadModeSelectTest : public DriveFixture,
                          public ::testing::WithParamInterface<BadSelectCase> {};

// A refused list must have no effect at all, so the drive has to check the whole of it before it
// applies any part. The comparison can show this because many of the lists ask for something
// different from the starting state, such as a block length of 512 or compression switched on.
TEST_P(BadModeSelectTest, RefusedChangingNothing) {
    const BadSelectCase& c = GetParam();
    const DriveStatus before = drive->status();
    const Answer answer = command_out(mode_select_cdb(c.list.size()), c.list);
    EXPECT_TRUE(answer.is(c.sense)) << "sense " << int(answer.key()) << "/" << int(answer.asc());
    const DriveStatus after = drive->status();
    EXPECT_EQ(after.block_length, before.block_length);
    EXPECT_EQ(after.compression, before.compression);
    EXPECT_EQ(after.report_setmarks, before.report_setmarks);
    EXPECT_EQ(after.partition_count, before.partition_count);
}

// Takes its bytes by value, so the caller's list is not touched and one good list can serve for
// many bad ones. An offset outside the list throws.
Bytes with(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

// Joins a list that already has its header with further pages. The second part must therefore come
// without a header of its own, which is why one caller below skips the first four bytes.
Bytes concatenated(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A valid compression page behind a 4-byte header, 20 bytes in all. Byte 6 has both the enable and
// the capable bit set, and byte 11 is the low byte of the compression algorithm. The cases below
// spoil one byte each: 5 for the page length, 11 for the algorithm.
const Bytes kCompressionOn = {0, 0, 0x10, 0, 0x0F, 0x0E, 0xC0, 0x80, 0, 0,
                              0, 1, 0,    0, 0,    1,    0,    0,    0, 0};

// Every case breaks one rule of an otherwise good list. In the partition sizes both 0 and FFFFh
// mean the rest of the cartridge, so giving them to both partitions leaves nothing to divide by. A
// partition needs at least 513 units of 16,384 bytes, 8,404,992 bytes, so 8 megabytes are too few;
// asking for 60 leaves too little for the other one. Flags 60h name two methods at once.
INSTANTIATE_TEST_SUITE_P(
    Lists, BadModeSelectTest,
    ::testing::Values(
        BadSelectCase{"UnknownDensity", block_descriptor_list(512, 0x33), kInvalidParameter},
        BadSelectCase{"BlockTooLong", block_descriptor_list(kMaximumBlockLength + 1),
                      kInvalidParameter},
        BadSelectCase{"NumberOfBlocksGiven", with(block_descriptor_list(512), 7, 1),
                      kInvalidParameter},
        BadSelectCase{"SpeedGiven", with(block_descriptor_list(512), 2, 0x11), kInvalidParameter},
        BadSelectCase{"DescriptorLengthSeven", with(block_descriptor_list(512), 3, 7),
                      kInvalidParameter},
        BadSelectCase{"UnknownPage",
                      {0, 0, 0x10, 0, 0x02, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      kInvalidParameter},
        BadSelectCase{"CompressionPageTooShort", with(kCompressionOn, 5, 0x0A), kInvalidParameter},
        BadSelectCase{"UnknownAlgorithm", with(kCompressionOn, 11, 7), kInvalidParameter},
        // The compression page is fine; the bad descriptor before it must stop it too.
        BadSelectCase{"GoodPageAfterBadDescriptor",
                      concatenated(with(block_descriptor_list(512), 4, 0x33),
                                   Bytes(kCompressionOn.begin() + 4, kCompressionOn.end())),
                      kInvalidParameter},
        BadSelectCase{"BadPageAfterGoodDescriptor",
                      concatenated(block_descriptor_list(512), {0x02, 0x02, 0, 0}),
                      kInvalidParameter},
        BadSelectCase{"TwoPartitionMethods", partition_page_list(0x60, 1, 0, 10),
                      kInvalidParameter},
        BadSelectCase{"TwoAdditionalPartitions", partition_page_list(0x20, 2, 0, 10),
                      kInvalidParameter},
        BadSelectCase{"PartitionLargerThanCartridge", partition_page_list(0x20, 1, 0, 1000),
                      kInvalidParameter},
        BadSelectCase{"NoPartitionSizeGiven", partition_page_list(0x20, 1, 0, 0),
                      kInvalidParameter},
        BadSelectCase{"BothPartitionsTheRest", partition_page_list(0x20, 1, 0xFFFF, 0),
                      kInvalidParameter},
        BadSelectCase{"PartitionBelowTheLeast", partition_page_list(0x20, 1, 0xFFFF, 8),
                      kInvalidParameter},
        BadSelectCase{"RestBelowTheLeast", partition_page_list(0x20, 1, 0, 60), kInvalidParameter},
        BadSelectCase{"NumberOfBlocksOfAnotherCartridge", with(block_descriptor_list(512), 6, 0x20),
                      kInvalidParameter},
        BadSelectCase{"PartitionSizesInBytes", with(partition_page_list(0x20, 1, 0, 10), 8, 0x20),
                      kInvalidParameter},
        BadSelectCase{"ListShorterThanHeader", {0, 0}, {0x05, 0x1A, 0x00}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Byte 1 is 11h, the usual page format bit plus the request to save. The parameter list itself is
// good, so the refusal comes from the CDB, and its sense says so.
TEST_F(DriveTest, ModeSelectWithSaveIsRefused) {
    EXPECT_TRUE(
        command_out({0x15, 0x11, 0, 0, 12, 0}, block_descriptor_list(512)).is(kInvalidCdbField));
}

// A partition page the drive accepts, the number of partitions it must lead to and the size the
// page must then report for the second, 0 where there is none.
struct PartitionCase {
    const char* name;
    Bytes list;
    std::uint8_t count;
    std::uint64_t second_partition_megabytes;  // as the page reports it
};

class PartitioningTest : public DriveFixture,
                         public ::testing::WithParamInterface<PartitionCase> {};

// The block written first makes the re-formatting visible: afterwards partition 0 is empty and the
// tape is at its beginning. Status and mode page are both read, as they must agree on the new
// layout.
TEST_P(PartitioningTest, ReformatsTheCartridge) {
    write_block(1000, 1);
    const PartitionCase& c = GetParam();
    ASSERT_TRUE(command_out(mode_select_cdb(c.list.size()), c.list).good());
    EXPECT_EQ(drive->status().partition_count, c.count);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 0u) << "re-formatting erases the data";
    EXPECT_EQ(drive->status().position, 0u);
    const Bytes page = command_in(mode_sense(0x11, true, 16), 16).data;
    // The page counts additional partitions, so one partition is reported as 0.
    EXPECT_EQ(page[7], c.count - 1);
    EXPECT_EQ(std::uint64_t{page[14]} << 8 | page[15], c.second_partition_megabytes);
    std::uint64_t units = 0;
    // Partitions are made of whole capacity units. The sum shows that rounding the requested
    // megabytes neither loses a unit nor hands one out twice.
    for (std::uint8_t p = 0; p < c.count; ++p) units += drive->partition_status(p).capacity_units;
    EXPECT_EQ(units, kTestCapacity / kCapacityUnitBytes) << "the partitions fill the cartridge";
}

// The size marked as the rest may be either one: sizes 0 and 10 fix the second partition, sizes 20
// and 0 the first. With no additional partition requested the sizes have no effect, even if FFFFh
// was left in them, and the fixed method makes one partition although a size of 10 is given.
INSTANTIATE_TEST_SUITE_P(
    Methods, PartitioningTest,
    ::testing::Values(
        PartitionCase{"InitiatorSizeOfSecond", partition_page_list(0x20, 1, 0, 10), 2, 10},
        PartitionCase{"InitiatorSizeOfFirst", partition_page_list(0x20, 1, 20, 0), 2,
                      (kTestCapacity - 20 * 1'000'000) / 1'000'000},
        PartitionCase{"InitiatorOnePartition", partition_page_list(0x20, 0, 0, 0), 1, 0},
        // As st's `mt mkpartition 20` sends it: the rest as FFFFh.
        PartitionCase{"InitiatorRestAsAllOnes", partition_page_list(0x20, 1, 0xFFFF, 20), 2, 20},
        PartitionCase{"InitiatorOneWithSizesLeft", partition_page_list(0x20, 0, 0xFFFF, 0), 1, 0},
        PartitionCase{"SelectHalves", partition_page_list(0x40, 1, 0, 0), 2,
                      kTestCapacity / 2 / 1'000'000},
        PartitionCase{"FixedIsOnePartition", partition_page_list(0x80, 0, 0, 10), 1, 0}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A host may send the partition page back without choosing a method. This one even says zero
// additional partitions while the tape has two, and still the layout and the data must stay, since
// without a method bit nothing is re-formatted.
TEST_F(DriveTest, PartitionPageWithoutMethodChangesNothing) {
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x20, 1, 0, 10)).good());
    write_block(1000, 1);
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x00, 0, 0, 0)).good());
    EXPECT_EQ(drive->status().partition_count, 2u);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 1u);
}

// Re-formatting from the second partition into one used to record the new layout with the
// tape still in partition 1: a state the next opening refused as a damaged slot, after which
// the drive kept nothing it was told (a removed cartridge was back at the next opening).
TEST_F(DriveTest, ReformattingFromTheSecondPartitionRecordsAStateThatOpens) {
    // The sequence matters: two partitions, the tape moved into the second with data there, and
    // then the change to one. The drive has to leave partition 1 before it records a layout that
    // no longer has it.
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x20, 1, 0, 10)).good());
    ASSERT_TRUE(command(locate10(0, 1)).good());
    write_block(1000, 1);
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x20, 0, 0, 0)).good());
    EXPECT_EQ(drive->status().partition, 0u);

    reopen();
    EXPECT_FALSE(drive->health().any()) << "a healthy image is not reported damaged";
    EXPECT_EQ(drive->status().partition_count, 1u);
    // Removing the cartridge and opening once more shows that the drive can still save its state
    // after the re-formatting, not merely that it can read the image.
    ASSERT_TRUE(drive->remove_cartridge());
    reopen();
    EXPECT_FALSE(drive->status().cartridge_present) << "the removal was kept";
}

TEST_F(DriveTest, ReadBlockLimits) {
    const Answer answer = command_in({0x05, 0, 0, 0, 0, 0}, 6);
    ASSERT_TRUE(answer.good());
    // Bytes 1 to 3 give the longest block and bytes 4 and 5 the shortest. It is the same constant
    // that MODE SELECT holds block lengths against: one byte more is refused there.
    EXPECT_EQ(be24(answer.data, 1), kMaximumBlockLength);
    EXPECT_EQ(answer.data[4] << 8 | answer.data[5], 1);
}

// Byte 0 holds flags: 80h at the beginning of the partition, 40h near its end, 04h when the
// position is not known. The first answer is taken on an empty tape, the second after two blocks
// and a filemark.
TEST_F(DriveTest, ReadPositionReportsPartitionAndBlock) {
    Answer answer = command_in(kReadPosition, 20);
    ASSERT_TRUE(answer.good());
    ASSERT_EQ(answer.data.size(), 20u);
    EXPECT_EQ(answer.data[0] & 0x80, 0x80) << "beginning of partition";
    EXPECT_EQ(answer.data[0] & 0x04, 0) << "position known";
    write_block(100, 1);
    write_block(100, 2);
    write_marks(1);
    answer = command_in(kReadPosition, 20);
    EXPECT_EQ(answer.data[0] & 0xC0, 0);
    EXPECT_EQ(answer.data[1], 0);
    EXPECT_EQ(be32(answer.data, 4), 3u) << "blocks and filemarks both count";
    // The second number would differ from the first if objects waited in a buffer. Here both are
    // 3, so nothing is held back.
    EXPECT_EQ(be32(answer.data, 8), 3u);
}

// Every form of READ POSITION reports the same logical object number: the drive has one
// addressing scheme, so BT (service action 01h) asks for the same numbers.
struct PositionFormCase {
    // Where one form keeps its partition and object numbers, as offset and width in bytes. The
    // long form uses wider fields, and the test reads each of them by this description.
    const char* name;
    std::uint8_t action;
    std::size_t length;
    std::size_t partition_at, partition_width, object_at, object_width;
};

class ReadPositionFormTest : public DriveTest,
                             public ::testing::WithParamInterface<PositionFormCase> {};

// The tape is brought to a place where every number is different from zero: partition 1, object 4
// after D F F D, with two filemarks passed. A field that the drive forgot to fill, or filled from
// partition 0, would show.
TEST_P(ReadPositionFormTest, ReportsTheSameObjectAndPartition) {
    const PositionFormCase& c = GetParam();
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x20, 1, 0, 10)).good());
    ASSERT_TRUE(command(locate10(0, 1)).good());
    write_block(100, 1);
    write_marks(2);
    write_block(100, 2);
    // The allocation length of 64 is larger than any form, so the size of the answer is the form's
    // own length.
    const Answer answer = command_in({0x34, c.action, 0, 0, 0, 0, 0, 0, 64, 0}, 64);
    ASSERT_TRUE(answer.good()) << "sense " << int(answer.key()) << "/" << int(answer.asc());
    ASSERT_EQ(answer.data.size(), c.length);
    // Reads a big-endian field of up to eight bytes from the answer. The offsets must lie inside
    // it, which the length check just above ensures for the forms listed.
    const auto field = [&](std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = value << 8 | answer.data[at + i];
        return value;
    };
    EXPECT_EQ(answer.data[0] & 0xC4, 0) << "neither BOP, EOP nor unknown";
    EXPECT_EQ(field(c.partition_at, c.partition_width), 1u);
    EXPECT_EQ(field(c.object_at, c.object_width), 4u);
    if (c.action == 0x06) {
        EXPECT_EQ(field(16, 8), 2u) << "the logical file: two filemarks before";
    }
    if (c.action == 0x08) {
        // The extended form states its length without the first four bytes: 32 - 4 = 28.
        EXPECT_EQ(field(2, 2), 28u) << "additional length";
    }
}

// The two short forms have the same layout, but one case reads the object number at offset 4 and
// the other at offset 8, so between them both number fields are covered.
INSTANTIATE_TEST_SUITE_P(Forms, ReadPositionFormTest,
                         ::testing::Values(PositionFormCase{"Short", 0x00, 20, 1, 1, 4, 4},
                                           PositionFormCase{"ShortVendorSpecific", 0x01, 20, 1, 1,
                                                            8, 4},
                                           PositionFormCase{"Long", 0x06, 32, 4, 4, 8, 8},
                                           PositionFormCase{"Extended", 0x08, 32, 1, 1, 8, 8}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Unknown service actions must be refused and not answered in the short form, or a host would take
// the bytes for a form they are not in.
TEST_F(DriveTest, ReadPositionRefusesFormsItDoesNotKnow) {
    for (const std::uint8_t action : Bytes{0x02, 0x07, 0x09, 0x1F}) {
        EXPECT_TRUE(command_in({0x34, action, 0, 0, 0, 0, 0, 0, 0, 0}, 32).is(kInvalidCdbField))
            << "service action " << int(action);
    }
}

// Each partition counts its objects from 0, so the same number means different blocks. The seeds,
// 0 to 4 in partition 0 and 10 to 12 in partition 1, show which partition a block was read from.
TEST_F(DriveTest, LocateInBothPartitions) {
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x20, 1, 0, 10)).good());
    for (std::uint32_t i = 0; i < 5; ++i) write_block(100, i);
    ASSERT_TRUE(command(locate10(0, 1)).good());
    for (std::uint32_t i = 0; i < 3; ++i) write_block(100, 10 + i);

    ASSERT_TRUE(command(locate10(3, 0)).good());
    Answer position = command_in(kReadPosition, 20);
    EXPECT_EQ(position.data[1], 0);
    EXPECT_EQ(be32(position.data, 4), 3u);
    EXPECT_EQ(command_in(read6(100), 100).data, pattern(100, 3));

    ASSERT_TRUE(command(locate10(1, 1)).good());
    EXPECT_EQ(command_in(read6(100), 100).data, pattern(100, 11));
    ASSERT_TRUE(command(locate10(0)).good()) << "without CP the partition stays";
    EXPECT_EQ(drive->status().partition, 1u);
    EXPECT_EQ(command_in(read6(100), 100).data, pattern(100, 10));

    // Partition 1 has three blocks, so object 7 does not exist. The drive reports the end of data
    // and stays there, at 3, instead of returning to where it was.
    const Answer beyond = command(locate10(7, 1));
    EXPECT_TRUE(beyond.is(kEndOfData));
    EXPECT_EQ(drive->status().position, 3u) << "left at end of data";
    EXPECT_TRUE(command(locate10(0, 2)).is(kInvalidCdbField));
    // Byte 1 is 06h: 04h for BT and 02h for the change of partition. Bytes 3 to 6 are the object,
    // here 2, and byte 8 is partition 0.
    ASSERT_TRUE(command({0x2B, 0x06, 0, 0, 0, 0, 2, 0, 0, 0}).good()) << "BT: the same numbers";
    EXPECT_EQ(drive->status().partition, 0u);
    EXPECT_EQ(command_in(read6(100), 100).data, pattern(100, 2));
}

// Builds a LOCATE(16). `destination` tells what `identifier` counts: 0 objects, 1 files, 3 the end
// of data, where the number is not needed. Without a partition the change bit stays clear and the
// drive remains in the partition it is in; giving partition 0 is therefore not the same as giving
// none.
Bytes locate16(std::uint8_t destination, std::uint64_t identifier,
               std::optional<std::uint8_t> partition = std::nullopt) {
    Bytes cdb = {0x92, static_cast<std::uint8_t>(destination << 3 | (partition ? 0x02 : 0)),
                 0,    partition.value_or(0),
                 0,    0,
                 0,    0,
                 0,    0,
                 0,    0,
                 0,    0,
                 0,    0};
    // The identifier goes into bytes 4 to 11, filled from the low end: for 0102h byte 11 becomes
    // 02h and byte 10 becomes 01h.
    for (std::size_t i = 0; i < 8; ++i)
        cdb[11 - i] = static_cast<std::uint8_t>(identifier >> (8 * i));
    return cdb;
}

// LOCATE(16) to a logical object, to the beginning of a file (past its filemark), or to the
// end of data; past the end of data it stops there with BLANK CHECK.
struct Locate16Case {
    // `position` is checked whether or not sense is expected, since a failed LOCATE also has a
    // defined place to stop.
    const char* name;
    std::uint8_t destination;
    std::uint64_t identifier;
    std::optional<SenseCode> sense;  // none: GOOD
    std::uint64_t position;
};

class Locate16Test : public DriveTest, public ::testing::WithParamInterface<Locate16Case> {};

// The commands start at the end of data, position 8, where writing the files left the tape. A
// destination that is refused must leave it there.
TEST_P(Locate16Test, EndsWhereItsDestinationSays) {
    const Locate16Case& c = GetParam();
    write_three_files(2);  // D D F D D F D D
    const Answer answer = command(locate16(c.destination, c.identifier));
    if (c.sense) {
        EXPECT_TRUE(answer.is(*c.sense))
            << "sense " << int(answer.key()) << "/" << int(answer.asc());
    } else {
        EXPECT_TRUE(answer.good()) << "sense " << int(answer.key()) << "/" << int(answer.asc());
    }
    EXPECT_EQ(position(), c.position);
}

// Files are counted from 0 and begin behind their filemark: the marks are at 2 and 5, so the third
// file, number 2, begins at 6. File 3 would need a third mark. The largest 64-bit number must
// likewise run to the end of data, which fails if counting up to it overflows.
INSTANTIATE_TEST_SUITE_P(
    Destinations, Locate16Test,
    ::testing::Values(Locate16Case{"Object", 0, 4, std::nullopt, 4},
                      Locate16Case{"ObjectBeyondTheEnd", 0, 9, kEndOfData, 8},
                      Locate16Case{"FirstFile", 1, 0, std::nullopt, 0},
                      Locate16Case{"ThirdFile", 1, 2, std::nullopt, 6},
                      Locate16Case{"FileBeyondTheLast", 1, 3, kEndOfData, 8},
                      Locate16Case{"FileOfTheLargestNumber", 1, ~0ull, kEndOfData, 8},
                      Locate16Case{"EndOfData", 3, 0, std::nullopt, 8},
                      Locate16Case{"UnknownDestinationMovesNothing", 2, 0, kInvalidCdbField, 8}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// File numbers count within the chosen partition. Partition 1 holds D F D, so its file 1 begins at
// object 2, the block with seed 2, although the command is sent from partition 0.
TEST_F(DriveTest, Locate16ChangesPartition) {
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x20, 1, 0, 10)).good());
    ASSERT_TRUE(command(locate10(0, 1)).good());
    write_block(100, 1);
    write_marks(1);
    write_block(100, 2);
    ASSERT_TRUE(command(kRewind).good());
    ASSERT_TRUE(command(locate16(1, 1, 1)).good());
    EXPECT_EQ(drive->status().partition, 1u);
    EXPECT_EQ(command_in(read6(100), 100).data, pattern(100, 2));
    EXPECT_TRUE(command(locate16(0, 0, 2)).is(kInvalidCdbField));
}

// Going back to the start of the current partition is not enough: after a write in partition 1,
// REWIND must also change to partition 0.
TEST_F(DriveTest, RewindGoesToTheBeginningOfPartitionZero) {
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x20, 1, 0, 10)).good());
    ASSERT_TRUE(command(locate10(0, 1)).good());
    write_block(100, 1);
    ASSERT_TRUE(command(kRewind).good());
    EXPECT_EQ(drive->status().partition, 0u);
    EXPECT_EQ(drive->status().position, 0u);
}

// One SPACE command: where it starts, the code for what it counts (0 blocks, 1 filemarks, 3 to the
// end of data) and a signed count, negative for backward. The two bits and `information` are
// checked only when sense is expected.
struct SpaceCase {
    const char* name;
    std::uint64_t from;
    std::uint8_t code;
    std::int32_t count;
    std::optional<SenseCode> sense;
    bool filemark_bit;
    bool eom_bit;
    // The part of the count that was not done, with the sign of the direction kept: backward three
    // with one done leaves -2.
    std::int32_t information;
    std::uint64_t position;
};

class DriveSpaceTest : public DriveTest, public ::testing::WithParamInterface<SpaceCase> {};

// D D F D D F D D: positions 0 to 7, end of data at 8.
TEST_P(DriveSpaceTest, SenseAndPosition) {
    // The layout is written afresh for each case, then the tape is moved to the start of the case.
    // LOCATE to 8, the end of data itself, succeeds; it is a valid position.
    write_three_files(2);
    const SpaceCase& c = GetParam();
    ASSERT_TRUE(command(locate10(static_cast<std::uint32_t>(c.from))).good());
    const Answer answer = command(space6(c.code, c.count));
    if (c.sense) {
        EXPECT_TRUE(answer.is(*c.sense))
            << "sense " << int(answer.key()) << "/" << int(answer.ascq());
        EXPECT_EQ(answer.filemark(), c.filemark_bit);
        EXPECT_EQ(answer.end_of_medium(), c.eom_bit);
        EXPECT_TRUE(answer.information_valid());
        EXPECT_EQ(answer.information(), c.information);
    } else {
        EXPECT_TRUE(answer.good());
    }
    EXPECT_EQ(drive->status().position, c.position);
}

// BlocksIntoFilemark passes blocks 0 and 1, meets the mark at 2 and stops behind it at 3 with 5 -
// 2 = 3 left. Going backward the tape stops on the near side instead: from 4 by -3 it passes block
// 3, meets the mark and stops at 2 with -2 left. Spacing back over filemarks also ends before the
// mark, at 5 and not 6.
INSTANTIATE_TEST_SUITE_P(
    Moves, DriveSpaceTest,
    ::testing::Values(
        SpaceCase{"BlocksForward", 0, 0, 2, std::nullopt, false, false, 0, 2},
        SpaceCase{"BlocksIntoFilemark", 0, 0, 5, kFilemark, true, false, 3, 3},
        SpaceCase{"BlocksBackIntoFilemark", 4, 0, -3, kFilemark, true, false, -2, 2},
        SpaceCase{"BlocksBackToBeginning", 1, 0, -4, kBeginning, false, true, -3, 0},
        SpaceCase{"BlocksToEndOfData", 6, 0, 4, kEndOfData, false, false, 2, 8},
        SpaceCase{"FilemarksForward", 0, 1, 2, std::nullopt, false, false, 0, 6},
        SpaceCase{"FilemarksPastTheLast", 0, 1, 3, kEndOfData, false, false, 1, 8},
        SpaceCase{"FilemarksBackward", 8, 1, -1, std::nullopt, false, false, 0, 5},
        SpaceCase{"FilemarksBackToBeginning", 8, 1, -3, kBeginning, false, true, -1, 0},
        SpaceCase{"EndOfData", 1, 3, 0, std::nullopt, false, false, 0, 8},
        SpaceCase{"CountIs24BitTwosComplement", 8, 0, -1, std::nullopt, false, false, 0, 7}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Codes 4 and 2 must be refused as a CDB field and not treated as a move of zero, so that a host
// learns that the tape has not moved as it asked.
TEST_F(DriveTest, SpaceOverSetmarksIsNotServed) {
    EXPECT_TRUE(command(space6(4, 1)).is(kInvalidCdbField));
    EXPECT_TRUE(command(space6(2, 1)).is(kInvalidCdbField));
}

// The tape is D S D and is read twice, with setmark reporting off and then on. The setting changes
// how the same tape reads, not what is on it: off, the second read returns the second block; on,
// it stops at the mark.
TEST_F(DriveTest, SetmarksAreReportedOnlyWhenAskedFor) {
    write_block(100, 1);
    write_marks(1, true);
    write_block(100, 2);
    ASSERT_TRUE(command(kRewind).good());
    ASSERT_TRUE(command_in(read6(100), 100).good());
    const Answer passed = command_in(read6(100), 100);
    EXPECT_TRUE(passed.good()) << "unreported setmarks are passed over";
    EXPECT_EQ(passed.data, pattern(100, 2));

    Bytes configuration = command_in(mode_sense(0x10, true, 20), 20).data;
    configuration[0] = 0;
    configuration[2] = 0x10;
    configuration[12] |= 0x20;
    ASSERT_TRUE(command_out(mode_select_cdb(20), configuration).good());
    ASSERT_TRUE(command(kRewind).good());
    ASSERT_TRUE(command_in(read6(100), 100).good());
    const Answer reported = command_in(read6(100), 100);
    EXPECT_TRUE(reported.is(kSetmark));
    // A setmark sets the filemark bit too, so only the sense code tells the two apart. The
    // position is then 2, just behind the mark.
    EXPECT_TRUE(reported.filemark());
    EXPECT_EQ(position(), 2u);
}

// `transferred` is the smaller of the written and the requested length. `information` is requested
// less written: 500 - 300 = 200 for a short block, 300 - 500 = -200 for a long one.
struct ReadCase {
    const char* name;
    std::uint32_t written;
    std::uint32_t requested;
    bool suppress;
    std::size_t transferred;
    bool incorrect_length;
    std::int32_t information;
};

class VariableReadTest : public DriveTest, public ::testing::WithParamInterface<ReadCase> {};

// Suppression hides a block that is shorter than the request, as then nothing is lost. A longer
// block is reported even with it, since its rest was not delivered and the next read goes on with
// the following block.
TEST_P(VariableReadTest, LengthMismatchIsReportedWithItsResidue) {
    const ReadCase& c = GetParam();
    write_block(c.written, 5);
    // With a second block on the tape, a read that passed too much would end at 2 and not at 1.
    write_block(10, 6);
    ASSERT_TRUE(command(kRewind).good());
    const Answer answer = command_in(read6(c.requested, false, c.suppress), c.requested);
    EXPECT_EQ(answer.data.size(), c.transferred);
    const Bytes expected = pattern(c.written, 5);
    // Compares as many bytes as arrived, so for a block longer than the request it checks that its
    // beginning was delivered.
    EXPECT_TRUE(std::equal(answer.data.begin(), answer.data.end(), expected.begin()));
    if (c.incorrect_length) {
        EXPECT_TRUE(answer.is(kIncorrectLength));
        EXPECT_TRUE(answer.incorrect_length());
        EXPECT_EQ(answer.information(), c.information);
    } else {
        EXPECT_TRUE(answer.good());
    }
    EXPECT_EQ(position(), 1u) << "the block is passed whatever its length";
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, VariableReadTest,
    ::testing::Values(ReadCase{"Exact", 500, 500, false, 500, false, 0},
                      ReadCase{"BlockShorter", 300, 500, false, 300, true, 200},
                      ReadCase{"BlockShorterSuppressed", 300, 500, true, 300, false, 0},
                      ReadCase{"BlockLonger", 500, 300, false, 300, true, -200},
                      ReadCase{"BlockLongerNotSuppressed", 500, 300, true, 300, true, -200}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The two stops differ in their position. A filemark is passed, so a second read goes on behind
// it, while the end of data is not, so reading again gives the same answer. In both the
// information is the whole request, as nothing was read.
TEST_F(DriveTest, ReadStopsAtFilemarkAndEndOfData) {
    write_block(100, 1);
    write_marks(1);
    ASSERT_TRUE(command(kRewind).good());
    ASSERT_TRUE(command_in(read6(100), 100).good());
    const Answer mark = command_in(read6(100), 100);
    EXPECT_TRUE(mark.is(kFilemark));
    EXPECT_TRUE(mark.filemark());
    EXPECT_EQ(mark.information(), 100);
    EXPECT_TRUE(mark.data.empty());
    EXPECT_EQ(position(), 2u) << "after the filemark";
    const Answer end = command_in(read6(100), 100);
    EXPECT_TRUE(end.is(kEndOfData));
    EXPECT_EQ(end.information(), 100);
    EXPECT_EQ(position(), 2u);
}

// In fixed mode the transfer length of READ and WRITE counts blocks, and so does the information
// field: 6 - 4 = 2. The residual of the transfer is still in bytes, 2 * 256 = 512.
TEST_F(DriveTest, FixedModeReadsWholeBlocksAndCountsTheResidueInBlocks) {
    ASSERT_TRUE(command_out(mode_select_cdb(12, false), block_descriptor_list(256)).good());
    Bytes data = pattern(256 * 4, 1);
    ASSERT_TRUE(command_out(write6(4, true), data).good());
    write_marks(1);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 5u) << "four blocks and a filemark";
    ASSERT_TRUE(command(kRewind).good());
    const Answer answer = command_in(read6(6, true), 256 * 6);
    EXPECT_TRUE(answer.is(kFilemark));
    EXPECT_EQ(answer.information(), 2) << "six asked, four read";
    EXPECT_EQ(answer.data.size(), 256u * 4);
    EXPECT_EQ(answer.outcome.residual, 256u * 2);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), answer.data.begin()));
}

// One command writes 70,000 blocks of two bytes. Each must become an object of its own in the
// right order, even though the drive handles them in more than one batch.
TEST_F(DriveTest, FixedModeWriteOfManyBlocksKeepsEveryBlockInPlace) {
    constexpr std::uint32_t kBlocks = 70'000;  // more than one batch of the drive's
    ASSERT_TRUE(command_out(mode_select_cdb(12, false), block_descriptor_list(2)).good());
    const Bytes data = pattern(2 * kBlocks, 3);
    ASSERT_TRUE(command_out(write6(kBlocks, true), data).good());
    EXPECT_EQ(drive->partition_status(0).end_of_data, kBlocks);
    // The first and last block and the two on either side of 65,536, where an index kept in 16
    // bits would wrap or a batch might join wrongly.
    for (const std::uint32_t block : {0u, 65'535u, 65'536u, kBlocks - 1}) {
        ASSERT_TRUE(command(locate10(block)).good());
        const Answer answer = command_in(read6(1, true), 2);
        ASSERT_TRUE(answer.good());
        EXPECT_EQ(answer.data, Bytes(data.begin() + 2 * block, data.begin() + 2 * block + 2))
            << "block " << block;
    }
}

// The blocks are written in variable mode and then read as if all had 100 bytes. The first fits.
// The second has 300 bytes, so one of the two requested blocks counts as not read, none of its
// data is delivered, and yet the tape has passed it.
TEST_F(DriveTest, FixedModeReadOfAWrongLengthBlockIsIncorrectLength) {
    write_block(100, 1);
    write_block(300, 2);
    ASSERT_TRUE(command_out(mode_select_cdb(12, false), block_descriptor_list(100)).good());
    ASSERT_TRUE(command(kRewind).good());
    const Answer answer = command_in(read6(2, true), 200);
    EXPECT_TRUE(answer.incorrect_length());
    EXPECT_EQ(answer.information(), 1);
    EXPECT_EQ(answer.data.size(), 100u);
    EXPECT_EQ(position(), 2u);
}

// A new drive has block length 0, variable mode, in which a count of blocks has no meaning. Both
// commands are refused before any data is written.
TEST_F(DriveTest, FixedTransfersNeedFixedMode) {
    EXPECT_TRUE(command_out(write6(1, true), pattern(512, 1)).is(kInvalidCdbField));
    EXPECT_TRUE(command_in(read6(1, true), 512).is(kInvalidCdbField));
    EXPECT_EQ(drive->partition_status(0).end_of_data, 0u);
}

// Writing at object 3 drops everything from there on, so the count falls from 8 to 4. The
// superseded objects must also not come back when the image is read again.
TEST_F(DriveTest, WriteInMidPartitionIsTheNewEndOfData) {
    write_three_files(2);
    ASSERT_TRUE(command(locate10(3)).good());
    write_block(777, 42);
    const PartitionStatus status = drive->partition_status(0);
    EXPECT_EQ(status.end_of_data, 4u);
    // Data bytes count the two blocks left of the first file and the new one. The filemark between
    // them is not included.
    EXPECT_EQ(status.data_bytes, 2 * 1000u + 777);
    EXPECT_TRUE(command(space6(1, 2)).is(kEndOfData)) << "the later filemarks are gone";
    reopen();
    EXPECT_EQ(drive->partition_status(0).end_of_data, 4u) << "and stay gone";
    ASSERT_TRUE(command(locate10(3)).good());
    EXPECT_EQ(command_in(read6(777), 777).data, pattern(777, 42));
}

// Both forms of erase are held to the same result: objects 0 to 3 stay, the rest is gone, and the
// tape does not move.
TEST_F(DriveTest, EraseMakesThePositionTheEndOfData) {
    for (const Bytes& erase : {kEraseShort, kEraseLong}) {
        write_three_files(2);
        ASSERT_TRUE(command(locate10(4)).good());
        ASSERT_TRUE(command(erase).good());
        EXPECT_EQ(drive->partition_status(0).end_of_data, 4u);
        EXPECT_EQ(position(), 4u);
        reopen();
        EXPECT_EQ(drive->partition_status(0).end_of_data, 4u);
        // Lets the second round write its files from the beginning, over what the first round
        // left.
        ASSERT_TRUE(command(kRewind).good());
    }
}

TEST_F(DriveTest, WritesAtTheEndOfThePartition) {
    // A partition of the smallest size, 513 units: it warns from 4 MiB and 256 bytes (256
    // units and 256 bytes) before its end on.
    open({kMinimumPartitionBytes, {}, false, 0x81});
    const std::uint32_t block = static_cast<std::uint32_t>(kCapacityUnitBytes);
    // 513 - 256 - 1 = 256 blocks of one unit each. They leave 257 units free, more than the zone
    // of 256 units and 256 bytes, so none of them may warn. The next block leaves 256 units, which
    // is inside the zone, and is the first to warn.
    const std::uint64_t before_zone = kMinimumPartitionUnits - 256 - 1;
    for (std::uint64_t i = 0; i < before_zone; ++i) write_block(block, 1);
    const Answer warning = command_out(write6(block), pattern(block, 2));
    EXPECT_TRUE(warning.is(kEarlyWarning)) << "written, with early warning";
    EXPECT_TRUE(warning.end_of_medium());
    EXPECT_EQ(warning.information(), 0);
    EXPECT_EQ(drive->partition_status(0).end_of_data, before_zone + 1);
    EXPECT_EQ(command_in(kReadPosition, 20).data[0] & 0x40, 0x40) << "EOP in READ POSITION";

    // The warning does not stop writing: the remaining 256 units can all be filled, with the same
    // warning on each block.
    for (std::uint64_t i = before_zone + 1; i < kMinimumPartitionUnits; ++i) {
        ASSERT_TRUE(command_out(write6(block), pattern(block, 3)).is(kEarlyWarning));
    }
    // The partition is now completely full, so the block is refused as a whole. The information
    // field gives its full length, 100, and the end of data does not move.
    const Answer overflow = command_out(write6(100), pattern(100, 3));
    EXPECT_TRUE(overflow.is(kOverflow));
    EXPECT_TRUE(overflow.end_of_medium());
    EXPECT_EQ(overflow.information(), 100);
    EXPECT_EQ(drive->partition_status(0).end_of_data, kMinimumPartitionUnits) << "nothing written";
    EXPECT_EQ(be24(sense_data(), 23), 0u);
}

// What a writer still sends after the warning fits at every size a partition is made: the
// block that met the warning began one byte before the zone, then three blocks of the
// largest length and eight filemarks follow, each with the warning and none refused.
class EarlyWarningZoneTest : public DriveTest,
                             public ::testing::WithParamInterface<std::uint64_t> {};

// The tape is filled to one byte before the zone, then the worst that may still come is written.
// Because the capacity is cut to whole units, 12,000,000 bytes become 732 units, 11,993,088 bytes.
TEST_P(EarlyWarningZoneTest, HoldsTheLargestBlocksAndTheClosingMarks) {
    const std::uint64_t capacity = GetParam() / kCapacityUnitBytes * kCapacityUnitBytes;
    open({capacity, {}, false, 0x81});
    constexpr std::uint32_t kLargest = kMaximumBlockLength;
    const Bytes largest = pattern(kLargest, 1);
    const std::uint64_t before_zone = capacity - early_warning_zone(capacity) - 1;
    std::uint64_t used = 0;
    // The largest blocks go first as long as they end at or before the target, and the block after
    // the loop makes up the difference. Every one of them must end without a warning, which also
    // shows that the zone does not begin too early.
    for (; used + kLargest <= before_zone; used += kLargest) {
        ASSERT_TRUE(command_out(write6(kLargest), largest).good()) << "at " << used;
    }
    if (used < before_zone) {
        const auto rest = static_cast<std::uint32_t>(before_zone - used);
        ASSERT_TRUE(command_out(write6(rest), pattern(rest, 2)).good());
    }
    ASSERT_TRUE(command_out(write6(kLargest), largest).is(kEarlyWarning)) << "the warning";
    for (int i = 0; i < 3; ++i) {
        const Answer after = command_out(write6(kLargest), largest);
        EXPECT_TRUE(after.is(kEarlyWarning)) << "largest block " << i << " after the warning";
    }
    EXPECT_TRUE(command(write_filemarks6(8)).is(kEarlyWarning)) << "the marks that close files";
}

INSTANTIATE_TEST_SUITE_P(Capacities, EarlyWarningZoneTest,
                         ::testing::Values(kMinimumPartitionBytes, 12'000'000, 20ull << 20,
                                           210'000'000, 300ull << 20));

// The cartridge holds 4 units and the command brings 6 blocks of one unit. In fixed mode a write
// may succeed in part: four blocks stay on the tape and the information field counts the two that
// did not fit, so the host knows where to go on.
TEST_F(DriveTest, FixedWritePastTheEndWritesWhatFits) {
    open({4 * kCapacityUnitBytes, {}, false, 0x81});
    ASSERT_TRUE(command_out(mode_select_cdb(12, false), block_descriptor_list(16384)).good());
    const Answer answer = command_out(write6(6, true), pattern(6 * 16384, 1));
    EXPECT_TRUE(answer.is(kOverflow));
    EXPECT_EQ(answer.information(), 2);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 4u);
}

// A write that the image file cannot take (past the process's file size limit) fails as a
// write error and leaves nothing of itself: what was written before it reads back, and so does
// the next write, before and after reopening. Small blocks go to the image in one piece with
// their headers, larger ones in pieces of their own.
struct FailedWriteCase {
    // `block_length` is the drive's block length in fixed mode and the length of the one block in
    // variable mode, where `blocks_per_command` is not used.
    const char* name;
    std::uint32_t block_length;
    bool fixed;
    std::uint32_t blocks_per_command;  // in fixed mode
};

// Makes writes to the image fail by lowering the size limit for files of this process. The limit
// holds for every file the process writes, so it is lowered around a single command and lifted
// before anything else happens.
class FailedWriteTest : public DriveTest, public ::testing::WithParamInterface<FailedWriteCase> {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit_), 0);
        // Going past the limit raises SIGXFSZ, which by default ends the process. With the signal
        // ignored the write call returns an error instead, and that error is what the drive has to
        // handle.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    // Puts the saved limit back even if a test ended before lift_limit(), so the following tests
    // are not affected. The signal handler is restored after it.
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &limit_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    void limit_file_size(std::uint64_t bytes) const {
        // Only the soft limit is lowered. The hard one must stay, as a process without privileges
        // cannot raise it again, and lift_limit() would fail.
        const rlimit limited{static_cast<rlim_t>(bytes), limit_.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    void lift_limit() const { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit_), 0); }

    // Bytes in one command: 65,536 for the variable case, 512 * 512 = 262,144 and 512 * 4096 =
    // 2,097,152 for the fixed ones. The data and the room for reading it back both have this size.
    std::size_t command_bytes() const {
        const FailedWriteCase& c = GetParam();
        return c.fixed ? std::size_t{c.block_length} * c.blocks_per_command : c.block_length;
    }
    // The length in the CDB counts blocks in fixed mode and bytes in variable mode; read_cdb()
    // makes the same choice, so what one command wrote one command reads back.
    Bytes write_cdb() const {
        const FailedWriteCase& c = GetParam();
        return c.fixed ? write6(c.blocks_per_command, true) : write6(c.block_length);
    }
    Bytes read_cdb() const {
        const FailedWriteCase& c = GetParam();
        return c.fixed ? read6(c.blocks_per_command, true) : read6(c.block_length);
    }
    // Reads from the beginning: `expected` command by command, then the end of data.
    void expect_tape(const std::vector<Bytes>& expected) {
        // Starts from the beginning and leaves the tape at the end of data.
        ASSERT_TRUE(command(kRewind).good());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const Answer answer = command_in(read_cdb(), command_bytes());
            ASSERT_TRUE(answer.good()) << "command " << i;
            // Compared inside EXPECT_TRUE, so that a mismatch prints the number of the command and
            // not up to 2 MiB of data.
            EXPECT_TRUE(answer.data == expected[i]) << "command " << i;
        }
        // A remainder of the failed write would follow the expected blocks and turn up here
        // instead of the end of data.
        EXPECT_TRUE(command_in(read_cdb(), command_bytes()).is(kEndOfData));
    }

private:
    rlimit limit_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

// Three writes with three patterns: 1 succeeds, 2 fails, 3 takes its place. Since the patterns
// differ, anything left of the failed write could not pass for the data around it.
TEST_P(FailedWriteTest, LeavesNothingOfItselfAndTheNextWriteReadsBack) {
    if (GetParam().fixed) {
        ASSERT_TRUE(
            command_out(mode_select_cdb(12, false), block_descriptor_list(GetParam().block_length))
                .good());
    }
    const Bytes first = pattern(command_bytes(), 1);
    const Bytes next = pattern(command_bytes(), 3);
    ASSERT_TRUE(command_out(write_cdb(), first).good());
    const std::uint64_t size = std::filesystem::file_size(image);
    const std::uint64_t position_before = position();

    // The limit lies half a command beyond the present end of the file, so some of the write can
    // reach the image before it fails. The drive must then cut the file back to its old size, not
    // merely report the error.
    limit_file_size(size + command_bytes() / 2);
    const Answer failed = command_out(write_cdb(), pattern(command_bytes(), 2));
    lift_limit();
    EXPECT_TRUE(failed.is(kWriteError));
    EXPECT_EQ(std::filesystem::file_size(image), size) << "what the failed write left is cut";
    EXPECT_EQ(position(), position_before);

    // This write begins where the failed one did. It would read back wrongly if the drive's idea
    // of the end of the image had moved with the failed write.
    ASSERT_TRUE(command_out(write_cdb(), next).good());
    expect_tape({first, next});
    // Reading again after reopening checks what is in the image and not what the drive remembers.
    // The fixed cases also depend on the block length being kept, because a fixed read is refused
    // in variable mode.
    reopen();
    expect_tape({first, next});
}

INSTANTIATE_TEST_SUITE_P(Blocks, FailedWriteTest,
                         ::testing::Values(FailedWriteCase{"Variable64KiB", 64 * 1024, false, 1},
                                           FailedWriteCase{"Fixed512", 512, true, 512},
                                           FailedWriteCase{"Fixed512AcrossStagedWrites", 512, true,
                                                           4096}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Marks take capacity as data does, on a cartridge of one capacity unit.
constexpr auto kMarksThatFit = static_cast<std::uint32_t>(kCapacityUnitBytes / kMarkCapacityBytes);
// The most marks that stay short of the early-warning zone: its second half, as the
// cartridge is smaller than any that is made now.
constexpr auto kMarksBeforeWarning =
    static_cast<std::uint32_t>((kCapacityUnitBytes / 2 - 1) / kMarkCapacityBytes);
// The largest number that fits the 24-bit count of WRITE FILEMARKS(6), 16,777,215.
constexpr std::uint32_t kLargestMarkCount = 0xFFFFFF;

// What is on the tape first, the command, and how it must end. `information` is what the command
// could not write, in marks or in bytes according to the command, and `end_of_data` counts blocks
// and marks together.
struct MarkCapacityCase {
    const char* name;
    std::uint32_t block_before;  // length of a block written first; 0: none
    std::uint32_t marks_before;
    Bytes cdb;
    std::optional<SenseCode> sense;  // none: GOOD
    std::int32_t information;
    std::uint64_t end_of_data;
};

class MarkCapacityTest : public DriveTest,
                         public ::testing::WithParamInterface<MarkCapacityCase> {};

// A command with too many marks must write those that fit and report the others, as a fixed-mode
// write does with blocks. It must not write all of them, nor refuse them all.
TEST_P(MarkCapacityTest, MarksFillThePartitionAsDataDoes) {
    const MarkCapacityCase& c = GetParam();
    open({kCapacityUnitBytes, {}, false, 0x81});
    if (c.block_before > 0) {
        // The block used here leaves room for two marks, far inside the warning zone, so the
        // warning is expected and not a failure of the setup.
        ASSERT_TRUE(
            command_out(write6(c.block_before), pattern(c.block_before, 1)).is(kEarlyWarning));
    }
    if (c.marks_before > 0) {
        const Answer marks = command(write_filemarks6(c.marks_before));
        ASSERT_TRUE(marks.good() || marks.is(kEarlyWarning));
    }
    // WRITE(6), 0Ah, is the one command in the table with data. Its length is taken from bytes 2
    // to 4 of the CDB, so the two cannot disagree.
    const Bytes data = c.cdb[0] == 0x0A ? pattern(be24(c.cdb, 2), 2) : Bytes{};
    const Answer answer = data.empty() ? command(c.cdb) : command_out(c.cdb, data);
    if (c.sense) {
        EXPECT_TRUE(answer.is(*c.sense)) << "sense key " << int(answer.key());
        EXPECT_TRUE(answer.end_of_medium());
        EXPECT_EQ(answer.information(), c.information);
    } else {
        EXPECT_TRUE(answer.good()) << "sense key " << int(answer.key());
    }
    const PartitionStatus status = drive->partition_status(0);
    EXPECT_EQ(status.end_of_data, c.end_of_data);
    EXPECT_EQ(position(), c.end_of_data);
    EXPECT_LE(status.used_bytes, kCapacityUnitBytes);
    // A count of more than sixteen million must not make the image grow to match: the file has to
    // stay below four units, 65,536 bytes.
    EXPECT_LT(std::filesystem::file_size(image), 4 * kCapacityUnitBytes)
        << "the image holds no more than the cartridge";
    reopen();
    EXPECT_EQ(drive->partition_status(0).end_of_data, c.end_of_data);
}

// AfterDataWhatIsLeft: the block takes all but the room of two marks, three are asked, two fit and
// one is reported, which makes 1 + 2 = 3 objects. ImmediateToo asks for seven more than fit and
// gets 7 back, so the immediate bit does not hide the overflow. The two warning cases share one
// boundary: the last count without a warning, then one more mark.
INSTANTIATE_TEST_SUITE_P(
    Marks, MarkCapacityTest,
    ::testing::Values(
        MarkCapacityCase{"LargestCountWritesWhatFits", 0, 0, write_filemarks6(kLargestMarkCount),
                         kOverflow, static_cast<std::int32_t>(kLargestMarkCount - kMarksThatFit),
                         kMarksThatFit},
        MarkCapacityCase{"SetmarksToo", 0, 0, write_filemarks6(kLargestMarkCount, true), kOverflow,
                         static_cast<std::int32_t>(kLargestMarkCount - kMarksThatFit),
                         kMarksThatFit},
        MarkCapacityCase{"ImmediateToo", 0, 0, write_filemarks6(kMarksThatFit + 7, false, true),
                         kOverflow, 7, kMarksThatFit},
        MarkCapacityCase{"UpToTheEarlyWarning", 0, 0, write_filemarks6(kMarksBeforeWarning),
                         std::nullopt, 0, kMarksBeforeWarning},
        MarkCapacityCase{"IntoTheEarlyWarning", 0, kMarksBeforeWarning, write_filemarks6(1),
                         kEarlyWarning, 0, kMarksBeforeWarning + 1},
        MarkCapacityCase{"AfterDataWhatIsLeft",
                         static_cast<std::uint32_t>(kCapacityUnitBytes - 2 * kMarkCapacityBytes), 0,
                         write_filemarks6(3), kOverflow, 1, 3},
        MarkCapacityCase{"DataAfterAPartitionFullOfMarks", 0, kMarksThatFit, write6(1), kOverflow,
                         1, kMarksThatFit}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Remaining capacity is given in whole units, rounded down. Marks that fill a unit but for one
// already cost the whole unit, the last mark that fills it costs no more, and the following block
// of one unit takes the second.
TEST_F(DriveTest, MarksCountAgainstTheRemainingCapacity) {
    const std::uint32_t units = kTestCapacity / kCapacityUnitBytes;
    write_marks(kMarksThatFit - 1);
    EXPECT_EQ(be24(sense_data(), 23), units - 1) << "a unit is no longer whole";
    write_marks(1, true);
    EXPECT_EQ(be24(sense_data(), 23), units - 1);
    write_block(kCapacityUnitBytes, 1);
    EXPECT_EQ(be24(sense_data(), 23), units - 2);
    const PartitionStatus status = drive->partition_status(0);
    EXPECT_EQ(status.remaining_units, units - 2);
    EXPECT_EQ(status.used_bytes, 2 * kCapacityUnitBytes);
    // `used_bytes` includes the room of the marks and `data_bytes` does not: two units used, one
    // of them data.
    EXPECT_EQ(status.data_bytes, kCapacityUnitBytes);
    reopen();
    EXPECT_EQ(be24(sense_data(), 23), units - 2);
    Answer descriptor = command_in(mode_sense(0, false), 12);
    EXPECT_EQ(be24(descriptor.data, 5), units) << "the cartridge's capacity is unchanged";
}

// Writing in the middle first gives back the room of everything behind the position. The tape is
// full, but from 20 marks before the end 20 of the 25 fit and 5 are reported. A drive that counted
// the old marks as still there would write none.
TEST_F(DriveTest, MarksInMidPartitionHaveTheRoomOfWhatTheySupersede) {
    open({kCapacityUnitBytes, {}, false, 0x81});
    ASSERT_TRUE(command(write_filemarks6(kMarksThatFit)).is(kEarlyWarning));
    ASSERT_TRUE(command(locate10(kMarksThatFit - 20)).good());
    const Answer answer = command(write_filemarks6(25));
    EXPECT_TRUE(answer.is(kOverflow));
    EXPECT_EQ(answer.information(), 5);
    EXPECT_EQ(drive->partition_status(0).end_of_data, kMarksThatFit);
    // The early-warning flag follows the position, so it shows after a mere LOCATE into the zone,
    // without a write.
    ASSERT_TRUE(command(locate10(kMarksThatFit - 1)).good());
    EXPECT_TRUE(command_in(kReadPosition, 20).data[0] & 0x40) << "EOP in READ POSITION";
}

// Unloading leaves the cartridge in the drive but not ready; LOAD brings it back at position 0.
// Loading and inserting both leave a medium-changed attention that one command reports and clears,
// so each is followed by a failing and then a passing TEST UNIT READY.
TEST_F(DriveTest, LoadUnloadAndRemoval) {
    write_block(100, 1);
    ASSERT_TRUE(command(kUnload).good());
    EXPECT_TRUE(command(test_unit_ready_cdb()).is(kNotPresent));
    ASSERT_TRUE(command(kLoad).good());
    EXPECT_TRUE(command(test_unit_ready_cdb()).is(kMediumChanged));
    EXPECT_TRUE(command(test_unit_ready_cdb()).good());
    EXPECT_EQ(position(), 0u);

    ASSERT_TRUE(command(kPrevent).good());
    // While removal is prevented, both ways out are blocked: the UNLOAD command with its own
    // sense, and taking the cartridge out by hand. ALLOW opens the second again.
    EXPECT_TRUE(command(kUnload).is({0x05, 0x53, 0x02}));
    EXPECT_FALSE(drive->remove_cartridge());
    ASSERT_TRUE(command(kAllow).good());
    ASSERT_TRUE(drive->remove_cartridge());
    // LOAD cannot help when the cartridge is gone and not just unloaded; it has to be inserted
    // first.
    EXPECT_TRUE(command(kLoad).is(kNotPresent));
    ASSERT_TRUE(drive->insert_cartridge());
    EXPECT_TRUE(command(test_unit_ready_cdb()).is(kMediumChanged));
    EXPECT_TRUE(command(test_unit_ready_cdb()).good());
    EXPECT_EQ(drive->partition_status(0).end_of_data, 1u);
    EXPECT_TRUE(command({0x1E, 0, 0, 0, 2, 0}).is(kInvalidCdbField));
    EXPECT_TRUE(command({0x1B, 0, 0, 0, 0x08, 0}).is(kInvalidCdbField)) << "hold";
}

// The optional number says how many commands pass before the fault: with 1, TEST UNIT READY
// succeeds and the write after it fails. Without a number the very next command is hit. The fault
// comes instead of the command, so the end of data stays at 0.
TEST_F(DriveTest, InjectedFaultsFailTheChosenCommandWithoutRunningIt) {
    drive->fail_command(kOperatorMediumRemovalRequest, 1);
    EXPECT_TRUE(command(test_unit_ready_cdb()).good());
    const Answer aborted = command_out(write6(100), pattern(100, 1));
    EXPECT_TRUE(aborted.is(kOperatorMediumRemovalRequest));
    EXPECT_EQ(drive->partition_status(0).end_of_data, 0u);
    EXPECT_TRUE(command(test_unit_ready_cdb()).good()) << "only one command fails";

    drive->fail_command(kInternalTargetFailure);
    EXPECT_TRUE(command(kRewind).is(kInternalTargetFailure));

    // A timeout differs from a fault with sense: there is no answer from the drive, just the
    // transport result. The write has not run here either, and the drive serves the next command
    // as usual.
    drive->time_out_command();
    const Answer lost = command_out(write6(100), pattern(100, 1));
    EXPECT_EQ(lost.outcome.transport, TransportResult::Timeout);
    EXPECT_EQ(drive->partition_status(0).end_of_data, 0u);
    EXPECT_TRUE(command(test_unit_ready_cdb()).good());
}

// A count of 0 succeeds and adds no object. Three marks then make four objects, D F F F, and the
// immediate bit changes nothing in the count. Spacing back over two marks from 4 ends before the
// second of them, at 2.
TEST_F(DriveTest, WriteFilemarksCountsAndZeroOnlySyncs) {
    write_block(100, 1);
    ASSERT_TRUE(command(write_filemarks6(0)).good());
    EXPECT_EQ(drive->partition_status(0).end_of_data, 1u);
    ASSERT_TRUE(command(write_filemarks6(3, false, true)).good());
    EXPECT_EQ(drive->partition_status(0).end_of_data, 4u);
    EXPECT_EQ(position(), 4u);
    ASSERT_TRUE(command(space6(1, -2)).good());
    EXPECT_EQ(position(), 2u);
}

// MODE SELECT takes back what MODE SENSE reported, as st sends it: the sensed header (mode
// data length, medium type and write protection cleared), block descriptor and page (its PS
// bit cleared), in both the 6-byte and the 10-byte forms.
struct TakeBackCase {
    // `page` 0 stands for a list that has just the header and the descriptor. `ten` chooses the
    // 10-byte commands, whose header has 8 bytes instead of 4.
    const char* name;
    std::uint8_t page;
    bool ten;
};

class ModeSelectTakeBackTest : public DriveTest,
                               public ::testing::WithParamInterface<TakeBackCase> {};

// The block length is set to 512 first, so that the descriptor sent back carries a value other
// than the default and losing it would show in the status.
TEST_P(ModeSelectTakeBackTest, TheSensedDataIsTakenBackUnchanged) {
    const TakeBackCase& c = GetParam();
    ASSERT_TRUE(command_out(mode_select_cdb(12, false), block_descriptor_list(512)).good());
    const Bytes sense_cdb =
        c.ten ? Bytes{0x5A, 0, c.page, 0, 0, 0, 0, 0, 255, 0} : mode_sense(c.page, false);
    Bytes sensed = command_in(sense_cdb, 255).data;
    const std::size_t header = c.ten ? 8 : 4;
    ASSERT_GE(sensed.size(), header + 8);
    // The number of blocks lies behind the density byte of the descriptor. It is not zero, and the
    // drive must accept it as long as it is its own cartridge's size; another size is refused.
    EXPECT_NE(be24(sensed, header + 1), 0u) << "the descriptor reports the cartridge's size";
    // The bytes cleared are the mode data length and the medium type: 1 + 1 in the 6-byte form, 2
    // + 1 in the 10-byte form.
    std::fill(sensed.begin(), sensed.begin() + (c.ten ? 3 : 2), 0);
    if (c.page != 0) sensed.at(header + 8) &= 0x3F;
    const DriveStatus before = drive->status();
    const Bytes select_cdb =
        c.ten ? Bytes{0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(sensed.size()), 0}
              : mode_select_cdb(sensed.size());
    const Answer taken = command_out(select_cdb, sensed);
    EXPECT_TRUE(taken.good()) << "sense " << int(taken.key()) << "/" << int(taken.asc());
    EXPECT_EQ(drive->status().block_length, before.block_length);
    EXPECT_EQ(drive->status().compression, before.compression);
    EXPECT_EQ(drive->status().partition_count, before.partition_count);

    // As `mt compression 1` sends it: the sensed compression page with DCE set.
    if (c.page == 0x0F) {
        // Byte 2 of the page, behind header and descriptor: offset 14 in the 6-byte form and 18 in
        // the 10-byte form. The same list was accepted a moment ago, so the one new bit is what
        // switches compression on.
        sensed.at(header + 8 + 2) |= 0x80;
        ASSERT_TRUE(command_out(select_cdb, sensed).good());
        EXPECT_TRUE(drive->status().compression);
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, ModeSelectTakeBackTest,
                         ::testing::Values(TakeBackCase{"Compression", 0x0F, false},
                                           TakeBackCase{"Configuration", 0x10, false},
                                           TakeBackCase{"Partition", 0x11, false},
                                           TakeBackCase{"HeaderAndDescriptor", 0x00, false},
                                           TakeBackCase{"CompressionTen", 0x0F, true},
                                           TakeBackCase{"PartitionTen", 0x11, true}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The two forms differ in the header alone, 8 bytes against 4, so the longer answer has 4 bytes
// more and everything behind the headers must be equal. Here the length field has two bytes and
// counts neither of them.
TEST_F(DriveTest, ModeSenseTenCarriesWhatSixCarries) {
    for (const std::uint8_t page : Bytes{0x00, 0x0F, 0x10, 0x11, 0x3F}) {
        const Bytes six = command_in(mode_sense(page, false), 255).data;
        const Answer ten = command_in({0x5A, 0, page, 0, 0, 0, 0, 0, 255, 0}, 255);
        ASSERT_TRUE(ten.good());
        ASSERT_EQ(ten.data.size(), six.size() + 4) << "page " << int(page);
        EXPECT_EQ((ten.data[0] << 8 | ten.data[1]), ten.data.size() - 2);
        EXPECT_EQ(ten.data[2], six[1]) << "medium type";
        EXPECT_EQ(ten.data[3], six[2]) << "device-specific";
        EXPECT_EQ((ten.data[6] << 8 | ten.data[7]), six[3]) << "descriptor length";
        EXPECT_TRUE(std::equal(six.begin() + 4, six.end(), ten.data.begin() + 8));
    }
    // Subpage FFh with page 3Fh asks for everything and is allowed although the drive has no
    // subpages; a particular subpage is refused. The allocation length of 10 cuts the answer in
    // the middle of the first page.
    const Answer cut = command_in({0x5A, 0x08, 0x3F, 0xFF, 0, 0, 0, 0, 10, 0}, 255);
    EXPECT_TRUE(cut.good()) << "all pages and subpages";
    EXPECT_EQ(cut.data.size(), 10u);
    EXPECT_TRUE(command_in({0x5A, 0, 0x10, 0x01, 0, 0, 0, 0, 255, 0}, 255).is(kInvalidCdbField))
        << "no subpages";
    EXPECT_TRUE(
        command_out({0x55, 0x10, 0, 0, 0, 0, 0, 0, 12, 0}, {0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0})
            .is(kInvalidParameter))
        << "a 6-byte header in a MODE SELECT(10)";
}

// The serial number appears in two pages, alone in 80h and as the end of the identification in
// 83h, and both must agree. Hosts recognise a drive by it, so it has to survive a restart and
// differ between drives.
TEST_F(DriveTest, InquiryPagesIdentifyTheDriveWithAStableSerialNumber) {
    const Answer list = command_in({0x12, 1, 0x00, 0, 255, 0}, 255);
    ASSERT_TRUE(list.good());
    EXPECT_EQ(list.data, (Bytes{0x01, 0x00, 0, 3, 0x00, 0x80, 0x83}));

    const Answer serial = command_in({0x12, 1, 0x80, 0, 255, 0}, 255);
    ASSERT_TRUE(serial.good());
    ASSERT_EQ(serial.data.size(), 4u + 12u);
    EXPECT_EQ(serial.data[1], 0x80);
    EXPECT_EQ(serial.data[3], 12);
    const std::string number(serial.data.begin() + 4, serial.data.end());
    EXPECT_EQ(number.find_first_not_of("0123456789ABCDEF"), std::string::npos) << number;

    const Answer identification = command_in({0x12, 1, 0x83, 0, 255, 0}, 255);
    ASSERT_TRUE(identification.good());
    const Bytes& id = identification.data;
    // Page header 4, descriptor header 4, then vendor 8, product 16 and serial number 12, 44 bytes
    // in all. The page length is therefore 40, and the descriptor's own length is 8 + 16 + 12 =
    // 36.
    ASSERT_EQ(id.size(), 4u + 4u + 8u + 16u + 12u);
    EXPECT_EQ((id[2] << 8 | id[3]), id.size() - 4);
    EXPECT_EQ(id[4] & 0x0F, 0x02) << "ASCII";
    EXPECT_EQ(id[5], 0x01) << "T10 vendor identification of the logical unit";
    EXPECT_EQ(id[7], 36);
    EXPECT_EQ(std::string(id.begin() + 8, id.end()), "KAVRO   ZRT-2400        " + number);

    EXPECT_TRUE(command_in({0x12, 1, 0xB0, 0, 255, 0}, 255).is(kInvalidCdbField));
    // INQUIRY is answered in spite of the pending power-on attention, so nothing has to clear it
    // first.
    reopen({.power_on = true});
    const Bytes again = command_in({0x12, 1, 0x80, 0, 255, 0}, 255).data;
    EXPECT_EQ(std::string(again.begin() + 4, again.end()), number)
        << "the same after a power cycle";
    // A newly made image stands for another drive and must not share the number, although its
    // settings are the same as before.
    open({kTestCapacity, {}, false, 0x81});
    const Bytes other = command_in({0x12, 1, 0x80, 0, 255, 0}, 255).data;
    EXPECT_NE(std::string(other.begin() + 4, other.end()), number) << "another drive";
}

// Each command REPORT SUPPORTED OPERATION CODES lists is served: sent with its CDB length
// and service action it is never an invalid operation code, and its usage data asked alone
// begins with its operation code.
TEST_F(DriveTest, ReportedOperationCodesAreTheOnesServed) {
    // Option 0 asks for the whole list. It begins with a 4-byte length that does not count itself,
    // followed by entries of 8 bytes.
    const Answer all = command_in({0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 4096);
    ASSERT_TRUE(all.good());
    const std::size_t length = be32(all.data, 0);
    ASSERT_EQ(length + 4, all.data.size());
    ASSERT_EQ(length % 8, 0u);
    std::set<std::uint8_t> listed;
    // In each entry byte 0 is the operation code, bytes 2 and 3 the service action, bit 0 of byte
    // 5 tells whether the action is valid, and bytes 6 and 7 give the CDB length.
    for (std::size_t at = 4; at < all.data.size(); at += 8) {
        const std::uint8_t operation = all.data[at];
        const bool has_action = (all.data[at + 5] & 0x01) != 0;
        const std::uint16_t action =
            static_cast<std::uint16_t>(all.data[at + 2] << 8 | all.data[at + 3]);
        const std::size_t cdb_length =
            static_cast<std::size_t>(all.data[at + 6] << 8 | all.data[at + 7]);
        listed.insert(operation);
        // Zeros apart from the operation code and the action. The command may well fail for some
        // other reason, or change the drive's state; the check below excludes nothing but the
        // answer for an unknown operation.
        Bytes cdb(cdb_length, 0);
        cdb[0] = operation;
        if (has_action) cdb[1] = static_cast<std::uint8_t>(action);
        // The commands listed here take data from the host. They are sent with none, while all
        // others are given room for 64 bytes.
        const bool out = operation == 0x0A || operation == 0x15 || operation == 0x55;
        const Answer sent =
            send(*drive, cdb, out ? DataDirection::Out : DataDirection::In, Bytes(out ? 0 : 64));
        EXPECT_FALSE(sent.is(kInvalidOperation)) << "operation " << int(operation);

        // Option 2 asks about an operation together with its service action, option 1 about an
        // operation that has none. The drive refuses the wrong choice, as the end of this test
        // shows, so it must follow the entry.
        const std::uint8_t option = has_action ? 0x02 : 0x01;
        const Answer one =
            command_in({0xA3, 0x0C, option, operation, static_cast<std::uint8_t>(action >> 8),
                        static_cast<std::uint8_t>(action), 0, 0, 0, 64, 0, 0},
                       64);
        ASSERT_TRUE(one.good()) << "operation " << int(operation);
        EXPECT_EQ(one.data[1] & 0x07, 0x03) << "supported as the standard defines it";
        EXPECT_EQ(std::size_t(one.data[2] << 8 | one.data[3]), cdb_length);
        EXPECT_EQ(one.data.at(4), operation);
        if (has_action) {
            // The usage data has a 1 for every CDB bit the drive looks at. The service action
            // fills the low five bits of byte 1, so all five must be set.
            EXPECT_EQ(one.data.at(5) & 0x1F, 0x1F) << "the service action is used";
        }
    }
    // The loop above would pass on a list that is too short. These codes must be in it in any
    // case.
    for (const std::uint8_t operation :
         Bytes{0x00, 0x08, 0x0A, 0x12, 0x1A, 0x2B, 0x34, 0x44, 0x4D, 0x5A, 0x8C, 0x92, 0xA3}) {
        EXPECT_TRUE(listed.count(operation)) << "operation " << int(operation);
    }
    const Answer read = command_in({0xA3, 0x0C, 0x01, 0x08, 0, 0, 0, 0, 0, 64, 0, 0}, 64);
    // The usage data of READ(6): 03h for the fixed and suppress bits, three bytes FFh for the
    // transfer length, and 0 for the control byte.
    EXPECT_EQ(read.data, (Bytes{0, 0x03, 0, 6, 0x08, 0x03, 0xFF, 0xFF, 0xFF, 0x00}));
    const Answer unknown = command_in({0xA3, 0x0C, 0x01, 0x28, 0, 0, 0, 0, 0, 64, 0, 0}, 64);
    EXPECT_EQ(unknown.data, (Bytes{0, 0x01, 0, 0})) << "READ(10): not supported";
    // Bit 80h of the option asks for timeouts as well. The answer is then 4 bytes of header, 6 of
    // usage data and 12 of timeouts, and bit 80h of its byte 1 says that they are there.
    const Answer timeouts = command_in({0xA3, 0x0C, 0x81, 0x00, 0, 0, 0, 0, 0, 64, 0, 0}, 64);
    EXPECT_EQ(timeouts.data.size(), 4u + 6u + 12u);
    EXPECT_EQ(timeouts.data[1], 0x83) << "CTDP";
    EXPECT_TRUE(
        command_in({0xA3, 0x0C, 0x01, 0x34, 0, 0, 0, 0, 0, 64, 0, 0}, 64).is(kInvalidCdbField))
        << "READ POSITION has service actions";
    EXPECT_TRUE(
        command_in({0xA3, 0x0C, 0x02, 0x08, 0, 0, 0, 0, 0, 64, 0, 0}, 64).is(kInvalidCdbField))
        << "READ(6) has none";
    EXPECT_TRUE(command_in({0xA3, 0x0D, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64).is(kInvalidCdbField));
}

// Page control and page code share byte 2 as in MODE SENSE: control 1 with page 0Ch gives 4Ch. The
// allocation length is 4096, so the size of the caller's buffer sets the limit in practice.
Bytes log_sense(std::uint8_t page, std::uint8_t subpage = 0, std::uint8_t control = 1) {
    return {0x4D, 0, static_cast<std::uint8_t>(control << 6 | page), subpage, 0, 0, 0, 0x10, 0, 0};
}

// A log page's parameters by code, each value as a big-endian number.
std::map<std::uint16_t, std::uint64_t> log_parameters(const Bytes& page) {
    // Parameters begin behind the 4-byte page header. Each has a 2-byte code, a control byte and a
    // length, then the value, so the next one is 4 + length bytes on. A value that runs past the
    // page throws, and a value longer than eight bytes would lose its high part.
    std::map<std::uint16_t, std::uint64_t> parameters;
    for (std::size_t at = 4; at + 4 <= page.size();) {
        const auto code = static_cast<std::uint16_t>(page[at] << 8 | page[at + 1]);
        const std::size_t length = page[at + 3];
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < length; ++i) value = value << 8 | page.at(at + 4 + i);
        parameters[code] = value;
        at += 4 + length;
    }
    return parameters;
}

// The list of pages is compared byte for byte, so a page added to the drive must be added here.
// With subpage FFh the entries are pairs of page and subpage, and the list itself appears twice,
// as 00h/00h and 00h/FFh.
TEST_F(DriveTest, LogPagesListTapeAlertAndCapacities) {
    const Answer supported = command_in(log_sense(0x00), 255);
    ASSERT_TRUE(supported.good());
    EXPECT_EQ(supported.data, (Bytes{0x00, 0x00, 0, 3, 0x00, 0x0C, 0x2E}));
    const Answer subpages = command_in(log_sense(0x00, 0xFF), 255);
    EXPECT_EQ(subpages.data,
              (Bytes{0x40, 0xFF, 0, 8, 0x00, 0x00, 0x00, 0xFF, 0x0C, 0x00, 0x2E, 0x00}));

    const Answer alert = command_in(log_sense(0x2E), 1024);
    ASSERT_TRUE(alert.good());
    const auto flags = log_parameters(alert.data);
    EXPECT_EQ(flags.size(), 64u);
    EXPECT_EQ(flags.begin()->first, 1);
    for (const auto& [flag, value] : flags) EXPECT_EQ(value, 0u) << "flag " << flag;

    // Three blocks of exactly one megabyte, and the tape then moved behind the first, so that the
    // distance to the end of data, 3, and the distance to the position, 1, are different numbers.
    for (int i = 0; i < 3; ++i) write_block(1'000'000, 1);
    ASSERT_TRUE(command(locate10(1)).good());
    const auto capacities = log_parameters(command_in(log_sense(0x0C), 255).data);
    const std::uint64_t zone = early_warning_zone(kTestCapacity);
    EXPECT_EQ(capacities.at(0x0004), 3u) << "megabytes from BOP to EOD";
    EXPECT_EQ(capacities.at(0x0005), (kTestCapacity - zone) / 1'000'000);
    EXPECT_EQ(capacities.at(0x0006), zone / 1'000'000);
    EXPECT_EQ(capacities.at(0x0007), 1u) << "to the current position";

    // The pointer in bytes 5 and 6 is 40h, the last of the 64 flags, so the answer must begin
    // there and not at 1.
    const Answer pointed = command_in({0x4D, 0, 0x6E, 0, 0, 0, 0x40, 0x10, 0, 0}, 1024);
    EXPECT_EQ(log_parameters(pointed.data).begin()->first, 0x40) << "from the parameter pointer";
    EXPECT_TRUE(command_in(log_sense(0x0C, 0, 0), 255).is(kInvalidCdbField)) << "thresholds";
    EXPECT_TRUE(command_in(log_sense(0x17), 255).is(kInvalidCdbField));
    EXPECT_TRUE(command_in({0x4D, 0x01, 0x4C, 0, 0, 0, 0, 0x10, 0, 0}, 255).is({0x05, 0x39, 0x00}));
}

// Bit 01h of byte 1 asks about the cartridge in the drive instead of all the drive can use. The
// capacity therefore differs between the two answers, and without a cartridge only the first kind
// of request fails.
TEST_F(DriveTest, ReportDensitySupportNamesTheDrivesDensityAndCartridge) {
    const Answer mounted = command_in({0x44, 0x01, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_TRUE(mounted.good());
    const Bytes& d = mounted.data;
    ASSERT_EQ(d.size(), 4u + 52u);
    // The length leaves out its own two bytes: 4 + 52 - 2 = 54. Likewise 2Fh, 47, is the
    // descriptor of 52 bytes without its first five.
    EXPECT_EQ((d[0] << 8 | d[1]), 54);
    EXPECT_EQ(d[4], 0x4C);
    EXPECT_EQ(d[5], 0x4C);
    EXPECT_EQ(d[6], 0xA1) << "writable, the default, descriptor length valid";
    EXPECT_EQ((d[7] << 8 | d[8]), 0x2F);
    EXPECT_EQ(be32(d, 16), kTestCapacity / 1'000'000) << "the cartridge's capacity";
    EXPECT_EQ(std::string(d.begin() + 20, d.begin() + 28), "KAVRO   ");
    const Answer drive_wide = command_in({0x44, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    EXPECT_EQ(be32(drive_wide.data, 16), kMaximumCapacityUnits * kCapacityUnitBytes / 1'000'000);
    // Bit 02h asks for medium types instead of densities; their descriptors have 56 bytes. The
    // type and the density must be those of the mode header and the density report.
    const Answer types = command_in({0x44, 0x03, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_EQ(types.data.size(), 4u + 56u);
    EXPECT_EQ(types.data[4], 0x81) << "the medium type MODE SENSE reports";
    EXPECT_EQ(types.data[8], 1);
    EXPECT_EQ(types.data[9], 0x4C);
    ASSERT_TRUE(drive->remove_cartridge());
    EXPECT_TRUE(command_in({0x44, 0x01, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096).is(kNotPresent));
    EXPECT_TRUE(command_in({0x44, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096).good());
}

// Builds a READ ATTRIBUTE. `action` chooses the values (0), the list of identifiers (1), the
// volumes (2) or the partitions (3), and `first` is the lowest identifier wanted. The allocation
// length in bytes 10 to 13 is fixed at 4096.
Bytes read_attribute(std::uint8_t action, std::uint8_t partition = 0, std::uint16_t first = 0,
                     std::uint8_t volume = 0) {
    return {0x8C,
            action,
            0,
            0,
            0,
            volume,
            0,
            partition,
            static_cast<std::uint8_t>(first >> 8),
            static_cast<std::uint8_t>(first),
            0,
            0,
            0x10,
            0,
            0,
            0};
}

// Attributes by identifier: the value's bytes, after checking each one's read-only flag.
std::map<std::uint16_t, Bytes> attributes(const Bytes& data) {
    std::map<std::uint16_t, Bytes> found;
    EXPECT_EQ(be32(data, 0) + 4, data.size());
    // Each attribute has 5 bytes in front of its value: a 2-byte identifier, a byte with the
    // read-only flag and the format, and a 2-byte length. The next one thus begins 5 + length
    // further on.
    for (std::size_t at = 4; at + 5 <= data.size();) {
        const auto id = static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
        const std::size_t length = static_cast<std::size_t>(data[at + 3] << 8 | data[at + 4]);
        EXPECT_EQ(data[at + 2] & 0x80, 0x80) << "attribute " << id << " is read-only";
        found[id] = Bytes(data.begin() + static_cast<long>(at + 5),
                          data.begin() + static_cast<long>(at + 5 + length));
        at += 5 + length;
    }
    return found;
}

// Big-endian, for values of at most eight bytes; an empty value gives 0.
std::uint64_t number(const Bytes& bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : bytes) value = value << 8 | byte;
    return value;
}

// The tape is split in two, so the attributes must be those of the partition asked for and not of
// the whole cartridge. They are compared with the capacity the drive's status gives for the same
// partition.
TEST_F(DriveTest, ReadAttributeGivesTheCartridgesMediumAuxiliaryMemory) {
    ASSERT_TRUE(command_out(mode_select_cdb(16), partition_page_list(0x20, 1, 0, 20)).good());
    for (int i = 0; i < 3; ++i) write_block(1 << 20, 1);
    const Answer values = command_in(read_attribute(0x00), 4096);
    ASSERT_TRUE(values.good());
    const auto found = attributes(values.data);
    const std::uint64_t units = drive->partition_status(0).capacity_units;
    // The product is formed before the shift, so units are turned into bytes and then into MiB,
    // rounded down. The remaining capacity is worked out from the bytes in the same way, because
    // rounding first could give a different number.
    EXPECT_EQ(number(found.at(0x0001)), units * kCapacityUnitBytes >> 20) << "MiB";
    EXPECT_EQ(number(found.at(0x0000)), (units * kCapacityUnitBytes - (3 << 20)) >> 20);
    EXPECT_EQ(number(found.at(0x0405)), 0x4C);
    EXPECT_EQ(std::string(found.at(0x0400).begin(), found.at(0x0400).end()), "KAVRO   ");
    const std::string serial(found.at(0x0401).begin(), found.at(0x0401).end());
    EXPECT_EQ(serial.size(), 32u);
    // The serial number has 20 characters, and the field of 32 is filled up with spaces.
    EXPECT_EQ(serial.find_first_of(' '), 20u) << serial;

    const auto second = attributes(command_in(read_attribute(0x00, 1), 4096).data);
    EXPECT_EQ(number(second.at(0x0001)),
              drive->partition_status(1).capacity_units * kCapacityUnitBytes >> 20);
    EXPECT_EQ(attributes(command_in(read_attribute(0x00, 0, 0x0401), 4096).data).begin()->first,
              0x0401)
        << "from the first attribute asked";
    const Answer list = command_in(read_attribute(0x01), 4096);
    // The list has the identifiers alone, two bytes each, so its length must be twice the number
    // of attributes the values answer held.
    EXPECT_EQ(be32(list.data, 0), 2 * found.size());
    // Two bytes of length, then the first partition number, 0, and how many there are, 2. The list
    // of volumes has the same form with a count of 1.
    EXPECT_EQ(command_in(read_attribute(0x03), 64).data, (Bytes{0, 2, 0, 2})) << "two partitions";
    EXPECT_EQ(command_in(read_attribute(0x02), 64).data, (Bytes{0, 2, 0, 1})) << "one volume";
    EXPECT_TRUE(command_in(read_attribute(0x00, 2), 64).is(kInvalidCdbField));
    EXPECT_TRUE(command_in(read_attribute(0x00, 0, 0, 1), 64).is(kInvalidCdbField));
    EXPECT_TRUE(command_in(read_attribute(0x04), 64).is(kInvalidCdbField));
    reopen();
    // The cartridge's serial number belongs to the image, so reopening must not make a new one.
    EXPECT_EQ(attributes(command_in(read_attribute(0x00), 4096).data).at(0x0401), found.at(0x0401));
    ASSERT_TRUE(drive->remove_cartridge());
    EXPECT_TRUE(command_in(read_attribute(0x00), 64).is(kNotPresent));
}

}  // namespace
}  // namespace zrt::sim::test
