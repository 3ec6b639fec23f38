// zrt-mt interrupted while it writes to tgt's virtual tape, and the runs after it: the same
// promises as on the emulated drive, over iSCSI, where every run is a new session with its own
// power-on unit attention and the drive cannot report its position.
#include <chrono>
#include <csignal>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/iscsi/peer.h"
#include "tests/iscsi/shared_peer.h"
#include "tests/mt/run_tool.h"

namespace zrt {
namespace {

using iscsi::testing::kTapeLun;
using iscsi::testing::PeerOptions;
using iscsi::testing::SharedPeerTest;
using mt::test::blocks_moved;
using mt::test::Feeder;
using mt::test::pattern_bytes;
using mt::test::RunningTool;
using mt::test::ToolRun;
using mt::test::ToolSandbox;

// Turns the block count a run reports into bytes of its input: with --block-size 0, 3 blocks stand
// for the first 196,608 bytes of the stream.
constexpr std::size_t kBlock = 64 * 1024;
// Fixed, so that the delays and read lengths drawn are the same in every run; the timing of the
// processes still varies.
constexpr unsigned kSeed = 20261218;

class ToolInterrupts : public SharedPeerTest<ToolInterrupts> {
public:
    static PeerOptions peer_options() {
        PeerOptions options;
        options.size_mb = 512;
        return options;
    }

protected:
    void SetUp() override {
        SharedPeerTest::SetUp();
        // A skip or a failed assertion in the base SetUp returns from that function only. Without
        // this check peer() would dereference a null pointer.
        if (IsSkipped() || HasFatalFailure()) return;
        device_ = peer().address(kTapeLun);
    }

    // Puts the device ahead of the commands, so callers pass only what follows it.
    ToolRun run(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-f", device_});
        return sandbox_.run(args);
    }

    // Adds the bytes to files_ only once the tool has exited with 0. Unless from_the_beginning is
    // set, the run has no positioning command, so the write starts where the run before left the
    // tape.
    void write_acknowledged(const std::string& name, const std::string& bytes,
                            bool from_the_beginning = false) {
        sandbox_.write_file(name, bytes);
        std::vector<std::string> args = {"write", name, "--block-size", "0"};
        // The tape is shared by the suite's tests but files_ is new for each, so a test's first
        // write rewinds to make files_[0] the first file on tape.
        if (from_the_beginning) args.insert(args.begin(), "rewind");
        const ToolRun written = run(args);
        ASSERT_EQ(written.exit_code, 0) << written.err;
        files_.push_back(bytes);
    }

    int losses() {
        return tape_files_lost(sandbox_, [&](const auto& args) { return run(args); }, files_,
                               {"--block-size", "0"});
    }

    std::string device_;
    ToolSandbox sandbox_;
    // What the tape must hold, in tape order from its beginning; losses() checks against it.
    std::vector<std::string> files_;
};

TEST_F(ToolInterrupts, EachSignalAtRandomPointsOfAWriteEndsTheFileAndTheNextWriteAppends) {
    constexpr int kRounds = 8;
    constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    std::mt19937 random(kSeed);
    std::cout << "seed " << kSeed << ", " << kRounds << " interrupted writes over iSCSI\n";
    const std::string stream = pattern_bytes(8 * 1024 * 1024, 7);
    write_acknowledged("first.bin", pattern_bytes(100'000, 1), true);
    for (int round = 0; round < kRounds; ++round) {
        // Eight rounds over four signals use each one twice; round 5 takes index 1, SIGTERM.
        const int signal = kSignals[static_cast<std::size_t>(round) % kSignals.size()];
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signal));
        RunningTool tool = sandbox_.start({"-f", device_, "write", "-", "--block-size", "0"});
        ToolRun interrupted;
        {
            const Feeder feeder(tool, stream);
            feeder.wait_until_writing();
            // Up to 29,999 microseconds after writing began, so the signal lands at different
            // points of the transfer.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 30'000));
            tool.signal(signal);
            interrupted = tool.wait();
        }
        // The shell's convention for a run ended by a signal: SIGINT (2) gives 130, SIGTERM (15)
        // gives 143.
        ASSERT_EQ(interrupted.exit_code, 128 + signal) << interrupted.err;
        const std::uint64_t blocks = blocks_moved(interrupted.err);
        // The blocks reported as moved must be on tape as a file of their own, a prefix of the
        // stream. With no block moved, no file is expected between the acknowledged ones.
        if (blocks > 0) files_.push_back(stream.substr(0, blocks * kBlock));
        // Nothing positions the tape here, so this also tests that the interrupted run left it
        // ready for appending. Size and content differ by round (round 3 writes 24,757 bytes), so
        // files in the wrong order would not match.
        write_acknowledged("ack" + std::to_string(round),
                           pattern_bytes(1000 + round * 7919, round));
    }
    const int lost = losses();
    std::cout << "acknowledged files checked " << files_.size() << ", losses " << lost << "\n";
    EXPECT_EQ(lost, 0);
}

TEST_F(ToolInterrupts, EachSignalAtRandomPointsOfAReadLeavesTheTapeWhole) {
    constexpr int kRounds = 4;
    constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    std::mt19937 random(kSeed);
    std::cout << "seed " << kSeed << ", " << kRounds << " interrupted reads over iSCSI\n";
    write_acknowledged("big.bin", pattern_bytes(4 * 1024 * 1024, 2), true);
    write_acknowledged("small.bin", pattern_bytes(5000, 3));
    for (int round = 0; round < kRounds; ++round) {
        const int signal = kSignals[static_cast<std::size_t>(round) % kSignals.size()];
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signal));
        RunningTool reader = sandbox_.start(
            {"-f", device_, "rewind", "read", "-", "--block-size", "0"}, /*output_pipe=*/true);
        // At least a byte: the reader is then in its transfer, its handlers in place.
        const std::string taken = reader.take_output(1 + random() % (2 * 1024 * 1024));
        EXPECT_EQ(taken, files_[0].substr(0, taken.size()));
        // Closing the read end makes the kernel raise SIGPIPE at the reader's next write. At most
        // 2 MiB of the 4 MiB file was asked for, and the rest is more than a pipe usually holds,
        // so that write must come.
        if (signal == SIGPIPE) {
            reader.close_output();
        } else {
            reader.signal(signal);
        }
        const ToolRun interrupted = reader.wait();
        EXPECT_EQ(interrupted.exit_code, 128 + signal) << interrupted.err;
    }
    EXPECT_EQ(losses(), 0);
}

TEST_F(ToolInterrupts, AKilledWriterLeavesTheNextWriteRefusedUntilPositioned) {
    write_acknowledged("first.bin", pattern_bytes(300'000, 4), true);
    const std::string stream = pattern_bytes(4 * 1024 * 1024, 5);
    {
        RunningTool tool = sandbox_.start({"-f", device_, "write", "-", "--block-size", "0"});
        const Feeder feeder(tool, stream);
        feeder.wait_until_writing();
        // SIGKILL cannot be caught, so the tool has no chance to end its file on tape.
        tool.signal(SIGKILL);
        EXPECT_EQ(tool.wait().exit_code, 128 + SIGKILL);
    }
    sandbox_.write_file("second.bin", pattern_bytes(70'000, 6));
    // Without a positioning command the tool would have to append at a place the killed run left
    // unsettled; it must refuse.
    const ToolRun refused = run({"write", "second.bin", "--block-size", "0"});
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_NE(refused.err.find("the last run on this drive did not end"), std::string::npos)
        << refused.err;
    // The same write is accepted once eod has said where it goes.
    const ToolRun appended = run({"eod", "write", "second.bin", "--block-size", "0"});
    EXPECT_EQ(appended.exit_code, 0) << appended.err;
    // Only the file acknowledged before the kill is compared; how much of the killed stream
    // reached the tape is left open.
    const ToolRun read = run({"rewind", "read", "first.out", "--block-size", "0"});
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(sandbox_.read_file("first.out"), files_[0]);
}

}  // namespace
}  // namespace zrt
