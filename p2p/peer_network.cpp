#include "p2p/peer_network.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "net/socket_endpoint.h"
#include "net/socket_engine.h"
#include "p2p/engine_result.h"
#include "p2p/peer_entry.h"
#include "p2p/peer_messages.h"
#include "p2p/peer_session.h"
#include "p2p/torrent.h"
#include "platform/clock.h"

namespace qv {

namespace {

using namespace engine_result;

// A session, a node or a handshake is not there yet.
constexpr int kNotReady = kInconsistent;
constexpr int kPoolFailed = kPostFailed;
// A peer connection could not be started.
constexpr int kStartFailed = kAdapterList;

// The parser's own cap only has to hold every session's cap: a session's real limit is
// set from its torrent once the handshake names it, and checked when a length is read.
constexpr int32_t kParserMaxPacket = std::numeric_limits<int32_t>::max();
// Before the handshake: the longest packet the first byte can announce.
constexpr int32_t kHandshakeBase = 49;
// The first byte of a plain handshake: the length of the protocol name.
constexpr uint8_t kPlainHandshakeFirstByte = 19;
// Written bytes a send queue may seem to hold without holding any (MeasureSessions).
constexpr uint64_t kAckSlack = 2;
// Unread bytes below a block are no holding, whatever its rate.
constexpr int64_t kHeldBlock = 16 * 1024;
// Descriptors left for all but the peers' connections when the bound before the handshake
// is sized: the torrents' open files, the listeners, the engine's own.
constexpr int64_t kReservedDescriptors = 128;
// Task kinds.
constexpr std::int32_t kReadMore = 1;

uint32_t MaxPayloadFor(const Torrent* torrent) {
    const uint32_t bitfield = 1 + static_cast<uint32_t>((torrent->PieceCount() + 7) / 8);
    const uint32_t piece = 9 + static_cast<uint32_t>(peerwire::kMaxBlockLength);
    return bitfield > piece ? bitfield : piece;
}

// The piece range checks shared by request, cancel, piece and sent pieces.
bool RangeFits(Torrent* torrent, int32_t index, int32_t begin, int32_t length) {
    return torrent->CheckBlockRange(index, begin, length) == kOk;
}

// The entry whose connection lock this thread holds while it closes that entry's
// session. A close can end the connection on the calling thread, and the disconnect must
// then not wait for a lock its own thread holds.
thread_local PeerEntry* t_lockedEntry = nullptr;
// Marks a thread that holds no entry's lock but must not see its session freed under it.
char g_noEntry;
PeerEntry* const kNoEntry = reinterpret_cast<PeerEntry*>(&g_noEntry);

class LockedEntryMark {
public:
    explicit LockedEntryMark(PeerEntry* entry) : m_previous(t_lockedEntry) { t_lockedEntry = entry; }
    ~LockedEntryMark() { t_lockedEntry = m_previous; }
    LockedEntryMark(const LockedEntryMark&) = delete;
    LockedEntryMark& operator=(const LockedEntryMark&) = delete;

private:
    PeerEntry* m_previous;
};

// A connection that gives up its half-open place. Its connection may end on this thread,
// under the admission's lock: the rest of its disconnect waits for the engine's tick.
void CloseHalfOpen(void* key) {
    LockedEntryMark mark(kNoEntry);
    static_cast<PeerSession*>(key)->Close();
}

}  // namespace

PeerSession::~PeerSession() {
    if (m_parser != nullptr) PacketParser::Destroy(m_parser);
}

void PeerSession::Close() {
    m_closing.store(1);
    if (TcpConnection* connection = m_connection.load()) connection->Disconnect();
}

void PeerSession::Abort() {
    m_closing.store(1);
    if (TcpConnection* connection = m_connection.load()) connection->Abort();
}

int PeerSession::Send(PacketBuffer* buffer) {
    TcpConnection* connection = m_connection.load();
    if (connection == nullptr || buffer == nullptr) return -1;
    return connection->Send(buffer) == 0 ? 0 : -1;
}

PeerNetwork* TcpPeerNetwork::Create(const PeerNetworkLimits& limits, WorkerPoolFactory makeWorkerPool) {
    return new (std::nothrow) TcpPeerNetwork(limits, std::move(makeWorkerPool));
}

TcpPeerNetwork::~TcpPeerNetwork() = default;

void TcpPeerNetwork::ReleaseReference() {
    if (m_refs.Release()) delete this;
}

void TcpPeerNetwork::Release() { ReleaseReference(); }

int TcpPeerNetwork::Start(PeerNetworkHost* host, uint16_t listenPort) {
    if (host == nullptr) return kBadArgument;
    if (m_running.load() != 0) return kBadArgument;
    m_host = host;
    m_clock = &host->GetClock();
    m_keepAlive = TimeoutManager::Create(this, *m_clock);
    m_incoming = TimeoutManager::Create(this, *m_clock);
    m_bufferPool = PacketBufferPool::Create();
    if (!m_keepAlive || !m_incoming || m_bufferPool == nullptr) {
        Stop();
        return kNoMemory;
    }
    m_workerPool = m_makeWorkerPool ? m_makeWorkerPool() : IoWorkerPool::Create(0, kWorkerThreads);
    if (m_workerPool == nullptr) {
        Stop();
        return kPoolFailed;
    }
    m_tasks = IoTaskQueue::Create(m_workerPool, this);
    if (m_tasks == nullptr) {
        Stop();
        return kNoMemory;
    }
    {
        // Connections before their handshake take a descriptor each: their bound leaves
        // room for the joined ones and the torrents' files within what the process may open.
        struct rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            const auto room = static_cast<int64_t>(files.rlim_cur) - m_limits.maxConnections - kReservedDescriptors;
            m_admission.LimitHalfOpen(static_cast<int32_t>(
                std::clamp<int64_t>(room, 0, std::numeric_limits<int32_t>::max())));
        }
    }
    m_running.store(1);
    {
        std::lock_guard<std::mutex> lock(m_nodeLock);
        m_refs.AddRef();
        // Every close of a peer resets what it has not acknowledged, sent or not: a graceful
        // one would leave it to the system, past every place and budget, for a peer that
        // never reads or drops what it is sent.
        m_outgoing = TcpNode::Create(this, m_workerPool, kSocketBufferSize, kSocketBufferSize,
                                     m_limits.handshakeReceiveBuffer, true);
        if (m_outgoing == nullptr) {
            m_refs.Release();  // the owner's reference is still held
        } else {
            ++m_openNodes;
        }
    }
    if (m_outgoing == nullptr) {
        Stop();
        return kNoMemory;
    }
    if (listenPort != 0) {
        std::lock_guard<std::mutex> lock(m_nodeLock);
        m_refs.AddRef();
        m_listener = TcpNode::CreateListener(m_workerPool, listenPort, this,
                                             m_limits.handshakeReceiveBuffer, true);
        if (m_listener == nullptr) {
            m_refs.Release();  // peers are then reached by outgoing connections only
        } else {
            ++m_openNodes;
        }
    }
    const int rc = KeepAccepting();
    if (rc != kOk) Stop();
    return rc;
}

int TcpPeerNetwork::Stop() {
    m_running.store(0);
    TcpNode* listener = nullptr;
    TcpNode* outgoing = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_nodeLock);
        listener = m_listener;
        outgoing = m_outgoing;
    }
    // Closing a node may run its disconnects and OnClose on this thread: no lock held.
    if (listener != nullptr) listener->Close();
    if (outgoing != nullptr) outgoing->Close();
    {
        std::unique_lock<std::mutex> lock(m_nodeLock);
        m_nodeGone.wait(lock, [this] { return m_openNodes == 0; });
    }
    // Every connection is gone, so no send posts any more; the tasks posted finish here.
    if (m_tasks != nullptr) {
        IoTaskQueue::Destroy(m_tasks);
        m_tasks = nullptr;
    }
    if (m_workerPool != nullptr) {
        IoWorkerPool::Destroy(m_workerPool);
        m_workerPool = nullptr;
    }
    FinishDeferred();
    if (m_bufferPool != nullptr) {
        m_bufferPool->Close();
        m_bufferPool = nullptr;
    }
    m_keepAlive.reset();
    m_incoming.reset();
    return kOk;
}

bool TcpPeerNetwork::IsListener(TcpNode* node) {
    std::lock_guard<std::mutex> lock(m_nodeLock);
    return node != nullptr && node == m_listener;
}

int32_t TcpPeerNetwork::OpenConnections() {
    std::lock_guard<std::mutex> lock(m_nodeLock);
    int32_t open = 0;
    for (TcpNode* node : {m_listener, m_outgoing}) {
        if (node != nullptr && node->Endpoint() != nullptr) open += node->Endpoint()->ConnectedCount();
    }
    return open;
}

int TcpPeerNetwork::KeepAccepting() {
    std::lock_guard<std::mutex> accept(m_acceptLock);
    std::lock_guard<std::mutex> lock(m_nodeLock);
    TcpNode* node = m_listener;
    if (node == nullptr || node->IsClosing() || m_running.load() == 0) return kOk;
    SocketEndpoint* endpoint = node->Endpoint();
    if (endpoint != nullptr && endpoint->ActiveCount() > endpoint->ConnectedCount()) return kOk;
    if (node->IdleCount() == 0 && node->AddConnection() != 0) return kNoMemory;
    return node->Accept() == 0 ? kOk : kStartFailed;
}

bool TcpPeerNetwork::AtRest() {
    if (m_running.load() == 0) return true;
    {
        std::lock_guard<std::mutex> lock(m_deferredLock);
        if (!m_deferred.empty()) return false;
    }
    if (!m_keepAlive->Empty() || m_admission.HalfOpenCount() != 0 || !m_incoming->Empty()) return false;
    std::lock_guard<std::mutex> accept(m_acceptLock);
    std::lock_guard<std::mutex> lock(m_nodeLock);
    TcpNode* node = m_listener;
    if (node == nullptr || node->IsClosing()) return true;
    SocketEndpoint* endpoint = node->Endpoint();
    return endpoint != nullptr && endpoint->ActiveCount() > endpoint->ConnectedCount();
}

void TcpPeerNetwork::ExpireTimeouts(uint32_t keepAliveMs, uint32_t incomingMs) {
    if (m_running.load() == 0) return;
    FinishDeferred();
    m_keepAlive->Expire(keepAliveMs);
    m_admission.ExpireHalf(static_cast<uint32_t>(m_clock->NowMs()), CloseHalfOpen);
    m_incoming->Expire(incomingMs);
    MeasureSessions(static_cast<uint32_t>(m_clock->NowMs()));
    PlaceWaiting();
    ShedPastTheCap();
    CloseStalledSenders();
    ResetDroppedRequests();
}

void TcpPeerNetwork::MeasureSessions(uint32_t now) {
    int64_t queuedInAll = 0;
    // What was written before this look is in the counts read below; only what is written
    // from now on stays counted apart, so at no moment is a written byte counted nowhere.
    const int64_t writtenBeforeInAll = m_writtenSinceLookInAll.load();
    std::lock_guard<std::mutex> registry(m_joinedLock);
    for (const auto& joined : m_joined) {
        for (PeerSession* session : joined.second) {
            // Under the registry lock the connection cannot finish its disconnect. One being
            // closed gracefully still holds what it queued until its last send ends: it
            // counts as before.
            TcpConnection* connection = session->m_connection.load();
            const int64_t writtenBefore = session->m_writtenSinceLook.load();
            uint64_t acked = 0;
            if (connection != nullptr && connection->BytesAcked(&acked) == 0) {
                const uint64_t written = session->m_writtenBytes.load();
                // A byte or two of slack: whether the count of acknowledged bytes takes
                // in the connection's own control bytes is the system's business.
                const auto queued =
                    static_cast<int64_t>(written > acked + kAckSlack ? written - acked : 0);
                session->m_kernelQueued.store(queued);
                session->m_writtenSinceLook.fetch_sub(writtenBefore);
                queuedInAll += queued;
                // What it took is the blocks it read, not what its send queue swallowed
                // nor the messages every peer is sent.
                const uint64_t pieces = session->m_pieceBytesWritten.load();
                if (acked > session->m_lastAcked && pieces > session->m_piecesCredited) {
                    const uint64_t credit = std::min(acked - session->m_lastAcked, pieces - session->m_piecesCredited);
                    session->m_movedBytes.fetch_add(credit);
                    session->m_piecesCredited += credit;
                }
                // What it read since the last look is room again: the requests that waited for
                // it go now, as they do when our own queue for it drains, not at the next pass.
                if (acked > session->m_lastAcked && session->m_sendWaiting.load() != 0 &&
                    session->m_sendWaiting.exchange(0) != 0 && session->m_entry != nullptr && m_tasks != nullptr) {
                    session->m_entry->AddReference();
                    if (m_tasks->Post(kReadMore, session->m_entry) != 0) session->m_entry->Release();
                }
                session->m_lastAcked = std::max(acked, session->m_lastAcked);
                // What it did with what it was given: more than a second of its reading
                // was unread (two seconds of it is what it may hold, m_unsentFloor), or
                // requests of its waited for their turn while its socket took more. Its
                // first second, its rate not measured yet, shows no holding.
                const bool refused = session->m_refusedSinceLook.exchange(0) != 0;
                if (!session->m_waiting) {
                    ++session->m_looks;
                    const int64_t unread = session->m_unsentBytes.load() + queued;
                    if (session->m_rateMeasured && unread > kHeldBlock && 2 * unread > session->m_unsentFloor.load()) {
                        ++session->m_heldLooks;
                    } else if (!refused && session->m_entry != nullptr &&
                               session->m_entry->m_queuedUploads.load() > 0) {
                        ++session->m_wantLooks;
                    }
                }
                const uint32_t span = now - session->m_rateStartMs;
                if (span >= m_limits.unsentRateMs && span > 0) {
                    session->m_rateMeasured = true;
                    const uint64_t read = acked > session->m_rateStartAcked ? acked - session->m_rateStartAcked : 0;
                    const uint64_t twoSeconds = read * 2000 / span;
                    session->m_unsentFloor.store(static_cast<int64_t>(
                        std::min<uint64_t>(twoSeconds, static_cast<uint64_t>(m_limits.maxUnsentBytesInAll))));
                    session->m_rateStartAcked = acked;
                    session->m_rateStartMs = now;
                }
            }
            if (now - session->m_windowStartMs < m_limits.rateWindowMs) continue;
            const uint64_t moved = session->m_movedBytes.load();
            session->m_lastWindowBytes = moved - session->m_windowStartBytes;
            session->m_lastWindowMs = now - session->m_windowStartMs;
            session->m_windowStartBytes = moved;
            session->m_windowStartMs = now;
            session->m_lastWindowLooks = session->m_looks - session->m_windowStartLooks;
            session->m_lastWindowHeld = session->m_heldLooks - session->m_windowStartHeld;
            session->m_lastWindowWant = session->m_wantLooks - session->m_windowStartWant;
            session->m_windowStartLooks = session->m_looks;
            session->m_windowStartHeld = session->m_heldLooks;
            session->m_windowStartWant = session->m_wantLooks;
        }
    }
    m_kernelQueuedInAll.store(queuedInAll);
    m_writtenSinceLookInAll.fetch_sub(writtenBeforeInAll);
}

bool TcpPeerNetwork::SendStalled(PeerSession* session, uint32_t now) {
    TcpConnection* connection = session->m_connection.load();
    if (connection == nullptr) {
        session->m_stallWatched = false;
        return false;
    }
    // Bytes still in the system's send queue count: a peer that stopped reading may hold
    // all it was sent there, none in ours. What the system holds and the mark the watch
    // measures movement from come from one look at the connection (the bytes written, then
    // the bytes acknowledged): a message written and read between the tick's measure and
    // this look would otherwise start a watch whose mark already counts it, and a watch
    // that outlives the queue's draining (the engine clock may jump between ticks) would
    // find the next message still on its way at the old mark and cut a peer that reads.
    // Under the registry lock the connection cannot finish its disconnect, so its slot is
    // still this session's.
    const uint64_t written = session->m_writtenBytes.load();
    uint64_t acked = 0;
    const bool counted = connection->BytesAcked(&acked) == 0;
    // A connection being closed has no count any more and stays watched by what was last
    // measured: a send that started as it closed never finishes for a peer that does not read.
    const bool systemHolds = counted ? written > acked + kAckSlack : session->HeldBySystem() > 0;
    if (session->m_unsentBytes.load() <= 0 && !systemHolds) {
        session->m_stallWatched = false;
        return false;
    }
    const uint64_t sent = session->m_sentPieces.load();
    if (!counted) acked = session->m_stallAcked;
    const bool moved = !session->m_stallWatched || sent != session->m_stallSent || acked != session->m_stallAcked;
    if (moved) {
        session->m_stallWatched = true;
        session->m_stallSinceMs = now;
        session->m_stallSent = sent;
        session->m_stallAcked = acked;
        return false;
    }
    return now - session->m_stallSinceMs >= m_limits.sendStallMs;
}

void TcpPeerNetwork::CloseStalledSenders() {
    const uint32_t now = static_cast<uint32_t>(m_clock->NowMs());
    std::vector<std::pair<PeerEntry*, PeerSession*>> stalled;
    {
        std::lock_guard<std::mutex> registry(m_joinedLock);
        for (const auto& joined : m_joined) {
            for (PeerSession* session : joined.second) {
                if (SendStalled(session, now)) {
                    session->m_entry->AddReference();
                    stalled.emplace_back(session->m_entry, session);
                }
            }
        }
    }
    for (const auto& [peer, session] : stalled) {
        {
            std::lock_guard<std::mutex> lock(peer->m_connectionLock);
            LockedEntryMark mark(peer);
            // Still joined to the entry: the session and its slot are this connection's. A
            // graceful close would wait behind the bytes the peer never reads.
            if (peer->m_connection == session) session->Abort();
        }
        peer->Release();
    }
}

void TcpPeerNetwork::ResetDroppedRequests() {
    PeerUploads* uploads = m_host->Uploads();
    std::vector<PeerEntry*> peers;
    {
        std::lock_guard<std::mutex> registry(m_joinedLock);
        for (const auto& joined : m_joined) {
            for (PeerSession* session : joined.second) {
                if (session->m_droppedRequests.load() == 0 || session->m_closing.load() != 0) continue;
                session->m_entry->AddReference();
                peers.push_back(session->m_entry);
            }
        }
    }
    for (PeerEntry* peer : peers) {
        // Its queued requests are all served: whatever it still waits for was dropped.
        if (uploads == nullptr || uploads->Queued(peer) == 0) {
            std::lock_guard<std::mutex> lock(peer->m_connectionLock);
            LockedEntryMark mark(peer);
            PeerSession* session = peer->m_connection;
            if (session != nullptr && session->m_droppedRequests.load() != 0 && session->m_closing.load() == 0) {
                // Without the fast extension a choke is how a peer learns that its
                // requests were dropped; it asks again once unchoked. The choke (which
                // counts the drops from zero again) only goes out while it is unchoked.
                if (peer->m_amChoking.load() == 0) {
                    peer->m_amChoking.store(1);
                    if (SendState(peer, peerwire::kChoke) != kOk) {
                        session->Close();
                    } else if (peer->m_peerInterested.load() != 0) {
                        peer->m_amChoking.store(0);
                        if (SendState(peer, peerwire::kUnchoke) != kOk) peer->m_amChoking.store(1);
                    }
                } else {
                    session->m_droppedRequests.store(0);
                }
            }
        }
        peer->Release();
    }
}

PeerSession* TcpPeerNetwork::MakeSession() {
    PacketParser* parser = PacketParser::Create(this, peerwire::kHeaderLength, m_bufferPool,
                                                kParserMaxPacket);
    if (parser == nullptr) return nullptr;
    auto* session = new (std::nothrow) PeerSession(*m_clock, parser);
    if (session == nullptr) {
        PacketParser::Destroy(parser);
        return nullptr;
    }
    parser->SetUserPointer(session);
    return session;
}

void TcpPeerNetwork::DestroySession(PeerSession* session) { delete session; }

// ---- outgoing connections and connection events ----

int TcpPeerNetwork::Connect(Torrent* torrent, PeerEntry* peer) {
    if (peer == nullptr || peer->m_port == 0 || peer->m_address.empty()) return kBadArgument;
    Torrent* owner = peer->m_torrent;
    if (owner == nullptr || (torrent != nullptr && torrent != owner)) return kNotReady;
    if (IsBanned(owner->InfoHash(), peer->m_address)) return kStartFailed;
    std::lock_guard<std::mutex> lock(m_nodeLock);
    TcpNode* node = m_outgoing;
    if (node == nullptr || m_running.load() == 0) return kNotReady;
    if (node->IdleCount() == 0 && node->AddConnection() != 0) return kNoMemory;
    PeerSession* session = MakeSession();
    if (session == nullptr) return kNoMemory;
    if (owner->Acquire() != 0) {
        DestroySession(session);
        return kNotReady;
    }
    peer->AddReference();
    session->m_entry = peer;
    peer->m_hasConnection.store(1);
    if (node->Connect(peer->m_address.c_str(), peer->m_port, session) != 0) {
        peer->m_hasConnection.store(0);
        owner->Release();
        peer->Release();
        DestroySession(session);
        return kStartFailed;
    }
    return kOk;
}

void TcpPeerNetwork::OnConnect(TcpNode* node, TcpConnection* connection, std::int32_t success) {
    auto* session = static_cast<PeerSession*>(connection->UserPointer());
    if (!success) {
        connection->SetUserPointer(nullptr);
        if (session != nullptr && session->m_entry != nullptr) {
            PeerEntry* peer = session->m_entry;
            peer->m_lastChange = static_cast<uint32_t>(m_clock->NowMs());
            peer->m_failures.store(1);
            peer->m_hasConnection.store(0);
            peer->m_torrent->Release();
            peer->Release();
        }
        if (session != nullptr) DestroySession(session);
        // A failed accept is not posted again from here: out of descriptors or memory it
        // would fail again at once, round and round. The engine's next tick posts it.
        return;
    }
    // Those waiting for their handshake have a bound of their own (the admission's).
    if (session == nullptr && OpenConnections() - static_cast<int32_t>(m_admission.HalfOpenCount()) >
                                  m_limits.maxConnections) {
        connection->Disconnect();
        if (IsListener(node)) KeepAccepting();
        return;
    }
    if (session == nullptr) {
        session = MakeSession();
        if (session == nullptr) {
            connection->Disconnect();
            if (IsListener(node)) KeepAccepting();
            return;
        }
        connection->SetUserPointer(session);
    }
    session->m_connection = connection;
    if (session->m_entry != nullptr) {
        m_keepAlive->Add(session);
        Torrent* torrent = session->m_entry->m_torrent;
        if (torrent->TrackerUrl().empty() || torrent->IsStopped() ||
            SendHandshake(session) != kOk) {
            session->Close();
        }
    } else {
        m_admission.OpenHalf(session, connection->PeerAddress(), static_cast<uint32_t>(m_clock->NowMs()),
                             CloseHalfOpen);
    }
    if (IsListener(node)) KeepAccepting();
    // The new connection's time limit (and an accept that could not be posted again) is
    // the ticks' work.
    m_host->WakeEngine();
}

void TcpPeerNetwork::OnDisconnect(TcpNode* node, TcpConnection* connection) {
    auto* session = static_cast<PeerSession*>(connection->UserPointer());
    if (session != nullptr) {
        connection->SetUserPointer(nullptr);
        DetachSession(session);
        if (t_lockedEntry != nullptr) {
            // A send or close made under a caller's locks ended the connection on this
            // thread: the rest (upload queue, references) waits for the engine's tick.
            {
                std::lock_guard<std::mutex> lock(m_deferredLock);
                m_deferred.push_back(session);
            }
            m_host->WakeEngine();
        } else {
            FinishDisconnect(session);
        }
    }
    if (IsListener(node)) KeepAccepting();
}

void TcpPeerNetwork::DetachSession(PeerSession* session) {
    session->m_connection = nullptr;
    session->m_closing.store(1);
    if (session->Owner() != nullptr) session->Owner()->Remove(session);
    m_admission.LeaveHalf(session);
    PeerEntry* peer = session->m_entry;
    if (peer == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(m_joinedLock);
        m_admission.LeavePlace(session);
        auto it = m_joined.find(peer->m_torrent);
        if (it != m_joined.end() && it->second.erase(session) != 0 && it->second.empty()) {
            m_joined.erase(it);
        }
    }
    if (t_lockedEntry == peer) {
        if (peer->m_connection == session) peer->m_connection = nullptr;
    } else {
        std::lock_guard<std::mutex> lock(peer->m_connectionLock);
        if (peer->m_connection == session) peer->m_connection = nullptr;
    }
}

void TcpPeerNetwork::FinishDisconnect(PeerSession* session) {
    if (PeerEntry* peer = session->m_entry) {
        if (PeerUploads* uploads = m_host->Uploads()) uploads->DropPeer(peer);
        peer->m_peerInterested.store(0);
        peer->m_peerChoking.store(1);
        if (PeerDownloads* downloads = m_host->Downloads()) downloads->PeerChoked(peer);
        peer->m_amInterested.store(0);
        peer->m_amChoking.store(1);
        peer->m_lastChange = static_cast<uint32_t>(m_clock->NowMs());
        peer->m_failures.store(1);
        peer->m_hasConnection.store(0);
        peer->m_torrent->Release();
        peer->Release();
    }
    DestroySession(session);
}

void TcpPeerNetwork::FinishDeferred() {
    std::vector<PeerSession*> sessions;
    {
        std::lock_guard<std::mutex> lock(m_deferredLock);
        sessions.swap(m_deferred);
    }
    for (PeerSession* session : sessions) FinishDisconnect(session);
}

void TcpPeerNetwork::OnClose(TcpNode* node) {
    {
        std::lock_guard<std::mutex> lock(m_nodeLock);
        if (node == m_listener) m_listener = nullptr;
        if (node == m_outgoing) m_outgoing = nullptr;
        --m_openNodes;
        m_nodeGone.notify_all();
    }
    ReleaseReference();
}

void TcpPeerNetwork::CloseConnection(PeerSession* connection) {
    if (connection == nullptr) return;
    LockedEntryMark mark(connection->m_entry);
    connection->Close();
}

void TcpPeerNetwork::OnTask(IoTaskQueue* /*queue*/, std::int32_t kind, void* data) {
    auto* peer = static_cast<PeerEntry*>(data);
    if (kind == kReadMore) {
        if (PeerUploads* uploads = m_host->Uploads()) uploads->PeerReadMore(peer);
    }
    peer->Release();
}

void TcpPeerNetwork::OnTimeout(TimeoutManager* manager, Timeout* entry) {
    auto* session = static_cast<PeerSession*>(entry);
    LockedEntryMark mark(kNoEntry);
    if (manager == m_keepAlive.get() && SendKeepAlive(session) == kOk) {
        manager->Touch(session);
        return;
    }
    session->Close();
}

// ---- receiving ----

void TcpPeerNetwork::OnReceive(TcpNode* /*node*/, TcpConnection* connection, const char* data,
                               std::int32_t length) {
    auto* session = static_cast<PeerSession*>(connection->UserPointer());
    if (session == nullptr || session->m_closing.load() != 0) return;
    if (session->m_parser->Parse(data, length) != 0) session->Close();
}

std::int32_t TcpPeerNetwork::GetPacketLength(PacketParser* parser, const char* header) {
    auto* session = static_cast<PeerSession*>(parser->UserPointer());
    if (session->m_handshakeDone.load() == 0) {
        // Only a plain handshake opens with 19. Anything else (an encrypted handshake's
        // key, which is shorter than the length its first byte would announce) is closed
        // at once, so the other side falls back to a plain handshake instead of both
        // waiting for bytes that never come.
        if (static_cast<uint8_t>(header[0]) != kPlainHandshakeFirstByte) return 0;
        return static_cast<uint8_t>(header[0]) + kHandshakeBase;
    }
    const uint32_t payload = peerwire::GetU32(header);
    if (payload > session->m_maxPayload) return 0;  // below the header: parsing ends
    return static_cast<std::int32_t>(payload) + peerwire::kHeaderLength;
}

void TcpPeerNetwork::OnPacket(PacketParser* parser, PacketBuffer* packet) {
    auto* session = static_cast<PeerSession*>(parser->UserPointer());
    if (session->m_closing.load() == 0) {
        // Any traffic shows an accepted peer is alive; outgoing sessions keep their own
        // keep-alive rhythm.
        if (session->Owner() == m_incoming.get()) m_incoming->Touch(session);
        if (session->m_handshakeDone.load() == 0) {
            // A connection already detached has nobody left to answer.
            if (TcpConnection* connection = session->m_connection.load()) {
                HandleHandshake(session, packet->Data(), packet->Length(),
                                connection->PeerAddress(), connection->PeerPort());
            }
        } else {
            HandleMessage(session, packet->Data(), packet->Length());
        }
    }
    packet->Release();
}

void TcpPeerNetwork::HandleHandshake(PeerSession* session, const char* data, int32_t length,
                                     const char* address, uint16_t port) {
    const uint8_t* infoHash = nullptr;
    const uint8_t* peerId = nullptr;
    if (peerwire::ReadHandshake(data, length, &infoHash, &peerId) != 0) {
        session->Close();
        return;
    }
    if (PeerEntry* peer = session->m_entry) {
        Torrent* torrent = peer->m_torrent;
        if (std::memcmp(torrent->InfoHash().data(), infoHash, 20) != 0) {
            session->Close();
            return;
        }
        bool ok = false;
        {
            std::lock_guard<std::mutex> lock(torrent->PeerListLock());
            if (peer->m_peerId) {
                ok = std::memcmp(peer->m_peerId.get(), peerId, 20) == 0;
            } else if (torrent->FindPeerById(peerId) == nullptr) {
                // Kept so that the same peer connecting to us later is known.
                peer->m_peerId.reset(new (std::nothrow) uint8_t[20]);
                if (peer->m_peerId) std::memcpy(peer->m_peerId.get(), peerId, 20);
                ok = true;
            }
        }
        if (!ok) {
            session->Close();
            return;
        }
        CompleteHandshake(session);
        return;
    }

    // Out of the half-open list now; a session already closed from there is not joined.
    if (!m_admission.LeaveHalf(session)) {
        session->Close();
        return;
    }
    Sha1Hash hash{};
    std::memcpy(hash.data(), infoHash, hash.size());
    Torrent* torrent = m_host->AcquireTorrent(hash);
    if (torrent == nullptr) {
        session->Close();
        return;
    }
    PeerEntry* made = nullptr;
    // Whether the torrent knows this peer already, by its address and port or by its id
    // (under the peer list's lock): its handshake is refused.
    auto known = [&] {
        return torrent->FindPeer(address, port) != nullptr || torrent->FindPeerById(peerId) != nullptr;
    };
    bool refused = torrent->TrackerUrl().empty() || torrent->IsStopped() || IsBanned(hash, address);
    if (!refused) {
        // Before any room is made, so that a handshake refused here closes no idle peer,
        // however often it is sent.
        std::lock_guard<std::mutex> lock(torrent->PeerListLock());
        refused = known();
    }
    const Admission admitted = refused ? Admission::kRefused : AdmitPeer(torrent, address, session);
    if (admitted != Admission::kRefused) {
        std::lock_guard<std::mutex> lock(torrent->PeerListLock());
        // Again: the same peer may have joined while room was made.
        if (!known() && torrent->Acquire() == 0) {
            made = torrent->CreatePeer(address, port);
            if (made != nullptr) {
                made->m_peerId.reset(new (std::nothrow) uint8_t[20]);
            }
            if (made == nullptr || !made->m_peerId || torrent->Acquire() != 0) {
                if (made != nullptr) made->Release();
                made = nullptr;
                torrent->Release();  // the list hold taken for the entry
            } else {
                std::memcpy(made->m_peerId.get(), peerId, 20);
                // Choked from the start while it waits its turn for a place.
                made->m_waitingForPlace.store(admitted == Admission::kWaiting ? 1 : 0);
                torrent->LinkPeer(made);
                ++torrent->m_peerCount;
                made->AddReference();  // the session's
                made->m_hasConnection.store(1);
                session->m_entry = made;  // with the session's activity hold taken above
            }
        }
    }
    torrent->Release();
    if (made == nullptr) {
        LeaveAdmission(session);
        session->Close();
        return;
    }
    // Its silence is counted from before our answer: once the peer has read it, the
    // time runs.
    m_incoming->Add(session);
    if (SendHandshake(session) != kOk) {
        LeaveAdmission(session);
        session->Close();
        return;
    }
    CompleteHandshake(session);
}

TcpPeerNetwork::Admission TcpPeerNetwork::AdmitPeer(Torrent* torrent, const std::string& address,
                                                     PeerSession* session) {
    // Counted and taken under one hold of the registry lock, and held until the handshake
    // has joined or failed: the answer goes out before the session joins, and a peer that
    // reads it may knock again at once (on a loaded machine, before the join), so places
    // counted from the joined alone let a ninth in from one address and a hundred-and-
    // first into a full torrent. When the torrent is full the place is held all the same
    // while a joined peer is cut for it: the one who makes room takes it, not whoever
    // knocks next.
    const auto now = static_cast<uint32_t>(m_clock->NowMs());
    PeerAdmission::Place place;
    bool roomPastTheCap = false;
    int32_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(m_joinedLock);
        int32_t all = 0;
        int32_t here = 0;
        auto it = m_joined.find(torrent);
        if (it != m_joined.end()) {
            // A connection being closed (one replaced a moment ago) no longer counts; one
            // waiting in the line counts for its address, not for a place.
            for (PeerSession* joined : it->second) {
                if (joined->m_closing.load() != 0) continue;
                if (joined->m_entry->m_address == address) ++here;
                if (joined->m_waiting) {
                    ++waiting;
                } else {
                    ++all;
                }
            }
        }
        place = m_admission.TakePlace(torrent, address, session, all, here, now);
        roomPastTheCap = place == PeerAdmission::Place::kFull && m_admission.RoomPastTheCap(torrent, all);
        // Some wait for a place already: the newcomer's turn is behind theirs, whatever is
        // free this moment (the engine's next look places the line's head).
        if (place != PeerAdmission::Place::kRefused && waiting > 0) {
            m_admission.LeavePlace(session);
            if (waiting >= m_limits.maxWaitingForPlace) return Admission::kRefused;
            session->m_waiting = true;
            session->m_waitingSinceMs = now;
            return Admission::kWaiting;
        }
    }
    if (place != PeerAdmission::Place::kFull) {
        return place == PeerAdmission::Place::kTaken ? Admission::kPlaced : Admission::kRefused;
    }
    if (ReplacePeer(torrent, roomPastTheCap)) return Admission::kPlaced;
    // Nobody to cut on evidence and no room: it waits its turn in the line.
    std::lock_guard<std::mutex> lock(m_joinedLock);
    m_admission.LeavePlace(session);
    if (waiting >= m_limits.maxWaitingForPlace) return Admission::kRefused;
    session->m_waiting = true;
    session->m_waitingSinceMs = now;
    return Admission::kWaiting;
}

void TcpPeerNetwork::PlaceWaiting() {
    const auto now = static_cast<uint32_t>(m_clock->NowMs());
    // The torrents are keys here, never followed: one gone meanwhile has no joined peers.
    std::vector<Torrent*> lines;
    try {
        std::lock_guard<std::mutex> lock(m_joinedLock);
        for (const auto& [torrent, sessions] : m_joined) {
            if (std::any_of(sessions.begin(), sessions.end(),
                            [](PeerSession* session) { return session->m_waiting && session->m_closing.load() == 0; })) {
                lines.push_back(torrent);
            }
        }
    } catch (const std::bad_alloc&) {
        return;  // the next tick
    }
    for (Torrent* torrent : lines) {
        for (int32_t placed = 0; placed < m_limits.maxWaitingForPlace && PlaceHead(torrent, now); ++placed) {
        }
    }
}

bool TcpPeerNetwork::PlaceHead(Torrent* torrent, uint32_t now) {
    auto head = [&](const std::set<PeerSession*>& sessions) {
        PeerSession* first = nullptr;
        for (PeerSession* session : sessions) {
            if (!session->m_waiting || session->m_closing.load() != 0) continue;
            if (first == nullptr || static_cast<int32_t>(session->m_waitingSinceMs - first->m_waitingSinceMs) < 0) {
                first = session;
            }
        }
        return first;
    };
    bool free = false;
    bool roomPastTheCap = false;
    uint32_t waited = 0;
    {
        std::lock_guard<std::mutex> lock(m_joinedLock);
        auto it = m_joined.find(torrent);
        if (it == m_joined.end()) return false;
        PeerSession* first = head(it->second);
        if (first == nullptr) return false;
        int32_t all = 0;
        for (PeerSession* session : it->second) all += !session->m_waiting && session->m_closing.load() == 0 ? 1 : 0;
        free = m_admission.WithAdmitted(torrent, all) < m_limits.maxConnectionsPerTorrent;
        // The head is not among the admitted: counted as one more.
        roomPastTheCap = m_admission.RoomPastTheCap(torrent, all + 1);
        waited = PeerAdmission::Since(now, first->m_waitingSinceMs);
    }
    // A place free, past the cap, cut on evidence, or a sound place's turn.
    if (!free && !ReplacePeer(torrent, roomPastTheCap) && !TurnPlace(torrent, waited, now)) return false;
    PeerEntry* placed = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_joinedLock);
        auto it = m_joined.find(torrent);
        PeerSession* first = it == m_joined.end() ? nullptr : head(it->second);
        if (first == nullptr) return false;
        // Judged from now on, on what it does with its place.
        first->m_waiting = false;
        first->m_joinedMs = now;
        first->m_windowStartMs = now;
        first->m_lastWindowMs = 0;
        first->m_windowStartBytes = first->m_movedBytes.load();
        first->m_lastWindowBytes = 0;
        first->m_windowStartLooks = first->m_looks;
        first->m_windowStartHeld = first->m_heldLooks;
        first->m_windowStartWant = first->m_wantLooks;
        first->m_lastWindowLooks = 0;
        first->m_lastWindowHeld = 0;
        first->m_lastWindowWant = 0;
        placed = first->m_entry;
        placed->AddReference();
    }
    placed->m_waitingForPlace.store(0);
    Torrent* its = placed->m_torrent;
    if (its->IsReady() && !its->IsStopped()) its->UpdatePeerState(placed);
    placed->Release();
    return true;
}

bool TcpPeerNetwork::TurnPlace(Torrent* torrent, uint32_t headWaitedMs, uint32_t now) {
    std::vector<JoinedPeer> peers;
    std::vector<PeerAdmission::Joined> judged;
    if (!MeasuredEntries(torrent, peers, judged)) return false;
    bool turned = false;
    const int32_t chosen = m_admission.ChooseTurn(torrent, judged, headWaitedMs, now);
    if (chosen >= 0) {
        const JoinedPeer& peer = peers[static_cast<std::size_t>(chosen)];
        {
            std::lock_guard<std::mutex> lock(m_joinedLock);
            auto it = m_joined.find(torrent);
            auto* session = const_cast<PeerSession*>(peer.session);
            // Still placed and open: back to the line's end, choked, nothing cut.
            if (it != m_joined.end() && it->second.count(session) != 0 && !session->m_waiting &&
                session->m_closing.load() == 0) {
                session->m_waiting = true;
                session->m_waitingSinceMs = now;
                turned = true;
            }
        }
        if (turned) {
            peer.entry->m_waitingForPlace.store(1);
            Torrent* its = peer.entry->m_torrent;
            if (its->IsReady() && !its->IsStopped()) its->UpdatePeerState(peer.entry);
        }
    }
    for (const JoinedPeer& joined : peers) joined.entry->Release();
    return turned;
}

void TcpPeerNetwork::LeaveAdmission(PeerSession* session) {
    std::lock_guard<std::mutex> lock(m_joinedLock);
    m_admission.LeavePlace(session);
}

void TcpPeerNetwork::ShedPastTheCap() {
    // The torrents are keys here, never followed: one gone meanwhile has no joined peers.
    std::vector<std::pair<Torrent*, int32_t>> over;
    try {
        std::lock_guard<std::mutex> lock(m_joinedLock);
        for (const auto& [torrent, sessions] : m_joined) {
            int32_t open = 0;
            for (PeerSession* session : sessions) open += session->m_closing.load() == 0 && !session->m_waiting ? 1 : 0;
            if (open > m_limits.maxConnectionsPerTorrent) over.emplace_back(torrent, open - m_limits.maxConnectionsPerTorrent);
        }
    } catch (const std::bad_alloc&) {
        return;  // the next tick
    }
    for (const auto& [torrent, excess] : over) {
        for (int32_t shed = 0; shed < excess && ReplacePeer(torrent, false, true); ++shed) {
        }
    }
}

bool TcpPeerNetwork::ReplacePeer(Torrent* torrent, bool roomPastTheCap, bool shed) {
    const auto now = static_cast<uint32_t>(m_clock->NowMs());
    std::vector<JoinedPeer> peers;
    std::vector<PeerAdmission::Joined> judged;
    if (!MeasuredEntries(torrent, peers, judged)) return false;
    bool closed = false;
    // The one chosen may be closed by another newcomer's turnover (or its own fault) by
    // now: the next is chosen without it, so a newcomer at the same moment is not refused.
    while (!closed && !peers.empty()) {
        const int32_t chosen =
            shed ? m_admission.ChooseShed(torrent, judged, now) : m_admission.ChooseTurnover(torrent, judged, now, roomPastTheCap);
        if (chosen == PeerAdmission::kPastTheCap) {
            closed = true;
            break;
        }
        if (chosen < 0) break;
        const auto at = static_cast<std::size_t>(chosen);
        PeerEntry* peer = peers[at].entry;
        {
            std::lock_guard<std::mutex> lock(peer->m_connectionLock);
            LockedEntryMark mark(peer);
            PeerSession* session = peer->m_connection;
            // Still the connection the registry showed.
            if (session != nullptr && session == peers[at].session && session->m_closing.load() == 0) {
                // For good and at once, as the stall watch does: a graceful close of a
                // peer that stopped reading never ends, and its socket and unsent bytes
                // would stay in the connection cap and the shared budget.
                session->Abort();
                closed = true;
                m_admission.TurnedOver(torrent, peer->m_address, judged, at, now);
            }
        }
        // Out of the running for the next choice: gone from the list.
        peers[at].entry->Release();
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(at));
        judged.erase(judged.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (const JoinedPeer& joined : peers) joined.entry->Release();
    return closed;
}

void TcpPeerNetwork::CompleteHandshake(PeerSession* session) {
    PeerEntry* peer = session->m_entry;
    session->m_maxPayload = MaxPayloadFor(peer->m_torrent);
    // Only a peer of one of our torrents gets the full receive buffer.
    if (TcpConnection* connection = session->m_connection.load()) connection->GrowReceiveBuffer();
    {
        std::lock_guard<std::mutex> lock(peer->m_connectionLock);
        peer->m_connection = session;
        session->m_handshakeDone.store(1);
    }
    {
        std::lock_guard<std::mutex> lock(m_joinedLock);
        // Its place, held since the handshake was admitted, is now the joined session's.
        m_admission.LeavePlace(session);
        session->m_joinedMs = static_cast<uint32_t>(m_clock->NowMs());
        session->m_windowStartMs = session->m_joinedMs;
        session->m_lastWindowMs = 0;
        session->m_rateStartMs = session->m_joinedMs;
        m_joined[peer->m_torrent].insert(session);
    }
    if (SendBitfield(session) != kOk) {
        session->Close();
        return;
    }
    // Our interest (and the peer's choke state) go out now, not at the torrent's next tick.
    if (peer->m_torrent->IsReady() && !peer->m_torrent->IsStopped()) peer->m_torrent->UpdatePeerState(peer);
}

void TcpPeerNetwork::AvailabilityRead(PeerSession* session, bool ok) {
    if (!ok) {
        session->Close();
    } else if (PeerDownloads* downloads = m_host->Downloads()) {
        downloads->PeerMayServe(session->m_entry);
    }
}

void TcpPeerNetwork::HandleMessage(PeerSession* session, const char* data, int32_t length) {
    peerwire::Message message;
    if (peerwire::ReadMessage(data, length, &message) != peerwire::ReadResult::kOk) {
        session->Close();
        return;
    }
    if (message.keepAlive) return;
    PeerEntry* peer = session->m_entry;
    Torrent* torrent = peer->m_torrent;
    switch (message.id) {
    case peerwire::kChoke:
    case peerwire::kUnchoke:
        peer->m_peerChoking.store(message.id == peerwire::kChoke ? 1 : 0);
        if (PeerDownloads* downloads = m_host->Downloads()) {
            if (message.id == peerwire::kUnchoke) {
                downloads->PeerMayServe(peer);
            } else {
                downloads->PeerChoked(peer);
            }
        }
        return;
    case peerwire::kInterested:
    case peerwire::kNotInterested:
        if (message.id == peerwire::kInterested && session->m_interestedAtMs.load() == 0) {
            session->m_interestedAtMs.store(std::max<uint32_t>(1, static_cast<uint32_t>(m_clock->NowMs())));
        }
        peer->m_peerInterested.store(message.id == peerwire::kInterested ? 1 : 0);
        // Unchoked (or choked) now rather than at the torrent's next tick.
        if (torrent->IsReady() && !torrent->IsStopped()) torrent->UpdatePeerState(peer);
        return;
    case peerwire::kHave: {
        bool ok = message.index >= 0 && message.index < torrent->PieceCount();
        if (ok) {
            std::lock_guard<std::mutex> lock(peer->m_bitfieldLock);
            ok = peer->m_availability.Set(message.index) == 0;
        }
        AvailabilityRead(session, ok);
        return;
    }
    case peerwire::kBitfield: {
        bool ok = false;
        {
            std::lock_guard<std::mutex> lock(peer->m_bitfieldLock);
            ok = message.dataLength == peer->m_availability.ByteLength() &&
                 peer->m_availability.Assign(torrent->PieceCount(),
                                             reinterpret_cast<const uint8_t*>(message.data)) == 0;
        }
        AvailabilityRead(session, ok);
        return;
    }
    case peerwire::kRequest:
        HandleRequest(session, message.index, message.begin, message.length);
        return;
    case peerwire::kCancel: {
        if (!RangeFits(torrent, message.index, message.begin, message.length)) {
            session->Close();
            return;
        }
        PeerUploads* uploads = m_host->Uploads();
        const int rc = uploads == nullptr
                           ? kNotPresent
                           : uploads->Cancel(peer, message.index, message.begin, message.length);
        if (rc != kOk && rc != kNotPresent) session->Close();
        return;
    }
    case peerwire::kPiece:
        HandlePiece(session, message.index, message.begin, message.data, message.dataLength);
        return;
    default:
        session->Close();
        return;
    }
}

void TcpPeerNetwork::HandleRequest(PeerSession* session, int32_t index, int32_t begin,
                                   int32_t length) {
    PeerEntry* peer = session->m_entry;
    if (!RangeFits(peer->m_torrent, index, begin, length) || length > peerwire::kMaxBlockLength) {
        session->Close();
        return;
    }
    if (peer->m_peerInterested.load() == 0 || peer->m_amChoking.load() != 0) return;
    session->m_lastUsefulMs.store(static_cast<uint32_t>(m_clock->NowMs()));
    // After a drop nothing more is taken until the queue is served and the peer told.
    if (session->m_droppedRequests.load() != 0) {
        DropRequest(session);
        return;
    }
    PeerUploads* uploads = m_host->Uploads();
    const int rc = uploads == nullptr ? kNotPresent : uploads->Add(peer, index, begin, length);
    if (rc == kTooManyRequests) {
        // A client that keeps more requests out than we queue (one that measures its
        // pipeline by its rate) is no attacker: its extra requests go, it stays.
        DropRequest(session);
    } else if (rc != kOk && rc != kDuplicate) {
        // A repeated request is the peer's slip, not an attack: the first is still served.
        session->Close();
    }
}

void TcpPeerNetwork::DropRequest(PeerSession* session) {
    if (session->m_droppedRequests.fetch_add(1) >= m_limits.maxDroppedRequests) session->Close();
}

void TcpPeerNetwork::HandlePiece(PeerSession* session, int32_t index, int32_t begin,
                                 const char* data, int32_t length) {
    PeerEntry* peer = session->m_entry;
    Torrent* torrent = peer->m_torrent;
    if (!RangeFits(torrent, index, begin, length)) {
        session->Close();
        return;
    }
    session->m_lastUsefulMs.store(static_cast<uint32_t>(m_clock->NowMs()));
    PeerDownloads* downloads = m_host->Downloads();
    if (downloads == nullptr) return;
    bool complete = false;
    const int rc = downloads->StoreBlock(torrent, index, begin, length,
                                         reinterpret_cast<const uint8_t*>(data), peer, &complete);
    // A block we did not ask of this peer (7) is dropped: it counts neither as downloaded
    // nor toward the peer's rate, which sizes its pipeline.
    if (rc == kNotPresent) return;
    if (rc != kOk) {
        session->Close();
        return;
    }
    session->m_movedBytes.fetch_add(static_cast<uint64_t>(length));
    torrent->AddDownloadedBytes(static_cast<uint64_t>(length), false);
    {
        std::lock_guard<std::mutex> lock(torrent->CountersLock());
        peer->m_received += static_cast<uint64_t>(length);
    }
    // The scheduler knows every block's source: it checks the piece, blames a failure
    // (BanPeer) and stops the torrent when it must.
    if (complete) downloads->CompletePiece(torrent, index);
}

void TcpPeerNetwork::Ban(const Sha1Hash& infoHash, const std::string& address) {
    std::lock_guard<std::mutex> lock(m_banLock);
    m_banned[infoHash].insert(address);
}

uint32_t TcpPeerNetwork::AnswerMs(const PeerSession* session) {
    const uint32_t at = session->m_interestedAtMs.load();
    return at == 0 ? 0 : std::max<uint32_t>(1, PeerAdmission::Since(at, session->m_joinedMs));
}

bool TcpPeerNetwork::MeasuredEntries(Torrent* torrent, std::vector<JoinedPeer>& peers,
                                     std::vector<PeerAdmission::Joined>& judged) {
    try {
        peers = JoinedEntries(torrent, nullptr, true);
        judged.reserve(peers.size());
        for (const JoinedPeer& joined : peers) judged.push_back(joined.judged);
    } catch (const std::bad_alloc&) {
        for (const JoinedPeer& joined : peers) joined.entry->Release();
        peers.clear();
        return false;
    }
    return true;
}

std::vector<TcpPeerNetwork::JoinedPeer> TcpPeerNetwork::JoinedEntries(Torrent* torrent,
                                                                      const std::string* address, bool measured) {
    // The entries are taken out of the registry first (with a reference each), so no
    // connection lock is ever waited for under the registry lock.
    std::vector<JoinedPeer> peers;
    const auto now = static_cast<uint32_t>(m_clock->NowMs());
    std::lock_guard<std::mutex> registry(m_joinedLock);
    auto it = m_joined.find(torrent);
    if (it == m_joined.end()) return peers;
    peers.reserve(it->second.size());
    for (PeerSession* session : it->second) {
        if (address != nullptr && session->m_entry->m_address != *address) continue;
        // Being closed, or waiting in the line, it holds no place to turn over.
        if (measured && (session->m_closing.load() != 0 || session->m_waiting)) continue;
        session->m_entry->AddReference();
        uint64_t lately = session->m_movedBytes.load() - session->m_windowStartBytes + session->m_lastWindowBytes;
        if (measured) {
            // The blocks it read since the last tick count now, not a tick later; in its
            // first round trip (the grace before a handshake) those on their way to it
            // count too: a newcomer judged in its first moments has little else to show,
            // and a peer that asks and never reads holds its place no longer for it.
            const uint64_t pieces = session->m_pieceBytesWritten.load();
            const uint64_t uncredited = pieces > session->m_piecesCredited ? pieces - session->m_piecesCredited : 0;
            TcpConnection* connection = session->m_connection.load();
            uint64_t acked = 0;
            if (PeerAdmission::Since(now, session->m_joinedMs) < m_admission.FirstRoundTrips(AnswerMs(session))) {
                lately += uncredited;
            } else if (connection != nullptr && connection->BytesAcked(&acked) == 0 && acked > session->m_lastAcked) {
                lately += std::min(acked - session->m_lastAcked, uncredited);
            }
        }
        const uint32_t span = PeerAdmission::Since(now, session->m_windowStartMs) + session->m_lastWindowMs;
        PeerAdmission::Joined judged{session->m_joinedMs, lately, span, AnswerMs(session)};
        judged.looks = session->m_looks - session->m_windowStartLooks + session->m_lastWindowLooks;
        judged.heldLooks = session->m_heldLooks - session->m_windowStartHeld + session->m_lastWindowHeld;
        judged.wantLooks = session->m_wantLooks - session->m_windowStartWant + session->m_lastWindowWant;
        // Asking or giving before it took its place (in the line) is no use of it.
        const uint32_t useful = session->m_lastUsefulMs.load();
        const bool usedIt = useful != 0 && static_cast<int32_t>(useful - session->m_joinedMs) >= 0;
        judged.idleMs = PeerAdmission::Since(now, usedIt ? useful : session->m_joinedMs);
        peers.push_back({session->m_entry, session, judged});
    }
    return peers;
}

void TcpPeerNetwork::BanPeer(Torrent* torrent, const std::string& address) {
    if (torrent == nullptr) return;
    Ban(torrent->InfoHash(), address);
    for (const JoinedPeer& joined : JoinedEntries(torrent, &address)) {
        PeerEntry* peer = joined.entry;
        {
            std::lock_guard<std::mutex> lock(peer->m_connectionLock);
            LockedEntryMark mark(peer);
            if (PeerSession* session = peer->m_connection) session->Close();
        }
        peer->Release();
    }
}

std::vector<std::string> TcpPeerNetwork::BannedAddresses(const Sha1Hash& infoHash) {
    std::lock_guard<std::mutex> lock(m_banLock);
    auto it = m_banned.find(infoHash);
    return it == m_banned.end() ? std::vector<std::string>()
                                : std::vector<std::string>(it->second.begin(), it->second.end());
}

bool TcpPeerNetwork::IsBanned(const Sha1Hash& infoHash, const std::string& address) {
    std::lock_guard<std::mutex> lock(m_banLock);
    auto it = m_banned.find(infoHash);
    return it != m_banned.end() && it->second.count(address) != 0;
}

// ---- sending ----

void TcpPeerNetwork::OnSend(TcpNode* /*node*/, TcpConnection* connection, void* owner,
                            std::int32_t success) {
    auto* buffer = static_cast<PacketBuffer*>(owner);
    if (buffer == nullptr) return;
    const char* data = buffer->Data();
    const int32_t length = buffer->Length();
    if (success) {
        if (auto* session = static_cast<PeerSession*>(connection->UserPointer())) {
            session->m_writtenBytes.fetch_add(static_cast<uint64_t>(length));
            // Held by the system from now until a look at what the peer acknowledged says
            // otherwise: what goes out between two looks counts against the budgets at once,
            // however late the next look comes on a loaded machine.
            session->m_writtenSinceLook.fetch_add(length);
            m_writtenSinceLookInAll.fetch_add(length);
        }
    }
    // Only piece messages count; a handshake's first bytes never read as a length that
    // matches its size.
    if (length > peerwire::kPieceHeaderLength &&
        peerwire::GetU32(data) == static_cast<uint32_t>(length - 4) &&
        static_cast<uint8_t>(data[4]) == peerwire::kPiece) {
        const int32_t n = length - peerwire::kPieceHeaderLength;
        m_unsentInAll.fetch_sub(length);
        auto* session = static_cast<PeerSession*>(connection->UserPointer());
        if (session != nullptr) {
            session->m_unsentPieces.fetch_sub(1);
            const int64_t unsent = session->m_unsentBytes.fetch_sub(length) - length;
            if (success) {
                session->m_sentPieces.fetch_add(1);
                session->m_pieceBytesWritten.fetch_add(static_cast<uint64_t>(n));
            }
            // Half its room free again: the requests that waited for this peer to read go
            // now (on a worker, off this socket's lock), not at the next pass.
            if (success && unsent <= m_limits.maxUnsentBytes / 2 && session->m_sendWaiting.load() != 0 &&
                session->m_sendWaiting.exchange(0) != 0 && session->m_entry != nullptr && m_tasks != nullptr) {
                session->m_entry->AddReference();
                if (m_tasks->Post(kReadMore, session->m_entry) != 0) session->m_entry->Release();
            }
        }
        if (success && session != nullptr && session->m_entry != nullptr) {
            PeerEntry* peer = session->m_entry;
            peer->m_torrent->AddUploadedBytes(static_cast<uint64_t>(n));
            std::lock_guard<std::mutex> lock(peer->m_torrent->CountersLock());
            peer->m_sent += static_cast<uint64_t>(n);
        }
        // Charged as written: bytes dropped with their connection cost the allowance nothing.
        if (success) {
            if (PeerUploads* uploads = m_host->Uploads()) uploads->AddSent(n);
        }
    }
    buffer->Release();
}

PacketBuffer* TcpPeerNetwork::NewBuffer(int32_t size) {
    PacketBufferPool* pool = m_bufferPool;
    if (pool == nullptr) return nullptr;
    PacketBuffer* buffer = pool->Allocate(size);
    if (buffer != nullptr) buffer->SetLength(size);
    return buffer;
}

int TcpPeerNetwork::SendBuffer(PeerSession* session, PacketBuffer* buffer) {
    if (session->Send(buffer) != 0) {
        buffer->Release();
        return kSendFailed;
    }
    return kOk;
}

int TcpPeerNetwork::SendHandshake(PeerSession* session) {
    if (session == nullptr) return kBadArgument;
    if (session->m_entry == nullptr || session->m_entry->m_torrent == nullptr) return kNotReady;
    PacketBuffer* buffer = NewBuffer(peerwire::kHandshakeLength);
    if (buffer == nullptr) return kNoMemory;
    peerwire::WriteHandshake(buffer->Data(), session->m_entry->m_torrent->InfoHash().data(),
                             m_host->PeerId());
    return SendBuffer(session, buffer);
}

int TcpPeerNetwork::SendKeepAlive(PeerSession* session) {
    if (session == nullptr) return kBadArgument;
    if (session->m_handshakeDone.load() == 0) return kNotReady;
    PacketBuffer* buffer = NewBuffer(peerwire::kHeaderLength);
    if (buffer == nullptr) return kNoMemory;
    peerwire::WriteKeepAlive(buffer->Data());
    return SendBuffer(session, buffer);
}

int TcpPeerNetwork::SendHave(PeerSession* session, int32_t index) {
    if (session == nullptr || index < 0) return kBadArgument;
    if (session->m_handshakeDone.load() == 0) return kNotReady;
    PacketBuffer* buffer = NewBuffer(peerwire::kHaveLength);
    if (buffer == nullptr) return kNoMemory;
    peerwire::WriteHave(buffer->Data(), index);
    return SendBuffer(session, buffer);
}

int TcpPeerNetwork::SendBitfield(PeerSession* session) {
    if (session == nullptr) return kBadArgument;
    if (session->m_handshakeDone.load() == 0 || session->m_entry == nullptr) return kNotReady;
    Torrent* torrent = session->m_entry->m_torrent;
    if (torrent->PresentPieceCount() == 0) return kOk;
    const int32_t count = torrent->PieceCount();
    const int32_t bytes = (count + 7) / 8;
    PacketBuffer* buffer = NewBuffer(5 + bytes);
    if (buffer == nullptr) return kNoMemory;
    char* out = buffer->Data();
    peerwire::WriteBitfieldHeader(out, bytes);
    std::memset(out + 5, 0, static_cast<std::size_t>(bytes));
    for (int32_t i = 0; i < count; ++i) {
        int32_t present = 0;
        if (torrent->HasPiece(i, &present) != kOk) {
            buffer->Release();
            return kBadArgument;
        }
        if (present) out[5 + i / 8] = static_cast<char>(out[5 + i / 8] | (0x80 >> (i % 8)));
    }
    return SendBuffer(session, buffer);
}

int TcpPeerNetwork::SendState(PeerEntry* peer, uint8_t messageId) {
    if (peer == nullptr || messageId > peerwire::kNotInterested) return kBadArgument;
    PeerSession* session = peer->m_connection;
    if (session == nullptr || session->m_handshakeDone.load() == 0) return kNotReady;
    PacketBuffer* buffer = NewBuffer(peerwire::kStateLength);
    if (buffer == nullptr) return kNoMemory;
    peerwire::WriteState(buffer->Data(), messageId);
    LockedEntryMark mark(peer);
    const int rc = SendBuffer(session, buffer);
    // A choked peer knows its requests are dropped: it may ask afresh once unchoked.
    if (rc == kOk && messageId == peerwire::kChoke) session->m_droppedRequests.store(0);
    return rc;
}

int TcpPeerNetwork::SendRange(PeerEntry* peer, uint8_t id, int32_t index, int32_t begin,
                              int32_t length) {
    if (peer == nullptr || index < 0 || begin < 0 || length < 1) return kBadArgument;
    PeerSession* session = peer->m_connection;
    if (session == nullptr || session->m_handshakeDone.load() == 0) return kNotReady;
    PacketBuffer* buffer = NewBuffer(peerwire::kRangeLength);
    if (buffer == nullptr) return kNoMemory;
    peerwire::WriteRange(buffer->Data(), id, index, begin, length);
    LockedEntryMark mark(peer);
    return SendBuffer(session, buffer);
}

int TcpPeerNetwork::SendRequest(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) {
    return SendRange(peer, peerwire::kRequest, index, begin, length);
}

int TcpPeerNetwork::SendCancel(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) {
    return SendRange(peer, peerwire::kCancel, index, begin, length);
}

int TcpPeerNetwork::SendPiece(PeerEntry* peer, int32_t index, int32_t begin, int32_t length,
                              const uint8_t* data) {
    if (peer == nullptr || index < 0 || begin < 0 || length < 1 || data == nullptr ||
        length > peerwire::kMaxBlockLength) {
        return kBadArgument;
    }
    PeerSession* session = peer->m_connection;
    if (session == nullptr || session->m_handshakeDone.load() == 0) return kNotReady;
    LockedEntryMark mark(peer);
    if (session->m_unsentPieces.load() >= m_limits.maxUnsentPieces) {
        session->Close();
        return kSendFailed;
    }
    const int32_t bytes = peerwire::kPieceHeaderLength + length;
    // At its own cap, or past what its reading rate allows while all connections together
    // hold their cap, the request waits in the upload queue (one message always goes).
    auto full = [&] {
        const int64_t unsent = session->m_unsentBytes.load();
        const int64_t held = unsent + session->HeldBySystem();
        return held > 0 && (unsent + bytes > m_limits.maxUnsentBytes ||
                            (held + bytes > session->m_unsentFloor.load() &&
                             m_unsentInAll.load() + m_kernelQueuedInAll.load() + m_writtenSinceLookInAll.load() + bytes >
                                 m_limits.maxUnsentBytesInAll));
    };
    if (full()) {
        // Marked before a second look: a send finishing meanwhile either sees the mark
        // (and says when the peer has read) or is seen here.
        session->m_sendWaiting.store(1);
        if (full()) {
            // A request of its waits for it to read: the engine's next look sees it.
            session->m_refusedSinceLook.store(1);
            return kBudgetExhausted;
        }
    }
    PacketBuffer* buffer = NewBuffer(bytes);
    if (buffer == nullptr) return kNoMemory;
    peerwire::WritePieceHeader(buffer->Data(), index, begin, length);
    std::memcpy(buffer->Data() + peerwire::kPieceHeaderLength, data,
                static_cast<std::size_t>(length));
    session->m_unsentPieces.fetch_add(1);
    session->m_unsentBytes.fetch_add(bytes);
    m_unsentInAll.fetch_add(bytes);
    const int rc = SendBuffer(session, buffer);
    if (rc != kOk) {
        session->m_unsentPieces.fetch_sub(1);
        session->m_unsentBytes.fetch_sub(bytes);
        m_unsentInAll.fetch_sub(bytes);
    }
    return rc;
}

void TcpPeerNetwork::BroadcastHave(Torrent* torrent, int32_t index) {
    if (torrent == nullptr || index < 0 || index >= torrent->PieceCount()) return;
    for (const JoinedPeer& joined : JoinedEntries(torrent, nullptr)) {
        PeerEntry* peer = joined.entry;
        int32_t has = 0;
        bool tested = false;
        {
            std::lock_guard<std::mutex> lock(peer->m_bitfieldLock);
            tested = peer->m_availability.Test(index, &has) == 0;
        }
        {
            std::lock_guard<std::mutex> lock(peer->m_connectionLock);
            LockedEntryMark mark(peer);
            PeerSession* session = peer->m_connection;
            // Every peer that lacks the piece hears of it, interested or not: its
            // interest in us may depend on exactly this piece.
            // A failed send may have ended the session already: look again.
            if (session != nullptr && (!tested || (!has && SendHave(session, index) != kOk)) &&
                peer->m_connection == session) {
                session->Close();
            }
        }
        peer->Release();
    }
}

}  // namespace qv
