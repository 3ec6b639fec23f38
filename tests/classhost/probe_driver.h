// A driver for protocol tests: the real driver's device hooks (VerifyInquiry, ExtensionInit,
// TapeError) with every command routine replaced by a probe whose steps the test scripts and
// which records what each call found.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "classhost/sense.h"
#include "classhost/tape_device.h"
#include "tests/classhost/scripted_transport.h"

namespace classhost_test {

// What one call of the probe found when it was called.
struct CallSeen {
    ULONG call = 0;
    TAPE_STATUS last_error{};
    ULONG retry_flags = 0;
    ULONG srb_flags = 0;
    ULONG timeout = 0;
    PVOID data_buffer = nullptr;
    ULONG transfer_length = 0;
    std::array<UCHAR, 16> cdb{};
    PVOID sense_buffer = nullptr;
    UCHAR sense_buffer_length = 0;
    PVOID parameters = nullptr;
    bool command_extension_zero = false;
};

// The probe's step: what the routine does at one call. It may change the request block and the
// retry word, and returns the routine's status.
using Step = std::function<TAPE_STATUS(ULONG call, TAPE_STATUS last_error, PSCSI_REQUEST_BLOCK srb,
                                       PULONG retry_flags)>;

struct Probe {
    Step step;
    std::vector<CallSeen> calls;
};

// The probe of the running test (reset by the fixture).
Probe& probe();

// The real driver's record with every command routine the probe.
TAPE_INIT_DATA_EX probe_record();

// A test with a script and a device attached over it (a KAVRO ZRT-2400 by default).
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Attaches with the given record; fails the test if attach fails.
    void attach(const TAPE_INIT_DATA_EX& record);
    void attach_real_driver();
    void attach_probe() { attach(probe_record()); }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<zrt::TapeDevice> device;
};

// Prints a status as its name in test failures.
struct StatusName {
    TAPE_STATUS status;
    bool operator==(const StatusName&) const = default;
};
std::ostream& operator<<(std::ostream& out, const StatusName& status);
inline StatusName named(TAPE_STATUS status) { return {status}; }

}  // namespace classhost_test
