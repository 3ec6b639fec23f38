// How a pass-through call's report becomes the transport's outcome: whether the device
// answered, whether the command reached it at all, and when nothing more may be sent.
#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <scsi/sg_io_linux.h>
#include <scsi/sg_pt.h>
}

#include "sg/sg_transport.h"

namespace zrt::sg {
namespace {

struct JudgeCase {
    std::string name;
    PassThroughReport report;
    Disposition disposition;
};

TEST(Judge, EachReportHasItsDisposition) {
    const JudgeCase cases[] = {
        {"Good", {0, SCSI_PT_RESULT_GOOD, 0, 0}, Disposition::Delivered},
        {"CheckCondition", {0, SCSI_PT_RESULT_SENSE, 0, 0}, Disposition::Delivered},
        {"Busy", {0, SCSI_PT_RESULT_STATUS, 0, 0}, Disposition::Delivered},
        // The kernel gave up waiting; the error handler aborted the command.
        {"HostTimedOut",
         {0, SCSI_PT_RESULT_TRANSPORT_ERR, 0, SG_LIB_DID_TIME_OUT},
         Disposition::TimedOut},
        {"PassThroughTimedOut", {SCSI_PT_DO_TIMEOUT, 0, 0, 0}, Disposition::TimedOut},
        // The session or the device is gone.
        {"NoConnect",
         {0, SCSI_PT_RESULT_TRANSPORT_ERR, 0, SG_LIB_DID_NO_CONNECT},
         Disposition::Lost},
        {"TransportFailfast",
         {0, SCSI_PT_RESULT_TRANSPORT_ERR, 0, SG_LIB_DID_TRANSPORT_FAILFAST},
         Disposition::Lost},
        {"BadTarget",
         {0, SCSI_PT_RESULT_TRANSPORT_ERR, 0, SG_LIB_DID_BAD_TARGET},
         Disposition::Lost},
        {"NoDevice", {-ENODEV, SCSI_PT_RESULT_OS_ERR, ENODEV, 0}, Disposition::Lost},
        {"NoSuchAddress", {-ENXIO, SCSI_PT_RESULT_OS_ERR, ENXIO, 0}, Disposition::Lost},
        {"IoError", {0, SCSI_PT_RESULT_OS_ERR, EIO, 0}, Disposition::Lost},
        // A signal ended the wait: the command may have run, so nothing more is sent.
        {"Interrupted", {-EINTR, SCSI_PT_RESULT_OS_ERR, EINTR, 0}, Disposition::Lost},
        // Refused before it was sent: the device is as it was.
        {"TransferTooLarge", {-EINVAL, SCSI_PT_RESULT_OS_ERR, EINVAL, 0}, Disposition::NotSent},
        {"NotPermitted", {-EPERM, SCSI_PT_RESULT_OS_ERR, EPERM, 0}, Disposition::NotSent},
        {"NoMemory", {0, SCSI_PT_RESULT_OS_ERR, ENOMEM, 0}, Disposition::NotSent},
        {"BadParameters", {SCSI_PT_DO_BAD_PARAMS, 0, 0, 0}, Disposition::NotSent},
    };
    for (const JudgeCase& c : cases) {
        EXPECT_EQ(judge(c.report), c.disposition) << c.name;
    }
}

TEST(KernelTimeout, IsTheRequestBlocksWithinWhatThePassThroughCarries) {
    constexpr int kLongest = INT_MAX / 1000;
    EXPECT_EQ(kernel_timeout_seconds(360), 360);
    EXPECT_EQ(kernel_timeout_seconds(1), 1);
    EXPECT_EQ(kernel_timeout_seconds(18000), 18000);
    // No time-out, and one the milliseconds cannot carry: the longest there is.
    EXPECT_EQ(kernel_timeout_seconds(0), kLongest);
    EXPECT_EQ(kernel_timeout_seconds(0xFFFFFFFF), kLongest);
}

}  // namespace
}  // namespace zrt::sg
