// Runs independent jobs on a small pool of threads and hands each one back to the calling
// thread in the order the jobs were listed, as if they had run there one after the other.
//
// The phases use it for the heavy part of installing files (unpacking, applying deltas,
// hashing), which touches only the file's own staged copy, while everything a caller can
// see (the step trace, the manifest, the installed file's rename, the progress) stays on
// the calling thread in the listed order.
//
// Memory and disk stay bounded: a job starts only while fewer than `window` jobs have
// started and not been finished by the caller, so at most `window` results wait at once
// and at most `workers` jobs run at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace qv {

// The most threads a pool takes, whatever the machine: past this the disk, not the
// processors, sets the pace, and every running job holds its own buffers.
inline constexpr std::size_t kMaxPoolWorkers = 16;

// The processors this process may run on (its affinity, so a run held to two cores uses
// two), between 1 and kMaxPoolWorkers.
std::size_t PoolWorkerCount();

// A pool with one thread a processor gets only its share of them when other programs'
// threads want the same processors: the scheduler shares a processor between runnable
// threads, not programs. While its threads are kept waiting for a processor much longer
// than a pool of that many threads would keep itself waiting, the pool adds a thread at a
// job's start, up to `mostWorkers`, and lets the added ones go again once that stops.
// `delays` reports, for the calling thread since its previous call, its time running and
// its time ready but waiting for a processor (false: not known, no change).
struct PoolGrowth {
    std::size_t mostWorkers = 0;  // 0: the pool keeps the threads it started with
    std::size_t processors = 1;   // the processors the pool's threads share
    std::function<bool(double* running, double* waiting)> delays;
};

// How the phases grow their pool: up to three threads a processor (each running job
// holds its own buffers, about 11 MiB for an unpacked file), never past kMaxPoolWorkers
// plus the processors; the thread's delays come from the scheduler's own accounting
// (/proc/thread-self/schedstat).
PoolGrowth PhasePoolGrowth(std::size_t processors);

// Runs work(i) for i = 0 .. count - 1 on up to `workers` threads and finish(i) on the
// calling thread, in index order, each once its work(i) has returned. work must not throw
// and must touch only what belongs to job i. A non-zero result of finish(i) ends the run:
// no further job starts, the running ones are waited for, and that result is returned
// (finish is not called for the rest). 0 when every job finished. An exception from
// finish ends the run the same way and goes on to the caller once the running jobs have
// returned. When no thread can be started the jobs run on the calling thread.
//
// idle, when given, runs on the calling thread each time it is about to wait for the next
// job's work: the place for what can wait until the caller has nothing else to do. Its
// non-zero result ends the run as finish's does.
int RunOrderedJobs(std::size_t count, std::size_t workers, std::size_t window,
                   const std::function<void(std::size_t)>& work,
                   const std::function<int(std::size_t)>& finish,
                   const std::function<int()>& idle = {});

// The same run in two halves, so that jobs can start while their input still arrives: the
// pool starts at construction, but a job starts only once it is marked ready, the lowest
// ready index first among the `window` after the last finished one. Finish marks every
// job ready and then finishes them in index order exactly as RunOrderedJobs does. Leaving
// without Finish (or after it) stops the pool: no job starts any more and the running
// ones are waited for, so work may use state that outlives this object only.
class OrderedJobs {
public:
    OrderedJobs(std::size_t count, std::size_t workers, std::size_t window,
                std::function<void(std::size_t)> work, PoolGrowth growth = {});
    ~OrderedJobs();
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;

    std::size_t Count() const { return m_count; }
    // Only the thread that calls Finish marks jobs ready.
    void MarkReady(std::size_t i);
    bool IsReady(std::size_t i) const;
    int Finish(const std::function<int(std::size_t)>& finish,
               const std::function<int()>& idle = {});
    // The most threads that ran jobs at once so far.
    std::size_t MostThreads() const;
    // The threads the pool holds, running or left and not yet joined.
    std::size_t ThreadsHeld() const;

private:
    void Worker();
    void Stop();
    // Whether the calling worker, about to run a job, should add a thread (+1), leave once
    // the job is done (-1) or neither (0).
    int Crowding(std::size_t live) const;

    struct State;
    std::size_t m_count;
    std::function<void(std::size_t)> m_work;
    PoolGrowth m_growth;
    std::size_t m_baseWorkers = 0;
    std::unique_ptr<State> m_state;
};

}  // namespace qv
