// The remote tape protocol as clients speak it: requests parsed from the bytes read so far, and
// replies formatted. Parsing is a pure function of the input, so that it can be tested with
// tables and fuzzed, and it never allocates more than a bounded request needs.
//
// A request is a letter, its arguments each ended by a newline, then any data:
//   O<device>\n<flags>\n   open          C<anything>\n   close
//   L<whence>\n<offset>\n  lseek         W<count>\n+data  write one record
//   R<count>\n             read          I<op>\n<count>\n  MTIOCTOP
//   i<op>\n<count>\n       extended op   S                 MTIOCGET
//   s<field>               one status field                V<version>\n  protocol version
// Newlines before a letter are skipped: a client may end `S` with one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zrt::rmt {

// The longest argument line taken (a device address, a number): longer is a bad request.
inline constexpr std::size_t kMaxLineBytes = 4096;
// The largest record a W or R may carry: READ(6) and WRITE(6) carry 24-bit lengths.
inline constexpr std::int64_t kMaxRecordBytes = 0xFFFFFF;

enum class RequestKind : std::uint8_t {
    Open,
    Close,
    Seek,
    Write,
    Read,
    Ioctl,          // I: Linux MTIOCTOP code and count
    ExtendedIoctl,  // i: the protocol's own operation codes
    Status,         // S: struct mtget
    StatusField,    // s: one field of it
    Version,
};

struct Request {
    RequestKind kind = RequestKind::Close;
    std::string device;          // Open
    int flags = 0;               // Open: open(2) flags of this machine
    std::int64_t operation = 0;  // Ioctl, ExtendedIoctl: the code; Seek: whence
    std::int64_t count = 0;      // Write, Read: bytes; Ioctl: mt_count; Seek: offset
    std::span<const char> data;  // Write: `count` bytes of the input
    char field = 0;              // StatusField
};

// A request that cannot be served as sent: answered with this errno and message.
struct BadRequest {
    int error = 0;
    std::string message;
};

struct Parsed {
    std::variant<Request, BadRequest> request;
    std::size_t consumed = 0;  // bytes of the input the request took
    // After a bad request: input still to drop so that the next request is read from its start.
    std::uint64_t discard_bytes = 0;  // the data of a W too large to take
    bool discard_line = false;        // the rest of a line too long or of an unknown request
};

// The input holds no whole request yet: read more.
struct NeedMore {};

using ParseResult = std::variant<NeedMore, Parsed>;

// Parses the first request of `input`.
ParseResult parse_request(std::string_view input);

// open(2) flags as clients send them: decimal, symbolic (`O_WRONLY|O_CREAT`, `O_` optional) or
// both (`65 O_WRONLY|O_CREAT`), the symbolic part winning. Fails with the reason.
std::variant<int, BadRequest> parse_open_flags(std::string_view text);

// "A<value>\n"
std::string success_reply(std::int64_t value);
// "E<errno>\n<message>\n", the message on one line.
std::string error_reply(int error, std::string_view message);

}  // namespace zrt::rmt
