#include "updater/ordered_jobs.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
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

struct OrderedJobs::State {
    std::size_t window = 1;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t finished = 0;  // jobs the caller has finished
    std::size_t started = 0;   // how many have started
    bool cancelled = false;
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
                         std::function<void(std::size_t)> work)
    : m_count(count), m_work(std::move(work)), m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.window = std::max<std::size_t>(window, 1);
    s.ready.assign(count, 0);
    s.begun.assign(count, 0);
    s.done.assign(count, 0);
    if (count == 0) {
        return;
    }
    workers = std::clamp<std::size_t>(workers, 1, std::min(s.window, count));
    s.threads.reserve(workers);
    for (std::size_t t = 0; t < workers; ++t) {
        try {
            s.threads.emplace_back([this] { Worker(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, same results
        }
    }
}

OrderedJobs::~OrderedJobs() { Stop(); }

void OrderedJobs::Worker() {
    State& s = *m_state;
    std::unique_lock<std::mutex> hold(s.lock);
    for (;;) {
        std::size_t i = m_count;
        s.changed.wait(hold, [&] {
            return s.cancelled || s.started >= m_count || (i = s.Next()) < m_count;
        });
        if (s.cancelled || s.started >= m_count) {
            return;
        }
        s.begun[i] = 1;
        ++s.started;
        hold.unlock();
        m_work(i);
        hold.lock();
        s.done[i] = 1;
        s.changed.notify_all();
    }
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
    if (s.threads.empty()) {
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
