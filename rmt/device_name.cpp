#include "rmt/device_name.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// `file` as a path beneath `directory`, judged by their names alone; nullopt when it is not
// beneath it. Both are absolute and normal (no "." or ".." left).
std::optional<std::filesystem::path> beneath(const std::filesystem::path& file,
                                             const std::filesystem::path& directory) {
    const std::filesystem::path relative = file.lexically_relative(directory);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return relative;
}

// Opens `relative` beneath the directory open at `root` without following any symbolic link
// (O_PATH: nothing of the file is used but its identity); -errno on failure, ELOOP for a link,
// EXDEV for a path that would lead out.
int open_beneath(int root, const std::filesystem::path& relative) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -errno;
    // A kernel without openat2 (before 5.6): each component in turn, none a link (O_PATH |
    // O_NOFOLLOW opens a link itself, which fstat then shows).
    OpenedFile at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) return -errno;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        if (*part == "..") return -EXDEV;
        OpenedFile next(::openat(at.get(), part->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (next.get() < 0 || ::fstat(next.get(), &info) != 0) return -errno;
        if (S_ISLNK(info.st_mode)) return -ELOOP;
        if (std::next(part) != relative.end() && !S_ISDIR(info.st_mode)) return -ENOTDIR;
        at = std::move(next);
    }
    return at.release();
}

// A name as it was asked for and, when links or ".." lead elsewhere, where they lead: a
// refusal names what was refused.
std::string shown_resolved(const std::filesystem::path& asked) {
    const std::string shown = "'" + asked.string() + "'";
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(asked, error);
    if (error || std::filesystem::absolute(asked, error).lexically_normal() == resolved) {
        return shown;
    }
    return shown + " (which resolves to '" + resolved.string() + "')";
}

// A locally attached drive: a node under /dev, its links resolved; whether it is a SCSI tape
// or generic node the device layer judges when it opens it.
Result<DeviceName, BadRequest> admit_node(const DeviceName& name) {
    const bool pass_through = name.address.starts_with(kPassThroughPrefix);
    const std::string path =
        pass_through ? name.address.substr(kPassThroughPrefix.size()) : name.address;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
        return BadRequest{error.value(), "no device at '" + path + "': " + error.message()};
    }
    if (!resolved.string().starts_with(kDeviceDirectory)) {
        return BadRequest{EACCES, shown_resolved(path) + " is not a device node under /dev"};
    }
    DeviceName admitted = name;
    admitted.address =
        (pass_through ? std::string(kPassThroughPrefix) : std::string()) + resolved.string();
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
        // The keyword must end at a blank: `allowed /srv` and a bare `allow` are both refused. The
        // size test has to precede the indexing.
        if (!rest.starts_with(kAllowKeyword) || rest.size() == kAllowKeyword.size() ||
            (rest[kAllowKeyword.size()] != ' ' && rest[kAllowKeyword.size()] != '\t')) {
            return Error{where + ": write 'allow DIRECTORY'"};
        }
        std::string_view directory = rest.substr(kAllowKeyword.size());
        // With only blanks after the keyword find_first_not_of gives npos; min turns that into the
        // whole length, and the resulting empty path fails the absolute test below.
        directory.remove_prefix(std::min(directory.find_first_not_of(" \t"), directory.size()));
        while (!directory.empty() && (directory.back() == ' ' || directory.back() == '\t')) {
            directory.remove_suffix(1);
        }
        // The path copies the text, as the view points into `line`, which the next getline
        // overwrites.
        const std::filesystem::path path(directory);
        if (!path.is_absolute()) return Error{where + ": the directory must be an absolute path"};
        directories.push_back(path);
    }
    return directories;
}

Result<DeviceName, BadRequest> parse_device_name(std::string_view name) {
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

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(other.release()) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Result<AdmittedDevice, BadRequest> admit_device(const DeviceName& name,
                                                const ServerConfig& config) {
    if (name.address.starts_with(kPassThroughPrefix) ||
        name.address.starts_with(kDeviceDirectory)) {
        auto node = admit_node(name);
        if (!node) return node.error();
        const DeviceName& admitted = *node;
        return AdmittedDevice{admitted, admitted.address, {}};
    }
    const std::optional<std::filesystem::path> image = devices::emulated_image(name.address);
    if (!image) return AdmittedDevice{name, name.address, {}};
    std::filesystem::path asked = *image;
    if (asked.empty()) {
        if (!config.default_cartridge) {
            return BadRequest{ENOENT, "there is no default cartridge here (no HOME): name one"};
        }
        asked = *config.default_cartridge;
    }
    const std::string shown = asked.string();
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::absolute(asked, error).lexically_normal();

    // Where images may be opened: the default cartridge's directory for it alone, and the
    // allowed directories. The configuration's own paths are trusted, their links resolved
    // too, so that an image may be named by its real path; what lies beneath them is not.
    struct Place {
        std::filesystem::path directory;
        std::optional<std::filesystem::path> only;  // the one file served from it
    };
    std::vector<Place> places;
    if (config.default_cartridge) {
        const std::filesystem::path normal =
            std::filesystem::absolute(*config.default_cartridge, error).lexically_normal();
        places.push_back({normal.parent_path(), normal.filename()});
    }
    for (const std::filesystem::path& directory : config.allowed_directories) {
        places.push_back({directory.lexically_normal(), std::nullopt});
    }
    for (const Place& place : places) {
        const std::filesystem::path resolved =
            std::filesystem::weakly_canonical(place.directory, error);
        for (const std::filesystem::path& root : {place.directory, resolved}) {
            const std::optional<std::filesystem::path> relative = beneath(wanted, root);
            if (error || !relative || (place.only && *relative != *place.only)) continue;
            const OpenedFile directory(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (directory.get() < 0) continue;
            OpenedFile opened(open_beneath(directory.get(), *relative));
            if (opened.get() == -ELOOP || opened.get() == -EXDEV) {
                return BadRequest{EACCES, shown_resolved(asked) +
                                              " is reached through a symbolic link, which could "
                                              "lead outside the places this server serves "
                                              "cartridges from: name the image by its own path"};
            }
            if (opened.get() < 0) {
                const int failure = -opened.release();
                return BadRequest{
                    failure, (failure == ENOENT ? "no cartridge image at '" : "cannot open '") +
                                 shown + "': " + std::strerror(failure)};
            }
            struct stat info {};
            if (::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
                return BadRequest{EINVAL, "'" + shown + "' is not a cartridge image"};
            }
            AdmittedDevice admitted{name, {}, std::move(opened)};
            admitted.name.address = std::string(kSimPrefix) + (resolved / *relative).string();
            admitted.open_address =
                std::string(kSimPrefix) + "/proc/self/fd/" + std::to_string(admitted.image.get());
            return admitted;
        }
    }
    return BadRequest{EACCES, shown_resolved(asked) +
                                  " is outside the places this server serves cartridges "
                                  "from: the default cartridge and the directories named "
                                  "by 'allow' in its configuration or --allow"};
}

}  // namespace zrt::rmt
