// The peer wire on real sockets: the PeerNetwork the session drives, over two TCP nodes
// (outgoing connections, and the listening node on the session's port) sharing four
// worker threads, a 4-byte framing parser per connection and two time-out lists (keep-
// alives of outgoing connections, silence of accepted ones), within the caps of
// PeerNetworkLimits; who may hold a place (accepted connections awaiting their handshake,
// places per address and torrent, turnover) is PeerAdmission's rule (p2p/peer_admission.h).
// Threads, numbers, caps and the places where this wire is stricter than the bare
// protocol: docs/p2p-peerwire.md.
//
// Ownership: reference counted (0: the owner's one reference; each open node holds one
// more and gives it back in its OnClose). Release drops the owner's; the network frees
// itself once both nodes have closed. Stop closes both nodes and waits for them.
//
// Locks, outermost first: the session's torrent-list lock (inside AcquireTorrent), a
// torrent's peer-list lock, m_joinedLock, an entry's connection lock; an entry's bitfield lock, the
// torrent lock and the counters lock innermost. m_nodeLock and m_banLock are leaves. The
// admission's half-open lock is held while it closes a connection that never joined.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/packet_parser.h"
#include "net/ref_count.h"
#include "net/socket_engine.h"
#include "net/tcp_node.h"
#include "p2p/peer_admission.h"
#include "p2p/peer_network_iface.h"
#include "p2p/timeout_manager.h"
#include "platform/clock.h"

namespace qv {

class IoWorkerPool;
class PeerSession;

// What a peer on the other end can make the network hold, each with its bound. The
// defaults follow what well-tried clients ship; the numbers and why: docs/p2p-peerwire.md.
struct PeerNetworkLimits {
    // Open connections in all, both directions and every torrent, besides those waiting
    // for their handshake (maxHalfOpen): an accepted connection beyond it is closed at
    // once (outgoing ones are bounded per torrent by its tick).
    int32_t maxConnections = 200;
    // Connections joined to one torrent: beyond it an accepted handshake takes the place
    // of a joined peer (maxNewcomersPastTheCap).
    int32_t maxConnectionsPerTorrent = 100;
    // Connections joined to one torrent from one address (both directions): an accepted
    // handshake beyond it is refused. Room for several programs behind one address (a
    // household's router, a swarm of programs on one machine), not for one that opens a
    // hundred.
    int32_t maxConnectionsPerAddress = 8;
    // When its torrent is full, a newcomer's handshake (one not refused for other reasons)
    // closes a placed peer cut on evidence and takes its place (unless a place past the cap
    // is its, below), else waits its turn in the line (maxWaitingForPlace): what each did
    // with what it was given (PeerAdmission::Judge) is counted over the last one to two
    // windows of rateWindowMs. Whatever a peer announced or is owed counts for nothing.
    uint32_t rateWindowMs = 10000;
    // Places past maxConnectionsPerTorrent for newcomers that meet a full torrent while
    // some of its peers are not judged yet: nobody is judged before it could move a block,
    // and nobody goes for them. A torrent whose judged peers alone pass its cap closes one
    // cut on evidence at each tick (within the rate of cuts), down to the cap.
    int32_t maxNewcomersPastTheCap = 16;
    // Joined peers that wait for a place in one torrent (choked, their handshake answered):
    // a newcomer that meets a full torrent with nobody to cut on evidence, or others
    // waiting, takes its turn behind them; past this many it is refused.
    int32_t maxWaitingForPlace = 64;
    // A placed peer cut on evidence that it held more than it used (unread bytes, or
    // idle): its address alone is given no place in that torrent for this long, so a place
    // is not handed straight back to whoever held it so. Nobody else brings a wait.
    uint32_t turnoverWaitMs = 60000;
    // Accepted connections whose handshake has not arrived yet, in all, from one address
    // and from one neighbourhood (the same /24 for IPv4, /64 for IPv6: one host's many
    // addresses). A new one beyond a bound takes the place of one that has waited
    // halfOpenGraceMs, from its own address or neighbourhood, or past the total any, drawn
    // at random; when every one is younger, past the total the oldest, past the
    // neighbourhood's a neighbour whose address came at least twice as often as the new
    // one's lately, else the new one is closed. The total holds a flood of 800
    // connections a second for more than a grace each (within the descriptors the process
    // may open, less maxConnections and a reserve), so a peer across a real network has
    // time for its handshake's round trip; a flood from one host holds a few places.
    int32_t maxHalfOpen = 1024;
    int32_t maxHalfOpenPerAddress = 4;
    int32_t maxHalfOpenPerNeighbourhood = 16;
    uint32_t halfOpenGraceMs = 1000;
    // An accepted connection must complete its handshake within this time.
    uint32_t handshakeTimeoutMs = 10000;
    // A connection receives into this much until its handshake is done, then into the
    // full socket buffer (kSocketBufferSize).
    int32_t handshakeReceiveBuffer = 4096;
    // Piece messages sent to one peer that it has not read yet: beyond it the connection
    // is closed (a peer that asks and never reads; the upload queue caps what waits).
    int32_t maxUnsentPieces = 2000;
    // Bytes of piece messages handed to one peer's connection and not yet written to its
    // socket: beyond it SendPiece answers 21 and the upload queue keeps the request, so a
    // peer that does not read holds no more than this of our memory, and the upload
    // allowance (charged as bytes are written) goes to the peers that read.
    int32_t maxUnsentBytes = 1 << 20;
    // The unsent bytes of all connections together, with what the system's send queues
    // hold for them (written, not acknowledged). A connection may hold, besides one piece
    // message, what its peer read in the last unsentRateMs times two (up to this bound;
    // in our queue still at most the cap above) whatever the others hold; past that it
    // gets more only while the sum stays
    // within this. So a crowd of peers that do not read holds this much of our memory and
    // of the upload allowance (charged as bytes are written), not megabytes of send
    // queue each, and a peer that reads keeps its pace.
    int64_t maxUnsentBytesInAll = 16 << 20;
    // The span over which a connection's reading rate is measured (each tick looks).
    uint32_t unsentRateMs = 1000;
    // A connection whose unsent piece messages have not moved for this long (no send
    // finished and the peer acknowledged no byte) is closed with a reset: a peer that
    // reads slowly keeps moving, one that stopped reading holds its requests' buffers.
    uint32_t sendStallMs = 10000;
    // Requests past the upload queue's cap are dropped and the connection kept; until the
    // peer's queued requests are all served every further request is dropped too, then a
    // choke and an unchoke tell it that whatever it still waits for was dropped, and it
    // asks again. A peer whose requests dropped since it was last choked pass this bound
    // is closed: a client that sizes its pipeline by its rate asked for up to 16,000 more
    // at once (transmission, 256 MiB over an address of its own), a flood for millions.
    int32_t maxDroppedRequests = 250000;
};

class TcpPeerNetwork final : public PeerNetwork,
                             public TcpNodeHandler,
                             public PacketParserHandler,
                             public TimeoutManagerHandler,
                             public IoTaskQueueHandler {
public:
    static constexpr int32_t kWorkerThreads = 4;
    // One receive and one gathered send move up to this much: many blocks per call.
    static constexpr int32_t kSocketBufferSize = 256 * 1024;
    static constexpr uint32_t kKeepAliveMs = 100000;
    static constexpr uint32_t kIncomingIdleMs = 200000;

    // Makes the pool of workers (and through it the I/O backend) the network runs on at
    // Start; the network owns what it returns and destroys it at Stop. Null: the network's
    // own, kWorkerThreads workers on the system's sockets. A fuzz target passes one worker
    // over a backend that plays the peer.
    using WorkerPoolFactory = std::function<IoWorkerPool*()>;

    // A new network (not started), or null without memory. The PeerNetworkFactory form.
    static PeerNetwork* Create(const PeerNetworkLimits& limits = PeerNetworkLimits(),
                               WorkerPoolFactory makeWorkerPool = nullptr);

    // PeerNetwork
    int Start(PeerNetworkHost* host, uint16_t listenPort) override;
    int Stop() override;
    void Release() override;
    int KeepAccepting() override;
    bool AtRest() override;
    void ExpireTimeouts(uint32_t keepAliveMs, uint32_t incomingMs) override;
    int SendState(PeerEntry* peer, uint8_t messageId) override;
    int Connect(Torrent* torrent, PeerEntry* peer) override;
    void CloseConnection(PeerSession* connection) override;
    void BroadcastHave(Torrent* torrent, int32_t index) override;
    int SendRequest(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) override;
    int SendCancel(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) override;
    int SendPiece(PeerEntry* peer, int32_t index, int32_t begin, int32_t length,
                  const uint8_t* data) override;
    void BanPeer(Torrent* torrent, const std::string& address) override;

    // Writers on one session; codes as the PeerNetwork results (0, 1, 2, 3, 19).
    int SendHandshake(PeerSession* session);
    int SendKeepAlive(PeerSession* session);
    int SendHave(PeerSession* session, int32_t index);
    int SendBitfield(PeerSession* session);

    // Whether the listening node is open (listening can fail without failing Start).
    // Bytes of piece messages handed to all connections and not yet written.
    int64_t UnsentBytesInAll() const { return m_unsentInAll.load(); }

    bool IsListening() {
        std::lock_guard<std::mutex> lock(m_nodeLock);
        return m_listener != nullptr;
    }

    // A peer whose data alone failed a piece's check: no more connections with it for
    // the torrent with this info-hash, in either direction.
    bool IsBanned(const Sha1Hash& infoHash, const std::string& address);
    std::vector<std::string> BannedAddresses(const Sha1Hash& infoHash);

    // TcpNodeHandler
    void OnConnect(TcpNode* node, TcpConnection* connection, std::int32_t success) override;
    void OnDisconnect(TcpNode* node, TcpConnection* connection) override;
    void OnReceive(TcpNode* node, TcpConnection* connection, const char* data,
                   std::int32_t length) override;
    void OnSend(TcpNode* node, TcpConnection* connection, void* owner,
                std::int32_t success) override;
    void OnClose(TcpNode* node) override;
    // PacketParserHandler
    std::int32_t GetPacketLength(PacketParser* parser, const char* header) override;
    void OnPacket(PacketParser* parser, PacketBuffer* packet) override;
    // TimeoutManagerHandler
    void OnTimeout(TimeoutManager* manager, Timeout* entry) override;
    // IoTaskQueueHandler: a peer whose connection was full has read (kind kReadMore,
    // data its entry with a reference the task gives back).
    void OnTask(IoTaskQueue* queue, std::int32_t kind, void* data) override;

private:
    // A joined peer as the registry held it: its entry, with a reference the caller
    // releases; its session (compared, never followed), and what it did with its place.
    struct JoinedPeer {
        PeerEntry* entry;
        const PeerSession* session;
        PeerAdmission::Joined judged;
    };
    // Under the registry lock: how long after it joined the peer first said it was
    // interested, 0 when it has not.
    static uint32_t AnswerMs(const PeerSession* session);
    // The torrent's joined peers (only those at address when given); taken under the
    // registry lock, which no connection lock is waited for under. measured: for a
    // turnover, those being closed left out, and the blocks each read since the last tick
    // counted in movedLately (a look at its socket each).
    std::vector<JoinedPeer> JoinedEntries(Torrent* torrent, const std::string* address, bool measured = false);
    // The measured entries of torrent's joined peers (each referenced, the caller's to
    // release) and what admission judges of each, in the same order; false (nothing held)
    // when memory runs out.
    bool MeasuredEntries(Torrent* torrent, std::vector<JoinedPeer>& peers, std::vector<PeerAdmission::Joined>& judged);
    TcpPeerNetwork(const PeerNetworkLimits& limits, WorkerPoolFactory makeWorkerPool)
        : m_limits(limits), m_makeWorkerPool(std::move(makeWorkerPool)) {}
    ~TcpPeerNetwork();

    void ReleaseReference();
    // A disconnect in two halves: detaching from the connection, entry and lists happens
    // at once; the rest may wait (FinishDeferred) when the disconnect ran inside a
    // caller's locks.
    void DetachSession(PeerSession* session);
    void FinishDisconnect(PeerSession* session);
    void FinishDeferred();
    PeerSession* MakeSession();
    static void DestroySession(PeerSession* session);
    // Joins a session to its entry: the connection pointer, handshake done, the bitfield.
    void CompleteHandshake(PeerSession* session);
    void HandleHandshake(PeerSession* session, const char* data, int32_t length,
                         const char* address, uint16_t port);
    void HandleMessage(PeerSession* session, const char* data, int32_t length);
    // A have or a bitfield was read (ok: it fitted the torrent): the peer may serve more,
    // or the connection ends.
    void AvailabilityRead(PeerSession* session, bool ok);
    void HandlePiece(PeerSession* session, int32_t index, int32_t begin, const char* data,
                     int32_t length);
    void HandleRequest(PeerSession* session, int32_t index, int32_t begin, int32_t length);
    // A request past the upload queue's cap, or one made while earlier ones are still
    // being served after such a drop: dropped, and the peer closed past its bound.
    void DropRequest(PeerSession* session);
    // Engine thread: a peer whose requests were dropped and whose queue has been served
    // is choked and unchoked, so it asks again for what it still waits for.
    void ResetDroppedRequests();
    // May the handshake from address join the torrent, and hold a place? m_admission
    // decides; when the torrent is full, only once a placed peer was cut on evidence to
    // make room, or in a place past the cap (PeerAdmission::ChooseTurnover); with none, or
    // with others waiting, it waits its turn in the line. Once admitted the session holds
    // its place until CompleteHandshake joins it, or LeaveAdmission (or its disconnect)
    // gives it back.
    enum class Admission { kPlaced, kWaiting, kRefused };
    // kWaiting: it joins choked and waits its turn in the torrent's line (the session
    // marked m_waiting).
    Admission AdmitPeer(Torrent* torrent, const std::string& address, PeerSession* session);
    // Engine thread: each torrent's line, its head first, takes the places free, past the
    // cap, cut on evidence (ReplacePeer), or a sound place's turn (TurnPlace).
    void PlaceWaiting();
    bool PlaceHead(Torrent* torrent, uint32_t now);
    // Engine thread: the sound place the admission gives the line's head a turn of
    // (PeerAdmission::ChooseTurn) goes back to the line's end, choked; true when one did.
    bool TurnPlace(Torrent* torrent, uint32_t headWaitedMs, uint32_t now);
    void LeaveAdmission(PeerSession* session);
    // Closes the placed peer the admission cuts for a newcomer (ChooseTurnover), for good
    // and at once (a reset); true also when the newcomer may take a place past the cap
    // (roomPastTheCap, and some peer is not judged yet); false when none may go. With
    // shed, no newcomer asks: the torrent is past its cap, and only a peer cut on evidence
    // goes, while the judged alone pass the cap (PeerAdmission::ChooseShed).
    bool ReplacePeer(Torrent* torrent, bool roomPastTheCap, bool shed = false);
    // Engine thread: each torrent holding more placed peers than its cap (newcomers joined
    // past it) whose judged peers alone pass the cap closes those cut on evidence, down to
    // the cap.
    void ShedPastTheCap();
    // Engine thread: starts a new window of moved bytes for each session whose window
    // is rateWindowMs old, and measures its reading rate every unsentRateMs.
    void MeasureSessions(uint32_t now);
    void Ban(const Sha1Hash& infoHash, const std::string& address);
    // A buffer of size bytes from the pool, length set; null when none.
    PacketBuffer* NewBuffer(int32_t size);
    int SendBuffer(PeerSession* session, PacketBuffer* buffer);
    int SendRange(PeerEntry* peer, uint8_t id, int32_t index, int32_t begin, int32_t length);
    bool IsListener(TcpNode* node);
    // Connections open on both nodes now.
    int32_t OpenConnections();
    // Engine thread: closes the joined connections whose unsent piece messages have not
    // moved for sendStallMs.
    void CloseStalledSenders();
    // Under m_joinedLock: whether the session's unsent pieces stood still for the limit.
    bool SendStalled(PeerSession* session, uint32_t now);

    const PeerNetworkLimits m_limits;
    const WorkerPoolFactory m_makeWorkerPool;
    HolderCount m_refs;
    PeerNetworkHost* m_host = nullptr;
    Clock* m_clock = nullptr;
    PacketBufferPool* m_bufferPool = nullptr;
    IoWorkerPool* m_workerPool = nullptr;
    std::mutex m_nodeLock;  // the two node fields
    std::condition_variable m_nodeGone;
    TcpNode* m_outgoing = nullptr;
    TcpNode* m_listener = nullptr;
    int32_t m_openNodes = 0;  // under m_nodeLock
    std::mutex m_acceptLock;  // one refill at a time
    std::unique_ptr<TimeoutManager> m_keepAlive;
    // Accepted connections wait in m_admission for their handshake, then here (silence
    // allowed once joined).
    std::unique_ptr<TimeoutManager> m_incoming;
    // Work posted from a send's completion, which runs under the socket's lock where the
    // upload queue's lock may not be taken.
    IoTaskQueue* m_tasks = nullptr;
    std::atomic<uint32_t> m_running{0};
    // The unsent piece bytes of every connection, the bytes their send queues held at the
    // last tick, and every byte written since (maxUnsentBytesInAll).
    std::atomic<int64_t> m_unsentInAll{0};
    std::atomic<int64_t> m_kernelQueuedInAll{0};
    std::atomic<int64_t> m_writtenSinceLookInAll{0};
    std::mutex m_deferredLock;
    std::vector<PeerSession*> m_deferred;

    // The sessions whose handshake is done, per torrent: the have broadcast's targets.
    std::mutex m_joinedLock;
    std::map<Torrent*, std::set<PeerSession*>> m_joined;
    // Connections before their handshake, and (under m_joinedLock) the places of accepted
    // handshakes not joined yet.
    PeerAdmission m_admission{m_limits, Random::System()};

    // The addresses the scheduler blamed for bad data, per info-hash.
    std::mutex m_banLock;
    std::map<Sha1Hash, std::set<std::string>> m_banned;
};

}  // namespace qv
