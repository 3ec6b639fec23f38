// Emulated cartridges as zrt-mt administers them: create makes one, the default cartridge is
// made on first use, repair copies what reads of a damaged one to a new image.
#pragma once

#include "mt/command.h"
#include "mt/command_output.h"
#include "mt/failure.h"
#include "tapeuse/paths.h"

namespace zrt::mt {

// create: a new blank image at the chosen device's address, which stands at its beginning.
Step make_cartridge(const tapeuse::DeviceChoice& device, const Command& create);

// The default cartridge when it is chosen and not there yet.
Step make_default_cartridge(const tapeuse::DeviceChoice& device);

// repair: the blocks and marks of the device's image that read, copied to command.file.
CommandResult repair_cartridge(const std::string& address, const Command& repair);

}  // namespace zrt::mt
