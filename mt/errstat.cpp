/*
 * Turns the failure kept for one device into output, and removes it in a separate step.
 * show_errstat returns the record beside its text and JSON. The caller hands that same record to
 * forget_errstat once the output is out.
 */
#include "mt/errstat.h"

#include <filesystem>
#include <iostream>

#include "devices/open_device.h"
#include "mt/reports.h"
#include "mt/text.h"
#include "tapeuse/errstat_store.h"
#include "tapeuse/paths.h"

namespace zrt::mt {

using nlohmann::json;

Result<ErrstatShown, Failure> show_errstat(const std::string& address) {
    Result<std::filesystem::path> file = tapeuse::errstat_file();
    if (!file) return Failure{kExitRequestFailed, file.error().message};
    Result<std::optional<json>> kept = tapeuse::ErrstatStore(*file).find(address);
    if (!kept) return Failure{kExitRequestFailed, printable(kept.error().message)};
    const std::string text = errstat_text(*kept, printable(devices::shown_address(address)));
    // Finding no record is a success too: the JSON then holds null and the record stays empty.
    return ErrstatShown{CommandOutput{{{"failure", *kept ? **kept : json(nullptr)}}, text, {}},
                        *kept};
}

void forget_errstat(const std::string& address, const json& shown) {
    Result<std::filesystem::path> file = tapeuse::errstat_file();
    if (!file) return;
    Status forgotten = tapeuse::ErrstatStore(*file).forget(address, shown);
    if (!forgotten) {
        // Failing to forget only warns, since the function gives its caller no status.
        std::cerr << "zrt-mt: errstat's record is kept: " << printable(forgotten.error().message)
                  << "\n";
    }
}

}  // namespace zrt::mt
