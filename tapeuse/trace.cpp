/*
 * Renders SCSI commands and their outcomes as text and JSON, with sg3_utils supplying the names.
 * ObservedTransport passes a command to the transport it wraps and then hands the observer a
 * record of it; trace_lines turns such a record into lines whose detail grows with the level, and
 * failed_command_json turns a failed command into an object. Both share describe_outcome and
 * hex_bytes, so a failure reads the same in either.
 */
#include "tapeuse/trace.h"

#include <array>
#include <cstdio>

#include <scsi/sg_lib.h>

#include "classhost/sense.h"

namespace zrt::tapeuse {
namespace {

constexpr int kTapePeripheralType = PDT_TAPE;
constexpr std::size_t kWordsLength = 128;
constexpr int kHexWithAscii = 0;
// Longest dump of data bytes a trace shows; READ and WRITE data beyond it is elided.
constexpr std::size_t kMaxDumpBytes = 256;
// Below level 2 a trace has the command and its outcome; 2 adds the sense bytes, 3 the data as
// well.
constexpr int kSenseTraceLevel = 2;
constexpr int kDataTraceLevel = 3;

std::string scsi_status_words(std::uint8_t status) {
    std::array<char, kWordsLength> words{};
    sg_get_scsi_status_str(status, static_cast<int>(words.size()), words.data());
    return words.data();
}

std::string sense_words(const SenseData& sense) {
    std::array<char, kWordsLength> key{};
    std::array<char, kWordsLength> code{};
    sg_get_sense_key_str(sense.key, static_cast<int>(key.size()), key.data());
    sg_get_asc_ascq_str(sense.asc, sense.ascq, static_cast<int>(code.size()), code.data());
    std::array<char, kWordsLength> asc{};
    std::snprintf(asc.data(), asc.size(), "asc/ascq %02xh/%02xh", sense.asc, sense.ascq);
    // sg3_utils starts the words of a code with this lead-in; the trace names the field itself.
    constexpr std::string_view kLeadIn = "Additional sense: ";
    std::string_view code_words(code.data());
    if (code_words.starts_with(kLeadIn)) code_words.remove_prefix(kLeadIn.size());
    std::string text = "sense key: " + std::string(key.data()) + "; " + asc.data() + ": " +
                       std::string(code_words);
    // The flags follow only when set, and the information field only when it is marked valid, as 0
    // is a value it can carry.
    if (sense.filemark) text += "; filemark";
    if (sense.end_of_medium) text += "; end of medium";
    if (sense.incorrect_length) text += "; incorrect length";
    if (sense.information_valid) text += "; information " + std::to_string(sense.information);
    return text;
}

std::string direction_words(DataDirection direction, std::size_t bytes) {
    switch (direction) {
    case DataDirection::In:
        return "data in " + std::to_string(bytes) + " bytes";
    case DataDirection::Out:
        return "data out " + std::to_string(bytes) + " bytes";
    case DataDirection::None:
        break;
    }
    return "no data";
}

std::string hex_dump(std::span<const std::uint8_t> bytes, const char* leadin) {
    const std::size_t shown = std::min(bytes.size(), kMaxDumpBytes);
    // Each line of 16 bytes takes fewer than 100 characters with its lead-in and ASCII column.
    std::string text((shown / 16 + 2) * 100, '\0');
    const int written = hex2str(bytes.data(), static_cast<int>(shown), leadin, kHexWithAscii,
                                static_cast<int>(text.size()), text.data());
    // For 256 bytes the buffer is (16 + 2) * 100 = 1800 characters; the cut removes the unused
    // zero bytes, and a count of 0 or less leaves no text.
    text.resize(static_cast<std::size_t>(written > 0 ? written : 0));
    // Of 300 bytes, 256 are shown and the last line says 44 more.
    if (shown < bytes.size()) {
        text +=
            std::string(leadin) + "... " + std::to_string(bytes.size() - shown) + " more bytes\n";
    }
    return text;
}

}  // namespace

std::string operation_name(std::span<const std::uint8_t> cdb) {
    if (cdb.empty()) return "(empty command)";
    std::array<char, kWordsLength> name{};
    // An operation code can mean different commands on different kinds of device, so the tape type
    // is passed along.
    sg_get_opcode_name(cdb[0], kTapePeripheralType, static_cast<int>(name.size()), name.data());
    return name.data();
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        std::array<char, 4> two{};
        std::snprintf(two.data(), two.size(), "%02x", byte);
        if (!text.empty()) text += ' ';
        text += two.data();
    }
    return text;
}

std::string describe_outcome(const ScsiOutcome& outcome, std::span<const std::uint8_t> sense) {
    // Without delivery there is no status or sense to describe, so these cases return at once.
    switch (outcome.transport) {
    case TransportResult::Timeout:
        return "no answer within the time-out";
    case TransportResult::DeviceLost:
        return "the device or its connection is gone";
    case TransportResult::NotSent:
        return "not sent: the system refused it (a transfer larger than the path to the "
               "device carries, or a command it does not permit)";
    case TransportResult::Delivered:
        break;
    }
    std::string text = scsi_status_words(outcome.scsi_status);
    // The drive may fill only part of the buffer, so bytes past sense_length are not sense; the
    // smaller size also keeps first() within the span, which it requires.
    const SenseData parsed = parse_sense(sense.first(std::min(sense.size(), outcome.sense_length)));
    if (outcome.scsi_status == kScsiStatusCheckCondition && parsed.recognised) {
        text += "; " + sense_words(parsed);
    }
    if (outcome.residual != 0) text += "; residual " + std::to_string(outcome.residual);
    return text;
}

std::string trace_lines(const CommandRecord& record, int level) {
    const std::span<const std::uint8_t> sense =
        record.sense.first(std::min(record.sense.size(), record.outcome.sense_length));
    // The record holds the bytes that came in; what was asked for is those and the residual.
    const std::size_t asked = record.direction == DataDirection::In
                                  ? record.data.size() + record.outcome.residual
                                  : record.data.size();
    // A read of 65536 bytes with residual 64512 has 1024 in data: asked is 1024 + 64512 = 65536,
    // moved is 1024, and the line says 1024 of 65536 bytes in.
    const std::size_t moved = asked - std::min(record.outcome.residual, asked);
    std::string text = "    " + operation_name(record.cdb) + " cdb: " + hex_bytes(record.cdb) +
                       " (" + direction_words(record.direction, asked) + ", " +
                       std::to_string(record.timeout_seconds) + " s)\n";
    // Data out stands before the outcome and data in after it, in the order they moved.
    if (level >= kDataTraceLevel && record.direction == DataDirection::Out &&
        !record.data.empty()) {
        text += "    data out:\n" + hex_dump(record.data, "      ");
    }
    text += "      -> " + describe_outcome(record.outcome, sense);
    // A byte count is given only for a delivered command: without an answer the residual tells
    // nothing of what moved.
    if (record.direction != DataDirection::None &&
        record.outcome.transport == TransportResult::Delivered) {
        text += "; " +
                (moved == asked ? std::to_string(moved)
                                : std::to_string(moved) + " of " + std::to_string(asked)) +
                (record.direction == DataDirection::In ? " bytes in" : " bytes out");
    }
    text += "\n";
    if (level >= kSenseTraceLevel && !sense.empty()) {
        text += "      sense: " + hex_bytes(sense) + "\n";
    }
    if (level >= kDataTraceLevel && record.direction == DataDirection::In && !record.data.empty()) {
        text += "    data in:\n" + hex_dump(record.data, "      ");
    }
    return text;
}

ScsiOutcome ObservedTransport::execute(const ScsiCommand& command, std::span<std::uint8_t> sense) {
    // The command runs first, since the record needs its outcome; the caller gets the same outcome
    // back.
    const ScsiOutcome outcome = inner_->execute(command, sense);
    std::span<const std::uint8_t> data = command.data;
    if (command.direction == DataDirection::In) {
        // Bytes the drive did not send are cut off, so the observer does not take old buffer
        // content for data. A residual beyond the buffer size leaves an empty span.
        data = data.first(data.size() - std::min(outcome.residual, data.size()));
    }
    // The data and sense are views into the caller's buffers: an observer that keeps them after
    // this call must copy them.
    observer_(CommandRecord{command.cdb, command.direction, data, command.timeout_seconds, outcome,
                            sense.first(std::min(outcome.sense_length, sense.size()))});
    return outcome;
}

nlohmann::json failed_command_json(const FailedCommand& failure) {
    const SenseData sense = parse_sense(failure.sense);
    nlohmann::json json = {
        {"operation", operation_name(failure.cdb)},
        {"cdb", hex_bytes(failure.cdb)},
        {"status", std::string(status_name(failure.status))},
        {"outcome", describe_outcome(failure.outcome, failure.sense)},
        {"sense", hex_bytes(failure.sense)},
    };
    if (!failure.detail.empty()) json["detail"] = failure.detail;
    // For SPACE, READ and WRITE the residue the drive reports is the sense information field;
    // otherwise the bytes the transfer fell short by.
    json["residual"] = sense.recognised && sense.information_valid
                           ? sense.information
                           : static_cast<std::int64_t>(failure.outcome.residual);
    // Left out when the sense is not recognised, so a reader must not count on these keys.
    if (sense.recognised) {
        json["sense_key"] = sense.key;
        json["asc"] = sense.asc;
        json["ascq"] = sense.ascq;
    }
    return json;
}

}  // namespace zrt::tapeuse
