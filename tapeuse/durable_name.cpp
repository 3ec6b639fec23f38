/*
 * Syncs a name's parent directory, or the current one for a bare name, and turns a failure into an
 * Error with the system's reason.
 */
#include "tapeuse/durable_name.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace zrt::tapeuse {

Status sync_directory_of(const std::filesystem::path& name) {
    const std::filesystem::path directory =
        name.has_parent_path() ? name.parent_path() : std::filesystem::path(".");
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);
    // Taken before close(), which may overwrite errno.
    const std::string reason = synced ? "" : std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (!synced) return Error{"cannot make '" + name.string() + "' durable: " + reason};
    return ok();
}

}  // namespace zrt::tapeuse
