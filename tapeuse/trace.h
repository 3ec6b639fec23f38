// Commands and their outcomes in words, as sg3_utils' verbose mode prints them: for --trace,
// errstat and the messages of failed requests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "classhost/tape_device.h"

namespace zrt::tapeuse {

// "Read position" for 34h, as sg3_utils names operation codes of a tape device.
std::string operation_name(std::span<const std::uint8_t> cdb);

// "34 00 00 00 00 00 00 00 00 00"
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// "Check Condition; sense key: Unit Attention; asc/ascq 29h/00h: Power on, reset, or bus
// device reset occurred", or "Good", or "no answer within the time-out".
std::string describe_outcome(const ScsiOutcome& outcome, std::span<const std::uint8_t> sense);

// The trace lines of one command for the given -t level (1 to 3), ending in a newline.
std::string trace_lines(const CommandRecord& record, int level);

// A transport that shows each command and its outcome to an observer on the way back: unlike
// the device's own observer it sees the commands of attaching (INQUIRY) too.
class ObservedTransport final : public Transport {
public:
    ObservedTransport(std::unique_ptr<Transport> inner, CommandObserver observer)
        : inner_(std::move(inner)), observer_(std::move(observer)) {}

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override;
    std::size_t max_transfer_bytes() const override { return inner_->max_transfer_bytes(); }
    std::string failure_detail() const override { return inner_->failure_detail(); }

private:
    std::unique_ptr<Transport> inner_;
    CommandObserver observer_;
};

// A failed command for errstat and --json.
nlohmann::json failed_command_json(const FailedCommand& failure);

}  // namespace zrt::tapeuse
