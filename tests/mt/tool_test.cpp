// zrt-mt as a user runs it: output, exit status and what stays on the cartridge.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/image_format.h"
#include "tests/mt/run_tool.h"

namespace zrt::mt::test {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;


// Reads the whole of one file under ZRT_MT_GOLDEN_DIR as it is, with no trimming, so its line ends
// and final newline count in a comparison. A file that cannot be opened yields an empty string and
// no exception: the caller's EXPECT_EQ then fails by showing an empty expected text.
std::string golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(ZRT_MT_GOLDEN_DIR) / name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Test names from the cases' own names.
struct CaseName {
    // Works for a case struct of whatever type, as long as it has a `name`. GoogleTest accepts
    // just letters, digits and underscores in these names and wants them unique within one
    // instantiation, so a new case needs a name such as "Fixed512", not "fixed 512".
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
        // Returns a copy, as GoogleTest wants a std::string from a name generator.
        return tested.param.name;
    }
};
// One shared object serves the instantiations below as their last argument. CaseName has no state,
// so it can be a constant without an initializer.
constexpr CaseName case_name;

// Cases print as their names in test listings.
template <class Case>
requires requires(const Case& c) { std::string(c.name); }
// GoogleTest finds this overload by argument-dependent lookup, because the case structs live in
// the same unnamed namespace; moving them or this function elsewhere would break that. The
// constraint keeps it to types whose `name` converts to a string. Without it a case would be
// printed as a dump of its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// GoogleTest builds a new fixture for each test, and for each parameter of a TEST_P, so a test
// starts with an empty sandbox and no cartridge. Within one test the runs are separate processes:
// what one run leaves behind, such as the tape's position, the block size or damage, reaches the
// next one through files, and many tests depend on that order.
class ToolTest : public ::testing::Test {
protected:
    // Passes no extra environment variables and no output file, so what the tool prints on
    // standard output comes back in ToolRun::out. It judges nothing itself: tests that expect a
    // failure call it and check exit_code on their own. Relative names in `args` stand for files
    // in the sandbox directory, where the tests write and look for them.
    ToolRun run(const std::vector<std::string>& args,
                const std::optional<std::filesystem::path>& input = std::nullopt) const {
        return sandbox_.run(args, input);
    }

    // For runs that must succeed. A bad exit status is recorded as a failure but does not end the
    // test, so the caller still gets the result and its later checks run too. GoogleTest's ASSERT
    // macros could not be used here, as they return from the function without a value.
    ToolRun run_ok(const std::vector<std::string>& args,
                   const std::optional<std::filesystem::path>& input = std::nullopt) const {
        ToolRun result = run(args, input);
        EXPECT_EQ(result.exit_code, kDone) << describe(result);
        return result;
    }

    // Where the default cartridge's tape stands: "At block N in partition P.\n".
    std::string position() const { return run_ok({"tell"}).out; }

    // Holds the scratch directory for the life of one test and removes it afterwards. A file
    // inside it that cannot be deleted would get in the way of that, which matters to the test
    // that makes an image immutable.
    ToolSandbox sandbox_;
};

// The drive's serial number is the cartridge image's own, so it stands apart from the report.
TEST_F(ToolTest, StatusOfAFreshDefaultCartridgeMatchesTheGoldenReport) {
    // The first run in the sandbox: with no image there yet, it makes the default cartridge and
    // says so on stderr. A run placed before this one would take that message away and fail the
    // check below.
    const ToolRun status = run_ok({"status"});
    // The newline belongs to the match, so group 0 is the complete line and group 1 just the
    // twelve digits. Replacing group 0 with nothing removes the line without leaving an empty one
    // in the report.
    const std::regex serial_line("serial number     ([0-9A-F]{12})\n");
    // A std::smatch keeps iterators into the searched string, so `status` has to outlive the uses
    // of `serial` further down.
    std::smatch serial;
    // ASSERT, not EXPECT: without a match the groups read below would be empty, and searching for
    // an empty string succeeds on whatever text it is given.
    ASSERT_TRUE(std::regex_search(status.out, serial, serial_line)) << status.out;
    EXPECT_EQ(std::regex_replace(status.out, serial_line, ""), golden("status_fresh.txt"));
    EXPECT_THAT(status.err, HasSubstr("made the default cartridge"));
    EXPECT_TRUE(std::filesystem::exists(sandbox_.default_image()));
    // A second process must print the very same serial line, which shows that the number is kept
    // and not made up anew by each run.
    EXPECT_THAT(run_ok({"status"}).out, HasSubstr(serial[0].str())) << "the same drive";
    const nlohmann::json document = nlohmann::json::parse(run_ok({"--json", "status"}).out);
    // The JSON carries the digits alone, so it is compared with group 1 and not with the report's
    // whole line.
    EXPECT_EQ(document["results"][0]["result"]["drive"]["serial_number"], serial[1].str());
}

// Both commands go in one run, so status meets a drive that the command before it has just
// emptied. The drive's own lines have to remain while those about the cartridge, such as its
// capacity, are left out.
TEST_F(ToolTest, StatusWithoutACartridgeSaysSoAndStillShowsTheDrive) {
    const ToolRun status = run_ok({"unload", "status"});
    EXPECT_THAT(status.out, HasSubstr("cartridge         none\n"));
    EXPECT_THAT(status.out, HasSubstr("drive             KAVRO ZRT-2400"));
    EXPECT_THAT(status.out, Not(HasSubstr("capacity")));
}

// One block mode for the round trip. `setup` and `fixed_block` must agree: a case that runs
// "setblk 512" also has to say 512 here, or the expected padding will be wrong.
struct RoundTripCase {
    std::string name;
    std::vector<std::string> setup;  // commands run before the files are written
    // Added after both write commands, since an option belongs to the command it follows.
    std::vector<std::string> write_options;
    // 0 stands for variable blocks, where nothing is padded and a shorter last block is written as
    // it is.
    std::uint32_t fixed_block = 0;  // the block size the files are padded to
};

class RoundTrip : public ToolTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Two files with a filemark after each, then read back one by one: each read stops at its
// filemark, and what comes back is the file (padded to whole blocks in fixed mode).
TEST_P(RoundTrip, FilesComeBackByteForByteBetweenFilemarks) {
    const RoundTripCase& c = GetParam();
    // Neither length is a multiple of 512 or 65536, so both files need padding in both fixed
    // cases. With 512, the 200000 bytes end in a block of 320 and get 192 zero bytes. The two
    // different second arguments are there to tell the files apart when they are read back.
    const std::string first = pattern_bytes(200'000, 1);
    const std::string second = pattern_bytes(70'001, 2);
    sandbox_.write_file("first.bin", first);
    sandbox_.write_file("second.bin", second);
    // An empty command line is bad input to the tool, so a case without setup skips the run. The
    // block size set here is still in force in the next process, as the drive's settings stay with
    // the image.
    if (!c.setup.empty()) run_ok(c.setup);

    // Builds one command line: write first.bin, its options, weof, write second.bin, its options,
    // weof 1. The first weof has no count and the last one spells it out, so both forms are used.
    std::vector<std::string> writes = {"write", "first.bin"};
    writes.insert(writes.end(), c.write_options.begin(), c.write_options.end());
    writes.insert(writes.end(), {"weof", "write", "second.bin"});
    writes.insert(writes.end(), c.write_options.begin(), c.write_options.end());
    writes.insert(writes.end(), {"weof", "1"});
    const ToolRun written = run_ok(writes);
    // The padding is reported on stderr in fixed mode alone. Variable mode must not mention it,
    // not even when the last block is short, as with 1000-byte blocks, where second.bin ends in a
    // block of one byte.
    if (c.fixed_block != 0) {
        EXPECT_THAT(written.err, HasSubstr("padded with"));
    } else {
        EXPECT_THAT(written.err, Not(HasSubstr("padded")));
    }

    // The first read stops at its filemark with the tape past it, so the second read starts on the
    // second file without a move in between.
    run_ok({"rewind", "read", "first.out", "read", "second.out", "tell"});
    // What the tape should give back for a file: the bytes, filled with zeros to a whole number of
    // blocks. For 70001 bytes in blocks of 512 the remainder is 369, so 143 zeros are added,
    // giving 70144 bytes or 137 blocks.
    const auto padded = [&](const std::string& bytes) {
        // The test for 0 has to come first, because the remainder by a block size of 0 would be
        // undefined. A length that already fits returns here too, as it would otherwise gain a
        // whole block of zeros.
        if (c.fixed_block == 0 || bytes.size() % c.fixed_block == 0) return bytes;
        return bytes + std::string(c.fixed_block - bytes.size() % c.fixed_block, '\0');
    };
    EXPECT_EQ(sandbox_.read_file("first.out"), padded(first));
    EXPECT_EQ(sandbox_.read_file("second.out"), padded(second));

    // fsf 1 skips the first file; the second read ends the file set at the end of data.
    run_ok({"rewind", "fsf", "1", "read", "again.out"});
    EXPECT_EQ(sandbox_.read_file("again.out"), padded(second));
    // There is no rewind: this run goes on where the last one stopped, past the second filemark,
    // where no data follows. It therefore fails as a request, not as bad input.
    const ToolRun at_end = run({"read", "nothing.out"});
    EXPECT_EQ(at_end.exit_code, kRequestFailed) << describe(at_end);
    EXPECT_THAT(at_end.err, HasSubstr("TAPE_STATUS_NO_DATA_DETECTED"));
    // A read that moved nothing leaves no empty output file behind.
    EXPECT_FALSE(std::filesystem::exists(sandbox_.dir() / "nothing.out"));
}

// The 1000-byte case splits the files into 200 and 71 blocks, the last of them one byte long. With
// 64k, first.bin takes 4 blocks and comes back as 262144 bytes, of which the last 62144 are
// padding.
INSTANTIATE_TEST_SUITE_P(
    BlockModes, RoundTrip,
    ::testing::Values(RoundTripCase{"VariableDefault", {}, {}, 0},
                      RoundTripCase{"VariableSmallBlocks", {}, {"--block-size", "1000"}, 0},
                      RoundTripCase{"Fixed512", {"setblk", "512"}, {}, 512},
                      RoundTripCase{"Fixed64k", {"setblk", "64k"}, {}, 65536}),
    case_name);

// Ties the block size on the tape to the exact list of buffer lengths the read should ask for. The
// list depends on the data length used in the test, so the two must be changed together.
struct ReadBufferCase {
    std::string name;
    std::string block_size;            // the variable blocks written
    std::vector<std::size_t> buffers;  // the data-in length of each Read(6), in order
};

class ReadBuffer : public ToolTest, public ::testing::WithParamInterface<ReadBufferCase> {};

// A variable-block read asks for about the block it expects, not for the drive's largest: a
// buffer larger than the block ends every read with CHECK CONDITION, and the path may move the
// whole buffer. A longer block is read again with a buffer of its length, and the blocks after
// it with that buffer; the read at the filemark uses the buffer of the block before it.
TEST_P(ReadBuffer, FollowsTheBlocksFromTheSizeZrtMtWrites) {
    const ReadBufferCase& c = GetParam();
    // 786432 bytes: a whole number of blocks in both cases, 12 of 65536 or 3 of 262144, so no
    // short last block disturbs the expected list.
    const std::string data = pattern_bytes(3 * 262'144, 3);
    sandbox_.write_file("data.bin", data);
    run_ok({"write", "data.bin", "--block-size", c.block_size, "weof"});
    // The -v trace on stderr is the source of the buffer lengths, since it prints each command
    // block with the size of its data transfer.
    const ToolRun read = run_ok({"-v", "rewind", "read", "data.out"});
    EXPECT_EQ(sandbox_.read_file("data.out"), data);
    std::vector<std::size_t> buffers;
    // Matches just the trace lines of Read(6) and captures the length after "data in". The byte
    // pattern allows lower-case hex and spaces alone, so a change in the trace's layout would
    // leave the list empty and fail the test.
    const std::regex read_line(R"(Read\(6\) cdb: [0-9a-f ]+ \(data in ([0-9]+) bytes)");
    // The iterators refer to `read.err` and `read_line` and copy neither, so both must be named
    // objects that outlive the loop.
    for (auto it = std::sregex_iterator(read.err.begin(), read.err.end(), read_line);
         it != std::sregex_iterator(); ++it) {
        buffers.push_back(std::stoul((*it)[1].str()));
    }
    // Compares the number of reads and their order along with the lengths, so one needless extra
    // read fails as well.
    EXPECT_EQ(buffers, c.buffers) << read.err;
}

// AsZrtMtWrites has 12 blocks and one read that meets the filemark, hence 13 equal buffers; the
// parentheses matter there, as braces would make a list of the two numbers 13 and 65536. Larger
// has one read that is too short, three that return the blocks and one at the filemark, which
// makes five.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ReadBuffer,
    ::testing::Values(
        ReadBufferCase{"AsZrtMtWrites", "65536", std::vector<std::size_t>(13, 65536)},
        // The first block does not fit: spaced back over, and read again with its length.
        ReadBufferCase{"Larger", "262144", {65536, 262144, 262144, 262144, 262144}}),
    case_name);

// Describes one run and two positions to check: what the run itself printed, and where the data
// ends once the run is over. The two may differ by one, as the closing filemark may be written
// after the last tell.
struct TapeFileCase {
    std::string name;
    std::vector<std::string> args;  // run on a blank cartridge; data.bin is 3 blocks
    std::string position_after;     // what the run prints (tell), if anything
    std::uint32_t end_of_data;      // the block where the recorded data ends afterwards
};

// Each case starts on a blank cartridge, so block numbers can be counted from 0 by hand.
class TapeFileEnd : public ToolTest, public ::testing::WithParamInterface<TapeFileCase> {};

// Data written and left without a mark gets one filemark before the tape is taken away from
// it or the run ends, as a tape device writes one when it is rewound or closed after writing;
// a mark of the user's own is not doubled.
TEST_P(TapeFileEnd, WrittenDataEndsWithOneMark) {
    const TapeFileCase& c = GetParam();
    sandbox_.write_file("data.bin", pattern_bytes(3 * 65536, 9));
    const ToolRun ran = run_ok(c.args);
    // Compares the entire standard output, so a case without a tell must print nothing there.
    EXPECT_EQ(ran.out, c.position_after);
    // Asked in a new process, so that a filemark written at the very end of the run before is
    // counted too.
    EXPECT_EQ(run_ok({"eod", "tell"}).out,
              "At block " + std::to_string(c.end_of_data) + " in partition 0.\n");
    // With a single filemark on the tape, spacing over two has to fail; had a second one been
    // added, this would succeed. It also holds for the setmark case, where there is no filemark to
    // pass at all.
    EXPECT_EQ(run({"rewind", "fsf", "2"}).exit_code, kRequestFailed) << "a second filemark";
}

// data.bin fills blocks 0 to 2. In EndOfRun, tell prints 3 and the mark then takes block 3, so the
// data ends at 4. In the bsr case the tape goes from 3 back to 2 and the second write fills 2, 3
// and 4: tell prints 5 and the end is 6. Had bsr brought a filemark with it, these numbers would
// be higher, so moving back by records does not close the file.
INSTANTIATE_TEST_SUITE_P(
    Runs, TapeFileEnd,
    ::testing::Values(
        TapeFileCase{"EndOfRun", {"write", "data.bin", "tell"}, "At block 3 in partition 0.\n", 4},
        TapeFileCase{"BeforeARewind",
                     {"write", "data.bin", "rewind", "tell"},
                     "At block 0 in partition 0.\n",
                     4},
        TapeFileCase{"BeforeASeek",
                     {"write", "data.bin", "seek", "1", "tell"},
                     "At block 1 in partition 0.\n",
                     4},
        TapeFileCase{"OwnFilemark",
                     {"write", "data.bin", "weof", "tell"},
                     "At block 4 in partition 0.\n",
                     4},
        TapeFileCase{"OwnSetmark", {"write", "data.bin", "wset"}, "", 4},
        TapeFileCase{"BlocksWrittenAgainAfterBsr",
                     {"write", "data.bin", "bsr", "1", "write", "data.bin", "tell"},
                     "At block 5 in partition 0.\n",
                     6}),
    case_name);

// A damaged emulated cartridge: status and every run say so, errstat keeps it, writing after
// it is refused, and repair copies what reads to a new image, leaving out the damaged block.
TEST_F(ToolTest, ADamagedCartridgeIsReportedKeptAndRepairedIntoANewImage) {
    // 300000 bytes make four blocks of 65536 and one of 37856, numbered 0 to 4, with the filemark
    // at 5. The counts checked below follow from that.
    const std::string data = pattern_bytes(300'000, 5);
    sandbox_.write_file("in.bin", data);
    run_ok({"write", "in.bin", "weof"});
    {
        // Opened for reading and writing together: with std::ios::out alone the image would be cut
        // to nothing. The braces close the stream, so the changed byte is in the file before the
        // next run opens it.
        std::fstream image(sandbox_.default_image(),
                           std::ios::binary | std::ios::in | std::ios::out);
        // Blocks of 64 KiB: a group of one record page, the second block's record after the
        // first's; its position at byte 16.
        constexpr auto kSecondBlockRecord = static_cast<std::streamoff>(
            zrt::sim::format::kLogStart + zrt::sim::format::kRecordSize);
        // Reads one byte and writes it back with its lowest bit flipped. The seek before the write
        // is needed twice over: get() has moved on by one, and a file stream must be repositioned
        // between reading and writing.
        image.seekg(kSecondBlockRecord + 16);
        const char position = static_cast<char>(image.get() ^ 0x01);
        image.seekp(kSecondBlockRecord + 16);
        image.put(position);
    }
    // Damage is reported, yet status still exits with 0, as the command itself worked. The report
    // names the block on stdout while the warning goes to stderr.
    const ToolRun status = run_ok({"status"});
    EXPECT_THAT(status.out, HasSubstr("damage            partition 0: 1 damaged block or mark "
                                      "(block 1)"));
    EXPECT_THAT(status.err, HasSubstr("warning: the cartridge image is damaged"));
    const ToolRun errstat = run_ok({"errstat"});
    EXPECT_THAT(errstat.out, HasSubstr("the cartridge image is damaged: partition 0"));
    const nlohmann::json report = nlohmann::json::parse(run_ok({"--json", "status"}).out);
    EXPECT_EQ(report["results"][0]["result"]["damage"]["listed"][0]["block"], 1);

    // The read fails on reaching block 1, with the drive's own error text. The append below is
    // refused even though it would start after the damage, at the end of the data.
    const ToolRun read = run({"rewind", "read", "out.bin"});
    EXPECT_EQ(read.exit_code, kRequestFailed) << describe(read);
    EXPECT_THAT(read.err, HasSubstr("Unrecovered read error"));
    const ToolRun append = run({"eod", "write", "in.bin"});
    EXPECT_EQ(append.exit_code, kRequestFailed) << describe(append);
    EXPECT_THAT(append.err, HasSubstr("Medium format corrupted"));

    const std::string image = "sim:" + sandbox_.default_image().string();
    const std::string repaired = (sandbox_.dir() / "repaired.zrt").string();
    // The device is the damaged image and the argument is the new one. Of the six blocks and
    // marks, block 1 is left out, so five are copied: four blocks and the filemark.
    const ToolRun repair = run_ok({"-f", image, "repair", repaired});
    EXPECT_THAT(repair.out, HasSubstr("left out: partition 0 block 1"));
    EXPECT_THAT(repair.out, HasSubstr("partition 0: 5 blocks and marks"));
    // No rewind is needed, since the new image is read from its beginning the first time it is
    // used.
    run_ok({"-f", "sim:" + repaired, "read", "back.bin"});
    // The expected data is the input without its bytes 65536 to 131071, which were block 1. The
    // rest follows on directly, with no gap or zeros where the block was.
    EXPECT_EQ(sandbox_.read_file("back.bin"), data.substr(0, 65536) + data.substr(2 * 65536));
    EXPECT_THAT(run_ok({"-f", "sim:" + repaired, "status"}).out,
                HasSubstr("damage            none"));

    // Repair does not write over an image that exists, and the second call shows it refused when
    // another command stands before it. Both count as bad input, so no image is made by the
    // refused call.
    EXPECT_EQ(run({"-f", image, "repair", repaired}).exit_code, kBadInput) << "NEW exists";
    EXPECT_EQ(run({"-f", image, "tell", "repair", "other.zrt"}).exit_code, kBadInput);
    EXPECT_FALSE(std::filesystem::exists(sandbox_.dir() / "other.zrt"));
}

// Damage inside a block's data is found only by reading it; from then on every run knows it.
TEST_F(ToolTest, DamageAReadFoundIsReportedByEveryLaterRun) {
    // Again five blocks and a filemark. Here a byte of the data of block 1 is changed, not its
    // record, so the image looks whole until that block is read.
    sandbox_.write_file("in.bin", pattern_bytes(300'000, 6));
    run_ok({"write", "in.bin", "weof"});
    {
        std::fstream image(sandbox_.default_image(),
                           std::ios::binary | std::ios::in | std::ios::out);
        // The payloads follow the group's one record page: the first block's, then the second's.
        constexpr auto kSecondBlockData = static_cast<std::streamoff>(
            zrt::sim::format::kLogStart + zrt::sim::format::kPageSize + 65536 + 1000);
        // The offset skips the record page and the first block's 65536 bytes, then goes 1000 bytes
        // into the second block, well inside its data.
        image.seekg(kSecondBlockData);
        const char byte = static_cast<char>(image.get() ^ 0x01);
        image.seekp(kSecondBlockData);
        image.put(byte);
    }
    // This check has to come before the read below, because that read is what makes the damage
    // known.
    EXPECT_THAT(run_ok({"status"}).out, HasSubstr("damage            none")) << "not read yet";
    // The failed read does two things: it exits with 2, and it leaves a lasting note of the damage
    // that the status run after it shows, although that run reads no data itself.
    EXPECT_EQ(run({"rewind", "read", "out.bin"}).exit_code, kRequestFailed);
    const ToolRun status = run_ok({"status"});
    EXPECT_THAT(status.out, HasSubstr("damage            partition 0: 1 damaged block or mark "
                                      "(block 1)"));
    EXPECT_THAT(status.err, HasSubstr("warning: the cartridge image is damaged"));
    // Once known, this damage stops writing just as a damaged record does, in a later process as
    // well.
    const ToolRun append = run({"eod", "write", "in.bin"});
    EXPECT_EQ(append.exit_code, kRequestFailed) << describe(append);
    EXPECT_THAT(append.err, HasSubstr("Medium format corrupted"));
}

// A cartridge whose first page (header, its copy and both state slots) is lost opens read-only
// from its records: status says what is lost, read returns the data, a write is refused as on a
// write-protected cartridge, and repair copies it to an image that is whole again.
TEST_F(ToolTest, ACartridgeWithItsFirstPageLostIsReadAndRepaired) {
    const std::string data = pattern_bytes(300'000, 7);
    sandbox_.write_file("in.bin", data);
    run_ok({"write", "in.bin", "weof"});
    {
        std::fstream image(sandbox_.default_image(),
                           std::ios::binary | std::ios::in | std::ios::out);
        // The newly opened stream stands at offset 0, so this puts zeros over the first 4096 bytes
        // and changes nothing after them. The temporary string lives until the end of the
        // statement, which is long enough for the pointer from data().
        image.write(std::string(4096, '\0').data(), 4096);
    }
    // The command succeeds although the image lost its header, and the losses are listed as two
    // separate findings on stdout, with the read-only notice on stderr.
    const ToolRun status = run_ok({"status"});
    EXPECT_THAT(status.out, HasSubstr("the header and its copy are damaged"));
    EXPECT_THAT(status.out, HasSubstr("both state slots are damaged"));
    EXPECT_THAT(status.err, HasSubstr("opened read-only"));
    run_ok({"rewind", "read", "back.bin"});
    // The records and the data lie after the lost page, so the whole file comes back, not just a
    // part.
    EXPECT_EQ(sandbox_.read_file("back.bin"), data);
    const ToolRun append = run({"eod", "write", "in.bin"});
    EXPECT_EQ(append.exit_code, kRequestFailed) << describe(append);
    // The refusal has to give both the general state and the reason, so that a user does not look
    // for a protection switch that was never set.
    EXPECT_THAT(append.err, HasSubstr("write-protected"));
    EXPECT_THAT(append.err, HasSubstr("its header or state is damaged"));

    const std::string repaired = (sandbox_.dir() / "repaired.zrt").string();
    const ToolRun repair =
        run_ok({"-f", "sim:" + sandbox_.default_image().string(), "repair", repaired});
    // Six, where the test with a damaged record got five: the five blocks and the filemark are all
    // copied, as nothing but the first page was lost.
    EXPECT_THAT(repair.out, HasSubstr("partition 0: 6 blocks and marks"));
    run_ok({"-f", "sim:" + repaired, "read", "again.bin"});
    EXPECT_EQ(sandbox_.read_file("again.bin"), data);
    EXPECT_THAT(run_ok({"-f", "sim:" + repaired, "status"}).out,
                HasSubstr("damage            none"));
}

// An image that cannot be written (here immutable, which root too must respect) is read: status
// and read work, and a write fails as on a write-protected cartridge, saying why.
TEST_F(ToolTest, AnImageThatCannotBeWrittenIsReadAndRefusesWrites) {
    const std::string data = pattern_bytes(100'000, 8);
    sandbox_.write_file("in.bin", data);
    run_ok({"write", "in.bin", "weof"});
    // Placed in single quotes in the shell commands below, so this relies on a sandbox path
    // without a quote in it.
    const std::string image = sandbox_.default_image().string();
    // Setting the attribute needs both the privilege and a file system that supports it. Where
    // either is missing the command exits with a nonzero status and the test is skipped; its
    // complaint is thrown away to keep the test's output short.
    if (std::system(("chattr +i '" + image + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no immutable files here";
    }
    EXPECT_THAT(run_ok({"status"}).out, HasSubstr("write protected   yes"));
    run_ok({"rewind", "read", "back.bin"});
    // The result is kept and judged after the attribute is gone. Between setting and clearing it,
    // nothing may leave the test early, which is why no ASSERT stands there: an immutable image
    // cannot be deleted, so the sandbox could not be cleaned up.
    const ToolRun append = run({"eod", "write", "in.bin"});
    // Must come before the checks on the results, and is itself checked, since the sandbox's
    // cleanup depends on it.
    EXPECT_EQ(std::system(("chattr -i '" + image + "'").c_str()), 0);
    EXPECT_EQ(sandbox_.read_file("back.bin"), data);
    EXPECT_EQ(append.exit_code, kRequestFailed) << describe(append);
    EXPECT_THAT(append.err, HasSubstr("the file cannot be opened for writing"));
}

TEST_F(ToolTest, StandardInputAndOutputCarryTheData) {
    const std::string data = pattern_bytes(150'000, 3);
    sandbox_.write_file("in.bin", data);
    // "-" names standard input, which the second argument connects to the file. The read below
    // leaves its file name out, which has the same effect as "-" on the output side.
    run_ok({"write", "-", "weof"}, sandbox_.dir() / "in.bin");
    const ToolRun read = run_ok({"rewind", "read"});
    EXPECT_EQ(read.out, data);
    EXPECT_THAT(read.err, HasSubstr("stopped at filemark"));
    // A run whose data goes to standard output says its reports on stderr, as mt does.
    const ToolRun told = run_ok({"rewind", "tell", "read", "-", "tell", "densities"});
    // Equality, not a search: one line of a tell or of densities among the data would corrupt what
    // a pipeline receives.
    EXPECT_EQ(told.out, data);
    EXPECT_THAT(told.err, HasSubstr("At block 0 in partition 0.\n"));
    // 150000 bytes take three blocks, 0 to 2, and the filemark is block 3, so after the read the
    // tape stands at 4.
    EXPECT_THAT(told.err, HasSubstr("At block 4 in partition 0.\n"));
    EXPECT_THAT(told.err, HasSubstr("density 0x4c"));
}

// Stderr goes to the test and not to a terminal here. A carriage return, with which a progress
// line is redrawn in place, would end up as clutter in a log file, so the output must hold none.
TEST_F(ToolTest, BigTransfersShowNoProgressWhenStderrIsNotATerminal) {
    sandbox_.write_file("big.bin", pattern_bytes(6 * 1024 * 1024, 4));
    const ToolRun written = run_ok({"write", "big.bin"});
    EXPECT_THAT(written.err, Not(HasSubstr("\r")));
    // 6291456 bytes divided by the default block of 65536 is exactly 96, with no short block at
    // the end.
    EXPECT_THAT(written.err, HasSubstr("wrote 6.00 MiB (6291456 bytes) in 96 blocks"));
}

TEST_F(ToolTest, AFailedReadLeavesAnEarlierFileOfThatNameAsItWas) {
    sandbox_.write_file("keep.out", "precious");
    // The cartridge is new and blank, so the read fails before it has a byte to store.
    const ToolRun read = run({"read", "keep.out"});
    EXPECT_EQ(read.exit_code, kRequestFailed) << describe(read);
    EXPECT_EQ(sandbox_.read_file("keep.out"), "precious");
    // Looks for leftovers beside the target, such as a temporary name made by adding to it. The
    // dot at the end of the searched text lets "keep.out" itself pass.
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.dir())) {
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("keep.out.")));
    }
}

TEST_F(ToolTest, StateStaysWithTheImageBetweenRuns) {
    sandbox_.write_file("data.bin", pattern_bytes(4096, 5));
    // 4096 bytes in blocks of 1024 are blocks 0 to 3, and the filemark is block 4, so the tape
    // stands at 5.
    const ToolRun first = run_ok({"setblk", "1024", "write", "data.bin", "weof", "tell"});
    EXPECT_EQ(first.out, "At block 5 in partition 0.\n");

    // A new process finds the same position without moving the tape. The checks after it do the
    // same for the fixed block size and then for the data.
    EXPECT_EQ(position(), "At block 5 in partition 0.\n");
    const ToolRun status = run_ok({"status"});
    EXPECT_THAT(status.out, HasSubstr("block size        1024 bytes (fixed)\n"));
    run_ok({"rewind", "read", "back.bin"});
    EXPECT_EQ(sandbox_.read_file("back.bin"), pattern_bytes(4096, 5));
}

// Blocks written in one fixed size and read in another: the drive cannot say their length in
// fixed-block mode, so the failure says how to find it, and that way reads them back.
TEST_F(ToolTest, AReadInTheWrongFixedBlockSizeSaysHowToFindTheRightOne) {
    // Eight blocks of 512 bytes and a filemark. The block size from this run would carry over, so
    // the next one sets 1024 itself before it reads.
    sandbox_.write_file("data.bin", pattern_bytes(4096, 7));
    run_ok({"setblk", "512", "write", "data.bin", "weof"});
    const ToolRun wrong = run({"setblk", "1024", "rewind", "read", "back.bin"});
    EXPECT_EQ(wrong.exit_code, kRequestFailed);
    // The message must give the commands to type, and the run below follows them word for word, so
    // the advice is tested along with its text.
    EXPECT_THAT(wrong.err, HasSubstr("the block there is not 1024 bytes long: 'setblk 0' then "
                                     "'bsr 1 read'"));
    // The failed read has left the tape past the first block, so "bsr 1" brings it back to block
    // 0. With block size 0 the lengths come from the tape, and the report names 512 as the
    // largest. The complete file in the next check shows that no block was skipped.
    const ToolRun found = run_ok({"setblk", "0", "bsr", "1", "read", "back.bin"});
    EXPECT_THAT(found.err, HasSubstr("largest 512"));
    EXPECT_EQ(sandbox_.read_file("back.bin"), pattern_bytes(4096, 7));
}

TEST_F(ToolTest, PartitionsAreMadeAndSeekMovesBetweenThem) {
    // One size makes one more partition, so the cartridge has two.
    run_ok({"mkpartition", "100"});
    const ToolRun status = run_ok({"status"});
    EXPECT_THAT(status.out, HasSubstr("partitions        2\n"));
    sandbox_.write_file("p1.bin", pattern_bytes(3000, 6));
    // The arguments of seek are the block and then the partition. The 3000 bytes are a single
    // block, so with the filemark the tape stands at 2, counted within partition 1.
    EXPECT_EQ(run_ok({"seek", "0", "1", "write", "p1.bin", "weof", "tell"}).out,
              "At block 2 in partition 1.\n");
    EXPECT_EQ(run_ok({"seek", "0", "0", "tell"}).out, "At block 0 in partition 0.\n");
    // Reads partition 1 after a visit to partition 0, which shows that each keeps its own
    // contents.
    run_ok({"seek", "0", "1", "read", "p1.out"});
    EXPECT_EQ(sandbox_.read_file("p1.out"), pattern_bytes(3000, 6));
}

// One way of dividing the cartridge, with the bytes it should send and the number of partitions
// that results.
struct MethodCase {
    std::string name;
    std::vector<std::string> method_options;
    // Medium Partition page bytes 2 to 4 as sent: maximum and defined additional partitions,
    // then FDP, SDP or IDP with the drive's PSUM.
    std::string page_bytes;
    // The total, counting partition 0, so it is one more than the additional partitions that were
    // defined.
    std::string partitions;  // what mediaparams reports afterwards
};

class PartitionMethod : public ToolTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(PartitionMethod, ReachesTheDriveInThePageSent) {
    const MethodCase& c = GetParam();
    // At -vvv the trace prints the data bytes sent to the drive, which is where the page can be
    // seen.
    std::vector<std::string> args = {"-vvv", "mkpartition"};
    args.insert(args.end(), c.method_options.begin(), c.method_options.end());
    args.push_back("100");
    const ToolRun made = run_ok(args);
    // Header 00 00 10 00, page 11h of length 0Ah, then byte 4; the size 100 (00 64) at the end.
    EXPECT_THAT(made.err, HasSubstr("00 00 10 00 11 0a " + c.page_bytes + " 03 00 00 00 00 00 64"));
    // The check ends with the newline, so that "1" cannot match the start of a longer number. It
    // shows the drive acted on the page and did not merely accept it.
    EXPECT_THAT(run_ok({"mediaparams"}).out, HasSubstr("partitions        " + c.partitions + "\n"));
}

// The two spaces in the page bytes are the trace's gap after its eighth byte: four header bytes,
// two of page code and length, and two counts come before it. "01 00" allows one additional
// partition and defines none, so the total is 1 even though a size is given; "01 01" defines one,
// so it is 2.
INSTANTIATE_TEST_SUITE_P(
    Methods, PartitionMethod,
    ::testing::Values(MethodCase{"Fixed", {"--method", "fixed"}, "01 00  90", "1"},
                      MethodCase{"Select", {"--method", "select"}, "01 01  50", "2"},
                      MethodCase{"InitiatorByDefault", {}, "01 01  30", "2"}),
    case_name);

TEST_F(ToolTest, SettingsAreChangedOneAtATime) {
    // Sets both in one run, so the later run starts from a state where each could be lost.
    run_ok({"compression", "on", "setmarks", "on"});
    const ToolRun both = run_ok({"status"});
    EXPECT_THAT(both.out, HasSubstr("compression       on\n"));
    EXPECT_THAT(both.out, HasSubstr("report setmarks   on\n"));
    // Turning one setting off must not take the other with it.
    run_ok({"compression", "off"});
    const ToolRun one = run_ok({"status"});
    EXPECT_THAT(one.out, HasSubstr("compression       off\n"));
    // The setting that was not named must keep its value across the change, which means that the
    // current values have to be carried along when the other one is written.
    EXPECT_THAT(one.out, HasSubstr("report setmarks   on\n"));
}

// `args` must not be empty, because the test looks at the first one to tell whether JSON was asked
// for.
struct BadInputCase {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // part of what stderr must say
};

class BadInput : public ToolTest, public ::testing::WithParamInterface<BadInputCase> {};

// Every argument is checked before anything is sent: the weof placed first never runs.
TEST_P(BadInput, IsRefusedWithExitStatusOneBeforeAnythingRuns) {
    const BadInputCase& c = GetParam();
    // Makes the default cartridge beforehand. The case that creates over an existing image needs
    // it there, and the notice about a new cartridge is over before the run being tested.
    run_ok({"status"});
    // Gives the write cases a file that exists, so that their refusal comes from the options and
    // not from a missing input.
    sandbox_.write_file("exists.bin", "x");
    const ToolRun bad = run(c.args);
    EXPECT_EQ(bad.exit_code, kBadInput) << describe(bad);
    EXPECT_THAT(bad.err, HasSubstr(c.message)) << describe(bad);
    // --json among the global options, before the first command.
    if (c.args.front() != "--json") {
        // Without JSON the message belongs on stderr alone. With it, stdout must still be one
        // document that parses, with the same message and exit status inside.
        EXPECT_TRUE(bad.out.empty()) << describe(bad);
    } else {
        // A script that asked for JSON reads JSON, bad input too.
        const nlohmann::json document = nlohmann::json::parse(bad.out);
        EXPECT_FALSE(document["ok"].get<bool>());
        EXPECT_EQ(document["error"]["exit_status"], kBadInput);
        EXPECT_THAT(document["error"]["message"].get<std::string>(), HasSubstr(c.message));
    }
    // The weof in the arguments would have left a filemark as block 0, and the end of the data
    // would then be at block 1. Block 0 shows that the default cartridge received nothing.
    EXPECT_EQ(run_ok({"eod", "tell"}).out, "At block 0 in partition 0.\n");
}

// The sizes sit just past their limits: 8M is 8388608 against 8388607, 16M is 16777216 against
// 16777215, 64k is 65536 against 65535. 17179869184G is 2 to the power 34 times 2 to the power 30,
// which would wrap to 0 in 64 bits, so the multiplication needs its own check. In the cases with
// "setblk 512" the drive is still in variable mode: the checker has to follow what the earlier
// commands of the line would set.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadInput,
    ::testing::Values(
        BadInputCase{"UnknownCommand", {"frobnicate", "weof"}, "unknown command 'frobnicate'"},
        BadInputCase{"UnknownWordAfterACommand",
                     {"weof", "rewind", "frobnicate"},
                     "'frobnicate' is neither an argument of rewind nor a command"},
        BadInputCase{"NoCommand", {"-v"}, "no command given"},
        BadInputCase{"UnknownGlobalOption", {"--bogus", "weof"}, "unknown option '--bogus'"},
        BadInputCase{"DeviceOptionWithoutValue", {"weof", "-f"}, "goes before the first command"},
        BadInputCase{"JunkInCount", {"weof", "fsf", "12x"}, "COUNT '12x' is not a number"},
        BadInputCase{"UnknownSuffix", {"weof", "fsr", "3T"}, "COUNT '3T' is not a number"},
        BadInputCase{"SuffixWithoutDigits", {"weof", "fsr", "k"}, "has no digits"},
        BadInputCase{"NegativeCount", {"weof", "fsf", "-1"}, "COUNT '-1' is negative"},
        BadInputCase{"CountOverflowing64Bits",
                     {"weof", "bsf", "99999999999999999999999"},
                     "out of range: it must be from 0 to 8388607"},
        BadInputCase{"SuffixOverflowing64Bits", {"weof", "bsr", "17179869184G"}, "out of range"},
        BadInputCase{"SpaceCountBeyondTheField", {"weof", "fsf", "8M"}, "from 0 to 8388607"},
        BadInputCase{"MarkCountBeyondTheField", {"weof", "16M"}, "from 0 to 16777215"},
        BadInputCase{"BlockBeyondTheField", {"weof", "seek", "4G"}, "BLOCK '4G' is out of range"},
        BadInputCase{"PartitionBeyondTheField",
                     {"weof", "seek", "0", "256"},
                     "PARTITION '256' is out of range"},
        BadInputCase{"BlockSizeBeyondTheField", {"weof", "setblk", "16M"}, "SIZE '16M'"},
        BadInputCase{"PartitionSizeBeyondTheField",
                     {"weof", "mkpartition", "64k"},
                     "from 0 to 65535"},
        BadInputCase{"MissingBlock", {"weof", "seek"}, "BLOCK is required"},
        BadInputCase{"ExtraArgument",
                     {"weof", "seek", "1", "2", "3"},
                     "'3' is neither an argument of seek"},
        BadInputCase{"ImmediateNotOffered",
                     {"weof", "fsf", "--immediate"},
                     "fsf: unknown option '--immediate'"},
        BadInputCase{"UnknownMethod", {"weof", "mkpartition", "--method", "wide"}, "wide"},
        BadInputCase{"NeitherOnNorOff",
                     {"weof", "compression", "yes"},
                     "'yes' is neither on nor off"},
        BadInputCase{"NegativeBlockSizeForRead",
                     {"weof", "read", "out.bin", "--block-size", "-1"},
                     "--block-size '-1' is negative"},
        BadInputCase{"GlobalOptionAfterACommand",
                     {"weof", "status", "--json"},
                     "goes before the first command"},
        BadInputCase{"MissingInputFile",
                     {"weof", "write", "missing.bin"},
                     "no file to write at 'missing.bin'"},
        BadInputCase{"ReadIntoADirectory", {"weof", "read", "."}, "is a directory"},
        BadInputCase{"ReadToStdoutWithJson",
                     {"--json", "weof", "read", "-"},
                     "cannot be combined with --json"},
        BadInputCase{"UnknownCommandWithJson",
                     {"--json", "weof", "rewind", "frobnicate"},
                     "'frobnicate' is neither an argument of rewind nor a command"},
        BadInputCase{"UnknownSchemeWithJson",
                     {"--json", "-f", "tape:0", "weof"},
                     "unknown device address 'tape:0'"},
        BadInputCase{"TraceOptionOfOld",
                     {"-t", "-f", "sim:x.zrt", "weof"},
                     "-f and -t take the device, not '-f': the trace is -v"},
        BadInputCase{
            "DeviceNamedTwice",
            {"-t", "sim:x.zrt", "-f", "sim:y.zrt", "weof"},
            "the device is named more than once (-f and -t both name it): the trace is -v"},
        BadInputCase{"AmbiguousPrefix",
                     {"weof", "fs", "1"},
                     "'fs' is ambiguous: it begins fsf or fsr"},
        BadInputCase{"AmbiguousPrefixNamesEveryCandidate",
                     {"weof", "e"},
                     "it begins eod, eom, eject, erase, eof or errstat"},
        BadInputCase{"NeitherOnNorOffNorADigit",
                     {"weof", "compression", "2"},
                     "'2' is neither on nor off"},
        BadInputCase{"BlockSizeOfTheDriveSuggested",
                     {"setblk", "512", "write", "exists.bin", "--block-size", "1024"},
                     "give --block-size 512 or leave it out"},
        BadInputCase{"CreateAfterAnotherCommand",
                     {"weof", "create", "--capacity", "1G"},
                     "create must come first"},
        BadInputCase{"CreateOverAnExistingImage",
                     {"create", "--capacity", "1G", "weof"},
                     "already exists"},
        BadInputCase{"UnknownScheme",
                     {"-f", "tape:0", "weof"},
                     "unknown device address 'tape:0': write sim:PATH, iscsi://"},
        BadInputCase{"MissingImage",
                     {"-f", "sim:nowhere.zrt", "weof"},
                     "no cartridge image at 'nowhere.zrt'"},
        BadInputCase{"EmulatedAddressWithoutAPath",
                     {"-f", "sim:", "weof", "tell"},
                     "'sim:' names no cartridge image: write sim:PATH, e.g. 'zrt-mt -f "
                     "sim:tape.zrt create --capacity 1G'"},
        BadInputCase{"CreateWithoutAPath",
                     {"-f", "sim:", "create", "--capacity", "1G"},
                     "'sim:' names no cartridge image"},
        BadInputCase{"WriteADirectory",
                     {"weof", "write", "."},
                     "'.' is a directory: name a file to write"},
        BadInputCase{"RetensionNotOffered",
                     {"weof", "retension"},
                     "retension: not offered: the driver has no retension request"},
        BadInputCase{"DriveBufferNotOffered",
                     {"weof", "drvbuffer", "1"},
                     "drvbuffer: not offered: the driver has no request that sets the drive's "
                     "buffered mode"},
        BadInputCase{"DensityBeyondAByte",
                     {"weof", "setdensity", "0x100"},
                     "CODE '0x100' is not a density code from 0 to 0xFF"},
        BadInputCase{"TwoBlockModes",
                     {"weof", "write", "exists.bin", "--variable", "--fixed"},
                     "--variable and --fixed ask for two block modes"},
        BadInputCase{"FixedWithoutASize",
                     {"weof", "read", "out.bin", "--fixed"},
                     "--fixed needs the size of the blocks"},
        BadInputCase{"TarRecordAndABlockSize",
                     {"weof", "write", "exists.bin", "--tar", "--block-size", "64k"},
                     "--tar writes variable blocks of 10240 bytes"},
        BadInputCase{"VariableOnAFixedDrive",
                     {"setblk", "512", "write", "exists.bin", "--variable"},
                     "the drive is set to fixed blocks of 512 bytes: write setblk 0 first"},
        BadInputCase{"PartseekWithoutAPartition",
                     {"weof", "partseek", "5"},
                     "PARTITION is required"}),
    case_name);

// A `create` that must be refused. `args` holds just what follows the command, as the test
// supplies the device and the command itself.
struct CreateCase {
    std::string name;
    std::vector<std::string> args;
    std::string message;
};

class CreateBadInput : public ToolTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateBadInput, MakesNoImage) {
    const CreateCase& c = GetParam();
    std::vector<std::string> args = {"-f", "sim:new.zrt", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun bad = run(args);
    EXPECT_EQ(bad.exit_code, kBadInput) << describe(bad);
    EXPECT_THAT(bad.err, HasSubstr(c.message));
    // The options have to be judged before the file is made, or a refused create would leave an
    // image behind that the next attempt finds in its way.
    EXPECT_FALSE(std::filesystem::exists(sandbox_.dir() / "new.zrt"));
}

// 8M is 8388608 bytes, less than the 8404992 that partition 0 alone needs. "100,100" asks for two
// partitions besides partition 0, three in total, where two are allowed. "100," ends in an empty
// size, which is an error and not ignored. Taking 60 out of a 64M cartridge fits its capacity but
// leaves partition 0 too small.
INSTANTIATE_TEST_SUITE_P(
    Options, CreateBadInput,
    ::testing::Values(CreateCase{"NoCapacity", {}, "--capacity is required"},
                      CreateCase{"CapacityBelowTheLeast", {"--capacity", "8M"}, "out of range"},
                      CreateCase{"CapacityAboveTheLimit", {"--capacity", "300G"}, "out of range"},
                      CreateCase{"TooManyPartitions",
                                 {"--capacity", "1G", "--partitions", "100,100"},
                                 "at most 2"},
                      CreateCase{"EmptyPartitionSize",
                                 {"--capacity", "1G", "--partitions", "100,"},
                                 "empty partition size"},
                      CreateCase{"PartitionBelowTheLeast",
                                 {"--capacity", "1G", "--partitions", "8"},
                                 "out of range"},
                      CreateCase{"PartitionsThatDoNotFit",
                                 {"--capacity", "1G", "--partitions", "2000"},
                                 "leaves partition 0 less than its least 8404992 bytes on a "
                                 "cartridge of 1073741824"},
                      CreateCase{"FirstPartitionBelowTheLeast",
                                 {"--capacity", "64M", "--partitions", "60"},
                                 "leaves partition 0 less than its least"}),
    case_name);

TEST_F(ToolTest, CreateMakesTheCartridgeAsAsked) {
    // The one size given makes a second partition next to partition 0, and 64M is exactly 67108864
    // bytes.
    run_ok({"-f", "sim:made.zrt", "create", "--capacity", "64M", "--partitions", "20",
            "--write-protect"});
    const ToolRun status = run_ok({"-f", "sim:made.zrt", "status"});
    EXPECT_THAT(status.out, HasSubstr("capacity          64.00 MiB (67108864 bytes)\n"));
    EXPECT_THAT(status.out, HasSubstr("partitions        2\n"));
    EXPECT_THAT(status.out, HasSubstr("write protected   yes\n"));
    // Naming a device with -f must not make the default cartridge as a side effect.
    EXPECT_FALSE(std::filesystem::exists(sandbox_.default_image()));
}

TEST_F(ToolTest, DeviceComesFromTheOptionThenTapeThenTheDefault) {
    // The two images differ in capacity so that the printed size tells which one a run has opened.
    run_ok({"-f", "sim:a.zrt", "create", "--capacity", "32M"});
    run_ok({"-f", "sim:b.zrt", "create", "--capacity", "48M"});
    sandbox_.set_tape("sim:a.zrt");
    EXPECT_THAT(run_ok({"mediaparams"}).out, HasSubstr("32.00 MiB"));
    // TAPE still names a.zrt here, so this shows the option winning over the variable.
    EXPECT_THAT(run_ok({"-f", "sim:b.zrt", "mediaparams"}).out, HasSubstr("48.00 MiB"));
    EXPECT_FALSE(std::filesystem::exists(sandbox_.default_image()));
    sandbox_.set_tape(std::nullopt);
    // With neither option nor variable the default cartridge is made at this point, and its 1.00
    // GiB matches neither of the others. The check before it makes sure that it was not made
    // earlier.
    EXPECT_THAT(run_ok({"mediaparams"}).out, HasSubstr("1.00 GiB"));
}

// mt users name their drive by its path, with -f or $TAPE. A path that names no SCSI generic or
// tape node is bad input, and the message says what it names instead; no cartridge is made.
TEST_F(ToolTest, ADevicePathThatIsNoScsiNodeIsRefusedSayingWhatItIs) {
    // A path that exists but is the wrong kind of device: the message gives its type and its
    // numbers, as well as the two kinds that would do.
    const ToolRun named = run({"-f", "/dev/null", "status"});
    EXPECT_EQ(named.exit_code, kBadInput) << describe(named);
    EXPECT_THAT(named.err, HasSubstr("/dev/null is a character device (1:3"));
    EXPECT_THAT(named.err, HasSubstr("not a SCSI generic (/dev/sgN) or tape (/dev/nstN) device"));
    // A bare name without a directory is taken as a path, not as a short name for a device in
    // /dev, and no such file exists in the sandbox. It also shows that a bad TAPE is refused and
    // not passed over in favour of the default cartridge.
    sandbox_.set_tape("nst0");
    const ToolRun from_tape = run({"rewind"});
    EXPECT_EQ(from_tape.exit_code, kBadInput) << describe(from_tape);
    EXPECT_THAT(from_tape.err, HasSubstr("cannot look at nst0: No such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(sandbox_.default_image()));
}

TEST_F(ToolTest, AFailedRequestStopsTheRunAndErrstatShowsItInTheNextRun) {
    // The cartridge is blank, so there is no filemark to find and fsf fails at the end of the
    // data. The two commands after it must not run and are listed by name.
    const ToolRun failed = run({"fsf", "1", "weof", "tell"});
    EXPECT_EQ(failed.exit_code, kRequestFailed) << describe(failed);
    EXPECT_THAT(failed.err, HasSubstr("fsf 1: TAPE_STATUS_NO_DATA_DETECTED"));
    EXPECT_THAT(failed.err, HasSubstr("Blank Check"));
    EXPECT_THAT(failed.err, HasSubstr("not run: 'weof' 'tell'"));
    // Had the weof run, the data would end at block 1. This successful run also stands between the
    // failure and the errstat below, which must still show the failure.
    EXPECT_EQ(run_ok({"eod", "tell"}).out, "At block 0 in partition 0.\n");

    const ToolRun errstat = run_ok({"errstat"});
    // The command is Space(6) with a count of 1 in bytes 2 to 4, as "fsf 1" asked. Nothing was
    // passed, so the residual is that same 1.
    EXPECT_THAT(errstat.out, HasSubstr("failed CDB        11 01 00 00 01 00 (Space(6))"));
    EXPECT_THAT(errstat.out, HasSubstr("End-of-data detected"));
    EXPECT_THAT(errstat.out, HasSubstr("residual          1\n"));
    // The third byte, 08, holds the sense key Blank Check, the one that the failed run gave in
    // words.
    EXPECT_THAT(errstat.out, HasSubstr("sense             f0 00 08"));
    // Showing the failure uses it up: a second errstat has nothing to report.
    EXPECT_THAT(run_ok({"errstat"}).out, HasSubstr("No failed command kept"));
}

// A command that passes the tool's own checks and then fails, in contrast to BadInputCase. `setup`
// runs in a process of its own, so its effect, such as an unloaded cartridge, must last into the
// next one.
struct FailedRequestCase {
    std::string name;
    std::vector<std::string> setup;  // run first, must succeed
    std::vector<std::string> args;
    std::vector<std::string> said;   // parts of the message on stderr
    // Has a default because just the early-warning case needs more data than its cartridge holds.
    std::size_t data_size = 10'000;  // of data.bin
};

class FailedRequest : public ToolTest, public ::testing::WithParamInterface<FailedRequestCase> {};

// A request the drive refuses: exit status 2, the status name and message, and the drive's
// sense in words.
TEST_P(FailedRequest, ExitsWithOneNamingTheStatusAndTheSense) {
    const FailedRequestCase& c = GetParam();
    // Written for each case, though some do not use it, so that a write cannot fail for want of a
    // file.
    sandbox_.write_file("data.bin", pattern_bytes(c.data_size, 7));
    if (!c.setup.empty()) run_ok(c.setup);
    const ToolRun failed = run(c.args);
    EXPECT_EQ(failed.exit_code, kRequestFailed) << describe(failed);
    for (const std::string& text : c.said) EXPECT_THAT(failed.err, HasSubstr(text));
}

// In the early-warning case 6000000 bytes would need 92 blocks of 65536, but the write stops after
// 80, which is 5242880 bytes; the report of what was moved must appear along with the error. The
// last case asks for two filemarks on a tape with one, and shows that the message is on stderr
// with --json too.
INSTANTIATE_TEST_SUITE_P(
    Drive, FailedRequest,
    ::testing::Values(
        FailedRequestCase{"WriteToAProtectedCartridge",
                          {"-f", "sim:ro.zrt", "create", "--capacity", "9M", "--write-protect"},
                          {"-f", "sim:ro.zrt", "write", "data.bin"},
                          {"write data.bin: TAPE_STATUS_MEDIA_WRITE_PROTECTED",
                           "Data Protect; asc/ascq 27h/00h: Write protected", "no block moved"}},
        FailedRequestCase{"MarksOnAProtectedCartridge",
                          {"-f", "sim:ro.zrt", "create", "--capacity", "9M", "--write-protect"},
                          {"-f", "sim:ro.zrt", "weof"},
                          {"weof: TAPE_STATUS_MEDIA_WRITE_PROTECTED"}},
        FailedRequestCase{"WriteThatReachesTheEarlyWarning",
                          {"-f", "sim:small.zrt", "create", "--capacity", "9M"},
                          {"-f", "sim:small.zrt", "write", "data.bin"},
                          {"write data.bin: TAPE_STATUS_END_OF_MEDIA",
                           "End-of-partition/medium detected; end of medium",
                           "wrote 5.00 MiB (5242880 bytes) in 80 blocks"},
                          6'000'000},
        FailedRequestCase{"BackPastTheBeginning",
                          {},
                          {"bsf", "1"},
                          {"bsf 1: TAPE_STATUS_BEGINNING_OF_MEDIA", "Beginning-of-partition"}},
        FailedRequestCase{"ReadWithoutACartridge",
                          {"unload"},
                          {"read", "out.bin"},
                          {"read out.bin: TAPE_STATUS_NO_MEDIA", "Medium not present"}},
        FailedRequestCase{"NopWithoutACartridge",
                          {"unload"},
                          {"nop"},
                          {"nop: TAPE_STATUS_NO_MEDIA", "Medium not present"}},
        FailedRequestCase{"DensityTheDriveDoesNotWrite",
                          {},
                          {"setdensity", "0x42"},
                          {"setdensity 0x42: the drive writes one density on a cartridge (this "
                           "one's is 0x4c) and the driver sets no other"}},
        FailedRequestCase{"FsfmPastTheLastMark",
                          {"rewind", "write", "data.bin", "weof"},
                          {"--json", "rewind", "fsfm", "2", "tell"},
                          {"fsfm 2: TAPE_STATUS_NO_DATA_DETECTED", "not run: 'tell'"}}),
    case_name);

struct BlockSizeCase {
    std::string name;
    std::vector<std::string> args;
};

// Unlike the cases in BadInput, the block size is set here by an earlier run, so it has to be
// learned from the drive and cannot be read off the command line.
class BlockSizeInFixedMode : public ToolTest,
                             public ::testing::WithParamInterface<BlockSizeCase> {};

// A --block-size that contradicts the drive's fixed block size is bad input: no block moves.
TEST_P(BlockSizeInFixedMode, IsBadInputAndMovesNothing) {
    sandbox_.write_file("data.bin", pattern_bytes(10'000, 8));
    run_ok({"setblk", "512"});
    const ToolRun bad = run(GetParam().args);
    EXPECT_EQ(bad.exit_code, kBadInput) << describe(bad);
    EXPECT_THAT(bad.err, HasSubstr("fixed blocks of 512 bytes"));
    // Block 0 shows that neither data nor a closing filemark was written.
    EXPECT_EQ(run_ok({"eod", "tell"}).out, "At block 0 in partition 0.\n");
    // The read case must be refused before its output file is opened; for the write cases this
    // holds anyway.
    EXPECT_FALSE(std::filesystem::exists(sandbox_.dir() / "data.out"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BlockSizeInFixedMode,
    ::testing::Values(
        BlockSizeCase{"WriteOfOtherBlocks", {"write", "data.bin", "--block-size", "1000"}},
        BlockSizeCase{"WriteOfVariableBlocks", {"write", "data.bin", "--block-size", "0"}},
        BlockSizeCase{"ReadOfVariableBlocks", {"read", "data.out", "--block-size", "0"}}),
    case_name);

// A mistyped address may carry a password: no message, trace or JSON shows it.
TEST_F(ToolTest, AnAddressWithCredentialsIsNeverRepeated) {
    // A made-up word that occurs nowhere else in the output, so finding it there can mean just one
    // thing.
    const std::string secret = "Hush-tool-58";
    // The addresses go wrong in different ways: a scheme in capitals, separators written as %3A
    // and %40, no @ at all, or no scheme. A filter that looked for a literal @ or for the
    // lower-case scheme would miss some of them.
    for (const std::string& address :
         {"ISCSI://zrt-user%" + secret + "@127.0.0.1/iqn.2026-12.test:tape/1",
          "iscsi://zrt-user%" + secret + "@127.0.0.1/iqn.2026-12.test:tape/1",
          "iscsi://zrt-user%3A" + secret + "%40127.0.0.1/iqn.2026-12.test:tape/1",
          "iscsi://zrt-user%3A" + secret + "/iqn.2026-12.test:tape/1",
          "zrt-user%" + secret + "@127.0.0.1"}) {
        // Two command lines, because they reach the address by different paths: one with the
        // fullest trace and JSON, the other through create, which takes emulated cartridges alone.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-vvv", "--json", "-f", address, "status"},
              std::vector<std::string>{"-f", address, "create", "--capacity", "9M"}}) {
            const ToolRun refused = run(args);
            // Checks just that the run did not succeed, since the check that refuses an address
            // depends on its form and on the command.
            EXPECT_NE(refused.exit_code, kDone) << describe(refused);
            // Both streams are joined, so the word may appear in neither the message, the trace
            // nor the JSON document.
            EXPECT_THAT(refused.out + refused.err, Not(HasSubstr(secret))) << describe(refused);
            // One of these wordings must be present, so that an empty or unrelated error does not
            // pass merely because it does not contain the word.
            EXPECT_THAT(refused.err,
                        AnyOf(HasSubstr("may carry a password"), HasSubstr("may hold a password"),
                              HasSubstr("user information removed"),
                              HasSubstr("must not carry credentials"),
                              HasSubstr("only emulated cartridges")))
                << describe(refused);
        }
    }
    const ToolRun unknown = run({"-f", "ISCSI://zrt-user%" + secret + "@host/iqn/1", "status"});
    EXPECT_EQ(unknown.exit_code, kBadInput) << describe(unknown);
    // The address is still shown, with its user information taken out.
    EXPECT_THAT(unknown.err, HasSubstr("unknown device address 'ISCSI://(user information "
                                       "removed)@host/iqn/1'"));

    // An image is a file name, shown whole whatever it holds.
    run_ok({"-f", "sim:at@home.zrt", "create", "--capacity", "9M"});
    const nlohmann::json status =
        nlohmann::json::parse(run_ok({"--json", "-f", "sim:at@home.zrt", "status"}).out);
    // The @ in a file name must not be taken for the end of user information, or the address shown
    // would no longer name the image.
    EXPECT_EQ(status["device"], "sim:at@home.zrt");
}

TEST_F(ToolTest, JsonIsOneDocumentOfTheResults) {
    // Three commands, so three results in the same order. The "2" is the argument of weof and does
    // not count as a command.
    const ToolRun ok = run_ok({"--json", "status", "tell", "weof", "2"});
    const nlohmann::json doc = nlohmann::json::parse(ok.out);
    EXPECT_TRUE(doc["ok"].get<bool>());
    // ASSERT, because the document is const: nlohmann's const operator[] does not create missing
    // entries, and reading one that is absent is undefined.
    ASSERT_EQ(doc["results"].size(), 3U);
    // A reference into `doc`, so it stays valid just as long as `doc` does.
    const nlohmann::json& status = doc["results"][0]["result"];
    EXPECT_EQ(status["drive"]["vendor"], "KAVRO");
    // 1 shifted left by 30 is 1073741824 bytes, the 1 GiB of a default cartridge. The block size
    // of 0 in the next check means variable blocks.
    EXPECT_EQ(status["media_parameters"]["capacity"], 1ULL << 30);
    EXPECT_EQ(status["media_parameters"]["block_size"], 0);
    EXPECT_TRUE(status["loaded"].get<bool>());
    EXPECT_EQ(status["media_types"]["media"][0]["media_type"], 83);
    EXPECT_EQ(status["density_code"], 0x4c);
    EXPECT_EQ(status["file_number"], 0);
    EXPECT_EQ(status["general_status"], nlohmann::json::parse(R"(["BOT", "ONLINE"])"));
    EXPECT_THAT(status["drive_parameters"]["features"].dump(),
                HasSubstr("TAPE_DRIVE_WRITE_MARK_IMMED"));
    EXPECT_EQ(doc["results"][1]["result"]["block"], 0);
    EXPECT_EQ(doc["results"][2]["result"]["marks"], 2);
    // The marks were the user's own, and no data was left open, so the run had none to add.
    EXPECT_FALSE(doc.contains("filemarks_added"));

    sandbox_.write_file("data.bin", pattern_bytes(1000, 10));
    const nlohmann::json written =
        nlohmann::json::parse(run_ok({"--json", "write", "data.bin"}).out);
    EXPECT_EQ(written["results"][0]["result"]["bytes"], 1000);
    EXPECT_EQ(written["results"][0]["result"]["mode"], "variable");
    // The write was left without a mark, so one is added when the run ends. It belongs to no
    // command and is therefore reported on the document and not in a result.
    EXPECT_EQ(written["filemarks_added"], 1);

    // The failed command is listed too, after those done, with why it failed.
    const ToolRun failed = run({"--json", "rewind", "fsr", "5", "tell"});
    // Spacing over five records fails at once, as the tape begins with the two filemarks written
    // above.
    EXPECT_EQ(failed.exit_code, kRequestFailed);
    const nlohmann::json failure = nlohmann::json::parse(failed.out);
    EXPECT_FALSE(failure["ok"].get<bool>());
    // rewind and the failed fsr are listed; tell was not started and appears in "not_run" instead.
    ASSERT_EQ(failure["results"].size(), 2U) << failed.out;
    EXPECT_TRUE(failure["results"][0]["ok"].get<bool>());
    EXPECT_EQ(failure["results"][1]["command"], "fsr 5");
    EXPECT_FALSE(failure["results"][1]["ok"].get<bool>());
    EXPECT_EQ(failure["results"][1]["error"]["exit_status"], kRequestFailed);
    EXPECT_THAT(failure["results"][1]["error"]["message"].get<std::string>(),
                HasSubstr("TAPE_STATUS_"));
    // The failure is repeated at the top of the document, with the command's name in its message,
    // so a script can find it without going through the results.
    EXPECT_EQ(failure["error"]["exit_status"], kRequestFailed);
    EXPECT_THAT(failure["error"]["message"].get<std::string>(), HasSubstr("fsr 5: TAPE_STATUS_"));
    EXPECT_EQ(failure["not_run"], nlohmann::json::array({"tell"}));
}

// A transfer whose file is the cartridge image of the very device it uses. Reading into it would
// overwrite the tape being read, and writing from it would read a file that grows.
struct SelfTransferCase {
    std::string name;
    std::vector<std::string> args;  // run on sim:t.zrt, which holds one tape file
    // Set where the image comes in as an open standard input, so there is no file name to compare.
    bool image_on_stdin = false;
};

class SelfTransfer : public ToolTest, public ::testing::WithParamInterface<SelfTransferCase> {};

// The cartridge image itself, under any name, is never the file a transfer reads into or
// writes from: refused before anything is sent, and the image is left as it was.
TEST_P(SelfTransfer, IsRefusedAndTouchesNothing) {
    const std::filesystem::path dir = sandbox_.dir();
    run_ok({"-f", "sim:t.zrt", "create", "--capacity", "9M"});
    sandbox_.write_file("data.bin", pattern_bytes(300'000, 7));
    // Five blocks and the filemark added at the end of the run, which leaves the tape at block 6.
    run_ok({"-f", "sim:t.zrt", "write", "data.bin"});
    // Two more names for the image. The symbolic link can be resolved to the same path, but a hard
    // link is an equal name for the same file, so comparing paths would not reveal it.
    std::filesystem::create_symlink("t.zrt", dir / "link.zrt");
    std::filesystem::create_hard_link(dir / "t.zrt", dir / "hard.zrt");
    // Taken after the links are made and right before the run being tested, so a difference later
    // on can come from that run alone.
    const std::string before = sandbox_.read_file("t.zrt");
    std::vector<std::string> args = {"-f", "sim:t.zrt"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ToolRun refused =
        sandbox_.run(args, GetParam().image_on_stdin ? std::optional(dir / "t.zrt") : std::nullopt);
    EXPECT_EQ(refused.exit_code, kBadInput) << describe(refused);
    EXPECT_THAT(refused.err, HasSubstr("is the cartridge image of sim:t.zrt itself"));
    // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print both images in full
    // when they differ.
    EXPECT_TRUE(sandbox_.read_file("t.zrt") == before) << "the image changed";
    // Still 6, so the rewind in front of the read did not run either.
    EXPECT_EQ(run_ok({"-f", "sim:t.zrt", "tell"}).out, "At block 6 in partition 0.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Names, SelfTransfer,
    ::testing::Values(SelfTransferCase{"ReadIntoIt", {"rewind", "read", "t.zrt"}},
                      SelfTransferCase{"ReadThroughALink", {"rewind", "read", "link.zrt"}},
                      SelfTransferCase{"ReadThroughAHardLink", {"rewind", "read", "hard.zrt"}},
                      SelfTransferCase{"WriteIt", {"write", "t.zrt"}},
                      SelfTransferCase{"WriteThroughALink", {"write", "./link.zrt"}},
                      SelfTransferCase{"WriteFromStandardInput", {"write", "-"}, true}),
    case_name);

// `shown` and `hidden` are parts of stderr that must and must not be there. A level is pinned down
// by both: what it adds, and what is left to the next one.
struct TraceCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

class Trace : public ToolTest, public ::testing::WithParamInterface<TraceCase> {};

// The first run after the cartridge is made meets the power-on unit attention, taken by one
// status request before the commands.
TEST_P(Trace, ShowsWhatTheLevelPromises) {
    const TraceCase& c = GetParam();
    // Has to be the first run of the sandbox. An earlier one would take the unit attention, and
    // the lines about it would be missing here.
    const ToolRun traced = run_ok(c.args);
    for (const std::string& text : c.shown) EXPECT_THAT(traced.err, HasSubstr(text));
    for (const std::string& text : c.hidden) EXPECT_THAT(traced.err, Not(HasSubstr(text)));
}

// -v shows commands and outcomes, a second one adds the sense bytes, a third the data; "-v
// --trace" counts as two. The 01 in the Locate command comes from --immediate. In the last case 1k
// is 1024, hex 400, seen as "00 04 00" at the end of the data sent by Mode select.
INSTANTIATE_TEST_SUITE_P(
    Levels, Trace,
    ::testing::Values(
        TraceCase{"None", {"rewind"}, {}, {"cdb:"}},
        TraceCase{"CommandsAndOutcomes",
                  {"-v", "rewind", "seek", "0", "--immediate"},
                  {"Inquiry cdb: 12 00 00 00 ", "Test Unit Ready cdb: 00 00 00 00 00 00",
                   "Unit Attention; asc/ascq 29h/00h: Power on, reset, or bus device reset",
                   "TAPE_STATUS_BUS_RESET taken as the drive's state report",
                   "Rewind cdb: 01 00 00 00 00 00 (no data, 250 s)",
                   "Locate(10) cdb: 2b 01 00 00 00 00 00 00 00 00", "-> Good"},
                  {"sense: ", "data out:"}},
        TraceCase{"WithSenseBytes", {"-v", "--trace", "rewind"}, {"sense: 70 00 06"}, {"data in:"}},
        TraceCase{"WithDataBytes",
                  {"-vvv", "setblk", "1k", "tell"},
                  {"Mode select(6) cdb: 15 00 00 00 0c 00",
                   "data out:\n      00 00 10 08 7f 00 00 00  00 00 04 00",
                   "Read position cdb: 34 00 00 00 00 00 00 00 00 00", "data in:\n      "},
                  {}}),
    case_name);

TEST_F(ToolTest, HelpIsShownForTheToolAndForEachCommand) {
    const ToolRun overview = run_ok({"--help"});
    // The overview stands alone: commands with their options, devices, numbers, exit status.
    for (const char* command :
         {"status", "fsf [COUNT]", "seek BLOCK [PARTITION]", "eod, eom", "unload, offline, eject",
          "weof, eof", "mkpartition [SIZE]", "write [FILE] [--block-size SIZE]",
          "rewind to the beginning of partition 0", "errstat", "Devices: sim:PATH",
          "-f,-t,--device", "-v,--verbose,--trace", "-V,--version", "Numbers:",
          "Exit status: 0 done, 1 bad input (nothing was sent), 2 a failed operation"}) {
        // The loop looks for the command lines as the help prints them, with their arguments and
        // joined aliases, so a renamed argument has to be changed here as well.
        EXPECT_THAT(overview.out, HasSubstr(command));
    }
    EXPECT_THAT(overview.out, Not(HasSubstr("README")));
    const ToolRun erase = run_ok({"erase", "--help"});
    EXPECT_THAT(erase.out, HasSubstr("--long"));
    EXPECT_THAT(erase.out, HasSubstr("--immediate"));
    // A command's help is shown under the name it was asked by.
    EXPECT_THAT(run_ok({"eom", "--help"}).out, HasSubstr("Usage: zrt-mt eom"));
    // A prefix is shown under the full name it stands for, whereas eom above is a name in its own
    // right and is kept as typed, not replaced by eod.
    EXPECT_THAT(run_ok({"rew", "--help"}).out, HasSubstr("Usage: zrt-mt rewind"));
    // The commit is named when the build's source is a git checkout (tests/install checks it).
    EXPECT_THAT(
        run_ok({"-V"}).out,
        ::testing::MatchesRegex("zrt-mt [0-9]+\\.[0-9]+\\.[0-9]+"
                                "( \\(commit [0-9a-f]+(, with uncommitted changes)?\\))?\n"));
    EXPECT_EQ(run_ok({"--version"}).out, run_ok({"-V"}).out);
    // After help and version alone there is still no default cartridge, so these runs do not open
    // the drive.
    EXPECT_FALSE(std::filesystem::exists(sandbox_.default_image()));
}

// What a habitual mt user types: the device by -f or -t, unique prefixes, mt's spellings of
// arguments.
TEST_F(ToolTest, MtHabitsWork) {
    run_ok({"-f", "sim:other.zrt", "create", "--capacity", "32M"});
    // "stat" is a prefix that just one command begins with, and -t names the device as -f does.
    EXPECT_THAT(run_ok({"-t", "sim:other.zrt", "stat"}).out,
                HasSubstr("capacity          32.00 MiB"));
    // A prefix in an argument's place is the argument: here a file named "st".
    sandbox_.write_file("st", pattern_bytes(100, 3));
    // "wr" expects a file, so the "st" after it is that file, although it could be read as the
    // start of status. Counts with a plus sign are accepted too.
    run_ok({"rew", "wr", "st", "weof", "rew", "fsf", "+1", "tell"});
    // Needs the rewind in front, as the run before has left the tape past the filemark.
    EXPECT_EQ(run_ok({"rew", "fsr", "+1", "tell"}).out, "At block 1 in partition 0.\n");
    // 1 and 0 stand for on and off here, and the two runs of drvparams check that they are
    // understood that way round.
    run_ok({"compression", "1", "setm", "1"});
    EXPECT_THAT(run_ok({"drvp"}).out, HasSubstr("compression       on\n"));
    run_ok({"compression", "0"});
    EXPECT_THAT(run_ok({"drvparams"}).out, HasSubstr("compression       off\n"));
}

// `told` is the whole standard output of the run, so cases with two tells list both lines.
struct MtStCase {
    std::string name;
    std::vector<std::string> args;
    std::string told;  // what the tells of the run print
};

class MtStCommand : public ToolTest, public ::testing::WithParamInterface<MtStCase> {};

// mt-st's commands end where mt-st's end, on a tape of three files: blocks 0, 2 and 4 with
// their filemarks at 1, 3 and 5.
TEST_P(MtStCommand, LeavesTheTapeWhereMtStLeavesIt) {
    for (const char* name : {"a", "b", "c"}) sandbox_.write_file(name, pattern_bytes(900, 5));
    // The extra partition is there for the setpartition cases, and mkpartition has to come first
    // as it erases the tape. Each 900-byte file is one block, so this run ends at block 6, where
    // the case's own run starts.
    run_ok({"mkpartition", "10", "write", "a", "weof", "write", "b", "weof", "write", "c", "weof"});
    const ToolRun ran = run_ok(GetParam().args);
    EXPECT_EQ(ran.out, GetParam().told) << describe(ran);
}

// fsfm 2 passes the marks at 1 and 3 to block 4 and steps back over the last, ending at 3. bsfm 2
// goes back from 6 over the marks at 5 and 3, then forward over the last, ending at 4. asf 2
// rewinds and passes two marks, ending at 4 wherever it started. In the density case 76 is 0x4c in
// decimal, and 0 stands for the default.
INSTANTIATE_TEST_SUITE_P(
    Commands, MtStCommand,
    ::testing::Values(
        MtStCase{"AsfCountsFilesFromTheBeginning",
                 {"eod", "asf", "2", "tell"},
                 "At block 4 in partition 0.\n"},
        MtStCase{"AsfZeroRewinds", {"eod", "asf", "0", "tell"}, "At block 0 in partition 0.\n"},
        MtStCase{"FsfmEndsBeforeTheLastMarkPassed",
                 {"rewind", "fsfm", "2", "tell"},
                 "At block 3 in partition 0.\n"},
        MtStCase{"BsfmEndsPastTheLastMarkPassed",
                 {"eod", "bsfm", "2", "tell"},
                 "At block 4 in partition 0.\n"},
        MtStCase{"NoMarkNoMove",
                 {"rewind", "fsr", "1", "fsfm", "0", "bsfm", "0", "tell"},
                 "At block 1 in partition 0.\n"},
        MtStCase{"SetpartitionGoesToThePartitionsBeginning",
                 {"setpartition", "1", "tell", "eod", "setpartition", "0", "tell"},
                 "At block 0 in partition 1.\nAt block 0 in partition 0.\n"},
        MtStCase{"PartseekLocatesABlockInAPartition",
                 {"partseek", "2", "0", "tell"},
                 "At block 2 in partition 0.\n"},
        MtStCase{"RewofflUnloads", {"rewoffl", "load", "tell"}, "At block 0 in partition 0.\n"},
        MtStCase{"NopAsksOnly", {"eod", "nop", "tell"}, "At block 6 in partition 0.\n"},
        MtStCase{"SetdensityTakesTheDrivesOwn",
                 {"setdensity", "0x4c", "setdensity", "76", "setdensity", "0", "tell"},
                 "At block 6 in partition 0.\n"},
        MtStCase{"DensitiesNameTheDefaultAndTheCartridges",
                 {"densities"},
                 "density 0x00      the drive's default: the loaded cartridge's own\n"
                 "density 0x4c      the loaded cartridge's, the one density the drive writes "
                 "on it\n"},
        MtStCase{"NewCommandsByPrefix",
                 {"as", "1", "tell", "setp", "1", "tell"},
                 "At block 2 in partition 0.\nAt block 0 in partition 1.\n"}),
    case_name);

// Each step of fsfm is shown as fsfm: one result, as mt-st runs one command.
TEST_F(ToolTest, ACommandOfTwoStepsIsOneResult) {
    sandbox_.write_file("a", pattern_bytes(900, 5));
    run_ok({"write", "a", "weof", "write", "a", "weof"});
    const nlohmann::json document =
        nlohmann::json::parse(run_ok({"--json", "rewind", "fsfm", "1", "asf", "1"}).out);
    // Three results for three commands, though fsfm and asf each need more than one move of the
    // tape.
    ASSERT_EQ(document["results"].size(), 3u) << document.dump();
    EXPECT_EQ(document["results"][1]["command"], "fsfm 1");
    EXPECT_EQ(document["results"][2]["command"], "asf 1");
}

// `prefix` is the shortened word as typed, `command` the full name it should lead to.
struct PrefixCase {
    std::string name;
    std::string prefix;
    std::string command;  // what it names, as its help shows
};

class Prefix : public ToolTest, public ::testing::WithParamInterface<PrefixCase> {};

// The later commands are named by the prefixes no earlier command begins (prefix_test checks
// that the earlier ones keep theirs).
TEST_P(Prefix, NamesALaterCommand) {
    // Asking for help shows which command a prefix names without running it. The space after the
    // name in the expected text keeps it from matching the beginning of a longer command.
    EXPECT_THAT(run_ok({GetParam().prefix, "--help"}).out,
                HasSubstr("Usage: zrt-mt " + GetParam().command + " "));
}

// Each prefix here depends on the whole set of commands: a new command that begins with the same
// letters would make one ambiguous or take it over, and fail its case.
INSTANTIATE_TEST_SUITE_P(Words, Prefix,
                         ::testing::Values(PrefixCase{"NIsNop", "n", "nop"},
                                           PrefixCase{"AsIsAsf", "as", "asf"},
                                           PrefixCase{"DeIsDensities", "de", "densities"},
                                           PrefixCase{"DrvbIsDrvbuffer", "drvb", "drvbuffer"},
                                           PrefixCase{"SetpIsSetpartition", "setp", "setpartition"},
                                           PrefixCase{"SetdIsSetdensity", "setd", "setdensity"},
                                           PrefixCase{"RewoIsRewoffl", "rewo", "rewoffl"},
                                           PrefixCase{"PIsPartseek", "p", "partseek"},
                                           PrefixCase{"RetIsRetension", "ret", "retension"}),
                         case_name);

// NEW written as the device is written names the same image.
TEST_F(ToolTest, RepairTakesTheNewImageAsTheDeviceIsWritten) {
    // Makes the default cartridge, so that repair has an image to copy from.
    run_ok({"status"});
    const std::string made = (sandbox_.dir() / "copy.zrt").string();
    // The answer names the plain path, which shows that "sim:" was taken as the scheme and did not
    // become part of the file's name.
    EXPECT_THAT(run_ok({"repair", "sim:" + made}).out, HasSubstr("copied to " + made));
    EXPECT_TRUE(std::filesystem::exists(made));
}

// The drive rewinds to the beginning of partition 0, whichever partition it is in.
TEST_F(ToolTest, RewindGoesToTheBeginningOfPartitionZero) {
    // The seek puts the tape in partition 1 first, and the tell between the moves proves it was
    // there; without it, a rewind that did nothing would pass as well.
    EXPECT_EQ(run_ok({"mkpartition", "10", "seek", "0", "1", "tell", "rewind", "tell"}).out,
              "At block 0 in partition 1.\nAt block 0 in partition 0.\n");
}

// The largest image is 16 KiB short of 256 GiB: 256G is taken as the largest, and said so.
TEST_F(ToolTest, CreateRoundsTheCapacityDownAndSaysSo) {
    // 256G is 274877906944 bytes, and taking off 16384 gives 274877890560. Both print as 256.00
    // GiB, so the message needs the byte counts to show that there is a difference.
    const ToolRun made = run_ok({"-f", "sim:big.zrt", "create", "--capacity", "256G"});
    EXPECT_THAT(made.err, HasSubstr("the capacity is 256.00 GiB (274877890560 bytes), rounded "
                                    "down from 274877906944 bytes"));
    EXPECT_THAT(run_ok({"-f", "sim:big.zrt", "mediaparams"}).out,
                HasSubstr("capacity          256.00 GiB (274877890560 bytes)\n"));
    // A size that can be used as it is must bring no remark about rounding.
    const ToolRun even = run_ok({"-f", "sim:even.zrt", "create", "--capacity", "16M"});
    EXPECT_THAT(even.err, Not(HasSubstr("rounded")));
}

// Gives the moves and what status should say afterwards, once as text and once as JSON.
struct FileStateCase {
    std::string name;
    std::vector<std::string> moves;
    std::string shown;  // file number, block number and general status lines of status
    // A null here means that the number is unknown, for which the text report prints "unknown".
    nlohmann::json file_number;
    nlohmann::json block_number;
    std::vector<std::string> earlier = {};  // a run before, whose moves the run above goes on from
};

class FileState : public ToolTest, public ::testing::WithParamInterface<FileStateCase> {};

// status reads as mt's: the file and block numbers where this run can know them, and the
// general status flags from what the drive reports.
TEST_P(FileState, StatusShowsTheFileAndBlockNumbersAndFlags) {
    const FileStateCase& c = GetParam();
    sandbox_.write_file("a.bin", pattern_bytes(3 * 65536, 5));
    // The tape holds blocks 0 to 2, a filemark at 3, blocks 4 to 6, a filemark at 7, and ends at
    // 8. The block numbers expected below count from the start of the file, not of the tape.
    run_ok({"write", "a.bin", "weof", "write", "a.bin", "weof"});
    std::vector<std::string> args = c.moves;
    // status goes into the same run as the moves, so it can use what the run has counted so far.
    // With empty `moves` it runs alone and depends on what the earlier run has left.
    args.emplace_back("status");
    if (!c.earlier.empty()) run_ok(c.earlier);
    const ToolRun status = run_ok(args);
    EXPECT_THAT(status.out, HasSubstr(c.shown));
    // --json is a global option, so it goes in front of the first command.
    args.insert(args.begin(), "--json");
    // The earlier run is repeated because the status run has moved the tape. In
    // WithinAFileInTheLastRun, "fsr 1" goes from block 2 of the file to block 3; a second one from
    // there would meet the filemark and fail.
    if (!c.earlier.empty()) run_ok(c.earlier);
    // The result of status is the last in the list, however many moves precede it. It is copied
    // out before the parsed temporary document is gone.
    const nlohmann::json result =
        nlohmann::json::parse(run_ok(args).out)["results"].back()["result"];
    EXPECT_EQ(result["file_number"], c.file_number);
    EXPECT_EQ(result["block_number"], c.block_number);
}

// Spacing to the end of the data passes filemarks that are not counted, so both numbers become
// unknown and stay so in the next run. WritingAFile shows block 3 of file 2 while the file is
// still open, before its closing filemark moves the tape on to file 3.
INSTANTIATE_TEST_SUITE_P(
    Moves, FileState,
    ::testing::Values(
        FileStateCase{"AtTheBeginning",
                      {"rewind"},
                      "file number       0\nblock number      0\ngeneral status    BOT ONLINE\n",
                      0,
                      0},
        FileStateCase{"PastAFilemark",
                      {"rewind", "fsf", "1"},
                      "file number       1\nblock number      0\ngeneral status    EOF ONLINE\n",
                      1,
                      0},
        FileStateCase{"WithinAFile",
                      {"rewind", "fsf", "1", "fsr", "2"},
                      "file number       1\nblock number      2\ngeneral status    ONLINE\n",
                      1,
                      2},
        FileStateCase{"AfterReadingAFile",
                      {"rewind", "read", "out.bin"},
                      "file number       1\nblock number      0\n",
                      1,
                      0},
        FileStateCase{"AtTheEndOfData",
                      {"rewind", "eod"},
                      "file number       unknown\nblock number      unknown\ngeneral status    "
                      "EOD ONLINE\n",
                      nullptr,
                      nullptr},
        FileStateCase{"WritingAFile",
                      {"rewind", "fsf", "2", "write", "a.bin"},
                      "file number       2\nblock number      3\ngeneral status    EOD ONLINE\n",
                      2,
                      3},
        // Kept in the position record while the drive stands where the last run left it.
        FileStateCase{"PastAFilemarkInTheLastRun",
                      {},
                      "file number       1\nblock number      0\ngeneral status    EOF ONLINE\n",
                      1,
                      0,
                      {"rewind", "fsf", "1"}},
        FileStateCase{"WithinAFileInTheLastRun",
                      {"fsr", "1"},
                      "file number       1\nblock number      3\ngeneral status    ONLINE\n",
                      1,
                      3,
                      {"rewind", "fsf", "1", "fsr", "2"}},
        FileStateCase{"UnknownInTheLastRun",
                      {},
                      "file number       unknown\nblock number      unknown\ngeneral status    "
                      "ONLINE\n",
                      nullptr,
                      nullptr,
                      {"rewind", "eod"}}),
    case_name);

TEST_F(ToolTest, StatusFlagsShowProtectionAndAnEmptyDrive) {
    run_ok({"-f", "sim:ro.zrt", "create", "--capacity", "9M", "--write-protect"});
    // The flags are compared as one line up to its end, so an extra flag or another order fails
    // the test.
    EXPECT_THAT(run_ok({"-f", "sim:ro.zrt", "status"}).out,
                HasSubstr("general status    BOT WR_PROT ONLINE\n"));
    // A protected cartridge is never called read-write.
    const std::string types = run_ok({"-f", "sim:ro.zrt", "mediatypes"}).out;
    EXPECT_THAT(types, HasSubstr("write-protected, mounted, block size variable"));
    EXPECT_THAT(types, Not(HasSubstr("read-write")));
    // Uses the default cartridge, not the protected one. An empty drive shows DR_OPEN by itself,
    // without ONLINE.
    EXPECT_THAT(run_ok({"unload", "status"}).out, HasSubstr("general status    DR_OPEN\n"));
}

// Partitioning erases the tape, so the file being written ends without a filemark on it.
TEST_F(ToolTest, PartitioningEndsAnOpenTapeFileWithoutAMark) {
    sandbox_.write_file("a.bin", pattern_bytes(1000, 7));
    // The write leaves its file open and mkpartition comes next, in the same run, so this is the
    // point where a closing filemark might be written.
    const ToolRun made = run_ok({"--json", "write", "a.bin", "mkpartition", "10", "tell"});
    const nlohmann::json document = nlohmann::json::parse(made.out);
    // Neither the JSON nor stderr may claim a filemark, and the run below checks the tape itself:
    // with no mark in partition 0, spacing over one must fail.
    EXPECT_FALSE(document.contains("filemarks_added")) << made.err;
    EXPECT_THAT(made.err, Not(HasSubstr("wrote a filemark")));
    EXPECT_EQ(run({"rewind", "fsf", "1"}).exit_code, kRequestFailed)
        << "a filemark was written on the new partitions";
}

}  // namespace
}  // namespace zrt::mt::test
