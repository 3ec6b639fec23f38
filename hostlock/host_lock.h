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
// `fd`, or on the file at `file`, as /proc/locks lists it; nullopt where that cannot be learnt.
std::optional<std::string> flock_holder(int fd);
std::optional<std::string> flock_holder(const std::filesystem::path& file);

// An exclusive flock, released when it goes away (or when the process dies). `what` names the
// locked thing in messages: a lock another process holds is refused as "WHAT is in use by
// process N (...)".
class HostLock {
public:
    // A lock file of its own at `file`, in a directory that other users may write too: made
    // when missing (readable by all, so that other users can take the same lock), and locked
    // without waiting. Never through a link, and never a file with more than one name (a hard
    // link another user made to a file of ours): an existing file is only opened for reading
    // and locked, never changed. When released, the file is removed if this user owns it and
    // it is still the one locked; a process that opened it meanwhile finds it gone once it has
    // the lock, and makes a new one.
    static Result<HostLock> take(const std::filesystem::path& file, std::string_view what);

    // An existing file that only those allowed to use the locked thing can open (a drive's
    // device node): opened for reading and locked without waiting; never made, changed or
    // removed. A file that refuses the open as busy (a node held exclusively) is in use too.
    static Result<HostLock> hold(const std::filesystem::path& file, std::string_view what);

    HostLock() = default;
    ~HostLock();
    HostLock(HostLock&& other) noexcept;
    HostLock& operator=(HostLock&& other) noexcept;
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    explicit HostLock(int fd) : fd_(fd) {}
    void release();

    int fd_ = -1;
    std::filesystem::path removed_at_release_;  // empty: nothing to remove
};

// Where host locks of devices live: /run/lock when this user may write there (shared by all
// users of the machine), else $XDG_RUNTIME_DIR, else $XDG_STATE_HOME/zrt/locks
// (~/.local/state/zrt/locks); the directory is made when missing.
Result<std::filesystem::path> lock_directory();

}  // namespace zrt
