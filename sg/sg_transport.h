// SCSI commands through the Linux kernel's SCSI pass-through (libsgutils2's sg_pt layer), to
// reach a locally attached drive by its generic node (/dev/sgN) or a node of the kernel's tape
// driver (/dev/nstN, /dev/stN).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "transport/result.h"
#include "transport/transport.h"

namespace zrt::sg {

// How one pass-through call ended, as libsgutils2 reports it.
struct PassThroughReport {
    int started = 0;      // do_scsi_pt(): 0, a SCSI_PT_DO_* value, or a negated errno
    int category = 0;     // get_scsi_pt_result_category()
    int os_error = 0;     // get_scsi_pt_os_err()
    int host_status = 0;  // get_scsi_pt_transport_err(): the SCSI host's DID_* status
};

enum class Disposition : std::uint8_t {
    Delivered,  // the device answered: status, sense and residual are its own
    TimedOut,   // no answer within the time-out; the kernel aborted the command
    NotSent,    // the kernel would not send this command (too large, not permitted); nothing
                // reached the device
    Lost,       // the device is gone, or what became of the command is unknown: nothing more
                // may be sent
};
Disposition judge(const PassThroughReport& report);

// The time-out the kernel is given for a request block's TimeOutValue: the same, within what
// the pass-through can carry; 0 (no time-out) is the longest it can carry.
int kernel_timeout_seconds(std::uint32_t timeout_seconds);

struct Opened {
    std::unique_ptr<Transport> transport;
    std::optional<std::string> warning;  // to be shown before the first command
};

// Opens /dev/sgN (exclusively: no other program may hold the drive's generic node meanwhile),
// /dev/nstN or /dev/stN for the pass-through. A path that is no such node, a node in use, one
// not readable and writable by the user, and a process the kernel would refuse tape commands
// (it lacks CAP_SYS_RAWIO) are errors that say so. A tape node opens with a warning.
Result<Opened> open_device(const std::filesystem::path& path);

}  // namespace zrt::sg
