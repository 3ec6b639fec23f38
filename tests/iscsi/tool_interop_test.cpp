// zrt-mt -f iscsi://... against tgt's virtual tape, run as a process in a scratch home.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devices/open_device.h"
#include "classhost/tape_device.h"
#include "iscsi/credentials.h"
#include "iscsi/iscsi_transport.h"
#include "tests/iscsi/peer.h"
#include "tests/iscsi/shared_peer.h"
#include "tests/mt/run_tool.h"

namespace zrt {
namespace {

using iscsi::testing::kForeignLun;
using iscsi::testing::kTapeLun;
using iscsi::testing::PeerOptions;
using iscsi::testing::SharedPeerTest;
using mt::test::pattern_bytes;
using mt::test::ToolSandbox;

constexpr const char* kChapUser = "zrt-mt-operator";
constexpr const char* kChapPassword = "Tq9-mt-chap-secret-58";
constexpr const char* kInvalidRequest = "TAPE_STATUS_INVALID_DEVICE_REQUEST";

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string output;  // standard output and standard error together
};

class ToolInterop : public SharedPeerTest<ToolInterop> {
public:
    static PeerOptions peer_options() {
        return {.size_mb = 64, .chap_username = kChapUser, .chap_password = kChapPassword};
    }

protected:

    // Runs zrt-mt in the sandbox, with the given variables besides its scratch home.
    ToolRun run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& variables = {}) const {
        const mt::test::ToolRun ran = sandbox_.run(args, std::nullopt, variables);
        return {ran.exit_code, ran.out, ran.out + ran.err};
    }

    std::string address(std::uint32_t lun) const { return peer().address(lun); }

    // The tape LUN through the class host, rewound.
    void attach_rewound(std::unique_ptr<TapeDevice>& tape) const {
        devices::OpenResult transport = devices::open_transport(address(kTapeLun));
        ASSERT_TRUE(transport) << transport.error().message;
        Result<std::unique_ptr<TapeDevice>> attached =
            TapeDevice::attach(std::move(transport.value()));
        ASSERT_TRUE(attached) << attached.error().message;
        tape = std::move(*attached);
        tape->get_status();
        TAPE_SET_POSITION rewind{};
        rewind.Method = TAPE_REWIND;
        ASSERT_EQ(tape->set_position(rewind), TAPE_STATUS_SUCCESS);
    }

    ToolSandbox sandbox_;
};

TEST_F(ToolInterop, PositioningAndMarksRunInOrder) {
    const ToolRun run_result = run({"-f", address(kTapeLun), "rewind", "weof", "2", "rewind", "fsf",
                                    "1", "eod", "lock", "unlock"});
    ASSERT_EQ(run_result.exit_code, 0) << run_result.output;

    // The two filemarks are on the tape, as the host sees it.
    std::unique_ptr<TapeDevice> tape;
    ASSERT_NO_FATAL_FAILURE(attach_rewound(tape));
    std::vector<std::uint8_t> buffer(1024);
    EXPECT_EQ(tape->read(buffer, 0).status, TAPE_STATUS_FILEMARK_DETECTED);
    EXPECT_EQ(tape->read(buffer, 0).status, TAPE_STATUS_FILEMARK_DETECTED);
    EXPECT_EQ(tape->read(buffer, 0).status, TAPE_STATUS_NO_DATA_DETECTED);
}

TEST_F(ToolInterop, TraceShowsTheUnitAttentionOfTheNewSession) {
    const ToolRun run_result = run({"-v", "-f", address(kTapeLun), "rewind"});
    ASSERT_EQ(run_result.exit_code, 0) << run_result.output;
    EXPECT_NE(run_result.output.find("Unit Attention"), std::string::npos) << run_result.output;
    EXPECT_NE(run_result.output.find("TAPE_STATUS_BUS_RESET"), std::string::npos);
}

// The peer answers INQUIRY, TEST UNIT READY and the media type report, but has no Medium
// Partition page (05/24/00) for the media and drive parameters, and its READ POSITION reports
// no block position: status shows what it got and names what it could not get.
TEST_F(ToolInterop, StatusShowsWhatThePeerAnswersAndNamesWhatItRefuses) {
    const ToolRun text = run({"-f", address(kTapeLun), "status"});
    ASSERT_EQ(text.exit_code, 0) << text.output;
    for (const std::string& shown : std::vector<std::string>{
             "drive             KAVRO ZRT-TEST, revision 0001\n", "cartridge         loaded\n",
             "media parameters  unavailable (" + std::string(kInvalidRequest),
             "position          unavailable (" + std::string(kInvalidRequest),
             "drive parameters  unavailable (" + std::string(kInvalidRequest), "24h/00h"}) {
        EXPECT_NE(text.out.find(shown), std::string::npos) << shown << "\n" << text.output;
    }
    EXPECT_EQ(text.out.find("capacity"), std::string::npos) << text.output;

    const ToolRun json_run = run({"--json", "-f", address(kTapeLun), "status"});
    ASSERT_EQ(json_run.exit_code, 0) << json_run.output;
    const nlohmann::json status = nlohmann::json::parse(json_run.out)["results"][0]["result"];
    EXPECT_EQ(status["drive"]["vendor"], "KAVRO");
    EXPECT_TRUE(status["loaded"].get<bool>());
    for (const char* section : {"media_parameters", "position", "drive_parameters"}) {
        EXPECT_EQ(status["unavailable"][section], kInvalidRequest) << section;
    }
    EXPECT_FALSE(status.contains("capacity"));
    EXPECT_FALSE(status.contains("position"));
}

// READ POSITION comes back GOOD without a block position: tell says the drive gave none, and
// errstat that no command failed at the drive, not that the drive refused or was not asked.
TEST_F(ToolInterop, TellSaysTheDriveReportedNoPosition) {
    const ToolRun tell = run({"-f", address(kTapeLun), "tell"});
    EXPECT_EQ(tell.exit_code, 2) << tell.output;
    EXPECT_NE(tell.output.find("the drive did not report a position"), std::string::npos)
        << tell.output;
    EXPECT_EQ(tell.output.find("refused"), std::string::npos) << tell.output;
    const ToolRun errstat = run({"-f", address(kTapeLun), "errstat"});
    EXPECT_NE(errstat.output.find("none: no command sent for it failed at the drive"),
              std::string::npos)
        << errstat.output;
}

// Status without a drive to report on is a failure, not an empty report: a LUN the driver
// refuses (named by its vendor) and an address where nothing answers.
TEST_F(ToolInterop, StatusFailsWhereNoDriveAnswers) {
    struct Device {
        std::string address;
        const char* said;
    };
    const std::vector<Device> devices{
        {address(kForeignLun), "vendor 'FOREIGN'"},
        // Nothing listens on port 1 of the loopback.
        {"iscsi://127.0.0.1:1/iqn.2026-12.test:none/1", "cannot open"},
    };
    for (const Device& device : devices) {
        const ToolRun status = run({"-f", device.address, "status"});
        EXPECT_EQ(status.exit_code, 2) << status.output;
        EXPECT_NE(status.output.find(device.said), std::string::npos) << status.output;
    }
}

// While one zrt-mt writes, another one on the same LUN (also under another name of the same
// host) is refused, naming the writer; the writer's file comes back whole. tgt's tape has no
// reservations, so the host lock alone keeps them apart here.
TEST_F(ToolInterop, ASecondProcessIsRefusedWhileTheFirstWrites) {
    const std::string data = pattern_bytes(4 << 20, 31);
    const std::filesystem::path feed = sandbox_.dir() / "feed";
    ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
    const std::string device = address(kTapeLun);
    mt::test::ToolRun writer;
    std::thread writing([&] {
        writer = sandbox_.run({"-f", device, "rewind", "write", "-", "--block-size", "0"}, feed);
    });
    {
        std::ofstream into(feed, std::ios::binary);
        // The pipe holds 64 KiB: once most of this is in, the writer has the drive open.
        into.write(data.data(), static_cast<std::streamsize>(data.size() / 2));
        into.flush();
        std::string by_name = device;
        by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
        for (const std::string& other : {device, by_name}) {
            ToolSandbox elsewhere;
            const mt::test::ToolRun refused = elsewhere.run({"-f", other, "rewind"});
            EXPECT_EQ(refused.exit_code, 2) << refused.err;
            EXPECT_NE(refused.err.find("the drive is in use by process "), std::string::npos)
                << refused.err;
            EXPECT_NE(refused.err.find("(zrt-mt, user "), std::string::npos) << refused.err;
        }
        into.write(data.data() + data.size() / 2,
                   static_cast<std::streamsize>(data.size() - data.size() / 2));
    }
    writing.join();
    ASSERT_EQ(writer.exit_code, 0) << writer.err;

    const ToolRun read = run({"-f", device, "rewind", "read", "back.bin", "--block-size", "0"});
    ASSERT_EQ(read.exit_code, 0) << read.output;
    EXPECT_TRUE(sandbox_.read_file("back.bin") == data) << "the file on tape was changed";
}

// tgtd stopped (SIGSTOP) while zrt-mt writes: the run ends soon after the WRITE's time-out
// (capped to 2 s by ZRT_ISCSI_TIMEOUT) with IO_TIMEOUT, without waiting again for the closing
// filemark on the session given up. Once tgtd goes on, what the tape holds is the file's
// beginning, unchanged. A watchdog lets tgtd go on after 30 s so that a hang fails the test.
TEST_F(ToolInterop, AFrozenTargetEndsTheWriteAtItsTimeOut) {
    const std::string data = pattern_bytes(4 << 20, 32);
    const std::filesystem::path feed = sandbox_.dir() / "feed";
    ASSERT_EQ(::mkfifo(feed.c_str(), 0600), 0);
    const std::string device = address(kTapeLun);
    std::atomic<bool> done = false;
    mt::test::ToolRun writer;
    std::thread writing([&] {
        writer = sandbox_.run({"-f", device, "rewind", "write", "-", "--block-size", "0"}, feed,
                              {{iscsi::kTimeoutCapVariable, "2"}});
        done = true;
    });
    const int into = ::open(feed.c_str(), O_WRONLY);
    ASSERT_GE(into, 0);
    // Most of the first half is with the writer when this returns: it has the drive open.
    ASSERT_EQ(::write(into, data.data(), data.size() / 2), static_cast<ssize_t>(data.size() / 2));
    ASSERT_EQ(::kill(peer().pid(), SIGSTOP), 0);
    const auto frozen = std::chrono::steady_clock::now();
    std::thread feeding([&] {
        // The writer stops reading when it gives up: the rest may meet a closed pipe.
        const ::sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
        [[maybe_unused]] const ssize_t sent =
            ::write(into, data.data() + data.size() / 2, data.size() - data.size() / 2);
        ::close(into);
        ::signal(SIGPIPE, previous);
    });
    while (!done && std::chrono::steady_clock::now() - frozen < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool ended = done;
    ::kill(peer().pid(), SIGCONT);
    writing.join();
    feeding.join();
    ASSERT_TRUE(ended) << "zrt-mt still waited 30 s after a 2 s time-out";
    EXPECT_EQ(writer.exit_code, 2) << writer.err;
    EXPECT_NE(writer.err.find("TAPE_STATUS_IO_TIMEOUT"), std::string::npos) << writer.err;

    const ToolRun read = run({"-f", device, "rewind", "read", "back.bin", "--block-size", "0"});
    const std::string back = sandbox_.read_file("back.bin");
    EXPECT_FALSE(back.empty()) << read.output;
    EXPECT_TRUE(data.starts_with(back)) << "the tape holds other bytes than the file's beginning";
}

struct TransferCase {
    std::string name;
    std::size_t first_size;
    std::size_t second_size;
};

void PrintTo(const TransferCase& c, std::ostream* out) { *out << c.name; }

class ToolTransfer : public ToolInterop, public ::testing::WithParamInterface<TransferCase> {};

// The peer does not report the block mode, so --block-size 0 says variable blocks; the two
// tape files come back byte for byte, each read stopping at its filemark.
TEST_P(ToolTransfer, FilesComeBackThroughThePeerInVariableBlocks) {
    const TransferCase& c = GetParam();
    const std::string first = pattern_bytes(c.first_size, 21);
    const std::string second = pattern_bytes(c.second_size, 22);
    sandbox_.write_file("first.bin", first);
    sandbox_.write_file("second.bin", second);
    const std::string device = address(kTapeLun);

    const ToolRun written = run({"-f", device, "rewind", "write", "first.bin", "--block-size", "0",
                                 "weof", "write", "second.bin", "--block-size", "0", "weof"});
    ASSERT_EQ(written.exit_code, 0) << written.output;
    const ToolRun read = run({"-f", device, "rewind", "read", "first.out", "--block-size", "0",
                              "read", "second.out", "--block-size", "0"});
    ASSERT_EQ(read.exit_code, 0) << read.output;
    EXPECT_EQ(sandbox_.read_file("first.out"), first);
    EXPECT_EQ(sandbox_.read_file("second.out"), second);

    const ToolRun again =
        run({"-f", device, "rewind", "fsf", "1", "read", "again.out", "--block-size", "0"});
    ASSERT_EQ(again.exit_code, 0) << again.output;
    EXPECT_EQ(sandbox_.read_file("again.out"), second);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ToolTransfer,
                         ::testing::Values(TransferCase{"SeveralBlocksAndAShortOne", 200'000,
                                                        70'001},
                                           TransferCase{"OneWholeBlockAndOneByte", 65'536, 1}),
                         [](const auto& tested) { return tested.param.name; });

// The peer gives no block limits and sends the whole read buffer back for every block (and
// cuts a block that fills more than half of it): the read buffer follows the blocks, growing
// for a longer one, and every block comes back whole.
TEST_F(ToolInterop, ReadBufferFollowsTheBlocksOnTape) {
    const std::string device = address(kTapeLun);
    {
        std::unique_ptr<TapeDevice> tape;
        ASSERT_NO_FATAL_FAILURE(attach_rewound(tape));
        std::string expected;
        unsigned seed = 40;
        for (const std::size_t length : {65536, 65536, 200'000, 65536, 1000, 40'000, 65536}) {
            const std::string block = pattern_bytes(length, seed++);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
            ASSERT_EQ(tape->write(std::span(bytes, block.size()), 0).status, TAPE_STATUS_SUCCESS);
            expected += block;
        }
        TAPE_WRITE_MARKS mark{};
        mark.Type = TAPE_FILEMARKS;
        mark.Count = 1;
        ASSERT_EQ(tape->write_marks(mark), TAPE_STATUS_SUCCESS);
        sandbox_.write_file("expected.bin", expected);
    }
    const ToolRun read =
        run({"-v", "-f", device, "rewind", "read", "back.bin", "--block-size", "0"});
    ASSERT_EQ(read.exit_code, 0) << read.output;
    EXPECT_TRUE(sandbox_.read_file("back.bin") == sandbox_.read_file("expected.bin"));
    EXPECT_NE(read.output.find(" in 7 blocks"), std::string::npos) << read.output;

    // No READ asks for more than the largest block on tape.
    std::size_t largest_asked = 0;
    const std::string read6 = "Read(6) cdb: 08 00 ";
    for (std::size_t at = read.output.find(read6); at != std::string::npos;
         at = read.output.find(read6, at + 1)) {
        const std::string bytes = read.output.substr(at + read6.size(), 8);
        largest_asked = std::max<std::size_t>(
            largest_asked,
            std::stoul(bytes.substr(0, 2) + bytes.substr(3, 2) + bytes.substr(6, 2), nullptr, 16));
    }
    EXPECT_EQ(largest_asked, 200'000u) << read.output;
}

// Without the drive's block mode and without --block-size the data is not cut into blocks by
// a guess: nothing is written and the message says what to give.
TEST_F(ToolInterop, TransfersWithoutABlockModeAskForBlockSize) {
    const std::string marker = pattern_bytes(3000, 24);
    sandbox_.write_file("marker.bin", marker);
    sandbox_.write_file("data.bin", pattern_bytes(1000, 23));
    const std::string device = address(kTapeLun);
    const ToolRun marked =
        run({"-f", device, "rewind", "write", "marker.bin", "--block-size", "0", "weof"});
    ASSERT_EQ(marked.exit_code, 0) << marked.output;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-f", device, "rewind", "write", "data.bin"},
          std::vector<std::string>{"-f", device, "rewind", "read", "data.out"}}) {
        const ToolRun refused = run(args);
        EXPECT_EQ(refused.exit_code, 2) << refused.output;
        EXPECT_NE(refused.output.find("does not report its block mode"), std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find("give --variable for variable blocks"), std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find(kInvalidRequest), std::string::npos) << refused.output;
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox_.dir() / "data.out"));
    // A write at the beginning of the tape would have replaced the marker.
    const ToolRun read = run({"-f", device, "rewind", "read", "marker.out", "--block-size", "0"});
    ASSERT_EQ(read.exit_code, 0) << read.output;
    EXPECT_EQ(sandbox_.read_file("marker.out"), marker);
}

// The peer does not report its block mode and refuses setblk: --block-size is the size of
// variable blocks once --variable or a kept setblk 0 says the mode (it once chose fixed
// blocks, which the peer, in variable mode, refused), and a size alone chooses nothing.
TEST_F(ToolInterop, TheBlockModeIsSaidApartFromTheBlockSize) {
    const std::string data = pattern_bytes(25'000, 26);
    sandbox_.write_file("data.bin", data);
    const std::string device = address(kTapeLun);
    const ToolRun alone = run({"-f", device, "rewind", "write", "data.bin", "--block-size", "10k"});
    EXPECT_EQ(alone.exit_code, 2) << alone.output;
    EXPECT_NE(alone.output.find("gives the size of the blocks, not their mode"), std::string::npos)
        << alone.output;

    const ToolRun asked =
        run({"-f", device, "rewind", "write", "data.bin", "--variable", "--block-size", "10k"});
    ASSERT_EQ(asked.exit_code, 0) << asked.output;
    EXPECT_NE(asked.output.find("in 3 blocks (variable, largest 10240)"), std::string::npos)
        << asked.output;

    // setblk 0 is kept for the peer: later runs write and read variable blocks unasked.
    const ToolRun kept = run({"-f", device, "setblk", "0"});
    ASSERT_EQ(kept.exit_code, 0) << kept.output;
    EXPECT_NE(kept.output.find("zrt-mt keeps variable blocks for it"), std::string::npos)
        << kept.output;
    const ToolRun written =
        run({"-f", device, "rewind", "write", "data.bin", "--block-size", "4k"});
    ASSERT_EQ(written.exit_code, 0) << written.output;
    EXPECT_NE(written.output.find("in 7 blocks (variable, largest 4096)"), std::string::npos)
        << written.output;
    const ToolRun read = run({"-f", device, "rewind", "read", "back.bin"});
    ASSERT_EQ(read.exit_code, 0) << read.output;
    EXPECT_TRUE(sandbox_.read_file("back.bin") == data);
}

// What the peer leaves on tape that it cannot read back: a WRITE of no bytes, or a fixed-block
// WRITE in variable-block mode, which fails (03/0C/00) and still leaves a block. A READ there
// answers a block of no bytes and does not move on; the read stops with that answer, having
// delivered the block before, instead of asking again for ever.
struct UnreadableBlockCase {
    const char* name;
    std::vector<std::uint8_t> write;  // the WRITE(6) that leaves the block
    std::size_t data_bytes;           // the data it sends
};

void PrintTo(const UnreadableBlockCase& tested, std::ostream* out) { *out << tested.name; }

class UnreadableBlock : public ToolInterop,
                        public ::testing::WithParamInterface<UnreadableBlockCase> {};

TEST_P(UnreadableBlock, StopsTheReadWithTheDrivesAnswer) {
    const std::string device = address(kTapeLun);
    const std::string before = pattern_bytes(5000, 61);
    {
        devices::OpenResult transport = devices::open_transport(device);
        ASSERT_TRUE(transport) << transport.error().message;
        const auto send = [&](std::vector<std::uint8_t> cdb, std::vector<std::uint8_t> data) {
            std::array<std::uint8_t, kMinimumSenseLength> sense{};
            (*transport)
                ->execute({.cdb = cdb,
                           .direction = data.empty() ? DataDirection::None : DataDirection::Out,
                           .data = data,
                           .timeout_seconds = 30},
                          sense);
        };
        send({0x00, 0, 0, 0, 0, 0}, {});  // takes the new session's unit attention
        send({0x01, 0, 0, 0, 0, 0}, {});
        send({0x0a, 0, 0, 0x13, 0x88, 0}, std::vector<std::uint8_t>(before.begin(), before.end()));
        send(GetParam().write, std::vector<std::uint8_t>(GetParam().data_bytes, 0x5a));
        send({0x0a, 0, 0, 0x03, 0xe8, 0}, std::vector<std::uint8_t>(1000, 0x33));
        send({0x10, 0, 0, 0, 1, 0}, {});
    }
    const ToolRun read = run({"-f", device, "rewind", "read", "-", "--block-size", "0"});
    EXPECT_EQ(read.exit_code, 2) << read.output;
    EXPECT_NE(read.output.find("TAPE_STATUS_INVALID_BLOCK_LENGTH"), std::string::npos)
        << read.output;
    EXPECT_NE(read.output.find("incorrect length; information 65536"), std::string::npos)
        << read.output;
    EXPECT_TRUE(read.out == before) << "the block before is not what reached the output";
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, UnreadableBlock,
    ::testing::Values(UnreadableBlockCase{"OfNoBytes", {0x0a, 0, 0, 0, 0, 0}, 0},
                      UnreadableBlockCase{"LeftByAFailedWrite", {0x0a, 1, 0, 0, 2, 0}, 1000}),
    [](const ::testing::TestParamInfo<UnreadableBlockCase>& tested) {
        return std::string(tested.param.name);
    });

TEST_F(ToolInterop, BadAddressIsAClearError) {
    const ToolRun run_result = run({"-f", "iscsi://127.0.0.1/" + std::string("no-lun"), "rewind"});
    EXPECT_NE(run_result.exit_code, 0);
    EXPECT_NE(run_result.output.find("no LUN"), std::string::npos) << run_result.output;
}

// The CHAP target of the peer has only LUN 0 (its controller): the login is what is tested.
TEST_F(ToolInterop, ChapPasswordAppearsNowhere) {
    const std::string chap_address = peer().chap_address(0);
    const std::string wrong = "Wrong-mt-secret-90";
    const std::filesystem::path open_file = sandbox_.dir() / "credentials";
    {
        std::ofstream file(open_file);
        file << "username=" << kChapUser << "\npassword=" << kChapPassword << "\n";
    }
    std::filesystem::permissions(open_file, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write |
                                                std::filesystem::perms::group_read);

    struct Attempt {
        std::map<std::string, std::string> variables;
        const char* expected;
    };
    const std::vector<Attempt> attempts{
        {{{iscsi::kChapUsernameVariable, kChapUser}, {iscsi::kChapPasswordVariable, wrong}},
         "Authentication failure"},
        {{{iscsi::kCredentialsFileVariable, open_file.string()}}, "chmod 600"},
        // The right password gets past the login; LUN 0 is then not a tape.
        {{{iscsi::kChapUsernameVariable, kChapUser}, {iscsi::kChapPasswordVariable, kChapPassword}},
         "the LUN is not a tape drive, or does not exist (peripheral device type 0x0c"},
    };
    for (const Attempt& attempt : attempts) {
        const ToolRun run_result = run({"-vvv", "-f", chap_address, "rewind"}, attempt.variables);
        EXPECT_NE(run_result.exit_code, 0);
        EXPECT_NE(run_result.output.find(attempt.expected), std::string::npos) << run_result.output;
        EXPECT_EQ(run_result.output.find(kChapPassword), std::string::npos) << run_result.output;
        EXPECT_EQ(run_result.output.find(wrong), std::string::npos) << run_result.output;
    }
}

}  // namespace
}  // namespace zrt
