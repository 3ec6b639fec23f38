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

// Writes all of `text` to `fd`.
Status print(const std::string& text, int fd);

class RunReport {
public:
    // `data_on_stdout`: a command of the run sends data to stdout (read -), so the commands'
    // texts go to stderr, as mt's reports do, never mixed with the data.
    RunReport(const std::string& shown_address, bool as_json, bool data_on_stdout);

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
    bool finish(const std::optional<Failure>& failure, int signal, std::span<const Command> not_run,
                std::uint32_t filemarks_added);

private:
    // The steps of one command (fsfm: fsf, then bsf) show as that command once.
    void replace_previous_step(const Command& command);

    nlohmann::json document_;
    bool json_;
    int text_fd_;
};

}  // namespace zrt::mt
