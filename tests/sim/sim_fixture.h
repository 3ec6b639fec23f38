// Helpers for tests of the emulated drive: a cartridge in a private directory and commands
// sent to the drive as CDBs, with their data and sense returned as bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "sim/drive.h"

namespace zrt::sim::test {

using Bytes = std::vector<std::uint8_t>;

// A directory of its own, removed with everything in it.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Answer {
    ScsiOutcome outcome;
    Bytes data;   // data-in: the bytes transferred
    Bytes sense;  // the sense bytes written, if CHECK CONDITION

    bool good() const {
        return outcome.transport == TransportResult::Delivered &&
               outcome.scsi_status == kScsiStatusGood;
    }
    std::uint8_t key() const { return sense.size() > 2 ? sense[2] & 0x0F : 0xFF; }
    std::uint8_t asc() const { return sense.size() > 12 ? sense[12] : 0xFF; }
    std::uint8_t ascq() const { return sense.size() > 13 ? sense[13] : 0xFF; }
    bool filemark() const { return sense.size() > 2 && (sense[2] & 0x80) != 0; }
    bool end_of_medium() const { return sense.size() > 2 && (sense[2] & 0x40) != 0; }
    bool incorrect_length() const { return sense.size() > 2 && (sense[2] & 0x20) != 0; }
    bool information_valid() const { return !sense.empty() && (sense[0] & 0x80) != 0; }
    std::int32_t information() const;
    bool is(SenseCode code) const {
        return outcome.scsi_status == kScsiStatusCheckCondition && key() == code.key &&
               asc() == code.asc && ascq() == code.ascq;
    }
};

// Sends one command to a transport.
Answer send(Transport& transport, const Bytes& cdb, DataDirection direction = DataDirection::None,
            Bytes data = {});
inline Answer send_in(Transport& transport, const Bytes& cdb, std::size_t length) {
    return send(transport, cdb, DataDirection::In, Bytes(length));
}
inline Answer send_out(Transport& transport, const Bytes& cdb, Bytes data) {
    return send(transport, cdb, DataDirection::Out, std::move(data));
}

// CDBs of the commands the tests send most.
inline Bytes test_unit_ready_cdb() { return Bytes(6, 0); }
Bytes write6(std::uint32_t length, bool fixed = false);
Bytes read6(std::uint32_t length, bool fixed = false, bool suppress_incorrect_length = false);
Bytes space6(std::uint8_t code, std::int32_t count);
Bytes locate10(std::uint32_t block, std::optional<std::uint8_t> partition = std::nullopt);
Bytes write_filemarks6(std::uint32_t count, bool setmarks = false, bool immediate = false);

// A block of `length` bytes whose contents tell `tag` apart.
Bytes pattern(std::size_t length, std::uint32_t tag);
// A whole file's bytes, and a file made of `bytes`: images as a test damages them.
Bytes read_file(const std::filesystem::path& path);

// Where the entries of an image of format 5 lie, in file order, as its records say: found by
// the format, so that a test damages the field or the payload it means.
struct LaidOutEntry {
    std::uint64_t record = 0;   // the record's offset
    std::uint64_t payload = 0;  // the payload's
    std::uint32_t length = 0;
    std::uint8_t kind = 0;
    std::uint8_t partition = 0;
    std::uint64_t group = 0;      // where its group starts
    std::uint64_t group_end = 0;  // where the group ends, as far as this record tells
};
std::vector<LaidOutEntry> laid_out_entries(const Bytes& image);
// The fields of a record: its offset + these.
namespace record_field {
inline constexpr std::uint64_t kMagic = 0, kKind = 2, kPartition = 3, kEpoch = 4, kGeneration = 8,
                               kLength = 12, kPosition = 16, kNumber = 24, kPayloadOffset = 32,
                               kPayloadChecksum = 40, kRecordPages = 48, kChecksum = 56;
}
void write_file(const std::filesystem::path& path, const Bytes& bytes);

inline constexpr std::uint64_t kTestCapacity = 64ull << 20;

// A drive on a fresh cartridge, its power-on unit attention already taken.
class DriveFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void open(CartridgeOptions options);
    void reopen(const DriveOptions& options = {});

    Answer command(const Bytes& cdb) { return send(*drive, cdb); }
    Answer command_in(const Bytes& cdb, std::size_t length) { return send_in(*drive, cdb, length); }
    Answer command_out(const Bytes& cdb, Bytes data) {
        return send_out(*drive, cdb, std::move(data));
    }
    void write_block(std::size_t length, std::uint32_t tag);
    void write_marks(std::uint32_t count, bool setmarks = false);
    std::uint64_t position() const { return drive->status().position; }

    ScratchDirectory directory;
    std::filesystem::path image;
    std::unique_ptr<EmulatedDrive> drive;
};

}  // namespace zrt::sim::test
