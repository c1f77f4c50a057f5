// The flags of a request to end: written by the signal handler and the event loop, read anywhere.
#include "forms/end_request.h"

#include <signal.h>

namespace forms {

namespace {

// Set by the event loop once it has taken a request.
bool g_endRequested = false;
// Set by the signal handler itself: work that runs long inside one event (a key batch in a
// timer's tick) learns of the request between its steps, before any loop has run again.
// The number of the first signal that asked (0 while none has).
volatile sig_atomic_t g_endSignalled = 0;

}  // namespace

bool EndRequested() { return g_endRequested || g_endSignalled != 0; }

int EndSignal() { return g_endSignalled; }

std::string SignalName(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return signal > 0 ? "signal " + std::to_string(signal) : std::string();
    }
}

namespace detail {

bool NoteEndSignal(int signal) {
    if (g_endSignalled != 0) return false;
    g_endSignalled = signal;
    return true;
}

void NoteEndRequested() { g_endRequested = true; }

}  // namespace detail

}  // namespace forms
