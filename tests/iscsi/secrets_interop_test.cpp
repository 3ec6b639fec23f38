// A CHAP password is never in a core dump: the process is undumpable while it holds one, and
// every copy (its own and libiscsi's) is wiped after the login. Checked with real core dumps of
// a process that logs in to tgt and aborts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iscsi/credentials.h"
#include "tests/iscsi/peer.h"
#include "tests/iscsi/shared_peer.h"

extern char** environ;

namespace zrt {
namespace {

using iscsi::testing::PeerOptions;
using iscsi::testing::SharedPeerTest;

constexpr const char* kChapUser = "zrt-core-operator";

// Built at run time, so that the bytes searched for are not in this program's image.
std::string chap_password() {
    return std::string("Vk4-core-") + std::to_string(7 * 11 * 13) + "-pw";
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Why real core dumps cannot be looked at here, or nullopt.
std::optional<std::string> why_no_core_files() {
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    if (pattern.empty() || pattern.front() == '|' || pattern.find('/') != std::string::npos) {
        return "core dumps do not go to a file in the working directory (core_pattern '" + pattern +
               "'): the core dump tests are skipped";
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0) {
        return std::string("the hard core size limit is 0: the core dump tests are skipped");
    }
    return std::nullopt;
}

struct HolderCase {
    const char* name;
    bool from_environment;  // else from a credentials file
    bool frozen_target;     // the login never ends: the holder is killed during it
    bool core_expected;
};

void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }

class CoreDump : public SharedPeerTest<CoreDump>, public ::testing::WithParamInterface<HolderCase> {
public:
    static PeerOptions peer_options() {
        return {.size_mb = 16, .chap_username = kChapUser, .chap_password = chap_password()};
    }

protected:
    void SetUp() override {
        SharedPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (const auto why = why_no_core_files()) GTEST_SKIP() << *why;
        char pattern[] = "/tmp/zrt-core-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Starts the holder in the scratch directory with the credentials given one way or other.
    pid_t start_holder(bool from_environment) const {
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (!text.starts_with("LIBISCSI_CHAP_") && !text.starts_with("ZRT_ISCSI_")) {
                variables.push_back(text);
            }
        }
        if (from_environment) {
            variables.push_back(std::string(iscsi::kChapUsernameVariable) + "=" + kChapUser);
            variables.push_back(std::string(iscsi::kChapPasswordVariable) + "=" + chap_password());
        } else {
            const std::filesystem::path file = dir_ / "credentials";
            std::ofstream(file) << "username=" << kChapUser << "\npassword=" << chap_password()
                                << "\n";
            std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
            variables.push_back(std::string(iscsi::kCredentialsFileVariable) + "=" + file.string());
        }
        std::vector<char*> env;
        for (std::string& variable : variables) env.push_back(variable.data());
        env.push_back(nullptr);
        std::string program = ZRT_CREDENTIAL_HOLDER;
        std::string address = peer().chap_address(0);
        char* argv[] = {program.data(), address.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        const std::string log = (dir_ / "holder.log").string();
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? pid : -1;
    }

    std::optional<std::filesystem::path> core_file() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path().filename().string().starts_with("core")) return entry.path();
        }
        return std::nullopt;
    }

    std::filesystem::path dir_;
};

TEST_P(CoreDump, HoldsNoPassword) {
    const HolderCase& c = GetParam();
    if (c.frozen_target) {
        ASSERT_EQ(::kill(peer().pid(), SIGSTOP), 0);
    }
    const pid_t holder = start_holder(c.from_environment);
    ASSERT_GT(holder, 0);
    if (c.frozen_target) {
        // Long enough to have read the credentials and be waiting on the login.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::kill(holder, SIGABRT);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    if (c.frozen_target) ::kill(peer().pid(), SIGCONT);
    const std::string log = slurp(dir_ / "holder.log");
    ASSERT_TRUE(WIFSIGNALED(status)) << log;
    EXPECT_EQ(WTERMSIG(status), SIGABRT) << log;
    if (!c.frozen_target) {
        EXPECT_NE(log.find("logged in"), std::string::npos) << log;
    }
    const std::optional<std::filesystem::path> core = core_file();
    EXPECT_EQ(WCOREDUMP(status) != 0, c.core_expected) << log;
    EXPECT_EQ(core.has_value(), c.core_expected) << log;
    if (core) {
        EXPECT_EQ(slurp(*core).find(chap_password()), std::string::npos)
            << "the core dump holds the password";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, CoreDump,
    ::testing::Values(
        HolderCase{"FileDuringTheLogin", false, true, false},
        // Dumps are allowed again once every copy is wiped: the core is there, without it.
        HolderCase{"FileAfterTheLogin", false, false, true},
        // The environment keeps the password for the life of the process.
        HolderCase{"EnvironmentAfterTheLogin", true, false, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

// In process: a guard forbids dumps while it lives, nested guards keep them forbidden until
// the last one goes, and what was there before comes back.
TEST(NoCoreDumps, ForbidsDumpsWhileItLivesAndPutsBackWhatWasThere) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
    const int dumpable_before = prctl(PR_GET_DUMPABLE);
    {
        const iscsi::NoCoreDumps outer;
        { const iscsi::NoCoreDumps inner; }
        EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
        rlimit held{};
        ASSERT_EQ(getrlimit(RLIMIT_CORE, &held), 0);
        EXPECT_EQ(held.rlim_cur, 0u);
        EXPECT_EQ(held.rlim_max, before.rlim_max);
    }
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE), dumpable_before);
}

}  // namespace
}  // namespace zrt
