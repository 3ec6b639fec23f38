// The test host of the driver's tests and its fuzz harness: the four host operations, with
// allocation-failure injection and hooks for a harness's own checks, and a request block that is
// handed to each call the way the tape class host hands it over. (The user-space class host's
// operations, classhost/host_ops.cpp, are the real ones, not a double.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/tapeclass.h"
#include "tape/zrt.h"

namespace test_host {

struct State {
    // Every buffer handed out, each exactly its requested size (so ASan catches overruns).
    std::vector<std::unique_ptr<UCHAR[]>> buffers;
    std::vector<ULONG> buffer_sizes;
    int allocation_attempts = 0;
    // Fail the allocation attempt with this index (0-based), or every attempt.
    std::optional<int> fail_allocation_at;
    bool fail_all_allocations = false;
    // When set, a successful allocation leaves this in DataTransferLength instead of the size,
    // so a test can tell a routine that writes the length from one that lets it stand.
    std::optional<ULONG> allocation_transfer_length;
    // Asked before each allocation that the settings above let through: false refuses it.
    std::function<bool(PSCSI_REQUEST_BLOCK srb, ULONG size)> allow_allocation;
    // Called with every TapeClassZeroMemory before it clears the bytes.
    std::function<void(PVOID buffer, ULONG size)> before_zero_memory;

    std::optional<TAPE_INIT_DATA_EX> registered;
    std::vector<UCHAR> registered_bytes;  // the record as handed over, padding included
    PVOID driver_object = nullptr;
    PVOID registry_path = nullptr;
    ULONG initialize_result = 0;
    int initialize_calls = 0;
};

State& state();
void reset();

// The size of the buffer handed out at `address`; none when it is not the start of one.
std::optional<ULONG> buffer_size(const void* address);

// What the host guarantees at each call of a routine: no data-out flag and the default time-out.
// DataBuffer and its data stay from the previous step.
void prepare_call(SCSI_REQUEST_BLOCK& srb);

// The host's TEST UNIT READY between steps: an all-zero CDB.
void set_test_unit_ready(SCSI_REQUEST_BLOCK& srb);

// A request block, its sense buffer and the retry word of one request, as the host keeps them.
class Request {
public:
    Request();

    // Calls `routine` as step `call_number` with `last_error`, after prepare_call().
    TAPE_STATUS call(TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters, ULONG call_number,
                     TAPE_STATUS last_error = TAPE_STATUS_SUCCESS);

    void send_test_unit_ready() { set_test_unit_ready(srb); }

    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[32]{};
    ULONG retry_flags = 0;
    MINITAPE_EXTENSION extension{};
    UCHAR command_extension[4]{};

    UCHAR* data() { return static_cast<UCHAR*>(srb.DataBuffer); }
    std::vector<UCHAR> cdb() const { return {srb.Cdb, srb.Cdb + srb.CdbLength}; }
};

}  // namespace test_host
