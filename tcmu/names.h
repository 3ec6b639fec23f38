// What zrt-target puts into configfs paths and attributes from its command line: backstore
// names, iSCSI names and portals. Each is checked against a strict form first, so that none can
// name another path ('/', "..") or carry a second option into a kernel attribute (',', '\n').
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "transport/result.h"

namespace zrt::tcmu {

inline constexpr std::size_t kMaximumBackstoreName = 32;

// Letters, digits, '_', '-' and '.', not first; at most kMaximumBackstoreName characters.
Status check_backstore_name(std::string_view name);
// The default name of an image's backstore: its file name without the extension, each
// character outside the allowed ones made '_'.
std::string backstore_name_of(const std::filesystem::path& image);

// An iSCSI name: "iqn." (RFC 3720: lower case letters, digits, '.', '-', ':'), "eui." and 16
// hexadecimal digits, or "naa." and 16 or 32.
Status check_iscsi_name(std::string_view name);

// An iSCSI portal: IPV4:PORT or [IPV6]:PORT, as the target's configfs names its portals.
struct Portal {
    std::string address;  // without brackets
    bool ipv6 = false;
    std::uint16_t port = 0;
    std::string configfs_name() const;
};
Result<Portal> parse_portal(std::string_view text);

}  // namespace zrt::tcmu
