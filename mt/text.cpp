/*
 * Makes any bytes fit to show by walking the text one UTF-8 sequence at a time: a valid sequence
 * is copied whole, and anything else is escaped byte by byte.
 */
#include "mt/text.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace zrt::mt {
namespace {

constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;

// The length of the valid UTF-8 sequence that starts `text`, or 0 when it does not start one.
std::size_t sequence_length(std::string_view text) {
    // Reading byte 0 needs a non-empty text, which the loop in printable ensures.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        // For the bytes C3 A9, the lead gives 3 and the next byte makes it 3 << 6 | 0x29 = 0xE9,
        // which is at least 0x80 and so valid. C0 80 decodes to 0, below the minimum, and is
        // refused.
        length = 2, minimum = 0x80, code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3Fu);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = sequence_length(text);
        const auto lead = static_cast<unsigned char>(text[0]);
        // Only one byte is consumed by an escape, so the bytes after a bad lead are examined
        // afresh. Escapes are plain ASCII, so text passed through a second time does not change.
        if (length == 0 || lead < kFirstPrintable || lead == kDelete) {
            std::array<char, 8> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02X", lead);
            shown += escaped.data();
            text.remove_prefix(1);
        } else {
            shown += text.substr(0, length);
            text.remove_prefix(length);
        }
    }
    return shown;
}

}  // namespace zrt::mt
