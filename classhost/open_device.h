// Device addresses as the tools write them, turned into transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/result.h"
#include "transport/transport.h"

namespace zrt {

// "sim:PATH" (a cartridge image of the emulated drive) or "iscsi://HOST[:PORT]/IQN/LUN".
Result<std::unique_ptr<Transport>> open_transport(std::string_view address);

// The address as a message may show it. One that may carry credentials (an '@', as in a
// mistyped "ISCSI://user%password@host/...") shows only its scheme; a "sim:PATH" address is
// a file name and shows whole.
std::string shown_address(std::string_view address);

// The cartridge image a "sim:PATH" address names; nullopt for any other address.
std::optional<std::filesystem::path> emulated_image(std::string_view address);

// What an emulated cartridge may be made of.
struct CartridgeLimits {
    std::uint64_t min_capacity_bytes = 0;
    std::uint64_t max_capacity_bytes = 0;
    std::size_t max_partitions = 0;
    std::uint64_t partition_unit_bytes = 0;  // the unit of partition sizes
    std::uint64_t max_partition_units = 0;
};
CartridgeLimits emulated_cartridge_limits();

struct CartridgeSettings {
    std::uint64_t capacity_bytes = 0;
    std::vector<std::uint32_t> extra_partition_units;  // partitions after the first
    bool write_protected = false;
};

// Makes a new blank cartridge image for a "sim:PATH" address; refuses to overwrite a file and
// any other kind of address.
Status create_cartridge(std::string_view address, const CartridgeSettings& settings);

}  // namespace zrt
