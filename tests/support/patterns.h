// Data for the tests to write and compare once read back: bytes that differ from place to place
// and from seed to seed, so that a block out of place or out of order shows, and that are the
// same in every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zrt::test {

std::string pattern_bytes(std::size_t size, unsigned seed);
// The same bytes, as a buffer of a transport's.
std::vector<std::uint8_t> pattern_block(std::size_t size, unsigned seed);

}  // namespace zrt::test
