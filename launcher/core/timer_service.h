// Numbered timers for the launcher core, which runs on one thread (the user-interface
// thread) and is driven only by calls from the user interface and by timer callbacks.
//
// The program gives the core a timer service backed by its main loop; tests use
// ManualTimerService, whose time moves only by Advance; `qvlcore` uses LoopTimerService, a
// plain loop on the calling thread. A callback always runs on the thread that drives the
// service, never inside SetTimer or KillTimer, and may set and kill timers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/clock.h"

namespace qv {

class TimerService {
public:
    using Callback = std::function<void()>;
    virtual ~TimerService() = default;
    // A repeating timer: the callback runs every periodMs (at least 1) until killed. The id
    // is never 0 and never reused while the timer lives.
    virtual std::uint32_t SetTimer(std::uint32_t periodMs, Callback callback) = 0;
    // Ends the timer; false for an unknown id. A timer killed from inside a callback does not
    // run again, not even later in the same Advance or loop turn.
    virtual bool KillTimer(std::uint32_t id) = 0;
    virtual std::size_t ActiveTimers() const = 0;
};

// The ordered timer list both services below share: due times on a millisecond axis.
class TimerList {
public:
    std::uint32_t Add(std::uint64_t nowMs, std::uint32_t periodMs, TimerService::Callback callback);
    bool Remove(std::uint32_t id);
    std::size_t Size() const { return m_timers.size(); }
    // The earliest due time; false when no timer is set.
    bool NextDue(std::uint64_t& dueMs) const;
    // Runs every timer due at or before nowMs once (earliest first, ties by id) and re-arms
    // it one period after its due time (skipping periods already missed). Returns the number
    // of callbacks run.
    std::size_t RunDue(std::uint64_t nowMs);

private:
    struct Entry {
        std::uint32_t period;
        std::uint64_t due;
        std::shared_ptr<TimerService::Callback> callback;
    };
    std::map<std::uint32_t, Entry> m_timers;
    std::uint32_t m_nextId = 1;
};

// Time moves only by Advance; due timers run inside Advance, in due order.
class ManualTimerService final : public TimerService {
public:
    std::uint32_t SetTimer(std::uint32_t periodMs, Callback callback) override;
    bool KillTimer(std::uint32_t id) override;
    std::size_t ActiveTimers() const override { return m_list.Size(); }

    // Moves time forward by ms, running each timer as often as it falls due on the way.
    void Advance(std::uint64_t ms);
    // Advances in steps to the next due time until pred() holds or maxMs have passed; true
    // when pred() held. The usual way for a test to run the machine until something happens.
    bool AdvanceUntil(const std::function<bool()>& pred, std::uint64_t maxMs);
    std::uint64_t NowMs() const { return m_now; }

private:
    TimerList m_list;
    std::uint64_t m_now = 0;
};

// Runs timers on the calling thread in real time until Quit is called (from a callback) or no
// timer is left.
class LoopTimerService final : public TimerService {
public:
    explicit LoopTimerService(Clock& clock = Clock::System()) : m_clock(clock) {}
    std::uint32_t SetTimer(std::uint32_t periodMs, Callback callback) override;
    bool KillTimer(std::uint32_t id) override;
    std::size_t ActiveTimers() const override { return m_list.Size(); }

    void Run();
    void Quit() { m_quit = true; }

private:
    Clock& m_clock;
    TimerList m_list;
    bool m_quit = false;
};

}  // namespace qv
