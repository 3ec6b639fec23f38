#include "mt/waiting.h"

#include <chrono>
#include <cstdio>

#include <unistd.h>

namespace zrt::mt {
namespace {

// Shorter waits are what every command takes; the notice would only flicker.
constexpr std::chrono::seconds kFirstNotice{1};
constexpr std::chrono::seconds kRedraw{1};

}  // namespace

WaitNotice::WaitNotice(std::string what, bool enabled) : what_(std::move(what)) {
    if (enabled && ::isatty(STDERR_FILENO) == 1) shower_ = std::thread([this] { show(); });
}

WaitNotice::~WaitNotice() {
    if (!shower_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    done_changed_.notify_one();
    shower_.join();
}

void WaitNotice::show() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    if (done_changed_.wait_for(lock, kFirstNotice, [this] { return done_; })) return;
    std::size_t width = 0;
    do {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - start);
        const std::string line = "zrt-mt: waiting for the drive: " + what_ + " (" +
                                 std::to_string(waited.count()) + " s)";
        width = line.size();
        std::fprintf(stderr, "\r%s", line.c_str());
        std::fflush(stderr);
    } while (!done_changed_.wait_for(lock, kRedraw, [this] { return done_; }));
    // The line is cleared so that what the command prints next starts clean.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width), "");
    std::fflush(stderr);
}

}  // namespace zrt::mt
