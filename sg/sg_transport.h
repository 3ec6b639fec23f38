// SCSI commands through the Linux kernel's SCSI pass-through, to reach a locally attached drive
// by its generic node (/dev/sgN) or a node of the kernel's tape driver (/dev/nstN, /dev/stN).
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "sg/device_node.h"
#include "transport/result.h"
#include "transport/transport.h"

namespace zrt::sg {

// How one pass-through request fared: the errno of handing it to the kernel, the errno of
// waiting for its answer, and the statuses of the answer.
struct PassThroughReport {
    int submit_error = 0;   // the kernel refused the request (or lost it) as it was handed over
    int answer_error = 0;   // the request was with the kernel, and its answer never came back
    int host_status = 0;    // the SCSI host's DID_* status
    int driver_status = 0;  // the SCSI layer's DRIVER_* status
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

// Carries one request to the kernel and its answer back, on an open node.
class Exchange {
public:
    virtual ~Exchange() = default;
    // Hands the request to the kernel: 0, or the errno of the call that failed.
    virtual int submit(sg_io_hdr& request) = 0;
    // Waits for the answer to the request submitted, which the kernel writes into `request`:
    // 0, or the errno of the call that failed.
    virtual int collect(sg_io_hdr& request) = 0;
};

// The transport over an exchange (open_node() makes the kernel's; tests make their own).
std::unique_ptr<Transport> make_transport(std::unique_ptr<Exchange> exchange,
                                          std::size_t max_transfer);

// Opens a node identify_node() found for the pass-through: a generic node exclusively (no other
// program may hold it meanwhile), a tape node as its driver allows. A node in use, one the user
// may not read and write, and a tape node for a process without CAP_SYS_RAWIO (the tape driver
// passes it no command) are errors that say so.
Result<std::unique_ptr<Transport>> open_node(const DeviceNode& node);

}  // namespace zrt::sg
