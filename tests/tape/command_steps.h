// Runs a command routine through a whole request the way the host does, with a scripted drive,
// and records what each call left in the request block, so tests can compare call sequences
// and bytes against tables written in the drive's hex notation.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/tape/test_host.h"

namespace command_steps {

// Left in DataTransferLength by every allocation, so a step that lets the allocation's length
// stand is told apart from one that writes the buffer size itself.
inline constexpr ULONG kLengthLeftByAllocation = 0xA5A5A5A5;

using Bytes = std::vector<UCHAR>;

// "1A 08 10" -> {0x1A, 0x08, 0x10}
inline Bytes bytes(const char* hex) {
    Bytes out;
    unsigned value = 0;
    int consumed = 0;
    while (std::sscanf(hex, " %2x%n", &value, &consumed) == 1) {
        out.push_back(static_cast<UCHAR>(value));
        hex += consumed;
    }
    return out;
}

inline std::string hex(const UCHAR* data, size_t length) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", data[i]);
        out += byte;
    }
    return out;
}

inline std::string hex(const Bytes& data) { return hex(data.data(), data.size()); }

template <typename Record>
std::string hex_of(const Record& record) {
    return hex(reinterpret_cast<const UCHAR*>(&record), sizeof(record));
}

// What one call of a routine did.
struct Step {
    ULONG call = 0;
    TAPE_STATUS status{};
    std::optional<ULONG> allocated;  // size of the buffer this call obtained
    bool cdb_written = false;        // CdbLength or any CDB byte changed by the call
    std::string cdb;                 // the CdbLength bytes of the CDB
    bool prepared_bytes_rest_zero = false;  // CDB bytes from CdbLength to 11 are zero
    bool data_out = false;
    ULONG transfer_length = 0;
    ULONG time_out = 0;
    ULONG retry_flags = 0;
    std::string data;  // the data buffer after the call (the parameter list of a select)
};

// The drive's side of a request: the data it returns for a call's command, and the outcome
// the host reports to the next call (TAPE_STATUS_SUCCESS unless given).
struct Drive {
    std::map<ULONG, Bytes> returns;
    std::map<ULONG, TAPE_STATUS> outcome;
};

inline bool asks_for_next_call(TAPE_STATUS status) {
    return status == TAPE_STATUS_SEND_SRB_AND_CALLBACK || status == TAPE_STATUS_CALLBACK ||
           status == TAPE_STATUS_CHECK_TEST_UNIT_READY;
}

// Calls `routine` with CallNumber 0, 1, ... until it returns a final status, sending the
// host's TEST UNIT READY where asked and putting the drive's data into the buffer after each
// sent command.
inline std::vector<Step> run(TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters,
                             test_host::Request& request, const Drive& drive = {}) {
    constexpr ULONG kRunawayCalls = 16;
    auto& host = test_host::state();
    std::vector<Step> steps;
    TAPE_STATUS last_error = TAPE_STATUS_SUCCESS;
    ULONG buffer_size = 0;
    for (ULONG call = 0; call < kRunawayCalls; ++call) {
        SCSI_REQUEST_BLOCK before = request.srb;
        const size_t buffers_before = host.buffers.size();

        Step step;
        step.call = call;
        step.status = request.call(routine, parameters, call, last_error);

        const SCSI_REQUEST_BLOCK& srb = request.srb;
        if (host.buffers.size() != buffers_before) {
            buffer_size = host.buffer_sizes.back();
            step.allocated = buffer_size;
        }
        step.cdb_written = srb.CdbLength != before.CdbLength ||
                           std::memcmp(srb.Cdb, before.Cdb, sizeof(srb.Cdb)) != 0;
        step.cdb = hex(srb.Cdb, srb.CdbLength);
        step.prepared_bytes_rest_zero = true;
        for (ULONG i = srb.CdbLength; i < zrt::kPreparedCdbBytes; ++i) {
            step.prepared_bytes_rest_zero = step.prepared_bytes_rest_zero && srb.Cdb[i] == 0;
        }
        step.data_out = (srb.SrbFlags & SRB_FLAGS_DATA_OUT) != 0;
        step.transfer_length = srb.DataTransferLength;
        step.time_out = srb.TimeOutValue;
        step.retry_flags = request.retry_flags;
        if (srb.DataBuffer != nullptr) {
            step.data = hex(static_cast<const UCHAR*>(srb.DataBuffer), buffer_size);
        }
        steps.push_back(step);

        if (!asks_for_next_call(step.status)) {
            break;
        }
        if (step.status == TAPE_STATUS_CHECK_TEST_UNIT_READY) {
            request.send_test_unit_ready();
        }
        if (const auto data = drive.returns.find(call); data != drive.returns.end()) {
            EXPECT_LE(data->second.size(), buffer_size) << "drive data for call " << call;
            std::memcpy(request.srb.DataBuffer, data->second.data(),
                        std::min<size_t>(data->second.size(), buffer_size));
        }
        const auto outcome = drive.outcome.find(call);
        last_error = outcome == drive.outcome.end() ? TAPE_STATUS_SUCCESS : outcome->second;
    }
    return steps;
}

// One row of a call-sequence table. For a sent command (status 0) the CDB, the buffer the
// call obtained, the transfer length and the direction are compared; any other status must
// leave the CDB alone and obtain no buffer.
struct Expected {
    TAPE_STATUS status;
    std::string cdb = {};
    std::optional<ULONG> allocates = std::nullopt;
    ULONG transfer_length = 0;
    bool data_out = false;
};

inline void expect_steps(const std::vector<Step>& actual, const std::vector<Expected>& expected) {
    ASSERT_EQ(actual.size(), expected.size()) << "number of calls";
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const Step& got = actual[i];
        const Expected& want = expected[i];
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.allocated, want.allocates);
        EXPECT_EQ(got.time_out, zrt::kDefaultTimeOutSeconds) << "no routine sets a time-out";
        EXPECT_EQ(got.data_out, want.data_out);
        if (want.status == TAPE_STATUS_SEND_SRB_AND_CALLBACK) {
            EXPECT_EQ(got.cdb, want.cdb);
            EXPECT_TRUE(got.prepared_bytes_rest_zero);
            EXPECT_EQ(got.transfer_length, want.transfer_length);
        } else {
            EXPECT_FALSE(got.cdb_written) << got.cdb;
        }
    }
}

// Names parameterized cases after their `name` field.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& test_case) const {
        return test_case.param.name;
    }
};

// A fresh host and request for every test; allocations mark the transfer length they leave.
class RoutineTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::reset();
        test_host::state().allocation_transfer_length = kLengthLeftByAllocation;
    }
    void TearDown() override { test_host::reset(); }

    test_host::Request request;
};

}  // namespace command_steps
