// The last failed command of each device, kept between runs so that errstat can show it after
// the run that failed (as a driver keeps it for FreeBSD's mt).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "transport/result.h"

namespace zrt::mt {

class ErrstatStore {
public:
    explicit ErrstatStore(std::filesystem::path file) : file_(std::move(file)) {}

    // Replaces what is kept for the device.
    Status record(const std::string& address, const nlohmann::json& failure) const;
    // What is kept for the device, which is then forgotten; nullopt when nothing is kept.
    Result<std::optional<nlohmann::json>> take(const std::string& address) const;

private:
    Result<nlohmann::json> load() const;
    Status save(const nlohmann::json& all) const;

    std::filesystem::path file_;
};

}  // namespace zrt::mt
