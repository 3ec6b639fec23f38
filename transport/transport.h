// What the host needs of a way to reach a SCSI device: execute one command descriptor block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "scsi/codes.h"
#include "transport/image_health.h"

namespace zrt {

enum class DataDirection : std::uint8_t { None, In, Out };

struct ScsiCommand {
    std::span<const std::uint8_t> cdb;
    DataDirection direction = DataDirection::None;
    // In: the buffer the device fills (its size is the transfer length). Out: the bytes sent.
    std::span<std::uint8_t> data;
    std::uint32_t timeout_seconds = 0;
};

// How the command fared on the way to and from the device.
enum class TransportResult : std::uint8_t {
    Delivered,   // the device answered; see scsi_status
    Timeout,     // no answer within the time-out
    DeviceLost,  // the connection or the device is gone
    NotSent,     // the system would not send it (a transfer larger than the path carries, a
                 // command it does not permit): the device is as it was
};

// Sense buffers handed to a transport are at least this long.
inline constexpr std::size_t kMinimumSenseLength = 32;

struct ScsiOutcome {
    TransportResult transport = TransportResult::Delivered;
    std::uint8_t scsi_status = kScsiStatusGood;
    std::size_t sense_length = 0;  // valid bytes written to the sense buffer
    std::size_t residual = 0;      // bytes of the data span not transferred
};

class Transport {
public:
    virtual ~Transport() = default;

    // Executes one command. On CHECK CONDITION the device's sense bytes are written to `sense`
    // (which holds at least kMinimumSenseLength bytes, zeroed by the caller).
    virtual ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) = 0;

    // What this side of the device knows of why the last command failed, beyond its status and
    // sense (the emulated drive: the error of the image file under a MEDIUM ERROR); empty when
    // it knows nothing more, or the last command did not fail. Wrappers pass it on.
    virtual std::string failure_detail() const { return {}; }

    // What this side of the device knows of damage to the medium (the emulated drive: what it
    // found damaged in its cartridge image); nullopt when it keeps no such account.
    virtual std::optional<ImageHealth> image_health() const { return std::nullopt; }

    // The largest data transfer one command may carry on this path; 0 when the transport sets
    // no limit of its own.
    virtual std::size_t max_transfer_bytes() const { return 0; }
};

}  // namespace zrt
