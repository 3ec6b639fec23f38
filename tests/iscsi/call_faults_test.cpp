// The iSCSI transport when the calls it makes fail under it: the poll that waits for the
// target's answer, libiscsi's servicing of the connection, and queueing the command. This
// program puts its own poll, iscsi_service and iscsi_scsi_command_async in place of the C
// library's and libiscsi's, which they call unless told to fail, so it is a program of its own.
#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <iscsi/iscsi.h>
}

#include "iscsi/iscsi_transport.h"
#include "tests/iscsi/peer.h"
#include "tests/iscsi/shared_peer.h"
#include "scsi/cdb.h"

namespace {

enum class FailingCall : int { None, Poll, Service, Queue };
std::atomic<FailingCall> failing{FailingCall::None};
std::atomic<int> failed_calls{0};

bool fails(FailingCall call) {
    if (failing != call) return false;
    ++failed_calls;
    return true;
}

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int poll(struct pollfd* descriptors, nfds_t count, int timeout) {
    static auto* const next = next_definition<int(pollfd*, nfds_t, int)>("poll");
    if (fails(FailingCall::Poll)) {
        errno = ENOMEM;
        return -1;
    }
    return next(descriptors, count, timeout);
}

extern "C" int iscsi_service(struct iscsi_context* context, int revents) {
    static auto* const next = next_definition<int(iscsi_context*, int)>("iscsi_service");
    if (fails(FailingCall::Service)) return -1;
    return next(context, revents);
}

extern "C" int iscsi_scsi_command_async(struct iscsi_context* context, int lun,
                                        struct scsi_task* task, iscsi_command_cb callback,
                                        struct iscsi_data* data, void* private_data) {
    static auto* const next =
        next_definition<int(iscsi_context*, int, scsi_task*, iscsi_command_cb, iscsi_data*, void*)>(
            "iscsi_scsi_command_async");
    if (fails(FailingCall::Queue)) return -1;
    return next(context, lun, task, callback, data, private_data);
}

namespace zrt::iscsi {
namespace {

using testing::kTapeLun;

ScsiOutcome test_unit_ready(Transport& transport) {
    const auto cdb = cdb::test_unit_ready();
    std::array<std::uint8_t, kMinimumSenseLength> sense{};
    return transport.execute(
        {.cdb = cdb, .direction = DataDirection::None, .data = {}, .timeout_seconds = 30}, sense);
}

ScsiOutcome inquiry(Transport& transport, std::vector<std::uint8_t>& data) {
    const auto cdb = cdb::inquiry(36);
    std::array<std::uint8_t, kMinimumSenseLength> sense{};
    return transport.execute(
        {.cdb = cdb, .direction = DataDirection::In, .data = data, .timeout_seconds = 30}, sense);
}

class CallFaults : public testing::SharedPeerTest<CallFaults> {
protected:
    void TearDown() override { failing = FailingCall::None; }
};

// A call that fails loses the session: the command is reported lost, nothing moved, every
// later command is lost without being sent (no silent reconnect that would swallow the next
// unit attention), closing the session does not hang, and a new session works.
TEST_F(CallFaults, AFailedCallLosesTheSessionAndTheNextOneWorks) {
    for (const FailingCall call : {FailingCall::Poll, FailingCall::Service, FailingCall::Queue}) {
        SCOPED_TRACE("failing call " + std::to_string(static_cast<int>(call)));
        Result<std::unique_ptr<Transport>> opened = open_transport(peer().address(kTapeLun));
        ASSERT_TRUE(opened) << opened.error().message;
        ASSERT_EQ(test_unit_ready(**opened).transport, TransportResult::Delivered);

        failed_calls = 0;
        failing = call;
        std::vector<std::uint8_t> data(36);
        const ScsiOutcome failed = inquiry(**opened, data);
        failing = FailingCall::None;
        EXPECT_EQ(failed_calls, 1);
        EXPECT_EQ(failed.transport, TransportResult::DeviceLost);
        EXPECT_EQ(failed.residual, data.size());
        EXPECT_EQ(test_unit_ready(**opened).transport, TransportResult::DeviceLost);
        opened.value().reset();

        Result<std::unique_ptr<Transport>> again = open_transport(peer().address(kTapeLun));
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(inquiry(**again, data).transport, TransportResult::Delivered);
    }
}

}  // namespace
}  // namespace zrt::iscsi
