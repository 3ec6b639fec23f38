/*
 * Sorts device addresses by prefix and hands each to the emulated drive or the iSCSI transport.
 * The prefixes are matched case-sensitively, and an address with neither ends in an error whose
 * text passes through shown_address, so that a mistyped address does not print its credentials.
 * Making a cartridge takes the "sim:" branch alone, through emulated_image.
 */
#include "classhost/open_device.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "iscsi/iscsi_transport.h"
#include "sim/drive.h"

namespace zrt {
namespace {

constexpr std::string_view kSimPrefix = "sim:";
constexpr std::string_view kIscsiPrefix = "iscsi://";
// The Medium Partition page carries 16-bit partition sizes.
constexpr std::uint64_t kMaxPartitionUnits = 0xFFFF;

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kHiddenRest = "... (the rest is not shown: it may carry a password)";

bool is_scheme(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte
        // can be.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' ||
               c == '.';
    });
}

}  // namespace

std::string shown_address(std::string_view address) {
    if (address.starts_with(kSimPrefix) || address.find('@') == std::string_view::npos) {
        return std::string(address);
    }
    const std::size_t scheme_end = address.find(kSchemeEnd);
    if (scheme_end == std::string_view::npos || !is_scheme(address.substr(0, scheme_end))) {
        return std::string(kHiddenRest);
    }
    return std::string(address.substr(0, scheme_end + kSchemeEnd.size())) +
           std::string(kHiddenRest);
}

Result<std::unique_ptr<Transport>> open_transport(std::string_view address) {
    if (address.starts_with(kSimPrefix)) {
        return sim::open_drive(std::string(address.substr(kSimPrefix.size())));
    }
    if (address.starts_with(kIscsiPrefix)) {
        // The iSCSI side gets the whole address, prefix included, whereas the emulated drive gets
        // just the path.
        return iscsi::open_transport(address);
    }
    return Error{"unknown device address '" + shown_address(address) +
                 "': write sim:PATH or iscsi://HOST[:PORT]/IQN/LUN"};
}

std::optional<std::filesystem::path> emulated_image(std::string_view address) {
    if (!address.starts_with(kSimPrefix)) return std::nullopt;
    return std::filesystem::path(address.substr(kSimPrefix.size()));
}

CartridgeLimits emulated_cartridge_limits() {
    return {
        .min_capacity_bytes = sim::kCapacityUnitBytes,
        .max_capacity_bytes = sim::kMaximumCapacityUnits * sim::kCapacityUnitBytes,
        .max_partitions = sim::kMaximumPartitions,
        .partition_unit_bytes = sim::kPartitionSizeUnitBytes,
        .max_partition_units = kMaxPartitionUnits,
    };
}

Status create_cartridge(std::string_view address, const CartridgeSettings& settings) {
    const std::optional<std::filesystem::path> image = emulated_image(address);
    // A bare "sim:" yields a path that is present but empty, hence both tests.
    if (!image || image->empty()) {
        return Error{"only emulated cartridges can be made: write sim:PATH, not '" +
                     shown_address(address) + "'"};
    }
    sim::CartridgeOptions options;
    options.capacity_bytes = settings.capacity_bytes;
    options.extra_partition_units = settings.extra_partition_units;
    options.write_protected = settings.write_protected;
    return sim::create_cartridge(*image, options);
}

}  // namespace zrt
