// Writes the crash sequence to a cartridge image until it is killed, continuing from the end
// of data it finds, then waits to be killed. After each command it reports on standard output what the drive
// acknowledged: "acked N" (N objects written) or "synced N SIZE" (N objects made durable, the
// image then SIZE bytes long).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/sim/crash_sequence.h"
#include "tests/sim/sim_fixture.h"

namespace {

using namespace zrt::sim;
using namespace zrt::sim::test;

// Bounds the image's growth when the machine writes faster than the test kills.
constexpr std::uint64_t kObjectsPerRun = 1000;

void report(const std::string& what) {
    const std::string line = what + "\n";
    // Unbuffered: what is reported must have been acknowledged, and nothing may wait in a
    // buffer when the process is killed.
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::_Exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    auto opened = EmulatedDrive::open(argv[1]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message.c_str());
        return 1;
    }
    EmulatedDrive& drive = **opened;
    send_in(drive, {0x03, 0, 0, 0, 26, 0}, 26);  // takes the unit attention, if any
    if (!send(drive, space6(3, 0)).good()) return 1;
    const std::uint64_t start = drive.status().position;
    for (std::uint64_t i = start; i < start + kObjectsPerRun; ++i) {
        if (crash_object_is_filemark(i)) {
            if (!send(drive, write_filemarks6(1)).good()) return 1;
            std::error_code error;
            const auto size = std::filesystem::file_size(argv[1], error);
            if (error) return 1;
            report("synced " + std::to_string(i + 1) + " " + std::to_string(size));
        } else {
            const std::uint32_t length = crash_block_length(i);
            if (!send_out(drive, write6(length), pattern(length, static_cast<std::uint32_t>(i)))
                     .good()) {
                return 1;
            }
            report("acked " + std::to_string(i + 1));
        }
    }
    for (;;) ::pause();  // the test ends this process
}
