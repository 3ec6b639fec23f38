// The four host operations the driver calls, and the registration they record.
//
// TapeClassInitialize keeps a copy of the registration record (the driver's own record lives
// only during the call) after checking that it has the size of TAPE_INIT_DATA_EX. DriverEntry
// runs once per process, when the driver is first needed.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "classhost/srb_arena.h"
#include "classhost/tape_device.h"

namespace {

// 32-bit status values of TapeClassInitialize.
constexpr ULONG kInitializeSuccess = 0;
constexpr ULONG kInitializeRefused = 0xC0000001U;

struct Registration {
    std::mutex mutex;
    std::optional<TAPE_INIT_DATA_EX> record;
    std::optional<ULONG> refused_size;  // InitDataSize of a record refused for its size
};

Registration& registration() {
    static Registration instance;
    return instance;
}

std::string hex(ULONG value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += kDigits[(value >> shift) & 0xF];
    }
    return text;
}

}  // namespace

namespace zrt {

Result<TAPE_INIT_DATA_EX> registered_driver() {
    static std::once_flag loaded;
    static ULONG entry_status = 0;
    std::call_once(loaded, [] { entry_status = DriverEntry(nullptr, nullptr); });

    Registration& state = registration();
    const std::lock_guard lock(state.mutex);
    if (state.record) {
        return *state.record;
    }
    if (state.refused_size) {
        return Error{"the driver registered a record of " + std::to_string(*state.refused_size) +
                     " bytes; this host expects " + std::to_string(sizeof(TAPE_INIT_DATA_EX))};
    }
    return Error{"the driver did not register (its entry returned " + hex(entry_status) + ")"};
}

}  // namespace zrt

extern "C" {

ULONG TapeClassInitialize(PVOID, PVOID, PTAPE_INIT_DATA_EX TapeInitData) {
    Registration& state = registration();
    const std::lock_guard lock(state.mutex);
    if (TapeInitData == nullptr) {
        return kInitializeRefused;
    }
    if (TapeInitData->InitDataSize != sizeof(TAPE_INIT_DATA_EX)) {
        state.refused_size = TapeInitData->InitDataSize;
        return kInitializeRefused;
    }
    state.record = *TapeInitData;
    return kInitializeSuccess;
}

BOOLEAN TapeClassAllocateSrbBuffer(PSCSI_REQUEST_BLOCK Srb, ULONG SrbSize) {
    zrt::detail::RequestContext* request = zrt::detail::CurrentRequest::get();
    if (request == nullptr || Srb != request->srb) {
        return FALSE;  // only the request block of the running request gets buffers
    }
    const std::uint32_t index = request->allocations++;
    if (request->failing_allocation == index) {
        return FALSE;
    }
    std::uint8_t* buffer = request->arena->allocate(SrbSize);
    if (buffer == nullptr) {
        return FALSE;
    }
    Srb->DataBuffer = buffer;
    Srb->DataTransferLength = SrbSize;
    return TRUE;
}

VOID TapeClassZeroMemory(PVOID Buffer, ULONG BufferSize) {
    if (BufferSize != 0) {
        std::memset(Buffer, 0, BufferSize);
    }
}

ULONG TapeClassCompareMemory(PVOID Source1, PVOID Source2, ULONG Length) {
    const auto* first = static_cast<const UCHAR*>(Source1);
    const auto* second = static_cast<const UCHAR*>(Source2);
    ULONG matched = 0;
    while (matched < Length && first[matched] == second[matched]) {
        ++matched;
    }
    return matched;
}

}  // extern "C"
