// A transport that plays a script: each command the host sends must be the next expected one
// (its CDB, direction, data and time-out); the answer is canned. Anything unexpected fails the
// test and is answered with a lost device, so that the host stops.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/transport.h"

namespace classhost_test {

using Bytes = std::vector<std::uint8_t>;

// "1A 08 10" -> {0x1A, 0x08, 0x10}
Bytes bytes(const std::string& hex);
std::string hex(std::span<const std::uint8_t> data);

struct Exchange {
    Bytes cdb;
    zrt::DataDirection direction = zrt::DataDirection::None;
    std::optional<std::size_t> data_length;  // expected size of the data span
    std::optional<Bytes> data_out;           // expected bytes of a data-out command
    std::optional<std::uint32_t> timeout;    // expected time-out

    // The answer.
    Bytes data_in;  // copied to the start of the data span (at most its size)
    zrt::ScsiOutcome outcome;
    Bytes sense;  // copied to the sense buffer; outcome.sense_length is set to its size
                  // unless keep_sense_length is set
    bool keep_sense_length = false;
};

// Answers for the common cases.
Exchange expect(const std::string& cdb_hex,
                zrt::DataDirection direction = zrt::DataDirection::None);
Exchange& answer_check_condition(Exchange& exchange, const std::string& sense_hex);
// Fixed-format sense of the given key, ASC and ASCQ.
std::string fixed_sense(std::uint8_t key, std::uint8_t asc = 0, std::uint8_t ascq = 0);

// What the host handed over for one command.
struct Received {
    Bytes cdb;
    zrt::DataDirection direction;
    Bytes data_out;
    std::size_t data_length;
    std::uint32_t timeout;
    std::size_t sense_size;
    bool sense_zeroed;
};

class Script {
public:
    void push(Exchange exchange);
    bool done() const;
    const std::vector<Received>& received() const { return received_; }

    zrt::ScsiOutcome play(const zrt::ScsiCommand& command, std::span<std::uint8_t> sense);

private:
    mutable std::mutex mutex_;
    std::deque<Exchange> expected_;
    std::vector<Received> received_;
};

class ScriptedTransport : public zrt::Transport {
public:
    explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    zrt::ScsiOutcome execute(const zrt::ScsiCommand& command,
                             std::span<std::uint8_t> sense) override {
        return script_->play(command, sense);
    }

private:
    std::shared_ptr<Script> script_;
};

// The standard INQUIRY data of a device with the given identification.
Bytes inquiry_data(const std::string& vendor8, const std::string& product16,
                   const std::string& revision4 = "0100");

// The INQUIRY exchange of attach, answered with inquiry_data(vendor, product).
Exchange inquiry_exchange(const std::string& vendor8, const std::string& product16);

}  // namespace classhost_test
