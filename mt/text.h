// Text from outside (file names, device addresses, drive strings) made safe to show and to
// carry in JSON.
#pragma once

#include <string>
#include <string_view>

namespace zrt::mt {

// The text with every byte that is not part of valid UTF-8, and every control character, shown
// as \xNN: a name is seen as it is, nothing reaches the terminal as a control sequence, and the
// result is always valid UTF-8.
std::string printable(std::string_view text);

}  // namespace zrt::mt
