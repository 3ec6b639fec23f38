/*
 * Opens a tape drive, follows what the commands of one run do to the tape, and records where the
 * tape is left. Opening takes the drive's first status, compares the old position record with
 * where the tape stands now, then marks the drive in use. From then on position_known_ and
 * position_doubt_ decide whether writing commands may go ahead, while count_ and at_end_of_data_
 * follow each finished command. An observer on the transport can withdraw the position's trust in
 * the middle of a command. leave belongs at the end: it closes an open tape file and replaces the
 * in-use record.
 */
#include "mt/drive_use.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mt/command_effects.h"
#include "mt/image_health.h"
#include "mt/interrupts.h"
#include "mt/reports.h"
#include "mt/text.h"
#include "tapeuse/drive_state.h"
#include "tapeuse/errstat_store.h"
#include "tapeuse/trace.h"

namespace zrt::mt {

using devices::shown_address;
using nlohmann::json;
using tapeuse::LeftAt;
using tapeuse::TapePosition;

// Finding the record's file and writing to it can each fail; both end up in one Status, so the
// caller gets a single false and at most one warning.
bool keep_position(const std::string& address, const LeftAt& left, bool warn) {
    Result<std::filesystem::path> file = tapeuse::positions_file();
    Status kept = file ? tapeuse::PositionStore(*file).record(tapeuse::record_key(address), left)
                       : Status(file.error());
    if (!kept && warn) {
        std::cerr << "zrt-mt: where the drive is left cannot be kept ("
                  << printable(kept.error().message)
                  << "): the next run will ask for the tape to be positioned\n";
    }
    return static_cast<bool>(kept);
}

// `what` carries its own verb: "the filemark is" gives "the filemark is written, inside the
// early-warning zone".
void warn_early(const char* what) {
    std::cerr << "zrt-mt: " << what
              << " written, inside the early-warning zone: the end of "
                 "the medium is near\n";
}

Result<std::unique_ptr<DriveUse>, Failure> DriveUse::open(const tapeuse::DeviceChoice& choice,
                                                          int trace, const TransportLayer& layer) {
    const std::optional<std::filesystem::path> image = devices::emulated_image(choice.address);
    std::error_code error;
    // The error-code overload answers false instead of throwing, so an image that cannot be
    // examined gets this message too. Testing before the transport is opened lets the message name
    // the command that makes an image.
    if (image && !std::filesystem::exists(*image, error)) {
        return Failure{kExitBadInput, "no cartridge image at '" + image->string() +
                                          "': make one with 'zrt-mt -f " + choice.address +
                                          " create --capacity 1G'"};
    }
    devices::OpenOptions open_options;
    if (trace > 0) {
        // No DriveUse exists yet, so the lambda holds the trace level by value and not `this`. The
        // field left as {} has no counterpart in what this observer is given.
        open_options.observer = [trace](const ScsiCommand& command, const ScsiOutcome& outcome,
                                        std::span<const std::uint8_t> sense) {
            std::cerr << tapeuse::trace_lines(
                CommandRecord{
                    command.cdb, command.direction, {}, command.timeout_seconds, outcome, sense},
                trace);
        };
    }
    devices::OpenResult transport = devices::open_transport(choice.address, open_options);
    if (!transport) {
        // An address that cannot be understood is the user's input to correct; any other opening
        // error counts as a failed request, and the exit code tells the two apart.
        const bool bad_address = transport.error().kind == devices::OpenErrorKind::BadAddress;
        return Failure{bad_address ? kExitBadInput : kExitRequestFailed,
                       "cannot open " + shown_address(choice.address) + ": " +
                           transport.error().message};
    }
    if (const std::optional<std::string> warning = devices::opening_warning(choice.address)) {
        std::cerr << "zrt-mt: warning: " << *warning << "\n";
    }
    std::unique_ptr<DriveUse> drive(new DriveUse(choice.address, trace));
    // When attach fails, the drive is destroyed here and the position record is still the last
    // run's: attach marks the drive in use only as its last step.
    if (Step attached = drive->attach(std::move(transport), layer); !attached) {
        return attached.error();
    }
    return drive;
}

Step DriveUse::attach(devices::OpenResult transport, const TransportLayer& layer) {
    // Health and transfer limit are read first because the transport is moved away below and
    // cannot be asked afterwards.
    image_health_ = (*transport)->image_health();
    if (image_health_ && image_health_->any()) remember_damage(*image_health_);
    max_transfer_ = (*transport)->max_transfer_bytes();
    // The observer wraps the optional layer, so it records outcomes as the layer passes them up.
    // Capturing `this` holds because a DriveUse cannot be copied or moved, and it owns the device
    // that receives this transport.
    auto observed = std::make_unique<tapeuse::ObservedTransport>(
        layer ? layer(std::move(*transport)) : std::move(*transport),
        [this](const CommandRecord& record) {
            if (trace_ > 0) std::cerr << tapeuse::trace_lines(record, trace_);
            note_attention(record);
        });
    Result<std::unique_ptr<TapeDevice>> device = TapeDevice::attach(std::move(observed));
    if (!device) {
        return Failure{kExitRequestFailed,
                       "cannot use " + shown_address(address_) + ": " + device.error().message};
    }
    device_ = std::move(*device);
    // The drive's first answer after power-on or a cartridge change is a unit attention: a
    // report of its state, not a failure of the first command, so one status request takes it.
    const TAPE_STATUS first = device_->get_status();
    if (trace_ > 0 && (first == TAPE_STATUS_BUS_RESET || first == TAPE_STATUS_MEDIA_CHANGED)) {
        std::cerr << "    (" << status_name(first) << " taken as the drive's state report)\n";
    }
    judge_position(first);
    return Done{};
}

// The old record must be looked up before keep_position at the end overwrites it. A record that
// cannot be found or read is passed on as an error, for judge_opening to weigh like any other
// case.
void DriveUse::judge_position(TAPE_STATUS opening) {
    const tapeuse::OpeningReport report = tapeuse::opening_report(opening);
    const std::optional<TapePosition> now = tapeuse::drive_position(*device_);
    Result<std::filesystem::path> file = tapeuse::positions_file();
    Result<std::optional<LeftAt>> record =
        file ? tapeuse::PositionStore(*file).lookup(tapeuse::record_key(address_))
             : Result<std::optional<LeftAt>>(file.error());
    const tapeuse::PositionJudgement judgement = tapeuse::judge_opening(record, report, now);
    position_known_ = judgement.known;
    position_doubt_ = judgement.doubt;
    count_ = tapeuse::carried_count(record, report, now);
    // Set only after the opening's own commands, so the attention that opening expects is not
    // taken for a reset during the run.
    watching_attentions_ = true;
    // Marked in use before anything moves the tape: a run that is killed leaves it so.
    position_unkept_ = !keep_position(address_, LeftAt{true, false, now, {}, {}});
}

// Runs from the transport observer, thus inside whatever device call is under way: position_known_
// may turn false before that call returns.
void DriveUse::note_attention(const CommandRecord& record) {
    if (!watching_attentions_) return;
    if (std::optional<std::string> doubt = tapeuse::attention_doubt(record, "run")) {
        count_.lose();
        lose_position(std::move(*doubt));
    }
}

void DriveUse::lose_position(std::string doubt) {
    // The first doubt is kept, as it explains why trust was lost; a later one fills in only when
    // no reason was stored.
    if (!position_known_ && !position_doubt_.empty()) return;
    position_known_ = false;
    position_doubt_ = std::move(doubt);
}

Step DriveUse::refuse_unpositioned(const Command& command) const {
    if (position_known_ || !effect_of(command.kind).writes_the_tape) return Done{};
    return Failure{
        kExitRequestFailed,
        printable(command.text) +
            ": not done, as it would write where the tape was not "
            "positioned: " +
            position_doubt_ +
            ". Position the tape first, in this run or an earlier one: 'rewind' to write "
            "from the beginning, 'eod' to append after the recorded data, or 'seek "
            "BLOCK'"};
}

Step DriveUse::refuse_unpositioned_writes(std::span<const Command> commands) const {
    if (position_known_) return Done{};
    // Looks ahead in order and stops at the first positioning command. With the position unknown,
    // "write, rewind" is refused for the write, while "rewind, write" passes. Should that rewind
    // then fail, position_known_ stays false and refuse_unpositioned still stops the write.
    for (const Command& command : commands) {
        if (effect_of(command.kind).positions_the_tape) return Done{};
        if (Step refused = refuse_unpositioned(command); !refused) return refused;
    }
    return Done{};
}

void DriveUse::after(const Command& command, const CommandMoves* done) {
    track(command, done);
    // A failed command has already cost the count in track, but does not itself change
    // position_known_; a failed positioning command therefore never earns trust.
    if (done == nullptr) return;
    if (effect_of(command.kind).positions_the_tape) {
        position_known_ = true;
        position_doubt_.clear();
    } else if (effect_of(command.kind).unloads) {
        // Assigned directly and not through lose_position, so the unloading replaces any older
        // doubt.
        position_known_ = false;
        position_doubt_ = "the cartridge was unloaded";
    }
}

void DriveUse::observe_position(const TAPE_GET_POSITION& position) {
    // Only block 0 fixes the file number. Any other block number does not tell how many filemarks
    // lie before it, so the count stays as it was.
    if (position.Offset.QuadPart == 0) count_ = tapeuse::FileCount::at_partition_start();
}

void DriveUse::track(const Command& command, const CommandMoves* done) {
    const auto lost = [this] {
        count_.lose();
        at_end_of_data_ = false;
    };
    if (done == nullptr) {
        lost();
        return;
    }
    const std::uint64_t count = command.number;
    // Commands that transferred nothing carry no summary; an empty one stands in for it.
    const TransferSummary moved = done->moved.value_or(TransferSummary{});
    switch (effect_of(command.kind).moves) {
    case TapeMove::None:
        break;
    case TapeMove::ToPartitionStart:
        count_ = tapeuse::FileCount::at_partition_start();
        at_end_of_data_ = false;
        break;
    case TapeMove::Uncounted:
        lost();
        break;
    case TapeMove::ToBlock:
        // A block address does not tell which file it lies in, so the count is given up, except
        // for block 0, which is the partition's start.
        lost();
        if (count == 0) count_ = tapeuse::FileCount::at_partition_start();
        break;
    case TapeMove::ToEndOfData:
        // The order matters: lost() clears at_end_of_data_, so the flag is set after it. The
        // filemarks passed on the way were not counted.
        lost();
        at_end_of_data_ = true;
        break;
    case TapeMove::ForwardFiles:
        count_.past_filemarks(count);
        at_end_of_data_ = false;
        break;
    case TapeMove::ForwardBlocks:
        count_.past_blocks(count);
        at_end_of_data_ = false;
        break;
    case TapeMove::BackBlocks:
        count_.back_over_blocks(count);
        at_end_of_data_ = false;
        break;
    case TapeMove::MarksWritten:
        count_.past_filemarks(count);
        at_end_of_data_ = true;
        break;
    case TapeMove::Erased:
        at_end_of_data_ = true;
        break;
    case TapeMove::Written:
        count_.past_blocks(moved.blocks);
        at_end_of_data_ = true;
        // Never cleared again: once seen, the warning holds for the rest of the run.
        if (moved.early_warning) early_warning_ = true;
        break;
    case TapeMove::Read:
        // The stop reason decides what can be counted. A read of 40 blocks stopped by a filemark
        // passes 1 mark and not 40 blocks; stopped by the end of data, it passes 40 blocks. After
        // any other stop the place is treated as unknown.
        if (moved.stop == StopReason::Filemark) {
            count_.past_filemarks(1);
        } else if (moved.stop == StopReason::EndOfData) {
            count_.past_blocks(moved.blocks);
            at_end_of_data_ = true;
        } else {
            lost();
        }
        break;
    }
}

Failure DriveUse::request_failed(TAPE_STATUS status) const {
    std::string message =
        std::string(status_name(status)) + ": " + std::string(status_message(status));
    const HostFault fault = device_->last_host_fault();
    // A host fault is reported ahead of the drive's failed command; with neither, the message is
    // the status name and text alone.
    if (fault != HostFault::None) {
        message += " (" + std::string(host_fault_message(fault)) + ")";
    } else if (device_->last_failure() != nullptr) {
        const FailedCommand& failed = *device_->last_failure();
        message += " (" + tapeuse::operation_name(failed.cdb) + ": " +
                   tapeuse::describe_outcome(failed.outcome, failed.sense) +
                   (failed.detail.empty() ? "" : "; " + failed.detail) + ")";
    }
    return Failure{kExitRequestFailed, message};
}

// The driver refuses a position the drive answered without one (READ POSITION with its block
// position unknown): no command failed, and the drive refused nothing.
Failure DriveUse::position_failed(TAPE_STATUS status) const {
    // The same status with a failed command or a host fault behind it is a real failure, so all
    // three conditions must hold.
    if (status == TAPE_STATUS_INVALID_DEVICE_REQUEST && device_->last_failure() == nullptr &&
        device_->last_host_fault() == HostFault::None) {
        return Failure{kExitRequestFailed,
                       std::string(status_name(status)) +
                           ": the drive did not report a position (its READ POSITION answer "
                           "gives no block position)"};
    }
    return request_failed(status);
}

void DriveUse::keep_failed_command() {
    // Copied by value, since the device's own record may change with later commands; with no
    // failure to copy, an earlier kept one stays.
    if (device_->last_failure() != nullptr) kept_failure_ = *device_->last_failure();
}

void DriveUse::remember_damage(const devices::ImageHealth& health) const {
    const std::string words = health_words(health);
    std::cerr << "zrt-mt: warning: the cartridge image is damaged: " << words << "\n";
    Result<std::filesystem::path> file = tapeuse::errstat_file();
    // The warning is already on stderr, so a missing errstat file ends this quietly. attach calls
    // this before device_ is set: nothing here may use the device.
    if (!file) return;
    const json record = {{"command", "open"},
                         {"message", "the cartridge image is damaged: " + words},
                         {"damage", health_json(health)}};
    if (Status kept = tapeuse::ErrstatStore(*file).record(address_, record); !kept) {
        std::cerr << "zrt-mt: the damage is not kept for errstat: " << kept.error().message << "\n";
    }
}

void DriveUse::remember_failure(const Command& command, const Failure& failure) const {
    if (failure.exit_code != kExitRequestFailed) return;
    json record = {{"command", printable(command.text)}, {"message", printable(failure.message)}};
    // The kept copy goes first, because the device may since have been asked for its position.
    // With neither, the record is stored without a failed_command entry.
    const FailedCommand* failed = kept_failure_ ? &*kept_failure_ : device_->last_failure();
    if (failed != nullptr) record["failed_command"] = tapeuse::failed_command_json(*failed);
    Result<std::filesystem::path> file = tapeuse::errstat_file();
    if (!file) {
        std::cerr << "zrt-mt: the failure is not kept for errstat: " << file.error().message
                  << "\n";
        return;
    }
    Status kept = tapeuse::ErrstatStore(*file).record(address_, record);
    if (!kept) {
        std::cerr << "zrt-mt: the failure is not kept for errstat: "
                  << printable(kept.error().message) << "\n";
    }
}

void DriveUse::marks_written(std::uint32_t count, bool in_warning_zone) {
    // filemarks_added_ is left alone: it counts only the marks close_tape_file adds unasked.
    if (count > 0) tape_file_open_ = false;
    if (in_warning_zone) early_warning_ = true;
}

Step DriveUse::close_tape_file() {
    if (!tape_file_open_) return Done{};
    // Cleared before the attempt, so a failed filemark is not tried again when leave calls this
    // later.
    tape_file_open_ = false;
    const TAPE_STATUS status = tapeuse::end_tape_file(*device_, count_);
    // mark_written decides, not plain success: a mark taken near the end of the medium is on tape,
    // and below it only brings a warning.
    if (!tapeuse::mark_written(status)) {
        Failure failure = request_failed(status);
        failure.message = "the filemark after the data written: " + failure.message;
        return failure;
    }
    ++filemarks_added_;
    std::cerr << "zrt-mt: wrote a filemark after the data, which ends the tape file\n";
    if (status == TAPE_STATUS_END_OF_MEDIA) {
        warn_early("the filemark is");
        early_warning_ = true;
    }
    return Done{};
}

Step DriveUse::leave(int signal, bool say_where) {
    // A signal that cut a message short must not silence the ones that say how the run ended.
    std::cerr.clear();
    // Remembered now because both branches below clear the flag, and the message about further
    // interrupts needs it.
    const bool file_was_open = tape_file_open_;
    Step closing = Done{};
    if (tape_file_open_ && !position_known_) {
        tape_file_open_ = false;
        closing = Failure{kExitRequestFailed,
                          "the tape file is not ended with a filemark: " + position_doubt_ +
                              ", and a filemark written there could land on other data"};
    } else {
        closing = close_tape_file();
    }
    // Asked after the closing filemark, so both the message and the record include it.
    const std::optional<TapePosition> now = tapeuse::drive_position(*device_);
    if (signal != 0 || say_where) {
        std::cerr << "zrt-mt: "
                  << (now ? "the tape is now at " + tapeuse::position_words(*now)
                          : std::string("where the tape now stands could not be asked"))
                  << "\n";
    }
    if (interrupt_count() > 1 && file_was_open) {
        std::cerr << "zrt-mt: a further " << signal_name(signal)
                  << " came while the run was ending: "
                  << (closing ? "the closing filemark was still written"
                              : "the closing filemark could not be written")
                  << "\n";
    }
    // A filemark that could not be written may have moved the tape all the same.
    if (!closing) count_.lose();
    // Replaces the in-use mark set at opening. The warning is held back when the opening already
    // gave it, and a record that cannot be kept does not change the result of the run.
    keep_position(address_, LeftAt{false, position_known_, now, position_doubt_, count_},
                  !position_unkept_);
    return closing;
}

}  // namespace zrt::mt
