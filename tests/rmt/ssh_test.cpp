// The tar round trip over real ssh to 127.0.0.1: Debian's sshd on a free port with generated
// keys, its configuration and keys in a scratch home, and zrt-rmt as the key's forced command,
// so that whatever server the client asks for (tar /etc/rmt, mt-gnu /usr/sbin/rmt) is zrt-rmt.
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/rmt/client_fixture.h"

namespace zrt::rmt::test {
namespace {

// Runs tar and mt-gnu against zrt-rmt through a private sshd, and skips where sshd, ssh or root
// rights are lacking. SetUp works in a fixed order: keys first, then the authorized_keys line that
// embeds the public key, then a port, then the two files that name that port, and last the sshd
// child. It then polls until the port accepts a connection, so a test body starts with a listening
// server. TearDown stops and reaps the child, whose pid in sshd_ is the one state they share.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr auto kStartTimeout = std::chrono::seconds(10);

// Returns the reason to skip, or nothing when the tests can run.
std::optional<std::string> why_sshd_cannot_run() {
    if (::access(kSshd, X_OK) != 0) return "no /usr/sbin/sshd (Debian's openssh-server)";
    if (::access("/usr/bin/ssh", X_OK) != 0) return "no ssh (Debian's openssh-client)";
    if (::geteuid() != 0) return "sshd needs root to serve logins";
    return std::nullopt;
}

// Binds with port 0, so the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that sshd can bind the same number.
std::uint16_t free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(probe);
        // 0 is never a port one can listen on, so it can mark failure; a failed socket call ends
        // here too, because bind refuses its -1.
        return 0;
    }
    ::close(probe);
    return ntohs(address.sin_port);
}

// Tells whether something listens on the loopback port by connecting and hanging up at once.
bool accepts(std::uint16_t port) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

class RmtOverSsh : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp here with sshd_ still -1, so TearDown has nothing to stop.
        if (const auto why = why_sshd_cannot_run()) GTEST_SKIP() << *why;
        const std::string home = scratch_.dir().string();
        // The keys have no passphrase because nobody is there to type one. sshd on Debian will not
        // start without /run/sshd, its privilege separation directory.
        const Ran keys = scratch_.shell(
            "ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f "
            "user_key && mkdir -p /run/sshd");
        ASSERT_EQ(keys.exit_code, 0) << keys.err;
        // The key may run zrt-rmt only, in the scratch home, serving the scratch home.
        scratch_.write_file(
            scratch_.dir() / "authorized_keys",
            "command=\"env HOME=" + home + " XDG_STATE_HOME=" + home + "/.local/state " +
                ZRT_RMT_PATH + " --allow " + home +
                "\",no-pty,no-port-forwarding,no-agent-forwarding,no-X11-forwarding " +
                scratch_.read_file(scratch_.dir() / "user_key.pub"));
        port_ = free_port();
        ASSERT_NE(port_, 0);
        // StrictModes is off because sshd would otherwise check the owner and mode of
        // authorized_keys and the directories above it, and a scratch directory need not pass.
        // Root may log in, but by key only.
        scratch_.write_file(
            scratch_.dir() / "sshd_config",
            "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + home +
                "/host_key\nPidFile " + home + "/sshd.pid\nAuthorizedKeysFile " + home +
                "/authorized_keys\nStrictModes no\nUsePAM no\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PermitRootLogin prohibit-password\nLogLevel ERROR\n");
        // tar and mt-gnu take a single program as their remote shell, so this script carries the
        // port, the key and the options. BatchMode makes ssh fail where it would ask a question,
        // which would hang the test.
        scratch_.write_file(
            scratch_.dir() / "ssh-rsh",
            "#!/bin/sh\nexec ssh -p " + std::to_string(port_) + " -i " + home +
                "/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                "-o BatchMode=yes -o LogLevel=ERROR \"$@\"\n");
        // The script is run by path and needs the execute bit.
        std::filesystem::permissions(scratch_.dir() / "ssh-rsh", std::filesystem::perms::owner_all);
        sshd_ = ::fork();
        if (sshd_ == 0) {
            const std::string config = home + "/sshd_config";
            const std::string log = home + "/sshd.log";
            // With -e sshd logs to standard error, which goes to sshd.log. With -D it stays in the
            // foreground, so the forked pid remains the server's own.
            const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log_fd >= 0) ::dup2(log_fd, STDERR_FILENO);
            ::execl(kSshd, kSshd, "-D", "-e", "-f", config.c_str(), nullptr);
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (!accepts(port_)) {
            int status = 0;
            // WNOHANG only looks: it returns the pid if sshd, or an exec that failed with 127, has
            // already ended, and 0 while it runs.
            if (::waitpid(sshd_, &status, WNOHANG) == sshd_) {
                // The child is reaped and its pid may be reused, so TearDown must not signal it.
                sshd_ = -1;
                FAIL() << "sshd ended before it listened";
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sshd did not listen";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void TearDown() override {
        // The test for a positive pid matters: kill with -1 would signal every process this user,
        // here root, may signal.
        if (sshd_ > 0) {
            ::kill(sshd_, SIGTERM);
            ::waitpid(sshd_, nullptr, 0);
        }
    }

    Scratch scratch_;
    std::uint16_t port_ = 0;
    pid_t sshd_ = -1;
};

TEST_F(RmtOverSsh, TarWritesThreeTapeFilesAndReadsTheSecondBack) {
    const std::filesystem::path image = scratch_.make_cartridge("t.zrt");
    // tar takes what stands before the first colon as the host and passes the rest as the device
    // name. The nsim form does not rewind on close, so each tar run writes after the one before.
    const std::string tape = "127.0.0.1:nsim:" + image.string();
    // The files hold 40,000, 80,000 and 120,000 bytes of different patterns, so reading back the
    // wrong one cannot go unnoticed.
    for (int i = 1; i <= 3; ++i) {
        scratch_.write_file(scratch_.dir() / ("in" + std::to_string(i)) / "data",
                            pattern_bytes(40'000 * static_cast<std::size_t>(i), 20u + i));
        const Ran written = scratch_.shell("tar --rsh-command=./ssh-rsh -c -C in" +
                                           std::to_string(i) + " -f " + tape + " data");
        ASSERT_EQ(written.exit_code, 0) << written.err;
    }
    // Rewinding and spacing over one filemark leaves the tape at the start of the second file.
    // Each command is a session of its own, so the position has to outlast the connection.
    for (const char* command : {"rewind", "fsf 1"}) {
        const Ran moved =
            scratch_.shell("mt-gnu --rsh-command=./ssh-rsh -f " + tape + " " + command);
        ASSERT_EQ(moved.exit_code, 0) << command << ": " << moved.err;
    }
    std::filesystem::create_directories(scratch_.dir() / "out");
    const Ran read = scratch_.shell("tar --rsh-command=./ssh-rsh -x -C out -f " + tape);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    // Expects the 80,000 bytes of in2.
    EXPECT_EQ(scratch_.read_file(scratch_.dir() / "out/data"),
              scratch_.read_file(scratch_.dir() / "in2/data"));
    // The forced command serves the allowed places only, whatever the client names.
    const Ran refused =
        scratch_.shell("tar --rsh-command=./ssh-rsh -c -C in1 -f 127.0.0.1:nsim:/etc/passwd data");
    EXPECT_NE(refused.exit_code, 0);
    // The text shows that tar failed because of the server's refusal and not because of a broken
    // connection.
    EXPECT_NE(refused.err.find("outside the places"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace zrt::rmt::test
