#include "updater/ordered_jobs.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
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

int RunOrderedJobs(std::size_t count, std::size_t workers, std::size_t window,
                   const std::function<void(std::size_t)>& work,
                   const std::function<int(std::size_t)>& finish) {
    if (count == 0) {
        return 0;
    }
    window = std::max<std::size_t>(window, 1);
    workers = std::clamp<std::size_t>(workers, 1, std::min(window, count));

    std::mutex lock;
    std::condition_variable changed;
    std::size_t next = 0;      // the next job to start
    std::size_t finished = 0;  // jobs the caller has finished
    bool cancelled = false;
    std::vector<char> done(count, 0);

    const auto worker = [&] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return cancelled || next >= count || next < finished + window; });
            if (cancelled || next >= count) {
                return;
            }
            const std::size_t i = next++;
            hold.unlock();
            work(i);
            hold.lock();
            done[i] = 1;
            changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t t = 0; t < workers; ++t) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // fewer threads, same results
        }
    }
    int result = 0;
    if (threads.empty()) {
        for (std::size_t i = 0; i < count && result == 0; ++i) {
            work(i);
            result = finish(i);
        }
        return result;
    }
    const auto stop = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            cancelled = true;
            changed.notify_all();
        }
        for (std::thread& t : threads) {
            t.join();
        }
    };
    try {
        for (std::size_t i = 0; i < count && result == 0; ++i) {
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return done[i] != 0; });
            }
            result = finish(i);
            std::lock_guard<std::mutex> hold(lock);
            finished = i + 1;
            cancelled = result != 0;
            changed.notify_all();
        }
    } catch (...) {
        stop();  // the running jobs end before their state goes
        throw;
    }
    stop();
    return result;
}

}  // namespace qv
