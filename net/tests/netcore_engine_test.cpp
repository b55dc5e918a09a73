// Worker pools and task queues: creation rules, destruction that waits for its users,
// record reuse, stray completion keys, and ordering versus parallelism.
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket_engine.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using qv::IoTaskQueue;
using qv::IoWorkerPool;

// Runs a function per task; data points at the function.
class FunctionHandler : public qv::IoTaskQueueHandler {
public:
    using Fn = std::function<void(std::int32_t)>;
    explicit FunctionHandler(Fn fn) : m_fn(std::move(fn)) {}
    void OnTask(IoTaskQueue*, std::int32_t kind, void*) override { m_fn(kind); }

private:
    Fn m_fn;
};

// A task queue on a pool of its own whose handler counts the tasks it ran. The test
// destroys both itself: what each destroy returns is part of what it checks.
struct CountingQueue {
    std::atomic<int> runs{0};
    FunctionHandler handler{[this](std::int32_t) { runs.fetch_add(1); }};
    IoWorkerPool* pool = nullptr;
    IoTaskQueue* queue = nullptr;

    void Create(std::int32_t concurrency, std::int32_t threads)
    {
        pool = IoWorkerPool::Create(concurrency, threads);
        ASSERT_NE(pool, nullptr);
        queue = IoTaskQueue::Create(pool, &handler);
        ASSERT_NE(queue, nullptr);
    }
};

TEST(netcoreEngine, CreateChecksArgumentsAndStartsEveryWorker)
{
    struct Case {
        std::int32_t concurrency;
        std::int32_t threads;
        bool made;
    };
    const std::array<Case, 5> cases{{
        {-1, 1, false},
        {0, 0, false},
        {1, -3, false},
        {0, 4, true},
        {1, 1, true},
    }};
    for (const Case& c : cases) {
        IoWorkerPool* pool = IoWorkerPool::Create(c.concurrency, c.threads);
        EXPECT_EQ(pool != nullptr, c.made)
            << "concurrency " << c.concurrency << " threads " << c.threads;
        if (!pool) {
            continue;
        }
        // Every worker must be able to take a task at the same time (concurrency 0), so
        // each of the tasks waits until all of them have started.
        std::atomic<int> started{0};
        FunctionHandler handler([&](std::int32_t) {
            started.fetch_add(1);
            qvtest::waitFor([&] { return started.load() >= (c.concurrency ? 1 : c.threads); });
        });
        IoTaskQueue* queue = IoTaskQueue::Create(pool, &handler);
        ASSERT_NE(queue, nullptr);
        for (int i = 0; i < c.threads; ++i) {
            ASSERT_EQ(queue->Post(i, nullptr), 0);
        }
        EXPECT_TRUE(qvtest::waitFor([&] { return started.load() == c.threads; }))
            << "concurrency " << c.concurrency << " threads " << c.threads;
        EXPECT_EQ(IoTaskQueue::Destroy(queue), 0);
        EXPECT_EQ(IoWorkerPool::Destroy(pool), 0);
    }
}

TEST(netcoreEngine, QueueNeedsAHandlerAndAPoolToPost)
{
    IoWorkerPool* pool = IoWorkerPool::Create(1, 1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(IoTaskQueue::Create(pool, nullptr), nullptr);
    EXPECT_EQ(pool->UserCount(), 0);
    FunctionHandler handler([](std::int32_t) {});
    IoTaskQueue* orphan = IoTaskQueue::Create(nullptr, &handler);
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->Post(1, nullptr), 4);
    EXPECT_EQ(orphan->RunningCount(), 0);
    EXPECT_EQ(IoTaskQueue::Destroy(orphan), 0);
    EXPECT_EQ(IoWorkerPool::Destroy(pool), 0);
}

TEST(netcoreEngine, PoolDestroyWaitsUntilItsLastQueueIsGone)
{
    IoWorkerPool* pool = IoWorkerPool::Create(0, 2);
    ASSERT_NE(pool, nullptr);
    FunctionHandler handler([](std::int32_t) {});
    IoTaskQueue* queue = IoTaskQueue::Create(pool, &handler);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(pool->UserCount(), 1);

    std::atomic<bool> queueGone{false};
    std::atomic<bool> poolGone{false};
    std::atomic<bool> orderKept{false};
    std::thread destroyer([&] {
        EXPECT_EQ(IoWorkerPool::Destroy(pool), 0);
        orderKept = queueGone.load();
        poolGone = true;
    });
    EXPECT_FALSE(qvtest::waitFor([&] { return poolGone.load(); }, 200ms));
    queueGone = true;  // set before the user goes: the destroyer must see it
    EXPECT_EQ(IoTaskQueue::Destroy(queue), 0);
    destroyer.join();
    EXPECT_TRUE(orderKept);
}

TEST(netcoreEngine, QueueDestroyWaitsForTheRunningTask)
{
    IoWorkerPool* pool = IoWorkerPool::Create(0, 2);
    ASSERT_NE(pool, nullptr);
    std::atomic<bool> release{false};
    std::atomic<bool> inTask{false};
    std::atomic<bool> taskReturned{false};
    FunctionHandler handler([&](std::int32_t) {
        inTask = true;
        qvtest::waitFor([&] { return release.load(); }, 30s);
        taskReturned = true;
    });
    IoTaskQueue* queue = IoTaskQueue::Create(pool, &handler);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(queue->Post(1, nullptr), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return inTask.load(); }));

    std::atomic<bool> queueGone{false};
    bool returnedAfterTask = false;
    std::thread destroyer([&] {
        EXPECT_EQ(IoTaskQueue::Destroy(queue), 0);
        returnedAfterTask = taskReturned.load();
        queueGone = true;
    });
    EXPECT_FALSE(qvtest::waitFor([&] { return queueGone.load(); }, 200ms));
    release = true;
    destroyer.join();
    EXPECT_TRUE(returnedAfterTask);
    EXPECT_EQ(IoWorkerPool::Destroy(pool), 0);
}

// A task posted from a thread outside the pool may be the pool's last: once it has run,
// its owner destroys queue and pool while the posting thread may still be inside Post.
// Post must be done with the port by the time the packet can be taken (the thread
// sanitizer reports the port's condition being destroyed under a late signal otherwise).
TEST(netcoreEngine, PoolMayGoAsSoonAsATaskPostedFromOutsideHasRun)
{
    for (int round = 0; round < 20; ++round) {
        IoWorkerPool* pool = IoWorkerPool::Create(0, 1);
        ASSERT_NE(pool, nullptr);
        std::atomic<bool> ran{false};
        FunctionHandler handler([&](std::int32_t) { ran = true; });
        IoTaskQueue* queue = IoTaskQueue::Create(pool, &handler);
        ASSERT_NE(queue, nullptr);
        std::thread poster([queue] { EXPECT_EQ(queue->Post(1, nullptr), 0); });
        ASSERT_TRUE(qvtest::waitFor([&] { return ran.load(); }));
        EXPECT_EQ(IoTaskQueue::Destroy(queue), 0);
        EXPECT_EQ(IoWorkerPool::Destroy(pool), 0);
        poster.join();
    }
}

TEST(netcoreEngine, TasksRunOnceAndTheirRecordsAreReused)
{
    CountingQueue tasks;
    ASSERT_NO_FATAL_FAILURE(tasks.Create(1, 1));
    for (int i = 1; i <= 200; ++i) {
        ASSERT_EQ(tasks.queue->Post(i, nullptr), 0);
        ASSERT_TRUE(qvtest::waitFor([&] { return tasks.queue->RunningCount() == 0; }));
        ASSERT_EQ(tasks.runs.load(), i);
    }
    // One at a time: the first record served every later post.
    EXPECT_EQ(tasks.queue->RecordCount(), 1);
    EXPECT_EQ(IoTaskQueue::Destroy(tasks.queue), 0);
    EXPECT_EQ(tasks.runs.load(), 200);
    EXPECT_EQ(IoWorkerPool::Destroy(tasks.pool), 0);
}

TEST(netcoreEngine, PacketWithAnUnknownKeyIsIgnored)
{
    CountingQueue tasks;
    ASSERT_NO_FATAL_FAILURE(tasks.Create(0, 1));
    int stray = 0;
    ASSERT_TRUE(tasks.pool->Port()->Post(qv::CompletionPacket{7, &stray, 12, true}));
    ASSERT_TRUE(tasks.pool->Port()->Post(qv::CompletionPacket{99, nullptr, 0, false}));
    ASSERT_EQ(tasks.queue->Post(0, nullptr), 0);
    EXPECT_TRUE(qvtest::waitFor([&] { return tasks.runs.load() == 1; }));
    EXPECT_EQ(IoTaskQueue::Destroy(tasks.queue), 0);
    EXPECT_EQ(IoWorkerPool::Destroy(tasks.pool), 0);
}

// One worker runs tasks one at a time in post order; four run them side by side; a
// concurrency of 1 over four threads lets only one run at once.
TEST(netcoreEngine, OrderAndParallelismFollowThreadsAndConcurrency)
{
    struct Case {
        std::int32_t concurrency;
        std::int32_t threads;
        int expectedMaxParallel;
        bool ordered;
    };
    const std::array<Case, 3> cases{{{1, 1, 1, true}, {0, 4, 4, false}, {1, 4, 1, false}}};
    for (const Case& c : cases) {
        IoWorkerPool* pool = IoWorkerPool::Create(c.concurrency, c.threads);
        ASSERT_NE(pool, nullptr);
        std::mutex lock;
        std::vector<std::int32_t> order;
        std::atomic<int> running{0};
        std::atomic<int> maxRunning{0};
        constexpr int kTasks = 64;
        FunctionHandler handler([&](std::int32_t kind) {
            int now = running.fetch_add(1) + 1;
            int seen = maxRunning.load();
            while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
            }
            // The first tasks hold on until the expected parallelism shows (or a short
            // while passes, when it must not show).
            if (kind < c.expectedMaxParallel) {
                qvtest::waitFor([&] { return maxRunning.load() >= c.expectedMaxParallel; });
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(kind);
            }
            running.fetch_sub(1);
        });
        IoTaskQueue* queue = IoTaskQueue::Create(pool, &handler);
        ASSERT_NE(queue, nullptr);
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_EQ(queue->Post(i, nullptr), 0);
        }
        ASSERT_EQ(IoTaskQueue::Destroy(queue), 0);
        EXPECT_EQ(order.size(), static_cast<std::size_t>(kTasks));
        EXPECT_EQ(maxRunning.load(), c.expectedMaxParallel)
            << "concurrency " << c.concurrency << " threads " << c.threads;
        if (c.ordered) {
            for (int i = 0; i < kTasks; ++i) {
                EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
            }
        }
        EXPECT_EQ(IoWorkerPool::Destroy(pool), 0);
    }
}

}  // namespace
