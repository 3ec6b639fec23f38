// An emulated KAVRO ZRT drive: a SCSI stream device whose cartridge is an image file on disk.
//
// The drive's own state (cartridge loaded, position, partition, mode settings, removal
// prevented, pending unit attention) is kept with the image, so that successive openings act
// as successive commands on the same drive. Data acknowledged before the last WRITE FILEMARKS
// without IMMED, REWIND or UNLOAD survives the process being killed at any moment. A drive
// whose process died without closing comes back as after a power cycle.
//
// How the drive behaves where the standard leaves it open:
// - Every filemark and setmark takes kMarkCapacityBytes of its partition's capacity, as a
//   block of that length would: marks fill a partition as data does.
// - Remaining capacity (sense bytes 23 to 25) is the current partition's capacity less the
//   data and marks recorded up to its end of data, in capacity units, rounded down. The block
//   descriptor reports the whole cartridge's capacity, which nothing recorded changes.
// - Writes and marks that reach a partition's early-warning zone succeed with the early
//   warning (NO SENSE, EOM, 00/02). The zone is the last fiftieth of the partition, and never
//   less than kEarlyWarningBytes: a block that began before it ends at most one largest block
//   into it, and three more of the largest blocks and eight marks still fit after it, so that
//   a writer that is told of the warning can still close its files and write what it keeps
//   after the warning. Partitions are made at least twice that size; in one smaller (an image
//   made before this rule) the zone is its second half. What no longer fits is not recorded
//   and the command ends with VOLUME OVERFLOW (EOM, 00/02), the information field the count
//   not recorded: of a WRITE FILEMARKS, or of a fixed-mode WRITE, the blocks or marks that fit
//   are recorded first; a variable-mode block that does not fit is refused whole.
// - Partitioning: FDP makes one partition; SDP with one additional partition makes two
//   halves; IDP takes the size of one partition from the page, the other (whose size is 0 or
//   FFFFh) takes the rest. A partition smaller than kMinimumPartitionBytes is refused.
//   Re-partitioning erases the cartridge.
// - Block addresses: the drive has one addressing scheme, so READ POSITION and LOCATE answer
//   and take the same logical object numbers whether BT asks for device-specific ones or not.
// - Identity: each drive has a serial number of its own (INQUIRY page 80h), and each cartridge
//   a medium serial number (READ ATTRIBUTE 0401h), both kept with the cartridge image.
// - UNLOAD leaves the cartridge in the drive, not ready (3A/00), until a LOAD (which raises
//   28/00) or its removal. REWIND goes to the beginning of partition 0.
// - SPACE and READ residues are the requested count minus the count done, negative when
//   spacing backwards or when the block was longer than asked.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scsi/sense.h"
#include "transport/result.h"
#include "transport/transport.h"

namespace zrt::sim {

// The drive reports capacities (block descriptor, sense bytes 23 to 25) in 16 KiB units.
inline constexpr std::uint64_t kCapacityUnitBytes = 16384;
// The largest cartridge: a 24-bit count of capacity units.
inline constexpr std::uint64_t kMaximumCapacityUnits = 0xFFFFFF;
// Partition sizes in the Medium Partition page (PSUM 10b) and in CartridgeOptions are counted
// in megabytes of 10^6 bytes.
inline constexpr std::uint64_t kPartitionSizeUnitBytes = 1'000'000;
// The longest block, as READ BLOCK LIMITS reports it; the shortest is one byte.
inline constexpr std::uint32_t kMaximumBlockLength = 1u << 20;
// The drive makes at most two partitions: partition 0 and one additional partition.
inline constexpr std::size_t kMaximumPartitions = 2;
// The capacity a filemark or setmark takes, as a 32-byte block would: marks fill a partition
// as data does.
inline constexpr std::uint64_t kMarkCapacityBytes = 32;
// The least early-warning zone: four of the largest blocks and eight marks.
inline constexpr std::uint64_t kEarlyWarningBytes =
    4 * kMaximumBlockLength + 8 * kMarkCapacityBytes;
// The smallest partition (and cartridge) that is made: twice the least zone, in whole units.
inline constexpr std::uint64_t kMinimumPartitionUnits =
    (2 * kEarlyWarningBytes + kCapacityUnitBytes - 1) / kCapacityUnitBytes;
inline constexpr std::uint64_t kMinimumPartitionBytes = kMinimumPartitionUnits * kCapacityUnitBytes;
// The bytes of a partition of `capacity` bytes that lie in its early-warning zone.
inline constexpr std::uint64_t early_warning_zone(std::uint64_t capacity) {
    return capacity < 2 * kEarlyWarningBytes ? capacity / 2
                                             : std::max(capacity / 50, kEarlyWarningBytes);
}

struct CartridgeOptions {
    std::uint64_t capacity_bytes = 0;  // rounded down to whole capacity units
    // Sizes of the partitions after the first, in partition size units (10^6 bytes); empty for
    // one partition. Partition 0 takes the rest of the cartridge.
    std::vector<std::uint32_t> extra_partition_units;
    bool write_protected = false;
    std::uint8_t medium_type = 0x81;  // 0x81: the family's cartridge; others are foreign
};

// Makes a new, blank cartridge image; refuses to overwrite an existing file. The first drive
// that opens it reports the power-on unit attention (29/00).
Status create_cartridge(const std::filesystem::path& image, const CartridgeOptions& options);

struct DriveOptions {
    // INQUIRY identity; tests present foreign drives by changing these.
    std::string vendor = "KAVRO";
    std::string product = "ZRT-2400";
    std::string revision = "0100";
    // Start as after a power cycle: positioned at the beginning of partition 0, mode settings
    // at their defaults, removal allowed, unit attention 29/00 pending.
    bool power_on = false;
};

inline constexpr SenseCode kOperatorMediumRemovalRequest{kSenseKeyAbortedCommand, 0x5A, 0x01};

// The drive's state as a test can see it.
struct DriveStatus {
    bool cartridge_present = false;
    bool loaded = false;
    std::uint8_t partition = 0;
    std::uint64_t position = 0;      // logical object number in the partition
    std::uint32_t block_length = 0;  // 0: variable-block mode
    bool compression = false;
    bool report_setmarks = false;
    bool removal_prevented = false;
    bool write_protected = false;
    std::uint8_t partition_count = 1;
};

struct PartitionStatus {
    std::uint64_t capacity_units = 0;
    std::uint64_t data_bytes = 0;       // recorded up to end of data
    std::uint64_t end_of_data = 0;      // logical objects recorded
    std::uint64_t remaining_units = 0;  // what sense bytes 23 to 25 report in this partition
    std::uint64_t used_bytes = 0;       // of the capacity, by data and marks up to end of data
};

// What copying the readable part of a cartridge image to a new image did.
struct CopyReport {
    std::uint8_t partitions = 1;
    std::array<std::uint64_t, kMaximumPartitions> objects_copied{};
    std::vector<DamagedObject> left_out;  // damaged objects and blocks that failed their check
    std::array<bool, kMaximumPartitions> end_unknown{};
};

// Writes a new image at `destination`, which must not exist, holding every object of the
// cartridge image `image` that reads back whole, in order, with its partitioning and write
// protection; damaged objects are left out and listed. `image` is opened as a drive opens it
// (it must not be in use) and is not changed.
Result<CopyReport> copy_readable_cartridge(const std::filesystem::path& image,
                                           const std::filesystem::path& destination);

class EmulatedDrive final : public Transport {
public:
    // Opens the drive on an image, taking the image's file lock: a second opener is refused.
    static Result<std::unique_ptr<EmulatedDrive>> open(const std::filesystem::path& image,
                                                       const DriveOptions& options = {});
    ~EmulatedDrive() override;
    EmulatedDrive(const EmulatedDrive&) = delete;
    EmulatedDrive& operator=(const EmulatedDrive&) = delete;

    ScsiOutcome execute(const ScsiCommand& command, std::span<std::uint8_t> sense) override;
    // The image file's error behind the last command's MEDIUM ERROR ("cannot write to PATH: No
    // space left on device ..."); empty when the last command did not fail for the file.
    std::string failure_detail() const override;

    // Fault injection: after `after_commands` commands that run normally, the next command is
    // not carried out and fails with CHECK CONDITION and `sense`, or never completes (the
    // transport reports a time-out).
    void fail_command(SenseCode sense, std::uint32_t after_commands = 0);
    void time_out_command(std::uint32_t after_commands = 0);

    // What an operator does at the drive.
    Status remove_cartridge();  // refused while removal is prevented
    Status insert_cartridge();  // loads it and raises unit attention 28/00
    Status set_write_protected(bool write_protected);
    void power_cycle();

    DriveStatus status() const;
    PartitionStatus partition_status(std::uint8_t partition) const;
    // What opening the cartridge's image found damaged, and what is damaged now.
    ImageHealth health() const;
    std::optional<ImageHealth> image_health() const override { return health(); }

    struct Impl;

private:
    explicit EmulatedDrive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Opens the drive on an image (taking its file lock) as a Transport for the host.
Result<std::unique_ptr<Transport>> open_drive(const std::filesystem::path& image,
                                              const DriveOptions& options = {});

}  // namespace zrt::sim
