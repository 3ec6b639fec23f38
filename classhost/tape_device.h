// A tape device run in user space: the driver's registered routines driven by the request
// protocol of the tape class host, their request blocks sent over a Transport.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/tapeclass.h"
#include "transport/result.h"
#include "transport/transport.h"

namespace zrt {

// Readable name ("TAPE_STATUS_NO_MEDIA") and one-line message ("no medium in the drive").
std::string_view status_name(TAPE_STATUS status);
std::string_view status_message(TAPE_STATUS status);

// What the driver's registration record declared; the host keeps a copy (see host_ops.cpp).
// Fails when the driver has not registered or registered a record of another size.
Result<TAPE_INIT_DATA_EX> registered_driver();

// Every command the host sends, with its outcome: for traces and tests.
struct CommandRecord {
    std::span<const std::uint8_t> cdb;
    DataDirection direction;
    std::span<const std::uint8_t> data;   // what was sent, or what came back (transferred part)
    std::uint32_t timeout_seconds;
    ScsiOutcome outcome;
    std::span<const std::uint8_t> sense;  // outcome.sense_length bytes
};
using CommandObserver = std::function<void(const CommandRecord&)>;

// The last command that failed, kept for `errstat`.
struct FailedCommand {
    std::vector<std::uint8_t> cdb;
    ScsiOutcome outcome;
    std::vector<std::uint8_t> sense;
    TAPE_STATUS status = TAPE_STATUS_SUCCESS;
};

// Why a read or write moved fewer bytes than asked.
enum class StopReason : std::uint8_t {
    None,          // all of it moved
    Filemark,
    Setmark,
    EndOfData,
    EndOfMedium,
    ShortBlock,    // variable mode: the block on tape was shorter than the buffer
    Error,         // see status
};

struct IoResult {
    TAPE_STATUS status = TAPE_STATUS_SUCCESS;
    std::size_t bytes = 0;
    StopReason reason = StopReason::None;
};

struct InquiryInfo {
    std::string vendor;    // trimmed of trailing blanks
    std::string product;
    std::string revision;
    INQUIRYDATA raw{};
};

class TapeDevice {
public:
    // Sends INQUIRY, asks the driver whether it serves the device and sets up its per-device
    // area. A device the driver refuses is an error naming the vendor and product seen.
    static Result<std::unique_ptr<TapeDevice>> attach(std::unique_ptr<Transport> transport);

    ~TapeDevice();
    TapeDevice(const TapeDevice&) = delete;
    TapeDevice& operator=(const TapeDevice&) = delete;

    // One method per tape request; each runs the driver's routine to its final status.
    TAPE_STATUS set_position(TAPE_SET_POSITION& request);
    TAPE_STATUS get_position(TAPE_GET_POSITION& request);
    TAPE_STATUS prepare(TAPE_PREPARE& request);
    TAPE_STATUS erase(TAPE_ERASE& request);
    TAPE_STATUS write_marks(TAPE_WRITE_MARKS& request);
    TAPE_STATUS get_drive_parameters(TAPE_GET_DRIVE_PARAMETERS& request);
    TAPE_STATUS set_drive_parameters(TAPE_SET_DRIVE_PARAMETERS& request);
    TAPE_STATUS get_media_parameters(TAPE_GET_MEDIA_PARAMETERS& request);
    TAPE_STATUS set_media_parameters(TAPE_SET_MEDIA_PARAMETERS& request);
    TAPE_STATUS create_partition(TAPE_CREATE_PARTITION& request);
    TAPE_STATUS get_status();
    TAPE_STATUS get_media_types(GET_MEDIA_TYPES& request);

    // Data blocks, sent by the host itself as READ(6) and WRITE(6): fixed-block mode when
    // block_size is nonzero (the buffer then holds whole blocks), variable mode otherwise
    // (one block per call).
    IoResult write(std::span<const std::uint8_t> data, std::uint32_t block_size);
    IoResult read(std::span<std::uint8_t> buffer, std::uint32_t block_size);

    const InquiryInfo& inquiry() const;
    // The driver's per-device area, of the size it declared; for tests.
    std::span<const std::uint8_t> minitape_extension() const;
    const FailedCommand* last_failure() const;  // null until a command has failed

    void set_observer(CommandObserver observer);

private:
    struct Impl;
    explicit TapeDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zrt
