/*
 * Keeps one JSON record per device address in a StateFile; record and forget change it through
 * update, under that file's lock, while find reads without it.
 */
#include "tapeuse/errstat_store.h"

namespace zrt::tapeuse {

Status ErrstatStore::record(const std::string& address, const nlohmann::json& failure) const {
    return file_.update([&](nlohmann::json& all) {
        all[address] = failure;
        return true;
    });
}

Result<std::optional<nlohmann::json>> ErrstatStore::find(const std::string& address) const {
    Result<nlohmann::json> all = file_.read();
    if (!all) return all.error();
    const auto found = all->find(address);
    if (found == all->end()) return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>{*found};
}

Status ErrstatStore::forget(const std::string& address, const nlohmann::json& shown) const {
    return file_.update([&](nlohmann::json& all) {
        const auto found = all.find(address);
        // Comparing with what was shown keeps a failure recorded since then; false leaves the file
        // unwritten.
        if (found == all.end() || *found != shown) return false;
        all.erase(found);
        return true;
    });
}

}  // namespace zrt::tapeuse
