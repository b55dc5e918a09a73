/*
 * Checks the manual and system clocks and the random sources, mostly with real threads. The
 * manual-clock tests share one pattern: a thread blocks in a wait or sleep, the test polls
 * Waiters() until it reads 1, and then Advance or a notified condition releases it. Without that
 * poll, time could advance before the waiter had fixed its deadline. Results come back through
 * atomics preset to a value no finished wait stores, which tells a blocked thread from one that
 * returned.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace qv;

TEST(Clock, ManualWaitTimesOutOnlyWhenAdvancedPastDeadline) {
    ManualClock clock(1000, 1700000000000);
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = clock.WaitFor(lock, cv, 500, [] { return false; }) ? 1 : 0;
    });
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    // The wait began at 1000 with a limit of 500, so 1499 must not release it and 1500 must.
    clock.Advance(499);
    EXPECT_EQ(result.load(), -1) << "deadline not reached yet";
    clock.Advance(1);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(clock.NowMs(), 1500u);
    EXPECT_EQ(clock.WallMs(), 1700000000500);
}

TEST(Clock, ManualWaitEndsWhenConditionHolds) {
    ManualClock clock;
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = clock.WaitFor(lock, cv, 1000, [&] { return ready; }) ? 1 : 0;
    });
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    {
        // The predicate reads ready under this mutex; changed without it, the waiter could test
        // false, miss the notify and stay blocked, as no time passes here.
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(clock.NowMs(), 0u) << "no time passed";
    EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(Clock, ManualSleepBlocksUntilAdvanced) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.SleepMs(100);
        woke = true;
    });
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    clock.Advance(50);
    EXPECT_FALSE(woke.load());
    clock.Advance(50);
    sleeper.join();
    EXPECT_TRUE(woke.load());

    // The sleep now moves the clock itself, so no second thread is needed: 50 + 50 + 250 = 350.
    clock.SetAutoAdvanceOnSleep(true);
    clock.SleepMs(250);
    EXPECT_EQ(clock.NowMs(), 350u);
}

TEST(Clock, SystemClockIsSteady) {
    Clock& clock = Clock::System();
    const auto a = clock.NowMs();
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(clock.WaitFor(lock, cv, 20, [] { return false; }));
    EXPECT_GE(clock.NowMs() - a, 20u);
    EXPECT_GT(clock.WallMs(), 1600000000000);
}

TEST(Clock, UnlimitedWaitsDoNotOverflow) {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::thread setter([&] {
        // If this runs before the wait starts, the predicate already holds at its first check and
        // the missed notify does no harm.
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(Clock::System().WaitFor(lock, cv, UINT64_MAX, [&] { return ready; }));
    }
    setter.join();

    // Starting at 5 makes a plain sum wrap: 5 + UINT64_MAX gives 4, a deadline already behind the
    // clock.
    ManualClock clock(5);
    std::atomic<int> result{-1};
    bool done = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        result = clock.WaitFor(lock, cv, UINT64_MAX, [&] { return done; }) ? 1 : 0;
    });
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    clock.Advance(UINT64_MAX / 2);
    EXPECT_EQ(result.load(), -1) << "an unlimited wait has no deadline to pass";
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(Clock, SeededRandomRepeatsAndStaysInRange) {
    SeededRandom a(42), b(42), c(43);
    // 37 is 4 * 8 + 5, so a generator working in 8-byte words must also fill a partial tail.
    std::string bytesA(37, '\0'), bytesB(37, '\0'), bytesC(37, '\0');
    a.Fill(bytesA.data(), bytesA.size());
    b.Fill(bytesB.data(), bytesB.size());
    c.Fill(bytesC.data(), bytesC.size());
    EXPECT_EQ(bytesA, bytesB);
    EXPECT_NE(bytesA, bytesC);
    std::set<std::uint32_t> seen;
    // The fixed seed makes the outcome repeat, and 2000 draws leave a negligible chance of missing
    // one of seven values.
    for (int i = 0; i < 2000; ++i) {
        const auto v = a.Below(7);
        ASSERT_LT(v, 7u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(a.Below(0), 0u);
    EXPECT_NE(Random::System().NextU64(), Random::System().NextU64());
}

// Draws across the block's end, larger than a block, and from several threads at once:
// no draw repeats another (64-bit values from getrandom bytes).
TEST(Clock, BufferedSystemRandomHandsOutEachByteOnce) {
    BufferedSystemRandom random;
    std::set<std::uint64_t> seen;
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Drawn before the lock is taken, so the threads contend inside random; the mutex
                // guards the set alone.
                const std::uint64_t v = random.NextU64();
                std::lock_guard<std::mutex> hold(lock);
                seen.insert(v);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads of 500 draws; bytes handed out twice would repeat a value and shrink the set.
    EXPECT_EQ(seen.size(), 2000u);
    std::string big(1000, '\0');
    random.Fill(big.data(), big.size());
    EXPECT_NE(big, std::string(1000, '\0'));
    std::string odd(7, '\0');
    random.Fill(odd.data(), odd.size());
    EXPECT_NE(odd, std::string(7, '\0'));
}

}  // namespace
