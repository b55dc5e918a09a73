// The default IoBackend: one reactor thread per worker pool that owns the pool's
// sockets. Callers hand it calls through a queue (waking it with an eventfd); it runs
// every socket system call itself, waits for readiness with edge-triggered epoll, and
// posts every outcome to the pool's port, so no socket call and no completion ever runs
// on a caller's thread. Sockets are non-blocking and close-on-exec, TCP without the
// Nagle delay, sends use MSG_NOSIGNAL, and the system's default buffer sizes are kept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/io_backend.h"

namespace qv {

class EpollBackend final : public IoBackend {
public:
    EpollBackend() = default;
    ~EpollBackend() override;

    bool Start(CompletionPort* port) override;
    void Stop() override;
    IoSocketId CreateSocket() override;
    int CreateListener(const sockaddr_in& local, int backlog, IoSocketId* out) override;
    bool StartAccept(IoSocketId listener, IoSocketId target, void* overlapped) override;
    bool StartConnect(IoSocketId socket, const sockaddr_in& local, const sockaddr_in& target,
                      void* overlapped) override;
    bool StartReceive(IoSocketId socket, char* buffer, std::size_t length,
                      void* overlapped) override;
    bool StartSend(IoSocketId socket, const iovec* slices, int count, void* overlapped) override;
    void Close(IoSocketId socket) override;
    int GetPeerName(IoSocketId socket, sockaddr_in* peer) override;

private:
    enum class Op { Create, Listen, Accept, Connect, Receive, Send, Close, PeerName, Quit };

    // A caller waiting for the reactor's answer.
    struct SyncCall {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int result = 0;
        sockaddr_in address{};
    };

    struct Call {
        Op op = Op::Quit;
        IoSocketId id = kInvalidSocketId;
        IoSocketId other = kInvalidSocketId;  // accept: the target socket
        void* overlapped = nullptr;
        char* buffer = nullptr;
        std::size_t length = 0;
        const iovec* slices = nullptr;
        int count = 0;
        sockaddr_in local{};
        sockaddr_in target{};
        int backlog = 0;
        SyncCall* sync = nullptr;
    };

    // Reactor-owned state of one socket id.
    struct Entry {
        int fd = -1;
        bool listener = false;
        void* connectOp = nullptr;
        void* receiveOp = nullptr;
        char* receiveBuffer = nullptr;
        std::size_t receiveLength = 0;
        void* sendOp = nullptr;
        const iovec* slices = nullptr;
        int count = 0;
        void* acceptOp = nullptr;  // this socket waits to be filled by an accept
        IoSocketId acceptListener = kInvalidSocketId;
        std::deque<IoSocketId> accepts;  // listener: targets in the order they were posted
    };

    bool Submit(const Call& call);
    int SubmitSync(Call& call);
    void Run();
    void Execute(Call& call);
    void Finish(SyncCall* sync, int result);
    void OnEvent(IoSocketId id, std::uint32_t events);
    void TryAccept(IoSocketId listenerId, Entry& listener);
    void TryConnect(Entry& entry);
    void TryReceive(Entry& entry);
    void TrySend(Entry& entry);
    void CloseEntry(IoSocketId id);
    void Complete(void*& overlapped, std::uint32_t bytes, bool success);
    bool Watch(IoSocketId id, int fd);
    Entry* Find(IoSocketId id);

    CompletionPort* m_port = nullptr;
    int m_epoll = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::atomic<IoSocketId> m_nextId{1};

    std::mutex m_lock;  // guards m_calls and m_sleeping
    std::vector<Call> m_calls;
    bool m_sleeping = false;

    // Reactor thread only.
    std::vector<Call> m_batch;
    std::unordered_map<IoSocketId, Entry> m_sockets;
};

}  // namespace qv
