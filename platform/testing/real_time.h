// Test support: real time, for the few waits that are on another process or on an X server and
// its window manager, which do not run on the program's manual clock. Every such wait is bounded
// and checks what it waits for between pauses; none of them sleeps a fixed time to be safe.
#pragma once

#include <poll.h>

#include <cstdint>

#include "clock/clock.h"

namespace testing_support {

// The real performance counter now.
inline int64_t RealNow() {
    static clk::RealClock real;
    return real.Counter();
}

// Milliseconds of real time since `start` (a RealNow() reading).
inline int64_t RealMsSince(int64_t start) { return (RealNow() - start) / (clk::kCounterFrequency / 1000); }

// A short pause while another process catches up (only inside bounded loops).
inline void Breathe(int ms = 5) { ::poll(nullptr, 0, ms); }

}  // namespace testing_support
