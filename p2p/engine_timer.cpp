/*
 * Keeps an absolute due time that Start sets, Wait sleeps towards and then moves on by whole
 * periods, so time spent between waits does not shift later expiries.
 */
#include "p2p/engine_timer.h"

#include <new>

namespace qv {

std::unique_ptr<EngineTimer> EngineTimer::Create(Clock& clock) {
    std::unique_ptr<EngineTimer> timer(new (std::nothrow) EngineTimer(clock));
    if (!timer || timer->Start() != 0) {
        return nullptr;
    }
    return timer;
}

int EngineTimer::Start() {
    if (m_started) {
        return -1;
    }
    m_dueMs = m_clock.NowMs() + kPeriodMs;
    m_started = true;
    return 0;
}

int EngineTimer::Wait() {
    if (!m_started) {
        return -1;
    }
    uint64_t now = m_clock.NowMs();
    if (now < m_dueMs) {
        m_clock.SleepMs(m_dueMs - now);
        now = m_clock.NowMs();
    }
    // One signal for however many periods passed; the next one stays on the grid.
    uint64_t periods = (now - m_dueMs) / kPeriodMs + 1;
    // Due at 1000 with now at 1260 gives 260 / 125 + 1 = 3 periods, so the next expiry is 1375,
    // past now.
    m_dueMs += periods * kPeriodMs;
    return 0;
}

int EngineTimer::Close() {
    if (!m_started) {
        return -1;
    }
    // The old due time may stay, as a later Start sets a new one.
    m_started = false;
    return 0;
}

}  // namespace qv
