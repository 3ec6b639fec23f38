// SCSI commands through the Linux kernel's SCSI pass-through (libsgutils2's sg_pt layer), to
// reach a locally attached drive by its generic node (/dev/sgN) or a node of the kernel's tape
// driver (/dev/nstN, /dev/stN).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "sg/device_node.h"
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
    TimedOut,   // no answer within the time-out; the kernel aborted the command. Nothing more
                // is sent, as for a lost device
    NotSent,    // the kernel would not send this command (too large, not permitted); nothing
                // reached the device
    Lost,       // the device is gone, or what became of the command is unknown: nothing more
                // may be sent
};
Disposition judge(const PassThroughReport& report);

// The time-out the kernel is given for a request block's TimeOutValue: the same, within what
// the pass-through can carry; 0 (no time-out) is the longest it can carry.
int kernel_timeout_seconds(std::uint32_t timeout_seconds);

// Opens a node identify_node() found for the pass-through: a generic node exclusively (no other
// program may hold it meanwhile), a tape node as its driver allows. A node in use, one the user
// may not read and write, and a tape node for a process without CAP_SYS_RAWIO (the tape driver
// passes it no command) are errors that say so.
Result<std::unique_ptr<Transport>> open_node(const DeviceNode& node);

}  // namespace zrt::sg
