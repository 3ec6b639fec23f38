// struct mtget (this machine's layout) as a pure function of what the drive reported and of
// where the server has counted the tape to be.
#pragma once

#include <cstdint>
#include <optional>

#include <sys/mtio.h>

#include "tapeuse/file_count.h"

namespace zrt::rmt {

// What the drive answered when asked for its state; a part it did not answer is nullopt.
struct DriveReport {
    bool loaded = false;                      // TEST UNIT READY succeeded
    bool no_medium = false;                   // no cartridge in the drive
    std::optional<std::uint32_t> block_size;  // 0: variable-block mode
    std::optional<std::uint8_t> density_code;
    bool write_protected = false;
    std::optional<std::uint32_t> partition;      // counted from 0
    std::optional<std::uint64_t> logical_block;  // the drive's logical block number
};

// Where the server counted the tape to be, and what the last operation met, as a tape device
// keeps them.
struct TapeCount {
    tapeuse::FileCount files;
    bool after_filemark = false;  // the last operation passed a filemark
    bool after_setmark = false;
    bool at_end_of_data = false;
    bool early_warning = false;  // the last write met the end-of-medium warning
    std::int64_t residual = 0;   // what the last operation left undone
};

// File and block numbers are -1 where they are not known, as struct mtget gives them.
struct mtget make_mtget(const DriveReport& drive, const TapeCount& count);

}  // namespace zrt::rmt
