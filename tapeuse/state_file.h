// A small JSON object kept between runs in the state directory (errstat's failures, the
// positions zrt-mt left its drives at). It is read with bounds on its size and nesting, changed
// under a lock so that runs at the same time keep each other's changes, and replaced by rename
// so that a reader never sees half of it.
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "transport/result.h"

namespace zrt::tapeuse {

class StateFile {
public:
    explicit StateFile(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& path() const { return file_; }

    // The object kept; an empty one when there is no file yet.
    Result<nlohmann::json> read() const;
    // Reads the object under the lock and lets `change` edit it; writes it back when `change`
    // returns true.
    Status update(const std::function<bool(nlohmann::json&)>& change) const;

private:
    Status write(const nlohmann::json& all) const;

    std::filesystem::path file_;
};

}  // namespace zrt::tapeuse
