// A session of libiscsi's own synchronous calls with nothing of ours in between: the baseline
// of the iSCSI benchmarks.
#pragma once

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "iscsi/iscsi_transport.h"
#include "scsi/cdb.h"

namespace zrt::bench {

// Holds one libiscsi context and sends SCSI commands over it, blocking until each is answered. A
// successful open has to come before the caller's first run, which uses the context and LUN stored
// there. Data moves directly between libiscsi and the caller's buffer.
inline constexpr int kTimeoutSeconds = 60;

// Logs out while the context still exists, then frees it. This also happens to a context whose
// open failed halfway, once it is replaced or the session ends.
struct ContextDeleter {
    void operator()(iscsi_context* context) const {
        iscsi_logout_sync(context);
        iscsi_destroy_context(context);
    }
};

class BareSession {
public:
    bool open(const zrt::iscsi::Address& address) {
        context_.reset(iscsi_create_context("iqn.2026-12.zrt:bench"));
        iscsi_context* const c = context_.get();
        if (c == nullptr || iscsi_set_targetname(c, address.target.c_str()) != 0 ||
            iscsi_set_session_type(c, ISCSI_SESSION_NORMAL) != 0 ||
            iscsi_set_header_digest(c, ISCSI_HEADER_DIGEST_NONE) != 0 ||
            iscsi_connect_sync(c, address.portal().c_str()) != 0 || iscsi_login_sync(c) != 0) {
            return false;
        }
        lun_ = static_cast<int>(address.lun);
        iscsi_set_timeout(c, kTimeoutSeconds);
        run(cdb::test_unit_ready(), SCSI_XFER_NONE, nullptr,
            0);  // the new session's unit attention
        return true;
    }

    // The SCSI status, or -1 when libiscsi could not deliver the command.
    int run(std::span<const std::uint8_t> command, int direction, std::uint8_t* data,
            std::size_t size) {
        // libiscsi takes the CDB by a pointer to mutable bytes; it copies them into the task.
        std::vector<std::uint8_t> cdb(command.begin(), command.end());
        scsi_task* task = scsi_create_task(static_cast<int>(cdb.size()), cdb.data(), direction,
                                           static_cast<int>(size));
        iscsi_data out{size, data};
        if (direction == SCSI_XFER_READ) {
            scsi_task_add_data_in_buffer(task, static_cast<int>(size), data);
        }
        scsi_task* done = iscsi_scsi_command_sync(context_.get(), lun_, task,
                                                  direction == SCSI_XFER_WRITE ? &out : nullptr);
        const int status = done != nullptr ? done->status : -1;
        scsi_free_scsi_task(task);
        return status;
    }

private:
    std::unique_ptr<iscsi_context, ContextDeleter> context_;
    int lun_ = 0;
};

}  // namespace zrt::bench
