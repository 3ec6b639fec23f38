// The files the run's writes and reads name, checked before anything is sent: a file to write
// that cannot be read, a directory to read into, a terminal as the data to write, and the
// cartridge's own image as a transfer's file, which would destroy the cartridge.
#pragma once

#include <span>
#include <string>

#include "mt/command.h"
#include "mt/failure.h"

namespace zrt::mt {

Step check_transfer_files(std::span<const Command> commands, const std::string& address);

}  // namespace zrt::mt
