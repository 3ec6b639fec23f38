// zrt-mt: an mt-style tool for KAVRO ZRT tape drives.
#include <variant>

#include "devices/open_device.h"
#include "tools/command.h"
#include "tools/session.h"

// protect_environment_secrets runs before the command line is parsed or a device is opened. Help
// ends with kExitDone and bad input with the code of refuse_input, both without opening a device.
int main(int argc, char** argv) {
    zrt::devices::protect_environment_secrets();
    const zrt::mt::ParsedCommandLine parsed = zrt::mt::parse_command_line(argc, argv);
    if (std::holds_alternative<zrt::mt::HelpShown>(parsed)) return zrt::mt::kExitDone;
    if (const auto* bad = std::get_if<zrt::mt::BadInput>(&parsed)) {
        return zrt::mt::refuse_input(*bad);
    }
    return zrt::mt::run_invocation(std::get<zrt::mt::Invocation>(parsed));
}
