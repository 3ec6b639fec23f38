#include "mt/session.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "devices/open_device.h"
#include "mt/cartridge_admin.h"
#include "mt/command_effects.h"
#include "mt/drive_commands.h"
#include "mt/drive_use.h"
#include "mt/errstat.h"
#include "mt/interrupts.h"
#include "mt/run_report.h"
#include "mt/status.h"
#include "mt/text.h"
#include "mt/transfer_files.h"
#include "mt/waiting.h"
#include "tapeuse/paths.h"

namespace zrt::mt {
namespace {

using tapeuse::DeviceChoice;

// A fault of zrt-mt itself still ends the run through its ordinary end: the tape file is
// closed and the drive left as after any failure.
template <class Action>
Step last_resort(Action&& action) {
    try {
        return action();
    } catch (const std::exception& error) {
        return Failure{kExitRequestFailed,
                       std::string("internal error of zrt-mt: ") + printable(error.what())};
    } catch (...) {
        return Failure{kExitRequestFailed, "internal error of zrt-mt"};
    }
}

bool data_on_stdout(const Invocation& invocation) {
    return std::ranges::any_of(invocation.commands, [](const Command& command) {
        return command.kind == CommandKind::Read && command.file == kStandardStream;
    });
}

// One run: the commands in order, stopping at the first that fails or at a signal; the drive
// opened on the first command that needs it and left, at the end, as closing a tape device
// leaves it.
class Session {
public:
    Session(const Invocation& invocation, DeviceChoice device, const TransportLayer& layer)
        : invocation_(invocation),
          device_choice_(std::move(device)),
          layer_(layer),
          report_(devices::shown_address(device_choice_.address), invocation.options.json,
                  data_on_stdout(invocation)) {}

    int run();

private:
    // create or repair, which come first and run without the drive; else the default
    // cartridge, made when it is used for the first time.
    Step prepare();
    // One command, the drive opened first when it needs it.
    Step run_command(std::size_t index);
    CommandResult execute(const Command& command);

    const Invocation& invocation_;
    const DeviceChoice device_choice_;
    const TransportLayer& layer_;
    RunReport report_;
    std::unique_ptr<DriveUse> drive_;
    // The run's commands up to this one were run (done or failed); the rest were not.
    std::size_t next_ = 0;
    // A failed transfer says where it left the tape.
    bool say_where_ = false;
    // errstat's record, forgotten once it has been shown.
    std::optional<nlohmann::json> errstat_shown_;
};

Step Session::prepare() {
    const std::vector<Command>& commands = invocation_.commands;
    if (!commands.empty() && commands.front().kind == CommandKind::Repair) {
        next_ = 1;
        CommandResult repaired = repair_cartridge(device_choice_.address, commands.front());
        if (!repaired) {
            report_.failed(commands.front(), repaired.error());
            return Failure{repaired.error().exit_code,
                           commands.front().text + ": " + repaired.error().message};
        }
        return report_.done(commands.front(), std::move(*repaired));
    }
    if (!commands.empty() && commands.front().kind == CommandKind::Create) {
        if (Step made = make_cartridge(device_choice_, commands.front()); !made) return made;
        next_ = 1;
        return report_.done(commands.front(), CommandOutput{});
    }
    return make_default_cartridge(device_choice_);
}

CommandResult Session::execute(const Command& command) {
    switch (command.kind) {
    case CommandKind::Create:
        return Failure{kExitBadInput, "create must come first"};
    case CommandKind::Repair:
        return repair_cartridge(device_choice_.address, command);
    case CommandKind::ErrorStatus: {
        Result<ErrstatShown, Failure> shown = show_errstat(device_choice_.address);
        if (!shown) return shown.error();
        if (shown->record) errstat_shown_ = shown->record;
        return std::move(shown->output);
    }
    case CommandKind::Status:
        return drive_status(*drive_);
    default:
        return run_drive_command(*drive_, command);
    }
}

Step Session::run_command(std::size_t index) {
    const Command& command = invocation_.commands[index];
    const CommandEffect& effect = effect_of(command.kind);
    if (effect.needs_drive && !drive_) {
        Result<std::unique_ptr<DriveUse>, Failure> opened =
            DriveUse::open(device_choice_, invocation_.options.trace, layer_);
        if (!opened) return opened.error();
        drive_ = std::move(*opened);
        const std::span<const Command> rest = std::span(invocation_.commands).subspan(index);
        if (Step refused = drive_->refuse_unpositioned_writes(rest); !refused) return refused;
    }
    if (drive_) {
        if (Step refused = drive_->refuse_unpositioned(command); !refused) return refused;
        if (effect.leaves_the_written_data) {
            if (Step closing = drive_->close_tape_file(); !closing) return closing;
        }
    }
    // Transfers show their own progress; a trace shows every command as it goes.
    std::optional<WaitNotice> waiting;
    waiting.emplace(printable(command.text),
                    !effect.transfers_data && invocation_.options.trace == 0);
    CommandResult result = execute(command);
    waiting.reset();
    if (drive_) drive_->after(command, result ? &result->moves : nullptr);
    // The failed command is named in the message; those after it were not run.
    next_ = index + 1;
    if (!result) {
        report_.failed(command, result.error());
        Failure failure{result.error().exit_code,
                        printable(command.text) + ": " + result.error().message};
        if (drive_) drive_->remember_failure(command, failure);
        say_where_ = effect.transfers_data;
        return failure;
    }
    if (Step shown = report_.done(command, std::move(*result)); !shown) {
        errstat_shown_.reset();
        return shown;
    }
    return Done{};
}

int Session::run() {
    const std::vector<Command>& commands = invocation_.commands;
    std::optional<Failure> failure;
    if (Step named = check_image_named(device_choice_.address); !named) {
        failure = named.error();
    } else if (Step checked = check_transfer_files(commands, device_choice_.address); !checked) {
        failure = checked.error();
    } else if (Step prepared = prepare(); !prepared) {
        failure = prepared.error();
    }

    while (!failure && next_ < commands.size() && interrupting_signal() == 0) {
        const std::size_t index = next_;
        if (Step ran = last_resort([&] { return run_command(index); }); !ran) {
            failure = ran.error();
        } else {
            next_ = index + 1;
        }
    }

    const int signal = interrupting_signal();
    if (signal != 0) {
        if (!failure) {
            failure = Failure{kSignalExitBase + signal,
                              "interrupted by " + signal_name(signal) +
                                  (next_ < commands.size()
                                       ? " before '" + printable(commands[next_].text) + "'"
                                       : std::string())};
        }
        failure->exit_code = kSignalExitBase + signal;
    }

    // Said as it happened, before what the end of the run does about it.
    std::cerr.clear();
    if (failure) RunReport::say(*failure);
    // The end of the run closes the tape file as closing a tape device does, after a failed
    // command too: the data written before it is then a whole tape file.
    std::uint32_t filemarks_added = 0;
    if (drive_) {
        const bool say_where = say_where_ && failure.has_value();
        if (Step closing = last_resort([&] { return drive_->leave(signal, say_where); });
            !closing) {
            Failure closing_failure = closing.error();
            RunReport::say(closing_failure);
            if (!failure) failure = std::move(closing_failure);
        }
        filemarks_added = drive_->filemarks_added();
        // Closing the drive is what tells an emulated drive the run ended cleanly.
        drive_.reset();
    }
    const std::span<const Command> not_run =
        failure ? std::span(commands).subspan(std::min(next_, commands.size()))
                : std::span<const Command>();
    const bool output_written = report_.finish(failure, signal, not_run, filemarks_added);
    int exit_code = failure ? failure->exit_code : kExitDone;
    if (!output_written && exit_code == kExitDone) exit_code = kExitRequestFailed;
    if (output_written && errstat_shown_) forget_errstat(device_choice_.address, *errstat_shown_);
    if (signal != 0) end_by_signal(signal);
    return exit_code;
}

}  // namespace

int refuse_input(const BadInput& bad) {
    std::cerr << "zrt-mt: " << bad.message << "\n";
    if (bad.json) {
        const nlohmann::json document = {
            {"results", nlohmann::json::array()},
            {"ok", false},
            {"error", {{"message", bad.message}, {"exit_status", kExitBadInput}}}};
        std::cout << document.dump(2) << "\n";
    }
    return kExitBadInput;
}

int run_invocation(const Invocation& invocation, const TransportLayer& layer) {
    Result<DeviceChoice> device = tapeuse::choose_device(invocation.options.device);
    if (!device) return refuse_input({device.error().message, invocation.options.json});
    const InterruptHandlers interrupts;
    return Session(invocation, std::move(*device), layer).run();
}

}  // namespace zrt::mt
