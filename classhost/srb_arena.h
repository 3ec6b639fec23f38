// The data buffers of one request: handed out zero-filled by TapeClassAllocateSrbBuffer, kept
// until the request ends, then released together. The memory is reused by the next request, so
// a device in steady state allocates nothing per request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/tapeclass.h"

namespace zrt::detail {

class SrbArena {
public:
    // The driver's buffers are a few dozen bytes; one request may hold at most this much, so a
    // wrong size from a routine cannot exhaust the process.
    static constexpr std::size_t kMaxRequestBytes = std::size_t{16} << 20;

    explicit SrbArena(std::size_t initial_capacity);
    ~SrbArena();
    SrbArena(const SrbArena&) = delete;
    SrbArena& operator=(const SrbArena&) = delete;

    // A fresh, zero-filled buffer of `size` bytes, or null when the request's limit is reached.
    std::uint8_t* allocate(std::size_t size);

    // Releases every buffer of the request.
    void release_all();

    // Bytes from `start` to the end of the buffer of this request that holds it; none when
    // `start` lies in no such buffer.
    std::optional<std::size_t> room_from(const void* start) const;

private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };
    struct Buffer {
        std::uintptr_t start = 0;
        std::size_t size = 0;
    };

    Block& block_with_room(std::size_t size);

    std::vector<Block> blocks_;
    std::vector<Buffer> buffers_;
    std::size_t request_bytes_ = 0;
};

// The request a routine of this thread is running: how TapeClassAllocateSrbBuffer, called by the
// driver with only the request block in hand, finds the arena to allocate from.
struct RequestContext {
    PSCSI_REQUEST_BLOCK srb = nullptr;
    SrbArena* arena = nullptr;
    std::optional<std::uint32_t> failing_allocation;  // index within the request
    std::uint32_t allocations = 0;
};

// Makes `context` the current request of this thread while a routine runs.
class CurrentRequest {
public:
    explicit CurrentRequest(RequestContext& context);
    ~CurrentRequest();
    CurrentRequest(const CurrentRequest&) = delete;
    CurrentRequest& operator=(const CurrentRequest&) = delete;

    static RequestContext* get();

private:
    RequestContext* previous_;
};

}  // namespace zrt::detail
