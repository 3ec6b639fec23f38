// What a device path names, as far as the kernel's SCSI pass-through is concerned: a SCSI
// generic node (/dev/sgN) or a node of the kernel's tape driver (/dev/stN, /dev/nstN, which take
// the pass-through request too), and for a tape node the generic node of the same drive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "transport/result.h"

namespace zrt::sg {

enum class NodeKind {
    Generic,       // sg: the pass-through alone reaches the drive
    Tape,          // st, rewinding: the tape driver rewinds when the node is closed
    TapeNoRewind,  // st, non-rewinding (the "n" nodes)
};

struct DeviceNode {
    std::filesystem::path path;
    NodeKind kind = NodeKind::Generic;
    std::string kernel_name;  // "sg1", "nst0", "st0l", as sysfs names it
};

inline constexpr const char* kSysfsRoot = "/sys";

// The node at `path`, or an error that names what the path is instead (no such file, a regular
// file, a directory, a block device, a character device of another driver, ...).
Result<DeviceNode> identify_node(const std::filesystem::path& path,
                                 const std::filesystem::path& sysfs = kSysfsRoot);

// The generic node ("/dev/sgN") of the drive behind a tape node, when sysfs tells it.
std::optional<std::string> generic_node_of(const DeviceNode& tape,
                                           const std::filesystem::path& sysfs = kSysfsRoot);

// For a tape node: why the generic node is the better choice, naming it when it is known.
// Nullopt for a generic node.
std::optional<std::string> tape_driver_warning(const DeviceNode& node,
                                               const std::optional<std::string>& generic);

}  // namespace zrt::sg
