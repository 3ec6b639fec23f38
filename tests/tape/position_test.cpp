// SetPosition and GetPosition: the commands of each step, the probe after a rewind, the
// refusals, the bounds of the command fields, and the parsing of READ POSITION data.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/tape/step_runner.h"

namespace {

using namespace step_runner;

// Also handed to probes that end in an error, so that a stored 4096 would reveal a reading taken
// in spite of the failure.
const DriveData kSense4096 = capacity_reading(0x00, 0x10, 0x00);  // 4,096 units

// Sets the two halves of the offset one by one, which lets a row pair values that no ordinary
// signed count would give, such as a low part of 5 with a high part of 7.
TAPE_SET_POSITION set_position(ULONG method, ULONG partition, ULONG low, LONG high,
                               BOOLEAN immediate) {
    TAPE_SET_POSITION position{};
    position.Method = method;
    position.Partition = partition;
    position.Offset.LowPart = low;
    position.Offset.HighPart = high;
    position.Immediate = immediate;
    return position;
}

// A signed 64-bit count as the caller's record holds it.
TAPE_SET_POSITION space(ULONG method, LONGLONG count, BOOLEAN immediate = 0) {
    TAPE_SET_POSITION position{};
    position.Method = method;
    // Writes both halves at once. A count of -5 leaves 0xFFFFFFFB in the low part and -1 in the
    // high part.
    position.Offset.QuadPart = count;
    position.Immediate = immediate;
    return position;
}

using PositionTest = ProbingRoutineTest;

// ---------------------------------------------------------------------------------------------
// SetPosition: whole call sequences
// ---------------------------------------------------------------------------------------------

struct SetPositionCase {
    std::string name;
    TAPE_SET_POSITION position;
    // Each step gives the call number, the last error passed in, the status expected back, the
    // command expected to be sent, if any, and the data the drive has delivered, if any.
    std::vector<Step> steps;
    // Zero and empty mean different things: zero is a reading that must be stored, empty says the
    // old capacity must still be there.
    std::optional<ULONG> remaining_after = std::nullopt;  // untouched when empty
    // Rewinds end with RETURN_ERRORS because their probe adds it. The other movements send no
    // probe and keep 0.
    ULONG retry_flags_after = 0;
};

class SetPositionSequence : public PositionTest,
                            public ::testing::WithParamInterface<SetPositionCase> {};

// Runs one request through its numbered calls on the same record and extension, then checks what
// is left behind. Only a rewind followed by a good probe may change the remaining capacity.
TEST_P(SetPositionSequence, SendsEachStepAndStoresOnlyTheRewindProbe) {
    TAPE_SET_POSITION position = GetParam().position;
    // The routine gets a pointer to the caller's record, so a copy taken beforehand is needed to
    // show that no field was altered on the way.
    const TAPE_SET_POSITION asked = position;
    run_steps(request, SetPosition, &position, GetParam().steps);
    // After a step has gone wrong the end state means little, and checking it would only bury the
    // first failure under others.
    if (HasFailure()) {
        return;
    }
    // Without an expected reading the capacity must equal the value it had before the first call.
    EXPECT_EQ(request.extension.RemainingCapacity,
              GetParam().remaining_after.value_or(kCapacityBefore));
    EXPECT_EQ(request.retry_flags, GetParam().retry_flags_after);
    EXPECT_EQ(position.Method, asked.Method);
    EXPECT_EQ(position.Partition, asked.Partition);
    EXPECT_EQ(position.Offset.QuadPart, asked.Offset.QuadPart);
    EXPECT_EQ(position.Immediate, asked.Immediate);
}

// Bit 0 of byte 1 asks the drive to answer before the movement is finished. It is the sole
// difference from the plain rewind.
const Command kRewindImmediate{.cdb = "01 01 00 00 00 00", .time_out = 250};
const Command kRewind{.cdb = "01 00 00 00 00 00", .time_out = 250};
// 70000 is 0x011170 and sits in bytes 3 to 6, high byte first. Partitions count from 1 in the
// record and from 0 in the command, so partition 2 becomes 01 in byte 8. The 02 in byte 1 tells
// the drive to change partition.
const Command kLocate70000Partition2{.cdb = "2B 02 00 00 01 11 70 00 01 00", .time_out = 300};

// A rewind takes three calls: send it, send the probe, read the probe. A failing probe still ends
// in success, since the rewind itself was done and only the reading is lost. Locate and space take
// a callback on call 1 and succeed on call 2, whatever last error that call receives. Later call
// numbers also succeed and send nothing, as the row with calls 2 and 7 shows.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SetPositionSequence,
    ::testing::Values(
        SetPositionCase{"RewindImmediateProbeSucceeds",
                        set_position(TAPE_REWIND, 0, 0, 0, 1),
                        {{0, kSuccess, kSend, kRewindImmediate},
                         {1, kSuccess, kSend, kCapacityProbe},
                         {2, kSuccess, kSuccess, std::nullopt, kSense4096}},
                        4096,
                        RETURN_ERRORS},
        SetPositionCase{"RewindProbeFailsWithDeviceError",
                        set_position(TAPE_REWIND, 0, 0, 0, 0),
                        {{0, kSuccess, kSend, kRewind},
                         {1, kSuccess, kSend, kCapacityProbe},
                         {2, TAPE_STATUS_IO_DEVICE_ERROR, kSuccess, std::nullopt, kSense4096}},
                        std::nullopt,
                        RETURN_ERRORS},
        SetPositionCase{"RewindProbeFailsWithMediaChanged",
                        set_position(TAPE_REWIND, 0, 0, 0, 0),
                        {{0, kSuccess, kSend, kRewind},
                         {1, kSuccess, kSend, kCapacityProbe},
                         {2, TAPE_STATUS_MEDIA_CHANGED, kSuccess, std::nullopt, kSense4096}},
                        std::nullopt,
                        RETURN_ERRORS},
        SetPositionCase{"RewindProbeReadingOfZeroIsStored",
                        set_position(TAPE_REWIND, 0, 0, 0, 0),
                        {{0, kSuccess, kSend, kRewind},
                         {1, kSuccess, kSend, kCapacityProbe},
                         {2, kSuccess, kSuccess, std::nullopt, capacity_reading(0, 0, 0)}},
                        0,
                        RETURN_ERRORS},
        SetPositionCase{"LocateThenCallbackThenSuccess",
                        set_position(TAPE_LOGICAL_BLOCK, 2, 70000, 0, 0),
                        {{0, kSuccess, kSend, kLocate70000Partition2},
                         {1, kSuccess, kCallback},
                         {2, kSuccess, kSuccess}}},
        SetPositionCase{"LocateIgnoresLastErrorAfterCallback",
                        set_position(TAPE_ABSOLUTE_BLOCK, 2, 70000, 0, 0),
                        {{0, kSuccess, kSend, kLocate70000Partition2},
                         {1, kSuccess, kCallback},
                         {2, TAPE_STATUS_IO_DEVICE_ERROR, kSuccess}}},
        SetPositionCase{
            "SpaceBlocksThenCallbackThenSuccess",
            space(TAPE_SPACE_RELATIVE_BLOCKS, -1),
            {{0, kSuccess, kSend, Command{.cdb = "11 00 FF FF FF 00", .time_out = 4100}},
             {1, kSuccess, kCallback},
             {2, kSuccess, kSuccess}}},
        SetPositionCase{
            "SpaceFilemarksThenCallbackThenSuccess",
            space(TAPE_SPACE_FILEMARKS, 3),
            {{0, kSuccess, kSend, Command{.cdb = "11 01 00 00 03 00", .time_out = 4100}},
             {1, kSuccess, kCallback},
             {2, TAPE_STATUS_BUS_RESET, kSuccess}}},
        SetPositionCase{"EndOfDataThenCallbackThenSuccess",
                        space(TAPE_SPACE_END_OF_DATA, 0),
                        {{0, kSuccess, kSend, Command{.cdb = "11 03 00 00 00 00", .time_out = 150}},
                         {1, kSuccess, kCallback},
                         {2, kSuccess, kSuccess}}},
        SetPositionCase{"CallsBeyondTheLastStepSucceed",
                        space(TAPE_SPACE_FILEMARKS, 3),
                        {{2, kSuccess, kSuccess}, {7, kSuccess, kSuccess}}}),
    [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// SetPosition, call 0: the command for each request, refusals and field bounds
// ---------------------------------------------------------------------------------------------

struct MovementCase {
    std::string name;
    TAPE_SET_POSITION position;
    TAPE_STATUS expected;
    // Goes together with the expected status: a command where the status is the send status, empty
    // for a refusal.
    std::optional<Command> sent;  // nothing sent when empty
};

class SetPositionFirstCall : public PositionTest,
                             public ::testing::WithParamInterface<MovementCase> {};

TEST_P(SetPositionFirstCall, SendsTheCommandOrRefusesWithNothingSent) {
    TAPE_SET_POSITION position = GetParam().position;
    run_steps(request, SetPosition, &position,
              {{0, kSuccess, GetParam().expected, GetParam().sent}});
    if (!GetParam().sent) {
        EXPECT_EQ(test_host::state().allocation_attempts, 0);
        EXPECT_EQ(request.retry_flags, 0U);
    }
    EXPECT_EQ(request.extension.RemainingCapacity, kCapacityBefore);
}

// Locates share one time-out, so a row spells out just the ten command bytes.
Command locate(std::string cdb) { return Command{.cdb = std::move(cdb), .time_out = 300}; }
// Takes bytes 2 to 4, the 24-bit two's complement count with its high byte first. Going back five
// blocks is FF FF FB.
Command space_blocks(UCHAR b2, UCHAR b3, UCHAR b4) {
    return Command{.cdb = hex(Bytes{0x11, 0x00, b2, b3, b4, 0x00}), .time_out = 4100};
}
// Differs from the block form only in byte 1, which selects what is counted: 0 for blocks, 1 for
// filemarks, 3 for end of data.
Command space_filemarks(UCHAR b2, UCHAR b3, UCHAR b4) {
    return Command{.cdb = hex(Bytes{0x11, 0x01, b2, b3, b4, 0x00}), .time_out = 4100};
}
// The count bytes stay zero, as the drive needs no count to find the end of data. The time-out is
// also much shorter than that of a counted space.
const Command kEndOfData{.cdb = "11 03 00 00 00 00", .time_out = 150};

// Counts must lie between -8388608 and 8388607. One more, 0x800000, would be read by the drive as
// the largest backward move, and 16777216 would shrink to 0. Partition 256 is sent as FF, while
// 257 would need a ninth bit. An immediate byte of 2 shows a difference: rewind and locate test
// bit 0 only and treat it as not immediate, whereas a space is refused for any nonzero value. In
// the locate row the 02 in byte 1 is the partition change, not that immediate byte.
INSTANTIATE_TEST_SUITE_P(
    Commands, SetPositionFirstCall,
    ::testing::Values(
        MovementCase{"LocateCurrentPartition", set_position(TAPE_LOGICAL_BLOCK, 0, 70000, 0, 0),
                     kSend, locate("2B 00 00 00 01 11 70 00 00 00")},
        MovementCase{"AbsoluteBlockAsLogical", set_position(TAPE_ABSOLUTE_BLOCK, 0, 70000, 0, 0),
                     kSend, locate("2B 00 00 00 01 11 70 00 00 00")},
        MovementCase{"LocateImmediatePartition2", set_position(TAPE_LOGICAL_BLOCK, 2, 70000, 0, 1),
                     kSend, locate("2B 03 00 00 01 11 70 00 01 00")},
        MovementCase{"AbsoluteImmediateCurrentPartition",
                     set_position(TAPE_ABSOLUTE_BLOCK, 0, 70000, 0, 1), kSend,
                     locate("2B 01 00 00 01 11 70 00 00 00")},
        MovementCase{"LocateImmediateByteWithoutBit0", set_position(TAPE_LOGICAL_BLOCK, 1, 5, 0, 2),
                     kSend, locate("2B 02 00 00 00 00 05 00 00 00")},
        MovementCase{"LocateAddressAllBits", set_position(TAPE_LOGICAL_BLOCK, 0, 0xFFFFFFFF, 0, 0),
                     kSend, locate("2B 00 00 FF FF FF FF 00 00 00")},
        MovementCase{"LocateAddressByteOrder",
                     set_position(TAPE_LOGICAL_BLOCK, 0, 0x01020304, 0, 0), kSend,
                     locate("2B 00 00 01 02 03 04 00 00 00")},
        MovementCase{"LocateHighestPartition", set_position(TAPE_LOGICAL_BLOCK, 256, 1, 0, 0),
                     kSend, locate("2B 02 00 00 00 00 01 00 FF 00")},
        MovementCase{"LocatePartitionPastTheField", set_position(TAPE_LOGICAL_BLOCK, 257, 1, 0, 0),
                     kInvalidParameter, std::nullopt},
        MovementCase{"LocateLargestPartitionNumber",
                     set_position(TAPE_ABSOLUTE_BLOCK, 0xFFFFFFFF, 1, 0, 0), kInvalidParameter,
                     std::nullopt},
        MovementCase{"LocateHighPartSet", set_position(TAPE_LOGICAL_BLOCK, 0, 5, 1, 0),
                     kInvalidParameter, std::nullopt},
        MovementCase{"LocateNegativeAddress", space(TAPE_ABSOLUTE_BLOCK, -1), kInvalidParameter,
                     std::nullopt},
        MovementCase{"SpaceBackFive", space(TAPE_SPACE_RELATIVE_BLOCKS, -5), kSend,
                     space_blocks(0xFF, 0xFF, 0xFB)},
        MovementCase{"SpaceBlocksLargestForward", space(TAPE_SPACE_RELATIVE_BLOCKS, 8388607), kSend,
                     space_blocks(0x7F, 0xFF, 0xFF)},
        MovementCase{"SpaceBlocksPastLargestForward", space(TAPE_SPACE_RELATIVE_BLOCKS, 8388608),
                     kInvalidParameter, std::nullopt},
        MovementCase{"SpaceBlocksLargestBackward", space(TAPE_SPACE_RELATIVE_BLOCKS, -8388608),
                     kSend, space_blocks(0x80, 0x00, 0x00)},
        MovementCase{"SpaceBlocksPastLargestBackward", space(TAPE_SPACE_RELATIVE_BLOCKS, -8388609),
                     kInvalidParameter, std::nullopt},
        MovementCase{"SpaceBlocksTwoToThe24", space(TAPE_SPACE_RELATIVE_BLOCKS, 16777216),
                     kInvalidParameter, std::nullopt},
        MovementCase{"SpaceFilemarksLargestForward", space(TAPE_SPACE_FILEMARKS, 8388607), kSend,
                     space_filemarks(0x7F, 0xFF, 0xFF)},
        MovementCase{"SpaceFilemarksPastLargestForward", space(TAPE_SPACE_FILEMARKS, 8388608),
                     kInvalidParameter, std::nullopt},
        MovementCase{"SpaceFilemarksLargestBackward", space(TAPE_SPACE_FILEMARKS, -8388608), kSend,
                     space_filemarks(0x80, 0x00, 0x00)},
        MovementCase{"SpaceFilemarksPastLargestBackward", space(TAPE_SPACE_FILEMARKS, -8388609),
                     kInvalidParameter, std::nullopt},
        // The count is LowPart read as signed: HighPart is ignored, so a 32-bit -1 still works.
        MovementCase{"SpaceThirtyTwoBitNegativeCount",
                     set_position(TAPE_SPACE_RELATIVE_BLOCKS, 0, 0xFFFFFFFF, 0, 0), kSend,
                     space_blocks(0xFF, 0xFF, 0xFF)},
        MovementCase{"SpaceHighPartIgnored", set_position(TAPE_SPACE_FILEMARKS, 0, 5, 7, 0), kSend,
                     space_filemarks(0x00, 0x00, 0x05)},
        MovementCase{"SpacePartitionIgnored", set_position(TAPE_SPACE_FILEMARKS, 300, 5, 0, 0),
                     kSend, space_filemarks(0x00, 0x00, 0x05)},
        MovementCase{"SpaceLowPartPastTheFieldHighPartZero",
                     set_position(TAPE_SPACE_RELATIVE_BLOCKS, 0, 0x00800000, 0, 0),
                     kInvalidParameter, std::nullopt},
        MovementCase{"EndOfDataIgnoresOffset",
                     set_position(TAPE_SPACE_END_OF_DATA, 0, 0x12345678, 1, 0), kSend, kEndOfData},
        MovementCase{"EndOfDataIgnoresPartition",
                     set_position(TAPE_SPACE_END_OF_DATA, 999, 0, 0, 0), kSend, kEndOfData},
        MovementCase{"RewindIgnoresOffsetAndPartition",
                     set_position(TAPE_REWIND, 999, 0xFFFFFFFF, -1, 0), kSend, kRewind},
        MovementCase{"RewindImmediateByteWithoutBit0", set_position(TAPE_REWIND, 0, 0, 0, 2), kSend,
                     kRewind},
        MovementCase{"ImmediateSpaceBlocks", space(TAPE_SPACE_RELATIVE_BLOCKS, 1, 1),
                     kNotImplemented, std::nullopt},
        MovementCase{"ImmediateSpaceFilemarks", space(TAPE_SPACE_FILEMARKS, 1, 1), kNotImplemented,
                     std::nullopt},
        MovementCase{"ImmediateEndOfData", space(TAPE_SPACE_END_OF_DATA, 0, 1), kNotImplemented,
                     std::nullopt},
        MovementCase{"ImmediateByte2Space", space(TAPE_SPACE_FILEMARKS, 1, 2), kNotImplemented,
                     std::nullopt},
        // The refusal of an immediate space comes before the count is looked at.
        MovementCase{"ImmediateSpacePastTheField", space(TAPE_SPACE_RELATIVE_BLOCKS, 8388608, 1),
                     kNotImplemented, std::nullopt},
        MovementCase{"PseudoLogicalBlock", set_position(TAPE_PSEUDO_LOGICAL_BLOCK, 0, 1, 0, 0),
                     kNotImplemented, std::nullopt},
        MovementCase{"PseudoLogicalBlockImmediate",
                     set_position(TAPE_PSEUDO_LOGICAL_BLOCK, 0, 1, 0, 1), kNotImplemented,
                     std::nullopt},
        MovementCase{"SequentialFilemarks", space(TAPE_SPACE_SEQUENTIAL_FMKS, 1), kNotImplemented,
                     std::nullopt},
        MovementCase{"Setmarks", space(TAPE_SPACE_SETMARKS, 1), kNotImplemented, std::nullopt},
        MovementCase{"SequentialSetmarks", space(TAPE_SPACE_SEQUENTIAL_SMKS, 1, 1), kNotImplemented,
                     std::nullopt},
        MovementCase{"UnknownMethod", space(10, 1), kNotImplemented, std::nullopt},
        MovementCase{"UnknownMethodImmediate", space(10, 1, 1), kNotImplemented, std::nullopt},
        MovementCase{"LargestMethod", space(0xFFFFFFFF, 1), kNotImplemented, std::nullopt}),
    [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// GetPosition
// ---------------------------------------------------------------------------------------------

TAPE_GET_POSITION get_position(ULONG type) {
    // Partition and both offset halves start out nonzero, so a field the routine fails to clear or
    // fill keeps a telling 7, 9 or 3.
    TAPE_GET_POSITION position{};
    position.Type = type;
    position.Partition = 7;
    position.Offset.LowPart = 9;
    position.Offset.HighPart = 3;
    return position;
}

// The type is the caller's input and has to survive. The high part is expected to be 0 throughout,
// because the drive reports a block address of 32 bits.
void expect_record(const TAPE_GET_POSITION& position, ULONG type, ULONG partition, ULONG block) {
    EXPECT_EQ(position.Type, type);
    EXPECT_EQ(position.Partition, partition);
    EXPECT_EQ(position.Offset.LowPart, block);
    EXPECT_EQ(position.Offset.HighPart, 0);
}

// The routine leaves the allocation's transfer length standing.
const Command kReadPosition{"34 00 00 00 00 00 00 00 00 00", 20, kLengthLeftByAllocation};

class GetPositionType : public PositionTest, public ::testing::WithParamInterface<ULONG> {};

// Absolute and logical positions are served by the same command, and the record tells them apart
// only by the type the caller put in.
TEST_P(GetPositionType, ServedTypeReadsPositionIntoFreshBuffer) {
    TAPE_GET_POSITION position = get_position(GetParam());
    run_steps(request, GetPosition, &position, {{0, kSuccess, kSend, kReadPosition}});
    // One buffer of 20 bytes, the same number as the command's allocated reply in the record of
    // steps.
    EXPECT_EQ(test_host::state().buffer_sizes, std::vector<ULONG>{20});
    // The reply must not land in the memory the request pointed at before the call.
    EXPECT_NE(request.srb.DataBuffer, static_cast<void*>(stale));
    // The record is already cleared on call 0, before any data has arrived, so a command that
    // fails later does not leave the caller with old values.
    expect_record(position, GetParam(), 0, 0);
    // Unlike the capacity probe, reading the position does not ask for errors to be returned.
    EXPECT_EQ(request.retry_flags, 0U);
}

INSTANTIATE_TEST_SUITE_P(AbsoluteAndLogical, GetPositionType,
                         ::testing::Values(TAPE_ABSOLUTE_POSITION, TAPE_LOGICAL_POSITION));

class GetPositionUnservedType : public PositionTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(GetPositionUnservedType, RefusedWithRecordClearedAndNothingSent) {
    TAPE_GET_POSITION position = get_position(GetParam());
    run_steps(request, GetPosition, &position, {{0, kSuccess, kNotImplemented}});
    expect_record(position, GetParam(), 0, 0);
    EXPECT_EQ(test_host::state().allocation_attempts, 0);
}

INSTANTIATE_TEST_SUITE_P(PseudoAndOthers, GetPositionUnservedType,
                         ::testing::Values(TAPE_PSEUDO_LOGICAL_POSITION, 3U, 0xFFFFFFFFU));

TEST_F(PositionTest, GetPositionWithoutBufferReportsResourcesWithRecordCleared) {
    test_host::state().fail_all_allocations = true;
    TAPE_GET_POSITION position = get_position(TAPE_LOGICAL_POSITION);
    run_steps(request, GetPosition, &position, {{0, kSuccess, TAPE_STATUS_INSUFFICIENT_RESOURCES}});
    expect_record(position, TAPE_LOGICAL_POSITION, 0, 0);
}

struct ReadPositionCase {
    std::string name;
    DriveData data;
    // The call on which the data is parsed. It is 1 in normal use; a later number checks that
    // parsing is not tied to that one call.
    ULONG call;
    TAPE_STATUS expected;
    // Counted from 1, one more than the partition byte in the data. A value of 0 appears only
    // where the position is refused and the record stays cleared.
    ULONG partition;
    ULONG block;
};

class GetPositionReport : public PositionTest,
                          public ::testing::WithParamInterface<ReadPositionCase> {};

TEST_P(GetPositionReport, FillsRecordFromReadPositionData) {
    for (const ULONG type : {TAPE_ABSOLUTE_POSITION, TAPE_LOGICAL_POSITION}) {
        SCOPED_TRACE(type);
        reset_host();
        TAPE_GET_POSITION position = get_position(type);
        run_steps(
            request, GetPosition, &position,
            {{0, kSuccess, kSend, kReadPosition},
             {GetParam().call, kSuccess, GetParam().expected, std::nullopt, GetParam().data}});
        expect_record(position, type, GetParam().partition, GetParam().block);
    }
}

// Byte 1 is the partition and bytes 4 to 7 the block, high byte first: 00 01 11 70 is 70000. A
// partition byte of 255 must give 256, so the addition has to be done in more than eight bits. Bit
// 2 of byte 0 marks the block position as unknown: the call fails and the record stays zero
// although bytes 1 and 7 hold 3 and 9. The value 0xFB sets every bit of byte 0 but that one and is
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Data, GetPositionReport,
    ::testing::Values(ReadPositionCase{"BeginningOfPartition", {{0, 0x80}}, 1, kSuccess, 1, 0},
                      ReadPositionCase{"Partition3Block70000",
                                       {{1, 3}, {4, 0x00}, {5, 0x01}, {6, 0x11}, {7, 0x70}},
                                       1,
                                       kSuccess,
                                       4,
                                       70000},
                      ReadPositionCase{"Partition255CountsAs256",
                                       {{1, 255}, {4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}},
                                       1,
                                       kSuccess,
                                       256,
                                       0xFFFFFFFF},
                      ReadPositionCase{"BlockByteOrder",
                                       {{4, 0x01}, {5, 0x02}, {6, 0x03}, {7, 0x04}},
                                       1,
                                       kSuccess,
                                       1,
                                       0x01020304},
                      // Bytes the routine does not name are not looked at.
                      ReadPositionCase{
                          "OtherBytesIgnored",
                          {{0, 0xFB}, {2, 0xFF}, {3, 0xFF}, {8, 0xFF}, {11, 0xFF}, {19, 0xFF}},
                          1,
                          kSuccess,
                          1,
                          0},
                      ReadPositionCase{"BlockPositionUnknown",
                                       {{0, 0x04}, {1, 3}, {7, 9}},
                                       1,
                                       TAPE_STATUS_INVALID_DEVICE_REQUEST,
                                       0,
                                       0},
                      ReadPositionCase{"BlockPositionUnknownWithOtherFlags",
                                       {{0, 0x84}, {1, 3}, {7, 9}},
                                       1,
                                       TAPE_STATUS_INVALID_DEVICE_REQUEST,
                                       0,
                                       0},
                      ReadPositionCase{"LaterCallReportsToo", {{1, 1}, {7, 2}}, 4, kSuccess, 2, 2}),
    [](const auto& row) { return row.param.name; });

}  // namespace
