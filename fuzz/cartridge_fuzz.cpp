// Fuzzes the parsing of cartridge images: the input is an image file. Opening it must either
// refuse it or give a drive whose invariants hold; such a drive then reads the whole cartridge
// back (every partition, block by block, over marks, to end of data), answering every command
// well-formed, and once closed it opens again.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include "fuzz/drive_checks.h"
#include "fuzz/fuzz_input.h"
#include "sim/drive.h"

namespace {

using namespace zrt;
using namespace zrt::fuzz;

// A read of the largest block the harness offers buffer for; longer blocks answer with an
// incorrect length, which is a well-formed answer too.
constexpr std::uint32_t kReadLength = kMaxTransfer;
constexpr std::size_t kMaxReadsPerPartition = 256;
constexpr std::uint8_t kSpaceFilemarks = 0x01;         // SPACE(6) byte 1 code
constexpr std::uint8_t kLocateChangePartition = 0x02;  // LOCATE(10) byte 1 CP

Command six_byte(std::uint8_t operation, std::uint8_t byte1 = 0, std::uint32_t count = 0) {
    Command command;
    command.cdb = {operation, byte1, static_cast<std::uint8_t>(count >> 16),
                   static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    command.cdb_length = kCdb6Length;
    return command;
}

Command read_variable() {
    Command command = six_byte(kRead6, 0, kReadLength);
    command.direction = DataDirection::In;
    command.data.assign(kReadLength, 0);
    return command;
}

Command locate_partition(std::uint8_t partition) {
    Command command;
    command.cdb = {kLocate10, kLocateChangePartition, 0, 0, 0, 0, 0, 0, partition, 0};
    command.cdb_length = kCdb10Length;
    return command;
}

Command read_position() {
    Command command;
    command.cdb = {kReadPosition};
    command.cdb_length = kCdb10Length;
    command.direction = DataDirection::In;
    command.data.assign(kReadPositionLength, 0);
    return command;
}

// Reads a partition from its beginning, past marks and blocks longer than the read, until
// the drive refuses a read (end of data, a damaged block) or the read bound is reached.
void read_partition(sim::EmulatedDrive& drive, std::uint8_t partition) {
    Command locate = locate_partition(partition);
    send(drive, locate, false);
    check_drive(drive);
    for (std::size_t reads = 0; reads < kMaxReadsPerPartition; ++reads) {
        Command read = read_variable();
        const Answer answer = send(drive, read, false);
        check_drive(drive);
        if (!answer.good() && !answer.no_sense()) {
            break;
        }
    }
    Command position = read_position();
    send(drive, position, false);
    Command space = six_byte(kSpace6, kSpaceFilemarks, 1);
    send(drive, space, false);
    check_drive(drive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ScratchImage image;
    {
        std::ofstream file(image.path(), std::ios::binary);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto opened = sim::EmulatedDrive::open(image.path());
    if (!opened) {
        return 0;  // refused: the image is not one the drive can use
    }
    auto drive = std::move(*opened);
    check_drive(*drive);

    // Clear any unit attention first, then read what the cartridge holds.
    Command ready = six_byte(kTestUnitReady);
    send(*drive, ready, false);
    const std::uint8_t partitions = drive->status().partition_count;
    for (std::uint8_t p = 0; p < partitions; ++p) {
        read_partition(*drive, p);
    }
    Command rewind = six_byte(kRewind);
    send(*drive, rewind, false);
    check_drive(*drive);

    const DriveSnapshot before = snapshot(*drive);
    drive.reset();
    auto reopened = sim::EmulatedDrive::open(image.path());
    ZRT_FUZZ_CHECK(reopened.has_value(), "an image the drive accepted and closed opens again");
    ZRT_FUZZ_CHECK(same_state(before, snapshot(**reopened)),
                   "a reopened drive is in the state it was closed in");
    return 0;
}
