// Erase and WriteMarks: the one command of call 0, the refusals, the bound of the mark count,
// and the rewrite of short and long filemarks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/tape/step_runner.h"

namespace {

using namespace step_runner;

// These tests drive the Erase and WriteMarks routines through scripted calls and compare the
// returned status, the command sent and the caller's record. Call 0 is where a request is either
// turned into one six-byte command or refused with nothing sent; later calls just report success.
// The parameterized fixtures below take their rows from tables and share this class's check that
// the rest of the request stays at its initial zeros. That check holds only while a test leaves
// the extension and retry word unset beforehand.
class MarksTest : public RoutineTest {
protected:
    // Neither routine uses the per-device area or the retry word.
    void expect_extension_and_flags_untouched() const {
        EXPECT_EQ(request.extension.DriveId, 0U);
        EXPECT_EQ(request.extension.RemainingCapacity, 0U);
        EXPECT_EQ(request.retry_flags, 0U);
        // Counts attempts rather than successes, so even a failed request for a buffer would show.
        // Both commands carry everything in the command bytes and need no data buffer.
        EXPECT_EQ(test_host::state().allocation_attempts, 0);
    }
};

// ---------------------------------------------------------------------------------------------
// Erase
// ---------------------------------------------------------------------------------------------

struct EraseCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    std::string name;
    ULONG type;
    BOOLEAN immediate;
    TAPE_STATUS expected;
    // Empty for a refusal, where the step expects that no command goes out.
    std::optional<Command> sent;
};

// In byte1, bit 0 selects the long erase and bit 1 the immediate return: long and immediate gives
// 0x01 | 0x02 = 0x03. The time-out is 18000 seconds, five hours, in place of the default.
Command erase(UCHAR byte1) {
    return Command{.cdb = hex(Bytes{0x19, byte1, 0x00, 0x00, 0x00, 0x00}), .time_out = 18000};
}

class EraseFirstCall : public MarksTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseFirstCall, SendsEraseOrRefusesWithNothingSent) {
    TAPE_ERASE record{};
    record.Type = GetParam().type;
    record.Immediate = GetParam().immediate;
    step_runner::run_steps(request, Erase, &record,
                           {{0, kSuccess, GetParam().expected, GetParam().sent}});
    // The record must come back unchanged, so an Immediate of 2 or 0xFF may not be normalized to 0
    // or 1 in place.
    EXPECT_EQ(record.Type, GetParam().type);
    EXPECT_EQ(record.Immediate, GetParam().immediate);
    expect_extension_and_flags_untouched();
}

// Only bit 0 of Immediate counts. With 2 that bit is clear, so a long erase sends 0x01; with 0xFF
// it is set, so a short erase sends 0x02 and no other bit leaks into the command.
INSTANTIATE_TEST_SUITE_P(
    Types, EraseFirstCall,
    ::testing::Values(EraseCase{"LongImmediate", TAPE_ERASE_LONG, 1, kSend, erase(0x03)},
                      EraseCase{"Long", TAPE_ERASE_LONG, 0, kSend, erase(0x01)},
                      EraseCase{"ShortImmediate", TAPE_ERASE_SHORT, 1, kSend, erase(0x02)},
                      EraseCase{"Short", TAPE_ERASE_SHORT, 0, kSend, erase(0x00)},
                      EraseCase{"ImmediateByteWithoutBit0", TAPE_ERASE_LONG, 2, kSend, erase(0x01)},
                      EraseCase{"ImmediateByteAllBits", TAPE_ERASE_SHORT, 0xFF, kSend, erase(0x02)},
                      EraseCase{"Type2", 2, 0, kNotImplemented, std::nullopt},
                      EraseCase{"Type2Immediate", 2, 1, kNotImplemented, std::nullopt},
                      EraseCase{"LargestType", 0xFFFFFFFF, 0, kNotImplemented, std::nullopt}),
    [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// WriteMarks
// ---------------------------------------------------------------------------------------------

struct MarksCase {
    std::string name;
    ULONG type;
    ULONG count;
    BOOLEAN immediate;
    TAPE_STATUS expected;
    std::optional<Command> sent;
    // Differs from type only where a long or short filemark request is accepted: the routine then
    // stores TAPE_FILEMARKS in the caller's record.
    ULONG type_after;
};

// No time-out of its own: the default stands.
Command write_filemarks(UCHAR byte1, UCHAR b2, UCHAR b3, UCHAR b4) {
    // The immediate flag is bit 0 here and setmarks are bit 1, unlike in erase, where bit 1 is the
    // immediate flag. The count follows in three bytes, highest first: 70000 is 0x011170, so b2,
    // b3 and b4 are 01, 11 and 70.
    return Command{.cdb = hex(Bytes{0x10, byte1, b2, b3, b4, 0x00})};
}

class WriteMarksFirstCall : public MarksTest, public ::testing::WithParamInterface<MarksCase> {};

TEST_P(WriteMarksFirstCall, SendsWriteFilemarksOrRefusesWithNothingSent) {
    TAPE_WRITE_MARKS record{};
    record.Type = GetParam().type;
    record.Count = GetParam().count;
    record.Immediate = GetParam().immediate;
    step_runner::run_steps(request, WriteMarks, &record,
                           {{0, kSuccess, GetParam().expected, GetParam().sent}});
    // Checked on refusals too, which ties the rewrite to acceptance: a rewrite done before the
    // count check would fail the rows for long and short filemarks with too large a count.
    EXPECT_EQ(record.Type, GetParam().type_after);
    EXPECT_EQ(record.Count, GetParam().count);
    EXPECT_EQ(record.Immediate, GetParam().immediate);
    expect_extension_and_flags_untouched();
}

// The count field has 24 bits, so 16777215 (0xFFFFFF) is the last value sent and 16777216 the
// first refused. Cut to the field, 16777221 (0x1000005) would ask for 5 marks, which is why such
// counts are refused and not masked. Zero is a valid count and still sends a command.
INSTANTIATE_TEST_SUITE_P(
    Types, WriteMarksFirstCall,
    ::testing::Values(
        MarksCase{"Setmarks", TAPE_SETMARKS, 1, 0, kSend, write_filemarks(0x02, 0x00, 0x00, 0x01),
                  TAPE_SETMARKS},
        MarksCase{"SetmarksImmediate", TAPE_SETMARKS, 1, 1, kSend,
                  write_filemarks(0x03, 0x00, 0x00, 0x01), TAPE_SETMARKS},
        MarksCase{"FilemarksImmediate", TAPE_FILEMARKS, 70000, 1, kSend,
                  write_filemarks(0x01, 0x01, 0x11, 0x70), TAPE_FILEMARKS},
        MarksCase{"LongFilemarksRewritten", TAPE_LONG_FILEMARKS, 70000, 1, kSend,
                  write_filemarks(0x01, 0x01, 0x11, 0x70), TAPE_FILEMARKS},
        MarksCase{"ShortFilemarksRewritten", TAPE_SHORT_FILEMARKS, 70000, 1, kSend,
                  write_filemarks(0x01, 0x01, 0x11, 0x70), TAPE_FILEMARKS},
        MarksCase{"ShortFilemarksNotImmediate", TAPE_SHORT_FILEMARKS, 2, 0, kSend,
                  write_filemarks(0x00, 0x00, 0x00, 0x02), TAPE_FILEMARKS},
        MarksCase{"ImmediateByteWithoutBit0", TAPE_FILEMARKS, 1, 2, kSend,
                  write_filemarks(0x00, 0x00, 0x00, 0x01), TAPE_FILEMARKS},
        MarksCase{"CountZeroIsSent", TAPE_FILEMARKS, 0, 0, kSend,
                  write_filemarks(0x00, 0x00, 0x00, 0x00), TAPE_FILEMARKS},
        MarksCase{"CountByteOrder", TAPE_SETMARKS, 0x010203, 0, kSend,
                  write_filemarks(0x02, 0x01, 0x02, 0x03), TAPE_SETMARKS},
        MarksCase{"LargestCount", TAPE_FILEMARKS, 16777215, 0, kSend,
                  write_filemarks(0x00, 0xFF, 0xFF, 0xFF), TAPE_FILEMARKS},
        MarksCase{"CountPastTheField", TAPE_FILEMARKS, 16777216, 0, kInvalidParameter, std::nullopt,
                  TAPE_FILEMARKS},
        MarksCase{"SetmarkCountPastTheField", TAPE_SETMARKS, 16777221, 1, kInvalidParameter,
                  std::nullopt, TAPE_SETMARKS},
        // A refused request leaves the caller's record as it was, the mark type included.
        MarksCase{"LongFilemarkCountPastTheField", TAPE_LONG_FILEMARKS, 0xFFFFFFFF, 0,
                  kInvalidParameter, std::nullopt, TAPE_LONG_FILEMARKS},
        MarksCase{"ShortFilemarkCountPastTheField", TAPE_SHORT_FILEMARKS, 16777216, 1,
                  kInvalidParameter, std::nullopt, TAPE_SHORT_FILEMARKS},
        MarksCase{"Type4", 4, 1, 0, kNotImplemented, std::nullopt, 4},
        MarksCase{"Type4Immediate", 4, 1, 1, kNotImplemented, std::nullopt, 4},
        // An unserved type is refused as such before its count is looked at.
        MarksCase{"Type4CountPastTheField", 4, 16777216, 0, kNotImplemented, std::nullopt, 4},
        MarksCase{"LargestType", 0xFFFFFFFF, 1, 0, kNotImplemented, std::nullopt, 0xFFFFFFFF}),
    [](const auto& row) { return row.param.name; });

// ---------------------------------------------------------------------------------------------
// Later calls of both routines
// ---------------------------------------------------------------------------------------------

struct LaterCall {
    // Nonzero in each row, since call 0 is the one that checks the record and sends.
    ULONG call;
    TAPE_STATUS last_error;
};

class MarksLaterCall : public MarksTest, public ::testing::WithParamInterface<LaterCall> {};

// Later calls end the request whatever LastError holds, touching neither the request block nor
// the record (a short filemark type is not rewritten there).
TEST_P(MarksLaterCall, SucceedsWithoutTouchingAnything) {
    TAPE_ERASE erase_record{};
    // Not one of the erase types that call 0 serves, so success here shows that the type is not
    // examined again.
    erase_record.Type = 7;
    TAPE_WRITE_MARKS marks_record{};
    marks_record.Type = TAPE_SHORT_FILEMARKS;
    // Call 0 refuses this count, so a later call that repeated the bound check would return an
    // error instead of success.
    marks_record.Count = 0xFFFFFFFF;
    // The same step serves both routines: whatever the last error, it expects success and no
    // command.
    const Step later{GetParam().call, GetParam().last_error, kSuccess, std::nullopt};
    step_runner::run_steps(request, Erase, &erase_record, {later});
    // Runs on the same request block as the Erase step before it, so the closing check covers what
    // both routines left there.
    step_runner::run_steps(request, WriteMarks, &marks_record, {later});
    EXPECT_EQ(erase_record.Type, 7U);
    EXPECT_EQ(marks_record.Type, TAPE_SHORT_FILEMARKS);
    expect_extension_and_flags_untouched();
}

// Call 1 appears with success and with an error to show that the outcome of the command does not
// change the result. The largest call number shows that there is no upper limit after which a call
// is treated differently.
INSTANTIATE_TEST_SUITE_P(Calls, MarksLaterCall,
                         ::testing::Values(LaterCall{1, TAPE_STATUS_SUCCESS},
                                           LaterCall{1, TAPE_STATUS_IO_DEVICE_ERROR},
                                           LaterCall{2, TAPE_STATUS_MEDIA_CHANGED},
                                           LaterCall{0xFFFFFFFF, TAPE_STATUS_BUS_RESET}));

}  // namespace
