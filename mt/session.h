// One run of zrt-mt: the device chosen, opened on first need, and the commands run in order.
#pragma once

#include <functional>
#include <memory>

#include "mt/command.h"
#include "mt/failure.h"
#include "transport/transport.h"

namespace zrt::mt {

// Puts a layer of its own between the opened device and the host (tests put a transport
// there that fails chosen commands); it takes the device's transport and returns the one used.
using TransportLayer = std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>;

// Runs the commands and returns the exit status.
int run_invocation(const Invocation& invocation, const TransportLayer& layer = {});

// Reports input refused before anything ran (on stderr, and as a JSON document on stdout when
// --json was asked for); returns the exit status.
int refuse_input(const BadInput& bad);

}  // namespace zrt::mt
