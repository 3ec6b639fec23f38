// Runs a command routine call by call on one request, the way the host does, and checks what
// each call left in the request block for the host to send: the CDB, its length, the transfer
// length, the time-out, the direction and the buffers taken. Bytes are written in the drive's
// hex notation ("1A 08 10 00 14 00").
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_host.h"

namespace step_runner {

using Bytes = std::vector<UCHAR>;

// Short names for the statuses of call-sequence tables.
inline constexpr TAPE_STATUS kSend = TAPE_STATUS_SEND_SRB_AND_CALLBACK;
inline constexpr TAPE_STATUS kCallback = TAPE_STATUS_CALLBACK;
inline constexpr TAPE_STATUS kTestUnitReady = TAPE_STATUS_CHECK_TEST_UNIT_READY;
inline constexpr TAPE_STATUS kSuccess = TAPE_STATUS_SUCCESS;
inline constexpr TAPE_STATUS kNotImplemented = TAPE_STATUS_NOT_IMPLEMENTED;
inline constexpr TAPE_STATUS kInvalidParameter = TAPE_STATUS_INVALID_PARAMETER;

// "1A 08 10" -> {0x1A, 0x08, 0x10}
inline Bytes bytes(const std::string& hex_bytes) {
    Bytes out;
    std::istringstream in(hex_bytes);
    for (unsigned value = 0; in >> std::hex >> value;) {
        out.push_back(static_cast<UCHAR>(value));
    }
    return out;
}

inline std::string hex(const UCHAR* data, std::size_t length) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
    }
    return text;
}

inline std::string hex(const Bytes& data) { return hex(data.data(), data.size()); }

template <typename Record>
std::string hex_of(const Record& record) {
    return hex(reinterpret_cast<const UCHAR*>(&record), sizeof(record));
}

// Left in DataTransferLength by every allocation, so a call that lets the allocation's length
// stand is told apart from one that writes the buffer size itself.
inline constexpr ULONG kLengthLeftByAllocation = 0xA5A5A5A5;

// Put in the request block before a call, so that what the call leaves in place shows.
inline constexpr UCHAR kUntouchedByte = 0xEE;
inline constexpr UCHAR kUntouchedCdbLength = 0xEE;
inline constexpr ULONG kUntouchedTransferLength = 0xEEEEEEEE;

inline void mark_untouched(SCSI_REQUEST_BLOCK& srb) {
    for (auto& byte : srb.Cdb) {
        byte = kUntouchedByte;
    }
    srb.CdbLength = kUntouchedCdbLength;
    srb.DataTransferLength = kUntouchedTransferLength;
}

inline void mark_untouched(test_host::Request& request) { mark_untouched(request.srb); }

inline SCSI_REQUEST_BLOCK untouched_block() {
    SCSI_REQUEST_BLOCK srb{};
    mark_untouched(srb);
    return srb;
}

// What a call asks the host to send.
struct Command {
    std::string cdb;  // its CdbLength bytes; the rest of bytes 0 to 11 must be zero
    std::optional<ULONG> allocates = std::nullopt;  // the size of the buffer the call obtains
    ULONG transfer_length = 0;
    ULONG time_out = zrt::kDefaultTimeOutSeconds;
    bool data_out = false;
};

// `handed` is the request block as the call found it.
inline ::testing::AssertionResult nothing_sent(
    const test_host::Request& request, const SCSI_REQUEST_BLOCK& handed = untouched_block()) {
    const auto& srb = request.srb;
    if (hex(srb.Cdb, sizeof(srb.Cdb)) != hex(handed.Cdb, sizeof(handed.Cdb))) {
        return ::testing::AssertionFailure() << "CDB written: " << hex(srb.Cdb, sizeof(srb.Cdb));
    }
    if (srb.CdbLength != handed.CdbLength) {
        return ::testing::AssertionFailure() << "CdbLength written: " << int{srb.CdbLength};
    }
    if (srb.DataTransferLength != handed.DataTransferLength) {
        return ::testing::AssertionFailure()
               << "DataTransferLength written: " << srb.DataTransferLength;
    }
    if ((srb.SrbFlags & SRB_FLAGS_DATA_OUT) != 0) {
        return ::testing::AssertionFailure() << "data-out flag set";
    }
    if (srb.TimeOutValue != zrt::kDefaultTimeOutSeconds) {
        return ::testing::AssertionFailure() << "TimeOutValue written: " << srb.TimeOutValue;
    }
    return ::testing::AssertionSuccess();
}

// The CDB, transfer length, time-out and direction of `expected` (its `allocates` is the
// runner's to check); `handed` is the request block as the call found it.
inline ::testing::AssertionResult sent(const test_host::Request& request, const Command& expected,
                                       const SCSI_REQUEST_BLOCK& handed = untouched_block()) {
    const auto& srb = request.srb;
    const Bytes cdb = bytes(expected.cdb);
    if (srb.CdbLength != cdb.size()) {
        return ::testing::AssertionFailure()
               << "CdbLength " << int{srb.CdbLength} << ", expected " << cdb.size();
    }
    Bytes prepared(zrt::kPreparedCdbBytes, 0);
    std::copy(cdb.begin(), cdb.end(), prepared.begin());
    if (const std::string written = hex(srb.Cdb, prepared.size()); written != hex(prepared)) {
        return ::testing::AssertionFailure() << "CDB " << written << ", expected " << hex(prepared);
    }
    // The routines prepare bytes 0 to 11 only.
    for (std::size_t i = prepared.size(); i < sizeof(srb.Cdb); ++i) {
        if (srb.Cdb[i] != handed.Cdb[i]) {
            return ::testing::AssertionFailure() << "CDB byte " << i << " written";
        }
    }
    if (srb.DataTransferLength != expected.transfer_length) {
        return ::testing::AssertionFailure() << "DataTransferLength " << srb.DataTransferLength
                                             << ", expected " << expected.transfer_length;
    }
    if (srb.TimeOutValue != expected.time_out) {
        return ::testing::AssertionFailure()
               << "TimeOutValue " << srb.TimeOutValue << ", expected " << expected.time_out;
    }
    if (((srb.SrbFlags & SRB_FLAGS_DATA_OUT) != 0) != expected.data_out) {
        return ::testing::AssertionFailure() << "data-out flag " << !expected.data_out;
    }
    return ::testing::AssertionSuccess();
}

// Bytes the drive returned, by offset into the data buffer.
using DriveData = std::vector<std::pair<std::size_t, UCHAR>>;

// The drive's data from the buffer's first byte on.
inline DriveData returned(const Bytes& data) {
    DriveData out;
    for (std::size_t i = 0; i < data.size(); ++i) {
        out.emplace_back(i, data[i]);
    }
    return out;
}

inline DriveData returned(const std::string& hex_bytes) { return returned(bytes(hex_bytes)); }

// One call of a routine. `drive_data` is what the drive returned to the previous call: it is
// written into the data buffer before this one.
struct Step {
    ULONG call = 0;
    TAPE_STATUS last_error = TAPE_STATUS_SUCCESS;
    TAPE_STATUS expected = TAPE_STATUS_SUCCESS;
    std::optional<Command> sent = std::nullopt;  // nothing sent, and no buffer taken, when empty
    DriveData drive_data = {};
};

// A sequence cut short: its steps up to call `last`, which ends the request with `status`
// and sends nothing (where a buffer cannot be had, or the routine has nothing more to do).
inline std::vector<Step> ending_at(std::vector<Step> steps, std::size_t last, TAPE_STATUS status) {
    steps.resize(last + 1);
    steps.back().expected = status;
    steps.back().sent = std::nullopt;
    return steps;
}

// What a call left for the test to look at further.
struct CallResult {
    ULONG call = 0;
    ULONG retry_flags = 0;
    std::string data;  // the data buffer after the call (the parameter list of a select)
};

// The size of the host buffer `buffer` is, if it is one.
inline std::optional<ULONG> host_buffer_size(const void* buffer) {
    const auto& host = test_host::state();
    for (std::size_t i = 0; i < host.buffers.size(); ++i) {
        if (host.buffers[i].get() == buffer) {
            return host.buffer_sizes[i];
        }
    }
    return std::nullopt;
}

// Runs the steps in order on one request, checking each; stops at the first step that fails.
// Each call finds the request block as the host hands it over: after a TEST UNIT READY step
// that command's block (all CDB bytes zero), otherwise the untouched sentinels. Returns what
// the steps run left.
inline std::vector<CallResult> run_steps(test_host::Request& request,
                                         TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters,
                                         const std::vector<Step>& steps) {
    std::vector<CallResult> results;
    const auto& host = test_host::state();
    bool after_test_unit_ready = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message()
                     << "call " << step.call << ", LastError " << int{step.last_error});
        const std::optional<ULONG> size_before = host_buffer_size(request.srb.DataBuffer);
        for (const auto& [offset, value] : step.drive_data) {
            if (size_before && offset >= *size_before) {
                ADD_FAILURE() << "drive data at " << offset << " past the buffer of "
                              << *size_before;
                return results;
            }
            request.data()[offset] = value;
        }
        if (after_test_unit_ready) {
            request.send_test_unit_ready();
        } else {
            mark_untouched(request);
        }
        const SCSI_REQUEST_BLOCK handed = request.srb;
        const int attempts_before = host.allocation_attempts;
        const std::size_t buffers_before = host.buffers.size();

        const TAPE_STATUS status = request.call(routine, parameters, step.call, step.last_error);

        // 0: no buffer obtained (the driver never asks for an empty one). A plain value keeps
        // optimised builds free of spurious maybe-uninitialized warnings about an optional.
        const ULONG allocated =
            host.buffers.size() == buffers_before ? 0 : host.buffer_sizes.back();
        const std::optional<ULONG> size = host_buffer_size(request.srb.DataBuffer);
        results.push_back(
            {step.call, request.retry_flags, size ? hex(request.data(), *size) : std::string{}});
        if (status != step.expected) {
            ADD_FAILURE() << "status " << status << ", expected " << step.expected;
            return results;
        }
        after_test_unit_ready = status == TAPE_STATUS_CHECK_TEST_UNIT_READY;
        if (step.sent) {
            if (const auto result = sent(request, *step.sent, handed); !result) {
                ADD_FAILURE() << result.message();
                return results;
            }
            if (allocated != step.sent->allocates.value_or(0)) {
                ADD_FAILURE() << "buffer obtained: " << allocated << ", expected "
                              << step.sent->allocates.value_or(0);
                return results;
            }
            continue;
        }
        if (const auto result = nothing_sent(request, handed); !result) {
            ADD_FAILURE() << result.message();
            return results;
        }
        if (allocated) {
            ADD_FAILURE() << "a step that sends nothing took a buffer";
            return results;
        }
        // Where no allocation is made to fail, a step that sends nothing does not even try one.
        if (!host.fail_all_allocations && !host.fail_allocation_at &&
            host.allocation_attempts != attempts_before) {
            ADD_FAILURE() << "a step that sends nothing asked for a buffer";
            return results;
        }
    }
    return results;
}

// Names parameterized cases after their `name` field.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& test_case) const {
        return test_case.param.name;
    }
};

// A fresh host, whose allocations mark the transfer length they leave.
inline void reset_host() {
    test_host::reset();
    test_host::state().allocation_transfer_length = kLengthLeftByAllocation;
}

// A fresh host and request for every test.
class RoutineTest : public ::testing::Test {
protected:
    void SetUp() override { reset_host(); }
    void TearDown() override { test_host::reset(); }

    test_host::Request request;
};

// The remaining-capacity probe: REQUEST SENSE into a buffer of its own.
inline const Command kCapacityProbe{"03 00 00 00 1A 00", 26, 26};

// Additional sense length (sense byte 7) of fixed-format sense data that reach byte 25, where
// the drive puts its remaining capacity.
inline constexpr UCHAR kFullSenseLength = 18;

// The drive's reading of the probe, in sense bytes 23 to 25 of sense data whose additional
// length (byte 7) is `additional_length`.
inline DriveData capacity_reading(UCHAR high, UCHAR middle, UCHAR low,
                                  UCHAR additional_length = kFullSenseLength) {
    return {{0, 0x70}, {7, additional_length}, {23, high}, {24, middle}, {25, low}};
}

// For the routines that store the probe's reading: RemainingCapacity starts at a value no
// 24-bit reading can produce, and an earlier request's buffer, holding a reading of its own,
// is still in the request block.
class ProbingRoutineTest : public RoutineTest {
protected:
    static constexpr ULONG kCapacityBefore = 0xA5A5A5A5;

    void SetUp() override {
        RoutineTest::SetUp();
        request.extension.RemainingCapacity = kCapacityBefore;
        stale[0] = 0x70;
        stale[7] = kFullSenseLength;
        stale[23] = 0x12;
        stale[24] = 0x34;
        stale[25] = 0x56;
        request.srb.DataBuffer = stale;
    }

    UCHAR stale[32]{};
};

}  // namespace step_runner
