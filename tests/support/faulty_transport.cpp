/*
 * Makes, names and injects faults in SCSI commands. A fault can pass between processes as one line
 * of text: fault_text writes it and parse_command_fault reads it back, both through the names in
 * kKindNames. FaultyTransport::execute numbers each command by the shared tally, passes it to the
 * device when the fault does not cover it, and otherwise makes up the answer, in some kinds after
 * the device has carried the command out. The number belongs to the tally, so transports given the
 * same tally count their commands in one sequence.
 */
#include "tests/support/faulty_transport.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace zrt::test {
namespace {

struct KindName {
    CommandFaultKind kind;
    std::string_view name;
};
// A kind with no entry here would be written as "?", which parse_command_fault refuses. The names
// hold no space, since the parser ends a name at the first one.
constexpr KindName kKindNames[] = {
    {CommandFaultKind::AnswerLost, "answer-lost"},
    {CommandFaultKind::Timeout, "timeout"},
    {CommandFaultKind::DeviceLost, "device-lost"},
    {CommandFaultKind::TimedOutThenLost, "timed-out-then-lost"},
    {CommandFaultKind::NotSent, "not-sent"},
    {CommandFaultKind::CheckCondition, "check"},
    {CommandFaultKind::DoneWithCheckCondition, "done-check"},
};

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* first = text.data() + 2 * i;
        // from_chars stops at the first character that is no hex digit, so a pair counts only when
        // both were used: "4g" stops after the 4 and is refused.
        if (std::from_chars(first, first + 2, bytes[i], 16).ptr != first + 2) return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::vector<std::uint8_t> fixed_format_sense(std::uint8_t key, std::uint8_t asc,
                                             std::uint8_t ascq) {
    std::vector<std::uint8_t> sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    // The additional length counts the bytes after this one: 18 - 8 = 10.
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

std::vector<std::uint8_t> descriptor_format_sense(std::uint8_t key, std::uint8_t asc,
                                                  std::uint8_t ascq) {
    return {0x72, key, asc, ascq, 0, 0, 0, 0};
}

std::vector<NamedCommandFault> drive_and_path_faults() {
    // In fixed format this bit shares byte 2 with the sense key, so the two are passed as one
    // value: 0x40 | 0x0D = 0x4D.
    constexpr std::uint8_t kEom = 0x40;
    using Kind = CommandFaultKind;
    return {
        {"AnswerLost", Kind::AnswerLost, {}},
        {"Timeout", Kind::Timeout, {}},
        {"DeviceLost", Kind::DeviceLost, {}},
        {"TimedOutThenLost", Kind::TimedOutThenLost, {}},
        {"NotSent", Kind::NotSent, {}},
        {"WriteError", Kind::CheckCondition, fixed_format_sense(0x03, 0x0C, 0x00)},
        {"ReadError", Kind::CheckCondition, fixed_format_sense(0x03, 0x11, 0x00)},
        {"HardwareError", Kind::CheckCondition, fixed_format_sense(0x04, 0x44, 0x00)},
        {"ResetAttention", Kind::CheckCondition, fixed_format_sense(0x06, 0x29, 0x00)},
        {"MediumChangedAttention", Kind::CheckCondition, fixed_format_sense(0x06, 0x28, 0x00)},
        {"BecomingReady", Kind::CheckCondition, fixed_format_sense(0x02, 0x04, 0x01)},
        {"AbortedCommand", Kind::CheckCondition, fixed_format_sense(0x0B, 0x47, 0x00)},
        {"DescriptorWriteError", Kind::CheckCondition, descriptor_format_sense(0x03, 0x0C, 0x00)},
        {"DescriptorResetAttention", Kind::CheckCondition,
         descriptor_format_sense(0x06, 0x29, 0x00)},
        // Carried out, then the end of the medium near; not carried out, as no room is left.
        {"EarlyWarning", Kind::DoneWithCheckCondition, fixed_format_sense(kEom, 0x00, 0x02)},
        {"EndOfMedium", Kind::CheckCondition, fixed_format_sense(kEom | 0x0D, 0x00, 0x02)},
        {"RecoveredError", Kind::DoneWithCheckCondition, fixed_format_sense(0x01, 0x17, 0x00)},
    };
}

std::string kind_name(CommandFaultKind kind) {
    for (const KindName& entry : kKindNames) {
        if (entry.kind == kind) return std::string(entry.name);
    }
    return "?";
}

std::string fault_text(const CommandFault& fault) {
    std::string text = std::to_string(fault.nth) + " " + kind_name(fault.kind);
    if (!fault.sense.empty()) {
        text += ' ';
        for (const std::uint8_t byte : fault.sense) {
            // Two digits and the terminating null. %02x keeps the leading zero, 3 becoming 03, so
            // that parse_hex can split the text into pairs.
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", byte);
            text += digits;
        }
    }
    return text;
}

std::optional<CommandFault> parse_command_fault(std::string_view text) {
    CommandFault fault;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fault.nth);
    // The end is tested before *end is read, as nothing need follow the view's last character. A
    // number too large for nth is an error too.
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ') {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    const std::string_view name = text.substr(0, text.find(' '));
    const auto known = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                    [&](const KindName& entry) { return entry.name == name; });
    if (known == std::end(kKindNames)) return std::nullopt;
    fault.kind = known->kind;
    if (name.size() < text.size()) {
        std::optional<std::vector<std::uint8_t>> sense = parse_hex(text.substr(name.size() + 1));
        if (!sense) return std::nullopt;
        fault.sense = std::move(*sense);
    }
    const bool sensed = fault.kind == CommandFaultKind::CheckCondition ||
                        fault.kind == CommandFaultKind::DoneWithCheckCondition;
    // Sense must come with the two check kinds and with no other: "1 check" and "1 timeout 70" are
    // both refused.
    if (sensed == fault.sense.empty()) {
        return std::nullopt;
    }
    return fault;
}

FaultyTransport::FaultyTransport(std::unique_ptr<Transport> device, CommandFault fault,
                                 std::shared_ptr<CommandTally> tally)
    : device_(std::move(device)), fault_(std::move(fault)), tally_(std::move(tally)) {}

ScsiOutcome FaultyTransport::execute(const ScsiCommand& command, std::span<std::uint8_t> sense) {
    const std::uint64_t number = ++tally_->commands;
    const bool stays_gone = fault_.kind == CommandFaultKind::DeviceLost ||
                            fault_.kind == CommandFaultKind::TimedOutThenLost;
    // The command numbered nth itself goes through the switch below; with nth 3, commands 4 and on
    // find the device gone. Without the test for 0, a fault meant to fail nothing would lose every
    // command.
    const bool gone = stays_gone && fault_.nth != 0 && number > fault_.nth;
    injected_last_ = number == fault_.nth || gone;
    if (!injected_last_) return device_->execute(command, sense);
    tally_->fired = true;
    ScsiOutcome outcome;
    // Counts no byte as transferred, also where the device does carry the command out and its
    // answer is dropped.
    outcome.residual = command.data.size();
    if (gone) {
        outcome.transport = TransportResult::DeviceLost;
        return outcome;
    }
    switch (fault_.kind) {
    case CommandFaultKind::AnswerLost:
    case CommandFaultKind::TimedOutThenLost:
        device_->execute(command, sense);
        // Clears what the device may have written, so the caller gets no sense along with the
        // time-out.
        std::fill(sense.begin(), sense.end(), std::uint8_t{0});
        outcome.transport = TransportResult::Timeout;
        break;
    case CommandFaultKind::Timeout:
        outcome.transport = TransportResult::Timeout;
        break;
    case CommandFaultKind::DeviceLost:
        outcome.transport = TransportResult::DeviceLost;
        break;
    case CommandFaultKind::NotSent:
        outcome.transport = TransportResult::NotSent;
        break;
    case CommandFaultKind::DoneWithCheckCondition: {
        // A command the device itself failed keeps the device's answer.
        const ScsiOutcome done = device_->execute(command, sense);
        if (done.transport != TransportResult::Delivered || done.scsi_status != kScsiStatusGood) {
            return done;
        }
        // The command did reach the device, so the device's count replaces the one that says
        // nothing was transferred.
        outcome.residual = done.residual;
        [[fallthrough]];
    }
    case CommandFaultKind::CheckCondition: {
        // A short buffer cuts the sense: 18 bytes into room for 8 copies 8, and sense_length
        // reports 8.
        const std::size_t length = std::min(sense.size(), fault_.sense.size());
        std::copy_n(fault_.sense.begin(), length, sense.begin());
        outcome.scsi_status = kScsiStatusCheckCondition;
        outcome.sense_length = length;
        break;
    }
    }
    return outcome;
}

std::string FaultyTransport::failure_detail() const {
    return injected_last_ ? std::string() : device_->failure_detail();
}

}  // namespace zrt::test
