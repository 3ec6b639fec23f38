// Serves one backstore: waits on its UIO device for the kernel's interrupts and answers the
// command ring with the emulated drive, on a thread of its own, until it is told to stop; a
// stop takes effect between commands, after the ring is caught up.
//
// Each command costs the server a wait, the drive's work and the answer: the wait is one
// blocking read of the UIO device (a poll before it would be one more system call per command,
// dear where the kernel is itself a process). A stop interrupts that read with a signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tcmu/drive_handler.h"
#include "tcmu/ring.h"
#include "tcmu/uio.h"
#include "transport/result.h"

namespace zrt::tcmu {

// An eventfd: a wake-up another thread can wait for with poll().
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    int fd() const { return fd_; }
    void signal();

private:
    int fd_;
};

class Server {
public:
    // `failed` is signalled when serving stops on an error.
    static Result<std::unique_ptr<Server>> start(std::string name, std::unique_ptr<Transport> drive,
                                                 UioDevice uio, DriveHandler::Observer observer,
                                                 Event& failed);
    ~Server();  // stops, as stop() does
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Answers what is queued, then ends the thread; the error that stopped it, if any.
    std::optional<std::string> stop();
    // Closes the drive, which makes its image durable; the server must be stopped.
    void close_drive() { drive_.reset(); }
    const std::string& name() const { return name_; }
    const UioDevice& uio() const { return uio_; }

private:
    Server(std::string name, std::unique_ptr<Transport> drive, UioDevice uio, CommandRing ring,
           DriveHandler::Observer observer, Event& failed);
    void run();
    void fail(std::string message);
    void finished();

    std::string name_;
    std::unique_ptr<Transport> drive_;
    UioDevice uio_;
    CommandRing ring_;
    DriveHandler handler_;
    Event& failed_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    bool finished_ = false;
    std::optional<std::string> error_;
    std::thread thread_;
};

}  // namespace zrt::tcmu
