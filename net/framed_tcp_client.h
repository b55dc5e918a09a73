// The plumbing of a client that talks to one server over one TCP connection at a time,
// its stream cut into frames by a PacketParser with a 2-byte length header: the buffer
// pool, the parser and the worker pool; the node of the current connection and the
// connection itself; and the socket events, which frame what arrives and give back what
// was sent. The update-server client and the binary tracker's client are built on it;
// what they send, how a frame's length is read and what a frame means stay theirs.
//
// Ownership: the client owns its buffer pool reference, its parser and its worker pool;
// the node of a connection owns itself until OnClose.
//
// Threads: the socket events run on the worker pool's threads (OnDisconnect and OnClose
// may also run on the thread whose call closed the node). Lock order: node lock, then
// connection lock; both are recursive because TcpNode::Close may call OnClose, and a
// failed send OnDisconnect, on the closing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/packet_parser.h"
#include "net/tcp_node.h"

namespace qv {

class IoWorkerPool;

class FramedTcpClient : public TcpNodeHandler, public PacketParserHandler {
public:
    FramedTcpClient(const FramedTcpClient&) = delete;
    FramedTcpClient& operator=(const FramedTcpClient&) = delete;

    // TcpNodeHandler: the same for every framed client; the hooks below say what differs.
    void OnConnect(TcpNode* node, TcpConnection* connection, std::int32_t success) override;
    void OnDisconnect(TcpNode* node, TcpConnection* connection) override;
    void OnReceive(TcpNode* node, TcpConnection* connection, const char* data,
                   std::int32_t length) override;
    void OnSend(TcpNode* node, TcpConnection* connection, void* owner,
                std::int32_t success) override;
    void OnClose(TcpNode* node) override;

protected:
    // What CreateParts could not make.
    enum PartsResult : int {
        kPartsMade = 0,
        kNoParser = 1,   // no buffer pool or no parser
        kNoWorkers = 2,  // the worker pool could not be started
    };

    FramedTcpClient() = default;
    ~FramedTcpClient() = default;

    // Makes the buffer pool, the parser (frames of at most maxFrame bytes) and a one-thread
    // worker pool of the given concurrency. On failure the caller frees what was made
    // (DestroyParts).
    int CreateParts(std::int32_t maxFrame, std::int32_t workerConcurrency);
    // Destroys the worker pool, waiting until the last node is gone (a node left open
    // would make that wait endless). Safe to repeat.
    void StopWorkers();
    // StopWorkers, then the parser and the buffer pool. Safe to repeat.
    void DestroyParts();

    // Makes the node of a new connection and makes it the current one; null when a node
    // still exists or none could be made.
    TcpNode* MakeNode(std::int32_t receiveBufferSize, std::int32_t sendLimit);
    // Starts the node's connect to a numeric IPv4 address; false when it could not be
    // started, and the node is closed again (its OnClose follows).
    static bool StartConnect(TcpNode* node, const char* address, std::uint16_t port);
    // Closes the current node, if there is one.
    void CloseNode();
    // Closes the current connection gracefully, if there is one.
    void DisconnectCurrent();
    // The stream can no longer be trusted: what still arrives on the connection is
    // dropped unread, until the next connect.
    void DiscardInput() { m_discardInput.store(true); }
    bool Discarding() const { return m_discardInput.load(); }

    // ---- hooks, on the worker thread ----
    // A connect succeeded; the connection is the current one and the parser starts afresh.
    virtual void OnConnected(TcpConnection* /*connection*/) {}
    // The current connection ended; it is still the current one during the call.
    virtual void OnConnectionEnded() {}
    // The stream could not be framed; the default discards the rest and disconnects.
    virtual void OnUnframable();
    // The current node is gone: another connection may start now.
    virtual void OnNodeGone() = 0;

    PacketBufferPool* m_bufferPool = nullptr;
    PacketParser* m_parser = nullptr;
    IoWorkerPool* m_workerPool = nullptr;

    std::recursive_mutex m_nodeLock;
    TcpNode* m_node = nullptr;

    std::recursive_mutex m_connectionLock;
    TcpConnection* m_connection = nullptr;

private:
    // Set when the client has given up on the current connection; its further input is
    // not parsed. Cleared by the next successful connect.
    std::atomic<bool> m_discardInput{false};
};

}  // namespace qv
