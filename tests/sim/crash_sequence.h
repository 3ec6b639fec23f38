// The sequence of objects the crash writer records, the same in the writer and the checker:
// object i is a filemark every tenth place, otherwise a data block whose length and contents
// follow from i.
#pragma once

#include <cstdint>

namespace zrt::sim::test {

inline constexpr std::uint64_t kCrashFilemarkEvery = 10;
inline constexpr std::uint32_t kCrashMaximumBlock = 65'536;

inline bool crash_object_is_filemark(std::uint64_t i) {
    return i % kCrashFilemarkEvery == kCrashFilemarkEvery - 1;
}

inline std::uint32_t crash_block_length(std::uint64_t i) {
    return static_cast<std::uint32_t>(1 + (i * 2654435761u) % kCrashMaximumBlock);
}

}  // namespace zrt::sim::test
