// Transfer buffers that start on a page boundary. The kernel copies between the page cache and
// a buffer at a speed that depends on how the two line up: from a page-aligned file offset
// into a buffer 16 bytes past a cache line, read() ran 3x slower here than into an aligned
// buffer, which no source alignment slowed. A plain vector lands on whatever 16-byte
// boundary the heap gives it, so the speed of a transfer would change with the heap's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace zrt::mt {

inline constexpr std::size_t kPageBytes = 4096;

template <class T>
struct PageAligned {
    using value_type = T;

    PageAligned() = default;
    template <class U>
    explicit PageAligned(const PageAligned<U>&) {}

    T* allocate(std::size_t count) {
        return static_cast<T*>(::operator new (count * sizeof(T), std::align_val_t{kPageBytes}));
    }
    void deallocate(T* pointer, std::size_t) {
        ::operator delete (pointer, std::align_val_t{kPageBytes});
    }
    friend bool operator==(const PageAligned&, const PageAligned&) = default;
};

using PageBuffer = std::vector<std::uint8_t, PageAligned<std::uint8_t>>;

}  // namespace zrt::mt
