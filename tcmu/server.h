// Serves one backstore: waits on its UIO device for the kernel's interrupts and answers the
// command ring with the emulated drive, on a thread of its own, until it is told to stop; a
// stop takes effect between commands, after the ring is caught up.
#pragma once

#include <atomic>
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
    bool valid() const { return fd_ >= 0; }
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

    std::string name_;
    std::unique_ptr<Transport> drive_;
    UioDevice uio_;
    CommandRing ring_;
    DriveHandler handler_;
    Event& failed_;
    Event stop_;
    std::mutex mutex_;
    std::optional<std::string> error_;
    std::thread thread_;
};

}  // namespace zrt::tcmu
