// zrt-mt interrupted as a user interrupts it (Ctrl-C, a closed pipe, a hang-up, kill), and the
// runs after it: each tape file acknowledged before still reads back byte for byte, an
// interrupted write is ended with a filemark after its last whole block, and the next write
// lands after it, or is refused until the tape is positioned when the writer could not end it.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mt/run_tool.h"

namespace zrt::mt::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t kBlock = 64 * 1024;  // variable-block writes cut the input in these
constexpr unsigned kSeed = 20261218;
constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.set_tape("sim:" + (sandbox_.dir() / "t.zrt").string());
        run_ok({"create", "--capacity", "1G"});
    }

    ToolRun run(const std::vector<std::string>& args) const { return sandbox_.run(args); }
    ToolRun run_ok(const std::vector<std::string>& args) const {
        ToolRun result = run(args);
        EXPECT_EQ(result.exit_code, kDone) << describe(result);
        return result;
    }

    // Writes a file to tape in its own run, acknowledged by exit status 0.
    void write_acknowledged(const std::string& name, const std::string& bytes) {
        sandbox_.write_file(name, bytes);
        const ToolRun written = run({"write", name});
        ASSERT_EQ(written.exit_code, kDone) << describe(written);
        files_.push_back(bytes);
    }

    // Reads every tape file back from the beginning; returns how many differ.
    int losses() {
        return tape_files_lost(
            sandbox_, [&](const auto& args) { return run(args); }, files_);
    }

    ToolSandbox sandbox_;
    std::vector<std::string> files_;  // what the tape holds, file by file
};

TEST_F(Interrupts, EachSignalAtRandomPointsOfWritesEndsTheFileAndTheNextWriteAppends) {
    constexpr int kRounds = 12;
    std::mt19937 random(kSeed);
    std::cout << "seed " << kSeed << ", " << kRounds << " interrupted writes\n";
    const std::string stream = pattern_bytes(12 * 1024 * 1024, 7);
    write_acknowledged("first.bin", pattern_bytes(100'000, 1));
    int shutdowns_signalled = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int signal = kSignals[static_cast<std::size_t>(round) % kSignals.size()];
        const auto delay = std::chrono::microseconds(random() % 20'000);
        // Every third round a second signal follows at once, during the shutdown.
        const bool twice = round % 3 == 2;
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signal));
        RunningTool tool = sandbox_.start({"write", "-"});
        ToolRun interrupted;
        {
            const Feeder feeder(tool, stream);
            feeder.wait_until_writing();
            std::this_thread::sleep_for(delay);
            tool.signal(signal);
            if (twice) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                tool.signal(signal);
            }
            interrupted = tool.wait();
        }
        ASSERT_EQ(interrupted.exit_code, 128 + signal) << describe(interrupted);
        EXPECT_THAT(interrupted.err, HasSubstr("interrupted by SIG"));
        EXPECT_THAT(interrupted.err, HasSubstr("the tape is now at block"));
        const std::uint64_t blocks = blocks_moved(interrupted.err);
        if (blocks > 0) {
            EXPECT_THAT(interrupted.err, HasSubstr("wrote a filemark after the data"));
            files_.push_back(stream.substr(0, blocks * kBlock));
        }
        // Two signals sent at once may arrive as one; one that came during the shutdown is
        // named, and did not cut the filemark short.
        if (interrupted.err.find("a further") != std::string::npos) {
            EXPECT_THAT(interrupted.err, HasSubstr("the closing filemark was still written"));
            ++shutdowns_signalled;
        }
        write_acknowledged("ack" + std::to_string(round),
                           pattern_bytes(1000 + round * 7919, round));
    }
    const int lost = losses();
    std::cout << "acknowledged files checked " << files_.size() << ", losses " << lost
              << ", shutdowns that met a second signal " << shutdowns_signalled << "\n";
    EXPECT_EQ(lost, 0);
}

TEST_F(Interrupts, EachSignalAtRandomPointsOfReadsLeavesTheTapeAndTheOutputsWhole) {
    constexpr int kRounds = 8;
    std::mt19937 random(kSeed);
    std::cout << "seed " << kSeed << ", " << kRounds << " interrupted reads to a pipe and "
              << kRounds << " to a file\n";
    write_acknowledged("big.bin", pattern_bytes(6 * 1024 * 1024, 2));
    write_acknowledged("small.bin", pattern_bytes(5000, 3));
    sandbox_.write_file("keep.out", "an earlier file of that name");
    for (int round = 0; round < kRounds; ++round) {
        const int signal = kSignals[static_cast<std::size_t>(round) % kSignals.size()];
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signal));
        // To a pipe whose reader stops reading (or goes away: SIGPIPE).
        RunningTool piped = sandbox_.start({"rewind", "read", "-"}, /*output_pipe=*/true);
        // At least a byte: the reader is then in its transfer, its handlers in place.
        const std::string taken = piped.take_output(1 + random() % (4 * 1024 * 1024));
        EXPECT_EQ(taken, files_[0].substr(0, taken.size()));
        if (signal == SIGPIPE) {
            piped.close_output();
        } else {
            piped.signal(signal);
        }
        const ToolRun to_pipe = piped.wait();
        EXPECT_EQ(to_pipe.exit_code, 128 + signal) << describe(to_pipe);
        EXPECT_THAT(to_pipe.err, HasSubstr("interrupted by SIG"));

        // To a file: what was there before stays until a read succeeds.
        RunningTool to_file = sandbox_.start({"rewind", "read", "keep.out"});
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 10'000));
        to_file.signal(signal);
        const ToolRun ended = to_file.wait();
        if (ended.exit_code == kDone) {
            EXPECT_EQ(sandbox_.read_file("keep.out"), files_[0]);
            sandbox_.write_file("keep.out", "an earlier file of that name");
        } else {
            EXPECT_EQ(ended.exit_code, 128 + signal) << describe(ended);
            // A signal that comes after the read replaced the file, while the run ends, finds
            // the file whole; before that, the earlier file stays.
            const std::string kept = sandbox_.read_file("keep.out");
            EXPECT_TRUE(kept == "an earlier file of that name" || kept == files_[0])
                << kept.size() << " bytes";
            sandbox_.write_file("keep.out", "an earlier file of that name");
        }
        for (const auto& entry : std::filesystem::directory_iterator(sandbox_.dir())) {
            EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("keep.out.")));
        }
    }
    EXPECT_EQ(losses(), 0);
}

// A read into a file killed outright (SIGKILL, no handler runs) at random points leaves no
// partial file: the earlier file of that name, or the whole new one. A whole new file may be
// left under its temporary name by a kill just before its rename; the next read clears it.
TEST_F(Interrupts, AKilledReadIntoAFileLeavesNoPartialFile) {
    constexpr int kRounds = 10;
    std::mt19937 random(kSeed);
    std::cout << "seed " << kSeed << ", " << kRounds << " reads killed\n";
    write_acknowledged("big.bin", pattern_bytes(24 * 1024 * 1024, 5));
    const std::string earlier = "an earlier file of that name";
    sandbox_.write_file("kept.out", earlier);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RunningTool reading = sandbox_.start({"rewind", "read", "kept.out"});
        std::this_thread::sleep_for(std::chrono::microseconds(2'000 + random() % 60'000));
        reading.signal(SIGKILL);
        reading.wait();
        const std::string kept = sandbox_.read_file("kept.out");
        EXPECT_TRUE(kept == earlier || kept == files_[0]) << kept.size() << " bytes";
        sandbox_.write_file("kept.out", earlier);
    }
    // A kill between the new file's temporary name and its rename leaves that name, which the
    // next read into the file clears.
    const ToolRun finished = sandbox_.run({"rewind", "read", "kept.out"});
    ASSERT_EQ(finished.exit_code, kDone) << describe(finished);
    EXPECT_EQ(sandbox_.read_file("kept.out"), files_[0]);
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.dir())) {
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("kept.out.")));
    }
}

// A writer killed outright cannot end its tape file or say where it stopped: the next write
// is refused until the user positions the tape, and then appends where asked.
TEST_F(Interrupts, AKilledWriterLeavesTheNextWriteRefusedUntilPositioned) {
    write_acknowledged("first.bin", pattern_bytes(300'000, 4));
    const std::string stream = pattern_bytes(4 * 1024 * 1024, 5);
    {
        RunningTool tool = sandbox_.start({"write", "-"});
        const Feeder feeder(tool, stream);
        feeder.wait_until_writing();
        tool.signal(SIGKILL);
        EXPECT_EQ(tool.wait().exit_code, 128 + SIGKILL);
    }
    sandbox_.write_file("second.bin", pattern_bytes(70'000, 6));
    for (const std::vector<std::string>& refused : {std::vector<std::string>{"write", "second.bin"},
                                                    {"weof"},
                                                    {"wset"},
                                                    {"erase"},
                                                    {"mkpartition", "100"},
                                                    {"tell", "fsf", "1", "write", "second.bin"}}) {
        const ToolRun run_result = run(refused);
        EXPECT_EQ(run_result.exit_code, kRequestFailed) << describe(run_result);
        EXPECT_THAT(run_result.err, HasSubstr("not done, as it would write where the tape was "
                                              "not positioned: the last run on this drive did "
                                              "not end"));
        EXPECT_THAT(run_result.err, HasSubstr("'eod' to append"));
        EXPECT_EQ(run_result.out, "") << "nothing is run before the refusal";
    }
    run_ok({"eod", "write", "second.bin"});
    EXPECT_EQ(run_ok({"rewind", "read", "first.out"}).exit_code, kDone);
    EXPECT_EQ(sandbox_.read_file("first.out"), files_[0]);
}

struct HabitCase {
    std::string name;
    std::vector<std::vector<std::string>> runs;  // one run each, all succeeding
    std::string end;                             // tell at the end
};

class MultiRunHabits : public Interrupts, public ::testing::WithParamInterface<HabitCase> {};

// What users do over several runs keeps working: the tape stands where the last run left it.
TEST_P(MultiRunHabits, KeepWorkingWithoutPositioningAgain) {
    sandbox_.write_file("a", pattern_bytes(70'000, 8));
    for (const std::vector<std::string>& args : GetParam().runs) run_ok(args);
    EXPECT_EQ(run_ok({"tell"}).out, GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MultiRunHabits,
    ::testing::Values(
        HabitCase{"WritesAppend", {{"write", "a"}, {"write", "a"}}, "At block 6 in partition 0.\n"},
        HabitCase{"RewindThenWrite",
                  {{"write", "a"}, {"rewind"}, {"write", "a"}},
                  "At block 3 in partition 0.\n"},
        HabitCase{"UnloadLoadThenWrite",
                  {{"write", "a"}, {"unload"}, {"load"}, {"write", "a"}},
                  "At block 3 in partition 0.\n"},
        HabitCase{"ReadThenWrite",
                  {{"write", "a"}, {"rewind"}, {"read", "back"}, {"weof"}},
                  "At block 4 in partition 0.\n"},
        // weof 0 flushes; the end of the run still ends the file, so the next write is a file
        // of its own.
        HabitCase{"WeofZeroStillEndsTheFile",
                  {{"write", "a", "weof", "0"}, {"write", "a"}},
                  "At block 6 in partition 0.\n"}),
    [](const ::testing::TestParamInfo<HabitCase>& tested) { return tested.param.name; });

// The tape of an image the last run did not leave (a copy, another user's) may stand anywhere.
TEST_F(Interrupts, ADriveZrtMtDidNotLeaveIsPositionedBeforeWriting) {
    write_acknowledged("first.bin", pattern_bytes(1000, 9));
    std::filesystem::copy_file(sandbox_.dir() / "t.zrt", sandbox_.dir() / "copy.zrt");
    const std::string copy = "sim:" + (sandbox_.dir() / "copy.zrt").string();
    const ToolRun refused = run({"-f", copy, "write", "first.bin"});
    EXPECT_EQ(refused.exit_code, kRequestFailed) << describe(refused);
    EXPECT_THAT(refused.err, HasSubstr("no record of where it left this drive"));
    run_ok({"-f", copy, "eod", "write", "first.bin"});
}

}  // namespace
}  // namespace zrt::mt::test
