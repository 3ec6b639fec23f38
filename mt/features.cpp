/*
 * Turns the two feature words of a tape drive into a list of names. Each word is matched against
 * its own table of flags, and bits that no table entry accounts for are listed in hex, so nothing
 * that is set goes unreported. Names follow the order of the tables, low word first.
 */
#include "mt/features.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "host/tapeclass.h"

namespace zrt::mt {
namespace {

struct Flag {
    std::uint32_t value;
    std::string_view name;
};

// The # operator takes the argument before macro expansion, so the text stays the constant's name
// while the value beside it expands.
#define ZRT_FLAG(name) \
    Flag { name, #name }

constexpr std::array kLowFlags = {
    ZRT_FLAG(TAPE_DRIVE_FIXED),           ZRT_FLAG(TAPE_DRIVE_SELECT),
    ZRT_FLAG(TAPE_DRIVE_INITIATOR),       ZRT_FLAG(TAPE_DRIVE_ERASE_SHORT),
    ZRT_FLAG(TAPE_DRIVE_ERASE_LONG),      ZRT_FLAG(TAPE_DRIVE_ERASE_BOP_ONLY),
    ZRT_FLAG(TAPE_DRIVE_ERASE_IMMEDIATE), ZRT_FLAG(TAPE_DRIVE_TAPE_CAPACITY),
    ZRT_FLAG(TAPE_DRIVE_TAPE_REMAINING),  ZRT_FLAG(TAPE_DRIVE_FIXED_BLOCK),
    ZRT_FLAG(TAPE_DRIVE_VARIABLE_BLOCK),  ZRT_FLAG(TAPE_DRIVE_WRITE_PROTECT),
    ZRT_FLAG(TAPE_DRIVE_COMPRESSION),     ZRT_FLAG(TAPE_DRIVE_REPORT_SMKS),
    ZRT_FLAG(TAPE_DRIVE_GET_LOGICAL_BLK), ZRT_FLAG(TAPE_DRIVE_EJECT_MEDIA),
};

constexpr std::array kHighFlags = {
    ZRT_FLAG(TAPE_DRIVE_LOAD_UNLOAD),      ZRT_FLAG(TAPE_DRIVE_LOCK_UNLOCK),
    ZRT_FLAG(TAPE_DRIVE_REWIND_IMMEDIATE), ZRT_FLAG(TAPE_DRIVE_SET_BLOCK_SIZE),
    ZRT_FLAG(TAPE_DRIVE_LOAD_UNLD_IMMED),  ZRT_FLAG(TAPE_DRIVE_LOCK_UNLK_IMMED),
    ZRT_FLAG(TAPE_DRIVE_SET_COMPRESSION),  ZRT_FLAG(TAPE_DRIVE_SET_REPORT_SMKS),
    ZRT_FLAG(TAPE_DRIVE_LOGICAL_BLK),      ZRT_FLAG(TAPE_DRIVE_LOG_BLK_IMMED),
    ZRT_FLAG(TAPE_DRIVE_END_OF_DATA),      ZRT_FLAG(TAPE_DRIVE_RELATIVE_BLKS),
    ZRT_FLAG(TAPE_DRIVE_FILEMARKS),        ZRT_FLAG(TAPE_DRIVE_SETMARKS),
    ZRT_FLAG(TAPE_DRIVE_REVERSE_POSITION), ZRT_FLAG(TAPE_DRIVE_WRITE_SETMARKS),
    ZRT_FLAG(TAPE_DRIVE_WRITE_FILEMARKS),  ZRT_FLAG(TAPE_DRIVE_WRITE_SHORT_FMKS),
    ZRT_FLAG(TAPE_DRIVE_WRITE_LONG_FMKS),  ZRT_FLAG(TAPE_DRIVE_WRITE_MARK_IMMED),
};

#undef ZRT_FLAG

template <std::size_t N>
void add_names(std::uint32_t word, const std::array<Flag, N>& flags, std::uint32_t marker,
               std::string_view word_name, std::vector<std::string>& names) {
    std::uint32_t named = 0;
    for (const Flag& flag : flags) {
        // Table values may carry a marker that the word lacks. With a marker of 0x80000000, a flag
        // of 0x80000001 is tested as 0x1.
        const std::uint32_t own_bits = flag.value & ~marker;
        if ((word & own_bits) == own_bits) {
            names.emplace_back(flag.name);
            named |= own_bits;
        }
    }
    // Lists the bits left over, lowest first; the unsigned shift drops the top bit and leaves 0,
    // which ends the loop. A marker bit set in the word counts as left over, because own_bits
    // never includes it.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((word & bit) != 0 && (named & bit) == 0) {
            std::array<char, 24> text{};
            std::snprintf(text.data(), text.size(), "%.*s:0x%08x",
                          static_cast<int>(word_name.size()), word_name.data(), bit);
            names.emplace_back(text.data());
        }
    }
}

}  // namespace

std::vector<std::string> feature_names(std::uint32_t low, std::uint32_t high) {
    std::vector<std::string> names;
    // A marker of 0 leaves the low flags whole.
    add_names(low, kLowFlags, 0, "low", names);
    add_names(high, kHighFlags, TAPE_DRIVE_HIGH_FEATURES, "high", names);
    return names;
}

}  // namespace zrt::mt
