/*
 * Keeps a set of reusable connection slots on top of one socket endpoint and passes the endpoint's
 * events on to a handler. AddConnection makes a slot with its own context, Connect or Accept takes
 * an idle one and starts it, and the static Ep callbacks find the slot again through the context's
 * user pointer and put it back on the idle list when its connection fails or ends. Two locks are
 * used, m_startLock before m_lock when both are needed. The node frees itself when the endpoint
 * and every slot have given up their references. AddressList stands apart and walks the results of
 * a host lookup.
 */
#include "net/tcp_node.h"

#include <cstring>
#include <new>

#include <netdb.h>
#include <sys/socket.h>

#include "net/packet_parser.h"
#include "net/socket_endpoint.h"

namespace qv {

namespace {

constexpr std::int32_t kListenerBufferSize = 256 * 1024;

// Relies on AddConnection having stored the slot as the context's user pointer. EpContextFreed is
// the one callback that allows for null here.
TcpConnection* SlotOf(SocketContext* context)
{
    return static_cast<TcpConnection*>(context->UserPointer());
}

}  // namespace

// ---------------------------------------------------------------- TcpConnection

int TcpConnection::Disconnect()
{
    return m_context->Disconnect();
}

int TcpConnection::Abort()
{
    return m_context->Abort();
}

int TcpConnection::BytesAcked(std::uint64_t* acked)
{
    return m_context->BytesAcked(acked);
}

void TcpConnection::GrowReceiveBuffer()
{
    m_context->GrowReceiveBuffer();
}

int TcpConnection::Send(PacketBuffer* buffer)
{
    // Checked first because the buffer is dereferenced below. The same pointer travels along as
    // the owner and reaches the handler's OnSend through EpSent.
    if (!buffer) {
        return kSocketBadArgument;
    }
    return m_context->Send(buffer->Data(), buffer->Length(), buffer);
}

// ---------------------------------------------------------------- TcpNode

TcpNode* TcpNode::Make(TcpNodeHandler* handler, IoWorkerPool* pool, const char* address,
                       std::uint16_t port, std::int32_t receiveBufferSize,
                       std::int32_t sendLimit, std::int32_t initialReceiveSize,
                       bool resetUnackedOnClose, std::int32_t mode)
{
    if (!handler || !pool) {
        return nullptr;
    }
    TcpNode* node = new (std::nothrow) TcpNode();
    if (!node) {
        return nullptr;
    }
    // Set before the endpoint is created, as the callbacks registered below reach the handler
    // through the node.
    node->m_handler = handler;
    SocketEndpointConfig config;
    config.localAddress = address;
    config.localPort = port;
    config.receiveBufferSize = receiveBufferSize;
    config.initialReceiveSize = initialReceiveSize;
    config.sendLimit = sendLimit;
    config.resetUnackedOnClose = resetUnackedOnClose;
    config.callbacks.OnConnected = &TcpNode::EpConnected;
    config.callbacks.OnDisconnected = &TcpNode::EpDisconnected;
    config.callbacks.OnReceived = &TcpNode::EpReceived;
    config.callbacks.OnSent = &TcpNode::EpSent;
    config.callbacks.OnContextFreed = &TcpNode::EpContextFreed;
    config.callbacks.OnEndpointFreed = &TcpNode::EpEndpointFreed;
    if (SocketEndpoint::Create(&config, pool, mode, &node->m_endpoint) != kSocketOk) {
        delete node;  // a failed endpoint freed itself with a null close argument
        return nullptr;
    }
    return node;
}

TcpNode* TcpNode::Create(TcpNodeHandler* handler, IoWorkerPool* pool,
                         std::int32_t receiveBufferSize, std::int32_t sendLimit,
                         std::int32_t initialReceiveSize, bool resetUnackedOnClose)
{
    return Make(handler, pool, "0.0.0.0", 0, receiveBufferSize, sendLimit, initialReceiveSize,
                resetUnackedOnClose, kSocketEndpointConnect);
}

TcpNode* TcpNode::CreateListener(IoWorkerPool* pool, std::uint16_t port,
                                 TcpNodeHandler* handler, std::int32_t initialReceiveSize,
                                 bool resetUnackedOnClose)
{
    if (port == 0) {
        return nullptr;
    }
    return Make(handler, pool, "0.0.0.0", port, kListenerBufferSize, kListenerBufferSize,
                initialReceiveSize, resetUnackedOnClose, kSocketEndpointListen);
}

// Three slots and the endpoint make four references, so after Close the fourth release runs
// OnClose and deletes the node. A caller must not touch the node after this call unless it holds
// another reference.
void TcpNode::Release()
{
    if (m_refs.Release()) {
        m_handler->OnClose(this);
        delete this;
    }
}

// New idle slots enter at the front and PopIdle takes from the back. After pushing A, B and C the
// list reads C, B, A, and the next Connect gets A. The slot must not be on the list already, since
// its links are overwritten.
void TcpNode::PushIdle(TcpConnection* slot)
{
    slot->m_idlePrev = nullptr;
    slot->m_idleNext = m_idleFirst;
    if (m_idleFirst) {
        m_idleFirst->m_idlePrev = slot;
    } else {
        m_idleLast = slot;
    }
    m_idleFirst = slot;
    slot->m_idle = true;
    m_idleCount.fetch_add(1);
}

void TcpNode::UnlinkIdle(TcpConnection* slot)
{
    // A slot in use isn't on the list. This check lets EpContextFreed call here for any slot
    // without harming the links or the count.
    if (!slot->m_idle) {
        return;
    }
    if (slot->m_idlePrev) {
        slot->m_idlePrev->m_idleNext = slot->m_idleNext;
    } else {
        m_idleFirst = slot->m_idleNext;
    }
    if (slot->m_idleNext) {
        slot->m_idleNext->m_idlePrev = slot->m_idlePrev;
    } else {
        m_idleLast = slot->m_idlePrev;
    }
    slot->m_idleNext = slot->m_idlePrev = nullptr;
    slot->m_idle = false;
    m_idleCount.fetch_sub(1);
}

TcpConnection* TcpNode::PopIdle()
{
    TcpConnection* slot = m_idleLast;
    if (slot) {
        UnlinkIdle(slot);
    }
    return slot;
}

int TcpNode::AddConnection()
{
    // Held to the end, so Close can't set the closing flag between the check and the moment the
    // slot is on the list that Close walks.
    std::lock_guard<std::mutex> starting(m_startLock);
    if (IsClosing()) {
        return -1;
    }
    TcpConnection* slot = new (std::nothrow) TcpConnection();
    if (!slot) {
        return -1;
    }
    SocketContext* context = nullptr;
    if (SocketContext::Create(m_endpoint, &context) != kSocketOk) {
        delete slot;
        return -1;
    }
    slot->m_node = this;
    slot->m_context = context;
    // One reference per slot, given back in EpContextFreed. It is taken only after the context
    // exists, so the failure paths above have nothing to release.
    m_refs.AddRef();
    context->SetUserPointer(slot);
    std::lock_guard<std::mutex> guard(m_lock);
    // This list keeps every slot, idle or in use, in order of creation. Slots leave it only when
    // Close takes the whole list.
    if (m_allLast) {
        m_allLast->m_allNext = slot;
    } else {
        m_allFirst = slot;
    }
    m_allLast = slot;
    PushIdle(slot);
    return 0;
}

int TcpNode::Connect(const char* address, std::uint16_t port, void* user)
{
    std::lock_guard<std::mutex> starting(m_startLock);
    if (IsClosing()) {
        return -1;
    }
    TcpConnection* slot;
    {
        // m_lock covers just the pop. EpConnected and EpDisconnected take it too, and it isn't
        // recursive, so it must not be held while the context starts.
        std::lock_guard<std::mutex> guard(m_lock);
        slot = PopIdle();
    }
    if (!slot) {
        return -1;
    }
    // Stored before the start, because OnConnect may run on a worker before Start returns and may
    // read it.
    slot->m_user = user;
    if (slot->m_context->Start(address, port) != kSocketOk) {
        std::lock_guard<std::mutex> guard(m_lock);
        // A slot that failed to start goes to the front, so it is tried last. With A idle longest
        // and then B, a failed Connect on A makes the next one take B.
        PushIdle(slot);
        return -1;
    }
    return 0;
}

int TcpNode::Accept()
{
    // Also clears the slot's user pointer, so a listening node's handler has to set its own once
    // the connection is reported.
    return Connect(nullptr, 0, nullptr);
}

int TcpNode::Close()
{
    {
        // Once this is set no slot is added or started any more, and any add or start
        // already under way has finished: the walk below sees every slot in its final
        // state.
        std::lock_guard<std::mutex> starting(m_startLock);
        std::int32_t expected = 0;
        // Only the call that changes 0 to 1 does the closing. Later calls return 0 at once and
        // don't wait for OnClose.
        if (!m_closing.compare_exchange_strong(expected, 1)) {
            return 0;
        }
    }
    TcpConnection* slots;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        slots = m_allFirst;
        m_allFirst = m_allLast = nullptr;
    }
    // From here on the node may be freed by whichever release comes last, so nothing
    // below touches it: the endpoint goes first (its contexts still hold it), then each
    // slot, whose successor is read before its context is closed.
    SocketEndpoint::Close(m_endpoint, this);
    while (slots) {
        // Closing the context can lead to EpContextFreed, which deletes the slot, so the link
        // can't be read afterwards.
        TcpConnection* next = slots->m_allNext;
        slots->m_context->Close();
        slots = next;
    }
    return 0;
}

void TcpNode::EpConnected(SocketContext* context, const char* address, std::uint16_t port,
                          int success)
{
    TcpConnection* slot = SlotOf(context);
    TcpNode* node = slot->m_node;
    if (address) {
        std::size_t length = ::strnlen(address, 64);
        if (length > 0 && length < 64 && port != 0) {
            std::memcpy(slot->m_peerAddress, address, length + 1);
            slot->m_peerPort = port;
        }
    }
    node->m_handler->OnConnect(node, slot, success);
    // The slot goes back only after the handler returns, so a Connect from inside OnConnect can't
    // take it. After a success it stays off the idle list until EpDisconnected.
    if (!success) {
        std::lock_guard<std::mutex> guard(node->m_lock);
        node->PushIdle(slot);
    }
}

void TcpNode::EpDisconnected(SocketContext* context)
{
    TcpConnection* slot = SlotOf(context);
    TcpNode* node = slot->m_node;
    // Called without m_lock, since the handler may call Connect or AddConnection, which take it.
    node->m_handler->OnDisconnect(node, slot);
    std::lock_guard<std::mutex> guard(node->m_lock);
    node->PushIdle(slot);
}

void TcpNode::EpReceived(SocketContext* context, const char* data, std::int32_t length)
{
    TcpConnection* slot = SlotOf(context);
    slot->m_node->m_handler->OnReceive(slot->m_node, slot, data, length);
}

void TcpNode::EpSent(SocketContext* context, const char*, std::int32_t, void* owner,
                     int success)
{
    TcpConnection* slot = SlotOf(context);
    slot->m_node->m_handler->OnSend(slot->m_node, slot, owner, success);
}

void TcpNode::EpContextFreed(SocketContext* context)
{
    TcpConnection* slot = SlotOf(context);
    if (!slot) {
        return;
    }
    TcpNode* node = slot->m_node;
    {
        // The slot leaves the idle list before it is deleted, so PopIdle can't return a dangling
        // pointer. The lock's block ends before Release, which may delete the node and the mutex
        // with it.
        std::lock_guard<std::mutex> guard(node->m_lock);
        node->UnlinkIdle(slot);
    }
    delete slot;
    node->Release();
}

void TcpNode::EpEndpointFreed(SocketEndpoint*, void* closeArgument)
{
    // The argument is the node only when TcpNode::Close closed the endpoint. It is null when
    // creation failed, and then Make deletes the node itself.
    if (closeArgument) {
        static_cast<TcpNode*>(closeArgument)->Release();
    }
}

// ---------------------------------------------------------------- AddressList

int AddressList::Resolve(const char* host)
{
    if (!host) {
        return -1;
    }
    // Earlier results are dropped before the lookup, so a failed one leaves an empty list. A null
    // host returns above and leaves them as they were.
    Free();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing the socket type and protocol keeps getaddrinfo from listing the same address once for
    // each socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* chain = nullptr;
    int error = ::getaddrinfo(host, "", &hints, &chain);
    if (error != 0) {
        m_lastError = error;
        return -1;
    }
    m_lastError = 0;
    m_chain = m_current = chain;
    m_count = 0;
    for (addrinfo* entry = chain; entry; entry = entry->ai_next) {
        ++m_count;
    }
    return 0;
}

int AddressList::NextAddress(char* text)
{
    if (!text || !m_chain || !m_current) {
        return -1;
    }
    addrinfo* entry = m_current;
    // Advances before the conversion, so an entry that can't be converted is skipped and the next
    // call goes on behind it. With two convertible entries, two calls return 0 and the third
    // returns -1. Only a new Resolve starts over.
    m_current = entry->ai_next;
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, 64, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        return -1;
    }
    return 0;
}

void AddressList::Free()
{
    if (m_chain) {
        ::freeaddrinfo(m_chain);
    }
    // Cleared so that the destructor or the next Resolve doesn't free the chain again. The last
    // error code is kept.
    m_chain = m_current = nullptr;
    m_count = 0;
}

}  // namespace qv
