#include "rmt/device_name.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "devices/open_device.h"

namespace zrt::rmt {
namespace {

constexpr std::string_view kSimPrefix = "sim:";
constexpr std::string_view kIscsiPrefix = "iscsi://";
// The no-rewind name of a device is its address with this in front, as /dev/nst0 is to st0.
constexpr char kNoRewindPrefix = 'n';
constexpr std::string_view kAllowKeyword = "allow";

constexpr std::string_view kServedForms =
    "name nsim:PATH or niscsi://HOST[:PORT]/IQN/LUN (sim:PATH and iscsi://... rewind at close)";

bool inside(const std::filesystem::path& file, const std::filesystem::path& directory) {
    auto file_part = file.begin();
    for (auto part = directory.begin(); part != directory.end(); ++part, ++file_part) {
        if (part->empty()) continue;  // the trailing separator of "/srv/tapes/"
        if (file_part == file.end() || *file_part != *part) return false;
    }
    return file_part != file.end();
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
        if (rest.starts_with(kSimPrefix) || rest.starts_with(kIscsiPrefix)) {
            device.rewind_on_close = false;
            name = rest;
        }
    }
    if (!name.starts_with(kSimPrefix) && !name.starts_with(kIscsiPrefix)) {
        return BadRequest{ENXIO, "'" + devices::shown_address(name) +
                                     "' is not a device address this server serves: " +
                                     std::string(kServedForms)};
    }
    device.address = std::string(name);
    return device;
}

std::variant<DeviceName, BadRequest> admit_device(const DeviceName& name,
                                                  const ServerConfig& config) {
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
        return BadRequest{EACCES, "'" + shown +
                                      "' is outside the places this server serves cartridges "
                                      "from: the default cartridge and the directories named "
                                      "by 'allow' in its configuration or --allow"};
    }
    if (!std::filesystem::is_regular_file(resolved, error)) {
        return BadRequest{EINVAL, "'" + shown + "' is not a cartridge image"};
    }
    DeviceName admitted = name;
    admitted.address = std::string(kSimPrefix) + resolved.string();
    return admitted;
}

}  // namespace zrt::rmt
