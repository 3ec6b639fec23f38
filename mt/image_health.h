// What an emulated cartridge's image holds damaged, in words and as JSON, and the repair
// command that copies what still reads to a new image.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "devices/open_device.h"

namespace zrt::mt {

// One line: "none", or each damage found and what it means for writing.
std::string health_words(const devices::ImageHealth& health);
nlohmann::json health_json(const devices::ImageHealth& health);

// What repair did: the blocks and marks copied per partition, those left out.
std::string copy_words(const devices::ImageCopy& copy, const std::string& destination);
nlohmann::json copy_json(const devices::ImageCopy& copy, const std::string& destination);

}  // namespace zrt::mt
