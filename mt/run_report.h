// What a run of zrt-mt reports: each command's text on stdout as it is done, or with --json one
// document at the end listing every command run (done or failed), those not run, the error
// that ended the run and the filemarks the run added; the run's failure said on stderr.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "mt/command.h"
#include "mt/command_output.h"
#include "mt/failure.h"

namespace zrt::mt {

// Writes all of `text` to stdout.
Status print(const std::string& text);

class RunReport {
public:
    RunReport(const std::string& shown_address, bool as_json);

    // A command that was done: its text goes to stdout now (text mode), its result into the
    // document. Fails when stdout does.
    Step done(const Command& command, CommandOutput output);
    // A command that was run and failed is listed with the others, saying why.
    void failed(const Command& command, const Failure& failure);

    // The failure that ends the run, said on stderr as it happened, before what the end of the
    // run does about it.
    static void say(Failure& failure);

    // The end of the run: the error and the commands not run, the document printed, stdout
    // closed. False when the output could not be written.
    bool finish(const std::optional<Failure>& failure, int signal,
                std::span<const Command> not_run, std::uint32_t filemarks_added);

private:
    nlohmann::json document_;
    bool json_;
};

}  // namespace zrt::mt
