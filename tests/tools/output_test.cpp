// zrt-mt's names, outputs and state files as a user meets them: names that are not UTF-8,
// outputs that cannot be written, and errstat's file shared by runs at once or damaged.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/run_tool.h"

namespace zrt::mt::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.set_tape("sim:" + (sandbox_.dir() / "t.zrt").string());
        ASSERT_EQ(sandbox_.run({"create", "--capacity", "64M"}).exit_code, kDone);
        sandbox_.write_file("d", "some data");
    }

    std::filesystem::path errstat_path() const {
        return sandbox_.dir() / "state" / "zrt" / "errstat.json";
    }

    ToolSandbox sandbox_;
};

// A name is shown with its bytes that are not UTF-8 escaped, in text and in JSON alike, and
// the file itself gets the name as given.
TEST_F(Outputs, NamesThatAreNotUtf8AreShownEscapedAndUsedAsGiven) {
    const std::string name = "o\xe9";
    const ToolRun failed = sandbox_.run({"write", "d", "read", name});
    EXPECT_EQ(failed.exit_code, kRequestFailed) << describe(failed);
    EXPECT_THAT(failed.err, HasSubstr("read o\\xE9: TAPE_STATUS_NO_DATA_DETECTED"));
    EXPECT_THAT(failed.err, HasSubstr("wrote a filemark after the data"));

    const ToolRun json_run = sandbox_.run({"--json", "rewind", "read", name, "read", name});
    EXPECT_EQ(json_run.exit_code, kRequestFailed) << describe(json_run);
    const nlohmann::json document = nlohmann::json::parse(json_run.out);
    EXPECT_EQ(document["results"][1]["command"], "read o\\xE9");
    EXPECT_THAT(document["error"]["message"].get<std::string>(), HasSubstr("read o\\xE9:"));
    EXPECT_EQ(sandbox_.read_file(name), "some data");

    const ToolRun kept = sandbox_.run({"errstat"});
    EXPECT_EQ(kept.exit_code, kDone) << describe(kept);
    EXPECT_THAT(kept.out, HasSubstr("read o\\xE9"));
}

struct OutputCase {
    std::string name;
    std::vector<std::string> args;
};

class FullOutput : public Outputs, public ::testing::WithParamInterface<OutputCase> {};

// Output that cannot be written is a failure, never a silent success.
TEST_P(FullOutput, IsAFailure) {
    ASSERT_EQ(sandbox_.run({"fsf", "3"}).exit_code, kRequestFailed);  // a record for errstat
    const ToolRun full = sandbox_.run(GetParam().args, std::nullopt, {}, "/dev/full");
    EXPECT_EQ(full.exit_code, kRequestFailed) << describe(full);
    EXPECT_THAT(full.err, HasSubstr("cannot write the output: No space left on device"));
}

// errstat's record is forgotten only once it has been shown.
TEST_F(Outputs, ErrstatKeepsItsRecordWhenItCannotShowIt) {
    ASSERT_EQ(sandbox_.run({"fsf", "3"}).exit_code, kRequestFailed);
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {"errstat"};
        if (json) args.insert(args.begin(), "--json");
        EXPECT_EQ(sandbox_.run(args, std::nullopt, {}, "/dev/full").exit_code, kRequestFailed);
    }
    EXPECT_THAT(sandbox_.run({"errstat"}).out, HasSubstr("fsf 3"));
    EXPECT_THAT(sandbox_.run({"errstat"}).out, HasSubstr("No failed command kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FullOutput,
    ::testing::Values(OutputCase{"Errstat", {"errstat"}}, OutputCase{"Status", {"status"}},
                      OutputCase{"Tell", {"tell"}}, OutputCase{"Json", {"--json", "tell"}},
                      OutputCase{"Read", {"write", "d", "rewind", "read", "-"}},
                      OutputCase{"Help", {"--help"}}, OutputCase{"CommandHelp", {"eom", "--help"}},
                      OutputCase{"Version", {"-V"}}),
    [](const ::testing::TestParamInfo<OutputCase>& tested) { return tested.param.name; });

struct DamagedStateCase {
    std::string name;
    void (*make)(const std::filesystem::path& file);
    std::string said;
};

class DamagedErrstatFile : public Outputs, public ::testing::WithParamInterface<DamagedStateCase> {};

// A state file that is not what zrt-mt writes is refused with what is wrong, promptly, and the
// run itself still ends as it would.
TEST_P(DamagedErrstatFile, IsRefusedAndTheRunStillEnds) {
    std::filesystem::create_directories(errstat_path().parent_path());
    GetParam().make(errstat_path());
    const ToolRun failed = sandbox_.run({"write", "d", "fsf", "3"});
    EXPECT_EQ(failed.exit_code, kRequestFailed) << describe(failed);
    EXPECT_THAT(failed.err, HasSubstr("the failure is not kept for errstat"));
    EXPECT_THAT(failed.err, HasSubstr(GetParam().said));
    EXPECT_THAT(failed.err, HasSubstr("wrote a filemark after the data"));
    const ToolRun errstat = sandbox_.run({"errstat"});
    EXPECT_EQ(errstat.exit_code, kRequestFailed) << describe(errstat);
    EXPECT_THAT(errstat.err, HasSubstr(GetParam().said));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedErrstatFile,
    ::testing::Values(
        DamagedStateCase{"Directory",
                         [](const std::filesystem::path& file) {
                             std::filesystem::create_directory(file);
                         },
                         "is not a regular file"},
        DamagedStateCase{"Fifo",
                         [](const std::filesystem::path& file) { ::mkfifo(file.c_str(), 0600); },
                         "is not a regular file"},
        DamagedStateCase{"DeeplyNested",
                         [](const std::filesystem::path& file) {
                             constexpr std::size_t kDepth = 100'000;
                             std::ofstream(file) << std::string(kDepth, '[')
                                                 << std::string(kDepth, ']');
                         },
                         "nests deeper"},
        DamagedStateCase{"NotJson",
                         [](const std::filesystem::path& file) { std::ofstream(file) << "{{"; },
                         "is not a JSON object"}),
    [](const ::testing::TestParamInfo<DamagedStateCase>& tested) { return tested.param.name; });

// `read FILE` writes where `cat > FILE` would: through device nodes, FIFOs and symbolic links;
// only a regular file or a new name goes through a temporary file, whose name stays within
// the name limit.
TEST_F(Outputs, ReadWritesThroughSpecialFilesAsARedirectionWould) {
    const std::string data = pattern_bytes(200'000, 4);
    sandbox_.write_file("data.bin", data);
    ASSERT_EQ(sandbox_.run({"write", "data.bin"}).exit_code, kDone);
    const std::filesystem::path dir = sandbox_.dir();
    const auto read_into = [&](const std::string& name) {
        const ToolRun read = sandbox_.run({"rewind", "read", name});
        EXPECT_EQ(read.exit_code, kDone) << name << ": " << describe(read);
    };

    // A link to a regular file: the file it names gets the data, the link stays a link.
    sandbox_.write_file("target.bin", "old");
    std::filesystem::create_symlink("target.bin", dir / "link");
    read_into("link");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(sandbox_.read_file("target.bin"), data);

    // A dangling link makes the file it names.
    std::filesystem::create_symlink("made.bin", dir / "dangling");
    read_into("dangling");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
    EXPECT_EQ(sandbox_.read_file("made.bin"), data);

    // A device node, directly (a node of its own where the test may make one) and through a
    // link, stays the node it is.
    const dev_t null_device = makedev(1, 3);
    if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, null_device) == 0) {
        read_into("null");
        EXPECT_TRUE(std::filesystem::is_character_file(dir / "null"));
    }
    std::filesystem::create_symlink("/dev/null", dir / "null-link");
    read_into("null-link");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "null-link"));

    // A FIFO's reader gets the data.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string through_fifo;
    std::thread reader([&] {
        std::ifstream in(dir / "fifo", std::ios::binary);
        through_fifo.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    read_into("fifo");
    reader.join();
    EXPECT_EQ(through_fifo, data);
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));

    // A regular file replaced keeps its permissions.
    sandbox_.write_file("private.bin", "old");
    std::filesystem::permissions(dir / "private.bin", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
    read_into("private.bin");
    EXPECT_EQ(sandbox_.read_file("private.bin"), data);
    EXPECT_EQ(std::filesystem::status(dir / "private.bin").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Names up to the limit of a directory entry.
    for (const std::size_t length : {242, 250, 255}) {
        const std::string name(length, 'n');
        read_into(name);
        EXPECT_EQ(sandbox_.read_file(name), data) << length;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".zrt-mt-")));
    }
}

// A read of several of the windows whose writeback starts as the file grows lands whole, in
// the place of an earlier file, with that file's permissions.
TEST_F(Outputs, ALongReadIntoAFileLandsWhole) {
    constexpr std::size_t kLong = 20 * 1024 * 1024 + 12'345;
    const std::string data = pattern_bytes(kLong, 9);
    sandbox_.write_file("long.bin", data);
    ASSERT_EQ(sandbox_.run({"write", "long.bin"}).exit_code, kDone);
    const std::filesystem::path dir = sandbox_.dir();
    sandbox_.write_file("back.bin", "old");
    const auto kept = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read;
    std::filesystem::permissions(dir / "back.bin", kept);
    const ToolRun read = sandbox_.run({"rewind", "read", "back.bin"});
    ASSERT_EQ(read.exit_code, kDone) << describe(read);
    EXPECT_TRUE(sandbox_.read_file("back.bin") == data) << "the file read back differs";
    EXPECT_EQ(std::filesystem::status(dir / "back.bin").permissions(), kept);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".zrt-mt-")));
    }
}

// `write -` would read what is typed at a terminal: refused before anything is sent.
TEST_F(Outputs, WriteFromATerminalIsRefusedBeforeAnythingRuns) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
        GTEST_SKIP() << "no pseudo-terminal to stand for the keyboard";
    }
    const std::string keyboard = ::ptsname(terminal);
    ASSERT_EQ(sandbox_.run({"write", "d"}).exit_code, kDone);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"rewind", "write"}, {"rewind", "write", "-"}}) {
        const ToolRun refused = sandbox_.run(args, keyboard);
        EXPECT_EQ(refused.exit_code, kBadInput) << describe(refused);
        EXPECT_THAT(refused.err, HasSubstr("standard input is a terminal"));
        EXPECT_THAT(refused.err, HasSubstr("zrt-mt write - < FILE"));
    }
    ::close(terminal);
    EXPECT_EQ(sandbox_.run({"tell"}).out, "At block 2 in partition 0.\n") << "rewind did not run";
}

// A record edited by hand is shown as it is, not a reason to abort.
TEST_F(Outputs, ErrstatShowsARecordOfUnexpectedTypes) {
    ASSERT_EQ(sandbox_.run({"fsf", "3"}).exit_code, kRequestFailed);
    nlohmann::json kept = nlohmann::json::parse(sandbox_.read_file(errstat_path()));
    for (auto& [device, record] : kept.items()) {
        record["command"] = 5;
        record["failed_command"] = {{"cdb", nullptr}, {"residual", "many"}};
    }
    std::ofstream(errstat_path()) << kept.dump();
    const ToolRun errstat = sandbox_.run({"errstat"});
    EXPECT_EQ(errstat.exit_code, kDone) << describe(errstat);
    EXPECT_THAT(errstat.out, HasSubstr("command           5\n"));
    EXPECT_THAT(errstat.out, HasSubstr("residual          many\n"));
}

// Runs that fail at the same time on different drives each keep their record.
TEST_F(Outputs, ConcurrentFailuresAllKeepTheirErrstatRecords) {
    constexpr int kDrives = 20;
    std::vector<std::string> images;
    for (int i = 0; i < kDrives; ++i) {
        images.push_back("sim:" + (sandbox_.dir() / ("i" + std::to_string(i) + ".zrt")).string());
        ASSERT_EQ(sandbox_.run({"-f", images.back(), "create", "--capacity", "9M"}).exit_code,
                  kDone);
    }
    std::vector<RunningTool> runs;
    for (const std::string& image : images) runs.push_back(sandbox_.start({"-f", image, "fsf", "1"}));
    for (RunningTool& running : runs) EXPECT_EQ(running.wait().exit_code, kRequestFailed);
    const nlohmann::json kept = nlohmann::json::parse(sandbox_.read_file(errstat_path()));
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(kDrives)) << kept.dump(1);
}

}  // namespace
}  // namespace zrt::mt::test
