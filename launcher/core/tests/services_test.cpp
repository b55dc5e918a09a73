// The core's outside services: timer services on a manual clock and the address rule of the
// URL opener; the real program starter against a real child.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "launcher/core/system_services.h"
#include "launcher/core/testing/fake_services.h"
#include "launcher/core/timer_service.h"
#include "platform/clock.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

TEST(ManualTimerService, RunsTimersInDueOrderAsOftenAsTheyFallDue) {
    ManualTimerService timers;
    std::vector<std::string> trace;
    timers.SetTimer(100, [&] { trace.push_back("a@" + std::to_string(timers.NowMs())); });
    timers.SetTimer(250, [&] { trace.push_back("b@" + std::to_string(timers.NowMs())); });
    timers.Advance(99);
    EXPECT_TRUE(trace.empty());
    // The clock goes from 99 to 300, so a falls due three times and b once. During a callback
    // NowMs gives that timer's due time, not the end of the advance.
    timers.Advance(201);  // now 300
    EXPECT_EQ(trace, (std::vector<std::string>{"a@100", "a@200", "b@250", "a@300"}));
}

TEST(ManualTimerService, KillFromInsideACallbackStopsThatTimerAndOthers) {
    ManualTimerService timers;
    int aRuns = 0;
    int bRuns = 0;
    std::uint32_t b = 0;
    // The callback captures a and b by reference because neither id is known yet. That works since
    // callbacks run inside Advance, after both have been assigned.
    std::uint32_t a = timers.SetTimer(10, [&] {
        ++aRuns;
        timers.KillTimer(a);
        timers.KillTimer(b);  // b is due at the same time, after a: it must not run
    });
    b = timers.SetTimer(10, [&] { ++bRuns; });
    timers.Advance(100);
    EXPECT_EQ(aRuns, 1);
    EXPECT_EQ(bRuns, 0);
    EXPECT_EQ(timers.ActiveTimers(), 0u);
    // Killing a timer that is already gone is answered with false.
    EXPECT_FALSE(timers.KillTimer(a));
}

TEST(ManualTimerService, TimerSetFromACallbackStartsOnePeriodLater) {
    ManualTimerService timers;
    std::vector<std::uint64_t> innerRuns;
    std::uint32_t outer = 0;
    outer = timers.SetTimer(100, [&] {
        timers.KillTimer(outer);
        // The period counts from the moment of setting, 100, so the first run is at 130. It does
        // not make up for time before that.
        timers.SetTimer(30, [&] { innerRuns.push_back(timers.NowMs()); });
    });
    timers.Advance(190);
    EXPECT_EQ(innerRuns, (std::vector<std::uint64_t>{130, 160, 190}));
}

TEST(ManualTimerService, AdvanceUntilStopsWhenThePredicateHolds) {
    ManualTimerService timers;
    int ticks = 0;
    timers.SetTimer(100, [&] { ++ticks; });
    // The fifth tick comes at 500, and the clock stays there instead of running on to the limit.
    EXPECT_TRUE(timers.AdvanceUntil([&] { return ticks == 5; }, 10'000));
    EXPECT_EQ(timers.NowMs(), 500u);
    // The limit counts from the current time: 500 + 1000 = 1500, with the tick count at 15.
    EXPECT_FALSE(timers.AdvanceUntil([&] { return ticks == 1000; }, 1000));
    EXPECT_EQ(timers.NowMs(), 1500u);
}

TEST(LoopTimerService, RunsUntilQuitOnAManualClock) {
    ManualClock clock;
    // Sleeping moves the manual clock forward, so the loop reaches 100, 200 and 300 without real
    // waiting.
    clock.SetAutoAdvanceOnSleep(true);
    LoopTimerService loop(clock);
    int ticks = 0;
    loop.SetTimer(100, [&] {
        if (++ticks == 3) loop.Quit();
    });
    loop.Run();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(clock.NowMs(), 300u);
}

TEST(UrlOpener, OpensOnlyWebAddresses) {
    struct Case {
        const char* url;
        bool opened;
    };
    // The scheme is compared without regard to case, must stand at the very start and needs
    // something after it. A space or a line feed refuses the address.
    constexpr std::array<Case, 9> kCases{{
        {"http://example.invalid/", true},
        {"HTTPS://example.invalid/a?b=c", true},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"-http://x", false},
        {"http://a b", false},
        {"http://a\nb", false},
        {"", false},
    }};
    FakeUrlOpener opener;
    for (const auto& c : kCases) EXPECT_EQ(opener.Open(c.url), c.opened) << c.url;
    // Refused addresses are recorded as asked too, but just the first two rows count as opened.
    EXPECT_EQ(opener.asked.size(), kCases.size());
    EXPECT_EQ(opener.opened.size(), 2u);
}

TEST(SpawnProgramStarter, StartsWithAnArgumentVectorNeverAShell) {
    qvtest::TempDir dir;
    // In the command below the word sh after the script fills $0, so the argument under test is $1
    // and this path is $2.
    const std::string out = (dir / "out").string();
    SpawnProgramStarter starter;
    pid_t pid = 0;
    std::string error;
    // A shell would expand the $(...) and the ';': the argument must arrive unchanged.
    ASSERT_TRUE(starter.Start({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a;$(id) b", out},
                              dir.path().string(), pid, error))
        << error;
    // The child must have ended before its output is read, or the file could still be missing or
    // empty.
    ASSERT_TRUE(qvtest::waitFor([&] { return !starter.IsRunning(pid); }));
    EXPECT_EQ(qvtest::readFile(out), "a;$(id) b");
    // A program that does not exist is reported by Start itself, and so is an empty argument
    // vector.
    EXPECT_FALSE(starter.Start({(dir / "missing").string()}, "", pid, error));
    EXPECT_FALSE(starter.Start({}, "", pid, error));
}

}  // namespace
}  // namespace qv
