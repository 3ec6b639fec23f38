// How a step of a zrt-mt run fails: the exit status it gives and the words that say why. Steps
// return Result<T, Failure>; Step is one that gives nothing back.
#pragma once

#include <string>

#include "transport/result.h"

namespace zrt::mt {

// As mt-st and GNU mt give them: 1 for input refused before anything was sent, 2 for an
// operation that failed.
inline constexpr int kExitDone = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kExitRequestFailed = 2;
// A run ended by a signal exits as the shell shows a process killed by it.
inline constexpr int kSignalExitBase = 128;

struct Failure {
    int exit_code = kExitRequestFailed;
    std::string message;
};

using Step = Result<Done, Failure>;

}  // namespace zrt::mt
