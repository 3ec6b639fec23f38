#include "sim/background_writeback.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

namespace zrt::sim {

namespace {

// Blocks every signal in the calling thread while it lives, so that a thread started meanwhile
// takes none: a signal stays the writer's, whose system calls it is meant to interrupt.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace

BackgroundWriteback::BackgroundWriteback(int fd) : fd_(fd) {
    const AllSignalsBlocked blocked;
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

BackgroundWriteback::~BackgroundWriteback() {
    thread_.request_stop();
    thread_.join();
}

void BackgroundWriteback::start(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    {
        const std::lock_guard lock(mutex_);
        if (from_ == to_) {
            from_ = from;
            to_ = to;
        } else {
            from_ = std::min(from_, from);
            to_ = std::max(to_, to);
        }
    }
    changed_.notify_all();
}

int BackgroundWriteback::settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return from_ == to_ && !busy_; });
    return std::exchange(error_, 0);
}

void BackgroundWriteback::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return from_ != to_; })) {
        const std::uint64_t from = from_;
        const std::uint64_t to = to_;
        from_ = to_;
        busy_ = true;
        lock.unlock();
        const int started = ::sync_file_range(fd_, static_cast<off_t>(from),
                                              static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
        const int error = started == 0 ? 0 : errno;
        lock.lock();
        busy_ = false;
        // A filesystem that cannot start writeback early writes it all at the sync.
        if (error != 0 && error != EINVAL && error != ENOSYS && error != ESPIPE && error_ == 0) {
            error_ = error;
        }
        lock.unlock();
        changed_.notify_all();
        lock.lock();
    }
}

}  // namespace zrt::sim
