/*
 * Checks the names and addresses that end up in configfs paths and attributes, and derives a
 * backstore name from an image path. The checks are pure functions of their text: each returns
 * either success or an Error that quotes the input and spells out the accepted form. Character
 * tests compare ASCII ranges directly, so the process locale has no influence. A portal is parsed
 * into its parts by parse_portal() and put back together by Portal::configfs_name().
 */
#include "tcmu/names.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace zrt::tcmu {
namespace {

constexpr std::size_t kMaximumIscsiName = 223;  // RFC 3720 3.2.6.1
constexpr std::size_t kEuiDigits = 16;
constexpr std::size_t kNaaShortDigits = 16;
constexpr std::size_t kNaaLongDigits = 32;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_name_character(char c) {
    return (c >= 'A' && c <= 'Z') || is_lower_or_digit(c) || c == '_' || c == '-' || c == '.';
}

}  // namespace

// The test for an empty name comes first, because front() must not be called on an empty view.
// Refusing a leading '.' also rules out "." and "..".
Status check_backstore_name(std::string_view name) {
    if (name.empty() || name.size() > kMaximumBackstoreName || name.front() == '.' ||
        !std::all_of(name.begin(), name.end(), is_name_character)) {
        return Error{"backstore name '" + std::string(name) + "' is not 1 to " +
                     std::to_string(kMaximumBackstoreName) +
                     " letters, digits, '_', '-' or '.' (not first)"};
    }
    return ok();
}

// The result always passes check_backstore_name(), but it need not be unique: "a b.img" and
// "a_b.img" both give "a_b". Only the last extension goes, so "a.tar.gz" gives "a.tar".
std::string backstore_name_of(const std::filesystem::path& image) {
    std::string name = image.stem().string();
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !is_name_character(c); }, '_');
    // A path such as ".img" has the stem ".img" and becomes "z.img"; an empty stem becomes "z".
    // The cut to the maximum comes after this, since the added letter can make the name one too
    // long.
    if (name.empty() || name.front() == '.') name.insert(name.begin(), 'z');
    if (name.size() > kMaximumBackstoreName) name.resize(kMaximumBackstoreName);
    return name;
}

Status check_iscsi_name(std::string_view name) {
    const auto refused = [&] {
        return Error{"'" + std::string(name) +
                     "' is not an iSCSI name (iqn.YYYY-MM.NAMING-AUTHORITY[:NAME] in lower case, "
                     "eui. and 16 hexadecimal digits, or naa. and 16 or 32)"};
    };
    if (name.size() > kMaximumIscsiName) return refused();
    // This prefix decides the form: a name that starts with "iqn." and fails below is not tried as
    // another one. The prefixes match in lower case only.
    if (name.starts_with("iqn.")) {
        const std::string_view rest = name.substr(4);
        // Eight characters are what "YYYY-MM." takes, so the fixed indexes 0 to 7 below stay
        // inside the view. In "iqn.2003-01.org.example:disk", rest[4] is '-' and rest[7] the '.'
        // before the authority.
        if (rest.size() < 8 || !std::all_of(rest.begin(), rest.end(), [](char c) {
                return is_lower_or_digit(c) || c == '.' || c == '-' || c == ':';
            })) {
            return refused();
        }
        // The date: YYYY-MM.
        const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
        const bool dated = std::all_of(rest.begin(), rest.begin() + 4, is_digit) &&
                           rest[4] == '-' && is_digit(rest[5]) && is_digit(rest[6]) &&
                           rest[7] == '.';
        return dated ? ok() : refused();
    }
    // The digit count must equal one of the sizes exactly; upper and lower case digits both pass.
    const auto hex_digits = [&](std::string_view digits, std::initializer_list<std::size_t> sizes) {
        return std::find(sizes.begin(), sizes.end(), digits.size()) != sizes.end() &&
               std::all_of(digits.begin(), digits.end(), is_hex);
    };
    if (name.starts_with("eui.") && hex_digits(name.substr(4), {kEuiDigits})) return ok();
    if (name.starts_with("naa.") && hex_digits(name.substr(4), {kNaaShortDigits, kNaaLongDigits})) {
        return ok();
    }
    return refused();
}

// Restores the brackets that parse_portal() took off, as in "[::1]:3260"; without them the port
// could not be told from the address's own colons.
std::string Portal::configfs_name() const {
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

Result<Portal> parse_portal(std::string_view text) {
    const auto refused = [&](const std::string& why) {
        return Error{"portal '" + std::string(text) + "' " + why +
                     " (IPV4:PORT or [IPV6]:PORT, a numeric address)"};
    };
    Portal portal;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // When ']' is the last character, close + 1 equals the size, for which substr() gives an
        // empty view instead of throwing.
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
            return refused("has no port");
        }
        portal.address = std::string(text.substr(1, close - 1));
        portal.ipv6 = true;
        port = text.substr(close + 2);
    } else {
        // An IPv6 address without brackets, such as "::1:3260", splits at its last colon and is
        // then refused as IPv4 below.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return refused("has no port");
        portal.address = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    std::array<unsigned char, sizeof(struct in6_addr)> parsed{};
    // Only the verdict of inet_pton() is used; the address is kept as written. The buffer is sized
    // for IPv6, the larger of the two results.
    if (inet_pton(portal.ipv6 ? AF_INET6 : AF_INET, portal.address.c_str(), parsed.data()) != 1) {
        return refused("has no numeric address");
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Comparing end with the end of the text refuses trailing characters, as in "3260x". The range
    // test must precede the cast to 16 bits, which would turn 65537 into 1.
    if (port.empty() || error != std::errc{} || end != port.data() + port.size() || value == 0 ||
        value > 65535) {
        return refused("has no port from 1 to 65535");
    }
    portal.port = static_cast<std::uint16_t>(value);
    return portal;
}

}  // namespace zrt::tcmu
