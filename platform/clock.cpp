/*
 * Supplies time and random bytes, each from the system or from a source that tests control. The
 * system clock maps onto the standard steady and calendar clocks; the manual one keeps its time,
 * sleepers and waiting condition variables under one mutex, and Advance moves the time and wakes
 * both groups to recheck their deadlines. In Random the integer draws are built on the virtual
 * Fill, so a source only has to produce bytes. The buffered source refills itself from the system
 * one.
 */
#include "platform/clock.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qv {
namespace {

// Waits this long or longer have no deadline: the steady clock would overflow computing it.
constexpr std::uint64_t kNoDeadlineMs = std::uint64_t(1) << 52;

// Saturates instead of wrapping: with now at UINT64_MAX - 5 and ms 10 the result is UINT64_MAX,
// where a plain sum would give 4, a deadline already past.
std::uint64_t DeadlineAfter(std::uint64_t now, std::uint64_t ms) {
    return ms > UINT64_MAX - now ? UINT64_MAX : now + ms;
}

}  // namespace

Clock& Clock::System() {
    static SystemClock clock;
    return clock;
}

std::uint64_t SystemClock::NowMs() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::int64_t SystemClock::WallMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void SystemClock::SleepMs(std::uint64_t ms) {
    // Sleeps in slices because a huge unsigned value would turn negative in the signed count of
    // milliseconds.
    while (ms >= kNoDeadlineMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kNoDeadlineMs));
        ms -= kNoDeadlineMs;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SystemClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t ms,
                          const std::function<bool()>& pred) {
    // Without a time limit the wait ends only once pred holds, hence the fixed true.
    if (ms >= kNoDeadlineMs) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

ManualClock::ManualClock(std::uint64_t startMs, std::int64_t wallStartMs)
    : m_now(startMs), m_wallOffset(wallStartMs), m_start(startMs) {}

std::uint64_t ManualClock::NowMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

std::int64_t ManualClock::WallMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Calendar time is the starting wall time plus the steady time elapsed: started at 100 with
    // wall 5000, a clock now at 350 gives 5250.
    return m_wallOffset + static_cast<std::int64_t>(m_now - m_start);
}

void ManualClock::SleepMs(std::uint64_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t until = DeadlineAfter(m_now, ms);
    if (m_autoAdvance) {
        if (until > m_now) m_now = until;
        // Advance locks the same non-recursive mutex, so it must be released first.
        lock.unlock();
        Advance(0);  // wakes waiters that this jump released
        return;
    }
    // Counted under the mutex that the wait releases, so whoever sees this sleeper in Waiters can
    // advance without its missing the wake-up.
    ++m_sleepers;
    m_changed.wait(lock, [&] { return m_now >= until; });
    --m_sleepers;
}

bool ManualClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t ms,
                          const std::function<bool()>& pred) {
    std::uint64_t deadline;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        deadline = DeadlineAfter(m_now, ms);
        m_waiting.push_back(&cv);
    }
    bool result;
    for (;;) {
        if (pred()) {
            result = true;
            break;
        }
        if (NowMs() >= deadline) {
            // The clock may have moved since the check above, so a predicate that reads it gets a
            // last look after the deadline.
            result = pred();
            break;
        }
        // Advance notifies cv without the caller's mutex, so a notification can fall between
        // the checks above and this wait; the short real-time slice bounds that gap. Time of
        // this clock still only moves by Advance, so the outcome does not depend on it.
        cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Several threads may wait on one cv, with an entry for each; this removes a single entry.
        m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), &cv));
    }
    return result;
}

void ManualClock::Advance(std::uint64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += ms;
    m_changed.notify_all();
    // Notifying under m_mutex keeps these pointers valid: a waiter must take it to remove its
    // entry before it returns.
    for (auto* cv : m_waiting) cv->notify_all();
}

void ManualClock::SetAutoAdvanceOnSleep(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_autoAdvance = on;
}

std::size_t ManualClock::Waiters() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleepers + m_waiting.size();
}

std::uint32_t Random::NextU32() {
    std::uint32_t v;
    Fill(&v, sizeof v);
    return v;
}

std::uint64_t Random::NextU64() {
    std::uint64_t v;
    Fill(&v, sizeof v);
    return v;
}

std::uint32_t Random::Below(std::uint32_t bound) {
    if (bound == 0) return 0;
    // Reject the top partial range so every result is equally likely.
    const std::uint32_t limit = static_cast<std::uint32_t>(-bound) % bound;
    for (;;) {
        const std::uint32_t v = NextU32();
        // limit is 2^32 mod bound, so the lowest draws are the ones rejected. For bound 10 it is
        // 6: 0 to 5 are drawn again, and the 4294967290 values left split evenly over ten results.
        if (v >= limit) return v % bound;
    }
}

Random& Random::System() {
    static SystemRandom random;
    return random;
}

void SystemRandom::Fill(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // getrandom cannot fail otherwise on a supported kernel; never hand out zeros.
            std::abort();
        }
        // getrandom may deliver less than asked, so the loop goes on behind what came.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void BufferedSystemRandom::Fill(void* buffer, std::size_t size) {
    if (size > sizeof m_block) {
        Random::System().Fill(buffer, size);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        if (m_left == 0) {
            Random::System().Fill(m_block, sizeof m_block);
            m_left = sizeof m_block;
        }
        const std::size_t n = std::min(size, m_left);
        // Unused bytes sit at the block's end: with 40 left they start at offset 216. A request
        // for 100 takes those, refills, takes 60 more and leaves 196.
        unsigned char* from = m_block + sizeof m_block - m_left;
        std::memcpy(p, from, n);
        // A byte handed out is not kept.
        std::memset(from, 0, n);
        m_left -= n;
        p += n;
        size -= n;
    }
}

void SeededRandom::Fill(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // A short tail drops the rest of its eight bytes, so the way requests are split matters:
        // two fills of 4 use two steps, one fill of 8 uses one.
        const std::size_t n = std::min<std::size_t>(size, sizeof z);
        std::memcpy(p, &z, n);
        p += n;
        size -= n;
    }
}

}  // namespace qv
