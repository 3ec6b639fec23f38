/*
 * Turns the bytes a client has sent into one request at a time, and results into reply lines. The
 * letter picks the case, the argument lines it needs are cut out, then numbers and flags are
 * checked; the outcome is a whole request, a refusal that says how far to skip, or a call for more
 * input. No state is kept between calls, so a partial request is parsed again from its start once
 * more bytes are there. The data of a write is a view into the caller's input, which must stay in
 * place until the request is served.
 */
#include "rmt/protocol.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>

#include <fcntl.h>

namespace zrt::rmt {
namespace {

// A carriage return is not a blank here: one before the newline stays part of the argument.
constexpr std::string_view kBlanks = " \t";
// The longest argument shown back in a message: the rest is elided.
constexpr std::size_t kShownArgumentBytes = 40;

// Names are kept without the O_ that parse_open_flags strips, and are compared exactly, so lower
// case does not match.
struct FlagName {
    std::string_view name;
    int value;
};

// The open(2) flags a client may name, with this machine's values.
constexpr std::array kFlagNames{
    FlagName{"RDONLY", O_RDONLY},       FlagName{"WRONLY", O_WRONLY},
    FlagName{"RDWR", O_RDWR},           FlagName{"CREAT", O_CREAT},
    FlagName{"EXCL", O_EXCL},           FlagName{"NOCTTY", O_NOCTTY},
    FlagName{"TRUNC", O_TRUNC},         FlagName{"APPEND", O_APPEND},
    FlagName{"NONBLOCK", O_NONBLOCK},   FlagName{"NDELAY", O_NDELAY},
    FlagName{"SYNC", O_SYNC},           FlagName{"DSYNC", O_DSYNC},
    FlagName{"RSYNC", O_RSYNC},         FlagName{"ASYNC", O_ASYNC},
    FlagName{"LARGEFILE", O_LARGEFILE}, FlagName{"NOFOLLOW", O_NOFOLLOW},
    FlagName{"CLOEXEC", O_CLOEXEC},     FlagName{"DIRECTORY", O_DIRECTORY},
    FlagName{"NOATIME", O_NOATIME},     FlagName{"DIRECT", O_DIRECT},
};

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    // Text of blanks alone gives an empty view; without this return substr would be given npos as
    // its start and throw.
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// The argument as a message shows it: printable, and not longer than a line of text.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, kShownArgumentBytes)) {
        // char may be signed: without the cast a byte such as 0xC3 would compare as a negative
        // number.
        const auto byte = static_cast<unsigned char>(c);
        out += byte >= 0x20 && byte < 0x7F ? c : '?';
    }
    if (text.size() > kShownArgumentBytes) out += "...";
    return out;
}

// Each refusal of the parser is built here, so a malformed request is answered with EINVAL.
BadRequest invalid(std::string message) { return BadRequest{EINVAL, std::move(message)}; }

// A decimal number in [minimum, maximum], blanks around it allowed.
std::variant<std::int64_t, BadRequest> parse_number(std::string_view text, std::string_view what,
                                                    std::int64_t minimum, std::int64_t maximum) {
    const std::string_view digits = trimmed(text);
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // from_chars takes a leading minus but no plus: "-5" goes on to the range check, "+5" is
    // refused.
    const bool plus = !digits.empty() && digits.front() == '+';
    // For "12x" from_chars reads 12 and stops at the x, so stop differs from end. A number with
    // too many digits is still read to its end and is left for the range test below.
    if (digits.empty() || plus || stop != end || error == std::errc::invalid_argument) {
        return invalid(std::string(what) + " '" + shown(text) + "' is not a decimal number");
    }
    // On overflow from_chars leaves value at 0, which could lie inside the range, so the error has
    // to be tested as well as the value.
    if (error == std::errc::result_out_of_range || value < minimum || value > maximum) {
        return invalid(std::string(what) + " " + shown(digits) + " is out of range (" +
                       std::to_string(minimum) + " to " + std::to_string(maximum) + ")");
    }
    return value;
}

// The argument lines of a request after its letter; monostate: not all there yet.
struct Lines {
    // Views into the input, without their newlines; two is the most lines a letter asks for.
    std::array<std::string_view, 2> line;
    std::size_t end = 0;  // offset after the last newline
};

// Kept apart from monostate because more input cannot mend a line that is already too long.
struct TooLong {};

std::variant<std::monostate, Lines, TooLong> read_lines(std::string_view input, std::size_t start,
                                                        std::size_t count) {
    Lines lines;
    std::size_t at = start;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t newline = input.find('\n', at);
        if (newline == std::string_view::npos) {
            // Without a newline yet, 4096 waiting bytes may still be a full line, but 4097 cannot.
            // Refusing now keeps a client that sends no newline from making the caller buffer
            // without end.
            if (input.size() - at > kMaxLineBytes) return TooLong{};
            return std::monostate{};
        }
        // The same limit as for an unfinished line, so the answer does not depend on how the bytes
        // were split into reads.
        if (newline - at > kMaxLineBytes) return TooLong{};
        // In "W3\nabc" the start is 1 and the newline is at 2: the line is "3" and the end becomes
        // 3, where the data begins.
        lines.line[i] = input.substr(at, newline - at);
        at = newline + 1;
    }
    lines.end = at;
    return lines;
}

Request request_of(RequestKind kind) {
    Request request;
    request.kind = kind;
    return request;
}

// For a request whose lines were all read: consumed covers them, so nothing is left to discard.
Parsed bad(BadRequest request, std::size_t consumed) {
    return Parsed{std::move(request), consumed, 0, false};
}

}  // namespace

// Takes an optional leading number, then names separated by bars. The number is checked even when
// names follow and replace it.
std::variant<int, BadRequest> parse_open_flags(std::string_view text) {
    std::string_view rest = trimmed(text);
    if (rest.empty()) return invalid("no open flags: send a number or names such as O_RDONLY");
    std::optional<int> decimal;
    // Gives 0 when a name comes first, npos when there are digits alone, and otherwise the length
    // of the number: 2 for "65 O_WRONLY|O_CREAT".
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits != 0) {
        const std::string_view number = rest.substr(0, digits);
        auto parsed = parse_number(number, "the open flags", 0, std::numeric_limits<int>::max());
        if (auto* failure = std::get_if<BadRequest>(&parsed)) return std::move(*failure);
        decimal = static_cast<int>(std::get<std::int64_t>(parsed));
        rest = trimmed(digits == std::string_view::npos ? std::string_view{} : rest.substr(digits));
    }
    // The text was not empty, so nothing left here means that a number was read and decimal has a
    // value.
    if (rest.empty()) return *decimal;
    // The number is not merged in: "65 O_RDONLY" gives the value of O_RDONLY alone.
    int flags = 0;
    while (true) {
        const std::size_t bar = rest.find('|');
        // Without a bar substr takes the whole rest. An empty name, as in "O_RDWR||O_SYNC" or
        // after a trailing bar, matches no entry and is refused.
        std::string_view name = trimmed(rest.substr(0, bar));
        if (name.starts_with("O_")) name.remove_prefix(2);
        bool known = false;
        for (const FlagName& flag : kFlagNames) {
            if (flag.name == name) {
                flags |= flag.value;
                known = true;
                break;
            }
        }
        if (!known) return invalid("unknown open flag '" + shown(name) + "'");
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
    }
    return flags;
}

// The caller drops the consumed bytes, then whatever discard_bytes or discard_line asks for,
// before it parses again. NeedMore consumes nothing.
ParseResult parse_request(std::string_view input) {
    // The offsets count from the start of the input, so consumed includes the newlines skipped
    // here.
    std::size_t start = 0;
    while (start < input.size() && (input[start] == '\n' || input[start] == '\r')) ++start;
    if (start == input.size()) return NeedMore{};
    const char letter = input[start];
    const std::size_t after = start + 1;

    // Runs make only when all the argument lines are there. After a line too long just the letter
    // is consumed, and discard_line has the caller drop the rest.
    const auto with_lines = [&](std::size_t count, auto&& make) -> ParseResult {
        auto lines = read_lines(input, after, count);
        if (std::holds_alternative<std::monostate>(lines)) return NeedMore{};
        if (std::holds_alternative<TooLong>(lines)) {
            return Parsed{invalid(std::string("the argument of ") + letter + " is longer than " +
                                  std::to_string(kMaxLineBytes) + " bytes"),
                          after, 0, true};
        }
        return make(std::get<Lines>(lines));
    };
    const auto number = [&](std::string_view text, std::string_view what, std::int64_t minimum,
                            std::int64_t maximum) {
        return parse_number(text, what, minimum, maximum);
    };

    switch (letter) {
    case 'O':
        return with_lines(2, [&](const Lines& lines) -> ParseResult {
            if (trimmed(lines.line[0]).empty()) {
                // Both lines count as consumed, or the flags line would be read as the next
                // request.
                return bad(invalid("O names no device"), lines.end);
            }
            auto flags = parse_open_flags(lines.line[1]);
            if (auto* failure = std::get_if<BadRequest>(&flags)) {
                return bad(std::move(*failure), lines.end);
            }
            Request request = request_of(RequestKind::Open);
            // The device text is passed on as sent, with blanks around it; the trimming above only
            // serves the test for an empty name.
            request.device = std::string(lines.line[0]);
            request.flags = std::get<int>(flags);
            return Parsed{std::move(request), lines.end};
        });
    case 'C':
        // The argument is not looked at, but its newline must have arrived before the request is
        // whole.
        return with_lines(1, [&](const Lines& lines) -> ParseResult {
            return Parsed{request_of(RequestKind::Close), lines.end};
        });
    case 'V':
        return with_lines(1, [&](const Lines& lines) -> ParseResult {
            auto version =
                number(lines.line[0], "the protocol version", 0, std::numeric_limits<int>::max());
            if (auto* failure = std::get_if<BadRequest>(&version)) {
                return bad(std::move(*failure), lines.end);
            }
            Request request = request_of(RequestKind::Version);
            request.count = std::get<std::int64_t>(version);
            return Parsed{std::move(request), lines.end};
        });
    case 'R':
    case 'W':
        return with_lines(1, [&](const Lines& lines) -> ParseResult {
            const bool write = letter == 'W';
            // The range goes beyond the record limit on purpose: an oversized W must still yield
            // its length, so that its data can be skipped.
            auto count = number(lines.line[0], write ? "the count of W" : "the count of R", 0,
                                std::numeric_limits<std::int64_t>::max());
            if (auto* failure = std::get_if<BadRequest>(&count)) {
                return bad(std::move(*failure), lines.end);
            }
            const std::int64_t bytes = std::get<std::int64_t>(count);
            if (bytes > kMaxRecordBytes) {
                BadRequest refused =
                    invalid(std::string("a record of ") + std::to_string(bytes) +
                            " bytes is larger than the " + std::to_string(kMaxRecordBytes) +
                            " bytes a tape block can hold");
                // "W16777216\n" is one byte over the limit: its 16777216 data bytes are to be
                // discarded, or they would be parsed as requests. An R brings no data.
                return Parsed{std::move(refused), lines.end,
                              write ? static_cast<std::uint64_t>(bytes) : 0, false};
            }
            Request request = request_of(write ? RequestKind::Write : RequestKind::Read);
            request.count = bytes;
            if (write) {
                const auto length = static_cast<std::size_t>(bytes);
                // lines.end is never past the input, so the subtraction cannot wrap. Until the
                // whole record is there, nothing is consumed.
                if (input.size() - lines.end < length) return NeedMore{};
                request.data = std::span<const char>(input.data() + lines.end, length);
                // "W3\nabc" ends its line at 3 and consumes 6 bytes.
                return Parsed{std::move(request), lines.end + length};
            }
            return Parsed{std::move(request), lines.end};
        });
    case 'I':
    case 'i':
        return with_lines(2, [&](const Lines& lines) -> ParseResult {
            auto operation =
                number(lines.line[0], "the operation code", 0, std::numeric_limits<int>::max());
            if (auto* failure = std::get_if<BadRequest>(&operation)) {
                return bad(std::move(*failure), lines.end);
            }
            // A negative count passes here; the range each operation takes is checked when it is
            // served.
            auto count = number(lines.line[1], "the count", std::numeric_limits<int>::min(),
                                std::numeric_limits<int>::max());
            if (auto* failure = std::get_if<BadRequest>(&count)) {
                return bad(std::move(*failure), lines.end);
            }
            Request request =
                request_of(letter == 'I' ? RequestKind::Ioctl : RequestKind::ExtendedIoctl);
            request.operation = std::get<std::int64_t>(operation);
            request.count = std::get<std::int64_t>(count);
            return Parsed{std::move(request), lines.end};
        });
    case 'L':
        return with_lines(2, [&](const Lines& lines) -> ParseResult {
            // GNU's description puts the whence first, BSD's the offset: a whence is 0, 1,
            // 2 or a name, so the line that is one tells the order.
            const auto whence_of = [](std::string_view text) -> std::optional<int> {
                const std::string_view word = trimmed(text);
                if (word == "0" || word == "SET" || word == "SEEK_SET") return 0;
                if (word == "1" || word == "CUR" || word == "SEEK_CUR") return 1;
                if (word == "2" || word == "END" || word == "SEEK_END") return 2;
                return std::nullopt;
            };
            std::optional<int> whence = whence_of(lines.line[0]);
            std::string_view offset_text = lines.line[1];
            // The first line wins when both could be a whence: "0\n1\n" is whence 0, offset 1. In
            // "1024\n0\n" the first line is none, so the second gives whence 0 and the offset is
            // 1024.
            if (!whence) {
                whence = whence_of(lines.line[1]);
                offset_text = lines.line[0];
            }
            if (!whence) return bad(invalid("L names no whence (0, 1 or 2)"), lines.end);
            auto offset =
                number(offset_text, "the offset of L", std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max());
            if (auto* failure = std::get_if<BadRequest>(&offset)) {
                return bad(std::move(*failure), lines.end);
            }
            Request request = request_of(RequestKind::Seek);
            request.operation = *whence;
            request.count = std::get<std::int64_t>(offset);
            return Parsed{std::move(request), lines.end};
        });
    case 'S':
        // Complete with its letter; a newline sent after it is skipped by the next parse.
        return Parsed{request_of(RequestKind::Status), after};
    case 's': {
        // The byte after the letter is the field, whatever it is, a newline included; which fields
        // exist is decided when it is served.
        if (after == input.size()) return NeedMore{};
        Request request = request_of(RequestKind::StatusField);
        request.field = input[after];
        return Parsed{std::move(request), after + 1};
    }
    default:
        break;
    }
    // How many arguments an unknown letter has cannot be told, so the rest of its line is dropped.
    return Parsed{invalid("unknown request '" + shown(std::string_view(&letter, 1)) + "'"), after,
                  0, true};
}

std::string success_reply(std::int64_t value) { return "A" + std::to_string(value) + "\n"; }

std::string error_reply(int error, std::string_view message) {
    std::string line;
    // A line break inside the message would end the reply early, and the client would take the
    // remainder for the next reply.
    for (const char c : message) line += c == '\n' || c == '\r' ? ' ' : c;
    return "E" + std::to_string(error) + "\n" + line + "\n";
}

}  // namespace zrt::rmt
