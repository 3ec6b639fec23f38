// What an emulated drive found damaged in its cartridge image: the image records it as it opens
// and reads, the drive reports it, and the tools show it; one type all the way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zrt {

// A damaged object of a cartridge: a block or mark whose record in the image failed its check.
struct DamagedObject {
    std::uint8_t partition = 0;
    std::uint64_t position = 0;  // logical object number in the partition
};

struct ImageHealth {
    bool header_copy_used = false;       // the header is damaged: its copy served
    std::array<bool, 2> slot_damaged{};  // state slots A and B (the other one served)
    bool cut_short = false;              // the image ends before what it had made durable
    bool state_disagrees = false;        // the state slot and the records do not agree
    bool index_damaged = false;          // index entries did not verify: the records served
    // The header and its copy are damaged: the format was taken from the records, the capacity
    // is not known. The image is then read-only.
    bool header_lost = false;
    // Both state slots are damaged: the partitioning was taken from the records, and nothing is
    // known to have been made durable. The image is then read-only.
    bool state_lost = false;
    std::uint64_t durable_end = 0;  // bytes of the image made durable
    std::uint64_t file_size = 0;
    std::uint64_t damaged_stretches = 0;  // stretches of bytes holding no valid record
    std::uint64_t damaged_bytes = 0;
    // One per partition: its damaged objects, with the data blocks that a read (in this run or
    // an earlier one) found failing their checks.
    std::vector<std::uint64_t> damaged_objects;
    // The first damaged objects, in order, up to kListedDamagedObjects of each partition.
    std::vector<DamagedObject> listed;
    // The partitions whose end of data is not known: objects may have followed the last one
    // known.
    std::vector<std::uint8_t> ends_unknown;

    static constexpr std::size_t kListedDamagedObjects = 100;

    void add_stretch(std::uint64_t bytes) {
        ++damaged_stretches;
        damaged_bytes += bytes;
    }
    // Any data of the cartridge is affected: writing over or after it is refused.
    bool data_damaged() const {
        for (const std::uint64_t count : damaged_objects) {
            if (count > 0) return true;
        }
        return !ends_unknown.empty();
    }
    bool any() const {
        return data_damaged() || header_copy_used || slot_damaged[0] || slot_damaged[1] ||
               cut_short || state_disagrees || index_damaged || damaged_stretches > 0 ||
               header_lost || state_lost;
    }
};

}  // namespace zrt
