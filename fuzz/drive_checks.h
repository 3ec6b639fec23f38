// What holds of every answer of the emulated drive and of its state after every command, and
// the commands the fuzz targets send it: shared by the emulator and cartridge image targets.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/drive.h"
#include "scsi/codes.h"

namespace zrt::fuzz {

// The drive's command set.
using enum scsi::Operation;
// Other operation codes are sent only now and then.
// The identity and inquiry commands the drive serves besides the host's.
inline constexpr std::uint8_t kReportDensitySupport = 0x44;
inline constexpr std::uint8_t kLogSense = 0x4D;
inline constexpr std::uint8_t kModeSelect10 = 0x55;
inline constexpr std::uint8_t kModeSense10 = 0x5A;
inline constexpr std::uint8_t kReadAttribute = 0x8C;
inline constexpr std::uint8_t kLocate16 = 0x92;
inline constexpr std::uint8_t kMaintenanceIn = 0xA3;  // REPORT SUPPORTED OPERATION CODES
inline constexpr std::uint8_t kDriveOperations[] = {
    kTestUnitReady,
    kRewind,
    kRequestSense,
    kReadBlockLimits,
    kRead6,
    kWrite6,
    kWriteFilemarks6,
    kSpace6,
    kInquiry,
    kModeSelect6,
    kErase6,
    kModeSense6,
    kLoadUnload,
    kPreventAllowMediumRemoval,
    kLocate10,
    kReadPosition,
    kReportDensitySupport,
    kLogSense,
    kModeSelect10,
    kModeSense10,
    kReadAttribute,
    kLocate16,
    kMaintenanceIn,
};
inline constexpr std::size_t kCdb6Length = 6;
inline constexpr std::size_t kCdb10Length = 10;
inline constexpr std::size_t kCdb12Length = 12;
inline constexpr std::size_t kReadBlockLimitsLength = 6;
inline constexpr std::size_t kReadPositionLength = 20;
inline constexpr std::uint8_t kFixedBlockBit = 0x01;  // READ(6), WRITE(6) byte 1

// Marks take capacity, so the cartridge bounds what one WRITE FILEMARKS records: the largest
// count fills the harness's largest partition with 131072 marks. The fuzz targets keep counts
// below this only for time: a partition full of marks is recorded, then indexed again at each
// reopening, and uncapped counts made the emulator target about twenty times slower (14
// against 313 executions a second). Small cartridges still fill up with marks.
inline constexpr std::uint32_t kMaxMarksPerCommand = 4096;

// Data of one command, in or out, never larger than this.
inline constexpr std::size_t kMaxTransfer = 8192;
inline constexpr std::size_t kMaxCdbLength = 16;

// SCSI status codes a target may answer with.
inline constexpr std::uint8_t kValidScsiStatuses[] = {0x00, 0x02, 0x04, 0x08, 0x10, 0x14,
                                                      0x18, 0x22, 0x28, 0x30, 0x40};

inline constexpr std::uint8_t kSenseKeyReserved = 0x0F;
inline constexpr std::uint8_t kFilemarkEomIli =
    kSenseFilemark | kSenseEndOfMedium | kSenseIncorrectLength;
// Up to the additional sense code qualifier (byte 13), which the host reads of every failure.
inline constexpr std::size_t kSenseThroughAscq = 14;
// The emulated drive's sense carries the remaining capacity in bytes 23 to 25.
inline constexpr std::size_t kRemainingCapacityAt = 23;
inline constexpr std::size_t kSenseWithRemainingCapacity = 26;
inline constexpr std::size_t kParameterListLengthAt = 4;  // MODE SELECT(6)

class Command {
public:
    std::array<std::uint8_t, kMaxCdbLength> cdb{};
    std::size_t cdb_length = 0;
    DataDirection direction = DataDirection::None;
    std::vector<std::uint8_t> data;  // exactly the transfer length

    ScsiCommand view() { return {{cdb.data(), cdb_length}, direction, data, timeout_seconds}; }
    std::uint32_t timeout_seconds = 60;
};

// The CDB length of an operation code's group.
inline std::size_t natural_cdb_length(std::uint8_t operation) {
    if (operation < 0x20) return kCdb6Length;
    if (operation < 0x60) return kCdb10Length;
    if (operation >= 0xA0 && operation < 0xC0) return kCdb12Length;
    return kMaxCdbLength;
}

// The transfer length a host would derive from the CDB.
inline std::size_t natural_transfer(const Command& command, std::uint32_t block_length) {
    const auto& cdb = command.cdb;
    const std::uint8_t operation = cdb[0];
    std::size_t length = 0;
    if (operation == kRead6 || operation == kWrite6) {
        const std::size_t count = std::size_t{cdb[2]} << 16 | std::size_t{cdb[3]} << 8 | cdb[4];
        length = (cdb[1] & kFixedBlockBit) != 0 ? count * std::max<std::uint32_t>(block_length, 1)
                                                : count;
    } else if (operation == kInquiry) {
        length = std::size_t{cdb[3]} << 8 | cdb[4];
    } else if (operation == kReadBlockLimits) {
        length = kReadBlockLimitsLength;
    } else if (operation == kReadPosition) {
        length = kReadPositionLength;
    } else if (operation == kReadAttribute) {
        length = std::size_t{cdb[12]} << 8 | cdb[13];  // of its 32-bit allocation length
    } else if (operation == kMaintenanceIn) {
        length = std::size_t{cdb[8]} << 8 | cdb[9];
    } else if (command.cdb_length == kCdb6Length) {
        length = cdb[4];
    } else if (command.cdb_length == kCdb10Length) {
        length = std::size_t{cdb[7]} << 8 | cdb[8];
    }
    return std::min(length, kMaxTransfer);
}

inline DataDirection natural_direction(std::uint8_t operation) {
    switch (operation) {
    case kWrite6:
    case kModeSelect6:
    case kModeSelect10:
        return DataDirection::Out;
    case kRequestSense:
    case kReadBlockLimits:
    case kRead6:
    case kInquiry:
    case kModeSense6:
    case kReadPosition:
    case kReportDensitySupport:
    case kLogSense:
    case kModeSense10:
    case kReadAttribute:
    case kMaintenanceIn:
        return DataDirection::In;
    default:
        return DataDirection::None;
    }
}

// A command as a host would build it from fuzzed choices: mostly one of the drive's operations
// at its own CDB length with a transfer the CDB implies, now and then anything at all.
inline Command fuzzed_command(FuzzInput& in, std::uint32_t block_length) {
    Command command;
    command.cdb[0] =
        in.rarely(16) ? in.byte() : kDriveOperations[in.pick(std::size(kDriveOperations))];
    command.cdb_length = natural_cdb_length(command.cdb[0]);
    if (in.rarely(32)) {
        command.cdb_length = in.pick(kMaxCdbLength + 1);
    }
    in.fill(std::span(command.cdb).subspan(1, kMaxCdbLength - 1));
    if (command.cdb[0] == kWriteFilemarks6) {
        const std::uint32_t count = (std::uint32_t{command.cdb[2]} << 16 |
                                     std::uint32_t{command.cdb[3]} << 8 | command.cdb[4]) %
                                    (kMaxMarksPerCommand + 1);
        command.cdb[2] = 0;
        command.cdb[3] = static_cast<std::uint8_t>(count >> 8);
        command.cdb[4] = static_cast<std::uint8_t>(count);
    }
    command.direction = natural_direction(command.cdb[0]);
    if (in.rarely(32)) {
        command.direction = static_cast<DataDirection>(in.pick(3));
    }
    std::size_t length = natural_transfer(command, block_length);
    if (in.rarely(8)) {
        length = in.u16() % (kMaxTransfer + 1);
    }
    if (command.direction == DataDirection::None && !in.rarely(32)) {
        length = 0;
    }
    command.data.assign(length, 0);
    if (command.direction == DataDirection::Out) {
        // Parameter lists byte by byte; long data mostly as one repeated byte, so that a short
        // input can still fill a partition.
        if (in.rarely(2)) {
            in.fill(command.data);
        } else {
            std::fill(command.data.begin(), command.data.end(), in.byte());
        }
    }
    return command;
}

// Every answer: a valid transport result and SCSI status, a residual within the buffer, and,
// with CHECK CONDITION, well-formed sense within the bytes it claims.
inline void check_answer(const ScsiOutcome& outcome, const Command& command,
                         std::span<const std::uint8_t> sense, bool time_out_injected) {
    ZRT_FUZZ_CHECK(outcome.transport == TransportResult::Delivered ||
                       (outcome.transport == TransportResult::Timeout && time_out_injected),
                   "the drive answers every command, unless told to time out");
    ZRT_FUZZ_CHECK(outcome.residual <= command.data.size(), "the residual fits the buffer");
    ZRT_FUZZ_CHECK(outcome.sense_length <= sense.size(), "the sense fits its buffer");
    ZRT_FUZZ_CHECK(std::all_of(sense.begin() + static_cast<std::ptrdiff_t>(outcome.sense_length),
                               sense.end(), [](std::uint8_t b) { return b == 0; }),
                   "no sense byte is written past the sense length");
    if (outcome.transport != TransportResult::Delivered) {
        return;
    }
    ZRT_FUZZ_CHECK(std::find(std::begin(kValidScsiStatuses), std::end(kValidScsiStatuses),
                             outcome.scsi_status) != std::end(kValidScsiStatuses),
                   "a valid SCSI status");
    if (outcome.scsi_status != kScsiStatusCheckCondition) {
        ZRT_FUZZ_CHECK(outcome.sense_length == 0, "sense only with CHECK CONDITION");
        if (outcome.scsi_status == kScsiStatusGood && command.cdb[0] == kModeSelect6) {
            // A parameter list is taken whole or not at all; only bytes beyond it stay.
            const std::size_t list =
                std::min<std::size_t>(command.cdb[kParameterListLengthAt], command.data.size());
            ZRT_FUZZ_CHECK(outcome.residual == command.data.size() - list,
                           "a MODE SELECT that is taken leaves no residual within its list");
        }
        return;
    }
    ZRT_FUZZ_CHECK(outcome.sense_length >= kSenseThroughAscq,
                   "CHECK CONDITION comes with sense through the ASCQ");
    const std::uint8_t response_code = sense[0] & kSenseResponseCodeMask;
    ZRT_FUZZ_CHECK(response_code == kSenseFixedCurrent || response_code == kSenseFixedDeferred ||
                       response_code == kSenseDescriptorCurrent ||
                       response_code == kSenseDescriptorDeferred,
                   "the sense response code is fixed or descriptor format");
    if (response_code == kSenseFixedCurrent || response_code == kSenseFixedDeferred) {
        ZRT_FUZZ_CHECK(outcome.sense_length <= std::size_t{8} + sense[7],
                       "the additional sense length covers the sense returned");
        const std::uint8_t key = sense[2] & kSenseKeyMask;
        ZRT_FUZZ_CHECK(key != kSenseKeyReserved, "a defined sense key");
        ZRT_FUZZ_CHECK(key != kSenseKeyNoSense || (sense[2] & kFilemarkEomIli) != 0 ||
                           sense[12] != 0 || sense[13] != 0,
                       "a CHECK CONDITION with NO SENSE reports a mark, end of medium, a length "
                       "or an additional sense code");
    }
}

// The drive's own invariants: position within the partition, end of data not past capacity.
inline void check_drive(const sim::EmulatedDrive& drive) {
    const sim::DriveStatus status = drive.status();
    ZRT_FUZZ_CHECK(status.partition_count >= 1 && status.partition_count <= sim::kMaximumPartitions,
                   "one or two partitions");
    ZRT_FUZZ_CHECK(!status.loaded || status.cartridge_present,
                   "only a present cartridge is loaded");
    if (!status.cartridge_present) {
        return;
    }
    ZRT_FUZZ_CHECK(status.partition < status.partition_count, "the current partition exists");
    const sim::PartitionStatus current = drive.partition_status(status.partition);
    ZRT_FUZZ_CHECK(status.position <= current.end_of_data,
                   "the position is within the partition's recorded objects");
    for (std::uint8_t p = 0; p < status.partition_count; ++p) {
        const sim::PartitionStatus partition = drive.partition_status(p);
        const std::uint64_t capacity = partition.capacity_units * sim::kCapacityUnitBytes;
        ZRT_FUZZ_CHECK(partition.data_bytes <= partition.used_bytes &&
                           partition.used_bytes <= capacity,
                       "data and marks up to end of data are not past the partition's capacity");
        ZRT_FUZZ_CHECK(partition.used_bytes - partition.data_bytes <=
                           partition.end_of_data * sim::kMarkCapacityBytes,
                       "beyond the data, only marks take capacity");
        ZRT_FUZZ_CHECK(partition.remaining_units ==
                           (capacity - partition.used_bytes) / sim::kCapacityUnitBytes,
                       "remaining capacity is what data and marks leave, in whole units");
    }
}

struct DriveSnapshot {
    sim::DriveStatus status;
    std::array<sim::PartitionStatus, sim::kMaximumPartitions> partitions{};
};

inline DriveSnapshot snapshot(const sim::EmulatedDrive& drive) {
    DriveSnapshot shot{drive.status(), {}};
    for (std::uint8_t p = 0; p < shot.status.partition_count && p < sim::kMaximumPartitions; ++p) {
        shot.partitions[p] = drive.partition_status(p);
    }
    return shot;
}

inline bool same_drive_state(const sim::DriveStatus& x, const sim::DriveStatus& y) {
    return x.cartridge_present == y.cartridge_present && x.loaded == y.loaded &&
           x.partition == y.partition && x.position == y.position &&
           x.block_length == y.block_length && x.compression == y.compression &&
           x.report_setmarks == y.report_setmarks && x.removal_prevented == y.removal_prevented &&
           x.write_protected == y.write_protected && x.partition_count == y.partition_count;
}

inline bool same_state(const DriveSnapshot& a, const DriveSnapshot& b) {
    if (!same_drive_state(a.status, b.status)) return false;
    for (std::size_t p = 0; p < sim::kMaximumPartitions; ++p) {
        const auto& m = a.partitions[p];
        const auto& n = b.partitions[p];
        if (m.capacity_units != n.capacity_units || m.data_bytes != n.data_bytes ||
            m.end_of_data != n.end_of_data || m.remaining_units != n.remaining_units ||
            m.used_bytes != n.used_bytes) {
            return false;
        }
    }
    return true;
}

struct Answer {
    ScsiOutcome outcome;
    std::vector<std::uint8_t> sense;

    bool good() const {
        return outcome.transport == TransportResult::Delivered &&
               outcome.scsi_status == kScsiStatusGood;
    }
    // CHECK CONDITION with NO SENSE: a mark, the end of medium or a length to report, after
    // which the command went on as far as it could.
    bool no_sense() const {
        return outcome.transport == TransportResult::Delivered &&
               outcome.scsi_status == kScsiStatusCheckCondition &&
               (sense[2] & kSenseKeyMask) == kSenseKeyNoSense;
    }
};

// Sends one command with a zeroed sense buffer of the size every transport is handed, and
// checks the answer.
inline Answer send(sim::EmulatedDrive& drive, Command& command, bool time_out_injected) {
    Answer answer{{}, std::vector<std::uint8_t>(kMinimumSenseLength, 0)};
    answer.outcome = drive.execute(command.view(), answer.sense);
    check_answer(answer.outcome, command, answer.sense, time_out_injected);
    if (answer.outcome.transport == TransportResult::Delivered &&
        answer.outcome.scsi_status == kScsiStatusCheckCondition &&
        answer.outcome.sense_length >= kSenseWithRemainingCapacity) {
        const sim::DriveStatus status = drive.status();
        const std::uint64_t remaining =
            status.loaded
                ? std::min<std::uint64_t>(drive.partition_status(status.partition).remaining_units,
                                          sim::kMaximumCapacityUnits)
                : 0;
        const std::uint64_t reported = std::uint64_t{answer.sense[kRemainingCapacityAt]} << 16 |
                                       std::uint64_t{answer.sense[kRemainingCapacityAt + 1]} << 8 |
                                       answer.sense[kRemainingCapacityAt + 2];
        ZRT_FUZZ_CHECK(reported == remaining,
                       "sense bytes 23 to 25 are the current partition's remaining capacity");
    }
    return answer;
}

// A cartridge image file of this process's own, removed when done: under $ZRT_FUZZ_SCRATCH
// (fuzz/run's, which it removes with whatever a killed process left), else in memory-backed
// storage where there is some.
class ScratchImage {
public:
    ScratchImage() {
        std::error_code error;
        std::filesystem::path base = "/dev/shm";
        if (const char* scratch = std::getenv("ZRT_FUZZ_SCRATCH"); scratch != nullptr) {
            base = scratch;
        } else if (!std::filesystem::is_directory(base, error)) {
            base = std::filesystem::temp_directory_path();
        }
        directory_ = base / ("zrt-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_, error);
        path_ = directory_ / "cartridge.img";
        std::filesystem::remove(path_, error);
    }
    ~ScratchImage() {
        std::error_code error;
        std::filesystem::remove_all(directory_, error);
    }
    ScratchImage(const ScratchImage&) = delete;
    ScratchImage& operator=(const ScratchImage&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path path_;
};

}  // namespace zrt::fuzz
