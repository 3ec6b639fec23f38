#include "tcmu/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zrt::tcmu {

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
    if (!server->stop_.valid()) return Error{std::string("eventfd: ") + std::strerror(errno)};
    server->thread_ = std::thread([s = server.get()] { s->run(); });
    return server;
}

Server::Server(std::string name, std::unique_ptr<Transport> drive, UioDevice uio,
               CommandRing ring, DriveHandler::Observer observer, Event& failed)
    : name_(std::move(name)),
      drive_(std::move(drive)),
      uio_(std::move(uio)),
      ring_(std::move(ring)),
      handler_(*drive_, std::move(observer)),
      failed_(failed) {}

Server::~Server() { stop(); }

std::optional<std::string> Server::stop() {
    if (thread_.joinable()) {
        stop_.signal();
        thread_.join();
    }
    const std::lock_guard lock(mutex_);
    return error_;
}

void Server::fail(std::string message) {
    {
        const std::lock_guard lock(mutex_);
        error_ = name_ + ": " + std::move(message);
    }
    failed_.signal();
}

void Server::run() {
    for (;;) {
        // Entries may be queued before the first interrupt is waited for.
        const auto served = ring_.serve(handler_);
        if (!served) return fail(served.error().message);
        if (served->commands + served->other > 0) {
            if (auto notified = uio_.notify(); !notified) return fail(notified.error().message);
        }
        pollfd fds[] = {{uio_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return fail("/dev/" + uio_.name() + " went away");
        }
        if (fds[0].revents & POLLIN) {
            if (auto taken = uio_.take_interrupts(); !taken) return fail(taken.error().message);
            continue;
        }
        if (fds[1].revents & POLLIN) {
            // What came in before the stop is answered; nothing is left half done.
            const auto last = ring_.serve(handler_);
            if (!last) return fail(last.error().message);
            if (last->commands + last->other > 0) {
                if (auto notified = uio_.notify(); !notified) return fail(notified.error().message);
            }
            return;
        }
    }
}

}  // namespace zrt::tcmu
