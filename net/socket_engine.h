// The threading base of all networking: worker pools that take packets off their own
// completion port, task queues that run work items on those workers, and the pool's
// I/O backend (an epoll reactor thread by default) whose socket outcomes arrive on the
// same workers. Thread model and numbers: docs/net-core.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/completion_port.h"
#include "net/io_backend.h"

namespace qv {

// Nothing has to be started for sockets here; kept so that callers pair start-up and
// clean-up where the system needs it. Returns 0 (5 would mean the start-up failed).
int NetworkStartup();
void NetworkCleanup();

class IoTaskQueue;

// Runs posted tasks on a worker thread; the meaning of kind and data is the
// implementer's. No virtual destructor: the queue never owns its handler.
class IoTaskQueueHandler {
public:
    virtual void OnTask(IoTaskQueue* queue, std::int32_t kind, void* data) = 0;

protected:
    ~IoTaskQueueHandler() = default;
};

class IoWorkerPool {
public:
    // concurrency >= 0 (0: no limit on threads running at once), threadCount >= 1.
    // Null for bad arguments or when a thread or the backend cannot be started; what was
    // made is stopped and freed then. Without a backend the pool runs an epoll reactor.
    static IoWorkerPool* Create(std::int32_t concurrency, std::int32_t threadCount);
    static IoWorkerPool* Create(std::int32_t concurrency, std::int32_t threadCount,
                                std::unique_ptr<IoBackend> backend);

    // Blocks while task queues or socket endpoints still use the pool (no time-out),
    // then stops the workers and the backend. 0 when gone, -1 when the workers could
    // not be stopped (the pool is then left alive). A null pool returns 0.
    static int Destroy(IoWorkerPool* pool);

    CompletionPort* Port() { return &m_port; }
    IoBackend* Backend() { return m_backend.get(); }
    std::int32_t Concurrency() const { return m_concurrency; }
    std::int32_t ThreadCount() const { return m_threadCount; }
    std::int32_t UserCount() const { return m_users.load(); }

    // Queues and endpoints register here for their lifetime.
    void AddUser();
    void RemoveUser();

    // What a worker does with a packet it took off the port (a task, a socket outcome).
    // A fuzz target that holds the pool's one worker runs its packets on its own thread.
    static void RunPacket(const CompletionPacket& packet);

private:
    IoWorkerPool(std::int32_t concurrency, std::int32_t threadCount,
                 std::unique_ptr<IoBackend> backend);
    ~IoWorkerPool() = default;

    struct Worker {
        std::thread thread;
        IoWorkerPool* pool = nullptr;
    };
    static void WorkerMain(Worker* worker);
    int StopWorkers();

    CompletionPort m_port;
    std::unique_ptr<IoBackend> m_backend;
    bool m_backendStarted = false;
    const std::int32_t m_concurrency;
    const std::int32_t m_threadCount;
    std::mutex m_lock;  // guards m_workers; user drops notify under it
    std::condition_variable m_usersGone;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::atomic<std::int32_t> m_users{0};
};

// Work items run on a pool's workers. Records are recycled through a free list so a
// steady stream of posts does not allocate.
class IoTaskQueue {
public:
    // Null for a null handler or no memory; otherwise one more user of the pool. A queue
    // without a pool can be made, but every post to it fails with 4.
    static IoTaskQueue* Create(IoWorkerPool* pool, IoTaskQueueHandler* handler);
    // Blocks while tasks of the queue are posted and not finished; 0 when gone.
    // Posting during or after destruction is the caller's error.
    static int Destroy(IoTaskQueue* queue);

    // 0 on the port; 2 no task record; 4 no pool or the post failed. The running
    // count is raised before the post, so a concurrent Destroy cannot miss a task that
    // is already on the port.
    int Post(std::int32_t kind, void* data);

    std::int32_t RunningCount() const { return m_running.load(); }
    // Task records made so far; steady posting reuses them instead of allocating.
    std::int32_t RecordCount() const { return m_records.load(); }
    IoWorkerPool* Pool() const { return m_pool; }

    // Called by a worker for a packet under kCompletionKeyTask.
    static void RunTask(void* record);

private:
    struct TaskRecord {
        std::int32_t kind = 0;
        void* data = nullptr;
        IoTaskQueue* queue = nullptr;
        TaskRecord* next = nullptr;
    };

    IoTaskQueue(IoWorkerPool* pool, IoTaskQueueHandler* handler);
    ~IoTaskQueue();
    TaskRecord* TakeRecord();
    void ReturnRecord(TaskRecord* record);

    IoWorkerPool* m_pool;
    IoTaskQueueHandler* m_handler;
    std::atomic<std::int32_t> m_running{0};
    std::atomic<std::int32_t> m_records{0};
    std::mutex m_freeLock;  // guards m_free; finished tasks notify under it
    std::condition_variable m_tasksDone;
    TaskRecord* m_free = nullptr;
};

// A component's own workers: a pool and the one task queue it posts to.
struct IoTaskPool {
    IoWorkerPool* pool = nullptr;
    IoTaskQueue* queue = nullptr;

    // 0; 1 when the pool cannot be started, 2 without memory for the queue. On failure
    // nothing is left made.
    int Create(std::int32_t concurrency, std::int32_t threadCount, IoTaskQueueHandler* handler);
    // The queue first (waiting for its tasks), then the pool; nothing when not made.
    void Destroy();
};

}  // namespace qv
