// The one judgement of how a READ(6) or WRITE(6) ended: what moved, why it stopped, the status
// and whether the host itself must refuse what the drive claims. A pure function of the
// command, its outcome and its sense.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "classhost/tape_device.h"
#include "transport/transport.h"

namespace zrt {

// The largest transfer length of a READ(6)/WRITE(6): blocks in fixed mode, bytes in variable.
inline constexpr std::uint32_t kMaxTransferLength6 = 0xFFFFFF;

enum class TransferKind : std::uint8_t { Read, Write };

struct TransferJudgement {
    IoResult io;
    HostFault fault = HostFault::None;  // TransferCut when the drive claims more than came
};

// `requested`: the bytes of the command (whole blocks of block_size in fixed mode, one block
// in variable mode when block_size is 0). `status`: the sense table's status of the outcome
// after the driver's TapeError. `sense`: the sense bytes the outcome holds.
TransferJudgement judge_transfer(TransferKind kind, std::size_t requested, std::uint32_t block_size,
                                 const ScsiOutcome& outcome, std::span<const std::uint8_t> sense,
                                 TAPE_STATUS status);

}  // namespace zrt
