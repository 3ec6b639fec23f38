// SCSI commands over iSCSI (libiscsi), to reach real targets.
#pragma once

#include <memory>
#include <string_view>

#include "transport/result.h"
#include "transport/transport.h"

namespace zrt::iscsi {

// address: iscsi://HOST[:PORT]/TARGET-IQN/LUN. CHAP credentials come from the environment
// (LIBISCSI_CHAP_USERNAME / LIBISCSI_CHAP_PASSWORD) or a credentials file readable by the
// user only; never from the address.
Result<std::unique_ptr<Transport>> open_transport(std::string_view address);

}  // namespace zrt::iscsi
