// Time and randomness seams. Components take a Clock& / Random& (defaulting to the system
// ones) so tests drive time by hand and get repeatable random numbers.
//
// Clock time is steady milliseconds since an arbitrary start (the tick count the protocol
// timers use); WallMs is calendar time for logs and file dates.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace qv {

class Clock {
public:
    virtual ~Clock() = default;
    // Steady milliseconds; never goes back.
    virtual std::uint64_t NowMs() const = 0;
    // Milliseconds since 1970-01-01 UTC.
    virtual std::int64_t WallMs() const = 0;
    virtual void SleepMs(std::uint64_t ms) = 0;
    // Waits on cv (lock held on entry and on return) until pred() holds or ms milliseconds of
    // this clock have passed. Returns pred(). Whoever makes pred true must notify cv.
    // ms of 2^52 or more (e.g. UINT64_MAX) waits without a time limit.
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::uint64_t ms, const std::function<bool()>& pred) = 0;

    // The process-wide system clock.
    static Clock& System();
};

class SystemClock final : public Clock {
public:
    std::uint64_t NowMs() const override;
    std::int64_t WallMs() const override;
    void SleepMs(std::uint64_t ms) override;
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::uint64_t ms, const std::function<bool()>& pred) override;
};

// Time moves only by Advance/Set. SleepMs blocks until another thread advances the clock far
// enough (or, with auto-advance on, advances it itself and returns). WaitFor times out only
// when the clock has been advanced past its deadline. Do not call Advance while holding a
// mutex that a WaitFor caller passed in.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t startMs = 0, std::int64_t wallStartMs = 0);
    std::uint64_t NowMs() const override;
    std::int64_t WallMs() const override;
    void SleepMs(std::uint64_t ms) override;
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::uint64_t ms, const std::function<bool()>& pred) override;

    void Advance(std::uint64_t ms);
    void SetAutoAdvanceOnSleep(bool on);
    // Number of threads blocked in SleepMs or WaitFor right now (tests wait for it before
    // advancing, so the advance is seen by a waiter and not before it).
    std::size_t Waiters() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_now;
    std::int64_t m_wallOffset;
    std::uint64_t m_start;
    bool m_autoAdvance = false;
    std::vector<std::condition_variable*> m_waiting;
    std::size_t m_sleepers = 0;
};

class Random {
public:
    virtual ~Random() = default;
    virtual void Fill(void* buffer, std::size_t size) = 0;
    std::uint32_t NextU32();
    std::uint64_t NextU64();
    // Uniform in [0, bound) without modulo bias; 0 when bound is 0.
    std::uint32_t Below(std::uint32_t bound);

    // The process-wide getrandom source.
    static Random& System();
};

// getrandom(2); blocks only until the kernel pool is initialised at boot.
class SystemRandom final : public Random {
public:
    void Fill(void* buffer, std::size_t size) override;
};

// getrandom(2) bytes drawn a block at a time and handed out in order: the same bytes as
// SystemRandom, without a system call per draw (a download draws for every request).
// Thread-safe. Not for a process that forks and draws in both halves.
class BufferedSystemRandom final : public Random {
public:
    void Fill(void* buffer, std::size_t size) override;

private:
    std::mutex m_mutex;
    unsigned char m_block[256];
    std::size_t m_left = 0;
};

// Deterministic stream (splitmix64) for tests: the same seed gives the same bytes.
class SeededRandom final : public Random {
public:
    explicit SeededRandom(std::uint64_t seed) : m_state(seed) {}
    void Fill(void* buffer, std::size_t size) override;

private:
    std::uint64_t m_state;
};

}  // namespace qv
