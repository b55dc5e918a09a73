// The processor-load sampler against /proc/stat fixtures on a manual timer service.
#include "launcher/core/cpu_usage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

// A /proc/stat fixture whose counters a test moves forward second by second.
class StatFixture {
public:
    StatFixture() : m_path((m_dir / "stat").string()) { Write(); }
    const std::string& path() const { return m_path; }

    // One second with the given load: 100 ticks split into user, system and idle.
    void Advance(int loadPercent) {
        m_user += static_cast<std::uint64_t>(loadPercent) / 2;
        m_system += static_cast<std::uint64_t>(loadPercent - loadPercent / 2);
        m_idle += static_cast<std::uint64_t>(100 - loadPercent);
        Write();
    }
    void Set(std::uint64_t user, std::uint64_t system, std::uint64_t idle) {
        m_user = user;
        m_system = system;
        m_idle = idle;
        Write();
    }

private:
    void Write() {
        qvtest::writeFile(m_path, "cpu  " + std::to_string(m_user) + " 0 " + std::to_string(m_system) + " " +
                                      std::to_string(m_idle) + " 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n"
                                      "intr 12345\nctxt 99\n");
    }
    qvtest::TempDir m_dir;
    std::string m_path;
    std::uint64_t m_user = 1000, m_system = 1000, m_idle = 50000;
};

TEST(ProcStatTest, ParsesTheSystemLineIntoIdleKernelAndUser) {
    CpuTimes times;
    ASSERT_TRUE(ParseProcStat("cpu0 9 9 9 9\ncpu  10 2 30 400 5 6 7 8 1 1\n", times));
    EXPECT_EQ(times.idle, 405u);
    EXPECT_EQ(times.kernel, 30u + 6 + 7 + 8 + 405);
    EXPECT_EQ(times.user, 12u);
    EXPECT_TRUE(ParseProcStat("cpu  1 2 3 4\n", times));  // older kernels: four fields
    EXPECT_FALSE(ParseProcStat("cpu  1 2 3\n", times));
    EXPECT_FALSE(ParseProcStat("cpu0 1 2 3 4\n", times));
    EXPECT_FALSE(ParseProcStat("", times));

    std::string real;
    ASSERT_TRUE(ReadWholeFile("/proc/stat", real));
    EXPECT_TRUE(ParseProcStat(real, times));
}

TEST(ProcStatTest, LoadBetweenReadings) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        CpuTimes before, after;
        std::int64_t load;
    };
    const Case cases[] = {
        {"idle", {100, 200, 50}, {190, 300, 50}, 10},
        {"busy", {100, 200, 50}, {100, 250, 100}, 100},
        {"half", {0, 0, 0}, {50, 80, 20}, 50},
        {"no advance", {5, 9, 1}, {5, 9, 1}, 0},
        {"idle ahead of its sums", {0, 0, 0}, {100, 60, 20}, 100},
        // Every counter wrapped past 2^64 since the last reading: 90 idle of 100 ticks.
        {"wrapped", {top - 39, top - 29, top - 4}, {50, 65, 0}, 10},
    };
    for (const Case& c : cases) EXPECT_EQ(LoadBetween(c.before, c.after), c.load) << c.name;
}

class CpuUsageTest : public ::testing::Test {
protected:
    // Runs one second of the given load and lets the sampler take its sample.
    void Second(int loadPercent) {
        stat.Advance(loadPercent);
        timers.Advance(CCpuUsage::kPeriodMs);
    }
    StatFixture stat;
    ManualTimerService timers;
    CCpuUsage cpu{timers, stat.path()};
    int notified = 0;
};

TEST_F(CpuUsageTest, BusyForThirtySecondsAfterStartThenIdleUntilOneSampleIsAboveTwenty) {
    ASSERT_EQ(cpu.Start([this] { ++notified; }), 0);
    EXPECT_EQ(cpu.IsBusy(), 1);
    Second(15);  // the first sample measures from the fixture's "boot" counters
    for (int i = 0; i < CCpuUsage::kSamples; ++i) Second(15);
    EXPECT_EQ(notified, CCpuUsage::kSamples + 1);
    EXPECT_EQ(cpu.IsBusy(), 0);
    Second(21);
    EXPECT_EQ(cpu.IsBusy(), 1);
    Second(20);  // at the threshold is not above it
    for (int i = 0; i < CCpuUsage::kSamples - 1; ++i) Second(20);
    EXPECT_EQ(cpu.IsBusy(), 0);
}

TEST_F(CpuUsageTest, StartResultsAndResetsAndStop) {
    EXPECT_EQ(cpu.Start(nullptr), CCpuUsage::kBadArguments);
    EXPECT_FALSE(cpu.Running());
    ASSERT_EQ(cpu.Start([this] { ++notified; }), 0);
    for (int i = 0; i < CCpuUsage::kSamples + 1; ++i) Second(5);
    EXPECT_EQ(cpu.IsBusy(), 0);
    // A second start while running refuses, but has reset the ring.
    EXPECT_EQ(cpu.Start([] {}), CCpuUsage::kAlreadyRunning);
    EXPECT_EQ(cpu.IsBusy(), 1);
    EXPECT_EQ(timers.ActiveTimers(), 1u);

    cpu.Stop();
    EXPECT_FALSE(cpu.Running());
    EXPECT_EQ(timers.ActiveTimers(), 0u);
    const int before = notified;
    timers.Advance(5 * CCpuUsage::kPeriodMs);
    EXPECT_EQ(notified, before);
    cpu.Stop();  // stopping a stopped sampler changes nothing
    EXPECT_FALSE(cpu.Running());
    for (std::int64_t sample : cpu.Samples()) EXPECT_EQ(sample, 100);
}

TEST_F(CpuUsageTest, NotificationMayStopTheSamplerAsTheFrameDoesAtTheGamesEnd) {
    ASSERT_EQ(cpu.Start([this] {
                  ++notified;
                  if (!cpu.IsBusy()) cpu.Stop();
              }),
              0);
    for (int i = 0; i < 40 && cpu.Running(); ++i) Second(1);
    EXPECT_FALSE(cpu.Running());
    EXPECT_EQ(notified, CCpuUsage::kSamples);  // the 30th sample pushed the last reset out
    EXPECT_EQ(timers.ActiveTimers(), 0u);
}

TEST_F(CpuUsageTest, UnreadableStatisticsLeaveTheRingAsItWas) {
    CCpuUsage broken(timers, stat.path() + ".missing");
    ASSERT_EQ(broken.Start([this] { ++notified; }), 0);
    timers.Advance(3 * CCpuUsage::kPeriodMs);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(broken.IsBusy(), 1);
}

}  // namespace
}  // namespace qv
