// The errno a tape device gives for each way a tape request ends.
#pragma once

#include "host/tapeclass.h"

namespace zrt::rmt {

// EIO for a medium or drive error, ENOSPC at the end of the medium, EACCES for write
// protection, ENOMEDIUM without a cartridge, EINVAL for what the drive refused as asked,
// ENOTTY for what the driver does not do, ENOMEM for a block longer than the read asked for.
int errno_for(TAPE_STATUS status);

}  // namespace zrt::rmt
