// The processor-load sampler that tells the launcher when the game (a separate process it
// does not wait for) has really started and when it has ended. Once a second it reads the
// system-wide processor times from /proc/stat, keeps the last 30 loads in percent and calls
// one notification; the frame's handler asks IsBusy() whether any recent sample was above
// the threshold.
//
// Everything runs on the thread that drives the timer service (the user-interface thread);
// nothing is locked. The ring reads as busy for 30 seconds after every start, because a start
// fills it with 100.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "launcher/core/timer_service.h"

namespace qv {

// System processor times in the three sums the load formula uses (clock ticks).
struct CpuTimes {
    std::uint64_t idle = 0;    // idle + iowait
    std::uint64_t kernel = 0;  // system + irq + softirq + steal, plus idle (kernel time includes idle)
    std::uint64_t user = 0;    // user + nice (guest time is already inside user)
};

// Reads the "cpu " line of a /proc/stat text; false when it is missing or malformed.
bool ParseProcStat(const std::string& text, CpuTimes& times);

// Load in percent between two readings: (dKernel + dUser - dIdle) * 100 / (dKernel + dUser),
// differences taken modulo 2^64 so a counter that wrapped still gives its true advance. A
// negative load counts as 100; no advance at all counts as 0 (idle).
std::int64_t LoadBetween(const CpuTimes& previous, const CpuTimes& current);

class CCpuUsage {
public:
    static constexpr int kSamples = 30;
    static constexpr std::uint32_t kPeriodMs = 1000;
    static constexpr std::int32_t kBusyThreshold = 20;
    // Results of Start.
    static constexpr int kBadArguments = 160;
    static constexpr int kAlreadyRunning = 1247;

    // statPath: the processor statistics file (tests hand in a fixture).
    explicit CCpuUsage(TimerService& timers, std::string statPath = "/proc/stat");
    virtual ~CCpuUsage();
    CCpuUsage(const CCpuUsage&) = delete;
    CCpuUsage& operator=(const CCpuUsage&) = delete;

    // Resets the ring to 100 (also while running); kBadArguments for an empty notification,
    // kAlreadyRunning while running, else starts the one-second sampling and returns 0.
    int Start(std::function<void()> notification);
    // Stops sampling and resets the ring; nothing when stopped.
    void Stop();
    // 1 when any of the 30 samples is above the threshold (20 while running, 0 when stopped).
    int IsBusy() const;

    bool Running() const { return m_running != 0; }
    const std::array<std::int64_t, kSamples>& Samples() const { return m_samples; }

    // One sampling step, as the timer runs it.
    void Sample();

private:
    void ResetSamples();

    TimerService& m_timers;
    std::string m_statPath;
    std::uint32_t m_timerId = 0;
    std::int32_t m_threshold = 0;
    std::int32_t m_running = 0;
    std::array<std::int64_t, kSamples> m_samples{};
    std::uint32_t m_next = 0;
    // The previous reading; zero until the first sample, so that one measures from boot.
    CpuTimes m_previous;
    std::function<void()> m_notification;
};

}  // namespace qv
