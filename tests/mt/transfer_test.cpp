// Transfers against a drive that misbehaves, in-process: a drive that answers every READ with
// GOOD and a full buffer (as tgt did after a failed fixed-block write) is read no further than
// its medium can hold.
#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "classhost/tape_device.h"
#include "mt/transfer.h"
#include "scsi/codes.h"

namespace zrt::mt {
namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::uint64_t kMedium = 1024 * 1024;

// A KAVRO ZRT drive whose reads never end: every READ(6) moves a whole buffer with GOOD, or
// nothing at all (GOOD with the whole buffer left over) when it is `empty`.
class EndlessReads final : public Transport {
public:
    explicit EndlessReads(bool empty = false) : empty_(empty) {}

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t>) override {
        ScsiOutcome outcome;
        if (command.cdb[0] == static_cast<std::uint8_t>(scsi::Operation::kInquiry)) {
            std::array<std::uint8_t, 36> inquiry{};
            inquiry[0] = 0x01;  // sequential access
            inquiry[4] = 31;
            const std::string identity = "KAVRO   ZRT-2400        0100";
            std::copy(identity.begin(), identity.end(), inquiry.begin() + 8);
            const std::size_t n = std::min(command.data.size(), inquiry.size());
            std::copy_n(inquiry.begin(), n, command.data.begin());
            outcome.residual = command.data.size() - n;
        } else if (command.cdb[0] == static_cast<std::uint8_t>(scsi::Operation::kRead6)) {
            ++reads;
            std::fill(command.data.begin(), command.data.end(), std::uint8_t{0x5A});
            if (empty_) outcome.residual = command.data.size();
        }
        return outcome;
    }
    std::uint64_t reads = 0;

private:
    bool empty_;
};

TEST(Transfer, AReadStopsWhenTheDriveReturnsMoreThanItsMediumHolds) {
    auto transport = std::make_unique<EndlessReads>();
    const EndlessReads* drive = transport.get();
    Result<std::unique_ptr<TapeDevice>> device = TapeDevice::attach(std::move(transport));
    ASSERT_TRUE(device) << device.error().message;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const TransferResult result =
        read_tape_to_file(**device, null, kBlock, VariableBuffer{}, kMedium);
    ::close(null);
    ASSERT_FALSE(result) << "the read ended as if the data were whole";
    const TransferFailure* failure = &result.error();
    EXPECT_NE(failure->message.find("more than its medium can hold"), std::string::npos)
        << failure->message;
    EXPECT_GT(failure->done.bytes, kMedium);
    // No more than one transfer past the bound.
    EXPECT_LE(failure->done.bytes, 2 * kMedium);
    EXPECT_LE(drive->reads * 256 * 1024, 2 * kMedium + 256 * 1024);
}

// A read that returns neither data nor a mark has not moved the tape, and would be answered
// so again: the read stops at once, in either block mode.
TEST(Transfer, AReadStopsWhenTheDriveMovesNothing) {
    for (const std::uint32_t block_size : {kBlock, 0U}) {
        auto transport = std::make_unique<EndlessReads>(/*empty=*/true);
        const EndlessReads* drive = transport.get();
        Result<std::unique_ptr<TapeDevice>> device = TapeDevice::attach(std::move(transport));
        ASSERT_TRUE(device) << device.error().message;
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        const TransferResult result =
            read_tape_to_file(**device, null, block_size, VariableBuffer{65536, 65536}, kMedium);
        ::close(null);
        ASSERT_FALSE(result) << block_size << ": the read ended as if it were done";
        const TransferFailure* failure = &result.error();
        EXPECT_NE(failure->message.find("no data and no mark"), std::string::npos)
            << failure->message;
        EXPECT_EQ(drive->reads, 1U) << block_size;
    }
}

// Only a descriptor that may wait for its peer is polled before each call, so that a signal
// still stops a transfer stuck on it; one that never waits is looked at between blocks.
TEST(Transfer, OnlyDescriptorsThatMayWaitArePolledForSignals) {
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(::pipe(pipe_ends.data()), 0);
    std::array<int, 2> socket_ends{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends.data()), 0);
    char file_name[] = "/tmp/zrt-transfer-XXXXXX";
    const int file = ::mkstemp(file_name);
    ASSERT_GE(file, 0);
    ::unlink(file_name);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct Case {
        const char* what;
        int fd;
        SignalWatch expected;
    };
    const std::array cases = {
        Case{"a pipe's read end", pipe_ends[0], SignalWatch::WhileWaiting},
        Case{"a pipe's write end", pipe_ends[1], SignalWatch::WhileWaiting},
        Case{"a socket", socket_ends[0], SignalWatch::WhileWaiting},
        Case{"a terminal", terminal, SignalWatch::WhileWaiting},
        Case{"a regular file", file, SignalWatch::BetweenCalls},
        Case{"/dev/null", null, SignalWatch::BetweenCalls},
        Case{"/dev/zero", zero, SignalWatch::BetweenCalls},
    };
    for (const Case& c : cases) {
        if (c.fd < 0) continue;  // no pseudo-terminal here
        EXPECT_EQ(signal_watch(c.fd), c.expected) << c.what;
        ::close(c.fd);
    }
    ::close(socket_ends[1]);
}

}  // namespace
}  // namespace zrt::mt
