// A test host for the driver: the four host operations, with allocation-failure injection, and
// a request block that is handed to each call the way the tape class host hands it over.
#pragma once

#include <cstdint>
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

    std::optional<TAPE_INIT_DATA_EX> registered;
    std::vector<UCHAR> registered_bytes;  // the record as handed over, padding included
    PVOID driver_object = nullptr;
    PVOID registry_path = nullptr;
    ULONG initialize_result = 0;
    int initialize_calls = 0;
};

State& state();
void reset();

// A request block, its sense buffer and the retry word of one request, as the host keeps them.
class Request {
public:
    Request();

    // Calls `routine` as step `call_number` with `last_error`, first restoring what the host
    // guarantees at each call: no data-out flag and the default time-out. DataBuffer and its
    // data stay from the previous step.
    TAPE_STATUS call(TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters, ULONG call_number,
                     TAPE_STATUS last_error = TAPE_STATUS_SUCCESS);

    // The host's TEST UNIT READY between steps: an all-zero CDB.
    void send_test_unit_ready();

    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[32]{};
    ULONG retry_flags = 0;
    MINITAPE_EXTENSION extension{};
    UCHAR command_extension[4]{};

    UCHAR* data() { return static_cast<UCHAR*>(srb.DataBuffer); }
    std::vector<UCHAR> cdb() const { return {srb.Cdb, srb.Cdb + srb.CdbLength}; }
};

}  // namespace test_host
