/*
 * Reads numbers typed by a user into a checked 64-bit value, and writes byte counts in readable
 * units. Parsing peels off the sign and then the suffix, gathers the digits, scales them and only
 * then applies the range. Each refusal quotes the text as typed.
 */
#include "mt/numbers.h"

#include <array>
#include <cstdio>
#include <limits>

namespace zrt::mt {
namespace {

constexpr std::string_view kHowToWrite =
    "write decimal digits with an optional k, M or G suffix (x1024, x1024^2, x1024^3), e.g. 64k";

// A shift of -1 means the character is no suffix.
int suffix_shift(char suffix) {
    switch (suffix) {
    case 'k':
    case 'K':
        return 10;
    case 'm':
    case 'M':
        return 20;
    case 'g':
    case 'G':
        return 30;
    default:
        return -1;
    }
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

Result<std::int64_t> parse_number(std::string_view text, std::string_view what, NumberRange range) {
    const std::string name(what);
    if (text.empty()) return Error{"empty " + name + ": " + std::string(kHowToWrite)};

    std::string_view digits = text;
    const bool negative = digits.front() == '-';
    if (negative || digits.front() == '+') digits.remove_prefix(1);

    int shift = 0;
    if (!digits.empty() && suffix_shift(digits.back()) >= 0) {
        shift = suffix_shift(digits.back());
        digits.remove_suffix(1);
    }
    // Reached by a lone sign or suffix, such as "+" or "k".
    if (digits.empty()) {
        return Error{name + " " + quoted(text) + " has no digits: " + std::string(kHowToWrite)};
    }
    // Magnitudes are gathered in unsigned 64 bits; anything past the range is refused below.
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return Error{name + " " + quoted(text) +
                         " is not a number: " + std::string(kHowToWrite)};
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the product itself would wrap. The largest value ends in 5:
        // after 1844674407370955161 a digit 5 still fits and a 6 does not. Overflow is only noted,
        // so that a stray letter further on is still reported as not a number.
        if (magnitude > (kLimit - digit) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (!overflow && shift > 0) {
        // Compares against the limit shifted down, so that no bits are lost by shifting up. "64k"
        // becomes 64 << 10, or 65536.
        if (magnitude > (kLimit >> shift)) {
            overflow = true;
        } else {
            magnitude <<= shift;
        }
    }
    // "-0" passes as plain 0. Other negative input gets its own message when the range has no
    // negative values.
    if (negative && magnitude != 0 && range.min >= 0) {
        return Error{name + " " + quoted(text) + " is negative; it must be from " +
                     std::to_string(range.min) + " to " + std::to_string(range.max)};
    }
    const auto out_of_range = [&] {
        return Error{name + " " + quoted(text) + " is out of range: it must be from " +
                     std::to_string(range.min) + " to " + std::to_string(range.max)};
    };
    if (overflow) return out_of_range();
    // Both bounds fit in int64, so a magnitude past 2^63 is out of range either way.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return out_of_range();
    }
    // The magnitude is at most 2^63 - 1 here, so negating it cannot overflow.
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < range.min || value > range.max) return out_of_range();
    return value;
}

std::string human_bytes(std::uint64_t bytes) {
    constexpr std::array<const char*, 6> kUnits = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    double scaled = static_cast<double>(bytes);
    // Stops at the last unit, so huge counts show as 1024 PiB or more. 1536 is divided once and
    // gives "1.50 KiB".
    while (scaled >= 1024.0 && unit + 1 < kUnits.size()) {
        scaled /= 1024.0;
        ++unit;
    }
    // Below 1024 the exact integer is printed, without decimals.
    if (unit == 0) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.2f %s", scaled, kUnits[unit]);
    return text.data();
}

}  // namespace zrt::mt
