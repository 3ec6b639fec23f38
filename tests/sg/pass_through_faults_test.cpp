// The pass-through transport over an exchange the test scripts: what it reports when the kernel
// times a command out, will not send it, loses its answer or the device is gone, whether later
// commands are sent, and how an answer's status, sense and residual reach the caller.
#include <scsi/sg.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <scsi/sg_io_linux.h>
}

#include "sg/sg_transport.h"
#include "scsi/cdb.h"

namespace zrt::sg {
namespace {

// What the kernel does with the next request, and what reached it.
struct Script {
    int submit_error = 0;
    int answer_error = 0;
    int host_status = 0;
    std::uint8_t status = 0;
    std::vector<std::uint8_t> sense;
    int resid = 0;
    int submitted = 0;
    sg_io_hdr last{};
};

class ScriptedExchange final : public Exchange {
public:
    explicit ScriptedExchange(Script& script) : script_(script) {}
    int submit(sg_io_hdr& request) override {
        ++script_.submitted;
        script_.last = request;
        return script_.submit_error;
    }
    int collect(sg_io_hdr& request) override {
        request.host_status = static_cast<unsigned short>(script_.host_status);
        request.status = script_.status;
        request.resid = script_.resid;
        const std::size_t room = std::min<std::size_t>(request.mx_sb_len, script_.sense.size());
        std::copy_n(script_.sense.begin(), room, request.sbp);
        request.sb_len_wr = static_cast<unsigned char>(room);
        return script_.answer_error;
    }

private:
    Script& script_;
};

ScsiOutcome inquiry(Transport& transport, std::span<std::uint8_t> sense) {
    const auto cdb = cdb::inquiry(36);
    std::vector<std::uint8_t> data(36);
    return transport.execute(
        {.cdb = cdb, .direction = DataDirection::In, .data = data, .timeout_seconds = 30}, sense);
}

struct Case {
    const char* name;
    int submit_error;  // what the kernel does with the first command
    int answer_error;
    int host_status;
    TransportResult result;
    TransportResult next;  // the next command, which the kernel would answer
    int next_passed;       // whether that one reaches the kernel
};

TEST(PassThroughFaults, ATimeOutOrALostAnswerEndsTheSessionACommandNotSentDoesNot) {
    const Case cases[] = {
        // The kernel aborted the command and may have reset the drive: nothing more is sent.
        {"KernelTimeOut", 0, 0, SG_LIB_DID_TIME_OUT, TransportResult::Timeout,
         TransportResult::DeviceLost, 0},
        {"TooLarge", EINVAL, 0, 0, TransportResult::NotSent, TransportResult::Delivered, 1},
        {"DeviceGone", ENODEV, 0, 0, TransportResult::DeviceLost, TransportResult::DeviceLost, 0},
        // The command was handed over, but what became of it is unknown.
        {"AnswerLost", 0, EIO, 0, TransportResult::DeviceLost, TransportResult::DeviceLost, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.submit_error = c.submit_error;
        script.answer_error = c.answer_error;
        script.host_status = c.host_status;
        const std::unique_ptr<Transport> transport =
            make_transport(std::make_unique<ScriptedExchange>(script), 0);
        std::array<std::uint8_t, kMinimumSenseLength> sense{};
        const ScsiOutcome first = inquiry(*transport, sense);
        EXPECT_EQ(first.transport, c.result);
        EXPECT_EQ(first.residual, 36u) << "nothing is known to have moved";
        const int submitted = script.submitted;
        script = Script{};
        script.submitted = submitted;
        EXPECT_EQ(inquiry(*transport, sense).transport, c.next);
        EXPECT_EQ(script.submitted, 1 + c.next_passed);
    }
}

TEST(PassThroughAnswer, CarriesTheDevicesStatusSenseAndResidualWithinTheRequest) {
    struct AnswerCase {
        const char* name;
        int resid;
        std::size_t sense_bytes;
        std::size_t residual;      // what the caller is told
        std::size_t sense_length;  // at most the caller's buffer
    };
    const AnswerCase cases[] = {
        {"ShortBlock", 20, 18, 20, 18},
        // A residual beyond the transfer, or below nothing, is not believed past its bounds.
        {"ResidualPastTheTransfer", 1000, 0, 36, 0},
        {"NegativeResidual", -5, 0, 0, 0},
        {"SenseLongerThanTheBuffer", 0, 200, 0, kMinimumSenseLength},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.status = 0x02;
        script.sense.assign(c.sense_bytes, 0x70);
        script.resid = c.resid;
        const std::unique_ptr<Transport> transport =
            make_transport(std::make_unique<ScriptedExchange>(script), 0);
        std::array<std::uint8_t, kMinimumSenseLength> sense{};
        const ScsiOutcome outcome = inquiry(*transport, sense);
        ASSERT_EQ(outcome.transport, TransportResult::Delivered);
        EXPECT_EQ(outcome.scsi_status, 0x02);
        EXPECT_EQ(outcome.residual, c.residual);
        EXPECT_EQ(outcome.sense_length, c.sense_length);
        EXPECT_EQ(script.last.dxfer_direction, SG_DXFER_FROM_DEV);
        EXPECT_EQ(script.last.dxfer_len, 36u);
        EXPECT_EQ(script.last.mx_sb_len, kMinimumSenseLength);
        EXPECT_EQ(script.last.timeout, 30'000u);
    }
}

}  // namespace
}  // namespace zrt::sg
