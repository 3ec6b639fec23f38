// Prepare: load (with the remaining-capacity probe), unload, lock and unlock, and the refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/tape/step_runner.h"

namespace {

using namespace step_runner;

// Drives Prepare through numbered calls on one request, checking the status and command of each,
// then what is left in the extension, the retry word and the caller's record. Each PrepareCase
// holds the inputs, the steps and the end values; run_steps writes a step's drive data into the
// buffer, makes the call and compares the request block. A load sends its command at call 0 and
// REQUEST SENSE at call 1, and call 2 takes the reading only if that probe succeeded.
const DriveData kSense4096 = capacity_reading(0x00, 0x10, 0x00);
// Sense bytes 23 to 25 form a 24-bit number, high byte first: three times 0xFF gives 16777215,
// still distinct from the 0xA5A5A5A5 the fixture starts with.
const DriveData kSenseLargest = capacity_reading(0xFF, 0xFF, 0xFF);

// Bit 0 of byte 1 carries Immediate; byte 4 is 0x01 to load and 0x00 to unload. The other Command
// fields keep their defaults, so a call that takes a buffer or sets a transfer length fails.
Command load_unload(UCHAR byte1, UCHAR byte4) {
    return Command{.cdb = hex(Bytes{0x1B, byte1, 0x00, 0x00, byte4, 0x00}), .time_out = 150};
}
// Byte 4 alone tells the two apart: 0x01 locks, 0x00 unlocks.
Command medium_removal(UCHAR byte4) {
    return Command{.cdb = hex(Bytes{0x1E, 0x00, 0x00, 0x00, byte4, 0x00}), .time_out = 150};
}

using PrepareTest = ProbingRoutineTest;

struct PrepareCase {
    std::string name;
    ULONG operation;
    BOOLEAN immediate;
    std::vector<Step> steps;
    std::optional<ULONG> remaining_after = std::nullopt;  // untouched when empty
    // Zero fits the sequences that stop before the probe, since call 1 of a load is what sets
    // RETURN_ERRORS.
    ULONG retry_flags_after = 0;
};

class PrepareSequence : public PrepareTest, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareSequence, SendsEachStepAndStoresOnlyTheLoadProbe) {
    TAPE_PREPARE prepare{};
    prepare.Operation = GetParam().operation;
    prepare.Immediate = GetParam().immediate;
    run_steps(request, Prepare, &prepare, GetParam().steps);
    // run_steps reports a failure and returns early without ending this test; the end values of a
    // sequence cut short would only add misleading failures.
    if (HasFailure()) {
        return;
    }
    EXPECT_EQ(request.extension.RemainingCapacity,
              GetParam().remaining_after.value_or(kCapacityBefore));
    EXPECT_EQ(request.retry_flags, GetParam().retry_flags_after);
    // The caller's record is input only, so Prepare must leave it unchanged.
    EXPECT_EQ(prepare.Operation, GetParam().operation);
    EXPECT_EQ(prepare.Immediate, GetParam().immediate);
}

// Failed probes still supply the 4096 reading, so storing it despite the error would show. A load
// looks at bit 0 of Immediate, so 2 sends byte 1 as 0x00, whereas a lock refuses 2 just as it
// refuses 1. After an unload or unlock, an error reported to call 2 still ends in success. Calls 3
// and 9 run with no earlier call, so their answer cannot rest on progress kept from before.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PrepareSequence,
    ::testing::Values(
        PrepareCase{"LoadProbeSucceeds",
                    TAPE_LOAD,
                    0,
                    {{0, kSuccess, kSend, load_unload(0x00, 0x01)},
                     {1, kSuccess, kSend, kCapacityProbe},
                     {2, kSuccess, kSuccess, std::nullopt, kSense4096}},
                    4096,
                    RETURN_ERRORS},
        PrepareCase{"LoadProbeLargestReading",
                    TAPE_LOAD,
                    0,
                    {{0, kSuccess, kSend, load_unload(0x00, 0x01)},
                     {1, kSuccess, kSend, kCapacityProbe},
                     {2, kSuccess, kSuccess, std::nullopt, kSenseLargest}},
                    16777215,
                    RETURN_ERRORS},
        PrepareCase{"LoadImmediateProbeFailsWithDeviceError",
                    TAPE_LOAD,
                    1,
                    {{0, kSuccess, kSend, load_unload(0x01, 0x01)},
                     {1, kSuccess, kSend, kCapacityProbe},
                     {2, TAPE_STATUS_IO_DEVICE_ERROR, kSuccess, std::nullopt, kSense4096}},
                    std::nullopt,
                    RETURN_ERRORS},
        PrepareCase{"LoadProbeFailsWithBusReset",
                    TAPE_LOAD,
                    0,
                    {{0, kSuccess, kSend, load_unload(0x00, 0x01)},
                     {1, kSuccess, kSend, kCapacityProbe},
                     {2, TAPE_STATUS_BUS_RESET, kSuccess, std::nullopt, kSense4096}},
                    std::nullopt,
                    RETURN_ERRORS},
        PrepareCase{"LoadImmediateByteWithoutBit0",
                    TAPE_LOAD,
                    2,
                    {{0, kSuccess, kSend, load_unload(0x00, 0x01)}}},
        PrepareCase{"UnloadImmediate",
                    TAPE_UNLOAD,
                    1,
                    {{0, kSuccess, kSend, load_unload(0x01, 0x00)},
                     {1, kSuccess, kCallback},
                     {2, kSuccess, kSuccess}}},
        PrepareCase{"UnloadIgnoresLastError",
                    TAPE_UNLOAD,
                    0,
                    {{0, kSuccess, kSend, load_unload(0x00, 0x00)},
                     {1, kSuccess, kCallback},
                     {2, TAPE_STATUS_IO_DEVICE_ERROR, kSuccess}}},
        PrepareCase{"Lock",
                    TAPE_LOCK,
                    0,
                    {{0, kSuccess, kSend, medium_removal(0x01)},
                     {1, kSuccess, kCallback},
                     {2, kSuccess, kSuccess}}},
        PrepareCase{"Unlock",
                    TAPE_UNLOCK,
                    0,
                    {{0, kSuccess, kSend, medium_removal(0x00)},
                     {1, kSuccess, kCallback},
                     {2, TAPE_STATUS_MEDIA_CHANGED, kSuccess}}},
        PrepareCase{"CallsBeyondTheLastStepSucceed",
                    TAPE_LOCK,
                    0,
                    {{3, kSuccess, kSuccess}, {9, kSuccess, kSuccess}}},
        PrepareCase{"LockImmediate", TAPE_LOCK, 1, {{0, kSuccess, kNotImplemented}}},
        PrepareCase{"UnlockImmediate", TAPE_UNLOCK, 1, {{0, kSuccess, kNotImplemented}}},
        PrepareCase{"LockImmediateByte2", TAPE_LOCK, 2, {{0, kSuccess, kNotImplemented}}},
        PrepareCase{"Tension", TAPE_TENSION, 0, {{0, kSuccess, kNotImplemented}}},
        PrepareCase{"TensionImmediate", TAPE_TENSION, 1, {{0, kSuccess, kNotImplemented}}},
        PrepareCase{"Format", TAPE_FORMAT, 0, {{0, kSuccess, kNotImplemented}}},
        PrepareCase{"UnknownOperation", 6, 0, {{0, kSuccess, kNotImplemented}}},
        PrepareCase{"UnknownOperationImmediate", 6, 1, {{0, kSuccess, kNotImplemented}}},
        PrepareCase{"LargestOperation", 0xFFFFFFFF, 0, {{0, kSuccess, kNotImplemented}}}),
    [](const auto& row) { return row.param.name; });

}  // namespace
