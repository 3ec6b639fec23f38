#include "classhost/srb_arena.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>

namespace zrt::detail {

namespace {

constexpr std::size_t kAlignment = 16;
// Space left poisoned after each buffer, so that under AddressSanitizer a routine that writes
// past its buffer is caught even though the buffers share one block.
constexpr std::size_t kRedZone = 16;

std::size_t align_up(std::size_t size) { return (size + kAlignment - 1) & ~(kAlignment - 1); }

thread_local RequestContext* current_request = nullptr;

}  // namespace

SrbArena::SrbArena(std::size_t initial_capacity) {
    blocks_.reserve(4);
    buffers_.reserve(16);
    const std::size_t capacity = align_up(std::max(initial_capacity, kAlignment));
    blocks_.push_back(Block{std::make_unique<std::uint8_t[]>(capacity), capacity, 0});
    ASAN_POISON_MEMORY_REGION(blocks_.back().bytes.get(), capacity);
}

SrbArena::~SrbArena() {
    for (const Block& block : blocks_) {
        ASAN_UNPOISON_MEMORY_REGION(block.bytes.get(), block.capacity);
    }
}

SrbArena::Block& SrbArena::block_with_room(std::size_t needed) {
    Block& last = blocks_.back();
    if (last.capacity - last.used >= needed) {
        return last;
    }
    // Earlier buffers stay where they are: the driver may still read them.
    const std::size_t capacity = std::max(needed, 2 * last.capacity);
    blocks_.push_back(Block{std::make_unique<std::uint8_t[]>(capacity), capacity, 0});
    ASAN_POISON_MEMORY_REGION(blocks_.back().bytes.get(), capacity);
    return blocks_.back();
}

std::uint8_t* SrbArena::allocate(std::size_t size) {
    const std::size_t needed = align_up(size) + kRedZone;
    if (size > kMaxRequestBytes || request_bytes_ + needed > kMaxRequestBytes) {
        return nullptr;
    }
    Block& block = block_with_room(needed);
    std::uint8_t* buffer = block.bytes.get() + block.used;
    block.used += needed;
    request_bytes_ += needed;
    ASAN_UNPOISON_MEMORY_REGION(buffer, size);
    std::memset(buffer, 0, size);
    buffers_.push_back(Buffer{reinterpret_cast<std::uintptr_t>(buffer), size});
    return buffer;
}

void SrbArena::release_all() {
    if (blocks_.size() > 1) {
        // This request outgrew the arena: from now on one block holds what it needed.
        std::size_t capacity = 0;
        for (const Block& block : blocks_) {
            ASAN_UNPOISON_MEMORY_REGION(block.bytes.get(), block.capacity);
            capacity += block.capacity;
        }
        blocks_.clear();
        blocks_.push_back(Block{std::make_unique<std::uint8_t[]>(capacity), capacity, 0});
    }
    Block& block = blocks_.front();
    block.used = 0;
    ASAN_POISON_MEMORY_REGION(block.bytes.get(), block.capacity);
    buffers_.clear();
    request_bytes_ = 0;
}

std::optional<std::size_t> SrbArena::room_from(const void* start) const {
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    // Latest first: a step almost always sends the buffer it has just obtained.
    for (auto buffer = buffers_.rbegin(); buffer != buffers_.rend(); ++buffer) {
        if (address >= buffer->start && address <= buffer->start + buffer->size) {
            return buffer->start + buffer->size - address;
        }
    }
    return std::nullopt;
}

CurrentRequest::CurrentRequest(RequestContext& context) : previous_(current_request) {
    current_request = &context;
}

CurrentRequest::~CurrentRequest() { current_request = previous_; }

RequestContext* CurrentRequest::get() { return current_request; }

}  // namespace zrt::detail
