// The signals that end a run the way closing a tape device ends it (SIGINT, SIGTERM, SIGHUP,
// SIGPIPE): their handler only notes them, and the run stops at the next block boundary, ends
// the tape file and reports before it goes.
#pragma once

#include <string>

namespace zrt::mt {

// Installs the handler for the run and puts back what was there before when it ends. The
// handler does not restart interrupted calls, so a read of a quiet pipe returns at once. A
// signal the caller ignores (nohup, a background job) stays ignored.
class InterruptHandlers {
public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

// The first of the signals that arrived; 0 while none has.
int interrupting_signal();
// How many of them have arrived.
int interrupt_count();

// "SIGINT", "SIGTERM", ...
std::string signal_name(int signal);

// Ends the process as the signal itself would, so that its caller sees it (a shell shows
// 128 + N); _exit(128 + N) should it survive.
[[noreturn]] void end_by_signal(int signal);

}  // namespace zrt::mt
