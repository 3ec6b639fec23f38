// The commands that run on the drive, each returning what it gives back or why it failed:
// positioning, marks, settings, the parameter reports, write and read. status has its own home
// (mt/status.h); create, repair and errstat run without the drive.
#pragma once

#include "mt/command.h"
#include "mt/command_output.h"
#include "mt/drive_use.h"

namespace zrt::mt {

CommandResult run_drive_command(DriveUse& drive, const Command& command);

}  // namespace zrt::mt
