// zrt-mt writing and reading on the emulated drive, with one fault injected at the Nth step of
// the run for every N in turn, until a run takes fewer steps than N: a SCSI command that times
// out (done or not), a drive that goes away, a command not sent, CHECK CONDITION of each kind
// of sense (in both sense formats), and each write, sync, rename or truncate of the cartridge
// image and of the tools' state files failing. After each run: what the run acknowledged reads
// back, what its report says was moved is what the tape holds and where the tape stands is
// where it said, and the next run recovers.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/faulty_transport.h"
#include "tests/support/io_faults.h"
#include "tests/mt/run_tool.h"

namespace zrt::mt::test {
namespace {

using zrt::test::IoFault;
using zrt::test::IoOperation;
using Variables = std::map<std::string, std::string>;

// A fault of one kind, at step N of a run.
struct FaultFamily {
    std::string name;
    // The variables that inject it at step `n` of a run in the sandbox `home`: its
    // cartridges, its state files and its outputs are in "cartridges", "state" and "out".
    std::function<Variables(std::uint64_t n, const std::filesystem::path& home)> at;
};

void PrintTo(const FaultFamily& family, std::ostream* out) { *out << family.name; }

FaultFamily command_family(const zrt::test::NamedCommandFault& fault) {
    return {fault.name, [fault](std::uint64_t n, const std::filesystem::path&) {
                return Variables{{"ZRT_FAULT_COMMAND", zrt::test::fault_text(fault.at(n))}};
            }};
}

enum class Files : std::uint8_t { Cartridges, State, Output };

// "Write", "Sync", ... for a test's name.
std::string name_of(IoOperation operation) {
    std::string name = zrt::test::operation_name(operation);
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

FaultFamily io_family(std::string name, IoOperation operation, Files files, int error = EIO,
                      bool persistent = false) {
    return {std::move(name), [=](std::uint64_t n, const std::filesystem::path& home) {
                const std::filesystem::path under = files == Files::Cartridges ? home / "cartridges"
                                                    : files == Files::State    ? home / "state"
                                                                               : home / "out";
                const IoFault fault{operation, n, error, persistent, under.string()};
                return Variables{{"ZRT_FAULT_IO", zrt::test::fault_text(fault)}};
            }};
}

std::vector<FaultFamily> command_families() {
    std::vector<FaultFamily> all;
    for (const auto& fault : zrt::test::drive_and_path_faults()) {
        all.push_back(command_family(fault));
    }
    return all;
}

// The calls a scenario makes on the files of a kind, each failing in turn, and a disk that
// fills up under them.
std::vector<FaultFamily> call_families(const std::string& files_name, Files files,
                                       std::vector<IoOperation> calls, bool disk_full) {
    std::vector<FaultFamily> all;
    for (const IoOperation operation : calls) {
        all.push_back(io_family(files_name + name_of(operation), operation, files));
    }
    if (disk_full) {
        all.push_back(io_family(files_name + "DiskFull", IoOperation::Write, files, ENOSPC, true));
    }
    return all;
}

std::vector<FaultFamily> image_families(std::vector<IoOperation> calls) {
    return call_families("Image", Files::Cartridges, std::move(calls), true);
}

// The position record and errstat's record: written to a new file, synced, renamed.
std::vector<FaultFamily> state_families() {
    return call_families("StateFile", Files::State,
                         {IoOperation::Write, IoOperation::Sync, IoOperation::Rename}, false);
}

// The output file of a read: written, synced, put in place.
std::vector<FaultFamily> output_families() {
    return call_families("Output", Files::Output,
                         {IoOperation::Write, IoOperation::Sync, IoOperation::Rename}, true);
}

template <typename... Lists>
std::vector<FaultFamily> joined(std::vector<FaultFamily> first, const Lists&... more) {
    (first.insert(first.end(), more.begin(), more.end()), ...);
    return first;
}

std::vector<std::smatch> matches(const std::string& text, const std::regex& pattern) {
    std::vector<std::smatch> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        found.push_back(*it);
    }
    return found;
}

// What a run's report says: the transfers it completed, and the one that failed.
struct TransferReport {
    std::vector<std::uint64_t> completed;  // bytes, in order
    bool failed = false;
    std::size_t failed_index = 0;               // which transfer of the run failed
    std::optional<std::uint64_t> failed_bytes;  // moved before the failure, when definite
    std::optional<std::uint64_t> block;         // "the tape is now at block K"
};

constexpr auto kLines = std::regex::ECMAScript | std::regex::multiline;

TransferReport transfer_report(const std::string& err, const std::string& verb) {
    TransferReport report;
    const std::regex completed(
        "^zrt-mt: " + verb + R"( [^(]*\((\d+) bytes\) in \d+ blocks)" + R"([^\n]*$)", kLines);
    for (const std::smatch& line : matches(err, completed)) {
        if (line.str(0).find("before that") == std::string::npos) {
            report.completed.push_back(std::stoull(line.str(1)));
        }
    }
    // "write A: ..." or "read out/a0: ...": the transfer that failed.
    const std::regex failed(std::string("^zrt-mt: ") + (verb == "wrote" ? "write" : "read") +
                                R"( \S+: [^\n]*$)",
                            kLines);
    for (const std::smatch& line : matches(err, failed)) {
        report.failed = true;
        report.failed_index = report.completed.size();
        const std::string text = line.str(0);
        const bool doubt = text.find("check the tape") != std::string::npos ||
                           text.find("could not be asked") != std::string::npos;
        std::smatch bytes;
        if (std::regex_search(
                text, bytes,
                std::regex(R"(; \w+ [^;(]*\((\d+) bytes\) in \d+ blocks [^;]*before that)"))) {
            if (!doubt) report.failed_bytes = std::stoull(bytes.str(1));
        } else if (text.find("no block moved") != std::string::npos && !doubt) {
            report.failed_bytes = 0;
        }
    }
    std::smatch at;
    if (std::regex_search(err, at,
                          std::regex(R"(the tape is now at block (\d+) of partition 0)"))) {
        report.block = std::stoull(at.str(1));
    }
    return report;
}

// Whether `part` is the first bytes of `whole`.
bool starts(const std::string& whole, const std::string& part) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

class FaultSweep : public ::testing::TestWithParam<FaultFamily> {
protected:
    void SetUp() override {
        cartridges_ = sandbox_.dir() / "cartridges";
        std::filesystem::create_directories(cartridges_);
        std::filesystem::create_directories(sandbox_.dir() / "out");
        device_ = "sim:" + (cartridges_ / "t.zrt").string();
        sandbox_.write_file("A", a_);
        sandbox_.write_file("B", b_);
        sandbox_.write_file("C", c_);
    }

    ToolRun run(std::vector<std::string> args, const Variables& variables = {}) const {
        args.insert(args.begin(), {"-f", device_});
        return sandbox_.run(args, std::nullopt, variables);
    }

    // The cartridges and the tools' state as they are now, put back before each faulted run.
    void keep_starting_point() const {
        std::filesystem::create_directories(kept() / "state");
        std::filesystem::copy(cartridges_, kept() / "cartridges");
        if (std::filesystem::exists(state())) {
            std::filesystem::copy(state(), kept() / "state",
                                  std::filesystem::copy_options::recursive);
        }
    }
    void restore_starting_point() const {
        std::filesystem::remove_all(cartridges_);
        std::filesystem::remove_all(state());
        std::filesystem::remove_all(sandbox_.dir() / "out");
        std::filesystem::create_directories(sandbox_.dir() / "out");
        std::filesystem::copy(kept() / "cartridges", cartridges_);
        std::filesystem::copy(kept() / "state", state(), std::filesystem::copy_options::recursive);
    }
    std::filesystem::path kept() const { return sandbox_.dir() / "kept"; }
    void write_two_files() const {
        ASSERT_EQ(run({"create", "--capacity", "16M"}).exit_code, kDone);
        ASSERT_EQ(run({"rewind", "write", "A", "weof", "1", "write", "B"}).exit_code, kDone);
    }
    std::filesystem::path state() const { return sandbox_.dir() / "state"; }

    struct Faulted {
        ToolRun run;
        bool fired = false;
    };
    Faulted faulted(const std::vector<std::string>& args, std::uint64_t n) const {
        Variables variables = GetParam().at(n, sandbox_.dir());
        const std::filesystem::path tally = sandbox_.dir() / "tally";
        std::filesystem::remove(tally);
        variables["ZRT_FAULT_TALLY"] = tally.string();
        Faulted result{run(args, variables)};
        std::ifstream in(tally);
        std::string word;
        std::uint64_t commands = 0;
        std::uint64_t calls = 0;
        int fired = 0;
        in >> word >> commands >> word >> calls >> word >> fired;
        EXPECT_TRUE(in) << "the run left no tally: " << describe(result.run);
        result.fired = fired != 0;
        return result;
    }

    // The tape files from the beginning, read by a run without faults, up to the end of data.
    std::vector<std::string> tape_files() const {
        constexpr int kMost = 5;
        std::vector<std::string> args = {"rewind"};
        for (int i = 0; i < kMost; ++i) {
            args.insert(args.end(), {"read", "out/back" + std::to_string(i)});
        }
        const ToolRun read = run(args);
        std::vector<std::string> files;
        for (int i = 0; i < kMost; ++i) {
            const std::filesystem::path file =
                sandbox_.dir() / "out" / ("back" + std::to_string(i));
            if (!std::filesystem::exists(file)) break;
            files.push_back(sandbox_.read_file(file));
            std::filesystem::remove(file);
        }
        EXPECT_NE(read.err.find("the end of the recorded data"), std::string::npos)
            << "the tape did not read to its end of data: " << describe(read);
        return files;
    }

    // Where the tape stands, as the next run finds it; nullopt when the drive comes back as
    // after a power cycle (an emulated drive whose state could not be kept does).
    std::optional<std::uint64_t> drive_block() const {
        const ToolRun tell = run({"-v", "tell"});
        if (tell.err.find("TAPE_STATUS_BUS_RESET taken as the drive's state report") !=
            std::string::npos) {
            return std::nullopt;
        }
        std::smatch at;
        if (!std::regex_search(tell.out, at, std::regex(R"(At block (\d+) in partition 0)"))) {
            ADD_FAILURE() << "tell did not answer: " << describe(tell);
            return std::nullopt;
        }
        return std::stoull(at.str(1));
    }

    // The position a failed run reported is where the next run finds the drive.
    void expect_reported_position(const ToolRun& got, const TransferReport& report) const {
        const std::optional<std::uint64_t> block = drive_block();
        if (report.block && block) {
            EXPECT_EQ(*block, *report.block)
                << "the report's position is not the drive's: " << describe(got);
        }
    }

    // Runs `scenario` with the fault at every step in turn, each from the starting point, and
    // `check` after each; records how many steps a fault was injected at.
    void sweep(const std::vector<std::string>& scenario,
               const std::function<void(const ToolRun&)>& check) const {
        const std::uint64_t steps = injected_steps(scenario, check);
        EXPECT_GT(steps, 0u) << "the scenario makes no such step";
        RecordProperty("injection_points", static_cast<int>(steps));
    }
    std::uint64_t injected_steps(const std::vector<std::string>& scenario,
                                 const std::function<void(const ToolRun&)>& check) const {
        keep_starting_point();
        for (std::uint64_t n = 1;; ++n) {
            SCOPED_TRACE("fault " + GetParam().name + " at step " + std::to_string(n));
            restore_starting_point();
            const Faulted faulted_run = faulted(scenario, n);
            const ToolRun& got = faulted_run.run;
            EXPECT_TRUE(got.exit_code == kDone || got.exit_code == kRequestFailed) << describe(got);
            if (!faulted_run.fired) {
                EXPECT_EQ(got.exit_code, kDone) << "without a fault: " << describe(got);
                check(got);
                return n - 1;
            }
            check(got);
            if (::testing::Test::HasFailure()) return n;
        }
    }

    ToolSandbox sandbox_{ZRT_MT_FAULTS_PATH};
    std::filesystem::path cartridges_;
    std::string device_;
    const std::string a_ = pattern_bytes(200000, 1);
    const std::string b_ = pattern_bytes(150000, 2);
    const std::string c_ = pattern_bytes(100000, 3);
    const std::vector<std::string> written_ = {a_, b_};
};

class WriteFaults : public FaultSweep {
protected:
    void expect_writes_kept(const ToolRun& got, const std::vector<std::string>& scenario,
                            const std::vector<std::string>& written,
                            const std::vector<std::string>& old) const;
};

// After a faulted run of `scenario`, which writes `written` over a tape that held `old`: what
// the run acknowledged reads back, what it reported of the failed write is what the tape holds,
// the tape holds nothing else, and the next run of the scenario writes it all.
void WriteFaults::expect_writes_kept(const ToolRun& got, const std::vector<std::string>& scenario,
                                     const std::vector<std::string>& written,
                                     const std::vector<std::string>& old) const {
    const TransferReport report = transfer_report(got.err, "wrote");
    expect_reported_position(got, report);
    const std::vector<std::string> tape = tape_files();
    if (tape == old) {
        // The erase failed whole: the old file is intact and nothing was written.
        EXPECT_NE(got.exit_code, kDone) << describe(got);
        EXPECT_TRUE(report.completed.empty()) << describe(got);
    } else {
        // The tape holds the data in the order written, and nothing else: the first file or a
        // first part of it, then only when it is whole, the second or a first part of it.
        ASSERT_LE(tape.size(), written.size()) << describe(got);
        for (std::size_t i = 0; i < tape.size(); ++i) {
            EXPECT_TRUE(starts(written[i], tape[i]))
                << "tape file " << i << " is not what was written: " << describe(got);
            if (i > 0) {
                EXPECT_EQ(tape[i - 1], written[i - 1]) << "a file after a short one";
            }
        }
    }
    for (std::size_t i = 0; i < report.completed.size(); ++i) {
        ASSERT_GT(tape.size(), i) << "acknowledged write " << i << " is lost: " << describe(got);
        EXPECT_EQ(tape[i], written[i]) << "acknowledged write " << i << ": " << describe(got);
    }
    if (got.exit_code == kDone) {
        EXPECT_EQ(tape, written) << describe(got);
    }
    if (report.failed && report.failed_bytes) {
        const std::uint64_t held =
            tape.size() > report.failed_index ? tape[report.failed_index].size() : 0;
        EXPECT_EQ(held, *report.failed_bytes)
            << "the report of the failed write is not what the tape holds: " << describe(got);
    }
    const ToolRun again = run(scenario);
    EXPECT_EQ(again.exit_code, kDone) << "the run after the fault: " << describe(again);
    EXPECT_EQ(tape_files(), written) << "after the run after the fault";
}

// Over an old tape file: erased from the beginning, then two files written.
TEST_P(WriteFaults, WriteAndCloseKeepsWhatWasAcknowledged) {
    ASSERT_EQ(run({"create", "--capacity", "16M"}).exit_code, kDone);
    ASSERT_EQ(run({"write", "C"}).exit_code, kDone);
    const std::vector<std::string> scenario = {"rewind", "erase", "write", "A",
                                               "weof",   "1",     "write", "B"};
    sweep(scenario, [&](const ToolRun& got) { expect_writes_kept(got, scenario, written_, {c_}); });
}

// In fixed-block mode each WRITE carries many blocks, and a failed one may have written some:
// the count of the failed write comes from the drive's position.
TEST_P(WriteFaults, FixedBlocksKeepWhatWasAcknowledged) {
    ASSERT_EQ(run({"create", "--capacity", "16M"}).exit_code, kDone);
    ASSERT_EQ(run({"setblk", "4096"}).exit_code, kDone);
    const std::vector<std::string> written = {pattern_bytes(24 * 4096, 4),
                                              pattern_bytes(8 * 4096, 5)};
    const std::string old = pattern_bytes(5 * 4096, 6);
    sandbox_.write_file("F", written[0]);
    sandbox_.write_file("G", written[1]);
    sandbox_.write_file("H", old);
    ASSERT_EQ(run({"rewind", "write", "H"}).exit_code, kDone);
    const std::vector<std::string> scenario = {"rewind", "erase", "write", "F",
                                               "weof",   "1",     "write", "G"};
    sweep(scenario, [&](const ToolRun& got) { expect_writes_kept(got, scenario, written, {old}); });
}

class ReadFaults : public FaultSweep {};

TEST_P(ReadFaults, ReadDeliversWhatTheTapeHolds) {
    ASSERT_NO_FATAL_FAILURE(write_two_files());
    const std::vector<std::string> scenario = {"rewind", "read", "out/a0", "read", "out/a1"};
    sweep(scenario, [&](const ToolRun& got) {
        const TransferReport report = transfer_report(got.err, "read");
        expect_reported_position(got, report);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::filesystem::path file = sandbox_.dir() / "out" / ("a" + std::to_string(i));
            const bool done = i < report.completed.size();
            if (!std::filesystem::exists(file)) {
                EXPECT_FALSE(done) << "read " << i << " was acknowledged: " << describe(got);
                continue;
            }
            const std::string delivered = sandbox_.read_file(file);
            if (done) {
                EXPECT_EQ(delivered, written_[i]) << "read " << i << ": " << describe(got);
            } else {
                EXPECT_TRUE(starts(written_[i], delivered)) << describe(got);
                if (report.failed && report.failed_index == i && report.failed_bytes) {
                    EXPECT_EQ(delivered.size(), *report.failed_bytes) << describe(got);
                }
            }
        }
        if (got.exit_code == kDone) {
            EXPECT_EQ(report.completed.size(), 2u) << describe(got);
        }
        // The next run recovers, and the cartridge still holds what was written.
        EXPECT_EQ(tape_files(), written_) << "after the faulted run";
    });
}

class CreateFaults : public FaultSweep {};

// Making a cartridge: it is there whole and blank, or not there, and nothing is left beside it.
TEST_P(CreateFaults, ACartridgeIsMadeWholeOrNotAtAll) {
    const std::vector<std::string> scenario = {"create", "--capacity", "32M", "--partitions", "9"};
    sweep(scenario, [&](const ToolRun& got) {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(cartridges_)) {
            left.push_back(entry.path().filename().string());
        }
        if (got.exit_code == kDone) {
            EXPECT_EQ(left, std::vector<std::string>{"t.zrt"}) << describe(got);
        } else {
            EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"t.zrt"})
                << "left beside the cartridge: " << left.size() << " files; " << describe(got);
        }
        if (!std::filesystem::exists(cartridges_ / "t.zrt")) {
            const ToolRun again = run(scenario);
            EXPECT_EQ(again.exit_code, kDone) << "the run after the fault: " << describe(again);
        }
        // A whole cartridge: blank, and it takes data.
        EXPECT_EQ(tape_files(), std::vector<std::string>{});
        EXPECT_EQ(run({"rewind", "write", "A"}).exit_code, kDone);
        EXPECT_EQ(tape_files(), std::vector<std::string>{a_});
    });
}

class RepairFaults : public FaultSweep {};

// Copying what reads of a cartridge one of whose blocks fails its checksum: the copy is there
// whole, without that block and saying so, or not there; the cartridge is not changed.
TEST_P(RepairFaults, ACopyIsMadeWholeOrNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(write_two_files());
    const std::filesystem::path image = cartridges_ / "t.zrt";
    std::string bytes = sandbox_.read_file(image);
    const std::size_t second_block = bytes.find(a_.substr(70000, 64));
    ASSERT_NE(second_block, std::string::npos);
    bytes[second_block] = static_cast<char>(~bytes[second_block]);
    sandbox_.write_file(image, bytes);
    const std::string copy = (cartridges_ / "copy.zrt").string();
    const std::vector<std::string> scenario = {"repair", copy};
    const std::string a_without_second_block = a_.substr(0, 65536) + a_.substr(131072);
    sweep(scenario, [&](const ToolRun& got) {
        EXPECT_EQ(sandbox_.read_file(image), bytes) << "the cartridge changed: " << describe(got);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(cartridges_)) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        if (got.exit_code == kDone) {
            EXPECT_EQ(left, (std::vector<std::string>{"copy.zrt", "t.zrt"})) << describe(got);
            EXPECT_NE(got.out.find("left out: partition 0 block 1 (damaged"), std::string::npos)
                << describe(got);
        } else {
            EXPECT_EQ(left, std::vector<std::string>{"t.zrt"})
                << "a failed copy left files: " << describe(got);
            const ToolRun again = run(scenario);
            EXPECT_EQ(again.exit_code, kDone) << "the run after the fault: " << describe(again);
        }
        std::vector<std::string> args = {"-f",     "sim:" + copy, "rewind", "read",
                                         "out/c0", "read",        "out/c1"};
        const ToolRun read = sandbox_.run(args);
        EXPECT_EQ(read.exit_code, kDone) << describe(read);
        EXPECT_EQ(sandbox_.read_file(sandbox_.dir() / "out" / "c0"), a_without_second_block);
        EXPECT_EQ(sandbox_.read_file(sandbox_.dir() / "out" / "c1"), b_);
    });
}

class MigrateFaults : public FaultSweep {
protected:
    // Writing from the beginning of the cartridge `image` of an older format, which converts
    // it to format 5 first: the old cartridge is there as it was, or the new data as reported.
    void expect_rewritten_new_or_as_it_was(const char* image, std::size_t files);
};

TEST_P(MigrateFaults, AnOldCartridgeRewrittenIsNewOrAsItWas) {
    expect_rewritten_new_or_as_it_was(ZRT_FIRST_FORMAT_IMAGE, 2);
}

TEST_P(MigrateFaults, AFormat3CartridgeRewrittenIsNewOrAsItWas) {
    expect_rewritten_new_or_as_it_was(ZRT_FORMAT3_IMAGE, 2);
}

TEST_P(MigrateFaults, AFormat4CartridgeRewrittenIsNewOrAsItWas) {
    expect_rewritten_new_or_as_it_was(ZRT_FORMAT4_IMAGE, 4);
}

void MigrateFaults::expect_rewritten_new_or_as_it_was(const char* image, std::size_t files) {
    std::filesystem::copy_file(image, cartridges_ / "t.zrt");
    std::filesystem::copy_file(image, sandbox_.dir() / "old.zrt");
    const std::string old_device = device_;
    device_ = "sim:" + (sandbox_.dir() / "old.zrt").string();
    const std::vector<std::string> old = tape_files();
    device_ = old_device;
    ASSERT_EQ(old.size(), files);
    const std::vector<std::string> scenario = {"rewind", "write", "A"};
    sweep(scenario, [&](const ToolRun& got) {
        const std::vector<std::string> tape = tape_files();
        const TransferReport report = transfer_report(got.err, "wrote");
        if (got.exit_code == kDone) {
            EXPECT_EQ(tape, std::vector<std::string>{a_}) << describe(got);
        } else if (tape != old) {
            // Moved to the new format, then the write failed: what it reported is there.
            ASSERT_LE(tape.size(), 1u) << describe(got);
            const std::uint64_t held = tape.empty() ? 0 : tape[0].size();
            EXPECT_TRUE(tape.empty() || starts(a_, tape[0])) << describe(got);
            if (report.failed_bytes) {
                EXPECT_EQ(held, *report.failed_bytes) << describe(got);
            }
        }
        const ToolRun again = run(scenario);
        EXPECT_EQ(again.exit_code, kDone) << "the run after the fault: " << describe(again);
        EXPECT_EQ(tape_files(), std::vector<std::string>{a_});
    });
}

std::string family_name(const ::testing::TestParamInfo<FaultFamily>& family) {
    return family.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, WriteFaults,
                         ::testing::ValuesIn(joined(command_families(),
                                                    image_families({IoOperation::Write,
                                                                    IoOperation::Sync,
                                                                    IoOperation::Truncate}),
                                                    state_families())),
                         family_name);
INSTANTIATE_TEST_SUITE_P(EveryStep, ReadFaults,
                         ::testing::ValuesIn(joined(command_families(),
                                                    image_families({IoOperation::Write}),
                                                    state_families(), output_families())),
                         family_name);
INSTANTIATE_TEST_SUITE_P(
    EveryStep, CreateFaults,
    ::testing::ValuesIn(joined(image_families({IoOperation::Write, IoOperation::Sync,
                                               IoOperation::Rename, IoOperation::Truncate}),
                               state_families())),
    family_name);
INSTANTIATE_TEST_SUITE_P(EveryStep, MigrateFaults,
                         ::testing::ValuesIn(image_families({IoOperation::Write, IoOperation::Sync,
                                                             IoOperation::Rename,
                                                             IoOperation::Truncate})),
                         family_name);
INSTANTIATE_TEST_SUITE_P(EveryStep, RepairFaults,
                         ::testing::ValuesIn(image_families({IoOperation::Write, IoOperation::Sync,
                                                             IoOperation::Rename,
                                                             IoOperation::Truncate})),
                         family_name);

}  // namespace
}  // namespace zrt::mt::test
