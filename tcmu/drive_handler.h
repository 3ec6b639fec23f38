// Serves the commands of a TCMU command ring with a SCSI device reached through a Transport:
// the emulated drive, which answers every command and gives the sense exactly as zrt-mt sees
// it through the same Transport.
//
// The target core answers REPORT LUNS and the reservation commands (RESERVE, RELEASE,
// PERSISTENT RESERVE) itself and hands every other command here, INQUIRY and its VPD pages
// included, so the kernel attaches the drive's own identity (measured: tcmu/README.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tcmu/ring.h"
#include "transport/transport.h"

namespace zrt::tcmu {

// The direction of a command's data. The ring gives the buffers only; the operation code says
// whether the kernel filled them (Data-Out) or waits for them to be filled (Data-In).
DataDirection data_direction(std::uint8_t operation, std::size_t data_length);

class DriveHandler final : public CommandHandler {
public:
    // Called after each command with its CDB and outcome, for a trace.
    using Observer = std::function<void(const RingCommand&, const ScsiOutcome&,
                                        std::span<const std::uint8_t> sense)>;

    explicit DriveHandler(Transport& drive, Observer observer = {});
    RingResponse handle(const RingCommand& command) override;

private:
    Transport& drive_;
    Observer observer_;
    // The ring's buffers are pages scattered over the data area; the drive takes one span.
    std::vector<std::uint8_t> data_;
    std::array<std::uint8_t, kRingSenseLength> sense_{};
};

}  // namespace zrt::tcmu
