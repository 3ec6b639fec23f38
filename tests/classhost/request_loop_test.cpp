// The request protocol of the host, rule by rule, with the probe routine and a scripted drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <thread>

#include "tests/classhost/probe_driver.h"

namespace classhost_test {
namespace {

using zrt::DataDirection;
using zrt::HostFault;

// Scripts a driver routine call by call and checks how the host carries out what each returned
// status asks for: call again, send TEST UNIT READY, send the filled request block, or end the
// request. A test sets the probe's step, pushes the exchanges the drive should see, and then
// starts a request, mostly with get_status. The probe records what each call found, and the tests
// read those records afterwards. Buffers, retry flags and the call count belong to one request, so
// several tests run a second request to show that nothing carries over.
void put_cdb(PSCSI_REQUEST_BLOCK srb, std::initializer_list<UCHAR> cdb) {
    // Clears the whole field first, so bytes of an earlier, longer command do not remain behind
    // the new one.
    std::memset(srb->Cdb, 0, sizeof(srb->Cdb));
    std::copy(cdb.begin(), cdb.end(), srb->Cdb);
    srb->CdbLength = static_cast<UCHAR>(cdb.size());
}

UCHAR* data_of(PSCSI_REQUEST_BLOCK srb) { return static_cast<UCHAR*>(srb->DataBuffer); }

// Also true for a length of zero.
bool all_zero(const UCHAR* data, std::size_t length) {
    return std::all_of(data, data + length, [](UCHAR b) { return b == 0; });
}

// A step that sends MODE SENSE(6) into a fresh buffer of `size` bytes.
TAPE_STATUS sense_into_fresh_buffer(PSCSI_REQUEST_BLOCK srb, ULONG size) {
    // A successful allocation sets both the buffer pointer and the transfer length in the block,
    // so neither is set here.
    if (!TapeClassAllocateSrbBuffer(srb, size)) {
        return TAPE_STATUS_INSUFFICIENT_RESOURCES;
    }
    // The allocation length is the single byte 4 of this CDB, so sizes above 255 would be cut. The
    // callers use 20 and 4.
    put_cdb(srb, {0x1A, 0x08, 0x10, 0x00, static_cast<UCHAR>(size), 0x00});
    return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
}

// An exchange that ends in CHECK CONDITION with fixed-format sense and no data. The caller still
// has to push it.
Exchange failing(const std::string& cdb_hex, std::uint8_t key, std::uint8_t asc = 0,
                 std::uint8_t ascq = 0) {
    Exchange exchange = expect(cdb_hex);
    answer_check_condition(exchange, fixed_sense(key, asc, ascq));
    return exchange;
}

// TEST UNIT READY is operation code 0 with the other five bytes zero.
const std::string kTestUnitReady = "00 00 00 00 00 00";

// Attaches the probe in place of the command routines. A test that needs a changed record drops
// this device and attaches again.
class RequestLoop : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        attach_probe();
    }
};

TEST_F(RequestLoop, TestUnitReadyGoesWithAnAllZeroCdbAndNoDataAndKeepsTheBuffer) {
    PVOID buffer = nullptr;
    probe().step = [&](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        if (call == 0) {
            EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, 20));
            buffer = srb->DataBuffer;
            data_of(srb)[0] = 0x5A;
            // Leaves rubbish in the CDB and a wrong length, so the six zero bytes the drive
            // expects can only come from the host.
            std::memset(srb->Cdb, 0xFF, sizeof(srb->Cdb));
            srb->CdbLength = 10;
            return TAPE_STATUS_CHECK_TEST_UNIT_READY;
        }
        // The marker written at the first call is still there: the command went out without
        // touching the routine's buffer.
        EXPECT_EQ(data_of(srb)[0], 0x5A);
        return TAPE_STATUS_SUCCESS;
    };
    Exchange tur = expect(kTestUnitReady);
    // The block still held a 20-byte buffer when the command was asked for, yet no data phase may
    // follow from it.
    tur.data_length = 0;
    tur.timeout = 360;
    script->push(tur);

    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));

    ASSERT_EQ(probe().calls.size(), 2u);
    const CallSeen& after = probe().calls[1];
    EXPECT_EQ(after.last_error, TAPE_STATUS_SUCCESS);
    // The zeroed CDB is left in the block, so a routine must fill in its own again before its next
    // send.
    EXPECT_TRUE(all_zero(after.cdb.data(), after.cdb.size())) << hex(after.cdb);
    // The length is reset but the pointer is kept. A routine that wants to use the buffer again
    // has to set the length itself.
    EXPECT_EQ(after.transfer_length, 0u);
    EXPECT_EQ(after.data_buffer, buffer);
}

TEST_F(RequestLoop, EachCallFindsNoDataOutFlagAndTheDefaultTimeOut) {
    // Any bit apart from the data-out flag will do. It shows that the host clears that one flag
    // and leaves the rest of the word alone.
    constexpr ULONG kOtherFlag = 0x4;
    probe().step = [](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        if (call == 0) {
            EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, 8));
            put_cdb(srb, {0x15, 0x10, 0x00, 0x00, 0x08, 0x00});
            srb->SrbFlags |= SRB_FLAGS_DATA_OUT | kOtherFlag;
            srb->TimeOutValue = 999;
            return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
        }
        return TAPE_STATUS_SUCCESS;
    };
    Exchange select = expect("15 10 00 00 08 00", DataDirection::Out);
    select.timeout = 999;
    // Eight zero bytes, because the step never writes to its buffer and new buffers come
    // zero-filled.
    select.data_out = Bytes(8, 0);
    script->push(select);

    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));

    ASSERT_EQ(probe().calls.size(), 2u);
    EXPECT_EQ(probe().calls[0].srb_flags, 0u);
    EXPECT_EQ(probe().calls[0].timeout, 360u);
    EXPECT_EQ(probe().calls[1].srb_flags, kOtherFlag);
    // The 999 set by the first call held for one command. A routine with several slow steps must
    // set the time-out before each.
    EXPECT_EQ(probe().calls[1].timeout, 360u);
}

// What a routine leaves in the block, and the direction and length the transport must be given for
// it.
struct DirectionCase {
    const char* name;
    ULONG flags;
    ULONG allocation;  // 0: no buffer
    DataDirection direction;
    std::size_t data_length;
    // Differs in each row, so a constant passed to the transport would be noticed.
    ULONG timeout;
};

// Shown as its name in test listings and failures.
void PrintTo(const DirectionCase& c, std::ostream* out) { *out << c.name; }

class Directions : public RequestLoop, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(Directions, ReachTheTransportWithTheBlocksTimeOut) {
    const DirectionCase& c = GetParam();
    probe().step = [&c](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        // The second call comes after the command has been sent, and ends the request.
        if (call > 0) {
            return TAPE_STATUS_SUCCESS;
        }
        if (c.allocation > 0) {
            EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, c.allocation));
            // A pattern other than zero proves that the routine's bytes are sent and not a fresh
            // buffer.
            std::fill_n(data_of(srb), c.allocation, UCHAR{0x3C});
        }
        put_cdb(srb, {0x99, 0, 0, 0, 0, 0});
        srb->SrbFlags |= c.flags;
        srb->TimeOutValue = c.timeout;
        return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
    };
    Exchange exchange = expect("99 00 00 00 00 00", c.direction);
    exchange.data_length = c.data_length;
    exchange.timeout = c.timeout;
    if (c.direction == DataDirection::Out) {
        exchange.data_out = Bytes(c.data_length, 0x3C);
    }
    script->push(exchange);

    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));
}

// The data-out flag decides first, and gives Out even with a length of 0. Without the flag a
// length above 0 means In, and a length of 0 means None.
INSTANTIATE_TEST_SUITE_P(
    RequestLoop, Directions,
    ::testing::Values(
        DirectionCase{"DataOutFlag", SRB_FLAGS_DATA_OUT, 12, DataDirection::Out, 12, 150},
        DirectionCase{"LengthWithoutFlag", 0, 12, DataDirection::In, 12, 4100},
        DirectionCase{"NoLengthNoFlag", 0, 0, DataDirection::None, 0, 18000},
        DirectionCase{"DataOutFlagNoLength", SRB_FLAGS_DATA_OUT, 0, DataDirection::Out, 0, 1}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(RequestLoop, BuffersStayBetweenStepsAndAreReleasedWhenTheRequestEnds) {
    PVOID first = nullptr;
    probe().step = [&](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        if (call == 0) {
            const TAPE_STATUS status = sense_into_fresh_buffer(srb, 20);
            // Noted after the allocation, as the block has no buffer before it.
            first = srb->DataBuffer;
            return status;
        }
        // The second call finds the same buffer, now with the drive's answer in it.
        EXPECT_EQ(srb->DataBuffer, first);
        EXPECT_EQ(hex({data_of(srb), 4}), "13 81 10 00");
        EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, 16));
        EXPECT_NE(srb->DataBuffer, first);
        EXPECT_EQ(srb->DataTransferLength, 16u);
        EXPECT_TRUE(all_zero(data_of(srb), 16));
        // Read through the old pointer after the second allocation: a routine may go on using
        // earlier buffers until its request ends.
        EXPECT_EQ(hex({static_cast<UCHAR*>(first), 4}), "13 81 10 00")
            << "a new buffer must not take the place of an earlier one of the request";
        return TAPE_STATUS_SUCCESS;
    };
    Exchange sensed = expect("1A 08 10 00 14 00", DataDirection::In);
    sensed.data_in = bytes("13 81 10 00");
    script->push(sensed);
    ASSERT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));

    // The next request starts with a fresh block, and its buffers come zero-filled from the
    // memory the last request released.
    probe().calls.clear();
    // Replacing the step is enough to script the next request; the device stays attached.
    probe().step = [&](ULONG, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        EXPECT_EQ(srb->DataBuffer, nullptr);
        EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, 20));
        // The same address comes back, which gives the zero check below its meaning: this memory
        // held 13 81 10 00 a moment ago.
        EXPECT_EQ(srb->DataBuffer, first);
        EXPECT_TRUE(all_zero(data_of(srb), 20));
        return TAPE_STATUS_SUCCESS;
    };
    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));
    EXPECT_EQ(probe().calls.size(), 1u);
}

TEST_F(RequestLoop, ABufferOfAnEarlierRequestIsNotSent) {
    PVOID earlier = nullptr;
    probe().step = [&](ULONG, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, 20));
        // Keeps the pointer beyond the end of its request, which a routine must not do.
        earlier = srb->DataBuffer;
        return TAPE_STATUS_SUCCESS;
    };
    ASSERT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));

    probe().step = [&](ULONG, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        put_cdb(srb, {0x1A, 0x08, 0x10, 0x00, 0x14, 0x00});
        // The CDB and length are valid, so the buffer's origin is the only ground for refusal. The
        // address is one the host handed out, but not to this request.
        srb->DataBuffer = earlier;
        srb->DataTransferLength = 20;
        return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
    };
    // No exchange is scripted, because the block must be stopped before it reaches the drive.
    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_IO_DEVICE_ERROR));
    EXPECT_EQ(device->last_host_fault(), HostFault::DataWithoutBuffer);
}

TEST_F(RequestLoop, CallbackCallsAgainAtOnceWithTheLastErrorTheAskingCallGot) {
    // Call 0 asks to be called again before any command. Call 1 sends one that fails. Calls 2 and
    // 3 ask again without sending, so the error must be handed on unchanged up to call 4.
    probe().step = [](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG retry) {
        switch (call) {
        case 0:
            return TAPE_STATUS_CALLBACK;
        case 1:
            *retry = RETURN_ERRORS;
            // The line above it lets the request go on after this command fails; otherwise call 2
            // would not happen.
            put_cdb(srb, {0x01, 0, 0, 0, 0, 0});
            return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
        case 2:
        case 3:
            return TAPE_STATUS_CALLBACK;
        default:
            return TAPE_STATUS_SUCCESS;
        }
    };
    script->push(failing("01 00 00 00 00 00", zrt::kSenseKeyNotReady, 0x3A));

    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));

    std::vector<TAPE_STATUS> seen;
    for (const CallSeen& call : probe().calls) {
        seen.push_back(call.last_error);
    }
    // The first two calls see success, as no command has failed yet. The other three see the one
    // failure, because a plain callback does not reset it.
    EXPECT_EQ(seen, (std::vector<TAPE_STATUS>{TAPE_STATUS_SUCCESS, TAPE_STATUS_SUCCESS,
                                              TAPE_STATUS_NO_MEDIA, TAPE_STATUS_NO_MEDIA,
                                              TAPE_STATUS_NO_MEDIA}));
}

TEST_F(RequestLoop, WithoutReturnErrorsAFailedStepEndsTheRequest) {
    probe().step = [](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        if (call == 0) {
            put_cdb(srb, {0x19, 0, 0, 0, 0, 0});
            return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
        }
        // Reached only if the host calls back after the failure, so the test fails here with a
        // clear message.
        ADD_FAILURE() << "called again after a failed step without RETURN_ERRORS";
        return TAPE_STATUS_SUCCESS;
    };
    script->push(failing("19 00 00 00 00 00", zrt::kSenseKeyMediumError, 0x11));

    // The request ends with the failed command's own status, not with one from the routine.
    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_DEVICE_DATA_ERROR));
    EXPECT_EQ(probe().calls.size(), 1u);
}

// The flag is set at call 0 alone, and two failing commands follow. Both must come back to the
// routine.
TEST_F(RequestLoop, ReturnErrorsSetOnceCoversEveryLaterStepOfTheRequestOnly) {
    probe().step = [](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG retry) {
        switch (call) {
        case 0:
            *retry |= RETURN_ERRORS | 0x1;
            return TAPE_STATUS_CHECK_TEST_UNIT_READY;
        case 1:
            put_cdb(srb, {0x19, 0, 0, 0, 0, 0});
            return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
        default:
            return TAPE_STATUS_SUCCESS;
        }
    };
    script->push(failing(kTestUnitReady, zrt::kSenseKeyUnitAttention, 0x28));
    script->push(failing("19 00 00 00 00 00", zrt::kSenseKeyMediumError, 0x11));

    // Two commands failed, but with the flag set the routine's final status is the result of the
    // request.
    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));
    ASSERT_EQ(probe().calls.size(), 3u);
    EXPECT_EQ(probe().calls[0].retry_flags, 0u);
    EXPECT_EQ(named(probe().calls[1].last_error), named(TAPE_STATUS_MEDIA_CHANGED));
    // The word is handed back exactly as the routine left it, including the bit that is not
    // RETURN_ERRORS.
    EXPECT_EQ(probe().calls[1].retry_flags, RETURN_ERRORS | 0x1);
    EXPECT_EQ(named(probe().calls[2].last_error), named(TAPE_STATUS_DEVICE_DATA_ERROR));

    // The next request starts with a clear word: its failed step ends it.
    probe().calls.clear();
    // Asks for the same failing command without touching the retry word, so a flag left over from
    // the first request would let this one succeed.
    probe().step = [](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK, PULONG) {
        return call == 0 ? TAPE_STATUS_CHECK_TEST_UNIT_READY : TAPE_STATUS_SUCCESS;
    };
    script->push(failing(kTestUnitReady, zrt::kSenseKeyUnitAttention, 0x28));
    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_MEDIA_CHANGED));
    ASSERT_EQ(probe().calls.size(), 1u);
    EXPECT_EQ(probe().calls[0].retry_flags, 0u);
}

// Two different kinds of request, each with its own record type. No step is set, as only what the
// calls found matters.
TEST_F(RequestLoop, EachRequestGetsItsRecordAndAZeroedCommandExtension) {
    TAPE_GET_POSITION position{};
    TAPE_ERASE erase{};
    EXPECT_EQ(named(device->get_position(position)), named(TAPE_STATUS_SUCCESS));
    EXPECT_EQ(named(device->erase(erase)), named(TAPE_STATUS_SUCCESS));
    ASSERT_EQ(probe().calls.size(), 2u);
    // Compares addresses: the routine works on the caller's own record, not on a copy.
    EXPECT_EQ(probe().calls[0].parameters, &position);
    EXPECT_EQ(probe().calls[1].parameters, &erase);
    // Checked on the second request, where a leftover from the first could show.
    EXPECT_TRUE(probe().calls[1].command_extension_zero);
}

TEST_F(RequestLoop, TheDriversTapeErrorRemapReachesTheRoutineAsNoMedia) {
    probe().step = [](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK, PULONG retry) {
        if (call == 0) {
            *retry = RETURN_ERRORS;
            return TAPE_STATUS_CHECK_TEST_UNIT_READY;
        }
        return TAPE_STATUS_SUCCESS;
    };
    // An aborted command with codes 5A 01 would not by itself mean a missing tape. The real
    // driver's TapeError, which the probe record keeps, turns it into that before the routine sees
    // it.
    script->push(failing(kTestUnitReady, zrt::kSenseKeyAbortedCommand, 0x5A, 0x01));

    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));
    ASSERT_EQ(probe().calls.size(), 2u);
    EXPECT_EQ(named(probe().calls[1].last_error), named(TAPE_STATUS_NO_MEDIA));
}

// One of the statuses with which a routine asks to be called again.
struct EndlessCase {
    const char* name;
    TAPE_STATUS asked;
};

// Shown as its name in test listings and failures.
void PrintTo(const EndlessCase& c, std::ostream* out) { *out << c.name; }

class CallBound : public RequestLoop, public ::testing::WithParamInterface<EndlessCase> {};

// A routine that returns the same request for ever must be stopped by the host, whether or not its
// calls send commands.
TEST_P(CallBound, StopsARoutineThatKeepsAskingToBeCalled) {
    const TAPE_STATUS asked = GetParam().asked;
    probe().step = [asked](ULONG, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        // An all-zero CDB makes the send case put the same bytes on the wire as the TEST UNIT
        // READY case, so one script serves both.
        put_cdb(srb, {0x00, 0, 0, 0, 0, 0});
        return asked;
    };
    // A plain callback sends nothing, so it needs no exchanges. The other two get one for each
    // call the limit allows.
    if (asked != TAPE_STATUS_CALLBACK) {
        for (std::uint32_t i = 0; i < zrt::kMaxCallsPerRequest; ++i) {
            script->push(expect(kTestUnitReady));
        }
    }

    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_IO_DEVICE_ERROR));
    EXPECT_EQ(probe().calls.size(), zrt::kMaxCallsPerRequest);
    EXPECT_EQ(device->last_host_fault(), HostFault::StepLimit);
    // The number is written out here, so a message that is reworded or names another limit fails
    // this check.
    EXPECT_NE(zrt::host_fault_message(HostFault::StepLimit).find("64 steps"),
              std::string_view::npos);
}

// Covers the three statuses that lead to another call, so no way of asking gets round the limit.
INSTANTIATE_TEST_SUITE_P(
    RequestLoop, CallBound,
    ::testing::Values(EndlessCase{"Callback", TAPE_STATUS_CALLBACK},
                      EndlessCase{"TestUnitReady", TAPE_STATUS_CHECK_TEST_UNIT_READY},
                      EndlessCase{"SendSrb", TAPE_STATUS_SEND_SRB_AND_CALLBACK}),
    [](const auto& param) { return std::string(param.param.name); });

// A request block as a routine might leave it, and whether the host may send it.
struct BlockCase {
    const char* name;
    // Does the routine's work on the block at the first call.
    std::function<void(PSCSI_REQUEST_BLOCK)> fill;
    HostFault fault;       // HostFault::None: sent
    const char* sent_cdb;  // when sent
    DataDirection direction;
    std::size_t data_length;
};

// Shown as its name in test listings and failures.
void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

// Valid memory that the host did not hand out, so a refusal cannot be blamed on a bad address.
UCHAR foreign_buffer[64];

// Fills the entire CDB with A0, A1 and so on, whatever the length. The bytes that are sent then
// show how many were taken: a length of 10 ends at A9.
void with_cdb_length(PSCSI_REQUEST_BLOCK srb, UCHAR length) {
    for (UCHAR i = 0; i < sizeof(srb->Cdb); ++i) {
        srb->Cdb[i] = static_cast<UCHAR>(0xA0 + i);
    }
    srb->CdbLength = length;
}

// Describes a transfer that starts inside a new buffer. With 20 bytes and an offset of 4, a length
// of 16 ends exactly at the buffer's end and 17 runs one byte past it.
void inquiry_into(PSCSI_REQUEST_BLOCK srb, ULONG allocation, std::size_t offset, ULONG length,
                  ULONG flags = 0) {
    EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, allocation));
    put_cdb(srb, {0x12, 0, 0, 0, 0, 0});
    // Has to follow the allocation, which sets the pointer and the length that are changed here.
    srb->DataBuffer = data_of(srb) + offset;
    srb->DataTransferLength = length;
    srb->SrbFlags |= flags;
}

class RequestBlocks : public RequestLoop, public ::testing::WithParamInterface<BlockCase> {};

// The host checks the block between the routine's return and the send, so a refused block never
// becomes a command.
TEST_P(RequestBlocks, AreSentOnlyWhenTheirLengthsFitTheirBuffers) {
    const BlockCase& c = GetParam();
    probe().step = [&c](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        if (call > 0) {
            return TAPE_STATUS_SUCCESS;
        }
        c.fill(srb);
        return TAPE_STATUS_SEND_SRB_AND_CALLBACK;
    };
    // Rows with a fault script nothing, since no command may arrive for them.
    if (c.fault == HostFault::None) {
        Exchange exchange = expect(c.sent_cdb, c.direction);
        exchange.data_length = c.data_length;
        script->push(exchange);
    }

    const TAPE_STATUS status = device->get_status();

    EXPECT_EQ(device->last_host_fault(), c.fault);
    // The routine would have returned success at its second call, so the error status shows that a
    // refused block ends the request.
    EXPECT_EQ(named(status), named(c.fault == HostFault::None ? TAPE_STATUS_SUCCESS
                                                              : TAPE_STATUS_IO_DEVICE_ERROR));
}

// CDB lengths of 6, 10, 12 and 16 are sent; 0, 5 and 17 are refused. The buffer rows sit on both
// sides of the limit: 20 of 20 bytes passes and 21 does not.
INSTANTIATE_TEST_SUITE_P(
    RequestLoop, RequestBlocks,
    ::testing::Values(
        BlockCase{"CdbLength0", [](auto srb) { with_cdb_length(srb, 0); },
                  HostFault::InvalidCdbLength, "", DataDirection::None, 0},
        BlockCase{"CdbLength5", [](auto srb) { with_cdb_length(srb, 5); },
                  HostFault::InvalidCdbLength, "", DataDirection::None, 0},
        BlockCase{"CdbLength17", [](auto srb) { with_cdb_length(srb, 17); },
                  HostFault::InvalidCdbLength, "", DataDirection::None, 0},
        BlockCase{"CdbLength6", [](auto srb) { with_cdb_length(srb, 6); }, HostFault::None,
                  "A0 A1 A2 A3 A4 A5", DataDirection::None, 0},
        BlockCase{"CdbLength10", [](auto srb) { with_cdb_length(srb, 10); }, HostFault::None,
                  "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9", DataDirection::None, 0},
        BlockCase{"CdbLength12", [](auto srb) { with_cdb_length(srb, 12); }, HostFault::None,
                  "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB", DataDirection::None, 0},
        BlockCase{"CdbLength16", [](auto srb) { with_cdb_length(srb, 16); }, HostFault::None,
                  "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF", DataDirection::None, 0},
        BlockCase{"LengthOfTheBuffer", [](auto srb) { inquiry_into(srb, 20, 0, 20); },
                  HostFault::None, "12 00 00 00 00 00", DataDirection::In, 20},
        BlockCase{"OneBytePastTheBuffer", [](auto srb) { inquiry_into(srb, 20, 0, 21); },
                  HostFault::TransferBeyondBuffer, "", DataDirection::None, 0},
        BlockCase{"InsideTheBufferToItsEnd", [](auto srb) { inquiry_into(srb, 20, 4, 16); },
                  HostFault::None, "12 00 00 00 00 00", DataDirection::In, 16},
        BlockCase{"InsideTheBufferPastItsEnd", [](auto srb) { inquiry_into(srb, 20, 4, 17); },
                  HostFault::TransferBeyondBuffer, "", DataDirection::None, 0},
        BlockCase{"DataOutPastTheBuffer",
                  [](auto srb) { inquiry_into(srb, 8, 0, 9, SRB_FLAGS_DATA_OUT); },
                  HostFault::TransferBeyondBuffer, "", DataDirection::None, 0},
        BlockCase{"PastTheLatestOfTwoBuffers",
                  [](auto srb) {
                      EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, 20));
                      // 20 bytes would fit the first buffer, but the block points at the second,
                      // which has 8. The length is judged against the buffer in use and not
                      // against the largest one.
                      inquiry_into(srb, 8, 0, 20);
                  },
                  HostFault::TransferBeyondBuffer, "", DataDirection::None, 0},
        BlockCase{"NoBuffer",
                  [](auto srb) {
                      put_cdb(srb, {0x12, 0, 0, 0, 4, 0});
                      // A new block has no buffer, so a length alone promises data that is not
                      // there.
                      srb->DataTransferLength = 4;
                  },
                  HostFault::DataWithoutBuffer, "", DataDirection::None, 0},
        BlockCase{"BufferNotFromTheHost",
                  [](auto srb) {
                      put_cdb(srb, {0x15, 0, 0, 0, 4, 0});
                      // 4 bytes would fit in these 64. The block is refused because the memory is
                      // not a buffer of this request.
                      srb->DataBuffer = foreign_buffer;
                      srb->DataTransferLength = 4;
                      srb->SrbFlags |= SRB_FLAGS_DATA_OUT;
                  },
                  HostFault::DataWithoutBuffer, "", DataDirection::None, 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(RequestLoop, BuffersAreHandedOnlyToTheRunningRequestsBlock) {
    // No request is running at this point, so there is nothing a buffer could belong to.
    SCSI_REQUEST_BLOCK outside{};
    EXPECT_FALSE(TapeClassAllocateSrbBuffer(&outside, 8));
    EXPECT_EQ(outside.DataBuffer, nullptr);

    probe().step = [](ULONG, TAPE_STATUS, PSCSI_REQUEST_BLOCK, PULONG) {
        // A request is running now, but this is not the block the routine was given. The refusal
        // leaves its pointer null.
        SCSI_REQUEST_BLOCK other{};
        EXPECT_FALSE(TapeClassAllocateSrbBuffer(&other, 8));
        EXPECT_EQ(other.DataBuffer, nullptr);
        return TAPE_STATUS_SUCCESS;
    };
    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The latter is tested in a
// nested #if, because a preprocessor without it could not parse the call on the same line.
#define CLASSHOST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLASSHOST_TEST_ASAN 1
#endif
#endif

#ifdef CLASSHOST_TEST_ASAN
// The buffers of a request share the arena's memory; under AddressSanitizer a routine that
// writes one byte past its buffer is still caught.
TEST_F(RequestLoop, ARoutineWritingPastItsBufferIsCaughtUnderAddressSanitizer) {
    // Runs the dying statement in a newly started process, not just in a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    probe().step = [](ULONG, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, 20));
        // The block now points at this second buffer, so the write below goes past the end of the
        // latest one.
        EXPECT_TRUE(TapeClassAllocateSrbBuffer(srb, 20));
        // Volatile keeps the compiler from dropping a store whose result is not read.
        volatile UCHAR* data = data_of(srb);
        // The buffer has indexes 0 to 19, so this is the first byte beyond it.
        data[20] = 1;
        return TAPE_STATUS_SUCCESS;
    };
    EXPECT_DEATH((void)device->get_status(), "AddressSanitizer");
}
#endif

TEST_F(RequestLoop, TheChosenAllocationOfEachRequestFails) {
    std::vector<bool> granted;
    probe().step = [&](ULONG, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG) {
        for (int i = 0; i < 3; ++i) {
            // Turns the returned flag into a bool, so the results can be compared as one list.
            granted.push_back(TapeClassAllocateSrbBuffer(srb, 8) != FALSE);
        }
        return TAPE_STATUS_SUCCESS;
    };
    // The index counts from zero within each request, so the second of the three allocations
    // fails. The setting stays until it is changed.
    device->fail_allocation(1);
    ASSERT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));
    ASSERT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));
    // An empty value turns the failures off again.
    device->fail_allocation(std::nullopt);
    ASSERT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));
    // Three results per request: the second fails in the first two requests, and the third request
    // gets all of its buffers. The allocation after a failed one is granted again.
    EXPECT_EQ(granted, (std::vector<bool>{true, false, true, true, false, true, true, true, true}));
}

TEST_F(RequestLoop, ARequestWithoutARegisteredRoutineSendsNothing) {
    TAPE_INIT_DATA_EX record = probe_record();
    record.GetStatus = nullptr;
    // Drops the device the fixture attached before another is attached with the changed record.
    device.reset();
    attach(record);
    // The missing routine does not prevent the attach; it shows when the request is made.
    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_NOT_IMPLEMENTED));
    EXPECT_EQ(device->last_host_fault(), HostFault::RoutineMissing);
    EXPECT_TRUE(probe().calls.empty());
}

TEST_F(RequestLoop, MoreMediaTypesThanTheRecordHoldsAreRefused) {
    TAPE_INIT_DATA_EX record = probe_record();
    // The record passed below has room for fewer than two media types, so the host must refuse
    // before the routine could write past its end.
    record.MediaTypesSupported = 2;
    device.reset();
    attach(record);
    GET_MEDIA_TYPES types{};
    EXPECT_EQ(named(device->get_media_types(types)), named(TAPE_STATUS_INVALID_PARAMETER));
    EXPECT_EQ(device->last_host_fault(), HostFault::RecordTooSmall);
    EXPECT_TRUE(probe().calls.empty());
}

TEST_F(RequestLoop, TheObserverSeesEveryCommandAndTheLastFailureIsKept) {
    std::vector<std::string> seen;
    device->set_observer([&](const zrt::CommandRecord& record) {
        // Joins command, data and sense with bars, so an empty part shows as a gap in the expected
        // text.
        seen.push_back(hex(record.cdb) + " | " + hex(record.data) + " | " + hex(record.sense));
    });
    probe().step = [](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK srb, PULONG retry) {
        switch (call) {
        case 0:
            *retry = RETURN_ERRORS;
            return TAPE_STATUS_CHECK_TEST_UNIT_READY;
        case 1:
            // The second command succeeds, so the kept failure is shown to outlast a later success
            // within the same request.
            return sense_into_fresh_buffer(srb, 4);
        default:
            return TAPE_STATUS_SUCCESS;
        }
    };
    script->push(failing(kTestUnitReady, zrt::kSenseKeyNotReady, 0x3A));
    Exchange sensed = expect("1A 08 10 00 04 00", DataDirection::In);
    sensed.data_in = bytes("03 81 10 00");
    script->push(sensed);

    EXPECT_EQ(named(device->get_status()), named(TAPE_STATUS_SUCCESS));

    // The failed command appears with sense and no data, the successful one with data and no
    // sense.
    EXPECT_EQ(seen, (std::vector<std::string>{"00 00 00 00 00 00 |  | " +
                                                  fixed_sense(zrt::kSenseKeyNotReady, 0x3A),
                                              "1A 08 10 00 04 00 | 03 81 10 00 | "}));
    // Still the TEST UNIT READY, although MODE SENSE came after it. A failure is dropped between
    // requests, not between the commands of one.
    const zrt::FailedCommand* failure = device->last_failure();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(hex(failure->cdb), "00 00 00 00 00 00");
    EXPECT_EQ(hex(failure->sense), fixed_sense(zrt::kSenseKeyNotReady, 0x3A));
    EXPECT_EQ(named(failure->status), named(TAPE_STATUS_NO_MEDIA));
}

// Requests of several threads on one device run one after another, each whole.
TEST_F(RequestLoop, ConcurrentRequestsOfOneDeviceDoNotInterleave) {
    constexpr int kThreads = 4;
    constexpr int kRequestsPerThread = 25;
    // Raised at a request's first call and lowered at its last, so it is above zero for as long as
    // a request is under way.
    std::atomic<int> in_request{0};
    std::atomic<bool> overlapped{false};
    probe().step = [&](ULONG call, TAPE_STATUS, PSCSI_REQUEST_BLOCK, PULONG) {
        // fetch_add returns the old value. Anything but 0 means another request had begun and not
        // yet ended.
        if (call == 0 && in_request.fetch_add(1) != 0) {
            overlapped = true;
        }
        // Calls 0 and 1 each ask for a command and call 2 ends the request, which makes two
        // commands per request.
        if (call < 2) {
            // Gives the other threads a chance to break in while this request is half done.
            std::this_thread::yield();
            return TAPE_STATUS_CHECK_TEST_UNIT_READY;
        }
        in_request.fetch_sub(1);
        return TAPE_STATUS_SUCCESS;
    };
    // 4 threads * 25 requests * 2 commands = 200 exchanges. They are identical, so it does not
    // matter which thread uses which, and they are pushed before the threads start.
    for (int i = 0; i < kThreads * kRequestsPerThread * 2; ++i) {
        script->push(expect(kTestUnitReady));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRequestsPerThread; ++r) {
                // Failures are counted in an atomic and checked once after the join, not reported
                // from the threads.
                if (device->get_status() != TAPE_STATUS_SUCCESS) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // The threads use the local variables of this test by reference, so they must have ended
        // before the results are read and the test returns.
        thread.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace classhost_test
