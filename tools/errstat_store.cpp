/*
 * Keeps one JSON object in a file, with a member for each device address, and reads and rewrites
 * it whole for a change. record loads the object, sets one member and saves it; take loads it,
 * removes the member and saves before it hands the failure out. A file that does not hold a JSON
 * object stops both before anything is written.
 */
#include "tools/errstat_store.h"

#include <fstream>
#include <system_error>

#include <unistd.h>

namespace zrt::mt {

Result<nlohmann::json> ErrstatStore::load() const {
    std::error_code error;
    if (!std::filesystem::exists(file_, error)) return nlohmann::json::object();
    std::ifstream in(file_);
    // Without exceptions a parse error gives a discarded value, which is not an object, so the
    // check below also catches malformed text and an empty file.
    nlohmann::json all = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!all.is_object()) {
        return Error{"the error status file " + file_.string() +
                     " is not a JSON object; remove it to start afresh"};
    }
    return all;
}

Status ErrstatStore::save(const nlohmann::json& all) const {
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) {
        return Error{"cannot make " + file_.parent_path().string() + ": " + error.message()};
    }
    // Written beside the file and renamed over it, so a reader never sees half of it.
    const std::filesystem::path temporary =
        file_.string() + ".tmp." + std::to_string(::getpid());
    {
        // The enclosing braces close the stream before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        out << all.dump(2) << '\n';
        if (!out.flush()) {
            std::filesystem::remove(temporary, error);
            return Error{"cannot write " + temporary.string()};
        }
    }
    std::filesystem::rename(temporary, file_, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return Error{"cannot replace " + file_.string() + ": " + error.message()};
    }
    return ok();
}

Status ErrstatStore::record(const std::string& address, const nlohmann::json& failure) const {
    Result<nlohmann::json> all = load();
    if (!all) return all.error();
    (*all)[address] = failure;
    return save(*all);
}

Result<std::optional<nlohmann::json>> ErrstatStore::take(const std::string& address) const {
    Result<nlohmann::json> all = load();
    if (!all) return all.error();
    if (!all->contains(address)) return std::optional<nlohmann::json>{};
    // Copied out before erase destroys the member. When the save fails the caller gets the error,
    // and the file still holds the failure.
    nlohmann::json failure = (*all)[address];
    all->erase(address);
    Status saved = save(*all);
    if (!saved) return saved.error();
    return std::optional<nlohmann::json>{std::move(failure)};
}

}  // namespace zrt::mt
