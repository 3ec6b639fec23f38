// Device addresses as the tools write them, turned into transports.
#pragma once

#include <memory>
#include <string_view>

#include "transport/result.h"
#include "transport/transport.h"

namespace zrt {

// "sim:PATH" (a cartridge image of the emulated drive) or "iscsi://HOST[:PORT]/IQN/LUN".
Result<std::unique_ptr<Transport>> open_transport(std::string_view address);

}  // namespace zrt
