#include "launcher/core/cpu_usage.h"

#include <sstream>

#include "platform/files.h"

namespace qv {

bool ParseProcStat(const std::string& text, CpuTimes& times) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("cpu ", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        // user nice system idle iowait irq softirq steal (guest and guest_nice are inside user)
        std::uint64_t value[8] = {};
        int count = 0;
        while (count < 8 && fields >> value[count]) ++count;
        if (count < 4) return false;
        times.idle = value[3] + value[4];
        times.kernel = value[2] + value[5] + value[6] + value[7] + times.idle;
        times.user = value[0] + value[1];
        return true;
    }
    return false;
}

std::int64_t LoadBetween(const CpuTimes& previous, const CpuTimes& current) {
    const std::uint64_t dIdle = current.idle - previous.idle;
    const std::uint64_t dKernel = current.kernel - previous.kernel;
    const std::uint64_t dUser = current.user - previous.user;
    const std::uint64_t total = dKernel + dUser;
    if (total == 0) return 0;
    // Idle may advance more than the sums that contain it when the counters were read at
    // slightly different moments: that "negative" load counts as fully busy.
    if (dIdle > total) return 100;
    const unsigned __int128 busy = total - dIdle;
    return static_cast<std::int64_t>(busy * 100u / total);
}

CCpuUsage::CCpuUsage(TimerService& timers, std::string statPath)
    : m_timers(timers), m_statPath(std::move(statPath)) {
    ResetSamples();
}

CCpuUsage::~CCpuUsage() { Stop(); }

void CCpuUsage::ResetSamples() { m_samples.fill(100); }

int CCpuUsage::Start(std::function<void()> notification) {
    ResetSamples();
    if (!notification) return kBadArguments;
    if (m_running) return kAlreadyRunning;
    m_timerId = m_timers.SetTimer(kPeriodMs, [this] { Sample(); });
    m_running = 1;
    m_threshold = kBusyThreshold;
    m_notification = std::move(notification);
    return 0;
}

void CCpuUsage::Stop() {
    if (m_timerId == 0) return;
    m_timers.KillTimer(m_timerId);
    m_timerId = 0;
    m_threshold = 0;
    ResetSamples();
    m_notification = nullptr;
    m_running = 0;
}

int CCpuUsage::IsBusy() const {
    for (std::int64_t sample : m_samples) {
        if (sample > m_threshold) return 1;
    }
    return 0;
}

void CCpuUsage::Sample() {
    std::string text;
    CpuTimes now;
    // path-text: /proc, the game process's counters; no game folder
    if (ReadWholeFile(m_statPath, text, nullptr, 1u << 20) && ParseProcStat(text, now)) {
        m_samples[m_next] = LoadBetween(m_previous, now);
        m_next = (m_next + 1) % kSamples;
        m_previous = now;
    }
    // The notification may stop the sampler (and so clear itself): call a copy.
    if (m_notification) {
        std::function<void()> notify = m_notification;
        notify();
    }
}

}  // namespace qv
