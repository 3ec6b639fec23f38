// A drive on a shared fabric held for one process: the host lock of the drive for as long as it
// is open, and the target's own reservation (RESERVE(6) when opened, RELEASE(6) when closed)
// where the target offers one. A target that refuses RESERVE(6) as an unknown command
// (ILLEGAL REQUEST) is used under the host lock alone.
//
// RESERVE(6) is the first command of a new session, so it meets the target's unit attention;
// that unit attention is handed to the first command the host sends after it (INQUIRY and
// REPORT LUNS pass, as they pass a unit attention at the target), which is then not sent: the
// host sees the state report the target gave, once. A reset or power-on unit attention, or one
// saying that the reservations were preempted or cleared, means the reservation is gone: it
// is taken again before the next command, and a conflict then fails that command with status
// RESERVATION CONFLICT without sending it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "hostlock/host_lock.h"
#include "transport/result.h"
#include "transport/transport.h"

namespace zrt::devices {

// Commands the reservation itself sends, with their outcomes, for a trace.
using OwnCommandObserver = std::function<void(
    const ScsiCommand& command, const ScsiOutcome& outcome, std::span<const std::uint8_t> sense)>;

// RESERVE(6) and RELEASE(6) take no time on a drive; a target that does not answer them soon
// will not answer at all.
inline constexpr std::uint32_t kReservationTimeoutSeconds = 30;

// Takes the reservation over `inner` (which must be a freshly opened session) and returns the
// transport that holds it, and `lock`, until it goes away. A reservation held by another
// initiator, and a target that does not answer, are errors; `shown` names the drive in them.
Result<std::unique_ptr<Transport>> reserve_drive(std::unique_ptr<Transport> inner, HostLock lock,
                                                 const std::string& shown,
                                                 OwnCommandObserver observer = {});

}  // namespace zrt::devices
