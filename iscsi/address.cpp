/*
 * Turns the text of an iSCSI address into its host, port, target name and LUN, and makes a form of
 * such text that can be printed in messages. Parsing looks for signs of credentials before
 * anything else, then cuts the text from left to right: scheme, authority, target, LUN. The first
 * piece that does not fit ends it with an error. Those errors quote the address only through the
 * printable form, which puts fixed texts in place of the parts where a password could stand.
 * Nothing here keeps state or touches the network.
 */
#include <algorithm>
#include <charconv>
#include <string>

#include "iscsi/iscsi_transport.h"

namespace zrt::iscsi {
namespace {

constexpr std::string_view kScheme = "iscsi://";
constexpr std::string_view kForm = "iscsi://HOST[:PORT]/TARGET-IQN/LUN";
// The longest iSCSI name a target may have.
constexpr std::size_t kMaxTargetNameBytes = 223;

// Plain ASCII ranges, so the outcome does not hang on the locale, and a negative char (a byte
// above 127) is simply no match.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes names and dotted IPv4 addresses alike, by their characters alone. A colon is not among
// them, which is why an IPv6 address has to come in brackets.
bool is_host_name(std::string_view host) {
    return !host.empty() && std::ranges::all_of(host, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '.' || c == '-';
    });
}

// Checks the characters, not the grouping: whether the text is a well-formed address is not
// decided here. A zone suffix such as %eth0 does not pass.
bool is_ipv6_literal(std::string_view inside_brackets) {
    return !inside_brackets.empty() && std::ranges::all_of(inside_brackets, [](char c) {
        return is_hex(c) || c == ':' || c == '.';
    });
}

bool is_target_name_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == ':';
}

// The caller must have checked `c` with is_hex: whatever is neither a digit nor a to f is taken
// for an upper-case digit, so 'F' gives 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Digits only, so a sign, a blank or an empty text is refused, while leading zeros pass. A number
// too big for the type is caught by from_chars ("70000" for 16 bits), one that fits but exceeds
// `max` by the comparison. `out` is written on success only.
template <class Number>
bool parse_decimal(std::string_view text, Number max, Number& out) {
    if (text.empty() || !std::ranges::all_of(text, is_digit)) return false;
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > max) return false;
    out = value;
    return true;
}

// %XX escapes, as in libiscsi's URLs ("iqn.2026-12.test%3Atape").
Result<std::string> decode_target(std::string_view text, const std::string& quoted) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%3" the '%' is at 1 and 1 + 2 reaches the
            // size 3, so it is refused before text[i + 2] is read.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
                return Error{"bad %-escape in the target name of " + quoted};
            }
            // "%3A" gives 3 * 16 + 10 = 58, a ':'. The decoded character goes through the same
            // check as a plain one, so an escape cannot bring in a '/' or '@'.
            c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        }
        if (!is_target_name_char(c)) {
            return Error{"the target name of " + quoted +
                         " may hold only letters, digits, '.', '-' and ':'"};
        }
        name.push_back(c);
    }
    if (name.empty()) return Error{"no target name in " + quoted + ": write " + std::string(kForm)};
    // Measured after decoding: an escape counts as the one byte it stands for, not as three.
    if (name.size() > kMaxTargetNameBytes) {
        return Error{"the target name of " + quoted + " is longer than 223 bytes"};
    }
    return name;
}

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kEscapedAt = "%40";

// Where the last '@' or %40 of `text` ends; npos when there is none.
std::size_t after_last_at(std::string_view text) {
    const std::size_t plain = text.rfind('@');
    std::size_t escaped = std::string_view::npos;
    for (std::size_t at = text.find('%'); at != std::string_view::npos;
         at = text.find('%', at + 1)) {
        // The length is tested first, so a '%' near the end is not read past. The loop goes on
        // after a match because the last one is wanted.
        if (at + kEscapedAt.size() <= text.size() && text[at + 1] == '4' && text[at + 2] == '0') {
            escaped = at;
        }
    }
    // An end of 0 can stand for "not found", since a real match ends at 1 or later. In "a@b%40c"
    // the '@' ends at 2 and the %40 at 6, so 6 is returned: what follows holds neither.
    const std::size_t plain_end = plain == std::string_view::npos ? 0 : plain + 1;
    const std::size_t escaped_end =
        escaped == std::string_view::npos ? 0 : escaped + kEscapedAt.size();
    const std::size_t end = std::max(plain_end, escaped_end);
    return end == 0 ? std::string_view::npos : end;
}

bool is_scheme_name(std::string_view text) {
    return !text.empty() && is_alpha(text.front()) && std::ranges::all_of(text, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::string shown_address(std::string_view address) {
    const std::size_t scheme_end = address.find(kSchemeEnd);
    // Without a proper scheme there is no telling where a host would start, so the text is shown
    // whole or, with an '@' or %40 anywhere in it, not at all.
    if (scheme_end == std::string_view::npos || !is_scheme_name(address.substr(0, scheme_end))) {
        return after_last_at(address) == std::string_view::npos ? std::string(address)
                                                                : std::string(kAddressNotShown);
    }
    const std::size_t authority_start = scheme_end + kSchemeEnd.size();
    const std::string_view scheme = address.substr(0, authority_start);
    const std::size_t path_start = address.find('/', authority_start);
    // With no '/' the count wraps round to a huge number, which substr cuts to the end of the
    // text.
    std::string_view authority = address.substr(authority_start, path_start - authority_start);
    const std::string_view path =
        path_start == std::string_view::npos ? std::string_view{} : address.substr(path_start);
    if (after_last_at(path) != std::string_view::npos) {
        return std::string(scheme) + std::string(kAddressNotShown);
    }
    std::string shown(scheme);
    // For "bob:pw@tape1" the '@' ends at 7: the first 7 characters are dropped and "tape1" stays,
    // behind the fixed text for the user information.
    if (const std::size_t host_start = after_last_at(authority);
        host_start != std::string_view::npos) {
        shown += kUserInformationShown;
        authority.remove_prefix(host_start);
    }
    // A '%' still here belongs to an escape that is not decoded, so the whole host part gives way
    // to a fixed text.
    shown += authority.find('%') == std::string_view::npos ? authority : kHostNotShown;
    return shown + std::string(path);
}

// The brackets of an IPv6 host are part of `host`, so the port's colon stays distinct:
// "[::1]:3260".
std::string Address::portal() const { return host + ":" + std::to_string(port); }

Result<Address> parse_address(std::string_view text) {
    // Checked first, so that no message below ever repeats a password written into the address.
    const std::size_t path_start = text.find('/', text.find(kSchemeEnd) == std::string_view::npos
                                                      ? 0
                                                      : text.find(kSchemeEnd) + kSchemeEnd.size());
    if (text.find('@') != std::string_view::npos ||
        after_last_at(text.substr(0, path_start)) != std::string_view::npos) {
        return Error{"the iSCSI address '" + shown_address(text) +
                     "' must not carry credentials: give CHAP credentials by " +
                     kChapUsernameVariable + "/" + kChapPasswordVariable + " or " +
                     kCredentialsFileVariable};
    }
    const std::string quoted = "'" + shown_address(text) + "'";
    // Compared exactly: a scheme in capitals is refused.
    if (!text.starts_with(kScheme)) {
        return Error{"not an iSCSI address: " + quoted + "; write " + std::string(kForm)};
    }
    if (text.find_first_of("?#") != std::string_view::npos) {
        return Error{"the iSCSI address " + quoted + " may not have options ('?' or '#')"};
    }
    std::string_view rest = text.substr(kScheme.size());

    const std::size_t authority_end = rest.find('/');
    if (authority_end == std::string_view::npos) {
        return Error{"no target name in " + quoted + ": write " + std::string(kForm)};
    }
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end + 1);

    Address address;
    std::string_view port_text;
    bool has_port = false;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !is_ipv6_literal(authority.substr(1, close - 1))) {
            return Error{"bad IPv6 host in " + quoted};
        }
        // Kept with its brackets, which portal() relies on.
        address.host = std::string(authority.substr(0, close + 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return Error{"bad host in " + quoted};
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        // Splits at the first colon. An IPv6 address without brackets fails either way: "::1"
        // leaves an empty host, "fe80::1" the port text ":1".
        const std::size_t colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (!is_host_name(host)) return Error{"bad or missing host in " + quoted};
        address.host = std::string(host);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
    }
    // `has_port` tells "tape1:" from "tape1": a colon with nothing behind it is a bad port, while
    // without a colon the port that Address starts with stays.
    if (has_port) {
        std::uint16_t port = 0;
        if (!parse_decimal<std::uint16_t>(port_text, 65535, port) || port == 0) {
            return Error{"bad port in " + quoted + ": expected 1 to 65535"};
        }
        address.port = port;
    }

    const std::size_t target_end = rest.find('/');
    if (target_end == std::string_view::npos) {
        return Error{"no LUN in " + quoted + ": write " + std::string(kForm)};
    }
    Result<std::string> target = decode_target(rest.substr(0, target_end), quoted);
    if (!target) return target.error();
    address.target = std::move(target.value());

    // Everything after the second '/' must be the number, so "0/" or "0/1" fails on the slash.
    const std::string_view lun_text = rest.substr(target_end + 1);
    if (!parse_decimal<std::uint32_t>(lun_text, kMaxLun, address.lun)) {
        return Error{"bad LUN in " + quoted + ": expected a number from 0 to " +
                     std::to_string(kMaxLun) + " and nothing after it"};
    }
    return address;
}

}  // namespace zrt::iscsi
