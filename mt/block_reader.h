// Reading blocks into a buffer that fits them.
//
// In variable-block mode a buffer larger than the block costs a CHECK CONDITION for every block,
// and the path may move the whole buffer for it: the kernel's generic driver copies all of it
// back, a target may send all of it (tgt does, and cuts a block that fills more than half of
// it). The buffer therefore follows the blocks: it starts at a likely size and, when a block
// does not fit, the tape is spaced back over that block and the block is read again with a
// buffer of its length. A block is never lost, and never returned short as if it were whole.
#pragma once

#include <cstdint>
#include <span>

#include "classhost/tape_device.h"
#include "mt/page_buffer.h"

namespace zrt::mt {

// Variable-block mode: the buffer of the first read, and the largest it may grow to (the
// drive's block limits, or what the path carries).
struct VariableBuffer {
    std::uint32_t initial = 0;
    std::uint32_t limit = 0;
};

// Spaces the tape back over `blocks` blocks read, and first over the mark the last read
// passed after them (`passed` Filemark or Setmark), so that the next read returns them again;
// false when the drive did not move back.
bool give_back(TapeDevice& device, std::uint64_t blocks, StopReason passed = StopReason::None);

struct BlockRead {
    IoResult io;
    std::span<const std::uint8_t> data;  // io.bytes bytes
};

class BlockReader {
public:
    // fixed_chunk_bytes: fixed-block mode (fixed_block_size nonzero) reads this many bytes, a
    // multiple of the block size, per command.
    BlockReader(TapeDevice& device, std::uint32_t fixed_block_size, std::size_t fixed_chunk_bytes,
                VariableBuffer variable);

    // One command's worth: one block in variable mode, up to a chunk of blocks in fixed mode.
    BlockRead next();

    // The buffer the next variable-mode read uses.
    std::size_t buffer_size() const { return size_; }

    // give_back() on this reader's drive.
    bool give_back(std::uint64_t blocks, StopReason passed = StopReason::None) {
        return mt::give_back(device_, blocks, passed);
    }

private:
    IoResult read_into(std::size_t size);

    TapeDevice& device_;
    const std::uint32_t fixed_block_size_;
    const VariableBuffer variable_;
    PageBuffer buffer_;
    std::size_t size_;
};

}  // namespace zrt::mt
