// The widths of the command fields that carry zrt-mt's numbers: a value beyond them is bad
// input, refused before anything is sent.
#pragma once

#include <cstdint>

namespace zrt::mt {

// SPACE(6) carries a 24-bit two's complement count.
inline constexpr std::int64_t kMaxSpaceCount = 0x7FFFFF;
// WRITE FILEMARKS(6) carries a 24-bit count.
inline constexpr std::int64_t kMaxMarkCount = 0xFFFFFF;
// LOCATE(10) carries a 32-bit block address and an 8-bit partition number.
inline constexpr std::int64_t kMaxBlockAddress = 0xFFFFFFFF;
inline constexpr std::int64_t kMaxPartition = 0xFF;
// The block descriptor carries a 24-bit block length.
inline constexpr std::int64_t kMaxBlockSize = 0xFFFFFF;
// The Medium Partition page carries a 16-bit partition size.
inline constexpr std::int64_t kMaxPartitionSize = 0xFFFF;

}  // namespace zrt::mt
