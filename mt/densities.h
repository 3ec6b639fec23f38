// densities and setdensity. The driver never changes the density (it asks the drive to keep
// its own in every block descriptor it sends), and the drive writes one density per
// cartridge: the codes it takes are that one and 0, the drive's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zrt::mt {

// `mounted`: the loaded cartridge's density code; nullopt without a cartridge.
nlohmann::json densities_json(std::optional<std::uint8_t> mounted);
std::string densities_text(std::optional<std::uint8_t> mounted);

// Why setdensity cannot set `asked`; nullopt when the drive already writes it.
std::optional<std::string> density_refusal(std::uint32_t asked,
                                           std::optional<std::uint8_t> mounted);

}  // namespace zrt::mt
