/*
 * Plays a queue of expected SCSI commands against the ones a host sends, and builds the byte
 * strings such scripts are written with. A test pushes exchanges in the order the commands should
 * come; play records each command, takes the front exchange, compares the two and copies the
 * canned answer into the caller's buffers. The queue and the record are changed under one mutex. A
 * command that does not match still uses up its exchange, so an empty queue alone does not prove
 * that the script was followed.
 */
#include "tests/classhost/scripted_transport.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace classhost_test {

Bytes bytes(const std::string& hex_text) {
    Bytes out;
    std::istringstream in(hex_text);
    std::string token;
    while (in >> token) {
        // A token that does not start as a hex number makes stoul throw; a value above FF keeps
        // only its low eight bits.
        out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> data) {
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char byte[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", data[i]);
        out += byte;
    }
    return out;
}

Exchange expect(const std::string& cdb_hex, zrt::DataDirection direction) {
    Exchange exchange;
    exchange.cdb = bytes(cdb_hex);
    exchange.direction = direction;
    return exchange;
}

Exchange& answer_check_condition(Exchange& exchange, const std::string& sense_hex) {
    exchange.outcome.scsi_status = zrt::kScsiStatusCheckCondition;
    exchange.sense = bytes(sense_hex);
    return exchange;
}

std::string fixed_sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    Bytes sense(18, 0);
    sense[0] = 0x70;
    // The byte is stored whole, so a caller can add the filemark, end-of-medium and
    // incorrect-length flags above the four key bits.
    sense[2] = key;
    // Ten more bytes follow this one: 8 + 10 = 18.
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    return hex(sense);
}

void Script::push(Exchange exchange) {
    const std::lock_guard lock(mutex_);
    expected_.push_back(std::move(exchange));
}

bool Script::done() const {
    const std::lock_guard lock(mutex_);
    return expected_.empty();
}

zrt::ScsiOutcome Script::play(const zrt::ScsiCommand& command, std::span<std::uint8_t> sense) {
    const std::lock_guard lock(mutex_);
    Received got{Bytes(command.cdb.begin(), command.cdb.end()),
                 command.direction,
                 command.direction == zrt::DataDirection::Out
                     ? Bytes(command.data.begin(), command.data.end())
                     : Bytes{},
                 command.data.size(),
                 command.timeout_seconds,
                 sense.size(),
                 std::all_of(sense.begin(), sense.end(), [](std::uint8_t b) { return b == 0; })};
    // Recorded before the checks, so that an unexpected command shows up in received() too.
    received_.push_back(got);

    zrt::ScsiOutcome lost;
    lost.transport = zrt::TransportResult::DeviceLost;
    if (expected_.empty()) {
        ADD_FAILURE() << "unexpected command " << hex(got.cdb);
        return lost;
    }
    const Exchange want = std::move(expected_.front());
    expected_.pop_front();
    if (got.cdb != want.cdb || got.direction != want.direction) {
        ADD_FAILURE() << "expected command " << hex(want.cdb) << " direction "
                      << static_cast<int>(want.direction) << ", got " << hex(got.cdb)
                      << " direction " << static_cast<int>(got.direction);
        return lost;
    }
    // An expectation left unset is not checked. One that fails marks the test as failed, but the
    // host still gets the scripted answer.
    if (want.data_length) {
        EXPECT_EQ(got.data_length, *want.data_length) << "data length of " << hex(got.cdb);
    }
    if (want.data_out) {
        EXPECT_EQ(hex(got.data_out), hex(*want.data_out)) << "data sent with " << hex(got.cdb);
    }
    if (want.timeout) {
        EXPECT_EQ(got.timeout, *want.timeout) << "time-out of " << hex(got.cdb);
    }
    EXPECT_GE(got.sense_size, zrt::kMinimumSenseLength);
    EXPECT_TRUE(got.sense_zeroed) << "sense buffer not zeroed before " << hex(got.cdb);

    if (command.direction == zrt::DataDirection::In) {
        std::copy_n(want.data_in.begin(), std::min(want.data_in.size(), command.data.size()),
                    command.data.begin());
    }
    std::copy_n(want.sense.begin(), std::min(want.sense.size(), sense.size()), sense.begin());
    zrt::ScsiOutcome outcome = want.outcome;
    if (!want.keep_sense_length) {
        // Counts all the scripted sense, even when a smaller buffer cut the copy above.
        outcome.sense_length = want.sense.size();
    }
    return outcome;
}

Bytes inquiry_data(const std::string& vendor8, const std::string& product16,
                   const std::string& revision4) {
    // The strings must fit their fields of 8, 16 and 4 characters; a shorter one leaves zero bytes
    // behind it, hence the space-padded names in the tests.
    Bytes data(36, 0);
    data[0] = 0x01;  // sequential-access device
    data[4] = 31;
    std::copy(vendor8.begin(), vendor8.end(), data.begin() + 8);
    std::copy(product16.begin(), product16.end(), data.begin() + 16);
    std::copy(revision4.begin(), revision4.end(), data.begin() + 32);
    return data;
}

Exchange inquiry_exchange(const std::string& vendor8, const std::string& product16) {
    Exchange exchange = expect("12 00 00 00 24 00", zrt::DataDirection::In);
    exchange.data_length = 36;
    exchange.data_in = inquiry_data(vendor8, product16);
    return exchange;
}

}  // namespace classhost_test
