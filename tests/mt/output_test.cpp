// zrt-mt's names, outputs and state files as a user meets them: names that are not UTF-8,
// outputs that cannot be written, and errstat's file shared by runs at once or damaged.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/mt/run_tool.h"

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

enum class OutputFault { DevFull, FullFilesystem, FileOnAFullFilesystem, ReaderGone };

struct FailingOutputCase {
    std::string name;
    std::vector<std::string> setup;  // the block mode the data is written in
    std::uint32_t block_bytes;
    OutputFault fault;
    std::size_t data_bytes = 1954 * 512;  // more than one command reads in fixed-block mode
};

void PrintTo(const FailingOutputCase& tested, std::ostream* out) { *out << tested.name; }

class FailingOutput : public Outputs, public ::testing::WithParamInterface<FailingOutputCase> {};

// The whole blocks a failed read says it delivered ("delivered N bytes in K blocks").
std::uint64_t blocks_delivered(const std::string& err) {
    std::smatch match;
    static const std::regex delivered(R"(delivered [^;]* in (\d+) blocks?)");
    return std::regex_search(err, match, delivered) ? std::stoull(match[1].str()) : 0;
}

// A read whose output fails takes nothing from the tape that it did not deliver: the tape
// stands after the last block that reached the output whole, the report says so, and the
// next read goes on from there, so the two outputs together are the tape file.
TEST_P(FailingOutput, GivesBackWhatItDidNotDeliver) {
    const FailingOutputCase& tested = GetParam();
    const std::string data = pattern_bytes(tested.data_bytes, 11);
    sandbox_.write_file("data.bin", data);
    std::vector<std::string> written = tested.setup;
    written.insert(written.end(), {"write", "data.bin"});
    ASSERT_EQ(sandbox_.run(written).exit_code, kDone);

    const std::filesystem::path small = sandbox_.dir() / "small";
    std::string delivered;
    ToolRun failed;
    switch (tested.fault) {
    case OutputFault::DevFull:
        failed = sandbox_.run({"rewind", "read", "-"}, std::nullopt, {}, "/dev/full");
        break;
    case OutputFault::FullFilesystem:
    case OutputFault::FileOnAFullFilesystem: {
        std::filesystem::create_directory(small);
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=300k") != 0) {
            GTEST_SKIP() << "a small filesystem cannot be mounted here (it needs root)";
        }
        // A file read into is dropped when the read fails: nothing of it is delivered.
        const bool into_file = tested.fault == OutputFault::FileOnAFullFilesystem;
        sandbox_.write_file(small / "out", into_file ? "earlier" : "");
        failed = into_file ? sandbox_.run({"rewind", "read", (small / "out").string()})
                           : sandbox_.run({"rewind", "read", "-"}, std::nullopt, {}, small / "out");
        delivered = sandbox_.read_file(small / "out");
        if (into_file) {
            EXPECT_EQ(delivered, "earlier");
            EXPECT_THAT(failed.err, HasSubstr("nothing was delivered"));
            EXPECT_THAT(failed.err, HasSubstr("is left as it was"));
            delivered.clear();
        }
        ::umount2(small.c_str(), MNT_DETACH);
        break;
    }
    case OutputFault::ReaderGone: {
        RunningTool reading = sandbox_.start({"rewind", "read", "-"}, /*output_pipe=*/true);
        delivered = reading.take_output(1);
        reading.close_output();
        failed = reading.wait();
        break;
    }
    }
    EXPECT_NE(failed.exit_code, kDone) << describe(failed);
    EXPECT_THAT(failed.err, HasSubstr("delivered")) << describe(failed);
    EXPECT_THAT(failed.err, HasSubstr("the tape was spaced back over")) << describe(failed);
    const std::uint64_t blocks = blocks_delivered(failed.err);
    if (tested.fault == OutputFault::FullFilesystem) {
        EXPECT_THAT(failed.err, HasSubstr(std::to_string(delivered.size()) + " bytes"));
        EXPECT_GE(delivered.size(), blocks * tested.block_bytes);
    }
    EXPECT_TRUE(data.starts_with(delivered)) << "the output is not the tape's data";
    EXPECT_EQ(sandbox_.run({"tell"}).out,
              "At block " + std::to_string(blocks) + " in partition 0.\n")
        << describe(failed);
    const ToolRun rest = sandbox_.run({"read", "rest"});
    EXPECT_EQ(rest.exit_code, kDone) << describe(rest);
    EXPECT_TRUE(sandbox_.read_file("rest") == data.substr(blocks * tested.block_bytes))
        << "the read after the failed one does not go on where it stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingOutput,
    ::testing::Values(
        FailingOutputCase{"DevFull", {}, 65536, OutputFault::DevFull},
        FailingOutputCase{"DevFullFixedBlocks", {"setblk", "512"}, 512, OutputFault::DevFull},
        // One command reads the blocks and passes the filemark: the mark is given back too.
        FailingOutputCase{"DevFullFixedBlocksAndTheirMark",
                          {"setblk", "512"},
                          512,
                          OutputFault::DevFull,
                          100 * 512},
        FailingOutputCase{"FullFilesystem", {}, 65536, OutputFault::FullFilesystem},
        FailingOutputCase{"FullFilesystemFixedBlocks",
                          {"setblk", "512"},
                          512,
                          OutputFault::FullFilesystem},
        FailingOutputCase{"FileOnAFullFilesystem", {}, 65536, OutputFault::FileOnAFullFilesystem},
        FailingOutputCase{"ReaderGone", {}, 65536, OutputFault::ReaderGone}),
    [](const ::testing::TestParamInfo<FailingOutputCase>& tested) { return tested.param.name; });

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

// A run that cannot keep where it leaves the drive does what it was asked and says so once.
TEST_F(Outputs, APositionThatCannotBeKeptIsSaidOnce) {
    const std::filesystem::path blocked = sandbox_.dir() / "not-a-directory";
    sandbox_.write_file(blocked, "");
    const ToolRun run = sandbox_.run({"rewind", "write", "d"}, std::nullopt,
                                     {{"XDG_STATE_HOME", blocked.string()}});
    EXPECT_EQ(run.exit_code, kDone) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("wrote 9 bytes"));
    const std::string said = "where the drive is left cannot be kept";
    const std::size_t first = run.err.find(said);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(said, first + 1), std::string::npos) << run.err;
}

struct DamagedStateCase {
    std::string name;
    void (*make)(const std::filesystem::path& file);
    std::string said;
};

class DamagedErrstatFile : public Outputs,
                           public ::testing::WithParamInterface<DamagedStateCase> {};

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
        DamagedStateCase{
            "Directory",
            [](const std::filesystem::path& file) { std::filesystem::create_directory(file); },
            "is not a regular file"},
        DamagedStateCase{"Fifo",
                         [](const std::filesystem::path& file) { ::mkfifo(file.c_str(), 0600); },
                         "is not a regular file"},
        DamagedStateCase{"DeeplyNested",
                         [](const std::filesystem::path& file) {
                             constexpr std::size_t kDepth = 100'000;
                             std::ofstream(file)
                                 << std::string(kDepth, '[') << std::string(kDepth, ']');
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

// Where the filesystem has no unnamed files, a read into FILE writes FILE.zrt-mt-PID-XXXXXX; a
// read killed there leaves it, and the next read into FILE removes it: only such a file of
// this user, whose maker is gone, with no other name, never one that only looks alike.
TEST_F(Outputs, AReadClearsWhatKilledReadsIntoTheSameFileLeft) {
    ASSERT_EQ(sandbox_.run({"write", "d"}).exit_code, kDone);
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const std::string alive = std::to_string(::getpid());
    const std::filesystem::path dir = sandbox_.dir();
    const std::vector<std::string> cleared = {"out.zrt-mt-" + dead + "-a1B2c3"};
    const std::vector<std::string> kept = {
        "out.zrt-mt-" + alive + "-a1B2c3",   // its maker still runs
        "out.zrt-mt-" + dead + "-a1B2c",     // not the random part
        "out.zrt-mt-" + dead + "-linked",    // has another name
        "other.zrt-mt-" + dead + "-a1B2c3",  // of another file
        "out.zrt-mt-x" + dead + "-a1B2c3",
        "out.zrt-mt-" + dead + "-Locked",  // a read elsewhere (another PID namespace) holds it
    };
    for (const std::string& name : cleared) sandbox_.write_file(name, "partial");
    for (const std::string& name : kept) sandbox_.write_file(name, "not to be removed");
    std::filesystem::create_hard_link(dir / kept[2], dir / "elsewhere");
    const int held = ::open((dir / kept.back()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const ToolRun read = sandbox_.run({"rewind", "read", "out"});
    ASSERT_EQ(read.exit_code, kDone) << describe(read);
    EXPECT_EQ(sandbox_.read_file("out"), "some data");
    for (const std::string& name : cleared)
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    ::close(held);
}

// A file replaced by someone else while the read ran is not overwritten: nothing is stored,
// the blocks read go back to the drive, and the next read gets the whole tape file.
TEST_F(Outputs, AReadIntoAFileReplacedMeanwhileStoresNothingAndGivesBack) {
    const std::string data = pattern_bytes(16 * 1024 * 1024, 12);
    sandbox_.write_file("data.bin", data);
    ASSERT_EQ(sandbox_.run({"write", "data.bin"}).exit_code, kDone);
    sandbox_.write_file("out", "first");
    const std::filesystem::path dir = sandbox_.dir();
    RunningTool reading = sandbox_.start({"rewind", "read", "out"});
    std::atomic<bool> ended{false};
    std::thread replacer([&] {
        for (int round = 0; !ended; ++round) {
            sandbox_.write_file("theirs", "theirs " + std::to_string(round));
            std::filesystem::rename(dir / "theirs", dir / "out");
        }
    });
    const ToolRun failed = reading.wait();
    ended = true;
    replacer.join();
    EXPECT_EQ(failed.exit_code, kRequestFailed) << describe(failed);
    EXPECT_THAT(failed.err, HasSubstr("'out' was replaced or removed during the read"));
    EXPECT_THAT(failed.err, HasSubstr("the tape was spaced back over the blocks read"));
    EXPECT_TRUE(sandbox_.read_file("out").starts_with("theirs ")) << "the new file was overwritten";
    EXPECT_EQ(sandbox_.run({"tell"}).out, "At block 0 in partition 0.\n");
    ASSERT_EQ(sandbox_.run({"read", "back"}).exit_code, kDone);
    EXPECT_TRUE(sandbox_.read_file("back") == data) << "the next read is not the whole tape file";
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
    for (const std::string& image : images)
        runs.push_back(sandbox_.start({"-f", image, "fsf", "1"}));
    for (RunningTool& running : runs) EXPECT_EQ(running.wait().exit_code, kRequestFailed);
    const nlohmann::json kept = nlohmann::json::parse(sandbox_.read_file(errstat_path()));
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(kDrives)) << kept.dump(1);
}

}  // namespace
}  // namespace zrt::mt::test
