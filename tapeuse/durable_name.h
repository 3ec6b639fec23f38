// A name put in place by rename() or link() is on disk only once its directory is: after a
// power cut the directory may otherwise still hold the old name, or none.
#pragma once

#include <filesystem>

#include "transport/result.h"

namespace zrt::tapeuse {

// Syncs the directory that holds `name`. A filesystem that cannot sync a directory (EINVAL)
// keeps its names by other means.
Status sync_directory_of(const std::filesystem::path& name);

}  // namespace zrt::tapeuse
