/*
 * Builds a struct mtget from two sources: what the drive reported and what the server counted.
 * Position numbers and the residual come from the count, density and block size from the drive,
 * and the status bits from both. Nothing is kept between calls.
 */
#include "rmt/mtget.h"

#include <limits>

namespace zrt::rmt {
namespace {

// mt_gstat bits (GMT_* in <sys/mtio.h> are tests, not values).
constexpr unsigned long kStatusEof = 0x80000000UL;
constexpr unsigned long kStatusBot = 0x40000000UL;
constexpr unsigned long kStatusEot = 0x20000000UL;
constexpr unsigned long kStatusSetmark = 0x10000000UL;
constexpr unsigned long kStatusEod = 0x08000000UL;
constexpr unsigned long kStatusWriteProtected = 0x04000000UL;
constexpr unsigned long kStatusOnline = 0x01000000UL;
constexpr unsigned long kStatusDoorOpen = 0x00040000UL;

// mt_fileno and mt_blkno: -1 when not known, or when past what the field holds.
int number_of(const std::optional<std::uint64_t>& counted) {
    // The empty case is tested first because the comparison reads the value. 2147483647 still
    // passes, while 2147483648 gives -1 instead of wrapping in the cast.
    if (!counted || *counted > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return -1;
    }
    return static_cast<int>(*counted);
}

}  // namespace

struct mtget make_mtget(const DriveReport& drive, const TapeCount& count) {
    struct mtget status {};
    status.mt_type = MT_ISSCSI2;
    status.mt_resid = static_cast<long>(count.residual);
    // A block size the drive did not report becomes 0, which reads the same as variable-block
    // mode.
    const unsigned long block_size = drive.block_size.value_or(0);
    const unsigned long density = drive.density_code.value_or(0);
    // Density sits above the block size in one word: density 0x58 with 65536-byte blocks gives
    // 0x58010000.
    status.mt_dsreg = static_cast<long>(((density << MT_ST_DENSITY_SHIFT) & MT_ST_DENSITY_MASK) |
                                        (block_size & MT_ST_BLKSIZE_MASK));
    status.mt_fileno = number_of(count.files.file);
    status.mt_blkno = number_of(count.files.block);

    unsigned long flags = 0;
    // A missing cartridge outranks `loaded`; with neither set, the flags stay 0 and the counted
    // marks are not shown.
    if (drive.no_medium) {
        flags |= kStatusDoorOpen;
    } else if (drive.loaded) {
        flags |= kStatusOnline;
        if (drive.write_protected) flags |= kStatusWriteProtected;
        // The drive's own block number decides when there is one; the server's count is only the
        // fallback.
        const bool beginning = drive.logical_block
                                   ? *drive.logical_block == 0
                                   : count.files == tapeuse::FileCount::at_partition_start();
        if (beginning) flags |= kStatusBot;
        if (count.after_filemark) flags |= kStatusEof;
        if (count.after_setmark) flags |= kStatusSetmark;
        if (count.at_end_of_data) flags |= kStatusEod;
        if (count.early_warning) flags |= kStatusEot;
    }
    status.mt_gstat = static_cast<long>(flags);
    return status;
}

}  // namespace zrt::rmt
