/*
 * Runs non-blocking TCP sockets on one epoll reactor thread and reports their outcomes as packets
 * on a CompletionPort. Callers queue Calls under m_lock, and Run executes them in order between
 * rounds of epoll events; an eventfd wakes it when it sleeps. Receives and sends bypass that
 * queue: they are tried on the caller's thread under the socket's own lock, and the reactor
 * finishes those that would block. The reactor alone changes the socket map while it runs, so
 * other threads read it under m_mapLock and hold entries by shared pointer. Start must succeed
 * before any socket is used, and Stop joins the thread before it frees descriptors.
 */
#include "net/epoll_backend.h"

#include <cerrno>
#include <climits>
#include <new>

#include <fcntl.h>
#include <linux/sockios.h>  // SIOCOUTQ
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked (glibc's lacks it)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/completion_port.h"

namespace qv {

namespace {

// Wake-up events carry id 0, which no socket ever gets.
constexpr std::uint64_t kWakeId = 0;
// Events beyond this number are not lost; the next epoll_wait delivers them.
constexpr int kEventBatch = 256;

int NewStreamSocket()
{
    // Non-blocking from birth, because connect and accept run on the reactor, where one blocking
    // call would hold up every other socket.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return -1;
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool IsAnyPortZero(const sockaddr_in& address)
{
    return address.sin_addr.s_addr == htonl(INADDR_ANY) && address.sin_port == 0;
}

}  // namespace

EpollBackend::~EpollBackend()
{
    // Harmless after an earlier Stop, which leaves no joinable thread and both descriptors at -1.
    Stop();
}

bool EpollBackend::Start(CompletionPort* port)
{
    // Set before the thread starts, since the reactor posts to it; the port has to outlive that
    // thread.
    m_port = port;
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0) {
        // Stop also serves as the clean-up of a half-done start: it skips a thread that never ran
        // and closes whichever descriptor was opened.
        Stop();
        return false;
    }
    epoll_event event{};
    // Level-triggered, unlike the sockets: the event is reported until Run reads the counter, so a
    // wake-up written before the reactor sleeps still ends that sleep.
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
        Stop();
        return false;
    }
    try {
        m_thread = std::thread(&EpollBackend::Run, this);
    } catch (const std::exception&) {
        Stop();
        return false;
    }
    return true;
}

void EpollBackend::Stop()
{
    if (m_thread.joinable()) {
        // Calls queued before Quit are still executed, those behind it are dropped. Callers must
        // therefore have finished with the backend before Stop, above all those waiting in
        // SubmitSync.
        Call quit;
        quit.op = Op::Quit;
        while (!Submit(quit)) {
            std::this_thread::yield();
        }
        m_thread.join();
    }
    // Sockets still open here were leaked by their owners; their descriptors at least
    // do not outlive the pool.
    std::lock_guard<std::mutex> map(m_mapLock);
    for (auto& [id, entry] : m_sockets) {
        if (entry->fd >= 0) {
            ::close(entry->fd);
        }
    }
    // Operations still pending on these entries are dropped without a packet.
    m_sockets.clear();
    if (m_wake >= 0) {
        ::close(m_wake);
        m_wake = -1;
    }
    if (m_epoll >= 0) {
        ::close(m_epoll);
        m_epoll = -1;
    }
}

bool EpollBackend::Submit(const Call& call)
{
    bool wake = false;
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(call);
        // Run sets m_sleeping under this same lock when it finds the queue empty. The first Submit
        // after that clears it and pays for the wake-up; three calls in a row to a sleeping
        // reactor cost one write.
        wake = m_sleeping;
        m_sleeping = false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (wake) {
        std::uint64_t one = 1;
        // The counter cannot overflow in practice; a failed write would only mean it
        // is already signalled.
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    }
    return true;
}

// Blocks until the reactor has executed the call, so it must not be used on the reactor thread,
// which would wait for itself.
int EpollBackend::SubmitSync(Call& call)
{
    // Lives on this stack frame and is reached by pointer from the queued copy of the call; the
    // wait below keeps it alive until Finish has filled it.
    SyncCall sync;
    call.sync = &sync;
    if (!Submit(call)) {
        return ENOMEM;
    }
    std::unique_lock<std::mutex> guard(sync.lock);
    sync.done.wait(guard, [&] { return sync.finished; });
    // The reactor worked on a copy of the call, so the address comes back through sync and not
    // through call itself.
    if (call.op == Op::PeerName) {
        call.target = sync.address;
    }
    return sync.result;
}

void EpollBackend::Finish(SyncCall* sync, int result)
{
    std::lock_guard<std::mutex> guard(sync->lock);
    sync->result = result;
    sync->finished = true;
    // Notified while the lock is held: the waiter cannot return and destroy the SyncCall before
    // the notification is made.
    sync->done.notify_one();
}

IoSocketId EpollBackend::CreateSocket()
{
    Call call;
    call.op = Op::Create;
    call.id = m_nextId.fetch_add(1);
    // The id is handed out before its entry exists. Accept, Connect and Close calls made with it
    // queue up behind this one, so they find the entry.
    return Submit(call) ? call.id : kInvalidSocketId;
}

int EpollBackend::CreateListener(const sockaddr_in& local, int backlog, IoSocketId* out)
{
    Call call;
    call.op = Op::Listen;
    call.id = m_nextId.fetch_add(1);
    call.local = local;
    call.backlog = backlog;
    if (SubmitSync(call) != 0) {
        // Every failure, whatever its errno, is reported as the same value, and out is left
        // unwritten.
        return 5;
    }
    *out = call.id;
    return 0;
}

// False means that nothing was queued and no packet will come. After true, a refusal by the
// reactor arrives as a packet with success false.
bool EpollBackend::StartAccept(IoSocketId listener, IoSocketId target, void* overlapped)
{
    Call call;
    call.op = Op::Accept;
    call.id = listener;
    call.other = target;
    call.overlapped = overlapped;
    return Submit(call);
}

bool EpollBackend::StartConnect(IoSocketId socket, const sockaddr_in& local,
                                const sockaddr_in& target, void* overlapped)
{
    Call call;
    call.op = Op::Connect;
    call.id = socket;
    call.local = local;
    call.target = target;
    call.overlapped = overlapped;
    return Submit(call);
}

// Receives and sends run on the caller's thread under the socket's lock: one that can
// complete at once posts its outcome; one that would block stays registered, and the
// reactor, which takes the same lock for every event, finishes it on the next edge. An
// edge that arrives while the caller still holds the lock waits for the registration.
template <class Try>
bool EpollBackend::StartTransfer(IoSocketId socket, void* Entry::*slot, void* overlapped, Try tryNow)
{
    // Declared before guard so that it is destroyed after it: the mutex lies inside the entry and
    // must be unlocked before the last reference can go.
    std::shared_ptr<Entry> entry;
    std::unique_lock<std::mutex> guard;
    if (Begin(socket, slot, overlapped, entry, guard)) {
        tryNow(*entry);
    }
    // True even when Begin refused, because the failure has then been posted as a packet;
    // returning false as well would report it twice.
    return true;
}

bool EpollBackend::StartReceive(IoSocketId socket, char* buffer, std::size_t length,
                                void* overlapped)
{
    return StartTransfer(socket, &Entry::receiveOp, overlapped, [&](Entry& entry) {
        // Only the pointer is kept. The buffer must stay valid until the packet arrives, as the
        // reactor may fill it later.
        entry.receiveBuffer = buffer;
        entry.receiveLength = length;
        TryReceive(entry);
    });
}

bool EpollBackend::StartSend(IoSocketId socket, const iovec* slices, int count,
                             void* overlapped)
{
    return StartTransfer(socket, &Entry::sendOp, overlapped, [&](Entry& entry) {
        // The slice array is not copied either, so both it and the bytes it points to must live
        // until the packet arrives.
        entry.slices = slices;
        entry.count = count;
        TrySend(entry);
    });
}

bool EpollBackend::Begin(IoSocketId socket, void* Entry::*slot, void* overlapped,
                         std::shared_ptr<Entry>& entry, std::unique_lock<std::mutex>& guard)
{
    // A local copy, because Complete clears the variable it is given.
    void* op = overlapped;
    entry = Lookup(socket);
    if (!entry) {
        Complete(op, 0, false);
        return false;
    }
    guard = std::unique_lock<std::mutex>(entry->lock);
    // The closed flag matters although Lookup found the entry: the reactor may have closed it
    // before this lock was taken. An occupied slot means that an operation of the same kind is
    // pending; the new one fails and the old one stays as it was.
    if (entry->closed || entry->fd < 0 || entry->listener || entry->connectOp ||
        (*entry).*slot) {
        Complete(op, 0, false);
        return false;
    }
    (*entry).*slot = op;
    return true;
}

void EpollBackend::Close(IoSocketId socket)
{
    // Returns before the descriptor is closed. Being queued, the close takes effect after the
    // calls submitted earlier, and the operations it cuts off arrive as failed packets.
    Call call;
    call.op = Op::Close;
    call.id = socket;
    while (!Submit(call)) {
        // Pending operations are released only by this close: it must get through.
        std::this_thread::yield();
    }
}

int EpollBackend::GetPeerName(IoSocketId socket, sockaddr_in* peer)
{
    Call call;
    call.op = Op::PeerName;
    call.id = socket;
    int result = SubmitSync(call);
    if (result == 0) {
        *peer = call.target;
    }
    return result;
}

// Runs read on the descriptor while holding the entry's lock, so the reactor cannot close it
// meanwhile and let its number pass to another socket. read returns 0 on success or sets errno.
template <class Read>
int EpollBackend::ReadConnected(IoSocketId socket, Read read)
{
    std::shared_ptr<Entry> entry = Lookup(socket);
    if (!entry) {
        return ENOTCONN;
    }
    std::lock_guard<std::mutex> guard(entry->lock);
    if (entry->closed || entry->fd < 0 || entry->listener) {
        return ENOTCONN;
    }
    return read(entry->fd) != 0 ? errno : 0;
}

int EpollBackend::BytesAcked(IoSocketId socket, std::uint64_t* acked)
{
    // Zeroed first, since a kernel that knows a shorter structure fills in only its beginning.
    tcp_info info{};
    const int result = ReadConnected(socket, [&info](int fd) {
        socklen_t size = sizeof info;
        return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size);
    });
    if (result == 0) {
        *acked = info.tcpi_bytes_acked;
    }
    return result;
}

int EpollBackend::UnackedBytes(IoSocketId socket, std::uint64_t* unacked)
{
    // The send queue from the first byte not acknowledged to the last written
    // (tcp_info counts the unacknowledged in segments, not bytes).
    int queued = 0;
    const int result = ReadConnected(socket, [&queued](int fd) { return ::ioctl(fd, SIOCOUTQ, &queued); });
    if (result == 0) {
        *unacked = static_cast<std::uint64_t>(queued);
    }
    return result;
}

void EpollBackend::Abort(IoSocketId socket)
{
    // The option has to be set before Close is queued, because the reactor closes the descriptor
    // at a time of its own. For an unknown id only the close remains, which then does nothing.
    if (std::shared_ptr<Entry> entry = Lookup(socket)) {
        std::lock_guard<std::mutex> guard(entry->lock);
        if (!entry->closed && entry->fd >= 0 && !entry->listener) {
            // A zero linger makes the close send a reset and drop the unsent bytes.
            linger reset{1, 0};
            ::setsockopt(entry->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    Close(socket);
}

void EpollBackend::Run()
{
    epoll_event events[kEventBatch];
    for (;;) {
        bool idle;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Takes all waiting calls at once and leaves the emptied batch in their place, so they
            // run without m_lock and callers can go on submitting.
            m_batch.swap(m_calls);
            idle = m_batch.empty();
            m_sleeping = idle;
        }
        for (Call& call : m_batch) {
            // Ends the thread without touching the sockets; Stop frees them after the join.
            if (call.op == Op::Quit) {
                m_batch.clear();
                return;
            }
            Execute(call);
        }
        m_batch.clear();
        // After a round with calls it only polls, so the queue is looked at again before sleeping.
        // With two calls queued, this round runs them and polls with 0, and the next finds the
        // queue empty, sets m_sleeping and blocks. If the wait fails, n is -1 and the loop below
        // is skipped.
        int n = ::epoll_wait(m_epoll, events, kEventBatch, idle ? -1 : 0);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) {
                std::uint64_t value;
                // Resets the counter to zero; left unread, the level-triggered event would make
                // each later epoll_wait return at once.
                [[maybe_unused]] ssize_t r = ::read(m_wake, &value, sizeof value);
            } else {
                OnEvent(events[i].data.u64, events[i].events);
            }
        }
    }
}

// For the reactor thread only: the plain pointer is valid until CloseEntry erases the entry.
EpollBackend::Entry* EpollBackend::Find(IoSocketId id)
{
    // The reactor alone changes the map, so its own look-ups need no lock.
    auto it = m_sockets.find(id);
    return it == m_sockets.end() ? nullptr : it->second.get();
}

// For the callers' threads. The shared pointer keeps the entry alive after the reactor has erased
// it, so the user has to lock it and check closed.
std::shared_ptr<EpollBackend::Entry> EpollBackend::Lookup(IoSocketId id)
{
    std::lock_guard<std::mutex> map(m_mapLock);
    auto it = m_sockets.find(id);
    return it == m_sockets.end() ? nullptr : it->second;
}

void EpollBackend::Insert(IoSocketId id, std::shared_ptr<Entry> entry)
{
    std::lock_guard<std::mutex> map(m_mapLock);
    m_sockets.emplace(id, std::move(entry));
}

void EpollBackend::Complete(void*& overlapped, std::uint32_t bytes, bool success)
{
    void* op = overlapped;
    // Emptied before the packet is posted, so an operation is reported once and its slot is free
    // for the next. An empty slot posts nothing, which lets CloseEntry pass its slots without
    // checking them.
    overlapped = nullptr;
    if (op) {
        m_port->Post(CompletionPacket{kCompletionKeySocket, op, bytes, success});
    }
}

bool EpollBackend::Watch(IoSocketId id, int fd)
{
    epoll_event event{};
    // Edge-triggered in both directions and registered once. Data left over after a receive raises
    // no new edge, which is why a new transfer is first tried directly instead of waiting for an
    // event.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = id;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

void EpollBackend::Execute(Call& call)
{
    void* op = call.overlapped;
    switch (call.op) {
    case Op::Create: {
        // Out of memory the id stays unknown, and whatever is started on it fails.
        std::shared_ptr<Entry> entry(new (std::nothrow) Entry);
        if (entry) {
            Insert(call.id, std::move(entry));
        }
        return;
    }

    case Op::Listen: {
        int fd = NewStreamSocket();
        int error = 0;
        if (fd < 0) {
            error = errno;
        } else if (::bind(fd, reinterpret_cast<const sockaddr*>(&call.local),
                          sizeof call.local) != 0 ||
                   ::listen(fd, call.backlog) != 0 || !Watch(call.id, fd)) {
            // Saved before close can change errno, and never 0, which would read as success.
            error = errno ? errno : EIO;
            ::close(fd);
        }
        std::shared_ptr<Entry> entry;
        if (error == 0) {
            entry.reset(new (std::nothrow) Entry);
            if (!entry) {
                error = ENOMEM;
                ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
            }
        }
        if (error == 0) {
            entry->fd = fd;
            entry->listener = true;
            // A connection that came in before this point is not missed, because an Accept call
            // tries accept4 at once.
            Insert(call.id, std::move(entry));
        }
        // The waiting caller may return from here on, and call.sync with it, so nothing may use it
        // afterwards.
        Finish(call.sync, error);
        return;
    }

    case Op::Accept: {
        Entry* listener = Find(call.id);
        Entry* target = Find(call.other);
        // Only the reactor sets a descriptor or a connect, so these reads need no lock.
        if (!listener || !listener->listener || !target || target->listener ||
            target->fd >= 0 || target->acceptOp || target->connectOp) {
            Complete(op, 0, false);
            return;
        }
        // The link is kept on both sides, in the target and in the listener's queue, so that
        // closing either one can undo it.
        target->acceptOp = op;
        target->acceptListener = call.id;
        listener->accepts.push_back(call.other);
        // Connections may already be waiting in the backlog, and their edge has passed; without
        // this try the accept could wait for the next newcomer.
        TryAccept(call.id, *listener);
        return;
    }

    case Op::Connect: {
        Entry* entry = Find(call.id);
        if (!entry || entry->listener || entry->fd >= 0 || entry->acceptOp ||
            entry->connectOp) {
            Complete(op, 0, false);
            return;
        }
        // Threads in Begin read fd and connectOp under this lock, so both change while it is held.
        std::lock_guard<std::mutex> guard(entry->lock);
        int fd = NewStreamSocket();
        if (fd < 0) {
            Complete(op, 0, false);
            return;
        }
        if (!IsAnyPortZero(call.local) &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&call.local), sizeof call.local) != 0) {
            ::close(fd);
            Complete(op, 0, false);
            return;
        }
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&call.target),
                           sizeof call.target);
        // An interrupted non-blocking connect goes on in the background, like one in
        // progress.
        const bool pending = rc != 0 && (errno == EINPROGRESS || errno == EINTR);
        // Watched only once the connect runs: an unconnected socket polls as hung up.
        if ((rc != 0 && !pending) || !Watch(call.id, fd)) {
            ::close(fd);
            Complete(op, 0, false);
            return;
        }
        // Set after Watch without losing an edge: events are handled on this same thread, after
        // this call is done.
        entry->fd = fd;
        if (pending) {
            entry->connectOp = op;  // finished by the writable edge
        } else {
            Complete(op, 0, true);
        }
        return;
    }

    case Op::Close:
        CloseEntry(call.id);
        return;

    case Op::PeerName: {
        Entry* entry = Find(call.id);
        int error = ENOTCONN;
        // A socket without a descriptor, such as one not yet connected, keeps the ENOTCONN set
        // above.
        if (entry && entry->fd >= 0) {
            std::lock_guard<std::mutex> guard(entry->lock);
            socklen_t size = sizeof call.sync->address;
            error = ::getpeername(entry->fd, reinterpret_cast<sockaddr*>(&call.sync->address),
                                  &size) == 0
                        ? 0
                        : errno;
            // The address is stored as a sockaddr_in, so another family must not be passed on as
            // one.
            if (error == 0 && call.sync->address.sin_family != AF_INET) {
                error = EAFNOSUPPORT;
            }
        }
        Finish(call.sync, error);
        return;
    }

    // Run handles Quit before it gets here; the case completes the switch.
    case Op::Quit:
        return;
    }
}

void EpollBackend::OnEvent(IoSocketId id, std::uint32_t events)
{
    Entry* entry = Find(id);
    if (!entry) {
        return;  // closed while this event was on its way
    }
    if (entry->listener) {
        TryAccept(id, *entry);
        return;
    }
    // An error or hang-up retries all pending operations, so that each learns its result from its
    // own system call.
    const bool broken = events & (EPOLLERR | EPOLLHUP);
    std::lock_guard<std::mutex> guard(entry->lock);
    if (entry->connectOp && (broken || (events & EPOLLOUT))) {
        TryConnect(*entry);
    }
    // A peer that has finished sending makes recv return 0, which is posted as a success with 0
    // bytes.
    if (entry->receiveOp && (broken || (events & (EPOLLIN | EPOLLRDHUP)))) {
        TryReceive(*entry);
    }
    if (entry->sendOp && (broken || (events & EPOLLOUT))) {
        TrySend(*entry);
    }
}

void EpollBackend::TryAccept(IoSocketId listenerId, Entry& listener)
{
    // Stops when no accept is waiting, leaving further connections in the backlog. With three
    // accepts and two connections, the two oldest accepts finish, and the third stays queued when
    // accept4 reports EAGAIN.
    while (!listener.accepts.empty()) {
        int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
                continue;  // that connection is gone; the next one may be fine
            }
            // Out of descriptors or memory: fail the oldest accept rather than spin.
            IoSocketId targetId = listener.accepts.front();
            listener.accepts.pop_front();
            if (Entry* target = Find(targetId)) {
                target->acceptListener = kInvalidSocketId;
                Complete(target->acceptOp, 0, false);
            }
            return;
        }
        IoSocketId targetId = listener.accepts.front();
        listener.accepts.pop_front();
        Entry* target = Find(targetId);
        int one = 1;
        // The connection is dropped together with the accept it was meant for, and the loop goes
        // on with the next accept.
        if (!target || ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
            !Watch(targetId, fd)) {
            ::close(fd);
            if (target) {
                target->acceptListener = kInvalidSocketId;
                Complete(target->acceptOp, 0, false);
            }
            continue;
        }
        std::lock_guard<std::mutex> guard(target->lock);
        // The descriptor is in place before the packet is posted, and the lock is held across
        // both: a worker that starts a receive on getting the packet finds the socket ready.
        target->fd = fd;
        target->acceptListener = kInvalidSocketId;
        Complete(target->acceptOp, 0, true);
    }
    (void)listenerId;
}

void EpollBackend::TryConnect(Entry& entry)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
    }
    // SO_ERROR is 0 both for a finished connect and for one still running; getpeername tells them
    // apart by failing with ENOTCONN while it runs. Returning then keeps connectOp for a later
    // edge.
    if (error == 0) {
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        if (::getpeername(entry.fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 &&
            errno == ENOTCONN) {
            return;  // still in progress: this was not the connect's edge
        }
    }
    Complete(entry.connectOp, 0, error == 0);
}

// The caller holds the entry's lock. Any count ends the operation, even a partial one: a receive
// of 4096 bytes that finds 100 completes with 100. When the call would block, op stays in its
// slot, and that is what marks it as pending for OnEvent.
template <class Io>
void EpollBackend::Transfer(void*& op, Io io)
{
    for (;;) {
        const ssize_t n = io();
        if (n >= 0) {
            Complete(op, static_cast<std::uint32_t>(n), true);
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Complete(op, 0, false);
        }
        return;
    }
}

void EpollBackend::TryReceive(Entry& entry)
{
    Transfer(entry.receiveOp, [&] { return ::recv(entry.fd, entry.receiveBuffer, entry.receiveLength, 0); });
}

void EpollBackend::TrySend(Entry& entry)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(entry.slices);
    // sendmsg refuses more than IOV_MAX slices. With a limit of 1024, 1500 slices offer the first
    // 1024, and the byte count in the packet tells the caller where to go on.
    message.msg_iovlen = static_cast<std::size_t>(entry.count < IOV_MAX ? entry.count : IOV_MAX);
    // Without MSG_NOSIGNAL a connection closed by the peer would raise SIGPIPE, which by default
    // ends the process.
    Transfer(entry.sendOp, [&] { return ::sendmsg(entry.fd, &message, MSG_NOSIGNAL); });
}

void EpollBackend::CloseEntry(IoSocketId id)
{
    auto it = m_sockets.find(id);
    // A second close of the same id ends here.
    if (it == m_sockets.end()) {
        return;
    }
    // A caller's receive or send in progress holds the lock: the descriptor closes after it.
    std::shared_ptr<Entry> held = it->second;
    Entry& entry = *held;
    if (entry.listener) {
        // The accepts waiting on a closing listener fail, but their target sockets stay open and
        // can be used for another accept or connect.
        for (IoSocketId targetId : entry.accepts) {
            if (Entry* target = Find(targetId)) {
                target->acceptListener = kInvalidSocketId;
                Complete(target->acceptOp, 0, false);
            }
        }
        entry.accepts.clear();
    }
    if (entry.acceptOp) {
        if (Entry* listener = Find(entry.acceptListener)) {
            // Taken out of the listener's queue, so that no later connection is matched to a
            // closed target.
            std::erase(listener->accepts, id);
        }
        Complete(entry.acceptOp, 0, false);
    }
    {
        std::lock_guard<std::mutex> guard(entry.lock);
        // Set under the lock for threads that looked the entry up earlier and still wait for it:
        // they see the flag and refuse.
        entry.closed = true;
        Complete(entry.connectOp, 0, false);
        Complete(entry.receiveOp, 0, false);
        Complete(entry.sendOp, 0, false);
        if (entry.fd >= 0) {
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, entry.fd, nullptr);
            ::close(entry.fd);
            entry.fd = -1;
        }
    }
    // Taken after the entry's lock is released; the two are never held together, so they cannot
    // deadlock.
    std::lock_guard<std::mutex> map(m_mapLock);
    m_sockets.erase(id);
}

}  // namespace qv
