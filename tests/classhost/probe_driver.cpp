/*
 * Puts one recording routine in place of the driver's command routines, so that a test can see
 * what the host hands to a driver and choose what comes back. probe_record builds such a record
 * from the registered driver, and DeviceTest attaches a device with it, or with the real one, over
 * a scripted transport. Each call is noted in the single Probe, then answered by the step the test
 * has set. The fixture resets that shared state before and after each test.
 */
#include "tests/classhost/probe_driver.h"

#include <algorithm>
#include <ostream>

namespace classhost_test {

namespace {

// Bytes of the per-request area the probe checks and then dirties.
constexpr ULONG kProbedCommandExtension = 4;

// The note is taken before the step runs, because the step receives Srb and RetryFlags and may
// change them. Of the data and sense buffers the addresses and lengths are kept, not the contents.
TAPE_STATUS probe_routine(PVOID, PVOID CommandExtension, PVOID CommandParameters,
                          PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber, TAPE_STATUS LastError,
                          PULONG RetryFlags) {
    Probe& p = probe();
    CallSeen seen;
    seen.call = CallNumber;
    seen.last_error = LastError;
    seen.retry_flags = *RetryFlags;
    seen.srb_flags = Srb->SrbFlags;
    seen.timeout = Srb->TimeOutValue;
    seen.data_buffer = Srb->DataBuffer;
    seen.transfer_length = Srb->DataTransferLength;
    std::copy(std::begin(Srb->Cdb), std::end(Srb->Cdb), seen.cdb.begin());
    seen.sense_buffer = Srb->SenseInfoBuffer;
    seen.sense_buffer_length = Srb->SenseInfoBufferLength;
    seen.parameters = CommandParameters;
    const auto* extension = static_cast<const UCHAR*>(CommandExtension);
    seen.command_extension_zero =
        std::all_of(extension, extension + kProbedCommandExtension, [](UCHAR b) { return b == 0; });
    p.calls.push_back(seen);
    // Dirty the per-request area: the next request must find it zeroed again.
    std::fill_n(static_cast<UCHAR*>(CommandExtension), kProbedCommandExtension, UCHAR{0xEE});
    // With no step set, the request succeeds on its first call.
    if (!p.step) {
        return TAPE_STATUS_SUCCESS;
    }
    return p.step(CallNumber, LastError, Srb, RetryFlags);
}

}  // namespace

// The routines are plain function pointers with no place for a test's own context, so they reach
// their state through this one object.
Probe& probe() {
    static Probe instance;
    return instance;
}

TAPE_INIT_DATA_EX probe_record() {
    const zrt::Result<TAPE_INIT_DATA_EX> real = zrt::registered_driver();
    // Not ASSERT, which needs a function that returns void.
    EXPECT_TRUE(real.has_value()) << real.error().message;
    TAPE_INIT_DATA_EX record = *real;
    // The probe reads and writes 4 bytes of this area, so a smaller size is raised to 4; a larger
    // one stays.
    record.CommandExtensionSize = std::max(record.CommandExtensionSize, kProbedCommandExtension);
    // VerifyInquiry is not replaced, so the real driver still decides whether the device is
    // accepted.
    for (TAPE_PROCESS_COMMAND_ROUTINE* slot :
         {&record.CreatePartition, &record.Erase, &record.GetDriveParameters,
          &record.GetMediaParameters, &record.GetPosition, &record.GetStatus, &record.Prepare,
          &record.SetDriveParameters, &record.SetMediaParameters, &record.SetPosition,
          &record.WriteMarks, &record.TapeGetMediaTypes}) {
        *slot = probe_routine;
    }
    return record;
}

void DeviceTest::SetUp() { probe() = Probe{}; }

void DeviceTest::TearDown() {
    // Unsent commands fail the test too, not only unexpected ones.
    EXPECT_TRUE(script->done()) << "the script has commands the host never sent";
    device.reset();
    probe() = Probe{};
}

void DeviceTest::attach(const TAPE_INIT_DATA_EX& record) {
    // An identity the real driver accepts, queued first because attach begins with the INQUIRY.
    script->push(inquiry_exchange("KAVRO   ", "ZRT-2400        "));
    auto attached = zrt::TapeDevice::attach(std::make_unique<ScriptedTransport>(script), record);
    ASSERT_TRUE(attached.has_value()) << attached.error().message;
    device = std::move(*attached);
}

void DeviceTest::attach_real_driver() {
    const zrt::Result<TAPE_INIT_DATA_EX> real = zrt::registered_driver();
    ASSERT_TRUE(real.has_value()) << real.error().message;
    attach(*real);
}

// Prints name and number, so a failed comparison can be read even for a status whose name says
// little.
std::ostream& operator<<(std::ostream& out, const StatusName& status) {
    return out << zrt::status_name(status.status) << " (" << static_cast<int>(status.status) << ")";
}

}  // namespace classhost_test
