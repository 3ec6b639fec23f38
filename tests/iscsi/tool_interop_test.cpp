// zrt-mt -f iscsi://... against tgt's virtual tape, run as a process.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classhost/open_device.h"
#include "classhost/tape_device.h"
#include "iscsi/credentials.h"
#include "tests/iscsi/peer.h"

namespace zrt {
namespace {

using iscsi::testing::kForeignLun;
using iscsi::testing::kTapeLun;
using iscsi::testing::Peer;

constexpr const char* kChapUser = "zrt-mt-operator";
constexpr const char* kChapPassword = "Tq9-mt-chap-secret-58";

struct ToolRun {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

std::string read_all(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class ToolInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (iscsi::testing::why_peer_unavailable()) return;
        Result<std::unique_ptr<Peer>> started = Peer::start(
            {.size_mb = 64, .chap_username = kChapUser, .chap_password = kChapPassword});
        if (started) {
            peer_ = std::move(started.value()).release();
        } else {
            start_error_ = new std::string(started.error().message);
        }
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        delete start_error_;
        start_error_ = nullptr;
    }

    void SetUp() override {
        if (const auto why = iscsi::testing::why_peer_unavailable()) GTEST_SKIP() << *why;
        ASSERT_NE(peer_, nullptr) << "tgtd did not start: " << *start_error_;
        char pattern[] = "/tmp/zrt-mt-iscsi-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
    }
    void TearDown() override {
        if (!home_.empty()) std::filesystem::remove_all(home_);
    }

    // Runs zrt-mt with a scratch home and only the given variables besides it.
    ToolRun run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& variables = {}) const {
        const std::filesystem::path captured = home_ / "output";
        std::vector<std::string> environment{"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
        for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
        std::vector<std::string> argv_strings{ZRT_MT_BINARY};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());

        std::vector<char*> argv;
        for (std::string& a : argv_strings) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, captured.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t child = 0;
        ToolRun result;
        if (posix_spawn(&child, ZRT_MT_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            waitpid(child, &status, 0);
            result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        result.output = read_all(captured);
        return result;
    }

    std::string address(std::uint32_t lun) const { return peer_->address(lun); }

    static Peer* peer_;
    static std::string* start_error_;
    std::filesystem::path home_;
};

Peer* ToolInterop::peer_ = nullptr;
std::string* ToolInterop::start_error_ = nullptr;

TEST_F(ToolInterop, PositioningAndMarksRunInOrder) {
    const ToolRun run_result =
        run({"-f", address(kTapeLun), "rewind", "weof", "2", "rewind", "fsf", "1", "eod", "lock",
             "unlock"});
    ASSERT_EQ(run_result.exit_code, 0) << run_result.output;

    // The two filemarks are on the tape, as the host sees it.
    Result<std::unique_ptr<Transport>> transport = open_transport(address(kTapeLun));
    ASSERT_TRUE(transport) << transport.error().message;
    Result<std::unique_ptr<TapeDevice>> tape = TapeDevice::attach(std::move(transport.value()));
    ASSERT_TRUE(tape) << tape.error().message;
    (*tape)->get_status();
    TAPE_SET_POSITION rewind{};
    rewind.Method = TAPE_REWIND;
    ASSERT_EQ((*tape)->set_position(rewind), TAPE_STATUS_SUCCESS);
    std::vector<std::uint8_t> buffer(1024);
    EXPECT_EQ((*tape)->read(buffer, 0).status, TAPE_STATUS_FILEMARK_DETECTED);
    EXPECT_EQ((*tape)->read(buffer, 0).status, TAPE_STATUS_FILEMARK_DETECTED);
    EXPECT_EQ((*tape)->read(buffer, 0).status, TAPE_STATUS_NO_DATA_DETECTED);
}

TEST_F(ToolInterop, TraceShowsTheUnitAttentionOfTheNewSession) {
    const ToolRun run_result = run({"-t", "-f", address(kTapeLun), "rewind"});
    ASSERT_EQ(run_result.exit_code, 0) << run_result.output;
    EXPECT_NE(run_result.output.find("Unit Attention"), std::string::npos) << run_result.output;
    EXPECT_NE(run_result.output.find("TAPE_STATUS_BUS_RESET"), std::string::npos);
}

TEST_F(ToolInterop, ForeignLunIsRefusedByName) {
    const ToolRun run_result = run({"-f", address(kForeignLun), "rewind"});
    EXPECT_NE(run_result.exit_code, 0);
    EXPECT_NE(run_result.output.find("vendor 'FOREIGN'"), std::string::npos) << run_result.output;
}

// status reads the media parameters, and the peer has no Medium Partition page (05/24/00).
TEST_F(ToolInterop, StatusFailsClearlyOnThePeersMissingPartitionPage) {
    const ToolRun run_result = run({"-f", address(kTapeLun), "status"});
    EXPECT_EQ(run_result.exit_code, 1);
    EXPECT_NE(run_result.output.find("TAPE_STATUS_INVALID_DEVICE_REQUEST"), std::string::npos)
        << run_result.output;
    EXPECT_NE(run_result.output.find("24h/00h"), std::string::npos) << run_result.output;
}

TEST_F(ToolInterop, BadAddressIsAClearError) {
    const ToolRun run_result = run({"-f", "iscsi://127.0.0.1/" + std::string("no-lun"), "rewind"});
    EXPECT_NE(run_result.exit_code, 0);
    EXPECT_NE(run_result.output.find("no LUN"), std::string::npos) << run_result.output;
}

// The CHAP target of the peer has only LUN 0 (its controller): the login is what is tested.
TEST_F(ToolInterop, ChapPasswordAppearsNowhere) {
    const std::string chap_address = peer_->chap_address(0);
    const std::string wrong = "Wrong-mt-secret-90";
    const std::filesystem::path open_file = home_ / "credentials";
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
         "does not serve this device"},
    };
    for (const Attempt& attempt : attempts) {
        const ToolRun run_result = run({"-ttt", "-f", chap_address, "rewind"}, attempt.variables);
        EXPECT_NE(run_result.exit_code, 0);
        EXPECT_NE(run_result.output.find(attempt.expected), std::string::npos)
            << run_result.output;
        EXPECT_EQ(run_result.output.find(kChapPassword), std::string::npos) << run_result.output;
        EXPECT_EQ(run_result.output.find(wrong), std::string::npos) << run_result.output;
    }
}

}  // namespace
}  // namespace zrt
