// One run of zrt-mt: the device chosen, opened on first need, and the commands run in order.
#pragma once

#include "mt/command.h"
#include "mt/failure.h"

namespace zrt::mt {

// Runs the commands and returns the exit status.
int run_invocation(const Invocation& invocation);

// Reports input refused before anything ran (on stderr, and as a JSON document on stdout when
// --json was asked for); returns the exit status.
int refuse_input(const BadInput& bad);

}  // namespace zrt::mt
