// The remote tape protocol's request parser on any bytes a client may send: every input is
// read to its end as the server reads it (each request answered, the data of a refused record
// and the rest of a bad line dropped), and each step takes what it says it took.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "rmt/protocol.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zrt::rmt;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const ParseResult result = parse_request(input);
        if (std::holds_alternative<NeedMore>(result)) break;
        const Parsed& parsed = std::get<Parsed>(result);
        check(parsed.consumed > 0 && parsed.consumed <= input.size());
        if (const auto* request = std::get_if<Request>(&parsed.request)) {
            check(request->count >= 0 || request->kind == RequestKind::Ioctl ||
                  request->kind == RequestKind::ExtendedIoctl ||
                  request->kind == RequestKind::Seek);
            if (request->kind == RequestKind::Write || request->kind == RequestKind::Read) {
                check(request->count <= kMaxRecordBytes);
            }
            if (request->kind == RequestKind::Write) {
                check(request->data.size() == static_cast<std::size_t>(request->count));
                check(request->data.data() + request->data.size() <=
                      input.data() + parsed.consumed);
                check(request->data.data() >= input.data());
            }
            check(request->device.size() <= kMaxLineBytes);
        } else {
            const BadRequest& bad = std::get<BadRequest>(parsed.request);
            check(bad.error > 0 && !bad.message.empty());
            check(bad.message.size() < 2 * kMaxLineBytes);
            // The reply is the errno line and one message line, whatever the input held.
            const std::string reply = error_reply(bad.error, bad.message);
            check(std::count(reply.begin(), reply.end(), '\n') == 2);
        }
        input.remove_prefix(parsed.consumed);
        if (parsed.discard_bytes > 0) {
            input.remove_prefix(static_cast<std::size_t>(
                std::min<std::uint64_t>(parsed.discard_bytes, input.size())));
        }
        if (parsed.discard_line) {
            const std::size_t newline = input.find('\n');
            input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
        }
    }
    return 0;
}
