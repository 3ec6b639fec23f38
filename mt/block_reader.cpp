#include "mt/block_reader.h"

#include <algorithm>

namespace zrt::mt {

bool give_back(TapeDevice& device, std::uint64_t blocks, StopReason passed) {
    if (blocks == 0) return true;
    const auto space_back = [&](ULONG method, std::uint64_t count) {
        TAPE_SET_POSITION back{};
        back.Method = method;
        back.Offset.QuadPart = -static_cast<LONGLONG>(count);
        return device.set_position(back) == TAPE_STATUS_SUCCESS;
    };
    // Spacing back over blocks stops at a mark: the one passed is spaced over first.
    const bool before_mark = passed == StopReason::Filemark  ? space_back(TAPE_SPACE_FILEMARKS, 1)
                             : passed == StopReason::Setmark ? space_back(TAPE_SPACE_SETMARKS, 1)
                                                             : true;
    return before_mark && space_back(TAPE_SPACE_RELATIVE_BLOCKS, blocks);
}

BlockReader::BlockReader(TapeDevice& device, std::uint32_t fixed_block_size,
                         std::size_t fixed_chunk_bytes, VariableBuffer variable)
    : device_(device),
      fixed_block_size_(fixed_block_size),
      variable_{std::max<std::uint32_t>(variable.initial, 1),
                std::max({variable.limit, variable.initial, std::uint32_t{1}})},
      size_(fixed_block_size != 0 ? fixed_chunk_bytes : variable_.initial) {
    buffer_.resize(size_);
}

IoResult BlockReader::read_into(std::size_t size) {
    if (buffer_.size() < size) buffer_.resize(size);
    return device_.read(std::span(buffer_).first(size), fixed_block_size_);
}

BlockRead BlockReader::next() {
    IoResult io = read_into(size_);
    if (fixed_block_size_ != 0) return {io, std::span(buffer_).first(io.bytes)};

    // The drive passed a block that did not reach the host whole: longer than the buffer, or
    // cut by the target. Its length is known, so it is read again with a buffer of that size.
    const bool refit =
        io.reason == StopReason::Error && io.block_length && *io.block_length <= variable_.limit &&
        (*io.block_length > size_ || device_.last_host_fault() == HostFault::TransferCut);
    if (refit) {
        const std::uint32_t length = *io.block_length;
        if (!give_back(1)) {
            // The tape stays past a block that was not read: the read ends here, as it did.
            return {io, std::span(buffer_).first(io.bytes)};
        }
        io = read_into(length);
    }
    if (io.reason == StopReason::None || io.reason == StopReason::ShortBlock) {
        // The next block is most likely as long as this one (the last of a file is shorter).
        size_ = std::clamp<std::size_t>(io.bytes, variable_.initial, variable_.limit);
    }
    return {io, std::span(buffer_).first(io.bytes)};
}

}  // namespace zrt::mt
