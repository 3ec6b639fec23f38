/*
 * Works out which kind of SCSI node a path names, and for a tape node finds the generic node of
 * the same drive and words a warning. identify_node goes from stat to the sysfs link for the
 * device number, and to fixed major numbers only if sysfs gives no class. The kernel_name it
 * stores is the directory name generic_node_of later looks up, and that result is meant to be
 * passed to tape_driver_warning.
 */
#include "sg/device_node.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace zrt::sg {
namespace {

namespace fs = std::filesystem;

// The kernel's fixed character majors, for a machine without sysfs.
constexpr unsigned kGenericMajor = 21;
constexpr unsigned kTapeMajor = 9;
// In a tape minor, the bit that selects the non-rewinding node.
constexpr unsigned kTapeNoRewindMinorBit = 0x80;

constexpr std::string_view kGenericClass = "scsi_generic";
constexpr std::string_view kTapeClass = "scsi_tape";
constexpr std::string_view kNotScsi = ", not a SCSI generic (/dev/sgN) or tape (/dev/nstN) device";

// Decimal "major:minor", such as "21:1": the form sysfs uses for its link names, also shown in
// error messages.
std::string numbers(unsigned major_number, unsigned minor_number) {
    return std::to_string(major_number) + ":" + std::to_string(minor_number);
}

// The class and name sysfs gives a character device: ".../scsi_generic/sg1" gives
// {"scsi_generic", "sg1"}. Empty when sysfs does not know the device.
struct SysfsName {
    std::string device_class;
    std::string name;
};

// Reads the link's text without following it and takes its last two components. The error_code
// overload makes a missing link an empty result instead of an exception.
SysfsName sysfs_name(const fs::path& sysfs, unsigned major_number, unsigned minor_number) {
    std::error_code error;
    const fs::path link =
        fs::read_symlink(sysfs / "dev" / "char" / numbers(major_number, minor_number), error);
    if (error || !link.has_parent_path()) return {};
    return {link.parent_path().filename().string(), link.filename().string()};
}

// Has no case for a symbolic link, because stat has already followed it to its target.
std::string what_it_is(const struct stat& status) {
    if (S_ISREG(status.st_mode)) return "a regular file";
    if (S_ISDIR(status.st_mode)) return "a directory";
    if (S_ISFIFO(status.st_mode)) return "a named pipe";
    if (S_ISSOCK(status.st_mode)) return "a socket";
    if (S_ISBLK(status.st_mode)) {
        return "a block device (" + numbers(major(status.st_rdev), minor(status.st_rdev)) + ")";
    }
    return "not a device";
}

// Expects a name from the tape class, where "nst0" and "nst0l" do not rewind and "st0" does.
NodeKind tape_kind(std::string_view name) {
    return name.starts_with("n") ? NodeKind::TapeNoRewind : NodeKind::Tape;
}

}  // namespace

Result<DeviceNode> identify_node(const fs::path& path, const fs::path& sysfs) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        // Saved first, since building the message may allocate and change errno.
        const int error = errno;
        return Error{"cannot look at " + path.string() + ": " + std::strerror(error)};
    }
    if (!S_ISCHR(status.st_mode)) {
        return Error{path.string() + " is " + what_it_is(status) + std::string(kNotScsi)};
    }
    // st_rdev is the device the node stands for; st_dev would be the file system that holds the
    // node.
    const unsigned major_number = major(status.st_rdev);
    const unsigned minor_number = minor(status.st_rdev);
    const SysfsName named = sysfs_name(sysfs, major_number, minor_number);
    // Matching on the sysfs class lets a renamed or linked node work: the path stays as given,
    // while kernel_name is the kernel's own.
    if (named.device_class == kGenericClass) {
        return DeviceNode{path, NodeKind::Generic, named.name};
    }
    if (named.device_class == kTapeClass) {
        return DeviceNode{path, tape_kind(named.name), named.name};
    }
    // A device that sysfs puts in some other class skips this fallback and is refused below,
    // whatever its major number.
    if (named.device_class.empty()) {
        // No sysfs entry for it: the kernel's fixed majors tell.
        if (major_number == kGenericMajor) {
            return DeviceNode{path, NodeKind::Generic, path.filename().string()};
        }
        // Minor 128 has bit 0x80 set and is non-rewinding; minor 0 is rewinding. With no sysfs
        // name to use, the path's file name stands in for kernel_name.
        if (major_number == kTapeMajor) {
            return DeviceNode{path,
                              (minor_number & kTapeNoRewindMinorBit) != 0 ? NodeKind::TapeNoRewind
                                                                          : NodeKind::Tape,
                              path.filename().string()};
        }
    }
    std::string described = "a character device (" + numbers(major_number, minor_number);
    // For /dev/null this yields "a character device (1:3, mem null".
    if (!named.name.empty()) described += ", " + named.device_class + " " + named.name;
    return Error{path.string() + " is " + described + ")" + std::string(kNotScsi)};
}

// For "nst0" the directory searched is /sys/class/scsi_tape/nst0/device/scsi_generic, whose entry
// is named after the generic node.
std::optional<std::string> generic_node_of(const DeviceNode& tape, const fs::path& sysfs) {
    if (tape.kind == NodeKind::Generic) return std::nullopt;
    // Every mode node of the drive (st0, nst0l, ...) points at the same SCSI device.
    const fs::path generic = sysfs / "class" / std::string(kTapeClass) / tape.kernel_name /
                             "device" / std::string(kGenericClass);
    std::error_code error;
    // If the directory cannot be opened, the iterator equals the end and the loop is skipped,
    // giving nullopt. Otherwise the first entry is returned.
    for (const fs::directory_entry& entry : fs::directory_iterator(generic, error)) {
        return "/dev/" + entry.path().filename().string();
    }
    return std::nullopt;
}

std::optional<std::string> tape_driver_warning(const DeviceNode& node,
                                               const std::optional<std::string>& generic) {
    if (node.kind == NodeKind::Generic) return std::nullopt;
    std::string warning = node.path.string() +
                          " is a node of the kernel's own tape driver, which also acts on the "
                          "drive: it keeps its own idea of the position, which zrt-mt's commands "
                          "do not update";
    // Only the rewinding kind gets this clause, since closing a non-rewinding node leaves the tape
    // where it is.
    if (node.kind == NodeKind::Tape) {
        warning += ", and it rewinds the tape when the device is closed, after zrt-mt is done";
    }
    warning += "; prefer the drive's SCSI generic device, ";
    // Without a known generic node, the text falls back to a pattern and the command that lists
    // the names.
    warning += generic ? *generic : std::string("/dev/sgN (lsscsi -g names it)");
    return warning;
}

}  // namespace zrt::sg
