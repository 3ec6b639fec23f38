// GetDriveParameters and SetDriveParameters: their call sequences, every byte they send and
// read, the fixed description of the drive, and what stays when a buffer cannot be had.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/tape/step_runner.h"

namespace {

using namespace step_runner;

constexpr ULONG kFeaturesLow = 0x012A1FF7;
constexpr ULONG kFeaturesHigh = 0x1F57CABD;

// Mode data as the drive returns it with DBD: a header the selects must not send back, then
// the page with every byte distinct so that a byte moved or lost shows.
std::string device_configuration_page(UCHAR report_setmarks_byte) {
    return "13 81 90 00 50 0E 01 02 03 04 05 06 " + hex(&report_setmarks_byte, 1) +
           " 07 08 09 0A 0B 0C 0D";
}
// Every select sends this header in place of the sensed one.
const char* const kSelectHeader = "00 00 10 00 ";

std::string compression_page(UCHAR page_code, UCHAR page_length, UCHAR flags) {
    const UCHAR head[] = {page_code, page_length, flags};
    return "13 81 90 00 " + hex(head, sizeof(head)) + " 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
}

std::string medium_partition_page(UCHAR maximum_additional) {
    return "0F 81 90 00 11 0A " + hex(&maximum_additional, 1) + " 00 F5 03 AB CD 00 00 00 00";
}

// The sent page is the sensed one with its header rewritten to 00 00 10 00.
std::string as_sent(const std::string& sensed) {
    return kSelectHeader + sensed.substr(std::string("13 81 90 00 ").size());
}

const Command kSenseDeviceConfiguration{"1A 08 10 00 14 00", 20, 20};
const Command kSenseMediumPartition{"1A 08 11 00 10 00", 16, 16};
const Command kSenseDataCompression{"1A 08 0F 00 14 00", 20, kLengthLeftByAllocation};
const Command kReadBlockLimits{"05 00 00 00 00 00", 6, kLengthLeftByAllocation};
// The selects send the sensed buffer back: no buffer of their own.
const Command kSelectPage{.cdb = "15 10 00 00 14 00", .transfer_length = 20, .data_out = true};

// --------------------------------------------------------------------------------------------
// GetDriveParameters
// --------------------------------------------------------------------------------------------

class GetDriveParametersTest : public RoutineTest {
protected:
    GetDriveParametersTest() { std::memset(&record, 0xCC, sizeof(record)); }

    // Three pages sensed, then the block limits read, with no TEST UNIT READY first.
    static std::vector<Step> steps(UCHAR report_setmarks_byte, UCHAR maximum_additional,
                                   UCHAR compression_flags, const char* block_limits) {
        return {
            {0, kSuccess, kSend, kSenseDeviceConfiguration},
            {1, kSuccess, kSend, kSenseMediumPartition,
             returned(device_configuration_page(report_setmarks_byte))},
            {2, kSuccess, kSend, kSenseDataCompression,
             returned(medium_partition_page(maximum_additional))},
            {3, kSuccess, kSend, kReadBlockLimits,
             returned(compression_page(0x0F, 0x0E, compression_flags))},
            {4, kSuccess, kSuccess, std::nullopt, returned(block_limits)},
        };
    }

    TAPE_GET_DRIVE_PARAMETERS record;
};

TEST_F(GetDriveParametersTest, SensesThreePagesThenBlockLimitsWithoutTestUnitReadyFirst) {
    request.retry_flags = 0x5;
    const auto calls =
        run_steps(request, GetDriveParameters, &record, steps(0x20, 3, 0xC0, "00 04 00 00 00 01"));

    ASSERT_EQ(calls.size(), 5U);
    for (const CallResult& call : calls) {
        EXPECT_EQ(call.retry_flags, 0x5U) << "call " << call.call;
    }
    EXPECT_EQ(request.call(GetDriveParameters, &record, 9), TAPE_STATUS_SUCCESS);
}

struct DriveReport {
    const char* name;
    UCHAR report_setmarks_byte;  // Device Configuration page byte 8
    UCHAR maximum_additional;    // Medium Partition page byte 2
    UCHAR compression_flags;     // Data Compression page byte 2
    const char* block_limits;
    BOOLEAN report_setmarks;
    ULONG maximum_partition_count;
    BOOLEAN compression;
    ULONG maximum_block_size;
    ULONG minimum_block_size;
};

class GetDriveParametersReport : public GetDriveParametersTest,
                                 public ::testing::WithParamInterface<DriveReport> {};

TEST_P(GetDriveParametersReport, FillsTheRecordFromTheDriveAndTheFixedDescription) {
    const DriveReport& c = GetParam();
    run_steps(
        request, GetDriveParameters, &record,
        steps(c.report_setmarks_byte, c.maximum_additional, c.compression_flags, c.block_limits));
    ASSERT_FALSE(HasFailure());

    TAPE_GET_DRIVE_PARAMETERS expected{};
    expected.ReportSetmarks = c.report_setmarks;
    expected.MaximumPartitionCount = c.maximum_partition_count;
    expected.Compression = c.compression;
    expected.MaximumBlockSize = c.maximum_block_size;
    expected.MinimumBlockSize = c.minimum_block_size;
    expected.DefaultBlockSize = 1024;
    expected.FeaturesLow = kFeaturesLow;
    expected.FeaturesHigh = kFeaturesHigh;
    // The whole record, padding included, is cleared: ECC, DataPadding and the warning zone 0.
    EXPECT_EQ(hex_of(record), hex_of(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetDriveParametersReport,
    ::testing::Values(
        DriveReport{"setmarks_on", 0x20, 0x03, 0xC0, "00 04 00 00 00 01", 1, 4, 1, 262144, 1},
        DriveReport{"setmarks_off_beside_other_bits", 0xDF, 0x00, 0x40, "00 04 00 00 00 01", 0, 1,
                    0, 262144, 1},
        DriveReport{"most_partitions", 0x00, 0xFF, 0xC0, "00 04 00 00 00 01", 0, 256, 1, 262144, 1},
        // A drive that cannot compress reports no compression whatever DCE says, and the
        // feature words still claim both compression flags.
        DriveReport{"not_compression_capable", 0xFF, 0x01, 0xBF, "00 04 00 00 00 01", 1, 2, 0,
                    262144, 1},
        // Byte 0 is not part of the maximum: all ones elsewhere give the field widths' limits.
        DriveReport{"widest_block_limits", 0x20, 0x01, 0xC0, "FF FF FF FF FF FF", 1, 2, 1, 0xFFFFFF,
                    0xFFFF},
        DriveReport{"byte_order_of_block_limits", 0x20, 0x01, 0xC0, "00 01 02 03 04 05", 1, 2, 1,
                    0x010203, 0x0405}),
    CaseName());

struct DriveParametersAllocationFailure {
    int attempt;  // the allocation that fails, 0-based; call N makes attempt N
    BOOLEAN report_setmarks;
    ULONG maximum_partition_count;
    BOOLEAN compression;
};

class GetDriveParametersNoBuffer
    : public GetDriveParametersTest,
      public ::testing::WithParamInterface<DriveParametersAllocationFailure> {};

TEST_P(GetDriveParametersNoBuffer, EndsWithoutSendingAndKeepsWhatWasRead) {
    const auto& c = GetParam();
    test_host::state().fail_allocation_at = c.attempt;
    run_steps(request, GetDriveParameters, &record,
              ending_at(steps(0x20, 3, 0xC0, "00 04 00 00 00 01"), static_cast<size_t>(c.attempt),
                        TAPE_STATUS_INSUFFICIENT_RESOURCES));

    // Cleared at call 0, then each read made before the failing allocation stays.
    TAPE_GET_DRIVE_PARAMETERS expected{};
    expected.ReportSetmarks = c.report_setmarks;
    expected.MaximumPartitionCount = c.maximum_partition_count;
    expected.Compression = c.compression;
    EXPECT_EQ(hex_of(record), hex_of(expected));
}

INSTANTIATE_TEST_SUITE_P(EachAllocatingCall, GetDriveParametersNoBuffer,
                         ::testing::Values(DriveParametersAllocationFailure{0, 0, 0, 0},
                                           DriveParametersAllocationFailure{1, 1, 0, 0},
                                           DriveParametersAllocationFailure{2, 1, 4, 0},
                                           DriveParametersAllocationFailure{3, 1, 4, 1}));

// --------------------------------------------------------------------------------------------
// SetDriveParameters
// --------------------------------------------------------------------------------------------

class SetDriveParametersTest : public RoutineTest {
protected:
    SetDriveParametersTest() { request.extension.DriveId = 1; }

    // Each page sensed and sent back in turn.
    static std::vector<Step> steps(const std::string& sensed_configuration,
                                   const std::string& sensed_compression) {
        return {
            {0, kSuccess, kSend, kSenseDeviceConfiguration},
            {1, kSuccess, kSend, kSelectPage, returned(sensed_configuration)},
            {2, kSuccess, kSend, kSenseDataCompression},
            {3, kSuccess, kSend, kSelectPage, returned(sensed_compression)},
            {4, kSuccess, kSuccess},
        };
    }

    TAPE_SET_DRIVE_PARAMETERS record{};
};

struct DriveSettings {
    const char* name;
    BOOLEAN report_setmarks;
    BOOLEAN compression;
    UCHAR sensed_setmarks_byte;  // Device Configuration page byte 8
    UCHAR sent_setmarks_byte;
    UCHAR sensed_page_code, sensed_page_length, sensed_flags;  // Data Compression bytes 0-2
    const char* sent_compression_head;
};

class SetDriveParametersSettings : public SetDriveParametersTest,
                                   public ::testing::WithParamInterface<DriveSettings> {};

TEST_P(SetDriveParametersSettings, SendsBothPagesBackWithOnlyTheirSettingsChanged) {
    const DriveSettings& c = GetParam();
    record.ECC = 1;
    record.DataPadding = 1;
    record.EOTWarningZoneSize = 0x1000;
    record.ReportSetmarks = c.report_setmarks;
    record.Compression = c.compression;
    const std::string record_before = hex_of(record);
    request.retry_flags = 0x5;

    const std::string sensed_configuration = device_configuration_page(c.sensed_setmarks_byte);
    const std::string sensed_compression =
        compression_page(c.sensed_page_code, c.sensed_page_length, c.sensed_flags);
    const auto calls = run_steps(request, SetDriveParameters, &record,
                                 steps(sensed_configuration, sensed_compression));

    ASSERT_EQ(calls.size(), 5U);
    EXPECT_EQ(calls[1].data, as_sent(device_configuration_page(c.sent_setmarks_byte)));
    EXPECT_EQ(calls[3].data, kSelectHeader + std::string(c.sent_compression_head) +
                                 " 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(hex_of(record), record_before) << "the request record is only read";
    for (const CallResult& call : calls) {
        EXPECT_EQ(call.retry_flags, 0x5U) << "call " << call.call;
    }
    EXPECT_EQ(request.call(SetDriveParameters, &record, 9), TAPE_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetDriveParametersSettings,
    ::testing::Values(
        DriveSettings{"both_on", 1, 1, 0x00, 0x20, 0x0F, 0x0E, 0x40, "0F 0E C0"},
        // Any nonzero byte counts as on.
        DriveSettings{"nonzero_means_on", 0x02, 0x02, 0x00, 0x20, 0x0F, 0x0E, 0x40, "0F 0E C0"},
        DriveSettings{"both_off_beside_other_bits", 0, 0, 0xFF, 0xDF, 0x0F, 0x0E, 0xFF, "0F 0E 7F"},
        DriveSettings{"unchanged_settings_still_sent", 1, 1, 0xFF, 0xFF, 0x0F, 0x0E, 0xC0,
                      "0F 0E C0"},
        // The page goes back named exactly: code 0x0F under the drive's own bits 6 and 7, and
        // length 0x0E, whatever the drive reported there.
        DriveSettings{"page_code_and_length_rewritten", 1, 0, 0x00, 0x20, 0xF0, 0x20, 0xFF,
                      "CF 0E 7F"},
        DriveSettings{"page_code_bits_kept", 0, 1, 0x20, 0x00, 0x90, 0x00, 0x41, "8F 0E C1"}),
    CaseName());

class SetDriveParametersNotCompressionCapable : public SetDriveParametersTest,
                                                public ::testing::WithParamInterface<BOOLEAN> {};

TEST_P(SetDriveParametersNotCompressionCapable, EndsAfterSensingTheCompressionPage) {
    record.ReportSetmarks = 1;
    record.Compression = GetParam();
    const auto calls =
        run_steps(request, SetDriveParameters, &record,
                  ending_at(steps(device_configuration_page(0x00),
                                  compression_page(0x0F, 0x0E, 0x80)),  // DCE set, DCC clear
                            3, kSuccess));

    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[1].data, as_sent(device_configuration_page(0x20)));
}

INSTANTIATE_TEST_SUITE_P(WhateverCompressionHolds, SetDriveParametersNotCompressionCapable,
                         ::testing::Values(BOOLEAN{0}, BOOLEAN{1}));

class SetDriveParametersOtherDrive : public SetDriveParametersTest,
                                     public ::testing::WithParamInterface<ULONG> {};

TEST_P(SetDriveParametersOtherDrive, IsRefusedBeforeAnythingIsSent) {
    request.extension.DriveId = GetParam();
    record.ReportSetmarks = 1;
    run_steps(request, SetDriveParameters, &record, {{0, kSuccess, TAPE_STATUS_NOT_IMPLEMENTED}});
    EXPECT_EQ(test_host::state().allocation_attempts, 0);
}

INSTANTIATE_TEST_SUITE_P(DriveIds, SetDriveParametersOtherDrive, ::testing::Values(0U, 2U));

class SetDriveParametersNoBuffer : public SetDriveParametersTest,
                                   public ::testing::WithParamInterface<int> {};

TEST_P(SetDriveParametersNoBuffer, EndsWithoutSendingAtTheSensingCall) {
    const int attempt = GetParam();
    test_host::state().fail_allocation_at = attempt;
    // Only the sensing calls, 0 and 2, obtain buffers; the selects reuse the sensed one.
    const size_t failing_call = attempt == 0 ? 0 : 2;
    const auto calls = run_steps(
        request, SetDriveParameters, &record,
        ending_at(steps(device_configuration_page(0x00), compression_page(0x0F, 0x0E, 0xC0)),
                  failing_call, TAPE_STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(calls.size(), failing_call + 1);
}

INSTANTIATE_TEST_SUITE_P(EachAllocatingCall, SetDriveParametersNoBuffer, ::testing::Values(0, 1));

}  // namespace
