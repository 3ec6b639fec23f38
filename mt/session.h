// One run of zrt-mt: the device chosen, opened on first need, and the commands run in order.
#pragma once

#include "mt/command.h"

namespace zrt::mt {

// As mt-st and GNU mt give them: 1 for input refused before anything was sent, 2 for an
// operation that failed.
inline constexpr int kExitDone = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kExitRequestFailed = 2;

// Runs the commands and returns the exit status.
int run_invocation(const Invocation& invocation);

// Reports input refused before anything ran (on stderr, and as a JSON document on stdout when
// --json was asked for); returns the exit status.
int refuse_input(const BadInput& bad);

}  // namespace zrt::mt
