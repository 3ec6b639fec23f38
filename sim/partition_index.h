// The in-memory index of one partition of a cartridge: where each logical object (data block,
// filemark or setmark) lies in the image, and the sorted positions of the marks, so that
// locating and spacing cost O(log n) in the number of objects and never walk over blocks.
// An object whose entry in the image is damaged keeps its position, so that what follows it
// keeps its own; what it was is not known.
#pragma once

#include <cstdint>
#include <vector>

namespace zrt::sim {

enum class ObjectKind : std::uint8_t { Data = 1, Filemark = 2, Setmark = 3, Damaged = 5 };

// Where a space operation ended and why.
enum class SpaceStop : std::uint8_t {
    None,                  // the whole count was spaced
    Filemark,              // stopped by a filemark
    Setmark,               // stopped by a setmark (only while setmarks are reported)
    EndOfData,
    BeginningOfPartition,
    Damaged,               // stopped by a damaged object: forwards past it, backwards before it
};

struct SpaceOutcome {
    std::uint64_t position = 0;
    SpaceStop stop = SpaceStop::None;
    // The requested count minus the count actually spaced; negative when spacing backwards.
    std::int64_t residue = 0;
};

class PartitionIndex {
public:
    // The position of end of data: the number of objects recorded.
    std::uint64_t end_of_data() const { return kinds_.size(); }
    // Bytes of the data blocks recorded before `position`.
    std::uint64_t data_bytes_before(std::uint64_t position) const;
    std::uint64_t data_bytes() const { return data_bytes_before(end_of_data()); }
    // Filemarks and setmarks recorded before `position`.
    std::uint64_t marks_before(std::uint64_t position) const;

    ObjectKind kind(std::uint64_t position) const { return kinds_[position]; }
    std::uint64_t image_offset(std::uint64_t position) const { return offsets_[position]; }
    std::uint32_t length(std::uint64_t position) const;

    // Forgets every object from `position` on: a write there makes it the new end of data.
    void truncate(std::uint64_t position);
    void append(ObjectKind kind, std::uint64_t image_offset, std::uint32_t length);

    // Damaged objects recorded before `position`.
    std::uint64_t damaged_before(std::uint64_t position) const;
    std::uint64_t damaged_count() const { return damaged_.size(); }
    const std::vector<std::uint64_t>& damaged_positions() const { return damaged_; }
    // The first damaged object at or after `position`, or end_of_data().
    std::uint64_t next_damaged(std::uint64_t position) const;

    // Space over `count` data blocks (negative: towards the beginning). Filemarks and damaged
    // objects always stop the movement, setmarks only when `report_setmarks`; unreported
    // setmarks are passed over without being counted.
    SpaceOutcome space_blocks(std::uint64_t from, std::int64_t count, bool report_setmarks) const;
    // Space over `count` filemarks; reported setmarks and damaged objects stop the movement.
    SpaceOutcome space_filemarks(std::uint64_t from, std::int64_t count,
                                 bool report_setmarks) const;

private:
    // Setmarks at positions [first, last).
    std::uint64_t setmarks_between(std::uint64_t first, std::uint64_t last) const;
    // Data blocks in [first, last), assuming no filemark and no reported setmark lies there.
    std::uint64_t blocks_between(std::uint64_t first, std::uint64_t last,
                                 bool report_setmarks) const;

    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint64_t> data_end_;  // data bytes through each object
    std::vector<ObjectKind> kinds_;
    std::vector<std::uint64_t> filemarks_;
    std::vector<std::uint64_t> setmarks_;
    std::vector<std::uint64_t> damaged_;
};

}  // namespace zrt::sim
