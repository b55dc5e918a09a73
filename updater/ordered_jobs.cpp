#include "updater/ordered_jobs.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

std::size_t PoolWorkerCount() {
    std::size_t n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        n = static_cast<std::size_t>(CPU_COUNT(&set));
    }
    if (n == 0) {
        n = std::thread::hardware_concurrency();
    }
    return std::clamp<std::size_t>(n, 1, kMaxPoolWorkers);
}

namespace {

// The calling thread's time on a processor and time ready but waiting for one, in seconds,
// since its previous report. Spans under 50 ms say too little and are left to grow.
bool ThreadDelays(double* running, double* waiting) {
    thread_local unsigned long long lastRun = 0, lastWait = 0;
    unsigned long long run = 0, wait = 0;
    // path-text: /proc, the thread's own counters; no game folder
    std::FILE* file = std::fopen("/proc/thread-self/schedstat", "re");
    if (file == nullptr) {
        return false;
    }
    const bool read = std::fscanf(file, "%llu %llu", &run, &wait) == 2;
    std::fclose(file);
    if (!read || run < lastRun || wait < lastWait ||
        (run - lastRun) + (wait - lastWait) < 50'000'000ULL) {
        return false;
    }
    *running = static_cast<double>(run - lastRun) / 1e9;
    *waiting = static_cast<double>(wait - lastWait) / 1e9;
    lastRun = run;
    lastWait = wait;
    return true;
}

}  // namespace

PoolGrowth PhasePoolGrowth(std::size_t processors) {
    PoolGrowth growth;
    growth.processors = std::max<std::size_t>(processors, 1);
    growth.mostWorkers = std::min(3 * growth.processors, kMaxPoolWorkers + growth.processors);
    growth.delays = ThreadDelays;
    return growth;
}

struct OrderedJobs::State {
    std::size_t window = 1;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t finished = 0;  // jobs the caller has finished
    std::size_t started = 0;   // how many have started
    bool cancelled = false;
    std::size_t live = 0;      // threads in the worker loop
    std::size_t mostLive = 0;  // the most there were at once
    bool threaded = false;     // a thread started at construction
    std::vector<std::thread::id> gone;  // added threads that left the loop, not yet joined
    std::vector<char> ready;
    std::vector<char> begun;
    std::vector<char> done;
    std::vector<std::thread> threads;

    // The lowest ready job not yet started inside the window, or count.
    std::size_t Next() const {
        const std::size_t end = std::min(ready.size(), finished + window);
        for (std::size_t i = finished; i < end; ++i) {
            if (ready[i] != 0 && begun[i] == 0) {
                return i;
            }
        }
        return ready.size();
    }
};

OrderedJobs::OrderedJobs(std::size_t count, std::size_t workers, std::size_t window,
                         std::function<void(std::size_t)> work, PoolGrowth growth)
    : m_count(count), m_work(std::move(work)), m_growth(std::move(growth)),
      m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.window = std::max<std::size_t>(window, 1);
    s.ready.assign(count, 0);
    s.begun.assign(count, 0);
    s.done.assign(count, 0);
    if (count == 0) {
        return;
    }
    workers = std::clamp<std::size_t>(workers, 1, std::min(s.window, count));
    m_baseWorkers = workers;
    // More threads than jobs that may be open at once would find nothing to do.
    m_growth.mostWorkers = std::min(m_growth.mostWorkers, std::min(s.window, count));
    if (m_growth.mostWorkers <= workers || !m_growth.delays) {
        m_growth.mostWorkers = 0;
    }
    m_growth.processors = std::max<std::size_t>(m_growth.processors, 1);
    std::lock_guard<std::mutex> hold(s.lock);
    s.threads.reserve(std::max(workers, m_growth.mostWorkers));
    for (std::size_t t = 0; t < workers; ++t) {
        try {
            s.threads.emplace_back([this] { Worker(); });
            ++s.live;
        } catch (const std::system_error&) {
            break;  // fewer threads, same results
        }
    }
    s.mostLive = s.live;
    s.threaded = s.live > 0;
}

OrderedJobs::~OrderedJobs() { Stop(); }

// Alone, `live` threads on fewer processors each get processors / live of the time they
// are ready; crowded is well below that. Between the two marks the pool stays as it is, so
// it does not swing at every job.
int OrderedJobs::Crowding(std::size_t live) const {
    double running = 0, waiting = 0;
    if (m_growth.mostWorkers == 0 || !m_growth.delays(&running, &waiting) ||
        running + waiting <= 0) {
        return 0;
    }
    const double share = running / (running + waiting);
    const double alone =
        std::min(1.0, static_cast<double>(m_growth.processors) / static_cast<double>(live));
    if (share < 0.6 * alone && live < m_growth.mostWorkers) {
        return 1;
    }
    if (share >= 0.8 * alone && live > m_baseWorkers) {
        return -1;
    }
    return 0;
}

void OrderedJobs::Worker() {
    State& s = *m_state;
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        std::size_t i = m_count;
        s.changed.wait(hold, [&] {
            return s.cancelled || s.started >= m_count || (i = s.Next()) < m_count;
        });
        if (s.cancelled || s.started >= m_count) {
            --s.live;
            return;
        }
        s.begun[i] = 1;
        ++s.started;
        const std::size_t live = s.live;
        hold.unlock();
        const int crowding = Crowding(live);
        if (crowding > 0) {
            hold.lock();
            if (!s.cancelled && s.live < m_growth.mostWorkers && s.started < m_count) {
                try {
                    // A thread that left takes no new slot: joining it here never waits
                    // long, it gave the lock back on its way out. So a load that comes
                    // and goes through a long run holds at most mostWorkers threads.
                    auto slot = s.threads.end();
                    if (!s.gone.empty()) {
                        const std::thread::id id = s.gone.back();
                        s.gone.pop_back();
                        slot = std::find_if(s.threads.begin(), s.threads.end(),
                                            [id](const std::thread& t) { return t.get_id() == id; });
                    }
                    if (slot != s.threads.end()) {
                        slot->join();
                        *slot = std::thread([this] { Worker(); });
                    } else {
                        s.threads.emplace_back([this] { Worker(); });
                    }
                    ++s.live;
                    s.mostLive = std::max(s.mostLive, s.live);
                } catch (const std::system_error&) {
                    // the threads there are go on
                }
            }
            hold.unlock();
        }
        m_work(i);
        hold.lock();
        s.done[i] = 1;
        s.changed.notify_all();
        if (crowding < 0 && s.live > m_baseWorkers) {
            --s.live;
            s.gone.push_back(std::this_thread::get_id());
            return;
        }
    }
}

std::size_t OrderedJobs::MostThreads() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->mostLive;
}

std::size_t OrderedJobs::ThreadsHeld() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->threads.size();
}

void OrderedJobs::MarkReady(std::size_t i) {
    State& s = *m_state;
    std::lock_guard<std::mutex> hold(s.lock);
    if (i < m_count && s.ready[i] == 0) {
        s.ready[i] = 1;
        s.changed.notify_all();
    }
}

bool OrderedJobs::IsReady(std::size_t i) const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return i < m_count && m_state->ready[i] != 0;
}

void OrderedJobs::Stop() {
    State& s = *m_state;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.cancelled = true;
        s.changed.notify_all();
    }
    // Threads are added only under the lock and never once cancelled, so the list no
    // longer changes.
    for (std::thread& t : s.threads) {
        if (t.joinable()) {
            t.join();
        }
    }
}

int OrderedJobs::Finish(const std::function<int(std::size_t)>& finish,
                        const std::function<int()>& idle) {
    State& s = *m_state;
    int result = 0;
    if (!s.threaded) {
        for (std::size_t i = 0; i < m_count && result == 0; ++i) {
            m_work(i);
            result = finish(i);
        }
        return result;
    }
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.cancelled) {
            return 0;
        }
        std::fill(s.ready.begin(), s.ready.end(), 1);
        s.changed.notify_all();
    }
    try {
        for (std::size_t i = 0; i < m_count && result == 0; ++i) {
            {
                std::unique_lock<std::mutex> hold(s.lock);
                if (s.done[i] == 0 && idle) {
                    hold.unlock();
                    result = idle();
                    hold.lock();
                }
                if (result == 0) {
                    s.changed.wait(hold, [&] { return s.done[i] != 0; });
                }
            }
            if (result == 0) {
                result = finish(i);
            }
            std::lock_guard<std::mutex> hold(s.lock);
            s.finished = i + 1;
            s.cancelled = result != 0;
            s.changed.notify_all();
        }
    } catch (...) {
        Stop();  // the running jobs end before their state goes
        throw;
    }
    Stop();
    return result;
}

int RunOrderedJobs(std::size_t count, std::size_t workers, std::size_t window,
                   const std::function<void(std::size_t)>& work,
                   const std::function<int(std::size_t)>& finish,
                   const std::function<int()>& idle) {
    OrderedJobs jobs(count, workers, window, work);
    return jobs.Finish(finish, idle);
}

}  // namespace qv
