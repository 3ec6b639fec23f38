// Whole requests of the real driver through the host, over a scripted drive.
#include <gtest/gtest.h>

#include "tests/classhost/probe_driver.h"

namespace classhost_test {
namespace {

using zrt::DataDirection;

// One data-in exchange: length is the transfer length expected of the command, data the bytes the
// drive returns. The two may differ, as in the failed allocation test, where 20 bytes are asked
// for and 4 are given.
Exchange data_in(const char* cdb, std::size_t length, const char* data) {
    Exchange exchange = expect(cdb, DataDirection::In);
    exchange.data_length = length;
    exchange.timeout = 360;
    exchange.data_in = bytes(data);
    return exchange;
}

class DriverRequests : public DeviceTest {
protected:
    // The base clears the probe first. Attaching then uses up its own INQUIRY, so a test's script
    // begins with the driver's first command. A fatal failure here keeps the test body from
    // running without a device.
    void SetUp() override {
        DeviceTest::SetUp();
        attach_real_driver();
    }

    void push_drive_parameter_reads() {
        // Device Configuration page with RSmk set, Medium Partition page with 3 additional
        // partitions, Data Compression page capable and enabled, then READ BLOCK LIMITS.
        script->push(data_in("1A 08 10 00 14 00", 20,
                             "13 00 10 00 10 0E 00 00 00 00 00 00 20 00 00 00 00 00 00 00"));
        script->push(
            data_in("1A 08 11 00 10 00", 16, "0F 00 10 00 11 0A 03 00 00 00 00 00 00 00 00 00"));
        script->push(data_in("1A 08 0F 00 14 00", 20,
                             "13 00 10 00 0F 0E C0 00 00 00 00 00 00 00 00 00 00 00 00 00"));
        // Bytes 1 to 3 are the largest block, 0x040000 = 262144, and bytes 4 and 5 the smallest,
        // 1.
        script->push(data_in("05 00 00 00 00 00", 6, "00 04 00 00 00 01"));
    }
};

TEST_F(DriverRequests, GetDriveParametersRunsItsFourCommandsAndFillsTheRecord) {
    push_drive_parameter_reads();
    TAPE_GET_DRIVE_PARAMETERS parameters{};
    ASSERT_EQ(named(device->get_drive_parameters(parameters)), named(TAPE_STATUS_SUCCESS));
    // The mode page begins after the 4-byte header; its byte 8 is 0x20, the RSmk bit.
    EXPECT_EQ(parameters.ReportSetmarks, 1);
    // The page counts the partitions beyond the first: 3 + 1 = 4.
    EXPECT_EQ(parameters.MaximumPartitionCount, 4u);
    EXPECT_EQ(parameters.Compression, 1);
    EXPECT_EQ(parameters.MaximumBlockSize, 262144u);
    EXPECT_EQ(parameters.MinimumBlockSize, 1u);
    EXPECT_EQ(parameters.DefaultBlockSize, 1024u);
}

TEST_F(DriverRequests, AFailedAllocationEndsTheRequestWithInsufficientResources) {
    // TearDown requires the script to be used up, so the request must fail after this first
    // command and before a second.
    script->push(data_in("1A 08 10 00 14 00", 20, "13 00 10 00"));
    device->fail_allocation(1);
    TAPE_GET_DRIVE_PARAMETERS parameters{};
    EXPECT_EQ(named(device->get_drive_parameters(parameters)),
              named(TAPE_STATUS_INSUFFICIENT_RESOURCES));

    // With the failure switched off, the same device must complete the whole request: the failed
    // one left nothing behind that hinders it.
    device->fail_allocation(std::nullopt);
    push_drive_parameter_reads();
    EXPECT_EQ(named(device->get_drive_parameters(parameters)), named(TAPE_STATUS_SUCCESS));
}

TEST_F(DriverRequests, GetStatusEndsWithTheRemappedStatusAndKeepsTheFailure) {
    Exchange tur = expect("00 00 00 00 00 00");
    // The sense key says aborted command; the expected status follows from the additional sense
    // 5A/01, an operator's request to remove the medium.
    answer_check_condition(tur, fixed_sense(zrt::kSenseKeyAbortedCommand, 0x5A, 0x01));
    script->push(tur);

    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_NO_MEDIA));
    const zrt::FailedCommand* failure = device->last_failure();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(hex(failure->cdb), "00 00 00 00 00 00");
    EXPECT_EQ(hex(failure->sense), fixed_sense(zrt::kSenseKeyAbortedCommand, 0x5A, 0x01));
    // The kept failure pairs the drive's unchanged sense with the remapped status, not the one
    // first derived from the sense.
    EXPECT_EQ(named(failure->status), named(TAPE_STATUS_NO_MEDIA));
}

}  // namespace
}  // namespace classhost_test
