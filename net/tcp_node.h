// TCP clients and servers of the system work through a TcpNode: it wraps one
// SocketEndpoint, owns a set of reusable connection slots (TcpConnection), and turns the
// endpoint's callbacks into calls of a TcpNodeHandler. AddressList resolves host names
// for the callers that connect by name.
//
// A node holds itself (HolderCount: 0 is the endpoint's reference, each slot one more)
// and lives until TcpNodeHandler::OnClose returns after TcpNode::Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/ref_count.h"

struct addrinfo;

namespace qv {

class IoWorkerPool;
class PacketBuffer;
class SocketContext;
class SocketEndpoint;
class TcpConnection;
class TcpNode;

// Called on the node's worker threads; OnDisconnect, OnSend with flag 0 and OnClose may
// also run on the thread whose call (a disconnect, a send, TcpNode::Close) released the
// last reference. With several workers, calls for different connections run in parallel
// and one connection's OnReceive and OnSend can overlap. No virtual destructor: the node
// never owns its handler.
class TcpNodeHandler {
public:
    // An outgoing connect or an accept finished. With success 0 the slot is idle again
    // right after the call.
    virtual void OnConnect(TcpNode* node, TcpConnection* connection, std::int32_t success) = 0;
    // A connection reported with success 1 has ended; every unfinished send has been
    // reported through OnSend with flag 0 before. The slot is idle again once the call
    // returns (a Connect from inside the call cannot take this same slot).
    virtual void OnDisconnect(TcpNode* node, TcpConnection* connection) = 0;
    // The data is valid only during the call.
    virtual void OnReceive(TcpNode* node, TcpConnection* connection, const char* data,
                           std::int32_t length) = 0;
    // One send done (1) or dropped (0); owner is the PacketBuffer given to Send, whose
    // reference the handler releases here. Runs under the connection's lock; sending on
    // the same connection from here is allowed.
    virtual void OnSend(TcpNode* node, TcpConnection* connection, void* owner,
                        std::int32_t success) = 0;
    // The node's last reference is gone; it is freed right after the call.
    virtual void OnClose(TcpNode* node) = 0;

protected:
    ~TcpNodeHandler() = default;
};

class TcpConnection {
public:
    // Graceful close: sends already handed to the system finish, then OnDisconnect.
    int Disconnect();
    // Hard close: the socket closes now with a reset, unsent bytes are dropped (their
    // sends reported with flag 0), then OnDisconnect.
    int Abort();
    // Bytes of the stream the peer has acknowledged so far, until the socket closes (a
    // graceful close's last send included); 0, or a SocketResult code.
    int BytesAcked(std::uint64_t* acked);
    // From the next receive on, the node's full receive buffer (the connection started
    // with the node's initial size).
    void GrowReceiveBuffer();
    // Hands the buffer's bytes to the connection with the buffer as owner. 0 accepted:
    // the buffer's reference then belongs to the send and comes back in OnSend. Other
    // codes as SocketContext::Send (the caller keeps its reference).
    int Send(PacketBuffer* buffer);

    TcpNode* Node() const { return m_node; }
    SocketContext* Context() const { return m_context; }
    // The peer of the last connect or accept; empty before the first one.
    const char* PeerAddress() const { return m_peerAddress; }
    std::uint16_t PeerPort() const { return m_peerPort; }
    void* UserPointer() const { return m_user; }
    void SetUserPointer(void* user) { m_user = user; }

private:
    friend class TcpNode;
    TcpConnection() = default;
    ~TcpConnection() = default;

    TcpNode* m_node = nullptr;
    SocketContext* m_context = nullptr;
    char m_peerAddress[64] = {};
    std::uint16_t m_peerPort = 0;
    void* m_user = nullptr;
    TcpConnection* m_idleNext = nullptr;
    TcpConnection* m_idlePrev = nullptr;
    TcpConnection* m_allNext = nullptr;
    bool m_idle = false;
};

class TcpNode {
public:
    // Outgoing connections from "0.0.0.0". Null for a null handler or pool, sizes not
    // above 0, or when the endpoint cannot be made. initialReceiveSize (0: the whole
    // receive buffer from the start) is what each connection receives into until
    // TcpConnection::GrowReceiveBuffer. resetUnackedOnClose: a disconnect (or the node's
    // close) that finds bytes the peer has not acknowledged resets instead
    // (SocketEndpointConfig::resetUnackedOnClose).
    static TcpNode* Create(TcpNodeHandler* handler, IoWorkerPool* pool,
                           std::int32_t receiveBufferSize, std::int32_t sendLimit,
                           std::int32_t initialReceiveSize = 0, bool resetUnackedOnClose = false);
    // Listens on "0.0.0.0":port with a receive buffer and send limit of 256 KiB (many
    // blocks per system call for the peers that connect to us), each connection starting
    // at initialReceiveSize as above. Null for a null handler, port 0, or when the
    // listening socket cannot be made.
    static TcpNode* CreateListener(IoWorkerPool* pool, std::uint16_t port,
                                   TcpNodeHandler* handler, std::int32_t initialReceiveSize = 0,
                                   bool resetUnackedOnClose = false);

    // One more idle slot. 0, or -1 when closing or out of resources.
    int AddConnection();
    // Takes the slot idle longest and connects it to a numeric IPv4 address (listening
    // node: posts one accept, address and port ignored). 0 started; -1 closing, no idle
    // slot, or the start failed (the slot stays idle). The outcome comes in OnConnect.
    int Connect(const char* address, std::uint16_t port, void* user);
    int Accept();
    // The first call closes every slot and the endpoint; OnClose follows once every
    // pending operation has finished (before returning when nothing is pending). 0.
    int Close();

    TcpNodeHandler* Handler() const { return m_handler; }
    SocketEndpoint* Endpoint() const { return m_endpoint; }
    std::int32_t IdleCount() const { return m_idleCount.load(); }
    bool IsClosing() const { return m_closing.load() != 0; }

private:
    friend class TcpConnection;
    TcpNode() = default;
    ~TcpNode() = default;

    static TcpNode* Make(TcpNodeHandler* handler, IoWorkerPool* pool, const char* address,
                         std::uint16_t port, std::int32_t receiveBufferSize,
                         std::int32_t sendLimit, std::int32_t initialReceiveSize,
                         bool resetUnackedOnClose, std::int32_t mode);
    void Release();
    void PushIdle(TcpConnection* slot);  // front; under m_lock
    TcpConnection* PopIdle();            // back; under m_lock
    void UnlinkIdle(TcpConnection* slot);

    static void EpConnected(SocketContext* context, const char* address, std::uint16_t port,
                            int success);
    static void EpDisconnected(SocketContext* context);
    static void EpReceived(SocketContext* context, const char* data, std::int32_t length);
    static void EpSent(SocketContext* context, const char* data, std::int32_t length,
                       void* owner, int success);
    static void EpContextFreed(SocketContext* context);
    static void EpEndpointFreed(SocketEndpoint* endpoint, void* closeArgument);

    SocketEndpoint* m_endpoint = nullptr;
    TcpNodeHandler* m_handler = nullptr;
    HolderCount m_refs;
    std::atomic<std::int32_t> m_closing{0};
    std::mutex m_startLock;  // orders AddConnection and Connect against Close
    std::mutex m_lock;       // guards both lists
    TcpConnection* m_allFirst = nullptr;
    TcpConnection* m_allLast = nullptr;
    TcpConnection* m_idleFirst = nullptr;  // most recently idle
    TcpConnection* m_idleLast = nullptr;   // idle longest: taken first
    std::atomic<std::int32_t> m_idleCount{0};
};

// Resolves a host into numeric IPv4 addresses, one after the other.
class AddressList {
public:
    AddressList() = default;
    ~AddressList() { Free(); }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;

    // 0 with the chain set; -1 for a null host or a failed resolve (LastError keeps the
    // resolver's code).
    int Resolve(const char* host);
    // Writes the current entry (at most 63 characters and the NUL into 64 bytes) and
    // advances. -1 for a null text, no chain, the end, or a failed conversion.
    int NextAddress(char* text);
    void Free();

    std::int32_t Count() const { return m_count; }
    std::int32_t LastError() const { return m_lastError; }

private:
    addrinfo* m_chain = nullptr;
    addrinfo* m_current = nullptr;
    std::int32_t m_count = 0;
    std::int32_t m_lastError = 0;
};

}  // namespace qv
