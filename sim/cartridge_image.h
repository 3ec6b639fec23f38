// A cartridge image on disk. Layout (all integers little-endian):
//
//   0     header: magic, format version, log start, capacity in units, medium type, checksum
//   512   state slot A, 1024 state slot B: the cartridge's mutable facts (write protection,
//         partitioning, log epoch, synced log end) and the drive's state, each slot with a
//         sequence number and checksum; the valid slot with the higher sequence is current,
//         so a slot is replaced without ever being torn
//   4096  the log: entries (kind, partition, epoch, position, length, XXH3 checksum, payload).
//         An entry at a position before a partition's end of data supersedes that partition's
//         later entries. Entries of an older epoch are dead: re-formatting (or rewriting the
//         whole cartridge from the beginning) bumps the epoch and cuts the log.
//
// At open the index of every partition is rebuilt from the log. Entries past the synced log
// end (written after the last sync) are checked in full and the log is cut at the first one
// that is torn or damaged; before that point payloads are checked when read.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "sim/drive.h"
#include "sim/partition_index.h"
#include "transport/result.h"

namespace zrt::sim {

inline constexpr std::uint32_t kImageFormatVersion = 1;

enum class PendingAttention : std::uint8_t {
    None = 0,
    MediumChanged = 1,  // 28/00
    PowerOn = 2,        // 29/00
};

// The drive's state, kept with the image between openings.
struct StoredDriveState {
    bool present = true;
    bool loaded = true;
    std::uint8_t partition = 0;
    std::uint64_t position = 0;
    std::uint32_t block_length = 0;
    bool compression = false;
    bool report_setmarks = false;
    bool removal_prevented = false;
    PendingAttention attention = PendingAttention::None;
};

struct PartitionLayout {
    std::uint8_t count = 1;
    std::array<std::uint32_t, kMaximumPartitions> units{};  // capacity units per partition
};

enum class ReadStatus : std::uint8_t { Ok, Damaged };

struct ReadBlock {
    ReadStatus status = ReadStatus::Ok;
    std::uint32_t length = 0;  // of the block on the medium
};

class CartridgeImage {
public:
    static Status create(const std::filesystem::path& path, const CartridgeOptions& options);
    static Result<std::unique_ptr<CartridgeImage>> open(const std::filesystem::path& path);
    // Saves the drive's state, syncs and releases the lock.
    ~CartridgeImage();
    CartridgeImage(const CartridgeImage&) = delete;
    CartridgeImage& operator=(const CartridgeImage&) = delete;

    std::uint32_t capacity_units() const { return capacity_units_; }
    std::uint8_t medium_type() const { return medium_type_; }
    bool write_protected() const { return write_protected_; }
    const PartitionLayout& layout() const { return layout_; }
    const PartitionIndex& partition(std::uint8_t number) const { return indexes_[number]; }
    // The previous owner did not close the image: it was killed or crashed.
    bool left_open() const { return left_open_; }
    // A header in the synced part of the log is damaged: what follows it cannot be found, so
    // the cartridge must not be written (that would lose it) and its end is not trusted.
    bool damaged() const { return damaged_; }

    StoredDriveState& drive_state() { return drive_; }
    const StoredDriveState& drive_state() const { return drive_; }

    // Records `count` objects at `position` of `partition`, which becomes its end of data
    // first: data blocks of `block_length` bytes each, taken from `data`, or marks.
    Status write(std::uint8_t partition, std::uint64_t position, ObjectKind kind,
                 std::span<const std::uint8_t> data, std::uint32_t block_length,
                 std::uint64_t count);
    // Makes `position` the end of data of `partition`.
    Status erase(std::uint8_t partition, std::uint64_t position);
    // Reads the data block at `position` and checks it against its checksum. Its first
    // min(length, destination.size()) bytes land in `destination`; a block longer than that
    // passes through `overflow` to be checked whole.
    Result<ReadBlock> read(std::uint8_t partition, std::uint64_t position,
                           std::span<std::uint8_t> destination,
                           std::vector<std::uint8_t>& overflow) const;
    Status reformat(const PartitionLayout& layout);
    Status set_write_protected(bool write_protected);

    // Makes every entry written so far durable, and the drive's state with it.
    Status sync();
    // Stores the drive's state (not forced to disk).
    Status save_state();

private:
    CartridgeImage() = default;
    Status load();
    Status rebuild_index();
    Status write_slot(bool in_use);
    Status reset_log();
    Status prepare_write(std::uint8_t partition, std::uint64_t position);
    Status append(std::span<const std::uint8_t> headers,
                  std::span<const std::span<const std::uint8_t>> payloads);

    int fd_ = -1;
    std::filesystem::path path_;
    std::uint32_t capacity_units_ = 0;
    std::uint8_t medium_type_ = 0;
    bool write_protected_ = false;
    PartitionLayout layout_;
    std::uint32_t epoch_ = 1;
    std::uint64_t sequence_ = 0;
    std::uint64_t log_end_ = 0;
    std::uint64_t synced_log_end_ = 0;
    bool left_open_ = false;
    bool loaded_ = false;  // only an image that opened cleanly is written back at close
    bool damaged_ = false;
    StoredDriveState drive_;
    std::array<PartitionIndex, kMaximumPartitions> indexes_;
};

// The layout of a cartridge of `capacity_units` whose partitions after the first have the
// given sizes in partition size units; an error when they do not fit.
Result<PartitionLayout> make_layout(std::uint32_t capacity_units,
                                    std::span<const std::uint32_t> extra_partition_units);

}  // namespace zrt::sim
