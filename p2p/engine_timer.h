// The engine's pace: a periodic 125 ms timer the engine thread waits on between two ticks.
//
// Like a periodic auto-reset timer, expiries do not queue up: a tick that overran one or
// more periods is followed at once by one more tick, and the timer then keeps its original
// 125 ms grid. Time comes from the Clock seam, so tests step the engine with a ManualClock.
// Used by one thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/clock.h"

namespace qv {

class EngineTimer {
public:
    static constexpr uint64_t kPeriodMs = 125;

    explicit EngineTimer(Clock& clock = Clock::System()) : m_clock(clock) {}

    // A started timer, or null when it cannot be had.
    static std::unique_ptr<EngineTimer> Create(Clock& clock = Clock::System());
    static void Destroy(std::unique_ptr<EngineTimer> timer) { timer.reset(); }

    // First expiry one period from now. 0, or -1 when already started.
    int Start();
    // Blocks until the next expiry. 0, or -1 when not started.
    int Wait();
    // 0, or -1 when not started.
    int Close();

    bool IsStarted() const { return m_started; }

private:
    Clock& m_clock;
    bool m_started = false;
    uint64_t m_dueMs = 0;  // next expiry on the clock
};

}  // namespace qv
