// What a command that ran gives back: its result for --json, the text it prints on stdout, and
// what it moved for the run to count where the tape now stands.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mt/failure.h"
#include "mt/transfer.h"

namespace zrt::mt {

struct CommandMoves {
    std::optional<TransferSummary> moved;  // write, read: what moved and where it stopped
};

struct CommandOutput {
    nlohmann::json result = nlohmann::json::object();
    std::string text;
    CommandMoves moves;
};

using CommandResult = Result<CommandOutput, Failure>;

}  // namespace zrt::mt
