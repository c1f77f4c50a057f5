// A request from outside to end the program (SIGTERM, SIGINT, SIGHUP, or the program's own way of
// asking, such as the display going away), as plain flags that code without windows reads: a long
// step between its parts, a wait on something outside the program, the account of an unattended
// run. The event loop's side (the signal handler, the pipe it writes, the handler that ends the
// program) is the window layer's (forms/form.h, EndOnRequest).
#pragma once

#include <string>

namespace forms {

// Whether such a request has come (a program that was not ready to end yet looks once it is).
// True from the moment the signal arrives, before any event loop has heard it: work that runs
// long inside one event looks between its steps and stops early, and a wait on something
// outside the program (a lock another process holds) stops waiting.
bool EndRequested();
// The signal that asked first (SIGTERM, SIGINT, SIGHUP), 0 when none has (the request came
// another way, or none came).
int EndSignal();
// "SIGTERM", "SIGINT", "SIGHUP"; "signal <n>" for another; empty for 0.
std::string SignalName(int signal);

namespace detail {

// Keeps `signal` as the one that asked first, unless one already has; true when this one is the
// first. Called from the signal handler: it only stores a number.
bool NoteEndSignal(int signal);
// The event loop has taken the request (it came by signal or another way).
void NoteEndRequested();

}  // namespace detail

}  // namespace forms
