// An emulated KAVRO ZRT drive: a SCSI stream device whose cartridge is an image file on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/result.h"
#include "transport/transport.h"

namespace zrt::sim {

struct CartridgeOptions {
    std::uint64_t capacity_bytes = 0;           // rounded down to whole 16 KiB units
    // Sizes of the partitions after the first, in 16 KiB units; empty for one partition.
    std::vector<std::uint32_t> extra_partition_units;
    bool write_protected = false;
    std::uint8_t medium_type = 0x81;           // 0x81: the family's cartridge; others are foreign
};

// Makes a new, blank cartridge image; refuses to overwrite an existing file.
Status create_cartridge(const std::filesystem::path& image, const CartridgeOptions& options);

struct DriveOptions {
    // INQUIRY identity; tests present foreign drives by changing these.
    std::string vendor = "KAVRO";
    std::string product = "ZRT-2400";
    std::string revision = "0100";
};

// Opens the drive on an image (taking its file lock) as a Transport for the host.
Result<std::unique_ptr<Transport>> open_drive(const std::filesystem::path& image,
                                              const DriveOptions& options = {});

}  // namespace zrt::sim
