// zrt-mt at the end of a small cartridge: a write stops at the drive's early warning, as a tape
// device stops there, so that the filemark that ends the file still fits; marks written inside
// the warning zone are on tape and count as done.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mt/run_tool.h"

namespace zrt::mt::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t kBlock = 64 * 1024;
// On a 10 MiB cartridge the emulated drive's early-warning zone is its least, four blocks of
// 1 MiB and eight marks: the 96th block of 64 KiB is the first to reach it.
constexpr std::size_t kBlocksToTheWarning = 96;

class EndOfMedium : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.set_tape("sim:" + (sandbox_.dir() / "small.zrt").string());
        ASSERT_EQ(sandbox_.run({"create", "--capacity", "10M"}).exit_code, kDone);
    }

    ToolRun run(const std::vector<std::string>& args) const { return sandbox_.run(args); }

    ToolSandbox sandbox_;
};

TEST_F(EndOfMedium, AWriteThatReachesTheWarningStopsThereAndItsFileIsEnded) {
    const std::string data = pattern_bytes(15 * 1024 * 1024, 1);
    sandbox_.write_file("big.bin", data);
    const ToolRun written = run({"write", "big.bin"});
    EXPECT_EQ(written.exit_code, kRequestFailed) << describe(written);
    const std::string held = std::to_string(kBlocksToTheWarning * kBlock) + " bytes) in " +
                             std::to_string(kBlocksToTheWarning) + " blocks";
    EXPECT_THAT(written.err, HasSubstr("TAPE_STATUS_END_OF_MEDIA"));
    EXPECT_THAT(written.err, HasSubstr(held));
    // In the order things happened: the write's end, then the filemark that closed its file.
    const std::size_t stopped = written.err.find("writing stopped after the block");
    const std::size_t marked = written.err.find("wrote a filemark after the data");
    ASSERT_NE(stopped, std::string::npos) << describe(written);
    ASSERT_NE(marked, std::string::npos) << describe(written);
    EXPECT_LT(stopped, marked);
    EXPECT_THAT(written.err, Not(HasSubstr("EOM_OVERFLOW")));

    EXPECT_EQ(run({"rewind", "read", "back.bin"}).exit_code, kDone);
    EXPECT_EQ(sandbox_.read_file("back.bin"), data.substr(0, kBlocksToTheWarning * kBlock));
    EXPECT_EQ(run({"rewind", "fsf", "1"}).exit_code, kDone) << "the filemark is on tape";
}

TEST_F(EndOfMedium, AWriteWhoseLastBlockReachesTheWarningIsWhole) {
    const std::string data = pattern_bytes(kBlocksToTheWarning * kBlock, 2);
    sandbox_.write_file("exact.bin", data);
    const ToolRun written = run({"write", "exact.bin"});
    EXPECT_EQ(written.exit_code, kDone) << describe(written);
    EXPECT_THAT(written.err, HasSubstr("the end of the medium is near"));
    EXPECT_EQ(run({"rewind", "read", "back.bin"}).exit_code, kDone);
    EXPECT_EQ(sandbox_.read_file("back.bin"), data);
}

// Marks inside the zone are written and reported with a warning, at and past the warning.
TEST_F(EndOfMedium, MarksInsideTheWarningZoneAreWrittenWithAWarning) {
    sandbox_.write_file("big.bin", pattern_bytes(12 * 1024 * 1024, 3));
    ASSERT_EQ(run({"write", "big.bin"}).exit_code, kRequestFailed);
    for (const std::vector<std::string>& marks :
         {std::vector<std::string>{"eod", "weof"}, {"eod", "wset"}, {"eod", "weof", "2"}}) {
        const ToolRun marked = run(marks);
        EXPECT_EQ(marked.exit_code, kDone) << describe(marked);
        EXPECT_THAT(marked.err, HasSubstr("written, inside the early-warning zone"));
    }
    EXPECT_EQ(run({"rewind", "fsf", "4"}).exit_code, kDone) << "every filemark is on tape";
}

TEST_F(EndOfMedium, DriveParametersDoNotClaimAZoneOfNoBytes) {
    const ToolRun parameters = run({"drvparams"});
    EXPECT_EQ(parameters.exit_code, kDone) << describe(parameters);
    EXPECT_THAT(parameters.out, Not(HasSubstr("EOT warning zone  0 bytes")));
    EXPECT_THAT(parameters.out, HasSubstr("the drive warns as writing reaches it"));
}

// Blocks of 1 MiB, the largest the drive takes, on cartridges from the smallest that is made:
// the write stops at the warning, its file is ended with a filemark, and it all reads back.
class LargestBlocksAtTheEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(LargestBlocksAtTheEnd, TheClosingFilemarkStillFits) {
    ToolSandbox sandbox;
    sandbox.set_tape("sim:" + (sandbox.dir() / "small.zrt").string());
    ASSERT_EQ(sandbox.run({"create", "--capacity", GetParam()}).exit_code, kDone);
    const std::string data = pattern_bytes(24 * 1024 * 1024, 4);
    sandbox.write_file("big.bin", data);
    const ToolRun written = sandbox.run({"write", "big.bin", "--block-size", "1M"});
    EXPECT_EQ(written.exit_code, kRequestFailed) << describe(written);
    EXPECT_THAT(written.err, HasSubstr("TAPE_STATUS_END_OF_MEDIA"));
    EXPECT_THAT(written.err, HasSubstr("wrote a filemark after the data"));
    EXPECT_THAT(written.err, Not(HasSubstr("EOM_OVERFLOW")));
    const ToolRun read = sandbox.run({"rewind", "read", "back.bin", "fsf", "0"});
    EXPECT_EQ(read.exit_code, kDone) << describe(read);
    const std::string back = sandbox.read_file("back.bin");
    EXPECT_GT(back.size(), 0u);
    EXPECT_EQ(back, data.substr(0, back.size()));
}

INSTANTIATE_TEST_SUITE_P(Capacities, LargestBlocksAtTheEnd,
                         ::testing::Values("8404992", "12M", "20M"));

}  // namespace
}  // namespace zrt::mt::test
