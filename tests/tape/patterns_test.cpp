// The request-building patterns every command routine is written with: the prepared command,
// the mode page request, the mode select from sensed data, the remaining-capacity probe and
// the capacity unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/tape/step_runner.h"

namespace {

using namespace step_runner;

// Fixture for the builder tests that need a request. Every field the builders may touch is marked
// before the test body runs, so a comparison can tell a value the builder wrote from one it left
// alone.
class PatternTest : public RoutineTest {
protected:
    void SetUp() override {
        // Marking comes after the base setup, so nothing the base writes can replace the marks.
        RoutineTest::SetUp();
        mark_untouched(request);
    }
};

// ---------------------------------------------------------------------------------------------
// Prepared command
// ---------------------------------------------------------------------------------------------

struct PrepareCdbCase {
    // Also the size of the expected byte vector, so it must be at least 1 for the operation code
    // to have a place.
    UCHAR length;
    UCHAR operation;
};

class PreparedCommand : public PatternTest, public ::testing::WithParamInterface<PrepareCdbCase> {};

// PrepareCdb lays out the command and nothing more: the transfer length must still hold its
// untouched mark afterwards, so a routine that moves data has to set that itself.
TEST_P(PreparedCommand, ClearsBytesToElevenAndSetsLengthAndOperation) {
    const PUCHAR cdb = zrt::PrepareCdb(&request.srb, GetParam().length, GetParam().operation);
    // The returned pointer is the request's own command array. Routines fill in the remaining
    // bytes through it, and a pointer to a copy would lose them.
    EXPECT_EQ(cdb, request.srb.Cdb);
    // For length 10 this is the operation code followed by nine zero bytes, so leftover bytes from
    // an earlier command would show up.
    Bytes expected(GetParam().length, 0);
    expected[0] = GetParam().operation;
    EXPECT_TRUE(
        sent(request, Command{.cdb = hex(expected), .transfer_length = kUntouchedTransferLength}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, PreparedCommand,
                         ::testing::Values(PrepareCdbCase{6, zrt::SCSIOP_REWIND},
                                           PrepareCdbCase{10, zrt::SCSIOP_READ_POSITION},
                                           PrepareCdbCase{6, zrt::SCSIOP_TEST_UNIT_READY}));

// ---------------------------------------------------------------------------------------------
// Mode page request
// ---------------------------------------------------------------------------------------------

struct ModePageCase {
    std::string name;
    UCHAR page;
    // Used three times: as the argument, as the expected allocation and, through the row's
    // command, as byte 4 of the request. 16 appears there as 10 hex and 20 as 14 hex.
    ULONG size;
    // Write makes the builder store the size as transfer length. FromAllocation keeps whatever
    // length the buffer allocation left in the request, which the expected command then has to
    // name.
    zrt::TransferLength length;
    Command sent;
};

class ModePageRequest : public PatternTest, public ::testing::WithParamInterface<ModePageCase> {};

TEST_P(ModePageRequest, SensesCurrentValuesWithDbdIntoFreshBuffer) {
    EXPECT_EQ(
        zrt::RequestModePage(&request.srb, GetParam().page, GetParam().size, GetParam().length),
        TAPE_STATUS_SEND_SRB_AND_CALLBACK);
    EXPECT_TRUE(sent(request, GetParam().sent));
    EXPECT_EQ(test_host::state().buffer_sizes, std::vector<ULONG>{GetParam().size});
    EXPECT_EQ(request.srb.DataBuffer, test_host::state().buffers.back().get());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ModePageRequest,
    ::testing::Values(ModePageCase{"MediumPartitionWritesLength", 0x11, 16,
                                   zrt::TransferLength::Write,
                                   Command{.cdb = "1A 08 11 00 10 00", .transfer_length = 16}},
                      ModePageCase{"DataCompressionWritesLength", 0x0F, 20,
                                   zrt::TransferLength::Write,
                                   Command{.cdb = "1A 08 0F 00 14 00", .transfer_length = 20}},
                      ModePageCase{"DeviceConfigurationKeepsAllocationLength", 0x10, 20,
                                   zrt::TransferLength::FromAllocation,
                                   Command{.cdb = "1A 08 10 00 14 00",
                                           .transfer_length = kLengthLeftByAllocation}},
                      // Page control (bits 6 and 7) always asks for the current values.
                      ModePageCase{"PageControlBitsCleared", 0xD1, 16, zrt::TransferLength::Write,
                                   Command{.cdb = "1A 08 11 00 10 00", .transfer_length = 16}}),
    [](const auto& row) { return row.param.name; });

// A failed allocation must surface as a status of its own. Answering with the send status here
// would have the caller issue a command that was never built.
TEST_F(PatternTest, ModePageRequestWithoutBufferSendsNothing) {
    test_host::state().fail_all_allocations = true;
    EXPECT_EQ(zrt::RequestModePage(&request.srb, zrt::kPageMediumPartition,
                                   zrt::kMediumPartitionBufferSize, zrt::TransferLength::Write),
              TAPE_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(nothing_sent(request));
}

// ---------------------------------------------------------------------------------------------
// Mode select from sensed data
// ---------------------------------------------------------------------------------------------

class ModeSelect : public PatternTest, public ::testing::WithParamInterface<ULONG> {};

// The second half of a read-modify-write: the page sensed earlier is returned to the drive from
// the same buffer, with only its header replaced.
TEST_P(ModeSelect, SendsSensedPageBackWithRewrittenHeader) {
    const ULONG size = GetParam();
    // Stands in for the earlier mode sense, which leaves a buffer in the request. The check is
    // fatal because the copy below writes through that buffer.
    ASSERT_TRUE(TapeClassAllocateSrbBuffer(&request.srb, size));
    // As the drive returned it: a header of its own, then the page.
    std::vector<UCHAR> sensed(size);
    for (ULONG i = 0; i < size; ++i) {
        // Values run from 0xC0 up to 0xD3 for 20 bytes, all different and none zero. A header byte
        // that was not rewritten, or a page byte that moved, cannot go unnoticed.
        sensed[i] = static_cast<UCHAR>(0xC0 + i);
    }
    std::copy(sensed.begin(), sensed.end(), request.data());
    constexpr ULONG kOtherFlags = 0x00000004;
    // A flag that is already set has to survive, so the direction flag must be added with OR and
    // not assigned.
    request.srb.SrbFlags = kOtherFlags;
    // Cleared so that the transfer length checked below can only come from the select call and not
    // from the allocation above.
    request.srb.DataTransferLength = 0;

    EXPECT_EQ(zrt::SelectSensedModePage(&request.srb, size), TAPE_STATUS_SEND_SRB_AND_CALLBACK);

    // Byte 4 is the parameter list length and must agree with the transfer length. For 20 bytes
    // the command is 15 10 00 00 14 00.
    EXPECT_TRUE(sent(
        request, Command{.cdb = hex(Bytes{0x15, 0x10, 0x00, 0x00, static_cast<UCHAR>(size), 0x00}),
                         .transfer_length = size,
                         .data_out = true}));
    EXPECT_EQ(request.srb.SrbFlags, kOtherFlags | SRB_FLAGS_DATA_OUT);
    // Only bytes 0 to 3 change, to fixed values that do not depend on what was sensed. From byte 4
    // on the page is returned as it came, so 0xC4 stays 0xC4.
    std::vector<UCHAR> expected = sensed;
    expected[0] = 0x00;
    expected[1] = 0x00;
    expected[2] = 0x10;
    expected[3] = 0x00;
    EXPECT_EQ(std::vector<UCHAR>(request.data(), request.data() + size), expected);
    // The single attempt is the allocation made by this test itself.
    EXPECT_EQ(test_host::state().allocation_attempts, 1) << "the sensed buffer is sent back";
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, ModeSelect, ::testing::Values(20U, 16U));

// ---------------------------------------------------------------------------------------------
// Remaining-capacity probe
// ---------------------------------------------------------------------------------------------

class CapacityProbe : public PatternTest, public ::testing::WithParamInterface<ULONG> {};

// The flags are both input and output: the builder adds RETURN_ERRORS to what the caller passed.
// With the bit already set the value must stay the same, which adding it arithmetically would
// break.
TEST_P(CapacityProbe, IssuesRequestSenseWithErrorsReturnedKeepingOtherFlags) {
    ULONG flags = GetParam();
    EXPECT_EQ(zrt::IssueCapacityProbe(&request.srb, &flags), TAPE_STATUS_SEND_SRB_AND_CALLBACK);
    EXPECT_TRUE(sent(request, kCapacityProbe));
    EXPECT_EQ(flags, GetParam() | RETURN_ERRORS);
    // 26 bytes cover sense bytes 0 to 25, and byte 25 is the last one of the capacity reading.
    EXPECT_EQ(test_host::state().buffer_sizes, std::vector<ULONG>{26});
}

INSTANTIATE_TEST_SUITE_P(RetryFlags, CapacityProbe,
                         ::testing::Values(0U, 0x00000001U, RETURN_ERRORS, 0xFFFDFFFFU));

// Unlike the mode page request, a probe without a buffer does not fail the request. It reports
// success and leaves the retry flags alone, because no command went out that they could apply to.
TEST_F(PatternTest, CapacityProbeWithoutBufferEndsTheRequestWithSuccess) {
    test_host::state().fail_all_allocations = true;
    ULONG flags = 0x1;
    EXPECT_EQ(zrt::IssueCapacityProbe(&request.srb, &flags), TAPE_STATUS_SUCCESS);
    EXPECT_TRUE(nothing_sent(request));
    EXPECT_EQ(flags, 0x1U);
}

struct ReadingCase {
    std::string name;
    UCHAR bytes[3];
    TAPE_STATUS last_error;
    std::optional<ULONG> units;                  // no reading taken when empty
    // Counts the bytes that follow byte 7, so the last valid byte is 7 plus this value. The
    // default of 18 reaches byte 25, the end of the reading.
    UCHAR additional_length = kFullSenseLength;  // sense byte 7
};

class CapacityReading : public PatternTest, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(CapacityReading, TakenFromSenseBytes23To25OnlyAfterSuccess) {
    ULONG flags = 0;
    // Reading needs the buffer that the probe allocates. Without it the writes below would have no
    // target, hence the fatal check.
    ASSERT_EQ(zrt::IssueCapacityProbe(&request.srb, &flags), TAPE_STATUS_SEND_SRB_AND_CALLBACK);
    // The bytes around the reading are not part of it.
    request.data()[7] = GetParam().additional_length;
    // A reading that took in byte 22 as well would give 0xFF001000 instead of 0x001000.
    request.data()[22] = 0xFF;
    request.data()[23] = GetParam().bytes[0];
    request.data()[24] = GetParam().bytes[1];
    request.data()[25] = GetParam().bytes[2];
    // Neither zero nor any 24-bit value, so an untouched variable cannot be mistaken for a stored
    // reading, not even for the valid reading of zero.
    constexpr ULONG kUnitsBefore = 0xA5A5A5A5;
    ULONG units = kUnitsBefore;

    const bool taken = zrt::ReadCapacityProbe(&request.srb, GetParam().last_error, &units);

    EXPECT_EQ(taken, GetParam().units.has_value());
    EXPECT_EQ(units, GetParam().units.value_or(kUnitsBefore));
}

INSTANTIATE_TEST_SUITE_P(
    Readings, CapacityReading,
    ::testing::Values(
        ReadingCase{"FourThousandUnits", {0x00, 0x10, 0x00}, TAPE_STATUS_SUCCESS, 4096},
        ReadingCase{"Largest", {0xFF, 0xFF, 0xFF}, TAPE_STATUS_SUCCESS, 16777215},
        ReadingCase{"ByteOrder", {0x01, 0x02, 0x03}, TAPE_STATUS_SUCCESS, 0x010203},
        ReadingCase{"Zero", {0x00, 0x00, 0x00}, TAPE_STATUS_SUCCESS, 0},
        ReadingCase{"DeviceError", {0x00, 0x10, 0x00}, TAPE_STATUS_IO_DEVICE_ERROR, std::nullopt},
        ReadingCase{"MediaChanged", {0x00, 0x10, 0x00}, TAPE_STATUS_MEDIA_CHANGED, std::nullopt},
        ReadingCase{"BusReset", {0x00, 0x10, 0x00}, TAPE_STATUS_BUS_RESET, std::nullopt},
        ReadingCase{"SendStatusIsNoSuccess",
                    {0x00, 0x10, 0x00},
                    TAPE_STATUS_SEND_SRB_AND_CALLBACK,
                    std::nullopt},
        // The sense data must reach byte 25: an additional length of 18 does, 17 does not.
        ReadingCase{"SenseReachingByte25",
                    {0x00, 0x10, 0x00},
                    TAPE_STATUS_SUCCESS,
                    4096,
                    kFullSenseLength},
        ReadingCase{"SenseEndingAtByte24",
                    {0x00, 0x10, 0x00},
                    TAPE_STATUS_SUCCESS,
                    std::nullopt,
                    kFullSenseLength - 1},
        ReadingCase{"SenseOf18Bytes", {0x00, 0x00, 0x00}, TAPE_STATUS_SUCCESS, std::nullopt, 10},
        ReadingCase{"SenseLongerThanAsked", {0x00, 0x10, 0x00}, TAPE_STATUS_SUCCESS, 4096, 0xFF}),
    [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// Capacity unit
// ---------------------------------------------------------------------------------------------

struct UnitsCase {
    ULONG units;
    LONGLONG bytes;
};

class CapacityUnits : public ::testing::TestWithParam<UnitsCase> {};

// Widened before the shift: the largest 24-bit count does not wrap in 32 bits.
TEST_P(CapacityUnits, AreSixteenKibibytes) {
    // One unit is 2 to the 14th bytes, so 4096 units are 67108864 bytes. At 0x40000 units the
    // result is 2 to the 32nd, the first count whose product no longer fits in 32 bits and would
    // come out as 0.
    EXPECT_EQ(zrt::CapacityUnitsToBytes(GetParam().units), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Counts, CapacityUnits,
                         ::testing::Values(UnitsCase{0, 0}, UnitsCase{1, 16384},
                                           UnitsCase{4096, 67108864},
                                           UnitsCase{0x40000, 4294967296},
                                           UnitsCase{0xFFFFFF, 274877890560},
                                           UnitsCase{0xFFFFFFFF, 70368744161280}));

}  // namespace
