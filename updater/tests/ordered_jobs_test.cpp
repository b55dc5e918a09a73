#include "updater/ordered_jobs.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using qv::RunOrderedJobs;

// Jobs of uneven length (so they end out of order) whose results the caller must see in
// list order, each after its own job ended, with no more than `workers` running and no
// more than `window` started and not yet finished at any moment.
TEST(OrderedJobs, ResultsComeBackInListOrderWithinTheBounds) {
    struct Case {
        size_t count, workers, window;
    };
    const std::array<Case, 5> cases{{{200, 4, 8}, {50, 8, 8}, {3, 8, 16}, {40, 1, 1}, {64, 3, 1}}};
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.count) + " jobs, " + std::to_string(c.workers) +
                                 " workers, window " + std::to_string(c.window);
        std::vector<int> made(c.count, -1);
        std::vector<size_t> order;
        std::atomic<size_t> running{0}, mostRunning{0}, started{0}, mostOpen{0};
        std::atomic<size_t> finished{0};
        std::vector<int> delays(c.count);
        std::mt19937 random(static_cast<unsigned>(c.count));
        for (int& d : delays) d = static_cast<int>(random() % 300);
        const int r = RunOrderedJobs(
            c.count, c.workers, c.window,
            [&](size_t i) {
                const size_t now = ++running;
                size_t seen = mostRunning.load();
                while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
                }
                const size_t open = ++started - finished.load();
                seen = mostOpen.load();
                while (open > seen && !mostOpen.compare_exchange_weak(seen, open)) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(delays[i]));  // uneven work
                made[i] = static_cast<int>(i) * 7;
                --running;
            },
            [&](size_t i) {
                EXPECT_EQ(made[i], static_cast<int>(i) * 7) << what << ": job " << i << " had ended";
                order.push_back(i);
                ++finished;
                return 0;
            });
        EXPECT_EQ(r, 0) << what;
        ASSERT_EQ(order.size(), c.count) << what;
        for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(order[i], i) << what;
        EXPECT_LE(mostRunning.load(), c.workers) << what;
        EXPECT_LE(mostOpen.load(), std::max<size_t>(c.window, 1)) << what;
    }
}

// The first failing finish ends the run with its result: nothing after it is finished,
// and no job starts beyond the window that was open when it failed.
TEST(OrderedJobs, FailingFinishStopsTheRunAndReturnsItsResult) {
    const size_t count = 500, workers = 4, window = 8, failAt = 37;
    std::vector<std::atomic<int>> ran(count);
    size_t calls = 0;
    const int r = RunOrderedJobs(
        count, workers, window, [&](size_t i) { ran[i] = 1; },
        [&](size_t i) {
            ++calls;
            return i == failAt ? 24 : 0;
        });
    EXPECT_EQ(r, 24);
    EXPECT_EQ(calls, failAt + 1);
    for (size_t i = 0; i <= failAt; ++i) EXPECT_EQ(ran[i].load(), 1) << i;
    for (size_t i = failAt + window; i < count; ++i) EXPECT_EQ(ran[i].load(), 0) << i;
}

// An exception from finish leaves the run as a failing result does, after the running
// jobs have returned (their state lives in the caller's frame), and reaches the caller.
TEST(OrderedJobs, ExceptionFromFinishReachesTheCallerAfterTheJobsEnd) {
    const size_t count = 300, failAt = 11;
    std::atomic<int> running{0};
    std::vector<std::atomic<int>> ran(count);
    EXPECT_THROW(RunOrderedJobs(
                     count, 4, 8,
                     [&](size_t i) {
                         ++running;
                         std::this_thread::sleep_for(std::chrono::microseconds(200));  // still busy
                         ran[i] = 1;
                         --running;
                     },
                     [&](size_t i) -> int {
                         if (i == failAt) throw std::runtime_error("bad file");
                         return 0;
                     }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
    for (size_t i = failAt + 8; i < count; ++i) EXPECT_EQ(ran[i].load(), 0) << i;
}

// idle runs when the caller would wait for a job still at work, so what it holds back is
// done while the jobs run; its failure ends the run there with its result.
TEST(OrderedJobs, IdleRunsWhileTheNextJobWorksAndItsFailureEndsTheRun) {
    for (const int idleResult : {0, 24}) {
        const size_t count = 6, gated = 3;
        std::atomic<bool> open{false};
        std::vector<size_t> order, idleAt;
        const int r = RunOrderedJobs(
            count, 2, count,
            [&](size_t i) {
                if (i == gated) {
                    while (!open.load()) std::this_thread::yield();
                }
            },
            [&](size_t i) {
                order.push_back(i);
                return 0;
            },
            [&]() {
                idleAt.push_back(order.size());
                if (order.size() == gated) {
                    open = true;  // the gated job can only end once idle has run
                    return idleResult;
                }
                return 0;
            });
        open = true;
        EXPECT_EQ(r, idleResult);
        EXPECT_NE(std::find(idleAt.begin(), idleAt.end(), gated), idleAt.end())
            << "idle never ran while job " << gated << " was at work";
        EXPECT_EQ(order.size(), idleResult == 0 ? count : gated) << idleResult;
    }
}

// Jobs made while their input still arrives: one starts only once it is marked ready,
// never past the window after the last finished job, and Finish still hands every job
// back in list order.
TEST(OrderedJobs, JobsStartOnceReadyAndNeverPastTheWindow) {
    const size_t count = 10, workers = 4, window = 4;
    std::vector<std::atomic<int>> ran(count);
    std::vector<size_t> order;
    qv::OrderedJobs jobs(count, workers, window, [&](size_t i) { ran[i] = 1; });
    jobs.MarkReady(2);
    for (size_t i = 4; i < count; ++i) jobs.MarkReady(i);  // ready, but outside the window
    ASSERT_TRUE(qvtest::waitFor([&] { return ran[2].load() == 1; }));
    EXPECT_EQ(ran[0].load() + ran[1].load() + ran[3].load(), 0) << "only the ready job started";
    jobs.MarkReady(0);
    jobs.MarkReady(1);
    jobs.MarkReady(3);
    ASSERT_TRUE(qvtest::waitFor([&] { return ran[0] + ran[1] + ran[3] == 3; }));
    for (size_t i = 4; i < count; ++i) {
        EXPECT_EQ(ran[i].load(), 0) << "job " << i << " started before job 0 was finished";
    }
    EXPECT_TRUE(jobs.IsReady(5));
    EXPECT_FALSE(jobs.IsReady(11));
    EXPECT_EQ(jobs.Finish([&](size_t i) {
        EXPECT_EQ(ran[i].load(), 1);
        order.push_back(i);
        return 0;
    }), 0);
    ASSERT_EQ(order.size(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(order[i], i);
}

// A run left before Finish (its download failed, say) starts nothing more and waits for
// the job that runs, whose state belongs to the caller's frame.
TEST(OrderedJobs, LeavingBeforeFinishWaitsForTheRunningJob) {
    std::atomic<int> entered{0}, release{0}, ended{0}, others{0};
    {
        qv::OrderedJobs jobs(6, 3, 6, [&](size_t i) {
            if (i != 1) {
                ++others;
                return;
            }
            entered = 1;
            while (release.load() == 0) std::this_thread::yield();
            ended = 1;
        });
        jobs.MarkReady(1);
        ASSERT_TRUE(qvtest::waitFor([&] { return entered.load() == 1; }));
        release = 1;
    }
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(others.load(), 0);
}

// Under other programs' load the pool adds threads up to its bound, one at a job's start,
// and lets the added ones go once the load is gone; alone, or without the scheduler's
// figures, it keeps the threads it started with. The results come back in list order and
// no more jobs run than threads there were.
TEST(OrderedJobs, PoolGrowsWhileCrowdedAndOnlyToItsBound) {
    enum class Load { Crowded, Alone, CrowdedThenAlone, ComesAndGoes, Unknown };
    struct Case {
        Load load;
        size_t workers, most, processors, window;
        size_t expectMost;
        const char* what;
    };
    const std::array<Case, 6> cases{{
        {Load::Crowded, 2, 6, 2, 12, 6, "crowded: grows to its bound"},
        {Load::ComesAndGoes, 2, 6, 2, 12, 6, "a load that comes and goes: threads come and go"},
        {Load::Crowded, 2, 16, 2, 5, 5, "crowded: never past the window"},
        {Load::Alone, 2, 6, 2, 12, 2, "alone: keeps its threads"},
        {Load::CrowdedThenAlone, 2, 6, 2, 12, 6, "crowded, then alone"},
        {Load::Unknown, 2, 6, 2, 12, 2, "no figures: keeps its threads"},
    }};
    for (const Case& c : cases) {
        const size_t count = 60;
        std::atomic<size_t> asked{0}, running{0}, mostRunning{0};
        qv::PoolGrowth growth;
        growth.mostWorkers = c.most;
        growth.processors = c.processors;
        growth.delays = [&](double* run, double* wait) {
            const size_t n = ++asked;
            if (c.load == Load::Unknown) return false;
            const bool crowded = c.load == Load::Crowded ||
                                 (c.load == Load::CrowdedThenAlone && n <= count / 2) ||
                                 (c.load == Load::ComesAndGoes && (n / 3) % 2 == 0);
            *run = crowded ? 0.1 : 1.0;  // a tenth of the time it was ready, or all of it
            *wait = crowded ? 0.9 : 0.0;
            return true;
        };
        std::vector<int> made(count, -1);
        std::vector<size_t> order;
        qv::OrderedJobs jobs(count, c.workers, c.window, [&](size_t i) {
            const size_t now = ++running;
            size_t seen = mostRunning.load();
            while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            made[i] = static_cast<int>(i);
            --running;
        }, growth);
        EXPECT_EQ(jobs.Finish([&](size_t i) {
            EXPECT_EQ(made[i], static_cast<int>(i)) << c.what;
            order.push_back(i);
            return 0;
        }), 0) << c.what;
        ASSERT_EQ(order.size(), count) << c.what;
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(order[i], i) << c.what;
        if (c.load == Load::ComesAndGoes) {
            EXPECT_GT(jobs.MostThreads(), c.workers) << c.what;
            EXPECT_LE(jobs.MostThreads(), c.expectMost) << c.what;
        } else {
            EXPECT_EQ(jobs.MostThreads(), c.expectMost) << c.what;
        }
        // Threads that left are joined when others are added: never more held than the bound.
        EXPECT_LE(jobs.ThreadsHeld(), std::max(c.workers, c.expectMost)) << c.what;
        EXPECT_LE(mostRunning.load(), c.expectMost) << c.what;
    }
}

TEST(OrderedJobs, NoJobsAndTheWorkerCount) {
    EXPECT_EQ(RunOrderedJobs(0, 4, 8, [](size_t) { ADD_FAILURE(); }, [](size_t) { return 1; }), 0);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const size_t allowed = static_cast<size_t>(CPU_COUNT(&set));
    EXPECT_EQ(qv::PoolWorkerCount(), std::clamp<size_t>(allowed, 1, qv::kMaxPoolWorkers))
        << "the pool follows the processors this process may use";
}

}  // namespace
