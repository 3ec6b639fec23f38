// Starts the writeback of what was written to a file on a thread of its own, so that the
// writer does not wait while the filesystem allocates the blocks and submits them (ext4 does
// both in the call that starts writeback). Nothing here makes anything durable: a sync still
// does that, and waits for less because of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zrt::sim {

class BackgroundWriteback {
public:
    // The descriptor must stay open until the object is gone. The thread takes no signals.
    explicit BackgroundWriteback(int fd);
    // Waits for the writeback call under way, if any, and ends the thread.
    ~BackgroundWriteback();
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

    // Asks for the writeback of the bytes from `from` to `to` to be started; never waits.
    // Ranges asked for while the thread is busy are started together, in one call.
    void start(std::uint64_t from, std::uint64_t to);
    // Waits until all that was asked for has been started, and returns the first error met
    // since the last settle() (an errno value), or 0: an error is told once, as fdatasync
    // tells one.
    int settle();

private:
    void run(const std::stop_token& stop);

    const int fd_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t from_ = 0;
    std::uint64_t to_ = 0;  // nothing is asked for while from_ == to_
    bool busy_ = false;
    int error_ = 0;
    std::jthread thread_;  // last: it starts once the rest is made
};

}  // namespace zrt::sim
