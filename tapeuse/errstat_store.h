// The last failed command of each device, kept between runs so that errstat can show it after
// the run that failed (as a driver keeps it for FreeBSD's mt).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tapeuse/state_file.h"
#include "transport/result.h"

namespace zrt::tapeuse {

class ErrstatStore {
public:
    explicit ErrstatStore(std::filesystem::path file) : file_(std::move(file)) {}

    // Replaces what is kept for the device.
    Status record(const std::string& address, const nlohmann::json& failure) const;
    // What is kept for the device; nullopt when nothing is kept.
    Result<std::optional<nlohmann::json>> find(const std::string& address) const;
    // Forgets what is kept for the device once it has been shown, unless a later failure has
    // replaced it meanwhile.
    Status forget(const std::string& address, const nlohmann::json& shown) const;

private:
    StateFile file_;
};

}  // namespace zrt::tapeuse
