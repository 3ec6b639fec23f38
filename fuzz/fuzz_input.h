// A fuzzer's input read as a stream of choices, and the invariant check of the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace zrt::fuzz {

// Past the end every choice reads as zero, so any input, however short, drives a whole run, and
// the all-zero choices are the ordinary path (success, no allocation failure).
class FuzzInput {
public:
    explicit FuzzInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t byte() { return position_ < bytes_.size() ? bytes_[position_++] : 0; }

    std::uint16_t u16() {
        const auto high = static_cast<std::uint16_t>(byte() << 8);
        return static_cast<std::uint16_t>(high | byte());
    }

    std::uint32_t u32() {
        const auto high = static_cast<std::uint32_t>(u16()) << 16;
        return high | u16();
    }

    // One of `count` choices; choice 0 when the input is exhausted.
    std::size_t pick(std::size_t count) { return byte() % count; }

    // True for about one byte value in `one_in`; false when the input is exhausted.
    bool rarely(std::uint8_t one_in) { return byte() > 255 - 256 / one_in; }

    // As byte() for each, in one copy: the bytes left, then zeros.
    void fill(std::span<std::uint8_t> out) {
        const std::size_t taken = std::min(out.size(), bytes_.size() - position_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), taken, out.begin());
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), std::uint8_t{0});
        position_ += taken;
    }

    bool exhausted() const { return position_ >= bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A broken invariant is a finding: say which and abort, so the fuzzer keeps the input.
[[noreturn]] inline void invariant_broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace zrt::fuzz

#define ZRT_FUZZ_CHECK(condition, what)                              \
    do {                                                             \
        if (!(condition)) {                                          \
            ::zrt::fuzz::invariant_broken(what, __FILE__, __LINE__); \
        }                                                            \
    } while (false)
