/*
 * Runs one connection at a time through a cycle: a node is made and connected, received bytes go
 * to the parser, and the end of the connection closes the node, which frees the slot for the next.
 * A failed connect takes the same way out through the node's close. The parser and the pool
 * outlive the nodes and serve each connection in turn.
 */
#include "net/framed_tcp_client.h"

#include "net/socket_engine.h"

namespace qv {

int FramedTcpClient::CreateParts(std::int32_t maxFrame, std::int32_t workerConcurrency)
{
    m_bufferPool = PacketBufferPool::Create();
    if (m_bufferPool) m_parser = PacketParser::Create(this, 2, m_bufferPool, maxFrame);
    if (!m_parser) return kNoParser;
    m_workerPool = IoWorkerPool::Create(workerConcurrency, 1);
    return m_workerPool ? kPartsMade : kNoWorkers;
}

void FramedTcpClient::StopWorkers()
{
    if (m_workerPool) {
        IoWorkerPool::Destroy(m_workerPool);
        m_workerPool = nullptr;
    }
}

void FramedTcpClient::DestroyParts()
{
    // Workers go first: their threads run OnReceive, which uses the parser, and the parser in turn
    // was made on the pool.
    StopWorkers();
    if (m_parser) {
        PacketParser::Destroy(m_parser);
        m_parser = nullptr;
    }
    if (m_bufferPool) {
        m_bufferPool->Close();
        m_bufferPool = nullptr;
    }
}

TcpNode* FramedTcpClient::MakeNode(std::int32_t receiveBufferSize, std::int32_t sendLimit)
{
    // Held across the check and the store, so two callers can't both find the slot empty.
    std::lock_guard<std::recursive_mutex> lock(m_nodeLock);
    // A second node would be orphaned, and its close would later pass for the close of
    // the connection that replaced it.
    if (m_node || !m_workerPool) return nullptr;
    m_node = TcpNode::Create(this, m_workerPool, receiveBufferSize, sendLimit);
    return m_node;
}

bool FramedTcpClient::StartConnect(TcpNode* node, const char* address, std::uint16_t port)
{
    if (node->AddConnection() == 0 && node->Connect(address, port, nullptr) == 0) return true;
    node->Close();
    return false;
}

void FramedTcpClient::CloseNode()
{
    std::lock_guard<std::recursive_mutex> lock(m_nodeLock);
    // OnClose may run inside this call, retake the lock and null m_node, so m_node must not be
    // used afterwards.
    if (m_node) m_node->Close();
}

void FramedTcpClient::DisconnectCurrent()
{
    std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
    if (m_connection) m_connection->Disconnect();
}

void FramedTcpClient::OnUnframable()
{
    // Set before the disconnect, since bytes may still arrive while it is under way and would be
    // parsed from the middle of a broken stream.
    DiscardInput();
    DisconnectCurrent();
}

void FramedTcpClient::OnConnect(TcpNode* node, TcpConnection* connection, std::int32_t success)
{
    if (!success) {
        node->Close();
        return;
    }
    // Without this, a connection lost 3 bytes into a 10-byte frame would take the next one's first
    // 7 bytes as the rest.
    if (m_parser) m_parser->Reset();
    m_discardInput.store(false);
    {
        std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
        m_connection = connection;
    }
    OnConnected(connection);
}

void FramedTcpClient::OnDisconnect(TcpNode* node, TcpConnection* /*connection*/)
{
    OnConnectionEnded();
    {
        std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
        m_connection = nullptr;
    }
    node->Close();
}

void FramedTcpClient::OnReceive(TcpNode* /*node*/, TcpConnection* /*connection*/,
                                const char* data, std::int32_t length)
{
    if (m_discardInput.load() || !m_parser) return;
    if (m_parser->Parse(data, length) != 0) OnUnframable();
}

void FramedTcpClient::OnSend(TcpNode* /*node*/, TcpConnection* /*connection*/, void* owner,
                             std::int32_t /*success*/)
{
    // Drops the send's hold on its buffer whether or not it succeeded; a null owner has nothing to
    // release.
    if (owner) static_cast<PacketBuffer*>(owner)->Release();
}

void FramedTcpClient::OnClose(TcpNode* node)
{
    // The node is cleared before the client learns it is gone, so a connect may start at
    // once from there.
    {
        std::lock_guard<std::recursive_mutex> lock(m_nodeLock);
        if (m_node == node) m_node = nullptr;
    }
    OnNodeGone();
}

}  // namespace qv
