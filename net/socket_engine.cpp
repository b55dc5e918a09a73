/*
 * Runs posted packets on a fixed set of worker threads that share one completion port.
 * IoTaskQueue::Post wraps a work item in a record and puts it on the port; a worker takes it off,
 * and RunPacket sends it by its key to the task's handler or to the socket code. Lifetimes are
 * held by two counters: a queue counts its unfinished tasks, and a pool counts its users. Each
 * Destroy waits for its counter to reach 0 before it frees anything, so queues must go before
 * their pool.
 */
#include "net/socket_engine.h"

#include <new>
#include <system_error>

#include "net/epoll_backend.h"
#include "net/socket_endpoint.h"

namespace qv {

int NetworkStartup()
{
    return 0;
}

void NetworkCleanup() {}

IoWorkerPool::IoWorkerPool(std::int32_t concurrency, std::int32_t threadCount,
                           std::unique_ptr<IoBackend> backend)
    : m_port(concurrency),
      m_backend(std::move(backend)),
      m_concurrency(concurrency),
      m_threadCount(threadCount)
{
}

IoWorkerPool* IoWorkerPool::Create(std::int32_t concurrency, std::int32_t threadCount)
{
    if (concurrency < 0 || threadCount < 1) {
        return nullptr;
    }
    std::unique_ptr<IoBackend> backend(new (std::nothrow) EpollBackend());
    if (!backend) {
        return nullptr;
    }
    return Create(concurrency, threadCount, std::move(backend));
}

IoWorkerPool* IoWorkerPool::Create(std::int32_t concurrency, std::int32_t threadCount,
                                   std::unique_ptr<IoBackend> backend)
{
    if (concurrency < 0 || threadCount < 1 || !backend) {
        return nullptr;
    }
    IoWorkerPool* pool = new (std::nothrow) IoWorkerPool(concurrency, threadCount,
                                                         std::move(backend));
    if (!pool) {
        return nullptr;
    }
    bool ok = pool->m_backend->Start(&pool->m_port);
    pool->m_backendStarted = ok;
    // The loop ends at the first failure. With threadCount 4 and the third thread failing to
    // start, m_workers holds three records, two with a thread: Destroy then posts two stop
    // packets, joins two threads and erases three records.
    for (std::int32_t i = 0; ok && i < threadCount; ++i) {
        try {
            std::lock_guard<std::mutex> guard(pool->m_lock);
            pool->m_workers.push_back(std::make_unique<Worker>());
            Worker* worker = pool->m_workers.back().get();
            // Set before the thread starts, because WorkerMain reads it at once. The vector holds
            // pointers, so its growth doesn't move a Worker that a thread is already using.
            worker->pool = pool;
            worker->thread = std::thread(&IoWorkerPool::WorkerMain, worker);
        } catch (const std::exception&) {
            ok = false;  // the record without a thread is skipped by StopWorkers
        }
    }
    if (!ok) {
        Destroy(pool);
        return nullptr;
    }
    return pool;
}

void IoWorkerPool::WorkerMain(Worker* worker)
{
    CompletionPort& port = worker->pool->m_port;
    for (;;) {
        CompletionPacket packet;
        port.Wait(packet);
        // The stop key is handled here and not in RunPacket, as only this loop can end the thread.
        // A worker takes exactly one stop packet, which is why StopWorkers posts one per thread.
        if (packet.key == kCompletionKeyStop) {
            break;
        }
        RunPacket(packet);
    }
    port.Leave();
}

void IoWorkerPool::RunPacket(const CompletionPacket& packet)
{
    if (packet.key == kCompletionKeyTask && packet.overlapped) {
        IoTaskQueue::RunTask(packet.overlapped);
    } else if (packet.key == kCompletionKeySocket && packet.overlapped) {
        SocketContext::OnIoCompletion(packet.bytes, packet.overlapped, packet.success);
    }
    // Any other key is not ours: ignore it and keep serving.
}

void IoWorkerPool::AddUser()
{
    m_users.fetch_add(1);
}

// The count drops under m_lock so that Destroy, which checks it under the same lock, can't see 0
// and free the pool before the notify here is done. AddUser needs no lock, since a rising count
// wakes nobody.
void IoWorkerPool::RemoveUser()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_users.fetch_sub(1) == 1) {
        m_usersGone.notify_all();
    }
}

int IoWorkerPool::StopWorkers()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Every stop packet is posted before the first join. A packet goes to whichever worker takes
    // it, so posting and joining one by one could wait for a thread whose packet another worker
    // took.
    for (auto& worker : m_workers) {
        if (worker->thread.joinable() &&
            !m_port.Post(CompletionPacket{kCompletionKeyStop, nullptr, 0, false})) {
            return -1;
        }
    }
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if ((*it)->thread.joinable()) {
            try {
                (*it)->thread.join();
            } catch (const std::system_error&) {
                return -1;
            }
        }
        // Joined workers are erased as the loop goes, so a later call after a -1 handles just
        // those that remain.
        it = m_workers.erase(it);
    }
    return 0;
}

int IoWorkerPool::Destroy(IoWorkerPool* pool)
{
    if (!pool) {
        return 0;
    }
    {
        // The owner must free every queue and endpoint first; we wait for them without
        // a time-out, never holding the lock while we wait.
        std::unique_lock<std::mutex> guard(pool->m_lock);
        pool->m_usersGone.wait(guard, [pool] { return pool->m_users.load() == 0; });
    }
    // The backend was given a pointer to m_port, so it is stopped while the port and its workers
    // still exist. Clearing the flag keeps a second Destroy, after a -1, from stopping it twice.
    if (pool->m_backendStarted) {
        pool->m_backend->Stop();
        pool->m_backendStarted = false;
    }
    if (pool->StopWorkers() != 0) {
        return -1;
    }
    delete pool;
    return 0;
}

IoTaskQueue::IoTaskQueue(IoWorkerPool* pool, IoTaskQueueHandler* handler)
    : m_pool(pool), m_handler(handler)
{
}

// Frees just the records on the free list. That covers them all, because Destroy waits for the
// running count to reach 0 and a record is back on the list before its count is dropped.
IoTaskQueue::~IoTaskQueue()
{
    while (m_free) {
        TaskRecord* next = m_free->next;
        delete m_free;
        m_free = next;
    }
}

IoTaskQueue* IoTaskQueue::Create(IoWorkerPool* pool, IoTaskQueueHandler* handler)
{
    if (!handler) {
        return nullptr;
    }
    IoTaskQueue* queue = new (std::nothrow) IoTaskQueue(pool, handler);
    if (!queue) {
        return nullptr;
    }
    if (pool) {
        pool->AddUser();
    }
    return queue;
}

int IoTaskQueue::Destroy(IoTaskQueue* queue)
{
    if (!queue) {
        return -1;
    }
    {
        std::unique_lock<std::mutex> guard(queue->m_freeLock);
        queue->m_tasksDone.wait(guard, [queue] { return queue->m_running.load() == 0; });
    }
    // The pool pointer is copied out before the delete, and the user is dropped last: after
    // RemoveUser a waiting IoWorkerPool::Destroy may free the pool.
    IoWorkerPool* pool = queue->m_pool;
    delete queue;
    if (pool) {
        pool->RemoveUser();
    }
    return 0;
}

// Takes the record returned last, and allocates outside the lock only when the list is empty.
// Three posts that each wait for the one before to finish use one record, so RecordCount stays 1.
IoTaskQueue::TaskRecord* IoTaskQueue::TakeRecord()
{
    {
        std::lock_guard<std::mutex> guard(m_freeLock);
        if (m_free) {
            TaskRecord* record = m_free;
            m_free = record->next;
            record->next = nullptr;
            return record;
        }
    }
    TaskRecord* record = new (std::nothrow) TaskRecord();
    if (record) {
        m_records.fetch_add(1);
    }
    return record;
}

void IoTaskQueue::ReturnRecord(TaskRecord* record)
{
    std::lock_guard<std::mutex> guard(m_freeLock);
    record->next = m_free;
    m_free = record;
}

int IoTaskQueue::Post(std::int32_t kind, void* data)
{
    if (!m_pool) {
        return 4;
    }
    TaskRecord* record = TakeRecord();
    if (!record) {
        return 2;
    }
    // The record is filled in completely before the post, as a worker may run it before Post
    // returns. After a successful post it belongs to that worker and isn't touched here.
    record->kind = kind;
    record->data = data;
    record->queue = this;
    // Counted before it can run, so that Destroy never sees 0 while it is on the port.
    m_running.fetch_add(1);
    if (!m_pool->Port()->Post(CompletionPacket{kCompletionKeyTask, record, 0, true})) {
        ReturnRecord(record);
        std::lock_guard<std::mutex> guard(m_freeLock);
        if (m_running.fetch_sub(1) == 1) {
            m_tasksDone.notify_all();
        }
        return 4;
    }
    return 0;
}

void IoTaskQueue::RunTask(void* overlapped)
{
    auto* record = static_cast<TaskRecord*>(overlapped);
    IoTaskQueue* queue = record->queue;
    // The handler runs without the lock, so it may post to the same queue. Its own task still
    // counts as running until it returns, so calling IoTaskQueue::Destroy on this queue from
    // inside OnTask would wait forever.
    queue->m_handler->OnTask(queue, record->kind, record->data);
    std::lock_guard<std::mutex> guard(queue->m_freeLock);
    record->next = queue->m_free;
    queue->m_free = record;
    // Notified under the lock: Destroy cannot free the queue before we let go of it.
    if (queue->m_running.fetch_sub(1) == 1) {
        queue->m_tasksDone.notify_all();
    }
}

int IoTaskPool::Create(std::int32_t concurrency, std::int32_t threadCount,
                       IoTaskQueueHandler* handler)
{
    pool = IoWorkerPool::Create(concurrency, threadCount);
    if (!pool) {
        return 1;
    }
    // A null handler also ends here with 2, after the pool was started, and the pool is taken down
    // again.
    queue = IoTaskQueue::Create(pool, handler);
    if (!queue) {
        IoWorkerPool::Destroy(pool);
        pool = nullptr;
        return 2;
    }
    return 0;
}

void IoTaskPool::Destroy()
{
    // The queue is a user of the pool, so destroying the pool first would block forever on its
    // user count. The cleared pointers turn a second call into a no-op.
    if (queue) {
        IoTaskQueue::Destroy(queue);
        queue = nullptr;
    }
    if (pool) {
        IoWorkerPool::Destroy(pool);
        pool = nullptr;
    }
}

}  // namespace qv
