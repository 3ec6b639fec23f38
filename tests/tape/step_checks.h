// Running a command routine through a table of steps, and checking what each step left in the
// request block for the host to send.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/tape/test_host.h"

namespace step_checks {

// What a step asks the host to send.
struct Command {
    std::vector<UCHAR> cdb;  // CdbLength is its size; the rest of CDB bytes 0 to 11 must be zero
    ULONG data_transfer_length = 0;
    ULONG time_out = zrt::kDefaultTimeOutSeconds;
    bool data_out = false;
};

using DriveData = std::vector<std::pair<std::size_t, UCHAR>>;

// One call of a routine. `drive_data`, when given, is what the drive returned to the previous
// step: it is written into the data buffer before the call.
struct Step {
    ULONG call = 0;
    TAPE_STATUS last_error = TAPE_STATUS_SUCCESS;
    TAPE_STATUS expected = TAPE_STATUS_SUCCESS;
    std::optional<Command> sent;  // nothing sent (and no buffer taken) when empty
    DriveData drive_data = {};
};

// Sentinels that a step which sends nothing leaves in place.
inline constexpr UCHAR kUntouchedByte = 0xEE;
inline constexpr UCHAR kUntouchedCdbLength = 0xEE;
inline constexpr ULONG kUntouchedTransferLength = 0xEEEEEEEE;

inline void mark_untouched(test_host::Request& request) {
    for (auto& byte : request.srb.Cdb) {
        byte = kUntouchedByte;
    }
    request.srb.CdbLength = kUntouchedCdbLength;
    request.srb.DataTransferLength = kUntouchedTransferLength;
}

inline std::string hex(const UCHAR* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) {
            text += ' ';
        }
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

inline ::testing::AssertionResult nothing_sent(const test_host::Request& request) {
    const auto& srb = request.srb;
    for (const UCHAR byte : srb.Cdb) {
        if (byte != kUntouchedByte) {
            return ::testing::AssertionFailure() << "CDB written: " << hex(srb.Cdb, sizeof(srb.Cdb));
        }
    }
    if (srb.CdbLength != kUntouchedCdbLength) {
        return ::testing::AssertionFailure() << "CdbLength written: " << int{srb.CdbLength};
    }
    if (srb.DataTransferLength != kUntouchedTransferLength) {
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

inline ::testing::AssertionResult sent(const test_host::Request& request, const Command& expected) {
    const auto& srb = request.srb;
    std::vector<UCHAR> prepared(zrt::kPreparedCdbBytes, 0);
    for (std::size_t i = 0; i < expected.cdb.size(); ++i) {
        prepared[i] = expected.cdb[i];
    }
    if (srb.CdbLength != expected.cdb.size()) {
        return ::testing::AssertionFailure()
               << "CdbLength " << int{srb.CdbLength} << ", expected " << expected.cdb.size();
    }
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (srb.Cdb[i] != prepared[i]) {
            return ::testing::AssertionFailure()
                   << "CDB " << hex(srb.Cdb, prepared.size()) << ", expected "
                   << hex(prepared.data(), prepared.size());
        }
    }
    // The routines prepare bytes 0 to 11 only.
    for (std::size_t i = prepared.size(); i < sizeof(srb.Cdb); ++i) {
        if (srb.Cdb[i] != kUntouchedByte) {
            return ::testing::AssertionFailure() << "CDB byte " << i << " written";
        }
    }
    if (srb.DataTransferLength != expected.data_transfer_length) {
        return ::testing::AssertionFailure() << "DataTransferLength " << srb.DataTransferLength
                                             << ", expected " << expected.data_transfer_length;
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

// Runs the steps in order on one request, checking each; stops at the first step that fails.
inline void run_steps(test_host::Request& request, TAPE_PROCESS_COMMAND_ROUTINE routine,
                      void* parameters, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "call " << step.call << ", LastError "
                                          << int{step.last_error});
        for (const auto& [offset, value] : step.drive_data) {
            request.data()[offset] = value;
        }
        mark_untouched(request);
        const auto& host = test_host::state();
        const int attempts_before = host.allocation_attempts;
        const std::size_t buffers_before = host.buffers.size();
        const TAPE_STATUS status = request.call(routine, parameters, step.call, step.last_error);
        ASSERT_EQ(status, step.expected);
        if (step.sent) {
            ASSERT_TRUE(sent(request, *step.sent));
            continue;
        }
        ASSERT_TRUE(nothing_sent(request));
        ASSERT_EQ(host.buffers.size(), buffers_before) << "a step that sends nothing took a buffer";
        // Where no allocation is made to fail, a step that sends nothing does not even try one.
        if (!host.fail_all_allocations && !host.fail_allocation_at) {
            ASSERT_EQ(host.allocation_attempts, attempts_before)
                << "a step that sends nothing asked for a buffer";
        }
    }
}

}  // namespace step_checks
