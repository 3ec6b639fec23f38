/*
 * Writes and reads kernel attribute files, and keeps a stack of the changes that succeeded so that
 * a half-finished setup can be taken back. Each changing method acts first and records its
 * opposite only on success; undo() pops the stack, and the destructor runs it too. The two free
 * functions record nothing.
 */
#include "tcmu/configfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zrt::tcmu {
namespace {

// The error is passed by value, so errno is read before the strings here are built, which could
// change it.
std::string failure(const char* what, const std::filesystem::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Attributes are short; a value longer than a page is not one the kernel takes.
constexpr std::size_t kAttributeBytes = 4096;

}  // namespace

Status write_attribute(const std::filesystem::path& path, std::string_view value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Error{failure("cannot open", path, errno)};
    // One write, with no second one for a remainder: the kernel takes each write to an attribute
    // as a whole value and would parse the rest as a new one.
    const ssize_t put = ::write(fd, value.data(), value.size());
    // Kept before close, which may set errno itself.
    const int error = errno;
    ::close(fd);
    if (put < 0) return Error{failure("cannot write to", path, error)};
    if (static_cast<std::size_t>(put) != value.size()) {
        return Error{"the kernel took part of what was written to " + path.string()};
    }
    return ok();
}

Result<std::string> read_attribute(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{failure("cannot open", path, errno)};
    std::string text(kAttributeBytes, '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (got < 0) return Error{failure("cannot read", path, error)};
    // With the trailing newline stripped, callers can compare directly: "1\n" comes back as "1".
    text.resize(static_cast<std::size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

Status ConfigfsChanges::make_directory(const std::filesystem::path& path, bool may_exist) {
    if (::mkdir(path.c_str(), 0755) == 0) {
        // Recorded only when this call made the directory. The EEXIST path below returns without a
        // record, so undo leaves another's directory alone.
        undo_.push_back(
            {may_exist ? Undo::Kind::RemoveSharedDirectory : Undo::Kind::RemoveDirectory,
             path,
             {}});
        return ok();
    }
    if (errno == EEXIST && may_exist) return ok();
    if (errno == EEXIST) {
        return Error{path.string() +
                     " exists already: someone else's, or left by a zrt-target "
                     "that was killed (--existing takes a backstore over)"};
    }
    return Error{failure("cannot make", path, errno)};
}

Status ConfigfsChanges::link(const std::filesystem::path& target,
                             const std::filesystem::path& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        return Error{failure("cannot link", path, errno) + " to " + target.string()};
    }
    undo_.push_back({Undo::Kind::RemoveLink, path, {}});
    return ok();
}

Status ConfigfsChanges::write(const std::filesystem::path& path, std::string_view value,
                              std::string_view undo_value) {
    auto written = write_attribute(path, value);
    if (!written) return written;
    if (!undo_value.empty()) undo_.push_back({Undo::Kind::Write, path, std::string(undo_value)});
    return ok();
}

void ConfigfsChanges::undo() {
    while (!undo_.empty()) {
        // Taken off the list before it is tried, so a failing step is not repeated and the loop
        // goes on to the older ones. After an explicit undo() the destructor finds nothing to do.
        const Undo change = std::move(undo_.back());
        undo_.pop_back();
        switch (change.kind) {
        case Undo::Kind::RemoveDirectory:
            // configfs removes a directory together with its attribute files, so rmdir is enough.
            // ENOENT means it is gone already, which is the wanted result.
            if (::rmdir(change.path.c_str()) != 0 && errno != ENOENT) {
                complain_(failure("cannot remove", change.path, errno));
            }
            break;
        case Undo::Kind::RemoveSharedDirectory:
            if (::rmdir(change.path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
                errno != EBUSY) {
                complain_(failure("cannot remove", change.path, errno));
            }
            break;
        case Undo::Kind::RemoveLink:
            if (::unlink(change.path.c_str()) != 0 && errno != ENOENT) {
                complain_(failure("cannot remove", change.path, errno));
            }
            break;
        case Undo::Kind::Write:
            if (auto written = write_attribute(change.path, change.value); !written) {
                complain_(written.error().message);
            }
            break;
        }
    }
}

}  // namespace zrt::tcmu
