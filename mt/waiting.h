// On a terminal, a command that keeps the drive busy for more than a second (a rewind from the
// end of a full cartridge, a long erase, a locate) says that it is waiting and for what.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zrt::mt {

class WaitNotice {
public:
    // `what`: the command as typed. Nothing is shown unless stderr is a terminal and `enabled`.
    WaitNotice(std::string what, bool enabled);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

private:
    void show();

    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread shower_;
};

}  // namespace zrt::mt
