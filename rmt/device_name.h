// The devices a client may open: device addresses only, named the way tape users name a drive
// twice, once rewinding at close and once not:
//   nsim:PATH, niscsi://HOST[:PORT]/IQN/LUN, nsg:/dev/sgN, /dev/nstN   no rewind at close
//   sim:PATH,  iscsi://HOST[:PORT]/IQN/LUN,  sg:/dev/sgN,  /dev/stN    rewind when closed
// `nsim:` and `sim:` alone name the user's default cartridge. An emulated cartridge is served
// only from the places the configuration allows, opened beneath one of them without following
// any link, so that a directory swapped for a link while the server opens cannot lead out; a
// local drive only by its node under /dev, judged after its links and `..` are resolved. The
// client never names a file to write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rmt/protocol.h"
#include "transport/result.h"

namespace zrt::rmt {

struct DeviceName {
    std::string address;  // as zrt-mt writes it: sim:PATH or iscsi://...
    bool rewind_on_close = false;
};

// Where emulated cartridges may be opened.
struct ServerConfig {
    std::optional<std::filesystem::path> default_cartridge;  // served whatever the list says
    std::vector<std::filesystem::path> allowed_directories;  // and every image under these
    // The block mode of a drive that does not report it (0: variable blocks); without it such
    // a drive reads and writes only after the client sets the mode (MTSETBLK).
    std::optional<std::uint32_t> block_size;
};

// The configuration file: lines `allow DIRECTORY` (absolute), `#` comments and blank lines.
// A file that does not exist is an empty list; anything else wrong in it is an error.
Result<std::vector<std::filesystem::path>> read_allowed_directories(
    const std::filesystem::path& file);

// What a name asks for, before any file is looked at.
Result<DeviceName, BadRequest> parse_device_name(std::string_view name);

// A file descriptor, closed when this goes away.
class OpenedFile {
public:
    OpenedFile() = default;
    explicit OpenedFile(int fd) : fd_(fd) {}
    ~OpenedFile();
    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A device a client may reach.
struct AdmittedDevice {
    // As records and messages name it: an emulated cartridge by the image's resolved path.
    DeviceName name;
    // What the device layer opens: the address, or for an emulated cartridge the image that
    // was opened here (its /proc/self/fd name), so that its path is not looked up again.
    // Valid while `image` is open.
    std::string open_address;
    OpenedFile image;
};

// The device the name is allowed to reach: for an emulated cartridge an existing regular file
// in an allowed place, opened beneath it through no symbolic link (the kernel's openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, else component by component with O_NOFOLLOW).
Result<AdmittedDevice, BadRequest> admit_device(const DeviceName& name, const ServerConfig& config);

}  // namespace zrt::rmt
