// A transport that fails the Nth command sent through it: with a transport error, with CHECK
// CONDITION and sense of the test's choosing, or as a command the system would not send. Every
// other command goes to the device it wraps. Tests run a scenario failing at every N in turn,
// until a run sends fewer than N commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.h"

namespace zrt::test {

enum class CommandFaultKind : std::uint8_t {
    AnswerLost,        // carried out by the device, but its answer is lost: a time-out
    Timeout,           // not carried out, and no answer within the time-out
    DeviceLost,        // not carried out, and neither is any later command: the device is gone
    TimedOutThenLost,  // carried out, its answer lost, and every later command finds the
                       // device gone: what the Linux pass-through does after the kernel aborts
                       // a command that timed out
    NotSent,           // not carried out: the system would not send it
    CheckCondition,    // not carried out: CHECK CONDITION with the fault's sense
    DoneWithCheckCondition,  // carried out, then CHECK CONDITION with the fault's sense (an
                             // early warning, a recovered error)
};

struct CommandFault {
    std::uint64_t nth = 0;  // counted from 1; 0 fails none
    CommandFaultKind kind = CommandFaultKind::Timeout;
    std::vector<std::uint8_t> sense;  // CheckCondition, DoneWithCheckCondition
};

// Fixed-format (70h) and descriptor-format (72h) sense of a key, ASC and ASCQ.
std::vector<std::uint8_t> fixed_format_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
std::vector<std::uint8_t> descriptor_format_sense(std::uint8_t key, std::uint8_t asc,
                                                  std::uint8_t ascq);

// The ways a drive or the path to it fails a command, by name: transport errors, and CHECK
// CONDITION of each kind of sense a tape drive gives, in both sense formats. A scenario is run
// with each at every command in turn.
struct NamedCommandFault {
    std::string name;  // as a test's name takes it: "ResetAttention"
    CommandFaultKind kind;
    std::vector<std::uint8_t> sense;
    CommandFault at(std::uint64_t nth) const { return {nth, kind, sense}; }
};
std::vector<NamedCommandFault> drive_and_path_faults();

// One line of text for a fault, to hand to another process ("7 check 70000300..."), and back.
std::string fault_text(const CommandFault& fault);
std::optional<CommandFault> parse_command_fault(std::string_view text);
std::string kind_name(CommandFaultKind kind);

// What the transport saw: how many commands came, and whether the fault was injected.
struct CommandTally {
    std::uint64_t commands = 0;
    bool fired = false;
};

class FaultyTransport final : public Transport {
public:
    FaultyTransport(std::unique_ptr<Transport> device, CommandFault fault,
                    std::shared_ptr<CommandTally> tally);

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override;
    std::string failure_detail() const override;
    std::size_t max_transfer_bytes() const override { return device_->max_transfer_bytes(); }

private:
    std::unique_ptr<Transport> device_;
    CommandFault fault_;
    std::shared_ptr<CommandTally> tally_;
    bool injected_last_ = false;
};

}  // namespace zrt::test
