/*
 * Turns bytes into spaced hex pairs and back; reading ends at the first token that is not a hex
 * number.
 */
#include "tests/support/hex.h"

#include <cstdio>
#include <sstream>

namespace zrt::test {

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        // Room for the space, two digits and the terminating null.
        char two[4];
        std::snprintf(two, sizeof two, "%s%02X", text.empty() ? "" : " ", b);
        text += two;
    }
    return text;
}

std::vector<std::uint8_t> bytes_of_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    std::istringstream in{std::string(hex)};
    for (unsigned value = 0; in >> std::hex >> value;) {
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

}  // namespace zrt::test
