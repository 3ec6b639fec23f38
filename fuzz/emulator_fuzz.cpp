// Fuzzes the emulated drive: a fresh cartridge of fuzzed size, partitioning and protection,
// then a fuzzed sequence of commands with fuzzed parameter data, interleaved with what an
// operator does at the drive, injected faults, and closing and reopening the drive. Every
// answer must be well-formed, the drive's invariants must hold after every step, and a drive
// reopened on its image must be in the state it was closed in.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/drive_checks.h"
#include "fuzz/fuzz_input.h"
#include "sim/drive.h"

namespace {

using namespace zrt;
using namespace zrt::fuzz;

constexpr std::size_t kMaxSteps = 48;
// Small cartridges, so that writes reach early warning and the end of the partition.
constexpr std::uint32_t kMaxCapacityUnits = 256;
constexpr std::uint32_t kMaxExtraPartitionUnits = 4;

sim::CartridgeOptions fuzzed_cartridge(FuzzInput& in) {
    sim::CartridgeOptions options;
    options.capacity_bytes = (1 + in.u16() % kMaxCapacityUnits) * sim::kCapacityUnitBytes;
    if (in.rarely(4)) {
        options.extra_partition_units.push_back(
            static_cast<std::uint32_t>(in.pick(kMaxExtraPartitionUnits + 1)));
    }
    options.write_protected = in.rarely(8);
    if (in.rarely(8)) {
        options.medium_type = in.byte();
    }
    return options;
}

std::unique_ptr<sim::EmulatedDrive> open(const ScratchImage& image,
                                         const sim::DriveOptions& options) {
    auto drive = sim::EmulatedDrive::open(image.path(), options);
    ZRT_FUZZ_CHECK(drive.has_value(), "the drive opens on an image it made or closed");
    return std::move(*drive);
}

enum class Step : std::uint8_t {
    Command,
    Operator,
    Fault,
    Reopen,
};

Step next_step(FuzzInput& in) {
    if (!in.rarely(8)) return Step::Command;
    return static_cast<Step>(1 + in.pick(3));
}

void operator_action(FuzzInput& in, sim::EmulatedDrive& drive) {
    switch (in.pick(4)) {
    case 0:
        (void)drive.remove_cartridge();
        break;
    case 1:
        (void)drive.insert_cartridge();
        break;
    case 2:
        (void)drive.set_write_protected(in.rarely(2));
        break;
    default:
        drive.power_cycle();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    const ScratchImage image;
    if (!sim::create_cartridge(image.path(), fuzzed_cartridge(in))) {
        return 0;  // options the drive cannot make a cartridge of
    }
    sim::DriveOptions options;
    options.power_on = in.rarely(4);
    auto drive = open(image, options);
    check_drive(*drive);

    bool time_out_injected = false;
    for (std::size_t step = 0; step < kMaxSteps && !in.exhausted(); ++step) {
        switch (next_step(in)) {
        case Step::Command: {
            Command command = fuzzed_command(in, drive->status().block_length);
            send(*drive, command, time_out_injected);
            break;
        }
        case Step::Operator:
            operator_action(in, *drive);
            break;
        case Step::Fault:
            if (in.rarely(2)) {
                drive->time_out_command(static_cast<std::uint32_t>(in.pick(4)));
                time_out_injected = true;
            } else {
                // A failure of some kind: sense key 1 to 14.
                const auto key = static_cast<std::uint8_t>(1 + in.pick(14));
                const SenseCode sense{key, in.byte(), in.byte()};
                drive->fail_command(sense, static_cast<std::uint32_t>(in.pick(4)));
            }
            break;
        case Step::Reopen: {
            const DriveSnapshot before = snapshot(*drive);
            drive.reset();
            drive = open(image, {});
            ZRT_FUZZ_CHECK(same_state(before, snapshot(*drive)),
                           "a reopened drive is in the state it was closed in");
            time_out_injected = false;
            break;
        }
        }
        check_drive(*drive);
    }

    const DriveSnapshot before = snapshot(*drive);
    drive.reset();
    drive = open(image, {});
    ZRT_FUZZ_CHECK(same_state(before, snapshot(*drive)),
                   "a reopened drive is in the state it was closed in");
    return 0;
}
