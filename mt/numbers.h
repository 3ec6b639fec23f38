// Counts and sizes as a tape user writes them: decimal digits with an optional k, M or G
// suffix (powers of 1024, as mt-st reads them), checked strictly against a range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/result.h"

namespace zrt::mt {

struct NumberRange {
    std::int64_t min = 0;
    std::int64_t max = 0;
};

// `what` names the argument in the message ("COUNT", "BLOCK"); the message says what was
// wrong and how to write it.
Result<std::int64_t> parse_number(std::string_view text, std::string_view what, NumberRange range);

// "64 KiB", "1.00 GiB": a byte count in the largest binary unit that keeps it at least 1.
std::string human_bytes(std::uint64_t bytes);

}  // namespace zrt::mt
