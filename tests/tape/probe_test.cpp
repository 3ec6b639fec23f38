// The remaining-capacity probe that follows a rewind and a load: what happens without a buffer
// for it, and the host's other retry bits beside RETURN_ERRORS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tape/step_runner.h"

namespace {

using namespace step_runner;

// The record of either routine; each case fills in its own.
union MoveRecord {
    TAPE_SET_POSITION position;
    TAPE_PREPARE prepare;
};

MoveRecord rewind() {
    MoveRecord record{};
    record.position.Method = TAPE_REWIND;
    return record;
}

MoveRecord load() {
    MoveRecord record{};
    record.prepare = TAPE_PREPARE{};
    record.prepare.Operation = TAPE_LOAD;
    return record;
}

struct ProbingMove {
    std::string name;
    TAPE_PROCESS_COMMAND_ROUTINE routine;
    MoveRecord record;
    Command move;            // what call 0 sends
    ULONG other_retry_bits;  // the host's, already in the retry word
};

class ProbeAfterMove : public ProbingRoutineTest,
                       public ::testing::WithParamInterface<ProbingMove> {};

// The probe finds no buffer: the move still succeeds at once, nothing is sent, the reading and
// the retry word stay.
TEST_P(ProbeAfterMove, WithoutABufferSucceedsAtOnce) {
    test_host::state().fail_allocation_at = 0;
    MoveRecord record = GetParam().record;
    run_steps(request, GetParam().routine, &record,
              {{0, kSuccess, kSend, GetParam().move}, {1, kSuccess, kSuccess}});
    EXPECT_EQ(test_host::state().allocation_attempts, 1);
    EXPECT_EQ(request.retry_flags, 0U);
    EXPECT_EQ(request.extension.RemainingCapacity, kCapacityBefore);
}

TEST_P(ProbeAfterMove, KeepsTheOtherRetryBits) {
    request.retry_flags = GetParam().other_retry_bits;
    MoveRecord record = GetParam().record;
    run_steps(request, GetParam().routine, &record,
              {{0, kSuccess, kSend, GetParam().move}, {1, kSuccess, kSend, kCapacityProbe}});
    EXPECT_EQ(request.retry_flags, GetParam().other_retry_bits | RETURN_ERRORS);
    EXPECT_EQ(test_host::state().buffer_sizes, std::vector<ULONG>{26});
}

// The reading is taken only from sense data that reach byte 25: shorter sense (a target's 18
// bytes, say) leaves RemainingCapacity as it was, rather than zeros read as a full tape.
TEST_P(ProbeAfterMove, TakesTheReadingOnlyFromSenseThatReachesIt) {
    struct LengthCase {
        UCHAR additional_length;  // sense byte 7
        ULONG remaining_after;
    };
    for (const LengthCase& c :
         {LengthCase{0, kCapacityBefore}, LengthCase{10, kCapacityBefore},
          LengthCase{kFullSenseLength - 1, kCapacityBefore}, LengthCase{kFullSenseLength, 0x000100},
          LengthCase{0xFF, 0x000100}}) {
        SCOPED_TRACE(::testing::Message()
                     << "additional sense length " << int{c.additional_length});
        SetUp();
        request.retry_flags = 0;
        MoveRecord record = GetParam().record;
        run_steps(request, GetParam().routine, &record,
                  {{0, kSuccess, kSend, GetParam().move},
                   {1, kSuccess, kSend, kCapacityProbe},
                   {2, kSuccess, kSuccess, std::nullopt,
                    capacity_reading(0x00, 0x01, 0x00, c.additional_length)}});
        EXPECT_EQ(request.extension.RemainingCapacity, c.remaining_after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, ProbeAfterMove,
    ::testing::Values(ProbingMove{"Rewind", SetPosition, rewind(),
                                  Command{.cdb = "01 00 00 00 00 00", .time_out = 250}, 0x00000005},
                      ProbingMove{"Load", Prepare, load(),
                                  Command{.cdb = "1B 00 00 00 01 00", .time_out = 150},
                                  0x40000001}),
    CaseName());

}  // namespace
