/*
 * Keeps repeating timers in a list keyed by id and runs them on the thread that drives the
 * service. Both services pass their calls to the list and differ in where the time comes from: a
 * counter moved by hand or a clock. NextDue says how far to go, then RunDue runs what is due
 * there. Each timer is re-armed before its callback runs, so the callback finds the list in order
 * and may change it.
 */
#include "launcher/core/timer_service.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qv {

std::uint32_t TimerList::Add(std::uint64_t nowMs, std::uint32_t periodMs, TimerService::Callback callback) {
    // RunDue divides by the period, so it must not be 0.
    const std::uint32_t period = std::max<std::uint32_t>(periodMs, 1);
    while (m_nextId == 0 || m_timers.count(m_nextId) != 0) ++m_nextId;
    const std::uint32_t id = m_nextId++;
    m_timers.emplace(id, Entry{period, nowMs + period, std::make_shared<TimerService::Callback>(std::move(callback))});
    return id;
}

bool TimerList::Remove(std::uint32_t id) { return m_timers.erase(id) != 0; }

bool TimerList::NextDue(std::uint64_t& dueMs) const {
    if (m_timers.empty()) return false;
    dueMs = UINT64_MAX;
    for (const auto& [id, entry] : m_timers) dueMs = std::min(dueMs, entry.due);
    return true;
}

std::size_t TimerList::RunDue(std::uint64_t nowMs) {
    // Collect first: callbacks may add or remove timers while we walk.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> due;
    for (const auto& [id, entry] : m_timers) {
        if (entry.due <= nowMs) due.emplace_back(entry.due, id);
    }
    std::sort(due.begin(), due.end());
    std::size_t ran = 0;
    for (const auto& [when, id] : due) {
        auto it = m_timers.find(id);
        if (it == m_timers.end()) continue;  // killed by an earlier callback
        Entry& entry = it->second;
        // Late timers run once, not once per missed period: with period 100, due 100 and now 350,
        // missed is 2 and the next due time is 400.
        const std::uint64_t missed = (nowMs - entry.due) / entry.period;
        entry.due += (missed + 1) * entry.period;
        const auto callback = entry.callback;  // keeps the function alive if it kills itself
        (*callback)();
        ++ran;
    }
    return ran;
}

std::uint32_t ManualTimerService::SetTimer(std::uint32_t periodMs, Callback callback) {
    return m_list.Add(m_now, periodMs, std::move(callback));
}

bool ManualTimerService::KillTimer(std::uint32_t id) { return m_list.Remove(id); }

void ManualTimerService::Advance(std::uint64_t ms) {
    const std::uint64_t end = m_now + ms;
    std::uint64_t due = 0;
    while (m_list.NextDue(due) && due <= end) {
        m_now = std::max(m_now, due);
        m_list.RunDue(m_now);
    }
    m_now = end;
}

bool ManualTimerService::AdvanceUntil(const std::function<bool()>& pred, std::uint64_t maxMs) {
    const std::uint64_t end = m_now + maxMs;
    std::uint64_t due = 0;
    while (!pred()) {
        if (!m_list.NextDue(due) || due > end) {
            // Nothing more falls due in time, so the rest passes at once and pred gets a last
            // look.
            m_now = end;
            return pred();
        }
        m_now = std::max(m_now, due);
        m_list.RunDue(m_now);
    }
    return true;
}

std::uint32_t LoopTimerService::SetTimer(std::uint32_t periodMs, Callback callback) {
    return m_list.Add(m_clock.NowMs(), periodMs, std::move(callback));
}

bool LoopTimerService::KillTimer(std::uint32_t id) { return m_list.Remove(id); }

void LoopTimerService::Run() {
    // A Quit made before Run is forgotten here.
    m_quit = false;
    std::uint64_t due = 0;
    while (!m_quit && m_list.NextDue(due)) {
        const std::uint64_t now = m_clock.NowMs();
        if (due > now) {
            m_clock.SleepMs(due - now);
            continue;
        }
        m_list.RunDue(now);
    }
}

}  // namespace qv
