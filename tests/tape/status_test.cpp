// GetStatus: TEST UNIT READY at call 0, success at every later call, nothing touched.
#include <gtest/gtest.h>

#include "tests/tape/step_runner.h"

namespace {

// Makes a single GetStatus call per row and checks its answer against the call number and last
// error given. run_steps confirms that the request block is unchanged and no buffer was asked for;
// the test itself then checks the extension and the retry word.
struct StatusCall {
    ULONG call;
    TAPE_STATUS last_error;
    TAPE_STATUS expected;
};

class GetStatusCall : public step_runner::RoutineTest,
                      public ::testing::WithParamInterface<StatusCall> {};

TEST_P(GetStatusCall, AnswersByCallNumberAloneAndTouchesNothing) {
    // Nonzero values, so that clearing a field would show as well as overwriting it.
    request.extension = {1, 0x123456};
    request.retry_flags = 0x5;
    // No record: GetStatus has none to read.
    step_runner::run_steps(
        request, GetStatus, nullptr,
        {{GetParam().call, GetParam().last_error, GetParam().expected, std::nullopt}});
    EXPECT_EQ(request.extension.DriveId, 1U);
    EXPECT_EQ(request.extension.RemainingCapacity, 0x123456U);
    EXPECT_EQ(request.retry_flags, 0x5U);
}

// Call 0 asks for the unit check even after a device error, and later calls succeed whatever the
// last error. Each row starts at its own call number, so no earlier call is needed.
INSTANTIATE_TEST_SUITE_P(
    Calls, GetStatusCall,
    ::testing::Values(StatusCall{0, TAPE_STATUS_SUCCESS, TAPE_STATUS_CHECK_TEST_UNIT_READY},
                      StatusCall{0, TAPE_STATUS_IO_DEVICE_ERROR, TAPE_STATUS_CHECK_TEST_UNIT_READY},
                      StatusCall{1, TAPE_STATUS_SUCCESS, TAPE_STATUS_SUCCESS},
                      StatusCall{1, TAPE_STATUS_NO_MEDIA, TAPE_STATUS_SUCCESS},
                      StatusCall{1, TAPE_STATUS_MEDIA_CHANGED, TAPE_STATUS_SUCCESS},
                      StatusCall{2, TAPE_STATUS_BUS_RESET, TAPE_STATUS_SUCCESS},
                      StatusCall{3, TAPE_STATUS_DEVICE_NOT_READY, TAPE_STATUS_SUCCESS},
                      StatusCall{0xFFFFFFFF, TAPE_STATUS_SUCCESS, TAPE_STATUS_SUCCESS}));

}  // namespace
