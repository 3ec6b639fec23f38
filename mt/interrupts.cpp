/*
 * Records the arrival of the ending signals in two counters that the run polls, so that it can
 * stop in good order. The constructor saves the earlier dispositions and the destructor restores
 * them. Once the run has cleaned up, end_by_signal can finish the process with the signal's
 * default action.
 */
#include "mt/interrupts.h"

#include <array>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace zrt::mt {
namespace {

constexpr std::array kInterrupts = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSignalExitBase = 128;

// Written by the handler only; a signal handler can touch nothing else.
volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t signal_count = 0;

// Shared by every InterruptHandlers, so only one may live at a time: a second would save
// note_signal over the caller's own dispositions.
std::array<struct sigaction, kInterrupts.size()> previous{};

extern "C" void note_signal(int signal) {
    // No signal has the number 0, so 0 can stand for none; later signals raise only the count.
    if (first_signal == 0) first_signal = signal;
    signal_count = signal_count + 1;
}

}  // namespace

InterruptHandlers::InterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (std::size_t i = 0; i < kInterrupts.size(); ++i) {
        ::sigaction(kInterrupts[i], nullptr, &previous[i]);
        // A signal ignored by the caller (nohup, a background job) stays ignored.
        if (previous[i].sa_handler == SIG_IGN) continue;
        ::sigaction(kInterrupts[i], &action, nullptr);
    }
}

InterruptHandlers::~InterruptHandlers() {
    for (std::size_t i = 0; i < kInterrupts.size(); ++i) {
        ::sigaction(kInterrupts[i], &previous[i], nullptr);
    }
}

int interrupting_signal() { return first_signal; }
int interrupt_count() { return signal_count; }

std::string signal_name(int signal) {
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGPIPE:
        return "SIGPIPE";
    default:
        break;
    }
    return "signal " + std::to_string(signal);
}

// The default action must be back and the signal unblocked before it is raised, or it would be
// handled or left pending. For SIGINT, number 2, the fallback status is 130.
void end_by_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal);
    ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    ::raise(signal);
    ::_exit(kSignalExitBase + signal);
}

}  // namespace zrt::mt
