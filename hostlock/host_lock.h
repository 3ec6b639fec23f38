// Exclusive locks that processes of one machine take on a file (flock) so that only one of them
// uses a drive at a time, and a way to tell the one refused who holds it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "transport/result.h"

namespace zrt {

// "process 4711 (zrt-mt, user alice)" for the process that holds an flock on the file open at
// `fd`, as /proc/locks lists it; nullopt where that cannot be learnt.
std::optional<std::string> flock_holder(int fd);

// An exclusive flock on a lock file, released when it goes away (or when the process dies).
class HostLock {
public:
    // Creates `file` when needed (readable by all, so that other users can take the same lock)
    // and locks it without waiting. `what` names the locked thing in messages: a lock another
    // process holds is refused as "WHAT is in use by process N (...)".
    static Result<HostLock> take(const std::filesystem::path& file, std::string_view what);

    HostLock() = default;
    ~HostLock();
    HostLock(HostLock&& other) noexcept;
    HostLock& operator=(HostLock&& other) noexcept;
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    explicit HostLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Where host locks of devices live: /run/lock when this user may write there (shared by all
// users of the machine), else $XDG_RUNTIME_DIR, else $XDG_STATE_HOME/zrt/locks
// (~/.local/state/zrt/locks); the directory is made when missing.
Result<std::filesystem::path> lock_directory();

}  // namespace zrt
