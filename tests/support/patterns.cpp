/*
 * Expands a seed into repeatable bytes with a 32-bit linear congruential generator whose
 * arithmetic wraps; the block form converts the string form's output.
 */
#include "tests/support/patterns.h"

#include <algorithm>

namespace zrt::test {

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& byte : bytes) {
        state = state * 1664525U + 1013904223U;
        // The top byte is used because the low bits of such a generator repeat in short cycles.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::vector<std::uint8_t> pattern_block(std::size_t size, unsigned seed) {
    const std::string bytes = pattern_bytes(size, seed);
    std::vector<std::uint8_t> block(size);
    std::transform(bytes.begin(), bytes.end(), block.begin(),
                   [](char byte) { return static_cast<std::uint8_t>(byte); });
    return block;
}

}  // namespace zrt::test
