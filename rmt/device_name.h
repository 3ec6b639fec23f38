// The devices a client may open: device addresses only, named the way tape users name a drive
// twice, once rewinding at close and once not:
//   nsim:PATH, niscsi://HOST[:PORT]/IQN/LUN, nsg:/dev/sgN, /dev/nstN   no rewind at close
//   sim:PATH,  iscsi://HOST[:PORT]/IQN/LUN,  sg:/dev/sgN,  /dev/stN    rewind when closed
// `nsim:` and `sim:` alone name the user's default cartridge. An emulated cartridge is served
// only from the places the configuration allows, a local drive only by its node under /dev,
// both judged after symbolic links and `..` are resolved; the client never names a file to
// write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rmt/protocol.h"
#include "transport/result.h"

namespace zrt::rmt {

struct DeviceName {
    std::string address;   // as zrt-mt writes it: sim:PATH or iscsi://...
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
std::variant<DeviceName, BadRequest> parse_device_name(std::string_view name);

// The device the name is allowed to reach: for an emulated cartridge the address then names
// the image by its resolved path, which must be an existing regular file in an allowed place.
std::variant<DeviceName, BadRequest> admit_device(const DeviceName& name,
                                                  const ServerConfig& config);

}  // namespace zrt::rmt
