// PLACEHOLDER until the iSCSI transport lands.
#include "iscsi/iscsi_transport.h"

namespace zrt::iscsi {
Result<std::unique_ptr<Transport>> open_transport(std::string_view) {
    return Error{"the iSCSI transport is not built yet"};
}
}  // namespace zrt::iscsi
