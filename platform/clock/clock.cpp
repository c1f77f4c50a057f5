/*
 * Sends every time reading, wait and scheduled callback to whichever Clock is installed, or to a
 * real clock built on first use when none is. The free functions look up Current() on every call,
 * so an Install takes effect at the very next call anywhere. RealClock counts from its own
 * construction on the steady clock and runs scheduled callbacks on a worker thread started by the
 * first Schedule. ManualClock keeps a microsecond count that moves only through Sleep, SleepUntil
 * or Advance, and runs due callbacks on the calling thread in (due time, sequence) order. DoEvents
 * forwards to a handler that is swapped under a mutex.
 */
#include "clock/clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vbrt/skipped_failure.h"

namespace clk {

namespace {
// A function-local static, so the real clock and its state are built on first use rather than at
// static initialisation.
RealClock& realClock() {
    static RealClock c;
    return c;
}
std::atomic<Clock*> g_current{nullptr};
std::mutex g_doEventsMutex;
DoEventsHandler g_doEvents;
}  // namespace

Clock& Current() {
    // The acquire load pairs with the release store in Install, so a clock installed on one thread
    // is seen fully built on another.
    Clock* c = g_current.load(std::memory_order_acquire);
    return c ? *c : realClock();
}

void Install(Clock* clock) { g_current.store(clock, std::memory_order_release); }

int64_t QueryPerformanceCounter() { return Current().Counter(); }
int64_t QueryPerformanceFrequency() { return kCounterFrequency; }

int32_t ElapsedMsSince(int64_t startCounter) {
    int64_t d = Current().Counter() - startCounter;
    // A start counter ahead of the current one (for example, one read from another clock) gives 0
    // rather than a negative count.
    if (d < 0) d = 0;
    // With 10,000 ticks per millisecond, a difference of 25,000 ticks gives 2; the part below a
    // millisecond is dropped.
    int64_t ms = d / (kCounterFrequency / 1000);
    return ms > INT32_MAX ? INT32_MAX : int32_t(ms);
}

float ElapsedMsFloat(int64_t startCounter) {
    int64_t d = Current().Counter() - startCounter;
    if (d < 0) d = 0;
    // For example, 15,000 ticks give 1.5 ms.
    return float(double(d) * 1000.0 / double(kCounterFrequency));
}

int64_t TickCountMs() { return Current().Counter() / (kCounterFrequency / 1000); }
void Sleep(uint32_t ms) { Current().Sleep(ms); }
void SleepUntil(int64_t counter) { Current().SleepUntil(counter); }
std::chrono::system_clock::time_point WallNow() { return Current().WallNow(); }

int64_t SignalSafeRealMs() {
    // clock_gettime is on the list of calls a signal handler may make.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The handler is copied under the lock and called outside it, so a handler may call
// SetDoEventsHandler or DoEvents without a deadlock on the non-recursive mutex.
void DoEvents() {
    DoEventsHandler h;
    {
        std::lock_guard<std::mutex> lock(g_doEventsMutex);
        h = g_doEvents;
    }
    if (h) h();
}

DoEventsHandler SetDoEventsHandler(DoEventsHandler handler) {
    std::lock_guard<std::mutex> lock(g_doEventsMutex);
    // After the swap the parameter holds the previous handler, which is what gets returned.
    std::swap(g_doEvents, handler);
    return handler;
}

// ---------------------------------------------------------------- real clock

struct RealClock::Impl {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::mutex m;
    std::condition_variable cv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due;
    std::thread worker;
    bool stop = false;

    void run() {
        std::unique_lock<std::mutex> lock(m);
        while (!stop) {
            if (due.empty()) {
                // With nothing due there is no deadline; only Schedule or the destructor wakes the
                // thread.
                cv.wait(lock);
                continue;
            }
            auto first = due.begin();
            // Schedule can wake the wait early with an earlier entry, so the front of the map is
            // read again below and is run only if it is already due.
            if (cv.wait_until(lock, first->first) == std::cv_status::timeout ||
                std::chrono::steady_clock::now() >= due.begin()->first) {
                if (due.empty()) continue;
                auto it = due.begin();
                if (std::chrono::steady_clock::now() < it->first) continue;
                auto fn = std::move(it->second);
                due.erase(it);
                // The lock is released so a callback can call Schedule, which takes the same
                // mutex.
                lock.unlock();
                // The worker thread has nobody to hand a failure to: a callback that throws
                // must not end the process or stop the callbacks due after it.
                vb::IgnoreFailure([&] { fn(); });
                lock.lock();
            }
        }
    }
};

RealClock::RealClock() : impl_(std::make_unique<Impl>()) {}

RealClock::~RealClock() {
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        // stop is set under the lock so the worker cannot miss it between its check and its wait;
        // the join finishes before impl_ is destroyed.
        impl_->stop = true;
    }
    impl_->cv.notify_all();
    if (impl_->worker.joinable()) impl_->worker.join();
}

int64_t RealClock::Counter() {
    auto d = std::chrono::steady_clock::now() - impl_->start;
    // Nanoseconds divided by 100 give ticks of kCounterFrequency (100 ns each).
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

namespace {
// The kernel's default timer slack (50 us per sleep) would add up where a short pause paces a
// long run of steps, such as a download's blocks.
void preciseTimers() {
    // Timer slack is a per-thread setting, so each thread makes the call once, on its first sleep.
    // If the call fails, the default slack stays in place.
    thread_local const bool precise = ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)precise;
}
}  // namespace

void RealClock::Sleep(uint32_t ms) {
    preciseTimers();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void RealClock::SleepUntil(int64_t counter) {
    // Even with no slack a sleeper wakes some tens of microseconds late, up to two tenths of a
    // millisecond in a virtual machine; the sleep stops that much short and the rest is waited
    // out on the CPU.
    constexpr auto kSpin = std::chrono::microseconds(300);
    preciseTimers();
    // Each tick is 100 ns, so a counter of 10,000 falls 1 ms after start.
    const auto end = impl_->start + std::chrono::nanoseconds(counter * 100);
    // Only a wait longer than 300 µs sleeps; the rest is spent in the busy loop.
    if (end - std::chrono::steady_clock::now() > kSpin) std::this_thread::sleep_until(end - kSpin);
    while (std::chrono::steady_clock::now() < end) {
    }
}

std::chrono::system_clock::time_point RealClock::WallNow() { return std::chrono::system_clock::now(); }

void RealClock::Schedule(uint32_t delayMs, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // The worker thread is started lazily, under the same lock that guards due.
    if (!impl_->worker.joinable()) impl_->worker = std::thread([this] { impl_->run(); });
    impl_->due.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs), std::move(fn));
    impl_->cv.notify_all();
}

// -------------------------------------------------------------- manual clock

struct ManualClock::Impl {
    mutable std::mutex m;
    int64_t nowUs = 0;
    uint64_t nextSeq = 0;
    std::chrono::system_clock::time_point wallStart;
    // (due time, sequence) keeps callbacks of one due time in the order they were scheduled.
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> due;
};

ManualClock::ManualClock()
    : ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(1767614400))) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point wallStart) : impl_(std::make_unique<Impl>()) {
    impl_->wallStart = wallStart;
}

ManualClock::~ManualClock() = default;

int64_t ManualClock::Counter() {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Each microsecond is 10 ticks.
    return impl_->nowUs * (kCounterFrequency / 1'000'000);
}

int64_t ManualClock::NowMicros() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->nowUs;
}

size_t ManualClock::PendingCallbacks() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->due.size();
}

void ManualClock::Sleep(uint32_t ms) { Advance(ms); }

void ManualClock::SleepUntil(int64_t counter) {
    constexpr int64_t kTicksPerUs = kCounterFrequency / 1'000'000;
    // The counter is rounded up to whole microseconds so the pause never ends early: 15 ticks give
    // 2 µs.
    const int64_t us = (counter + kTicksPerUs - 1) / kTicksPerUs - NowMicros();
    if (us > 0) AdvanceMicros(us);
}

std::chrono::system_clock::time_point ManualClock::WallNow() {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->wallStart + std::chrono::microseconds(impl_->nowUs);
}

void ManualClock::Schedule(uint32_t delayMs, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // nextSeq breaks ties, so callbacks with one due time run in the order they were scheduled.
    impl_->due.emplace(std::make_pair(impl_->nowUs + int64_t(delayMs) * 1000, impl_->nextSeq++), std::move(fn));
}

void ManualClock::AdvanceMicros(int64_t us) {
    int64_t target;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        // A negative advance counts as 0. The target is fixed before any callback runs, and a
        // callback that sleeps past it is not moved back (see below).
        target = impl_->nowUs + (us > 0 ? us : 0);
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(impl_->m);
            auto it = impl_->due.begin();
            if (it == impl_->due.end() || it->first.first > target) {
                if (impl_->nowUs < target) impl_->nowUs = target;
                return;
            }
            // Time is set to the callback's due time but never moved backward.
            if (impl_->nowUs < it->first.first) impl_->nowUs = it->first.first;
            fn = std::move(it->second);
            impl_->due.erase(it);
        }
        // The callback runs without the lock, so it can schedule, sleep or read the clock.
        fn();
    }
}

}  // namespace clk
