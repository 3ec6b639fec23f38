/*
 * Puts its own definitions in front of C library calls that write, sync, truncate, rename and
 * link. Each wrapper asks fails() whether the armed fault covers the call: if so, it returns -1
 * with the fault's errno and the real call is not made; if not, the arguments go on unchanged to
 * the next definition that dlsym finds. arm_io_fault starts the count from zero, and
 * disarm_io_fault ends it and hands back the tally. Both share the fault and the tally with the
 * wrappers under one mutex.
 */
#include "tests/support/io_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace zrt::test {
namespace {

std::mutex guard;
std::optional<IoFault> armed;
IoTally tally;

// Compares text only, and wants the directory absolute with no slash at its end: /tmp/a covers
// /tmp/a/log, but neither /tmp/a itself nor /tmp/ab/log. A relative path is completed with the
// working directory first.
bool beneath(const std::string& directory, std::string path) {
    if (path.empty()) return false;
    if (path.front() != '/') {
        std::array<char, PATH_MAX> cwd{};
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) return false;
        path = std::string(cwd.data()) + "/" + path;
    }
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

std::string path_of(int fd) {
    std::array<char, PATH_MAX> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating null, so the length it returns bounds the string. A
    // descriptor that cannot be resolved gives an empty path, which beneath refuses, and the call
    // goes on to the real function.
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length))
                      : std::string();
}

std::string path_at(int directory, const char* path) {
    // An empty path is beneath nothing, so a null one never makes the call fail here by itself.
    if (path == nullptr) return {};
    if (path[0] == '/' || directory == AT_FDCWD) return path;
    return path_of(directory) + "/" + path;
}

// Whether this call fails; the errno to fail with is set when it does.
template <typename Names>
bool fails(IoOperation operation, const Names& names) {
    // Looking up paths can change errno, so a call that is let through gets this value back.
    const int saved = errno;
    const std::lock_guard lock(guard);
    if (!armed || armed->operation != operation) return false;
    // This runs with guard held, and the mutex is not recursive: the lookup must not use a call
    // wrapped here, or it would wait for itself. getcwd and readlink are not among them.
    if (!names(armed->under)) {
        errno = saved;
        return false;
    }
    const std::uint64_t number = ++tally.calls;
    // With nth 3, calls 1 and 2 pass, call 3 fails, and calls from 4 on fail only when the fault
    // is persistent. With nth 0, a persistent fault fails every matching call and any other fails
    // none.
    if (number < armed->nth || (number > armed->nth && !armed->persistent)) {
        errno = saved;
        return false;
    }
    tally.fired = true;
    errno = armed->error;
    return true;
}

bool fails_on(IoOperation operation, int fd) {
    return fails(operation, [fd](const std::string& under) { return beneath(under, path_of(fd)); });
}

bool fails_on_paths(const std::string& from, const std::string& to) {
    // One end beneath the directory is enough, so moving a file into it or out of it counts, once
    // either way.
    return fails(IoOperation::Rename, [&](const std::string& under) {
        return beneath(under, from) || beneath(under, to);
    });
}

template <typename Function>
Function* next_definition(const char* name) {
    // RTLD_NEXT looks past the definitions here; a plain lookup by name could find the wrapper
    // again and recurse without end.
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void arm_io_fault(const IoFault& fault) {
    const std::lock_guard lock(guard);
    armed = fault;
    tally = {};
}

IoTally disarm_io_fault() {
    const std::lock_guard lock(guard);
    armed.reset();
    return tally;
}

}  // namespace zrt::test

using zrt::test::IoOperation;

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
    // The static is set once, on the first call, and its initialisation is thread-safe.
    static auto* const next =
        zrt::test::next_definition<ssize_t(int, const void*, size_t)>("write");
    if (zrt::test::fails_on(IoOperation::Write, fd)) return -1;
    return next(fd, bytes, count);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
    static auto* const next = zrt::test::next_definition<ssize_t(int, const iovec*, int)>("writev");
    if (zrt::test::fails_on(IoOperation::Write, fd)) return -1;
    return next(fd, pieces, count);
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    static auto* const next =
        zrt::test::next_definition<ssize_t(int, const void*, size_t, off_t)>("pwrite");
    if (zrt::test::fails_on(IoOperation::Write, fd)) return -1;
    return next(fd, bytes, count, offset);
}

// The 64 names are symbols of their own: without this wrapper, a call bound to pwrite64 would go
// past the fault.
ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t offset) {
    static auto* const next =
        zrt::test::next_definition<ssize_t(int, const void*, size_t, off64_t)>("pwrite64");
    if (zrt::test::fails_on(IoOperation::Write, fd)) return -1;
    return next(fd, bytes, count, offset);
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
    static auto* const next =
        zrt::test::next_definition<ssize_t(int, const iovec*, int, off_t)>("pwritev");
    if (zrt::test::fails_on(IoOperation::Write, fd)) return -1;
    return next(fd, pieces, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
    static auto* const next =
        zrt::test::next_definition<ssize_t(int, const iovec*, int, off64_t)>("pwritev64");
    if (zrt::test::fails_on(IoOperation::Write, fd)) return -1;
    return next(fd, pieces, count, offset);
}

int fsync(int fd) {
    static auto* const next = zrt::test::next_definition<int(int)>("fsync");
    if (zrt::test::fails_on(IoOperation::Sync, fd)) return -1;
    return next(fd);
}

// Shares one count with fsync: with nth 2, an fsync and then an fdatasync make the second one
// fail.
int fdatasync(int fd) {
    static auto* const next = zrt::test::next_definition<int(int)>("fdatasync");
    if (zrt::test::fails_on(IoOperation::Sync, fd)) return -1;
    return next(fd);
}

int ftruncate(int fd, off_t length) {
    static auto* const next = zrt::test::next_definition<int(int, off_t)>("ftruncate");
    if (zrt::test::fails_on(IoOperation::Truncate, fd)) return -1;
    return next(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    static auto* const next = zrt::test::next_definition<int(int, off64_t)>("ftruncate64");
    if (zrt::test::fails_on(IoOperation::Truncate, fd)) return -1;
    return next(fd, length);
}

int truncate(const char* path, off_t length) {
    static auto* const next = zrt::test::next_definition<int(const char*, off_t)>("truncate");
    if (zrt::test::fails(IoOperation::Truncate, [&](const std::string& under) {
            return zrt::test::beneath(under, path);
        })) {
        return -1;
    }
    return next(path, length);
}

int rename(const char* from, const char* to) {
    static auto* const next = zrt::test::next_definition<int(const char*, const char*)>("rename");
    if (zrt::test::fails_on_paths(from, to)) return -1;
    return next(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
    static auto* const next =
        zrt::test::next_definition<int(int, const char*, int, const char*)>("renameat");
    if (zrt::test::fails_on_paths(zrt::test::path_at(from_directory, from),
                                  zrt::test::path_at(to_directory, to))) {
        return -1;
    }
    return next(from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) {
    static auto* const next =
        zrt::test::next_definition<int(int, const char*, int, const char*, unsigned int)>(
            "renameat2");
    if (zrt::test::fails_on_paths(zrt::test::path_at(from_directory, from),
                                  zrt::test::path_at(to_directory, to))) {
        return -1;
    }
    return next(from_directory, from, to_directory, to, flags);
}

// A new file put in place under its name by a hard link counts as a rename.
int link(const char* from, const char* to) {
    static auto* const next = zrt::test::next_definition<int(const char*, const char*)>("link");
    if (zrt::test::fails_on_paths(from, to)) return -1;
    return next(from, to);
}

// The new name alone can make this count: a file linked from under /proc/self/fd has a source path
// outside the directory.
int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
    static auto* const next =
        zrt::test::next_definition<int(int, const char*, int, const char*, int)>("linkat");
    if (zrt::test::fails_on_paths(zrt::test::path_at(from_directory, from),
                                  zrt::test::path_at(to_directory, to))) {
        return -1;
    }
    return next(from_directory, from, to_directory, to, flags);
}

}  // extern "C"
