/*
 * Carries a file and block number along with tape moves, dropping to unknown whichever number a
 * move leaves undetermined.
 */
#include "tapeuse/file_count.h"

namespace zrt::tapeuse {

void FileCount::past_filemarks(std::uint64_t marks) {
    if (marks == 0) return;
    if (file) *file += marks;
    block = 0;
}

void FileCount::back_over_filemarks(std::uint64_t marks) {
    if (marks == 0) return;
    // From file 1 back over 2 filemarks would go below 0, so the file becomes unknown.
    if (file && *file >= marks) {
        *file -= marks;
    } else {
        file.reset();
    }
    block.reset();
}

void FileCount::past_blocks(std::uint64_t blocks) {
    if (block) *block += blocks;
}

void FileCount::back_over_blocks(std::uint64_t blocks) {
    if (block && *block >= blocks) {
        *block -= blocks;
    } else {
        block.reset();
    }
}

}  // namespace zrt::tapeuse
