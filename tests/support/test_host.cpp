/*
 * Stands in for the tape class host around one process-wide state. The allocation routine reads
 * its failure settings and records each buffer there, where tests look sizes up, while a request
 * passes the same block, sense buffer and retry word to successive routine calls. Buffers live
 * until the state is reset.
 */
#include "tests/support/test_host.h"

#include <cstring>

namespace test_host {

State& state() {
    static State s;
    return s;
}

// Replacing the state frees every buffer, so a DataBuffer obtained earlier dangles afterwards.
void reset() { state() = State{}; }

std::optional<ULONG> buffer_size(const void* address) {
    const State& s = state();
    for (std::size_t i = 0; i < s.buffers.size(); ++i) {
        if (s.buffers[i].get() == address) return s.buffer_sizes[i];
    }
    return std::nullopt;
}

void prepare_call(SCSI_REQUEST_BLOCK& srb) {
    srb.SrbFlags &= ~SRB_FLAGS_DATA_OUT;
    srb.TimeOutValue = zrt::kDefaultTimeOutSeconds;
}

void set_test_unit_ready(SCSI_REQUEST_BLOCK& srb) {
    std::memset(srb.Cdb, 0, sizeof(srb.Cdb));
    srb.CdbLength = zrt::kCdb6Length;
    srb.DataTransferLength = 0;
}

Request::Request() {
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof(sense);
    srb.TimeOutValue = zrt::kDefaultTimeOutSeconds;
}

TAPE_STATUS Request::call(TAPE_PROCESS_COMMAND_ROUTINE routine, void* parameters, ULONG call_number,
                          TAPE_STATUS last_error) {
    prepare_call(srb);
    return routine(&extension, command_extension, parameters, &srb, call_number, last_error,
                   &retry_flags);
}

}  // namespace test_host

using test_host::state;

extern "C" {

ULONG TapeClassInitialize(PVOID DriverObject, PVOID RegistryPath, PTAPE_INIT_DATA_EX TapeInitData) {
    auto& s = state();
    ++s.initialize_calls;
    s.driver_object = DriverObject;
    s.registry_path = RegistryPath;
    s.registered = *TapeInitData;
    const auto* bytes = reinterpret_cast<const UCHAR*>(TapeInitData);
    // The raw bytes are kept as well because assigning the structure need not preserve its
    // padding.
    s.registered_bytes.assign(bytes, bytes + sizeof(*TapeInitData));
    return s.initialize_result;
}

BOOLEAN TapeClassAllocateSrbBuffer(PSCSI_REQUEST_BLOCK Srb, ULONG SrbSize) {
    auto& s = state();
    // Refused attempts count too, so fail_allocation_at = 1 refuses the second call and lets the
    // third through.
    const int attempt = s.allocation_attempts++;
    if (s.fail_all_allocations || s.fail_allocation_at == attempt) {
        return FALSE;
    }
    if (s.allow_allocation && !s.allow_allocation(Srb, SrbSize)) {
        return FALSE;
    }
    auto buffer = std::make_unique<UCHAR[]>(SrbSize);  // zero-filled
    // Reached only on success: a refused call leaves the request block's old buffer and length in
    // place.
    Srb->DataBuffer = buffer.get();
    Srb->DataTransferLength = s.allocation_transfer_length.value_or(SrbSize);
    s.buffers.push_back(std::move(buffer));
    s.buffer_sizes.push_back(SrbSize);
    return TRUE;
}

VOID TapeClassZeroMemory(PVOID Buffer, ULONG BufferSize) {
    if (const auto& check = state().before_zero_memory) check(Buffer, BufferSize);
    std::memset(Buffer, 0, BufferSize);
}

ULONG TapeClassCompareMemory(PVOID Source1, PVOID Source2, ULONG Length) {
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    ULONG matched = 0;
    // Counts equal leading bytes: 01 02 03 against 01 02 04 gives 2, and a full match gives
    // Length.
    while (matched < Length && a[matched] == b[matched]) {
        ++matched;
    }
    return matched;
}

}  // extern "C"
