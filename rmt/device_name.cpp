#include "rmt/device_name.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "devices/open_device.h"

namespace zrt::rmt {
namespace {

constexpr std::string_view kSimPrefix = "sim:";
constexpr std::string_view kIscsiPrefix = "iscsi://";
constexpr std::string_view kPassThroughPrefix = "sg:";
// Locally attached drives are served by their nodes, and only from here.
constexpr std::string_view kDeviceDirectory = "/dev/";
// The kernel's tape driver names its non-rewinding nodes so, and rewinds at the close of the
// others whatever the server does.
constexpr std::string_view kNoRewindTapeNode = "nst";
// The no-rewind name of a device is its address with this in front, as /dev/nst0 is to st0.
constexpr char kNoRewindPrefix = 'n';
constexpr std::string_view kAllowKeyword = "allow";

constexpr std::string_view kServedForms =
    "name nsim:PATH, niscsi://HOST[:PORT]/IQN/LUN, nsg:/dev/sgN or /dev/nstN (sim:, iscsi://, "
    "sg: and /dev/stN rewind at close)";

bool names_a_drive(std::string_view name) {
    return name.starts_with(kSimPrefix) || name.starts_with(kIscsiPrefix) ||
           name.starts_with(kPassThroughPrefix);
}

bool inside(const std::filesystem::path& file, const std::filesystem::path& directory) {
    auto file_part = file.begin();
    for (auto part = directory.begin(); part != directory.end(); ++part, ++file_part) {
        if (part->empty()) continue;  // the trailing separator of "/srv/tapes/"
        if (file_part == file.end() || *file_part != *part) return false;
    }
    return file_part != file.end();
}

// A name as it was asked for and, when links or ".." led elsewhere, what it resolved to: a
// refusal names what was refused.
std::string shown_resolved(const std::filesystem::path& asked, const std::filesystem::path& resolved) {
    const std::string shown = "'" + asked.string() + "'";
    if (asked.lexically_normal() == resolved) return shown;
    return shown + " (which resolves to '" + resolved.string() + "')";
}

// A locally attached drive: a node under /dev, its links resolved; whether it is a SCSI tape
// or generic node the device layer judges when it opens it.
std::variant<DeviceName, BadRequest> admit_node(const DeviceName& name) {
    const bool pass_through = name.address.starts_with(kPassThroughPrefix);
    const std::string path =
        pass_through ? name.address.substr(kPassThroughPrefix.size()) : name.address;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
        return BadRequest{error.value(), "no device at '" + path + "': " + error.message()};
    }
    if (!resolved.string().starts_with(kDeviceDirectory)) {
        return BadRequest{EACCES, shown_resolved(path, resolved) + " is not a device node under /dev"};
    }
    DeviceName admitted = name;
    admitted.address = (pass_through ? std::string(kPassThroughPrefix) : std::string()) +
                       resolved.string();
    const std::string node = resolved.filename().string();
    if (node.starts_with(kNoRewindTapeNode)) {
        admitted.rewind_on_close = false;
    } else if (node.starts_with("st")) {
        admitted.rewind_on_close = true;
    }
    return admitted;
}

}  // namespace

Result<std::vector<std::filesystem::path>> read_allowed_directories(
    const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return std::vector<std::filesystem::path>{};
    if (!std::filesystem::is_regular_file(file, error)) {
        return Error{"the configuration " + file.string() + " is not a regular file"};
    }
    std::ifstream in(file);
    if (!in) return Error{"cannot read the configuration " + file.string()};
    std::vector<std::filesystem::path> directories;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string_view rest = std::string_view(line).substr(first);
        const std::string where = file.string() + ":" + std::to_string(number);
        if (!rest.starts_with(kAllowKeyword) || rest.size() == kAllowKeyword.size() ||
            (rest[kAllowKeyword.size()] != ' ' && rest[kAllowKeyword.size()] != '\t')) {
            return Error{where + ": write 'allow DIRECTORY'"};
        }
        std::string_view directory = rest.substr(kAllowKeyword.size());
        directory.remove_prefix(std::min(directory.find_first_not_of(" \t"), directory.size()));
        while (!directory.empty() && (directory.back() == ' ' || directory.back() == '\t')) {
            directory.remove_suffix(1);
        }
        const std::filesystem::path path(directory);
        if (!path.is_absolute()) return Error{where + ": the directory must be an absolute path"};
        directories.push_back(path);
    }
    return directories;
}

std::variant<DeviceName, BadRequest> parse_device_name(std::string_view name) {
    DeviceName device;
    device.rewind_on_close = true;
    if (!name.empty() && name.front() == kNoRewindPrefix) {
        const std::string_view rest = name.substr(1);
        if (names_a_drive(rest)) {
            device.rewind_on_close = false;
            name = rest;
        }
    }
    if (!names_a_drive(name) && !name.starts_with(kDeviceDirectory)) {
        return BadRequest{ENXIO, "'" + devices::shown_address(name) +
                                     "' is not a device address this server serves: " +
                                     std::string(kServedForms)};
    }
    device.address = std::string(name);
    return device;
}

std::variant<DeviceName, BadRequest> admit_device(const DeviceName& name,
                                                  const ServerConfig& config) {
    if (name.address.starts_with(kPassThroughPrefix) ||
        name.address.starts_with(kDeviceDirectory)) {
        return admit_node(name);
    }
    const std::optional<std::filesystem::path> image = devices::emulated_image(name.address);
    if (!image) return name;
    std::filesystem::path asked = *image;
    if (asked.empty()) {
        if (!config.default_cartridge) {
            return BadRequest{ENOENT, "there is no default cartridge here (no HOME): name one"};
        }
        asked = *config.default_cartridge;
    }
    const std::string shown = asked.string();
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(asked, error);
    if (error) {
        return BadRequest{error.value(), "no cartridge image at '" + shown + "': " + error.message()};
    }
    bool allowed = false;
    if (config.default_cartridge) {
        const std::filesystem::path default_image =
            std::filesystem::weakly_canonical(*config.default_cartridge, error);
        allowed = !error && resolved == default_image;
    }
    for (const std::filesystem::path& directory : config.allowed_directories) {
        if (allowed) break;
        const std::filesystem::path root = std::filesystem::weakly_canonical(directory, error);
        allowed = !error && inside(resolved, root);
    }
    if (!allowed) {
        return BadRequest{EACCES, shown_resolved(asked, resolved) +
                                      " is outside the places this server serves cartridges "
                                      "from: the default cartridge and the directories named "
                                      "by 'allow' in its configuration or --allow"};
    }
    if (!std::filesystem::is_regular_file(resolved, error)) {
        return BadRequest{EINVAL, shown_resolved(asked, resolved) + " is not a cartridge image"};
    }
    DeviceName admitted = name;
    admitted.address = std::string(kSimPrefix) + resolved.string();
    return admitted;
}

}  // namespace zrt::rmt
