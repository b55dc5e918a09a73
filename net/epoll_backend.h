// The default IoBackend: one reactor thread per worker pool that owns the pool's
// sockets. Receives and sends are tried at once on the caller's thread (a worker, as a
// rule): one that can complete does, and only one that would block is left to the
// reactor, which waits for readiness with edge-triggered epoll. Every other call
// (create, listen, accept, connect, close, peer name) goes to the reactor through a queue
// (waking it with an eventfd). Every outcome, wherever it was reached, is posted to the
// pool's port: no completion ever runs inside the call that started it. A socket's record
// has a lock that every call on its descriptor holds, so a close can never meet a call
// in the middle of it. Sockets are non-blocking and close-on-exec, TCP without the Nagle
// delay, sends use MSG_NOSIGNAL, and the system's default buffer sizes are kept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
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
    int BytesAcked(IoSocketId socket, std::uint64_t* acked) override;
    void Abort(IoSocketId socket) override;
    int UnackedBytes(IoSocketId socket, std::uint64_t* unacked) override;

private:
    // A read of a connected socket's state through its descriptor, under the socket's
    // lock (read returns what the system call returns): 0, or ENOTCONN / the call's errno.
    template <class Read>
    int ReadConnected(IoSocketId socket, Read read);

    enum class Op { Create, Listen, Accept, Connect, Close, PeerName, Quit };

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
        sockaddr_in local{};
        sockaddr_in target{};
        int backlog = 0;
        SyncCall* sync = nullptr;
    };

    // State of one socket id. The fields callers' receives and sends read or set (fd,
    // listener, closed, connectOp and the receive and send ones) change only under
    // `lock`; accepts and acceptListener belong to the reactor alone.
    struct Entry {
        std::mutex lock;
        bool closed = false;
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
    // One non-blocking transfer (io returns what recv or sendmsg returns) for the operation
    // in op: its outcome completes op, unless the socket would block (op waits for the next
    // readiness).
    template <class Io>
    void Transfer(void*& op, Io io);
    void CloseEntry(IoSocketId id);
    // A caller's receive or send: the socket's entry, locked in guard, with op in slot
    // (true); or false once op has completed with failure (unknown, closed, not a
    // connection, or one such operation already outstanding). Declare entry before
    // guard, so the lock goes before the entry can.
    bool Begin(IoSocketId socket, void* Entry::*slot, void* overlapped,
               std::shared_ptr<Entry>& entry, std::unique_lock<std::mutex>& guard);
    // StartReceive and StartSend: tryNow(entry) fills the entry and tries at once, under
    // the socket's lock, once Begin took the operation.
    template <class Try>
    bool StartTransfer(IoSocketId socket, void* Entry::*slot, void* overlapped, Try tryNow);
    void Complete(void*& overlapped, std::uint32_t bytes, bool success);
    bool Watch(IoSocketId id, int fd);
    // Reactor thread: the entry, or null. Callers use Lookup (under the map lock).
    Entry* Find(IoSocketId id);
    std::shared_ptr<Entry> Lookup(IoSocketId id);
    void Insert(IoSocketId id, std::shared_ptr<Entry> entry);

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
    // Changed by the reactor alone, under m_mapLock; callers look up under that lock.
    std::mutex m_mapLock;
    std::unordered_map<IoSocketId, std::shared_ptr<Entry>> m_sockets;
};

}  // namespace qv
