// zrt-mt: an mt-style tool for KAVRO ZRT tape drives.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <variant>

#include <unistd.h>

#include "devices/open_device.h"
#include "mt/command.h"
#include "mt/session.h"

namespace {

// Help and the version are output like any other: one that did not reach its file (a full
// disk, a closed pipe) is a failure, found at the flush or only when the file is closed.
int finish_help() {
    std::cout.flush();
    const bool flushed = static_cast<bool>(std::cout);
    const int saved = errno;
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF) {
        std::cerr << "zrt-mt: cannot write the output: " << std::strerror(errno) << "\n";
        return zrt::mt::kExitRequestFailed;
    }
    if (!flushed) {
        std::cerr << "zrt-mt: cannot write the output: " << std::strerror(saved) << "\n";
        return zrt::mt::kExitRequestFailed;
    }
    return zrt::mt::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
    zrt::devices::protect_environment_secrets();
    const zrt::mt::ParsedCommandLine parsed = zrt::mt::parse_command_line(argc, argv);
    if (std::holds_alternative<zrt::mt::HelpShown>(parsed)) return finish_help();
    if (const auto* bad = std::get_if<zrt::mt::BadInput>(&parsed)) {
        return zrt::mt::refuse_input(*bad);
    }
    return zrt::mt::run_invocation(std::get<zrt::mt::Invocation>(parsed));
}
