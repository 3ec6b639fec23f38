#include "tcmu/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zrt::tcmu {
namespace {

// Ends a server's wait for the kernel. Ignored by default, so that one sent to the process
// from outside changes nothing: at most a wait is interrupted and begins again.
constexpr int kWakeSignal = SIGURG;
// A wake-up that comes just before the wait begins is missed; it is sent again this often.
constexpr auto kWakeInterval = std::chrono::milliseconds(10);

void wake_handler(int) {}

// Installed without SA_RESTART: a read of the UIO device that the signal interrupts returns.
bool install_wake_handler() {
    struct sigaction action {};
    action.sa_handler = wake_handler;
    sigemptyset(&action.sa_mask);
    return sigaction(kWakeSignal, &action, nullptr) == 0;
}

}  // namespace

Event::Event() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Event::~Event() {
    if (fd_ >= 0) ::close(fd_);
}
void Event::signal() {
    const std::uint64_t one = 1;
    // An eventfd counter that is already set wakes its waiter all the same.
    [[maybe_unused]] const ssize_t put = ::write(fd_, &one, sizeof one);
}

Result<std::unique_ptr<Server>> Server::start(std::string name, std::unique_ptr<Transport> drive,
                                              UioDevice uio, DriveHandler::Observer observer,
                                              Event& failed) {
    auto ring = CommandRing::attach(uio.region());
    if (!ring) return Error{"/dev/" + uio.name() + ": " + ring.error().message};
    if (!ring->reports_read_length()) {
        // Without it the kernel drops the data of a command that ends in CHECK CONDITION: a
        // short block read would come back empty.
        return Error{"/dev/" + uio.name() +
                     ": this kernel does not take the length of data returned with a CHECK "
                     "CONDITION (TCMU_MAILBOX_FLAG_CAP_READ_LEN)"};
    }
    std::unique_ptr<Server> server(new Server(std::move(name), std::move(drive), std::move(uio),
                                              std::move(*ring), std::move(observer), failed));
    if (!install_wake_handler()) return Error{std::string("sigaction: ") + std::strerror(errno)};
    server->thread_ = std::thread([s = server.get()] {
        s->run();
        s->finished();
    });
    return server;
}

Server::Server(std::string name, std::unique_ptr<Transport> drive, UioDevice uio, CommandRing ring,
               DriveHandler::Observer observer, Event& failed)
    : name_(std::move(name)),
      drive_(std::move(drive)),
      uio_(std::move(uio)),
      ring_(std::move(ring)),
      handler_(*drive_, std::move(observer)),
      failed_(failed) {}

Server::~Server() { stop(); }

std::optional<std::string> Server::stop() {
    if (thread_.joinable()) {
        stopping_.store(true, std::memory_order_release);
        std::unique_lock lock(mutex_);
        while (!finished_) {
            pthread_kill(thread_.native_handle(), kWakeSignal);
            finished_changed_.wait_for(lock, kWakeInterval);
        }
        lock.unlock();
        thread_.join();
    }
    const std::lock_guard lock(mutex_);
    return error_;
}

void Server::finished() {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finished_changed_.notify_all();
}

void Server::fail(std::string message) {
    {
        const std::lock_guard lock(mutex_);
        error_ = name_ + ": " + std::move(message);
    }
    failed_.signal();
}

void Server::run() {
    // The wake-up is this thread's alone; the process's other threads may keep it blocked.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    for (;;) {
        // Seen before the ring is read: what came in before the stop is answered.
        const bool stopping = stopping_.load(std::memory_order_acquire);
        // Entries may be queued before the first interrupt is waited for.
        const auto served = ring_.serve(handler_);
        if (!served) return fail(served.error().message);
        if (served->commands + served->other > 0) {
            if (auto notified = uio_.notify(); !notified) return fail(notified.error().message);
        }
        if (stopping) return;
        // Interrupted by the wake-up or not, the ring is looked at again.
        if (auto waited = uio_.wait_for_interrupt(); !waited) return fail(waited.error().message);
    }
}

}  // namespace zrt::tcmu
