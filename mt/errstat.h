// errstat: the last failed command kept for the device, shown once. It is forgotten only once
// it has been shown, so that output that fails keeps it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mt/command_output.h"

namespace zrt::mt {

struct ErrstatShown {
    CommandOutput output;
    std::optional<nlohmann::json> record;  // what was kept and shown; none when nothing was
};

Result<ErrstatShown, Failure> show_errstat(const std::string& address);

// Forgets the record shown, unless a later failure has replaced it meanwhile.
void forget_errstat(const std::string& address, const nlohmann::json& shown);

}  // namespace zrt::mt
