// GetMediaParameters, SetMediaParameters and CreatePartition: their call sequences, every byte
// they send and read, capacities in bytes, partition methods and sizes, the values too wide for
// their command fields, and what stays when a buffer cannot be had.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/tape/step_runner.h"

namespace {

using namespace step_runner;

const Command kSenseMediumPartition{"1A 08 11 00 10 00", 16, 16};

// --------------------------------------------------------------------------------------------
// GetMediaParameters
// --------------------------------------------------------------------------------------------

class GetMediaParametersTest : public RoutineTest {
protected:
    GetMediaParametersTest() { std::memset(&record, 0xCC, sizeof(record)); }

    // The block descriptor and the Medium Partition page sensed after TEST UNIT READY, then the
    // remaining capacity probed; the drive returns the header and block descriptor, the page,
    // and the sense data of the probe.
    static std::vector<Step> steps(const char* mode_data, UCHAR partitions_defined,
                                   const char* capacity_units,
                                   TAPE_STATUS probe_outcome = TAPE_STATUS_SUCCESS,
                                   UCHAR additional_sense_length = kFullSenseLength) {
        Bytes partition_page = bytes("0F 81 90 00 11 0A 03 00 F5 03 AB CD 00 00 00 00");
        partition_page[7] = partitions_defined;
        Bytes sense(26, 0);
        sense[0] = 0x70;
        sense[7] = additional_sense_length;
        const Bytes units = bytes(capacity_units);
        std::memcpy(&sense[23], units.data(), units.size());
        return {
            {0, kSuccess, kTestUnitReady},
            {1, kSuccess, kSend, Command{"1A 00 00 00 0C 00", 12, kLengthLeftByAllocation}},
            {2, kSuccess, kSend, kSenseMediumPartition, returned(bytes(mode_data))},
            {3, kSuccess, kSend, Command{"03 00 00 00 1A 00", 26, 26}, returned(partition_page)},
            {4, probe_outcome, kSuccess, std::nullopt, returned(sense)},
        };
    }

    TAPE_GET_MEDIA_PARAMETERS record;
};

TEST_F(GetMediaParametersTest, SensesBlockDescriptorAndPartitionsThenProbesRemainingCapacity) {
    request.retry_flags = 0x5;
    request.extension = {1, 77};
    const auto calls = run_steps(request, GetMediaParameters, &record,
                                 steps("0B 81 10 08 80 00 01 00 00 00 04 00", 1, "00 00 01"));

    ASSERT_EQ(calls.size(), 5U);
    // Errors come back to the routine only for the probe, and the word's other bits stay.
    EXPECT_EQ(calls[2].retry_flags, 0x5U);
    EXPECT_EQ(calls[3].retry_flags, 0x5U | RETURN_ERRORS);
    EXPECT_EQ(request.extension.DriveId, 1U);
    EXPECT_EQ(request.extension.RemainingCapacity, 77U) << "the reading goes only to the record";
}

struct MediaReport {
    const char* name;
    const char* mode_data;  // header and block descriptor
    UCHAR partitions_defined;
    const char* capacity_units;  // sense bytes 23 to 25
    TAPE_STATUS probe_outcome;
    LONGLONG capacity;
    LONGLONG remaining;
    ULONG block_size;
    ULONG partition_count;
    BOOLEAN write_protected;
    UCHAR additional_sense_length = kFullSenseLength;  // sense byte 7
};

class GetMediaParametersReport : public GetMediaParametersTest,
                                 public ::testing::WithParamInterface<MediaReport> {};

TEST_P(GetMediaParametersReport, FillsEveryFieldInBytes) {
    const MediaReport& c = GetParam();
    run_steps(request, GetMediaParameters, &record,
              steps(c.mode_data, c.partitions_defined, c.capacity_units, c.probe_outcome,
                    c.additional_sense_length));

    EXPECT_EQ(record.Capacity.QuadPart, c.capacity);
    EXPECT_EQ(record.Remaining.QuadPart, c.remaining);
    EXPECT_EQ(record.BlockSize, c.block_size);
    EXPECT_EQ(record.PartitionCount, c.partition_count);
    EXPECT_EQ(record.WriteProtected, c.write_protected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetMediaParametersReport,
    ::testing::Values(
        MediaReport{"one_unit_per_step", "0B 81 90 08 80 00 01 00 00 00 04 00", 1, "00 00 01",
                    TAPE_STATUS_SUCCESS, 4194304, 16384, 1024, 2, 1},
        // The largest 24-bit counts: a 32-bit product would wrap.
        MediaReport{"largest_counts", "0B 81 10 08 80 FF FF FF 00 FF FF FF", 0xFF, "FF FF FF",
                    TAPE_STATUS_SUCCESS, 274877890560, 274877890560, 0xFFFFFF, 256, 0},
        // The bytes that are not looked at (the block descriptor length among them) may hold
        // anything; the write protect bit alone sets WriteProtected.
        MediaReport{"unread_bytes_ignored", "FF FF 7F 00 FF 01 02 03 FF 04 05 06", 0, "01 02 03",
                    TAPE_STATUS_SUCCESS, 0x010203LL << 14, 0x010203LL << 14, 0x040506, 1, 0},
        // A failed REQUEST SENSE gives no reading, and the request still succeeds.
        MediaReport{"probe_failed", "0B 81 90 08 80 00 01 00 00 00 04 00", 1, "00 00 01",
                    TAPE_STATUS_IO_DEVICE_ERROR, 4194304, 0, 1024, 2, 1},
        MediaReport{"probe_after_medium_change", "0B 81 90 08 80 00 01 00 00 00 04 00", 1,
                    "FF FF FF", TAPE_STATUS_MEDIA_CHANGED, 4194304, 0, 1024, 2, 1},
        // Sense data that end at byte 24, or at byte 17 as a target's 18 bytes do, hold no
        // reading: what lies past them is not the drive's.
        MediaReport{"sense_short_of_byte_25", "0B 81 90 08 80 00 01 00 00 00 04 00", 1, "00 00 01",
                    TAPE_STATUS_SUCCESS, 4194304, 0, 1024, 2, 1, kFullSenseLength - 1},
        MediaReport{"sense_of_18_bytes", "0B 81 90 08 80 00 01 00 00 00 04 00", 1, "00 00 01",
                    TAPE_STATUS_SUCCESS, 4194304, 0, 1024, 2, 1, 10},
        MediaReport{"sense_without_additional_bytes", "0B 81 90 08 80 00 01 00 00 00 04 00", 1,
                    "00 00 01", TAPE_STATUS_SUCCESS, 4194304, 0, 1024, 2, 1, 0},
        // Longer sense data (a drive that has more to say) still carry the reading.
        MediaReport{"sense_longer_than_asked", "0B 81 90 08 80 00 01 00 00 00 04 00", 1, "00 00 01",
                    TAPE_STATUS_SUCCESS, 4194304, 16384, 1024, 2, 1, 0xFF}),
    CaseName());

struct MediaAllocationFailure {
    const char* name;
    int attempt;  // the allocation that fails, 0-based; call N makes attempt N - 1
    TAPE_STATUS status;
    bool descriptor_read;  // BlockSize, Capacity and WriteProtected written
    bool partitions_read;  // PartitionCount and Remaining written
};

class GetMediaParametersNoBuffer : public GetMediaParametersTest,
                                   public ::testing::WithParamInterface<MediaAllocationFailure> {};

TEST_P(GetMediaParametersNoBuffer, EndsWithoutSendingAndKeepsWhatWasRead) {
    const auto& c = GetParam();
    test_host::state().fail_allocation_at = c.attempt;
    // Call N makes attempt N - 1.
    const size_t failing_call = static_cast<size_t>(c.attempt) + 1;
    const auto calls =
        run_steps(request, GetMediaParameters, &record,
                  ending_at(steps("0B 81 90 08 80 00 01 00 00 00 04 00", 1, "00 00 01"),
                            failing_call, c.status));
    EXPECT_EQ(calls.size(), failing_call + 1);
    EXPECT_EQ(request.retry_flags, 0U) << "no probe was sent";

    TAPE_GET_MEDIA_PARAMETERS expected;
    std::memset(&expected, 0xCC, sizeof(expected));  // the record is not cleared first
    if (c.descriptor_read) {
        expected.BlockSize = 1024;
        expected.Capacity.QuadPart = 4194304;
        expected.WriteProtected = 1;
    }
    if (c.partitions_read) {
        expected.PartitionCount = 2;
        expected.Remaining.QuadPart = 0;
    }
    EXPECT_EQ(hex_of(record), hex_of(expected));
}

INSTANTIATE_TEST_SUITE_P(
    EachAllocatingCall, GetMediaParametersNoBuffer,
    ::testing::Values(MediaAllocationFailure{"block_descriptor", 0,
                                             TAPE_STATUS_INSUFFICIENT_RESOURCES, false, false},
                      MediaAllocationFailure{"partition_page", 1,
                                             TAPE_STATUS_INSUFFICIENT_RESOURCES, true, false},
                      // Without a buffer for the probe the report stands, with nothing remaining.
                      MediaAllocationFailure{"probe", 2, TAPE_STATUS_SUCCESS, true, true}),
    CaseName());

// --------------------------------------------------------------------------------------------
// SetMediaParameters
// --------------------------------------------------------------------------------------------

struct BlockSizeCase {
    const char* name;
    ULONG block_size;
    const char* block_length_sent;  // nullptr: refused
};

class SetMediaParametersBlockSize : public RoutineTest,
                                    public ::testing::WithParamInterface<BlockSizeCase> {};

TEST_P(SetMediaParametersBlockSize, SendsABlockDescriptorWithoutPfOrRefusesAWiderValue) {
    const BlockSizeCase& c = GetParam();
    TAPE_SET_MEDIA_PARAMETERS record{c.block_size};
    request.retry_flags = 0x5;
    if (c.block_length_sent == nullptr) {
        // Cut to 24 bits the drive would get another block size than the one asked for.
        run_steps(request, SetMediaParameters, &record,
                  {{0, kSuccess, TAPE_STATUS_INVALID_PARAMETER}});
        EXPECT_EQ(test_host::state().allocation_attempts, 0);
    } else {
        const auto calls = run_steps(request, SetMediaParameters, &record,
                                     {
                                         {0, kSuccess, kTestUnitReady},
                                         {1, kSuccess, kSend,
                                          Command{"15 00 00 00 0C 00", 12, kLengthLeftByAllocation,
                                                  zrt::kDefaultTimeOutSeconds, true}},
                                         {2, kSuccess, kSuccess},
                                     });
        ASSERT_EQ(calls.size(), 3U);
        EXPECT_EQ(calls[1].data, "00 00 10 08 7F 00 00 00 00 " + std::string(c.block_length_sent));
    }
    EXPECT_EQ(record.BlockSize, c.block_size);
    EXPECT_EQ(request.retry_flags, 0x5U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetMediaParametersBlockSize,
    ::testing::Values(BlockSizeCase{"common", 1024, "00 04 00"},
                      BlockSizeCase{"byte_order", 0x123456, "12 34 56"},
                      BlockSizeCase{"variable", 0, "00 00 00"},
                      BlockSizeCase{"widest_field_value", 0xFFFFFF, "FF FF FF"},
                      BlockSizeCase{"just_past_the_field", 0x1000000, nullptr},
                      BlockSizeCase{"low_bits_look_valid", 0x01000200, nullptr},
                      BlockSizeCase{"largest", 0xFFFFFFFF, nullptr}),
    CaseName());

class SetMediaParametersTest : public RoutineTest {};

TEST_F(SetMediaParametersTest, WithoutABufferEndsWithoutSending) {
    test_host::state().fail_all_allocations = true;
    TAPE_SET_MEDIA_PARAMETERS record{1024};
    run_steps(request, SetMediaParameters, &record,
              {{0, kSuccess, kTestUnitReady}, {1, kSuccess, TAPE_STATUS_INSUFFICIENT_RESOURCES}});
}

// --------------------------------------------------------------------------------------------
// CreatePartition
// --------------------------------------------------------------------------------------------

// The Medium Partition page as the drive returns it: two additional partitions defined, FDP,
// SDP and IDP all set beside the drive's own bits 0 to 4 (0x15), and sizes in both partition
// size fields, so that a byte written where it should not be, or kept where it should be
// rewritten, shows.
const char* const kPartitionPageSensed = "0F 81 90 00 91 06 03 02 F5 03 AB CD 12 34 56 78";

constexpr ULONG kOtherMethod = 3;

struct PartitionCase {
    const char* name;
    ULONG method;
    ULONG count;
    ULONG size;
    const char* page_sent;
};

class CreatePartitionPage : public RoutineTest,
                            public ::testing::WithParamInterface<PartitionCase> {};

TEST_P(CreatePartitionPage, SendsThePageBackWithTheMethodAndSize) {
    const PartitionCase& c = GetParam();
    TAPE_CREATE_PARTITION record{c.method, c.count, c.size};
    const std::string record_before = hex_of(record);
    request.retry_flags = 0x5;
    const auto calls =
        run_steps(request, CreatePartition, &record,
                  {
                      {0, kSuccess, kTestUnitReady},
                      {1, kSuccess, kSend, kSenseMediumPartition},
                      {2, kSuccess, kSend,
                       Command{.cdb = "15 10 00 00 10 00", .transfer_length = 16, .data_out = true},
                       returned(kPartitionPageSensed)},
                      {3, kSuccess, kSuccess},
                  });
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[2].data, c.page_sent);
    EXPECT_EQ(hex_of(record), record_before);
    EXPECT_EQ(request.retry_flags, 0x5U);
    EXPECT_EQ(request.call(CreatePartition, &record, 9), TAPE_STATUS_SUCCESS);
}

// Sent: header 00 00 10 00, page length 0x0A, partition 0 size 00 00; page byte 3 and the
// method bits by method; partition 1 size only with Count 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreatePartitionPage,
    ::testing::Values(
        PartitionCase{"fixed_two", TAPE_FIXED_PARTITIONS, 2, 0x1234,
                      "00 00 10 00 91 0A 03 00 95 03 AB CD 00 00 12 34"},
        PartitionCase{"fixed_two_widest_size", TAPE_FIXED_PARTITIONS, 2, 0xFFFF,
                      "00 00 10 00 91 0A 03 00 95 03 AB CD 00 00 FF FF"},
        // A fixed layout's count is not the drive's to take, so any count is sent as is.
        PartitionCase{"fixed_three_large_size", TAPE_FIXED_PARTITIONS, 3, 0x12345,
                      "00 00 10 00 91 0A 03 00 95 03 AB CD 00 00 56 78"},
        PartitionCase{"select_two", TAPE_SELECT_PARTITIONS, 2, 0x2345,
                      "00 00 10 00 91 0A 03 01 55 03 AB CD 00 00 23 45"},
        PartitionCase{"select_one_large_size", TAPE_SELECT_PARTITIONS, 1, 0xFFFFFFFF,
                      "00 00 10 00 91 0A 03 00 55 03 AB CD 00 00 56 78"},
        PartitionCase{"select_none", TAPE_SELECT_PARTITIONS, 0, 0x10,
                      "00 00 10 00 91 0A 03 00 55 03 AB CD 00 00 56 78"},
        PartitionCase{"initiator_two_widest_size", TAPE_INITIATOR_PARTITIONS, 2, 0xFFFF,
                      "00 00 10 00 91 0A 03 01 35 03 AB CD 00 00 FF FF"},
        PartitionCase{"initiator_one", TAPE_INITIATOR_PARTITIONS, 1, 0x10,
                      "00 00 10 00 91 0A 03 00 35 03 AB CD 00 00 56 78"}),
    CaseName());

struct RefusedPartitionCase {
    const char* name;
    ULONG method;
    ULONG count;
    ULONG size;
    TAPE_STATUS status;
};

class CreatePartitionRefused : public RoutineTest,
                               public ::testing::WithParamInterface<RefusedPartitionCase> {};

TEST_P(CreatePartitionRefused, BeforeTestUnitReadyWithNothingAllocated) {
    const RefusedPartitionCase& c = GetParam();
    TAPE_CREATE_PARTITION record{c.method, c.count, c.size};
    request.retry_flags = 0x5;

    run_steps(request, CreatePartition, &record, {{0, kSuccess, c.status}});
    EXPECT_EQ(test_host::state().allocation_attempts, 0);
    EXPECT_EQ(request.retry_flags, 0x5U);
}

// A size of partition 1 wider than 16 bits, with two partitions asked for (by any method), or
// more than two partitions asked of the drive: TAPE_STATUS_INVALID_PARAMETER. A method that is
// none of the three, whatever the count and size: TAPE_STATUS_NOT_IMPLEMENTED, as a page sent
// back without a method would partition nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreatePartitionRefused,
    ::testing::Values(
        RefusedPartitionCase{"fixed_size_just_past_the_field", TAPE_FIXED_PARTITIONS, 2, 0x10000,
                             kInvalidParameter},
        RefusedPartitionCase{"select_size_just_past_the_field", TAPE_SELECT_PARTITIONS, 2, 0x10000,
                             kInvalidParameter},
        RefusedPartitionCase{"select_size_low_bits_look_valid", TAPE_SELECT_PARTITIONS, 2, 0x12345,
                             kInvalidParameter},
        RefusedPartitionCase{"initiator_largest_size", TAPE_INITIATOR_PARTITIONS, 2, 0xFFFFFFFF,
                             kInvalidParameter},
        RefusedPartitionCase{"select_three", TAPE_SELECT_PARTITIONS, 3, 0x10, kInvalidParameter},
        RefusedPartitionCase{"initiator_three", TAPE_INITIATOR_PARTITIONS, 3, 0x10,
                             kInvalidParameter},
        RefusedPartitionCase{"initiator_largest_count", TAPE_INITIATOR_PARTITIONS, 0xFFFFFFFF, 0,
                             kInvalidParameter},
        // The first value past the served methods, and the widest.
        RefusedPartitionCase{"method_just_past_initiator", kOtherMethod, 2, 0x0102,
                             kNotImplemented},
        RefusedPartitionCase{"method_one_partition", kOtherMethod, 1, 0, kNotImplemented},
        RefusedPartitionCase{"method_largest", 0xFFFFFFFF, 2, 0x10, kNotImplemented},
        // Not served comes before too wide, as in every other routine.
        RefusedPartitionCase{"method_and_size_past_the_field", kOtherMethod, 2, 0x10000,
                             kNotImplemented}),
    CaseName());

class CreatePartitionTest : public RoutineTest {};

TEST_F(CreatePartitionTest, WithoutABufferEndsWithoutSending) {
    test_host::state().fail_all_allocations = true;
    TAPE_CREATE_PARTITION record{TAPE_SELECT_PARTITIONS, 2, 0x100};
    run_steps(request, CreatePartition, &record,
              {{0, kSuccess, kTestUnitReady}, {1, kSuccess, TAPE_STATUS_INSUFFICIENT_RESOURCES}});
}

}  // namespace
