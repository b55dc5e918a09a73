/*
 * Opens TCP endpoints, runs accepts, connects, receives and gathered sends on their contexts, and
 * takes each connection down through a chain of reference counts. Start posts the first operation;
 * its completion reaches OnIoCompletion, whose handlers post the next operation or begin the
 * disconnect. BeginDisconnect drops the open connection's send reference, the last ReleaseSend
 * closes the socket, the last ReleaseIo reports what is left in the queue, and ReleaseContext and
 * SocketEndpoint::Release free the memory. m_closingCount, m_closedCount and the endpoint's
 * m_closing refuse new work meanwhile. A release may delete the object, so code that runs after
 * one needs a reference of its own.
 */
#include "net/socket_endpoint.h"

#include <cstring>
#include <new>

#include <arpa/inet.h>
#include <netdb.h>

#include "net/socket_engine.h"

namespace qv {

namespace {

// Numeric IPv4 text and port into an address, as the resolver gives it for a numeric
// host (no name lookup). False for anything else.
bool ResolveNumeric(const char* address, std::uint16_t port, bool passive, sockaddr_in* out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    // The longest port text is "65535", five characters and a terminator, so eight bytes hold it.
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* result = nullptr;
    if (::getaddrinfo(address, service, &hints, &result) != 0 || !result) {
        return false;
    }
    // The copy takes sizeof(sockaddr_in) bytes, so a result of another length is refused instead
    // of being read past its end.
    bool ok = result->ai_addrlen == sizeof(sockaddr_in);
    if (ok) {
        std::memcpy(out, result->ai_addr, sizeof(sockaddr_in));
    }
    ::freeaddrinfo(result);
    return ok;
}

// Accepts 1 to 63 characters. strnlen looks at 64 bytes at most, so a text with no terminator
// among them gives 64 and is refused. Whether the text is a numeric address shows only in
// ResolveNumeric.
bool ValidAddressText(const char* address)
{
    if (!address) {
        return false;
    }
    std::size_t length = ::strnlen(address, 64);
    return length > 0 && length < 64;
}

}  // namespace

// ---------------------------------------------------------------- SocketEndpoint

int SocketEndpoint::Create(const SocketEndpointConfig* config, IoWorkerPool* pool,
                           std::int32_t mode, SocketEndpoint** out)
{
    // *out stays untouched when this check fails; past it, *out is null unless the call succeeds.
    // A connecting endpoint's local address is checked for length only here: text that is not
    // numeric comes back as kSocketBadArgument from SocketContext::Start.
    if (!config || !pool || !out || !ValidAddressText(config->localAddress) ||
        config->receiveBufferSize <= 0 || config->sendLimit <= 0 ||
        config->initialReceiveSize < 0 || config->initialReceiveSize > config->receiveBufferSize ||
        (mode != kSocketEndpointListen && mode != kSocketEndpointConnect) ||
        (mode == kSocketEndpointListen && config->localPort == 0)) {
        return kSocketBadArgument;
    }
    *out = nullptr;
    SocketEndpoint* endpoint = new (std::nothrow) SocketEndpoint();
    if (!endpoint) {
        return kSocketNoMemory;
    }
    // The array starts zeroed and the text has at most 63 characters, so the copy ends with a
    // terminator.
    std::strncpy(endpoint->m_localAddress, config->localAddress,
                 sizeof endpoint->m_localAddress - 1);
    endpoint->m_localPort = config->localPort;
    endpoint->m_receiveBufferSize = config->receiveBufferSize;
    endpoint->m_initialReceiveSize =
        config->initialReceiveSize > 0 ? config->initialReceiveSize : config->receiveBufferSize;
    endpoint->m_sendLimit = config->sendLimit;
    endpoint->m_resetUnackedOnClose = config->resetUnackedOnClose;
    endpoint->m_callbacks = config->callbacks;
    endpoint->m_mode = mode;
    endpoint->m_pool = pool;
    // Counted before the listener is made, because the failure path below ends in Release, which
    // calls RemoveUser.
    pool->AddUser();

    if (mode == kSocketEndpointListen) {
        sockaddr_in local{};
        int result = kSocketSystemError;
        if (ResolveNumeric(endpoint->m_localAddress, endpoint->m_localPort, true, &local)) {
            result = pool->Backend()->CreateListener(local, kListenBacklog,
                                                     &endpoint->m_listenSocket);
        }
        if (result != 0) {
            // No context holds the endpoint yet, so this takes m_refs from 0 to -1 and frees it.
            // Of the backend's codes only kSocketBindFailed is passed on; the others, and an
            // address that does not resolve, become kSocketSystemError.
            Close(endpoint, nullptr);
            return result == kSocketBindFailed ? kSocketBindFailed : kSocketSystemError;
        }
    }
    *out = endpoint;
    return kSocketOk;
}

int SocketEndpoint::Close(SocketEndpoint* endpoint, void* closeArgument)
{
    if (!endpoint) {
        return 1;
    }
    std::int32_t expected = 0;
    // The exchange lets one caller through, so the creator's reference is dropped once however
    // often Close is called. That reference is still held while the argument is stored, so Release
    // cannot read the argument too early.
    if (endpoint->m_closing.compare_exchange_strong(expected, 1)) {
        endpoint->m_closeArgument.store(closeArgument);
        Release(endpoint);
    }
    return 0;
}

void SocketEndpoint::Release(SocketEndpoint* endpoint)
{
    if (!endpoint || !endpoint->m_refs.Release()) {
        return;
    }
    // The callback comes first, while the endpoint is still whole. Nobody else holds the endpoint
    // now, so the list below is walked without m_lock.
    if (endpoint->m_callbacks.OnEndpointFreed) {
        endpoint->m_callbacks.OnEndpointFreed(endpoint, endpoint->m_closeArgument.load());
    }
    while (endpoint->m_freeRecords) {
        SendRecord* next = endpoint->m_freeRecords->next;
        delete endpoint->m_freeRecords;
        endpoint->m_freeRecords = next;
    }
    // The pool pointer is copied because the endpoint is deleted before RemoveUser. That call
    // comes last: the backend is still needed to close the listening socket.
    IoWorkerPool* pool = endpoint->m_pool;
    if (endpoint->m_listenSocket != kInvalidSocketId) {
        pool->Backend()->Close(endpoint->m_listenSocket);
    }
    delete endpoint;
    pool->RemoveUser();
}

// Reuses a returned record, cleared so that sent is 0 and next is null, or allocates one outside
// the lock. Null when memory is short.
SocketEndpoint::SendRecord* SocketEndpoint::TakeRecord()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_freeRecords) {
            SendRecord* record = m_freeRecords;
            m_freeRecords = record->next;
            *record = SendRecord{};
            return record;
        }
    }
    return new (std::nothrow) SendRecord();
}

// Records go back to the front of the list and stay allocated until the endpoint is freed, so the
// list can grow to the largest number that were in use at once.
void SocketEndpoint::ReturnRecord(SendRecord* record)
{
    std::lock_guard<std::mutex> guard(m_lock);
    record->next = m_freeRecords;
    m_freeRecords = record;
}

// ---------------------------------------------------------------- SocketContext

SocketContext::SocketContext(SocketEndpoint* endpoint) : m_endpoint(endpoint) {}

int SocketContext::Create(SocketEndpoint* endpoint, SocketContext** out)
{
    if (!endpoint || !out) {
        return kSocketBadArgument;
    }
    *out = nullptr;
    if (endpoint->IsClosing()) {
        return kSocketClosing;
    }
    SocketContext* context = new (std::nothrow) SocketContext(endpoint);
    if (!context) {
        return kSocketNoMemory;
    }
    // One gather entry is made up front, so StartGatheredSend can send at least the first record
    // even when growing the array fails.
    try {
        context->m_gather.resize(1);
    } catch (const std::bad_alloc&) {
        delete context;
        return kSocketNoMemory;
    }
    // Taken only once nothing can fail any more; the failure paths above can therefore delete the
    // context without releasing the endpoint. The caller must hold an endpoint reference during
    // this call.
    endpoint->m_refs.AddRef();
    *out = context;
    return kSocketOk;
}

// Also true before the first connection, because m_closingCount starts at 1 and only a successful
// OnConnectDone sets it to 0.
bool SocketContext::Blocked() const
{
    return m_endpoint->IsClosing() || m_closedCount.load() != 0 || m_closingCount.load() != 0;
}

void SocketContext::CloseSocket(bool resetUnacked)
{
    // The exchange hands the socket to one caller; later or concurrent calls find kInvalidSocketId
    // and return, so a socket is closed or reset once.
    IoSocketId socket = m_socket.exchange(kInvalidSocketId);
    if (socket == kInvalidSocketId) {
        return;
    }
    IoBackend* backend = m_endpoint->m_pool->Backend();
    // Nothing is written to the socket any more, so what it holds only shrinks. A socket
    // whose queue cannot be read is reset all the same.
    std::uint64_t unacked = 0;
    if (resetUnacked && (backend->UnackedBytes(socket, &unacked) != 0 || unacked > 0)) {
        backend->Abort(socket);
    } else {
        backend->Close(socket);
    }
}

int SocketContext::Start(const char* address, std::uint16_t port)
{
    SocketEndpoint* endpoint = m_endpoint;
    if (endpoint->IsClosing() || m_closedCount.load() != 0) {
        return kSocketClosing;
    }
    IoBackend* backend = endpoint->m_pool->Backend();
    const bool connect = endpoint->m_mode == kSocketEndpointConnect;
    sockaddr_in local{};
    sockaddr_in target{};
    if (connect) {
        if (!ValidAddressText(address) || port == 0 ||
            !ResolveNumeric(address, port, false, &target) ||
            !ResolveNumeric(endpoint->m_localAddress, endpoint->m_localPort, true, &local)) {
            return kSocketBadArgument;
        }
    }
    IoSocketId socket = backend->CreateSocket();
    if (socket == kInvalidSocketId) {
        return kSocketSystemError;
    }
    IoSocketId none = kInvalidSocketId;
    // m_socket doubles as the claim on the slot: of two Start calls, one swaps its socket in and
    // the other closes its own and gets kSocketBindFailed.
    if (!m_socket.compare_exchange_strong(none, socket)) {
        backend->Close(socket);
        return kSocketBindFailed;
    }
    // Only now is this context's operation block ours: an earlier operation still in
    // flight would have kept the socket and stopped us above.
    m_target = target;
    // The reference and the count are taken before the operation starts, because its completion
    // may run on a worker before StartConnect or StartAccept returns, and it gives both back.
    m_contextRefs.AddRef();
    endpoint->m_active.fetch_add(1);
    bool started = connect ? backend->StartConnect(socket, local, m_target, &m_connectOp)
                           : backend->StartAccept(endpoint->m_listenSocket, socket, &m_connectOp);
    if (!started) {
        // An operation that did not start has no handler to undo these steps, so they are undone
        // here. The owner's reference remains, and the slot can be started again.
        endpoint->m_active.fetch_sub(1);
        CloseSocket();
        ReleaseContext();
        return kSocketSystemError;
    }
    return kSocketOk;
}

// Each block stores its context, so the context is found first and the address comparison then
// picks the handler. The handler may free the context, so nothing touches it afterwards.
void SocketContext::OnIoCompletion(std::uint32_t bytes, void* overlapped, bool success)
{
    SocketContext* context = static_cast<Operation*>(overlapped)->context;
    if (overlapped == &context->m_connectOp) {
        context->OnConnectDone(success);
    } else if (overlapped == &context->m_receiveOp) {
        context->OnReceiveDone(bytes, success);
    } else if (overlapped == &context->m_sendOp) {
        context->OnSendDone(bytes, success);
    }
}

void SocketContext::OnConnectDone(bool success)
{
    SocketEndpoint* endpoint = m_endpoint;
    const bool connect = endpoint->m_mode == kSocketEndpointConnect;
    char text[64] = {};
    std::uint16_t port = 0;
    if (connect) {
        ::inet_ntop(AF_INET, &m_target.sin_addr, text, sizeof text);
        port = ntohs(m_target.sin_port);
    }
    if (!success) {
        // Closing the socket first empties the slot, so OnConnected may already call Start again.
        // The operation's reference is dropped last and keeps the context alive through the
        // callback.
        CloseSocket();
        endpoint->m_active.fetch_sub(1);
        if (endpoint->m_callbacks.OnConnected) {
            endpoint->m_callbacks.OnConnected(this, connect ? text : nullptr, port, 0);
        }
        ReleaseContext();
        return;
    }
    // Opens the slot for Send, PostReceive and GetPeerName, which all refuse while this is not 0.
    // m_sendRefs restarts at 0, one holder: the open connection. m_ioRefs goes to 1, two holders.
    m_closingCount.store(0);
    m_sendRefs.Reset();
    m_ioRefs.Reset();
    m_ioRefs.AddRef();  // the receive side and the send side
    endpoint->m_connected.fetch_add(1);
    // A peer name that cannot be read does not fail the accept: OnConnected still gets success 1,
    // with a null address and port 0.
    if (!connect && GetPeerName(text, &port) != 0) {
        text[0] = '\0';
        port = 0;
    }
    if (endpoint->m_callbacks.OnConnected) {
        endpoint->m_callbacks.OnConnected(this, text[0] ? text : nullptr, port, 1);
    }
    // No receive is pending, so its side must be given up here: Disconnect ends the send side,
    // ReleaseIo the receive side. ReleaseIo comes last because it may free the context.
    if (!PostReceive()) {
        Disconnect();
        ReleaseIo();
    }
}

bool SocketContext::PostReceive()
{
    if (Blocked()) {
        return false;
    }
    IoSocketId socket = m_socket.load();
    if (socket == kInvalidSocketId) {
        return false;
    }
    // Only the receive path posts receives, one at a time: the buffer is not in use here.
    const std::size_t wanted = static_cast<std::size_t>(
        m_growReceive.load(std::memory_order_relaxed) ? m_endpoint->m_receiveBufferSize
                                                      : m_endpoint->m_initialReceiveSize);
    // With an initial size of 4096 and a full size of 65536, the first receive allocates 4096
    // bytes; after GrowReceiveBuffer the next call sees 65536 and replaces the buffer. The old
    // contents may go, as OnReceived has already had them. That callback's data pointer is
    // therefore good only until it returns.
    if (m_receiveSize != wanted) {
        m_receiveBuffer.reset(new (std::nothrow) char[wanted]);
        m_receiveSize = m_receiveBuffer ? wanted : 0;
        if (!m_receiveBuffer) {
            return false;
        }
    }
    return m_endpoint->m_pool->Backend()->StartReceive(socket, m_receiveBuffer.get(),
                                                       m_receiveSize, &m_receiveOp);
}

void SocketContext::OnReceiveDone(std::uint32_t bytes, bool success)
{
    // Zero bytes means the peer ended its stream, and is handled like a failure.
    if (!success || bytes == 0) {
        Disconnect();
        ReleaseIo();
        return;
    }
    if (m_endpoint->m_callbacks.OnReceived) {
        m_endpoint->m_callbacks.OnReceived(this, m_receiveBuffer.get(),
                                           static_cast<std::int32_t>(bytes));
    }
    if (!PostReceive()) {
        Disconnect();
        ReleaseIo();
    }
}

int SocketContext::Send(const char* data, std::int32_t length, void* owner)
{
    if (!data || length <= 0) {
        return kSocketBadArgument;
    }
    if (m_endpoint->IsClosing() || m_closedCount.load() != 0) {
        return kSocketClosing;
    }
    // The send side may already have let go (a disconnect racing with this call): then
    // this call must not bring it back to life.
    if (m_closingCount.load() != 0 || !m_sendRefs.TryAddRef()) {
        return kSocketNotConnected;
    }
    // A disconnect may have begun between the first check and TryAddRef. From here the reference
    // keeps the socket from being closed by ReleaseSend until this call ends.
    if (m_closingCount.load() != 0) {
        ReleaseSend();
        return kSocketNotConnected;
    }
    SocketEndpoint::SendRecord* record = m_endpoint->TakeRecord();
    if (!record) {
        ReleaseSend();
        return kSocketNoMemory;
    }
    record->data = data;
    record->length = length;
    record->owner = owner;
    int result = kSocketOk;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // A non-empty queue means a gathered send is in flight or being completed, and OnSendDone
        // will pick the new record up. Only the step from empty to non-empty starts a send, so
        // m_sendOp and m_gather serve one at a time.
        if (m_queueFirst) {
            m_queueLast->next = record;
            m_queueLast = record;
        } else {
            m_queueFirst = m_queueLast = record;
            m_sendRefs.AddRef();  // for the gathered send, if it starts
            if (!StartGatheredSend()) {
                m_queueFirst = m_queueLast = nullptr;
                m_endpoint->ReturnRecord(record);
                m_sendRefs.Release();  // the call's own reference is still held
                result = kSocketSystemError;
            }
        }
    }
    ReleaseSend();
    return result;
}

bool SocketContext::StartGatheredSend()
{
    if (Blocked()) {
        return false;
    }
    const std::int64_t limit = m_endpoint->m_sendLimit;
    std::size_t needed = 0;
    std::int64_t sum = 0;
    // Counts the records needed to reach the limit. With a limit of 1000 and records of 600, 300
    // and 400 bytes, needed is 3 and the pieces below are 600, 300 and 100.
    for (auto* r = m_queueFirst; r && sum < limit; r = r->next) {
        sum += r->length - r->sent;
        ++needed;
    }
    if (m_gather.size() < needed) {
        try {
            m_gather.resize(needed);
        } catch (const std::bad_alloc&) {
            // Keep the smaller array; this send covers fewer records.
        }
    }
    std::size_t count = 0;
    sum = 0;
    for (auto* r = m_queueFirst; r && count < m_gather.size() && sum < limit; r = r->next) {
        std::int64_t piece = r->length - r->sent;
        if (piece > limit - sum) {
            piece = limit - sum;
        }
        m_gather[count].iov_base = const_cast<char*>(r->data + r->sent);
        m_gather[count].iov_len = static_cast<std::size_t>(piece);
        sum += piece;
        ++count;
    }
    IoSocketId socket = m_socket.load();
    return socket != kInvalidSocketId &&
           m_endpoint->m_pool->Backend()->StartSend(socket, m_gather.data(),
                                                    static_cast<int>(count), &m_sendOp);
}

void SocketContext::OnSendDone(std::uint32_t bytes, bool success)
{
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    if (!success || bytes == 0) {
        // The lock is let go first, since ReleaseSend may delete the context and the mutex in it.
        // Queued records stay for ReleaseIo to report as failed.
        guard.unlock();
        Disconnect();
        ReleaseSend();
        return;
    }
    std::int64_t left = bytes;
    // Spreads the sent bytes over the queue in order. For 1000 bytes over records of 600, 300 and
    // 400, the first two are reported and the third keeps sent = 100, so the next send starts 100
    // bytes into it.
    while (m_queueFirst && left > 0) {
        SocketEndpoint::SendRecord* record = m_queueFirst;
        std::int64_t remaining = record->length - record->sent;
        if (left < remaining) {
            record->sent += static_cast<std::int32_t>(left);
            break;
        }
        left -= remaining;
        // The record is still at the head during the callback. A Send made from inside it finds
        // the queue non-empty and only appends, so it does not start a second gathered send.
        if (m_endpoint->m_callbacks.OnSent) {
            m_endpoint->m_callbacks.OnSent(this, record->data, record->length, record->owner, 1);
        }
        m_queueFirst = record->next;
        if (!m_queueFirst) {
            m_queueLast = nullptr;
        }
        m_endpoint->ReturnRecord(record);
    }
    if (!m_queueFirst) {
        guard.unlock();
        ReleaseSend();
        return;
    }
    if (StartGatheredSend()) {
        return;  // its reference carries over
    }
    // Reached also when a disconnect was asked for: StartGatheredSend then refuses, and dropping
    // this reference lets the socket close. A record sent only in part is reported with success 0,
    // like the ones behind it.
    guard.unlock();
    Disconnect();
    ReleaseSend();
}

void SocketContext::ReleaseSend()
{
    if (m_sendRefs.Release()) {
        // The send side ends with the connection's disconnect (a failed start of a
        // receive or send leads there too).
        CloseSocket(m_endpoint->m_resetUnackedOnClose);
        ReleaseIo();
    }
}

int SocketContext::Disconnect()
{
    // A send still queued while the system holds bytes the peer has not acknowledged: a
    // peer that stopped reading or acknowledging never lets that send finish. With the
    // system's queue empty, a send still queued is one that is about to be taken (or whose
    // completion is on its way), and the close stays graceful unless the close of the
    // socket finds bytes the peer has not acknowledged.
    if (m_endpoint->m_resetUnackedOnClose && HasQueuedSend() && SystemHoldsUnacked()) {
        return Abort();
    }
    return BeginDisconnect();
}

// A queue that cannot be read counts as holding bytes, so Disconnect then chooses the reset.
bool SocketContext::SystemHoldsUnacked()
{
    IoSocketId socket = m_socket.load();
    std::uint64_t unacked = 0;
    return socket != kInvalidSocketId &&
           (m_endpoint->m_pool->Backend()->UnackedBytes(socket, &unacked) != 0 || unacked > 0);
}

int SocketContext::BeginDisconnect()
{
    // Only the step from 0 to 1 drops the reference. Repeated calls, and calls before the first
    // connection (1 to 2), just count up.
    if (m_closingCount.fetch_add(1) + 1 == 1) {
        ReleaseSend();  // the open connection's reference
    }
    return 0;
}

bool SocketContext::HasQueuedSend()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_queueFirst != nullptr;
}

void SocketContext::ReleaseIo()
{
    if (!m_ioRefs.Release()) {
        return;
    }
    SocketEndpoint* endpoint = m_endpoint;
    {
        // Send refuses while m_closingCount is not 0, so an OnSent handler cannot refill the queue
        // during this loop.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        while (m_queueFirst) {
            SocketEndpoint::SendRecord* record = m_queueFirst;
            m_queueFirst = record->next;
            if (endpoint->m_callbacks.OnSent) {
                endpoint->m_callbacks.OnSent(this, record->data, record->length, record->owner,
                                             0);
            }
            endpoint->ReturnRecord(record);
        }
        m_queueLast = nullptr;
        // Both directions are finished, so no receive or send uses these any more: an
        // idle slot keeps none of a connection's memory.
        m_receiveBuffer.reset();
        m_receiveSize = 0;
        m_growReceive.store(false, std::memory_order_relaxed);
        if (m_gather.size() > 1) {
            m_gather.resize(1);
            m_gather.shrink_to_fit();
        }
    }
    // Both counts drop before OnDisconnected, so the callback sees them without this connection.
    // The socket is gone too, so the callback may call Start on the slot.
    endpoint->m_connected.fetch_sub(1);
    endpoint->m_active.fetch_sub(1);
    if (endpoint->m_callbacks.OnDisconnected) {
        endpoint->m_callbacks.OnDisconnected(this);
    }
    ReleaseContext();
}

void SocketContext::ReleaseContext()
{
    if (!m_contextRefs.Release()) {
        return;
    }
    // The endpoint pointer is saved before the delete. The context's hold on the endpoint goes
    // last, so the endpoint outlives the callback and the context.
    SocketEndpoint* endpoint = m_endpoint;
    if (endpoint->m_callbacks.OnContextFreed) {
        endpoint->m_callbacks.OnContextFreed(this);
    }
    delete this;
    SocketEndpoint::Release(endpoint);
}

int SocketContext::Close()
{
    if (m_closedCount.fetch_add(1) + 1 != 1) {
        return 0;
    }
    // An idle context goes from 0 to -1 and is freed in this call. With an operation or connection
    // under way it goes from 1 to 0, and the last ReleaseContext from that side frees it.
    CloseSocket(m_endpoint->m_resetUnackedOnClose);
    ReleaseContext();  // the owner's reference
    return 0;
}

int SocketContext::Abort()
{
    // The socket goes first, so the disconnect below cannot close it gracefully: a
    // graceful close would wait behind bytes a peer may never read or acknowledge.
    IoSocketId socket = m_socket.exchange(kInvalidSocketId);
    if (socket != kInvalidSocketId) {
        m_endpoint->m_pool->Backend()->Abort(socket);
    }
    return BeginDisconnect();
}

int SocketContext::BytesAcked(std::uint64_t* acked)
{
    if (!acked) {
        return kSocketBadArgument;
    }
    // A graceful disconnect keeps the socket until its last send ends, and the count
    // still tells whether that send moves.
    IoSocketId socket = m_socket.load();
    if (socket == kInvalidSocketId) {
        return kSocketNotConnected;
    }
    return m_endpoint->m_pool->Backend()->BytesAcked(socket, acked) == 0 ? kSocketOk
                                                                         : kSocketSystemError;
}

// The address buffer must have room for 64 characters, the size given to inet_ntop. The port is
// written only on success.
int SocketContext::GetPeerName(char* address, std::uint16_t* port)
{
    if (!address || !port) {
        return kSocketBadArgument;
    }
    if (m_closingCount.load() != 0) {
        return kSocketNotConnected;
    }
    IoSocketId socket = m_socket.load();
    sockaddr_in peer{};
    if (socket == kInvalidSocketId ||
        m_endpoint->m_pool->Backend()->GetPeerName(socket, &peer) != 0 ||
        !::inet_ntop(AF_INET, &peer.sin_addr, address, 64)) {
        return kSocketSystemError;
    }
    *port = ntohs(peer.sin_port);
    return kSocketOk;
}

}  // namespace qv
