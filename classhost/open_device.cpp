#include "classhost/open_device.h"

#include <string>

#include "iscsi/iscsi_transport.h"
#include "sim/drive.h"

namespace zrt {

Result<std::unique_ptr<Transport>> open_transport(std::string_view address) {
    constexpr std::string_view kSimPrefix = "sim:";
    constexpr std::string_view kIscsiPrefix = "iscsi://";
    if (address.starts_with(kSimPrefix)) {
        return sim::open_drive(std::string(address.substr(kSimPrefix.size())));
    }
    if (address.starts_with(kIscsiPrefix)) {
        return iscsi::open_transport(address);
    }
    return Error{"unknown device address '" + std::string(address) +
                 "': write sim:PATH or iscsi://HOST[:PORT]/IQN/LUN"};
}

}  // namespace zrt
