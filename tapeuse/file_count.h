// Where the tape stands within its files, as a tape device counts it for mt: the file number
// and the block within the file. The drive reports logical blocks only, so both are known from
// the beginning of a partition on, carried forward by each move whose end is known, and lost
// by one whose end is not.
#pragma once

#include <cstdint>
#include <optional>

namespace zrt::tapeuse {

struct FileCount {
    std::optional<std::uint64_t> file;
    std::optional<std::uint64_t> block;

    static FileCount at_partition_start() { return {0, 0}; }

    // Forward over `marks` filemarks: at the start of a later file.
    void past_filemarks(std::uint64_t marks);
    // Back over `marks` filemarks: at the end of an earlier file, whose length is not counted.
    void back_over_filemarks(std::uint64_t marks);
    void past_blocks(std::uint64_t blocks);
    // Back over more blocks than were counted in this file: where in it is not known.
    void back_over_blocks(std::uint64_t blocks);
    void lose() { *this = {}; }

    bool operator==(const FileCount&) const = default;
};

}  // namespace zrt::tapeuse
