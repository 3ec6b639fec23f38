// Bytes written as the tests write them: "1A 08 0F" (hex pairs, upper case, one space apart).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zrt::test {

std::string hex(std::span<const std::uint8_t> bytes);
// Reads hex numbers separated by white space, each one byte.
std::vector<std::uint8_t> bytes_of_hex(std::string_view hex);

}  // namespace zrt::test
