// The image's log read whole: the partitions' indexes rebuilt from its entries, every entry
// header verified, and what is damaged found on the way.
//
// An entry that fails is damage at its place: the scan resynchronises on the next entry whose
// header verifies at its own offset (a header inside a payload does not), and the entry
// numbers tell how many entries were lost, so that the objects they held become damaged
// objects at their positions and what follows keeps its own. The durable end is a promise: an
// image shorter than it, or whose entries up to it do not all verify, is damaged there.
// Entries past it (written after the last sync) are checked in full; a torn tail (no valid
// entry after it) is left to be cut when the drive next writes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "sim/image_file.h"
#include "sim/partition_index.h"
#include "transport/result.h"

namespace zrt::sim {


// What the current state slot promises: the log's length, its entry count and each partition's
// end of data at the last sync.
struct DurableEnd {
    std::uint64_t log_end = 0;
    std::uint64_t entries = 0;
    std::array<std::uint64_t, kMaximumPartitions> end_of_data{};
};

// The log a scan reads, and what the image knows of it beforehand.
struct LogSource {
    int fd = -1;
    const std::filesystem::path& path;  // for messages
    std::uint64_t file_size = 0;
    std::uint32_t epoch = 0;
    std::uint8_t partitions = 1;
    DurableEnd durable;
    std::uint32_t version = 3;
    std::uint32_t generation = 0;  // format 5: the slot's
};

// What the scan builds on: the partitions' indexes, whose ends of data are not known, and what
// is found damaged. With `adopt_chunks`, a chunk entry that holds exactly the records the scan
// has built of its chunk is taken as the image's keeping of it (which an index checks again
// whenever it reads it back), so that its records can leave memory.
struct LogContents {
    std::array<PartitionIndex, kMaximumPartitions>& indexes;
    std::array<bool, kMaximumPartitions>& end_unknown;
    ImageHealth& damage;
    bool adopt_chunks = false;
};

// Where the scan left the log: where the next entry goes and its number.
struct ScanEnd {
    std::uint64_t log_end = 0;
    std::uint64_t next_entry = 0;
    // Format 5: record slots past the durable end, after the last record taken, in its
    // group's record pages: records of a torn tail, which the next write clears before the
    // log goes on (else they would lie before the next durable end, unchecked).
    std::uint64_t stale_from = 0;
    std::uint64_t stale_to = 0;
};

// Scans the log of the current format from `from_offset`, whose entry numbers start at
// `from_entry`, onto the indexes as they are.
Result<ScanEnd> scan_log(const LogSource& in, std::uint64_t from_offset, std::uint64_t from_entry,
                         LogContents& known);
// The same for a log of groups (format 5), from the group at `from_offset`: each record page
// read whole, a record that does not verify lost alone, the resynchronisation after damage
// made on page boundaries only; past the durable end only records of the slot's generation.
Result<ScanEnd> scan_grouped_log(const LogSource& in, std::uint64_t from_offset,
                                 std::uint64_t from_entry, LogContents& known);
// Scans the whole log of a first-format image, whose entries are unnumbered and each checked
// whole; its entries get no numbers (the next is 0).
Result<ScanEnd> scan_first_format_log(const LogSource& in, LogContents& known);

// The format and epoch of the first entry of the log that verifies (of a first-format entry,
// with its payload); what an image whose header or state slots are lost is taken to be.
struct FirstEntry {
    std::uint32_t version = 0;
    std::uint32_t epoch = 0;
};
// The first entry of `version`'s format, or of either when none is known; Found::Nothing when
// the log holds none.
Found first_entry(int fd, std::uint64_t file_size, std::optional<std::uint32_t> version,
                  FirstEntry& first);

}  // namespace zrt::sim
