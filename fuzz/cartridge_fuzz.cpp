// Fuzzes the parsing of cartridge images: the input is an image file. Opening it must either
// refuse it or give a drive whose invariants hold; such a drive then reads the whole cartridge
// back (every partition, block by block, over marks, to end of data), answering every command
// well-formed, and once closed it opens again and reads back the same: every block, mark and
// damaged spot where it was, and the image's bytes as they were.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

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

// What the reads of a cartridge returned: for each, its status, sense and data.
using Transcript = std::vector<std::uint8_t>;

void note(Transcript& transcript, const Answer& answer, const Command& read) {
    transcript.push_back(answer.outcome.scsi_status);
    transcript.insert(transcript.end(), answer.sense.begin(),
                      answer.sense.begin() +
                          static_cast<std::ptrdiff_t>(answer.outcome.sense_length));
    const std::size_t moved = read.data.size() - answer.outcome.residual;
    transcript.insert(transcript.end(), read.data.begin(),
                      read.data.begin() + static_cast<std::ptrdiff_t>(moved));
}

std::vector<char> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Reads a partition from its beginning, past marks, damaged spots and blocks longer than the
// read, until the drive ends a read at end of data or the read bound is reached.
void read_partition(sim::EmulatedDrive& drive, std::uint8_t partition, Transcript& transcript) {
    Command locate = locate_partition(partition);
    send(drive, locate, false);
    check_drive(drive);
    for (std::size_t reads = 0; reads < kMaxReadsPerPartition; ++reads) {
        Command read = read_variable();
        const Answer answer = send(drive, read, false);
        check_drive(drive);
        note(transcript, answer, read);
        const bool damaged_spot = answer.outcome.scsi_status == kScsiStatusCheckCondition &&
                                  (answer.sense[2] & kSenseKeyMask) == kSenseKeyMediumError;
        if (!answer.good() && !answer.no_sense() && !damaged_spot) {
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
    const auto read_cartridge = [](sim::EmulatedDrive& reader) {
        Transcript transcript;
        Command ready = six_byte(kTestUnitReady);
        send(reader, ready, false);
        const std::uint8_t partitions = reader.status().partition_count;
        for (std::uint8_t p = 0; p < partitions; ++p) {
            read_partition(reader, p, transcript);
        }
        Command rewind = six_byte(kRewind);
        send(reader, rewind, false);
        check_drive(reader);
        return transcript;
    };
    const Transcript first = read_cartridge(*drive);

    const DriveSnapshot before = snapshot(*drive);
    // A run that only reads does not write over a damaged state slot, and an image whose
    // header or state was lost opens read-only: the drive's state is not kept then.
    const ImageHealth health = drive->health();
    const bool state_kept = !health.slot_damaged[0] && !health.slot_damaged[1] &&
                            !health.header_lost && !health.state_lost;
    drive.reset();
    const std::vector<char> log_after = file_bytes(image.path());
    constexpr std::size_t kLogStart = 4096;
    ZRT_FUZZ_CHECK(
        log_after.size() == size &&
            (size <= kLogStart || std::equal(log_after.begin() + kLogStart, log_after.end(),
                                             reinterpret_cast<const char*>(data) + kLogStart)),
        "reading and closing change neither the image's size nor its log");
    auto reopened = sim::EmulatedDrive::open(image.path());
    ZRT_FUZZ_CHECK(reopened.has_value(), "an image the drive accepted and closed opens again");
    ZRT_FUZZ_CHECK(!state_kept || same_drive_state(before.status, (*reopened)->status()),
                   "a reopened drive is in the state it was closed in");
    ZRT_FUZZ_CHECK(read_cartridge(**reopened) == first,
                   "every block, mark and damaged spot reads back as before the reopening");
    // An index chunk that does not verify is found when it is first read, as the first opening
    // found it: read through again, the cartridge holds what it held.
    ZRT_FUZZ_CHECK(!state_kept || same_state(before, snapshot(**reopened)),
                   "read through again, the reopened cartridge holds what it did when closed");
    return 0;
}
