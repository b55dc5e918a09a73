// A completion port of our own: a FIFO of completion packets that worker threads wait
// on. Every hand-over between threads of one worker pool travels through it: task
// posts, socket outcomes from the pool's reactor, and the stop packets of destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qv {

// Completion keys of a worker pool's port.
enum CompletionKey : std::uintptr_t {
    kCompletionKeyStop = 0,    // the worker that takes it ends
    kCompletionKeyTask = 1,    // overlapped = a task record of an IoTaskQueue
    kCompletionKeySocket = 2,  // overlapped = an operation block of a SocketContext
};

struct CompletionPacket {
    std::uintptr_t key = 0;
    void* overlapped = nullptr;
    std::uint32_t bytes = 0;
    bool success = false;
};

class CompletionPort {
public:
    // concurrency 0 lets every waiting thread run at once; n > 0 lets at most n threads
    // hold a packet at the same time (a thread counts as running from the packet it
    // took until it waits again).
    explicit CompletionPort(int concurrency);
    CompletionPort(const CompletionPort&) = delete;
    CompletionPort& operator=(const CompletionPort&) = delete;

    // Queues one packet; false only when memory runs out (nothing is queued then).
    bool Post(const CompletionPacket& packet);

    // Blocks until a packet is available (and, under a concurrency limit, until this
    // thread may run), then takes it. Packets leave in the order they were posted.
    void Wait(CompletionPacket& packet);
    // The same with a deadline; false when no packet came in time (for callers that
    // drain a port themselves, such as tests of a backend).
    bool WaitFor(CompletionPacket& packet, std::chrono::milliseconds timeout);

    // Tells the port that the calling worker thread has stopped taking packets, so its
    // running slot is given back under a concurrency limit.
    void Leave();

private:
    static thread_local CompletionPort* t_running;

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<CompletionPacket> m_packets;
    const int m_concurrency;
    int m_running = 0;
};

}  // namespace qv
