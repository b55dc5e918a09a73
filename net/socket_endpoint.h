// The low-level TCP layer under TcpNode. A SocketEndpoint is one local end (a listening
// socket, or the local side of outgoing connections) with a table of callbacks; a
// SocketContext is one reusable connection slot of an endpoint with its socket, its three
// operations (accept or connect, receive, gathered send), its receive buffer and its
// queue of pending sends. Every operation completes on a worker of the endpoint's pool.
//
// Lifetimes follow the HolderCount convention (net/ref_count.h): 0 is one holder, the
// release that reaches -1 frees. An endpoint is held by its creator and by each of its
// contexts; a context by its owner and by the accept, connect or connection under way.
// While connected, a context's send side and receive side each hold an I/O reference,
// and the send side is itself held by the open connection, each Send call in progress
// and the gathered send in flight, so the socket closes only when no send is in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/uio.h>

#include "net/io_backend.h"
#include "net/ref_count.h"

namespace qv {

class IoWorkerPool;
class SocketContext;
class SocketEndpoint;

// Each callback may be null. They run on a worker thread of the endpoint's pool, except
// that a caller whose own call drops the last reference gets OnSent (failure),
// OnDisconnected, OnContextFreed and OnEndpointFreed on its thread. OnSent runs with the
// context's (re-entrant) lock held; the others without it.
struct SocketEndpointCallbacks {
    void (*OnConnected)(SocketContext* context, const char* peerAddress, std::uint16_t port,
                        int success) = nullptr;
    void (*OnDisconnected)(SocketContext* context) = nullptr;
    void (*OnReceived)(SocketContext* context, const char* data, std::int32_t length) = nullptr;
    void (*OnSent)(SocketContext* context, const char* data, std::int32_t length, void* owner,
                   int success) = nullptr;
    void (*OnContextFreed)(SocketContext* context) = nullptr;
    void (*OnEndpointFreed)(SocketEndpoint* endpoint, void* closeArgument) = nullptr;
};

struct SocketEndpointConfig {
    const char* localAddress = "0.0.0.0";  // numeric IPv4, 1 to 63 characters
    std::uint16_t localPort = 0;           // listening port; 0 for connecting endpoints
    std::int32_t receiveBufferSize = 0;    // > 0: each context's receive buffer
    // 0, or 1 to receiveBufferSize: the receive buffer a connection starts with, until its
    // owner calls SocketContext::GrowReceiveBuffer (a peer that has not shown who it is
    // gets a few KiB, not the full buffer).
    std::int32_t initialReceiveSize = 0;
    std::int32_t sendLimit = 0;            // > 0: most bytes one gathered send hands over
    // True: a graceful disconnect (or the context's close) that finds any byte the peer has
    // not acknowledged in the system's send queue, sent or not (with or without a send of
    // ours waiting behind it), resets the connection instead, whoever asked for it. Once a
    // descriptor is closed the system keeps what its queue holds in a connection no process
    // owns: unsent bytes for as long as the peer acknowledges the window probes without
    // reading, sent ones retransmitted for about 100 s to a peer that drops them. Which of
    // the two a peer leaves is its choice; an endpoint whose peers may do either bounds
    // both to nothing. A close once the peer has acknowledged everything stays graceful.
    bool resetUnackedOnClose = false;
    SocketEndpointCallbacks callbacks;
};

// Connections the system completes for a listening socket before it accepts them: a burst
// of peers connecting while the one pending accept is refilled waits here instead of
// having its handshakes dropped and retried a second later.
inline constexpr int kListenBacklog = 128;

enum SocketEndpointMode : std::int32_t {
    kSocketEndpointListen = 1,
    kSocketEndpointConnect = 2,
};

// Result codes of this layer.
enum SocketResult : int {
    kSocketOk = 0,
    kSocketBadArgument = 1,   // missing or malformed argument
    kSocketNoMemory = 2,      // a record or buffer could not be allocated
    kSocketClosing = 3,       // the endpoint is closing or the context is closed
    kSocketBindFailed = 4,    // the context already has a socket (or binding failed)
    kSocketSystemError = 5,   // a socket could not be made or an operation not started
    kSocketNotConnected = 6,  // not connected, or a disconnect was asked for
};

class SocketEndpoint {
public:
    // On 0 *out holds the endpoint with the creator's reference. A listening endpoint
    // listens with a backlog of kListenBacklog. Failures after the endpoint was made free it again
    // (OnEndpointFreed then receives a null close argument).
    static int Create(const SocketEndpointConfig* config, IoWorkerPool* pool,
                      std::int32_t mode, SocketEndpoint** out);
    // The first call stores the argument, marks the endpoint closing and drops the
    // creator's reference. 1 for a null endpoint, else 0.
    static int Close(SocketEndpoint* endpoint, void* closeArgument);
    static void Release(SocketEndpoint* endpoint);

    std::int32_t Mode() const { return m_mode; }
    bool IsClosing() const { return m_closing.load() != 0; }
    // Successful accepts and connects whose connection has not ended.
    std::int32_t ConnectedCount() const { return m_connected.load(); }
    // Posted accepts and connects, until they fail or their connection ends; an accept is
    // pending while this is above ConnectedCount().
    std::int32_t ActiveCount() const { return m_active.load(); }
    IoWorkerPool* Pool() const { return m_pool; }

private:
    friend class SocketContext;

    struct SendRecord {
        const char* data = nullptr;
        std::int32_t length = 0;
        std::int32_t sent = 0;
        void* owner = nullptr;
        SendRecord* next = nullptr;
    };

    SocketEndpoint() = default;
    ~SocketEndpoint() = default;
    SendRecord* TakeRecord();
    void ReturnRecord(SendRecord* record);

    char m_localAddress[64] = {};
    std::uint16_t m_localPort = 0;
    std::int32_t m_receiveBufferSize = 0;
    std::int32_t m_initialReceiveSize = 0;
    std::int32_t m_sendLimit = 0;
    bool m_resetUnackedOnClose = false;
    SocketEndpointCallbacks m_callbacks;
    std::int32_t m_mode = 0;
    IoSocketId m_listenSocket = kInvalidSocketId;
    std::mutex m_lock;  // guards m_freeRecords
    SendRecord* m_freeRecords = nullptr;
    std::atomic<std::int32_t> m_connected{0};
    std::atomic<std::int32_t> m_active{0};
    HolderCount m_refs;
    std::atomic<std::int32_t> m_closing{0};
    std::atomic<void*> m_closeArgument{nullptr};
    IoWorkerPool* m_pool = nullptr;
};

class SocketContext {
public:
    // On 0 *out holds a new idle context with the owner's reference. 1 missing argument,
    // 3 endpoint closing, 2 no memory.
    static int Create(SocketEndpoint* endpoint, SocketContext** out);

    // Starts an accept (listening endpoint; address and port ignored) or a connect to a
    // numeric IPv4 address. 0 posted; 1 bad argument; 3 closing or closed; 4 the context
    // already has a socket; 5 the socket or the operation could not be started.
    int Start(const char* address, std::uint16_t port);
    // Queues length bytes; data stays valid until OnSent reports it. 0 queued or started;
    // 1 bad argument; 3 closing or closed; 6 not connected or disconnecting; 2 no record;
    // 5 the gathered send could not be started.
    int Send(const char* data, std::int32_t length, void* owner);
    // Graceful: sends already handed to the system finish, queued ones are dropped, then
    // the socket closes and OnDisconnected follows. On an endpoint that resets
    // unacknowledged bytes on close (SocketEndpointConfig::resetUnackedOnClose) it is Abort
    // while a send is queued and the system holds bytes the peer has not acknowledged, and
    // the socket's close resets when the system still holds any.
    int Disconnect();
    // Forced: closes the socket and drops the owner's reference; the context is freed at
    // once when nothing is under way, otherwise when the last operation has failed. With
    // a reset where the endpoint resets unacknowledged bytes on close and the system holds
    // some.
    int Close();
    // As Disconnect, but the socket closes at once with a reset: sends not yet taken by
    // the peer are dropped (a peer that stopped reading never finishes them).
    int Abort();
    // Bytes of the stream the peer has acknowledged (IoBackend::BytesAcked), also while a
    // graceful disconnect waits for its last send. 0; 6 not connected or the socket
    // closed; otherwise the system's error.
    int BytesAcked(std::uint64_t* acked);
    // The peer's numeric IPv4 address (at most 63 characters) and port. 0; 1 missing
    // argument; 6 disconnect asked for; 5 the system call failed.
    int GetPeerName(char* address, std::uint16_t* port);
    // The next receives of this connection use the endpoint's full receive buffer size
    // (taken at the next receive posted). A new connection starts small again.
    void GrowReceiveBuffer() { m_growReceive.store(true, std::memory_order_relaxed); }

    void* UserPointer() const { return m_user.load(std::memory_order_acquire); }
    void SetUserPointer(void* user) { m_user.store(user, std::memory_order_release); }
    SocketEndpoint* Endpoint() const { return m_endpoint; }

    // Called by a worker for a packet under kCompletionKeySocket.
    static void OnIoCompletion(std::uint32_t bytes, void* overlapped, bool success);

private:
    // The completion packet's overlapped pointer is one of these blocks; the block
    // names its context, and its address tells the operation apart.
    struct Operation {
        SocketContext* context;
    };

    explicit SocketContext(SocketEndpoint* endpoint);
    ~SocketContext() = default;

    void OnConnectDone(bool success);
    void OnReceiveDone(std::uint32_t bytes, bool success);
    void OnSendDone(std::uint32_t bytes, bool success);
    bool PostReceive();
    bool StartGatheredSend();  // under m_lock
    void ReleaseSend();
    void ReleaseIo();
    void ReleaseContext();
    // resetUnacked: with a reset when the system holds bytes the peer has not acknowledged.
    void CloseSocket(bool resetUnacked = false);
    int BeginDisconnect();
    bool HasQueuedSend();
    bool SystemHoldsUnacked();  // the socket's queue holds bytes not acknowledged yet
    bool Blocked() const;  // endpoint closing, context closed or disconnect asked for

    std::atomic<IoSocketId> m_socket{kInvalidSocketId};
    Operation m_connectOp{this};
    sockaddr_in m_target{};
    Operation m_receiveOp{this};
    // Allocated when a receive is posted, at the size the connection is at, and given
    // back when the connection ends: an idle slot holds no buffer. Not zero-filled, so
    // pages a receive never reaches are never touched.
    std::unique_ptr<char[]> m_receiveBuffer;
    std::size_t m_receiveSize = 0;
    std::atomic<bool> m_growReceive{false};
    Operation m_sendOp{this};
    std::vector<iovec> m_gather;
    std::recursive_mutex m_lock;  // guards the send queue and the start of gathered sends
    SocketEndpoint::SendRecord* m_queueFirst = nullptr;
    SocketEndpoint::SendRecord* m_queueLast = nullptr;
    std::atomic<std::int32_t> m_closingCount{1};
    HolderCount m_sendRefs;
    HolderCount m_ioRefs;
    std::atomic<std::int32_t> m_closedCount{0};
    HolderCount m_contextRefs;
    std::atomic<void*> m_user{nullptr};
    SocketEndpoint* m_endpoint;
};

}  // namespace qv
