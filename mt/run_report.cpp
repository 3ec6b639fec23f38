/*
 * Gathers what a run did into one JSON document while, in text mode, each finished command's text
 * is printed straight away. The constructor seeds the document, done and failed append to its
 * results array, and finish adds the outcome, prints the document in JSON mode and closes stdout,
 * so it has to be the last call that needs stdout.
 */
#include "mt/run_report.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <unistd.h>

#include "mt/interrupts.h"
#include "mt/text.h"
#include "mt/transfer.h"

namespace zrt::mt {

using nlohmann::json;

// With SignalWatch::None the write neither polls nor looks for a signal, so a report still goes
// out after a signal has ended the run.
Status print(const std::string& text, int fd) {
    return write_all_to(fd,
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        SignalWatch::None);
}

RunReport::RunReport(const std::string& shown_address, bool as_json, bool data_on_stdout)
    : document_({{"device", printable(shown_address)}, {"results", json::array()}}),
      json_(as_json),
      text_fd_(data_on_stdout ? STDERR_FILENO : STDOUT_FILENO) {}

void RunReport::replace_previous_step(const Command& command) {
    json& results = document_["results"];
    // The check for an empty array keeps size() - 1 from wrapping. For fsf followed by a
    // continuing bsf, the fsf entry goes and the bsf entry takes its place.
    if (command.continues_previous && !results.empty()) results.erase(results.size() - 1);
}

Step RunReport::done(const Command& command, CommandOutput output) {
    replace_previous_step(command);
    if (!json_) {
        if (Status printed = print(output.text, text_fd_); !printed) {
            return Failure{kExitRequestFailed,
                           printable(command.text) + ": " + printed.error().message};
        }
    }
    document_["results"].push_back(
        {{"command", printable(command.text)}, {"ok", true}, {"result", std::move(output.result)}});
    return Done{};
}

void RunReport::failed(const Command& command, const Failure& failure) {
    replace_previous_step(command);
    document_["results"].push_back(
        {{"command", printable(command.text)},
         {"ok", false},
         {"error", {{"message", printable(failure.message)}, {"exit_status", failure.exit_code}}}});
}

void RunReport::say(Failure& failure) {
    // A stream left in an error state by an earlier write would drop the message, so the state is
    // cleared first.
    std::cerr.clear();
    failure.message = printable(failure.message);
    std::cerr << "zrt-mt: " << failure.message << "\n";
}

bool RunReport::finish(const std::optional<Failure>& failure, int signal,
                       std::span<const Command> not_run, std::uint32_t filemarks_added) {
    if (failure) {
        // The message is stored as it stands: say has already rewritten it through printable when
        // the failure was said first, as Session::run does.
        document_["error"] = {{"message", failure->message}, {"exit_status", failure->exit_code}};
        if (signal != 0) document_["error"]["signal"] = signal_name(signal);
        if (!not_run.empty()) {
            json names = json::array();
            std::string words;
            for (const Command& command : not_run) {
                if (command.continues_previous) continue;
                names.push_back(printable(command.text));
                words += " '" + printable(command.text) + "'";
            }
            std::cerr << "zrt-mt: not run:" << words << "\n";
            document_["not_run"] = names;
        }
    }
    if (filemarks_added > 0) document_["filemarks_added"] = filemarks_added;
    document_["ok"] = !failure.has_value();
    bool output_written = true;
    if (json_) {
        // Without the replace handler, dump throws on a string that is not valid UTF-8, and the
        // whole document would be lost.
        Status printed = print(document_.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                               STDOUT_FILENO);
        if (!printed) {
            output_written = false;
            std::cerr << "zrt-mt: " << printed.error().message << "\n";
        }
    }
    // Output that only fails when it is closed (a full disk behind a buffer) fails the run too.
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF) {
        output_written = false;
        std::cerr << "zrt-mt: cannot write the output: " << std::strerror(errno) << "\n";
    }
    return output_written;
}

}  // namespace zrt::mt
