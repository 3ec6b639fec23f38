#include "classhost/open_device.h"

#include <string>

#include "iscsi/iscsi_transport.h"
#include "sim/drive.h"

namespace zrt {
namespace {

constexpr std::string_view kSimPrefix = "sim:";
constexpr std::string_view kIscsiPrefix = "iscsi://";
// The Medium Partition page carries 16-bit partition sizes.
constexpr std::uint64_t kMaxPartitionUnits = 0xFFFF;

}  // namespace

Result<std::unique_ptr<Transport>> open_transport(std::string_view address) {
    if (address.starts_with(kSimPrefix)) {
        return sim::open_drive(std::string(address.substr(kSimPrefix.size())));
    }
    if (address.starts_with(kIscsiPrefix)) {
        return iscsi::open_transport(address);
    }
    return Error{"unknown device address '" + std::string(address) +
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

Status create_cartridge(std::string_view address, const CartridgeSpec& spec) {
    const std::optional<std::filesystem::path> image = emulated_image(address);
    if (!image || image->empty()) {
        return Error{"only emulated cartridges can be made: write sim:PATH, not '" +
                     std::string(address) + "'"};
    }
    sim::CartridgeOptions options;
    options.capacity_bytes = spec.capacity_bytes;
    options.extra_partition_units = spec.extra_partition_units;
    options.write_protected = spec.write_protected;
    return sim::create_cartridge(*image, options);
}

}  // namespace zrt
