/*
 * Checks a periodic tick timer and a list of entries ordered by last activity, both on a clock the
 * tests move by hand, so expected times are exact. In the manager tests, Add and Touch stamp an
 * entry, and Expire passes those idle for too long to a Recorder, which logs them and may call
 * back into the manager. Listed then reads the order from oldest to newest. The entries are the
 * tests' own locals, linked into the manager by address, so each test has them removed before they
 * go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "p2p/engine_timer.h"
#include "p2p/timeout_manager.h"
#include "platform/clock.h"
#include "tests/support/test_support.h"

namespace {

using qv::EngineTimer;
using qv::ManualClock;
using qv::Timeout;
using qv::TimeoutManager;

TEST(FormatsEngineTimer, TicksEvery125MsAndSkipsMissedPeriods) {
    ManualClock clock(1000);
    // With this set the clock moves itself when slept on, so Wait can return on the test's only
    // thread.
    clock.SetAutoAdvanceOnSleep(true);
    // A timer built directly is not running, while one from Create already is, which is why Start
    // is refused on it below.
    EngineTimer idle(clock);
    EXPECT_EQ(idle.Wait(), -1) << "not started";
    EXPECT_EQ(idle.Close(), -1);

    std::unique_ptr<EngineTimer> timer = EngineTimer::Create(clock);
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->Start(), -1) << "already started";

    ASSERT_EQ(timer->Wait(), 0);
    EXPECT_EQ(clock.NowMs(), 1125u);
    ASSERT_EQ(timer->Wait(), 0);
    EXPECT_EQ(clock.NowMs(), 1250u);

    // A tick that overran three periods is followed at once by one tick, then the grid holds.
    clock.Advance(400);  // 1650
    // The ticks due at 1375, 1500 and 1625 have all passed, so Wait returns without moving the
    // clock and the three collapse into one.
    ASSERT_EQ(timer->Wait(), 0);
    EXPECT_EQ(clock.NowMs(), 1650u);
    ASSERT_EQ(timer->Wait(), 0);
    // The next tick stays on the grid counted from the start, 1000 + 6 * 125 = 1750, not 1650 +
    // 125 = 1775.
    EXPECT_EQ(clock.NowMs(), 1750u);

    EXPECT_EQ(timer->Close(), 0);
    EXPECT_EQ(timer->Wait(), -1);
    EXPECT_EQ(timer->Start(), 0) << "a closed timer starts again";
}

TEST(FormatsEngineTimer, WaitBlocksUntilTheClockReachesTheTick) {
    ManualClock clock(0);
    std::unique_ptr<EngineTimer> timer = EngineTimer::Create(clock);
    ASSERT_TRUE(timer);
    std::atomic<int> ticks{0};
    // This clock does not advance on sleep, so Wait needs a thread of its own while the test moves
    // the time.
    std::thread engine([&] {
        for (int i = 0; i < 2; ++i) {
            if (timer->Wait() == 0) {
                ++ticks;
            }
        }
    });
    // Seeing the thread asleep first means that the zero count below comes from a blocked Wait,
    // not from a thread that has yet to run.
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    clock.Advance(124);
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    EXPECT_EQ(ticks.load(), 0);
    clock.Advance(1);
    ASSERT_TRUE(qvtest::waitFor([&] { return ticks.load() == 1; }));
    // The second Wait has to block again rather than return at once for the tick already taken.
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    clock.Advance(125);
    engine.join();
    EXPECT_EQ(ticks.load(), 2);
}

// Records the entries reported, and optionally touches or removes them.
class Recorder : public qv::TimeoutManagerHandler {
public:
    enum class Action { None, Touch, Remove };
    // This runs inside Expire, so the manager has to accept Touch and Remove from its own
    // callback, even for the entry it is visiting.
    void OnTimeout(TimeoutManager* manager, Timeout* entry) override {
        reported.push_back(entry);
        if (action == Action::Touch) {
            EXPECT_EQ(manager->Touch(entry), 0);
        } else if (action == Action::Remove) {
            EXPECT_EQ(manager->Remove(entry), 0);
        }
    }
    // Has no lock of its own; the tests call Expire from one thread only.
    std::vector<Timeout*> reported;
    Action action = Action::None;
};

// The walk is a series of separate calls, so use it only while no other thread changes the list.
std::vector<Timeout*> Listed(const TimeoutManager& m) {
    std::vector<Timeout*> out;
    for (Timeout* e = m.Oldest(); e != nullptr; e = TimeoutManager::NextNewer(e)) {
        out.push_back(e);
    }
    return out;
}

TEST(FormatsTimeoutManager, MembershipRules) {
    ManualClock clock(5000);
    Recorder handler;
    EXPECT_EQ(TimeoutManager::Create(nullptr, clock), nullptr);
    auto a = TimeoutManager::Create(&handler, clock);
    auto b = TimeoutManager::Create(&handler, clock);
    ASSERT_TRUE(a && b);
    Timeout e1, e2;

    EXPECT_EQ(a->Add(nullptr), -1);
    ASSERT_EQ(a->Add(&e1), 0);
    EXPECT_EQ(e1.LastActivity(), 5000u);
    clock.Advance(10);
    EXPECT_EQ(a->Add(&e1), -1) << "added twice";
    EXPECT_EQ(b->Add(&e1), -1) << "owned by another manager";
    EXPECT_EQ(e1.LastActivity(), 5000u) << "keeps its first time";
    ASSERT_EQ(b->Add(&e2), 0);

    // Touching or removing another manager's entry changes neither list.
    EXPECT_EQ(b->Touch(&e1), -1);
    EXPECT_EQ(b->Remove(&e1), -1);
    EXPECT_EQ(a->Touch(&e2), -1);
    EXPECT_EQ(Listed(*a), std::vector<Timeout*>{&e1});
    EXPECT_EQ(Listed(*b), std::vector<Timeout*>{&e2});
    EXPECT_EQ(e1.Owner(), a.get());

    ASSERT_EQ(a->Remove(&e1), 0);
    // Remove clears the owner, so a second Remove or a Touch is then refused just as it is for
    // another manager's entry.
    EXPECT_EQ(e1.Owner(), nullptr);
    EXPECT_EQ(a->Remove(&e1), -1);
    EXPECT_EQ(a->Touch(&e1), -1);
    EXPECT_TRUE(Listed(*a).empty());
    ASSERT_EQ(b->Remove(&e2), 0);
}

TEST(FormatsTimeoutManager, ExpiryVisitsOldestFirstAndStopsAtTheYoung) {
    // Start near the 32-bit wrap of the tick so the differences cross it.
    ManualClock clock(0xFFFFFFFFull - 150);
    Recorder handler;
    auto m = TimeoutManager::Create(&handler, clock);
    Timeout e1, e2, e3;

    m->Expire(0);
    EXPECT_TRUE(handler.reported.empty()) << "empty manager";

    ASSERT_EQ(m->Add(&e1), 0);
    clock.Advance(100);
    ASSERT_EQ(m->Add(&e2), 0);
    clock.Advance(100);
    ASSERT_EQ(m->Add(&e3), 0);
    // Touch moves an entry to the newest end with a fresh time.
    clock.Advance(50);
    ASSERT_EQ(m->Touch(&e1), 0);
    EXPECT_EQ(Listed(*m), (std::vector<Timeout*>{&e2, &e3, &e1}));
    clock.Advance(100);
    // Idle times: e2 250, e3 150, e1 100.
    m->Expire(150);
    EXPECT_EQ(handler.reported, std::vector<Timeout*>{&e2}) << "exactly the limit is not expired";
    handler.reported.clear();
    // All three idle times exceed 99. e2 comes up again because Expire only reports: an entry
    // stays listed until someone removes it.
    m->Expire(99);
    EXPECT_EQ(handler.reported, (std::vector<Timeout*>{&e2, &e3, &e1})) << "oldest first, one pass";
    for (Timeout* e : {&e1, &e2, &e3}) {
        ASSERT_EQ(m->Remove(e), 0);
    }
}

TEST(FormatsTimeoutManager, HandlerMayTouchOrRemoveTheReportedEntry) {
    ManualClock clock(0);
    Recorder handler;
    auto m = TimeoutManager::Create(&handler, clock);
    Timeout e1, e2;
    ASSERT_EQ(m->Add(&e1), 0);
    ASSERT_EQ(m->Add(&e2), 0);
    clock.Advance(1000);

    handler.action = Recorder::Action::Touch;
    // Touching e1 moves it behind e2 with idle time 0, so the pass must stop there instead of
    // reporting it again.
    m->Expire(500);
    EXPECT_EQ(handler.reported, (std::vector<Timeout*>{&e1, &e2})) << "each reported once";
    // Touching e1 gives e2, e1, and touching e2 then restores the first order.
    EXPECT_EQ(Listed(*m), (std::vector<Timeout*>{&e1, &e2}));
    EXPECT_EQ(e1.LastActivity(), 1000u);

    handler.reported.clear();
    handler.action = Recorder::Action::Remove;
    // The touches stamped both entries 1000, so the clock must move on before they exceed the
    // limit again.
    clock.Advance(1000);
    m->Expire(500);
    EXPECT_EQ(handler.reported, (std::vector<Timeout*>{&e1, &e2}));
    EXPECT_TRUE(Listed(*m).empty());
}

TEST(FormatsTimeoutManager, WorkersAndTheEngineShareOneManager) {
    ManualClock clock(0);
    Recorder handler;
    // Recorder expects its Touch to succeed, so no worker may remove an entry between its report
    // and that Touch.
    handler.action = Recorder::Action::Touch;
    auto m = TimeoutManager::Create(&handler, clock);
    constexpr int kEntries = 64;
    std::vector<Timeout> entries(kEntries);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < 200; ++round) {
                // Each worker steps by four from its own index and so has 16 entries no other
                // worker uses; they contend only for the shared list and with the expiry pass.
                for (int i = w; i < kEntries; i += 4) {
                    // Rounds cycle through add, touch and remove. The last, 199, has remainder 1,
                    // a touch, so the workers finish with entries still listed for the check
                    // below.
                    if (round % 3 == 0) {
                        m->Add(&entries[static_cast<size_t>(i)]);
                    } else if (round % 3 == 1) {
                        m->Touch(&entries[static_cast<size_t>(i)]);
                    } else {
                        m->Remove(&entries[static_cast<size_t>(i)]);
                    }
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        clock.Advance(3);
        // Each step of 3 ms exceeds the limit of 2, so an entry not stamped since the step is due.
        m->Expire(2);
    }
    // Owners and links are read without further synchronisation below, so every worker must have
    // ended first.
    for (auto& t : workers) {
        t.join();
    }
    // The list is still whole: it holds exactly the owned entries, and they all leave.
    size_t owned = 0;
    for (auto& e : entries) {
        owned += e.Owner() == m.get() ? 1 : 0;
    }
    // A lost or doubled link would make the walk's length differ from the number of owned entries.
    EXPECT_EQ(Listed(*m).size(), owned);
    for (auto& e : entries) {
        if (e.Owner() == m.get()) {
            EXPECT_EQ(m->Remove(&e), 0);
        }
    }
    EXPECT_TRUE(Listed(*m).empty());
}

}  // namespace
