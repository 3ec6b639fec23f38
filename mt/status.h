// status: the drive, the cartridge, where the tape stands and the settings, each record shown
// with the fields of its own command.
#pragma once

#include "mt/command_output.h"
#include "mt/drive_use.h"

namespace zrt::mt {

CommandResult drive_status(DriveUse& drive);

}  // namespace zrt::mt
