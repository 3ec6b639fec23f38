// TapeGetMediaTypes: the retry word, the report for each outcome of TEST UNIT READY and MODE
// SENSE, the MODE SENSE it sends, and every byte of the record it fills.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/tape/step_runner.h"

namespace {

using namespace step_runner;

constexpr ULONG kZrtMediaType = 83;

struct Entry {
    ULONG characteristics;
    ULONG block_size = 0;
    STORAGE_BUS_TYPE bus = BusTypeUnknown;
    UCHAR medium_type = 0;
    UCHAR density = 0;
};

const Entry kNotMounted{MEDIA_READ_WRITE};

// The whole 40-byte record for one entry: anything not named is zero.
std::string record_with(const Entry& entry) {
    GET_MEDIA_TYPES record;
    std::memset(&record, 0, sizeof(record));
    record.DeviceType = FILE_DEVICE_TAPE;
    record.MediaInfoCount = 1;
    auto& tape = record.MediaInfo[0].DeviceSpecific.TapeInfo;
    tape.MediaType = static_cast<STORAGE_MEDIA_TYPE>(kZrtMediaType);
    tape.MediaCharacteristics = entry.characteristics;
    tape.CurrentBlockSize = entry.block_size;
    tape.BusType = entry.bus;
    tape.BusSpecificData.ScsiInformation.MediumType = entry.medium_type;
    tape.BusSpecificData.ScsiInformation.DensityCode = entry.density;
    return hex_of(record);
}

class TapeGetMediaTypesTest : public RoutineTest {
protected:
    TapeGetMediaTypesTest() { std::memset(&record, 0xCC, sizeof(record)); }

    GET_MEDIA_TYPES record;
};

class TapeGetMediaTypesFirstCall : public TapeGetMediaTypesTest,
                                   public ::testing::WithParamInterface<ULONG> {};

TEST_P(TapeGetMediaTypesFirstCall, AssignsExactlyReturnErrorsAndAsksForTestUnitReady) {
    request.retry_flags = GetParam();
    const std::string record_before = hex_of(record);
    const std::string srb_before = hex_of(request.srb);

    EXPECT_EQ(request.call(TapeGetMediaTypes, &record, 0), TAPE_STATUS_CHECK_TEST_UNIT_READY);
    EXPECT_EQ(request.retry_flags, RETURN_ERRORS);
    EXPECT_EQ(hex_of(record), record_before);
    EXPECT_EQ(hex_of(request.srb), srb_before);
    EXPECT_EQ(test_host::state().allocation_attempts, 0);
}

INSTANTIATE_TEST_SUITE_P(RetryWords, TapeGetMediaTypesFirstCall,
                         ::testing::Values(0U, 15U, 0xFFFFFFFFU));

class TapeGetMediaTypesMayHoldMedium : public TapeGetMediaTypesTest,
                                       public ::testing::WithParamInterface<TAPE_STATUS> {};

TEST_P(TapeGetMediaTypesMayHoldMedium, ClearsTheRecordAndSensesWithTheBlockDescriptor) {
    request.call(TapeGetMediaTypes, &record, 0);
    request.send_test_unit_ready();

    EXPECT_EQ(request.call(TapeGetMediaTypes, &record, 1, GetParam()),
              TAPE_STATUS_SEND_SRB_AND_CALLBACK);
    EXPECT_EQ(hex_of(record), hex(Bytes(sizeof(GET_MEDIA_TYPES), 0)));
    ASSERT_EQ(test_host::state().buffer_sizes, std::vector<ULONG>{28});
    EXPECT_EQ(hex(request.data(), 28), hex(Bytes(28, 0)));
    // One byte less than the buffer, and DBD clear so the block descriptor follows the header.
    EXPECT_EQ(request.srb.DataTransferLength, 27U);
    EXPECT_EQ(hex(request.srb.Cdb, 12), "1A 00 10 00 1B 00 00 00 00 00 00 00");
    EXPECT_EQ(request.srb.CdbLength, 6);
    EXPECT_EQ(request.srb.SrbFlags & SRB_FLAGS_DATA_OUT, 0U);
    EXPECT_EQ(request.srb.TimeOutValue, zrt::kDefaultTimeOutSeconds);
}

// Ready, or ready again after a medium change or a bus reset.
INSTANTIATE_TEST_SUITE_P(Outcomes, TapeGetMediaTypesMayHoldMedium,
                         ::testing::Values(TAPE_STATUS_SUCCESS, TAPE_STATUS_MEDIA_CHANGED,
                                           TAPE_STATUS_BUS_RESET));

class TapeGetMediaTypesNotReady : public TapeGetMediaTypesTest,
                                  public ::testing::WithParamInterface<TAPE_STATUS> {};

TEST_P(TapeGetMediaTypesNotReady, ReportsWithoutAMountedMediumAndSendsNothing) {
    run_steps(request, TapeGetMediaTypes, &record,
              {{0, kSuccess, kTestUnitReady}, {1, GetParam(), kSuccess}});
    EXPECT_EQ(hex_of(record), record_with(kNotMounted));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TapeGetMediaTypesNotReady,
                         ::testing::Values(TAPE_STATUS_NO_MEDIA, TAPE_STATUS_IO_DEVICE_ERROR,
                                           TAPE_STATUS_DEVICE_NOT_READY, TAPE_STATUS_DEVICE_BUSY));

struct MediaTypeReport {
    const char* name;
    const char* mode_data;  // header and block descriptor
    TAPE_STATUS mode_sense_outcome;
    Entry entry;
};

class TapeGetMediaTypesReport : public TapeGetMediaTypesTest,
                                public ::testing::WithParamInterface<MediaTypeReport> {};

TEST_P(TapeGetMediaTypesReport, ReportsTheEntryFromTheModeData) {
    const MediaTypeReport& c = GetParam();
    request.retry_flags = 15;
    Bytes mode_data = bytes(c.mode_data);
    // The rest of what the drive returns is the Device Configuration page, which is not read.
    mode_data.resize(27, 0xEE);
    const auto calls =
        run_steps(request, TapeGetMediaTypes, &record,
                  {
                      {0, kSuccess, kTestUnitReady},
                      {1, kSuccess, kSend, Command{"1A 00 10 00 1B 00", 28, 27}},
                      {2, c.mode_sense_outcome, kSuccess, std::nullopt, returned(mode_data)},
                  });
    EXPECT_EQ(calls.size(), 3U);
    for (const CallResult& call : calls) {
        EXPECT_EQ(call.retry_flags, RETURN_ERRORS) << "call " << call.call;
    }
    EXPECT_EQ(hex_of(record), record_with(c.entry));

    const std::string after_report = hex_of(record);
    for (ULONG later : {3U, 4U, 100U}) {
        EXPECT_EQ(request.call(TapeGetMediaTypes, &record, later, TAPE_STATUS_SUCCESS),
                  TAPE_STATUS_SUCCESS);
        EXPECT_EQ(hex_of(record), after_report) << "call " << later;
    }
}

constexpr ULONG kMounted = MEDIA_READ_WRITE | MEDIA_CURRENTLY_MOUNTED;

INSTANTIATE_TEST_SUITE_P(
    Cases, TapeGetMediaTypesReport,
    ::testing::Values(
        // The reported medium type is the media type's low byte, not the drive's 0x81.
        MediaTypeReport{"mounted_write_protected",
                        "1B 81 80 08 80 00 00 00 00 00 04 00",
                        TAPE_STATUS_SUCCESS,
                        {kMounted | MEDIA_WRITE_PROTECTED, 1024, BusTypeScsi, 0x53, 0x80}},
        MediaTypeReport{"mounted_writable",
                        "1B 81 00 08 80 00 00 00 00 00 04 00",
                        TAPE_STATUS_SUCCESS,
                        {kMounted, 1024, BusTypeScsi, 0x53, 0x80}},
        // Only bit 7 of the device-specific byte is write protection; the block descriptor is
        // taken at its place whatever the header's descriptor length says.
        MediaTypeReport{"other_device_bits_and_widest_block",
                        "1B 81 7F 00 4C FF FF FF FF FF FF FF",
                        TAPE_STATUS_SUCCESS,
                        {kMounted, 0xFFFFFF, BusTypeScsi, 0x53, 0x4C}},
        MediaTypeReport{"byte_order_of_block_length",
                        "1B 81 00 08 01 00 00 00 00 01 02 03",
                        TAPE_STATUS_SUCCESS,
                        {kMounted, 0x010203, BusTypeScsi, 0x53, 0x01}},
        // Another medium type, none included, is not ours: nothing of the drive's is reported.
        MediaTypeReport{"no_medium_type", "1B 00 80 08 80 00 00 00 00 00 04 00",
                        TAPE_STATUS_SUCCESS, kNotMounted},
        MediaTypeReport{"other_medium_type", "1B 82 80 08 80 00 00 00 00 00 04 00",
                        TAPE_STATUS_SUCCESS, kNotMounted},
        MediaTypeReport{"supported_type_code_not_medium_type",
                        "1B 53 80 08 80 00 00 00 00 00 04 00", TAPE_STATUS_SUCCESS, kNotMounted},
        // A failed MODE SENSE leaves whatever is in the buffer unread.
        MediaTypeReport{"mode_sense_failed", "1B 81 80 08 80 00 00 00 00 00 04 00",
                        TAPE_STATUS_IO_DEVICE_ERROR, kNotMounted},
        MediaTypeReport{"mode_sense_medium_changed", "1B 81 80 08 80 00 00 00 00 00 04 00",
                        TAPE_STATUS_MEDIA_CHANGED, kNotMounted}),
    CaseName());

TEST_F(TapeGetMediaTypesTest, WithoutABufferEndsWithTheRecordCleared) {
    test_host::state().fail_all_allocations = true;
    run_steps(request, TapeGetMediaTypes, &record,
              {{0, kSuccess, kTestUnitReady}, {1, kSuccess, TAPE_STATUS_INSUFFICIENT_RESOURCES}});
    EXPECT_EQ(hex_of(record), hex(Bytes(sizeof(GET_MEDIA_TYPES), 0)));
}

}  // namespace
