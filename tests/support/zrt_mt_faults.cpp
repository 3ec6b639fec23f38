// zrt-mt with faults injected, for tests: ZRT_FAULT_COMMAND (a command fault's text) fails the
// Nth SCSI command of the run, ZRT_FAULT_IO (an I/O fault's text) the Nth write, sync, rename
// or truncate of the files under a directory. At the end the program writes to the file named
// by ZRT_FAULT_TALLY how many commands and counted calls the run made and whether the fault
// was injected: "commands C calls K fired F".
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <variant>

#include "devices/open_device.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/io_faults.h"
#include "mt/command.h"
#include "mt/session.h"

namespace {

template <typename Fault, typename Parse>
std::optional<Fault> fault_from(const char* variable, Parse parse) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return std::nullopt;
    std::optional<Fault> fault = parse(text);
    if (!fault) {
        std::cerr << "zrt-mt-faults: " << variable << " is not a fault: " << text << "\n";
        std::exit(125);
    }
    return fault;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zrt::test;
    zrt::devices::protect_environment_secrets();
    const zrt::mt::ParsedCommandLine parsed = zrt::mt::parse_command_line(argc, argv);
    if (const auto* bad = std::get_if<zrt::mt::BadInput>(&parsed)) {
        return zrt::mt::refuse_input(*bad);
    }
    const auto* invocation = std::get_if<zrt::mt::Invocation>(&parsed);
    if (invocation == nullptr) return 0;

    const std::optional<CommandFault> command_fault =
        fault_from<CommandFault>("ZRT_FAULT_COMMAND", parse_command_fault);
    const std::optional<IoFault> io_fault = fault_from<IoFault>("ZRT_FAULT_IO", parse_io_fault);
    const auto commands = std::make_shared<CommandTally>();
    zrt::mt::TransportLayer layer = [&](std::unique_ptr<zrt::Transport> device) {
        return std::make_unique<FaultyTransport>(std::move(device),
                                                 command_fault.value_or(CommandFault{}), commands);
    };
    if (io_fault) arm_io_fault(*io_fault);
    const int exit_code = zrt::mt::run_invocation(*invocation, layer);
    const IoTally calls = disarm_io_fault();

    if (const char* tally = std::getenv("ZRT_FAULT_TALLY")) {
        std::ofstream(tally) << "commands " << commands->commands << " calls " << calls.calls
                             << " fired " << (commands->fired || calls.fired) << "\n";
    }
    return exit_code;
}
