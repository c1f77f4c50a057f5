// The request to end and the watch over a program that no longer moves. Everything a signal
// handler touches here is a lock-free atomic or a buffer prepared before the handler may run.
#include "forms/end_request.h"

#include "clock/clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace forms {

namespace {

// The number of the first signal that asked (0 while none has); -1 for the display.
constexpr int kDisplayCause = -1;
std::atomic<int> g_cause{0};

// The watch: a tick every kEndWatchSeconds once an end has been requested, and whether the
// program made progress since the last one. A tick is a signal, and a signal cuts short the wait
// of a socket with a time-out, which then waits its whole time again: so the ticks come no more
// often than the longest wait the program's steps make, and every bounded wait still ends.
std::atomic<bool> g_progressed{false};
std::atomic<bool> g_watchArmed{false};
std::atomic<int> g_tickMs{kEndWatchSeconds * 1000};

// The forced end's account, prepared whole: the handler only adds the time and writes.
struct Account {
    std::atomic<int> fd{-1};
    int64_t runTimeMs = 0;
    int64_t realMsThen = 0;
    char prefix[64] = {};
};
Account g_account;

void writeAll(int fd, const char* text, size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, text, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        text += done;
        n -= size_t(done);
    }
}

// Appends `text` to `line` (bounded by `size`), from a signal handler.
void append(char* line, size_t size, size_t& at, const char* text) {
    for (size_t i = 0; text[i] && at + 1 < size; ++i) line[at++] = text[i];
    line[at] = 0;
}

// Appends `value` with at least `digits` digits.
void appendNumber(char* line, size_t size, size_t& at, int64_t value, int digits) {
    char buffer[24];
    int n = 0;
    if (value < 0) value = 0;
    do {
        buffer[n++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    while (n < digits) buffer[n++] = '0';
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = buffer[n - 1 - i];
    text[n] = 0;
    append(line, size, at, text);
}

const char* causeText(int cause) {
    switch (cause) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case kDisplayCause: return "the display closing";
    default: return "a signal";
    }
}

// No progress for the protocol's longest wait after the request: the program cannot end its way
// (its user-interface thread waits on something that never comes). It ends now, and says so on
// standard error and as the last line of the account it keeps.
void endForced() {
    const char* cause = causeText(g_cause.load());
    char why[256];
    size_t at = 0;
    append(why, sizeof why, at, "it made no progress for ");
    appendNumber(why, sizeof why, at, kEndWatchSeconds, 1);
    append(why, sizeof why, at, " seconds after the request to end (");
    append(why, sizeof why, at, cause);
    append(why, sizeof why, at, ")");

    const int fd = g_account.fd.load();
    if (fd >= 0) {
        const int64_t ms = g_account.runTimeMs + (clk::SignalSafeRealMs() - g_account.realMsThen);
        char line[512];
        size_t n = 0;
        appendNumber(line, sizeof line, n, ms / 3600000, 1);
        append(line, sizeof line, n, ":");
        appendNumber(line, sizeof line, n, ms % 3600000 / 60000, 2);
        append(line, sizeof line, n, ":");
        appendNumber(line, sizeof line, n, ms % 60000 / 1000, 2);
        append(line, sizeof line, n, ".");
        appendNumber(line, sizeof line, n, ms % 1000, 3);
        append(line, sizeof line, n, ", ");
        append(line, sizeof line, n, g_account.prefix);
        append(line, sizeof line, n, "The run was forced to end: ");
        append(line, sizeof line, n, why);
        append(line, sizeof line, n, "; what it had not done is left undone.\r\n");
        writeAll(fd, line, n);
    }
    char said[512];
    size_t n = 0;
    append(said, sizeof said, n, program_invocation_short_name);
    append(said, sizeof said, n, ": the program was forced to end: ");
    append(said, sizeof said, n, why);
    append(said, sizeof said, n, "; it ends now, with its work undone.\n");
    writeAll(2, said, n);
    ::_exit(1);
}

// No progress from one tick to the next: the program made none for a whole watch.
void watchTick(int) {
    const int saved = errno;
    if (!g_progressed.exchange(false)) endForced();
    errno = saved;
}

}  // namespace

bool EndRequested() { return g_cause.load() != 0; }

int EndSignal() {
    const int cause = g_cause.load();
    return cause > 0 ? cause : 0;
}

std::string SignalName(int signal) {
    if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) return causeText(signal);
    return signal > 0 ? "signal " + std::to_string(signal) : std::string();
}

bool DisplayClosed() { return g_cause.load() == kDisplayCause; }

std::string EndCause() {
    const int cause = g_cause.load();
    return cause == kDisplayCause ? std::string(causeText(cause)) : SignalName(cause);
}

void NoteProgress() { g_progressed.store(true, std::memory_order_relaxed); }

void SetForcedEndAccount(int fd, int64_t runTimeMs, const std::string& prefix) {
    // Withdrawn while it changes: a handler running meanwhile writes no half-made account.
    g_account.fd.store(-1);
    if (fd < 0) return;
    g_account.runTimeMs = runTimeMs;
    g_account.realMsThen = clk::SignalSafeRealMs();
    const size_t n = std::min(prefix.size(), sizeof g_account.prefix - 1);
    std::memcpy(g_account.prefix, prefix.data(), n);
    g_account.prefix[n] = 0;
    g_account.fd.store(fd);
}

namespace detail {

bool RecordEndSignal(int signal) {
    int none = 0;
    return g_cause.compare_exchange_strong(none, signal);
}

bool RecordDisplayClosed() {
    int none = 0;
    return g_cause.compare_exchange_strong(none, kDisplayCause);
}

void ArmEndWatch() {
    if (g_watchArmed.exchange(true)) return;
    g_progressed.store(false);
    const int ms = g_tickMs.load();
    itimerval tick{};
    tick.it_interval.tv_sec = ms / 1000;
    tick.it_interval.tv_usec = (ms % 1000) * 1000;
    tick.it_value = tick.it_interval;
    ::setitimer(ITIMER_REAL, &tick, nullptr);
}

void InstallEndWatch() {
    struct sigaction watch {};
    watch.sa_handler = watchTick;
    ::sigemptyset(&watch.sa_mask);
    // The ticks come while the program ends its way: the calls they interrupt go on.
    watch.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &watch, nullptr);
}

void SetEndWatchTickMs(int ms) { g_tickMs.store(ms > 0 ? ms : 1); }

}  // namespace detail

}  // namespace forms
