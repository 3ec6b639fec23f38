// The waiting notice on a terminal: shown once the drive has kept a command for a second,
// not for a command that ends sooner, and cleared when the command ends.
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mt/waiting.h"

namespace zrt::mt {
namespace {

// What a command of `duration` shows on a terminal standing in for stderr.
std::string shown_on_a_terminal(std::chrono::milliseconds duration) {
    int terminal = -1;
    int program_side = -1;
    EXPECT_EQ(::openpty(&terminal, &program_side, nullptr, nullptr, nullptr), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(program_side, STDERR_FILENO);
    {
        const WaitNotice waiting("rewind", true);
        std::this_thread::sleep_for(duration);
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(program_side);
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(terminal);
    return text;
}

TEST(WaitNotice, ShowsWhatTheDriveIsBusyWithAfterASecond) {
    const std::string shown = shown_on_a_terminal(std::chrono::milliseconds(1300));
    EXPECT_NE(shown.find("zrt-mt: waiting for the drive: rewind (1 s)"), std::string::npos)
        << shown;
    EXPECT_EQ(shown.back(), '\r') << "the line is cleared at the end";
    EXPECT_EQ(shown_on_a_terminal(std::chrono::milliseconds(50)), "");
}

}  // namespace
}  // namespace zrt::mt
