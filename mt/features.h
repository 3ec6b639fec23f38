// Names of the tape drive feature flags of both feature words, for status and drvparams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zrt::mt {

// The names of the flags set in the low word, then those of the high word (the high word
// holds each flag's own bit, without the marker bit). A set bit without a name shows as
// "low:0x..." or "high:0x...".
std::vector<std::string> feature_names(std::uint32_t low, std::uint32_t high);

}  // namespace zrt::mt
