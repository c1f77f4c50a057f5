// A request to end the program from outside: a signal (SIGTERM, SIGINT, SIGHUP) or the display
// going away. What a signal handler may touch lives here, apart from the window system: the
// request itself, and the watch that ends a program that makes no progress at all after it.
//
// An ending never cuts a device operation: the program takes the request at the first point its
// own code allows (between the steps of a run or a batch, after a download) and ends its normal
// way. Only a program that makes no progress at all (no step done and no answer from the device)
// for longer than the protocol's longest wait is ended by force, and even then the account it
// keeps (an unattended run's status file) gets a last line that says so.
#pragma once

#include <cstdint>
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

// Whether the display went away under the program (its X server ended). That too is a request
// to end, taken like a signal's.
bool DisplayClosed();
// What asked first, as a run's account names it: the signal's name, or "the display closing";
// empty while nothing has.
std::string EndCause();

// The longest the device protocol lets an answer take (the end of a download): a program that
// makes no progress for longer than this after a request to end is ended by force.
inline constexpr int kEndWatchSeconds = 70;

// Progress of the program: a step of its run done, an answer of the device taken. Cheap and safe
// from any thread; it re-arms the watch that runs once an end has been requested.
void NoteProgress();

// The account a forced end leaves: a line written to `fd` (an unattended run's status file, whose
// lines are "H:MM:SS.mmm, <prefix><text>\r\n") by the handler that ends the program. `runTimeMs`
// is the run's time now, from which the handler counts on. fd < 0 withdraws the account (the
// file is closed, or its last line is written).
void SetForcedEndAccount(int fd, int64_t runTimeMs, const std::string& prefix);

namespace detail {

// Notes the first cause; called from a signal handler (async-signal-safe) or on the
// user-interface thread. True when it was the first request.
bool RecordEndSignal(int signal);
bool RecordDisplayClosed();
// Starts the watch (setitimer, SIGALRM) at the first request; the handler is installed by
// InstallEndWatch. Async-signal-safe.
void ArmEndWatch();
void InstallEndWatch();
// The length of the watch's tick (kEndWatchSeconds by default): the program is ended at a tick
// when it made no progress since the one before (or since the request). Tests shorten it.
void SetEndWatchTickMs(int ms);

}  // namespace detail

}  // namespace forms
