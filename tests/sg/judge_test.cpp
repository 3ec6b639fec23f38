// How a pass-through request's report becomes the transport's outcome: whether the device
// answered, whether the command reached it at all, and when nothing more may be sent.
#include <cerrno>
#include <climits>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <scsi/sg_io_linux.h>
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
        {"Good", {}, Disposition::Delivered},
        {"CheckCondition", {0, 0, SG_LIB_DID_OK, SG_LIB_DRIVER_SENSE}, Disposition::Delivered},
        // The kernel gave up waiting; the error handler aborted the command.
        {"HostTimedOut", {0, 0, SG_LIB_DID_TIME_OUT, 0}, Disposition::TimedOut},
        {"DriverTimedOut", {0, 0, SG_LIB_DID_OK, SG_LIB_DRIVER_TIMEOUT}, Disposition::TimedOut},
        // The session or the device is gone.
        {"NoConnect", {0, 0, SG_LIB_DID_NO_CONNECT, 0}, Disposition::Lost},
        {"TransportFailfast", {0, 0, SG_LIB_DID_TRANSPORT_FAILFAST, 0}, Disposition::Lost},
        {"BadTarget", {0, 0, SG_LIB_DID_BAD_TARGET, 0}, Disposition::Lost},
        {"DriverError", {0, 0, SG_LIB_DID_OK, SG_LIB_DRIVER_ERROR}, Disposition::Lost},
        {"NoDevice", {ENODEV, 0, 0, 0}, Disposition::Lost},
        {"NoSuchAddress", {ENXIO, 0, 0, 0}, Disposition::Lost},
        {"IoError", {EIO, 0, 0, 0}, Disposition::Lost},
        {"Interrupted", {EINTR, 0, 0, 0}, Disposition::Lost},
        // The kernel had the command: whatever then failed, it may have reached the drive, so
        // nothing more is sent, even for an errno that would mean "not sent" at submission.
        {"AnswerLost", {0, EIO, 0, 0}, Disposition::Lost},
        {"AnswerInvalid", {0, EINVAL, 0, 0}, Disposition::Lost},
        {"AnswerNoMemory", {0, ENOMEM, 0, 0}, Disposition::Lost},
        // Refused before it was sent: the device is as it was.
        {"TransferTooLarge", {EINVAL, 0, 0, 0}, Disposition::NotSent},
        {"NotPermitted", {EPERM, 0, 0, 0}, Disposition::NotSent},
        {"NoAccess", {EACCES, 0, 0, 0}, Disposition::NotSent},
        {"NoMemory", {ENOMEM, 0, 0, 0}, Disposition::NotSent},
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
