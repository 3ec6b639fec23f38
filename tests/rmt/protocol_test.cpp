// The request parser and the reply lines, as tables of what clients send.
#include <cerrno>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "rmt/protocol.h"

namespace zrt::rmt {
namespace {

// Runs parse_request over tables of byte strings and checks both what it decodes and how many
// bytes it claims. The result is NeedMore while a request is incomplete, otherwise a Parsed
// holding a Request or a BadRequest beside the consumed count. That count and the discard fields
// tell a caller where the next request starts, so rows count newlines too: "R10240\n" is 7. Fields
// a row leaves at zero are compared as well, so a request must not fill in a field its kind has no
// use for. The last test pins the text of replies.
struct GoodCase {
    std::string_view input;
    RequestKind kind;
    std::size_t consumed;
    // For an ioctl this is its code, for a seek its whence; a seek to 100 from the start is
    // operation 0 with count 100.
    std::int64_t operation = 0;
    std::int64_t count = 0;
    std::string_view device = {};
    int flags = 0;
};

TEST(RmtParser, ParsesWhatTheClientsSend) {
    const std::vector<GoodCase> cases = {
        {"O/dev/nst0\n0 O_RDONLY\n", RequestKind::Open, 22, 0, 0, "/dev/nst0", O_RDONLY},
        {"Onsim:/t/a.zrt\n65 O_WRONLY|O_CREAT\n", RequestKind::Open, 35, 0, 0, "nsim:/t/a.zrt",
         O_WRONLY | O_CREAT},
        // The symbolic part wins over a decimal from another system's values.
        {"Oiscsi://h/iqn/1\n1537 WRONLY|CREAT|TRUNC\n", RequestKind::Open, 41, 0, 0,
         "iscsi://h/iqn/1", O_WRONLY | O_CREAT | O_TRUNC},
        {"Osim:x\n577\n", RequestKind::Open, 11, 0, 0, "sim:x", 577},
        {"C\n", RequestKind::Close, 2},
        {"Cnsim:x\n", RequestKind::Close, 8},
        {"R10240\n", RequestKind::Read, 7, 0, 10240},
        {"W3\nabcR1\n", RequestKind::Write, 6, 0, 3},
        {"W0\n", RequestKind::Write, 3, 0, 0},
        {"I8\n1\n", RequestKind::Ioctl, 5, 8, 1},
        {"I1\n-2\n", RequestKind::Ioctl, 6, 1, -2},
        {"i4\n1\n", RequestKind::ExtendedIoctl, 5, 4, 1},
        {"S", RequestKind::Status, 1},
        {"\nS", RequestKind::Status, 2},
        {"sF", RequestKind::StatusField, 2},
        {"V1\n", RequestKind::Version, 3, 0, 1},
        {"L1\n0\n", RequestKind::Seek, 5, 1, 0},              // whence, offset (GNU)
        {"L100\nSEEK_SET\n", RequestKind::Seek, 14, 0, 100},  // offset, whence (BSD)
        // Both lines could be a whence: the first is, in the GNU order.
        {"L1\n2\n", RequestKind::Seek, 5, 1, 2},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const ParseResult result = parse_request(c.input);
        ASSERT_TRUE(std::holds_alternative<Parsed>(result));
        const Parsed& parsed = std::get<Parsed>(result);
        ASSERT_TRUE(std::holds_alternative<Request>(parsed.request))
            << std::get<BadRequest>(parsed.request).message;
        const Request& request = std::get<Request>(parsed.request);
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(parsed.consumed, c.consumed);
        EXPECT_EQ(request.operation, c.operation);
        EXPECT_EQ(request.count, c.count);
        EXPECT_EQ(request.device, c.device);
        EXPECT_EQ(request.flags, c.flags);
        if (c.kind == RequestKind::Write) {
            EXPECT_EQ(std::string_view(request.data.data(), request.data.size()),
                      c.input.substr(3, static_cast<std::size_t>(c.count)));
        }
        if (c.kind == RequestKind::StatusField) {
            EXPECT_EQ(request.field, 'F');
        }
    }
}

// Each input stops short somewhere else: before the newline of a line, before the second line of
// an open or ioctl, or one byte short of the data in "W5\nabcd". None may be answered yet, not
// even as an error.
TEST(RmtParser, WaitsForTheWholeRequest) {
    for (const std::string_view input :
         {"", "\n", "O", "Onsim:x\n", "Onsim:x\n0", "W5\nabcd", "R10", "I1\n", "s", "C"}) {
        SCOPED_TRACE(std::string(input));
        EXPECT_TRUE(std::holds_alternative<NeedMore>(parse_request(input)));
    }
}

struct BadCase {
    std::string_view input;
    int error;
    std::string_view words;  // in the message
    std::size_t consumed;
    // Data the client sends regardless of the refusal: after "W16777216\n" that many bytes follow
    // and must be skipped, or they would be read as requests. A refused read has none.
    std::uint64_t discard_bytes = 0;
    // Set when the end of the request is unknown, so the rest of the line has to go; consumed is
    // then just the letter.
    bool discard_line = false;
};

// A bad first line does not end a two-line request early: "Ix\n1\n" consumes all 5 bytes, so the
// "1" is not taken for a request.
TEST(RmtParser, AnswersBadRequestsAndKeepsTheStreamInStep) {
    const std::string long_device = "O" + std::string(kMaxLineBytes + 1, 'x');
    const std::vector<BadCase> cases = {
        {"X\n", EINVAL, "unknown request 'X'", 1, 0, true},
        {"\x01rest\n", EINVAL, "unknown request '?'", 1, 0, true},
        {"Rten\n", EINVAL, "not a decimal number", 5},
        {"R+5\n", EINVAL, "not a decimal number", 4},
        {"R-1\n", EINVAL, "out of range", 4},
        {"R99999999999999999999\n", EINVAL, "out of range", 22},
        {"W16777216\n", EINVAL, "larger than", 10, 16777216},
        {"R16777216\n", EINVAL, "larger than", 10},
        {"I1\nfive\n", EINVAL, "the count 'five'", 8},
        {"Ix\n1\n", EINVAL, "the operation code", 5},
        {"I1\n3000000000\n", EINVAL, "out of range", 14},
        {"O\n0\n", EINVAL, "names no device", 4},
        {"Onsim:x\nO_SHOUT\n", EINVAL, "unknown open flag 'SHOUT'", 16},
        {"Onsim:x\n\n", EINVAL, "no open flags", 9},
        {"Vx\n", EINVAL, "protocol version", 3},
        {"L5\n7\n", EINVAL, "no whence", 5},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        const ParseResult result = parse_request(c.input);
        ASSERT_TRUE(std::holds_alternative<Parsed>(result));
        const Parsed& parsed = std::get<Parsed>(result);
        ASSERT_TRUE(std::holds_alternative<BadRequest>(parsed.request));
        const BadRequest& bad = std::get<BadRequest>(parsed.request);
        EXPECT_EQ(bad.error, c.error);
        EXPECT_NE(bad.message.find(c.words), std::string::npos) << bad.message;
        EXPECT_EQ(parsed.consumed, c.consumed);
        EXPECT_EQ(parsed.discard_bytes, c.discard_bytes);
        EXPECT_EQ(parsed.discard_line, c.discard_line);
    }
    // A line past the bound is refused before its end arrives, and what is shown of it is
    // bounded too.
    const ParseResult result = parse_request(long_device);
    ASSERT_TRUE(std::holds_alternative<Parsed>(result));
    const Parsed& parsed = std::get<Parsed>(result);
    ASSERT_TRUE(std::holds_alternative<BadRequest>(parsed.request));
    EXPECT_TRUE(parsed.discard_line);
    EXPECT_EQ(parsed.consumed, 1u);
}

// A newline inside the message becomes a space, since the client would take it for the end of the
// error text and read the rest as another reply.
TEST(RmtReplies, AreOneLineOrAnErrnoAndOneLine) {
    EXPECT_EQ(success_reply(10240), "A10240\n");
    EXPECT_EQ(success_reply(-1), "A-1\n");
    EXPECT_EQ(error_reply(EIO, "medium error\nat block 5"), "E5\nmedium error at block 5\n");
}

}  // namespace
}  // namespace zrt::rmt
