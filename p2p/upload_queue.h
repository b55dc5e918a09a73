// The block requests peers have sent and the engine still has to serve. A request makes
// sure its piece is in memory (a verified load through the disk manager when it is not).
// Uploads go round the peers that ask: once per engine tick Run sends one block of each
// peer in turn, round after round, until the tick's upload allowance is spent or nobody
// has a loaded request its socket takes, each pass starting after the peer whose turn the
// allowance ended the last. Between passes a request whose piece is loaded goes at once
// (from Add, a read, or the disk worker's report of the load) while the allowance lasts
// and its peer has had less than its share of this pass (the pass's allowance over the
// peers asking, at least a block); past its share it waits for the next round. So
// whatever others ask, a newcomer's first request is on its way within one round, and
// requests held by peers that do not read take no turn from those that do. Requests of
// peers choked or no longer interested by then are dropped unsent.
//
// Buffers: each queued request holds one use of its piece's buffer, a pending disk read
// another, the buffer's existence a third; a buffer is reserved in the session's budget
// with the cap enforced. A request that finds the budget full, or its peer holding its
// share of the budget (kPeerBufferShare), waits in the queue without a buffer; the peer's
// waiting requests take buffers, oldest first, as its held pieces are served, and every
// pass tries again (the session drops idle buffers when the budget runs short). A peer
// whose socket is full while the budget is tight lets go of its buffers (LetGo), so what
// it holds follows what it reads, whatever the piece size. Served
// requests leave the buffer behind for the torrent's idle drop, so a piece several peers
// ask for is read once.
//
// Budget: a pass adds its budget to the balance (held to one pass's budget); bytes are
// charged as the network reports them written (AddSent), not when handed to a socket, so
// bytes stuck behind a peer that does not read cost the others nothing. Between passes
// sends may hand over the balance less what was handed since the pass; 64-bit. A peer
// whose socket holds as much unsent as it may (the network answers SendPiece with 21)
// keeps its requests here, the others go on; once it has read half of that
// (PeerReadMore), or at its next request or the next pass, they go.
//
// Requests are found by (peer, piece, offset, length) through an index, so a duplicate, a
// cancel or a loaded piece costs no walk over the whole queue.
//
// Threads: Add, Cancel, DropPeer, AddSent and PeerReadMore on the network's workers;
// PieceLoaded and PieceLoadFailed on the disk worker; Run on the engine thread. Lock
// order: queue lock, then a piece lock (the session's budget lock inside it), an entry's
// connection lock, or the budget lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "p2p/peer_network_iface.h"
#include "p2p/torrent_session.h"

namespace qv {

class P2PSession;
class PeerEntry;
class PeerNetwork;
class Torrent;
struct TorrentPiece;

class UploadQueue final : public TorrentUploadQueue, public PeerUploads {
public:
    // Requests one peer may have waiting here. A peer that asks faster than it reads
    // would otherwise grow the queue without end; the peer network drops the requests
    // past it (and closes a peer that goes on asking far past it). Above the deepest
    // pipeline a client of ours asks for (1000 blocks).
    static constexpr int32_t kMaxQueuedPerPeer = 2000;
    // One peer's requests hold the buffers of at most this fraction of the buffer budget
    // (never less than kMinHeldPieces pieces): 4 MiB of the default 64 MiB. A peer that
    // asks for many pieces and never reads would otherwise pin the whole budget, and every
    // other peer's request would wait for a buffer.
    static constexpr int32_t kPeerBufferShare = 16;
    // Where the share is less, a peer still holds this many pieces: its next piece loads
    // while the one before is served, so big pieces do not serve it one at a time.
    static constexpr int32_t kMinHeldPieces = 2;
    // A peer that let go of its buffers and has not said it read takes them again after
    // this long (the pass's retry, should the word that it read not come).
    static constexpr uint32_t kLetGoRetryMs = 2000;
    // The least share of a pass a peer may take outside the rounds: a block.
    static constexpr int64_t kRoundBlock = 16 * 1024;

    explicit UploadQueue(P2PSession& session) : m_session(session) {}
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // 0 queued; 1 bad arguments; 2 no memory; 3 no torrent, length or record; 6 stopped;
    // 7 piece not here; 8 duplicate; 20 have map; 21 buffer budget; 23 the peer already
    // has kMaxQueuedPerPeer requests queued; or the load's post code.
    int Add(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) override;
    int Cancel(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) override;  // 0; 1; 3; 7
    int32_t Queued(PeerEntry* peer) override;
    int DropPeer(PeerEntry* peer) override;                   // 0; 1; 3
    int DropPiece(Torrent* torrent, int32_t index);           // 0; 1; 3
    int OnPieceLoaded(int32_t index, Torrent* torrent);       // 0; 1; 3
    void AddSent(int32_t bytes) override;
    void PeerReadMore(PeerEntry* peer) override;
    // One sending pass with the budget per tick (>= 0, else 1). 0.
    int Run(int32_t budget);

    // TorrentUploadQueue (the disk worker's reports of a load for upload).
    int PieceLoaded(Torrent* torrent, int32_t index) override { return OnPieceLoaded(index, torrent); }
    int PieceLoadFailed(Torrent* torrent, int32_t index) override { return DropPiece(torrent, index); }

    int32_t Count();
    int64_t Balance();
    // The distinct pieces whose buffers the peer's queued requests hold, and the most
    // they may hold (its share of the buffer budget, at least kMinHeldPieces).
    int32_t HeldPieces(PeerEntry* peer);
    int32_t MaxHeldPieces(Torrent* torrent);

private:
    struct Request {
        PeerEntry* peer = nullptr;  // not owned: its requests go when its connection ends
        int32_t index = 0;
        int32_t begin = 0;
        int32_t length = 0;
        bool holdsUse = false;  // false: waiting for room (the budget or the peer's share)
        uint64_t order = 0;     // arrival order, the key of a waiting request
    };
    using List = std::list<Request>;
    using Key = std::tuple<PeerEntry*, int32_t, int32_t, int32_t>;
    using PieceKey = std::pair<Torrent*, int32_t>;
    struct PeerState {
        int32_t queued = 0;
        std::map<int32_t, int32_t> held;                // piece -> its requests holding a use
        std::map<uint64_t, List::iterator> waiting;     // requests without a use, oldest first
        bool full = false;  // its socket took no more: loaded requests may be waiting
        // Since when it has let go of its buffers (LetGo; 0: it has not): its requests
        // take buffers again once it has read, or a pass kLetGoRetryMs later.
        uint32_t letGoMs = 0;
    };
    // kTurn: the peer has had its share of the pass; kNone: it had nothing to send.
    enum class Sent { kDone, kSpent, kFull, kTurn, kNone };

    uint32_t Now();
    // promote: the peer's waiting requests may take the room a served piece left.
    List::iterator Remove(List::iterator it, bool promote = true);
    // Gives the peer's oldest waiting requests buffers while its share and the budget
    // allow; those whose piece is loaded go to m_ready.
    void Promote(PeerEntry* peer, PeerState& state);
    // Sends the requests in m_ready (and those their room promotes) while the allowance
    // lasts.
    void SendReady(PeerNetwork* network, int64_t& allowance, uint32_t now);
    // A peer whose socket takes no more while the buffer budget is tight gives up the
    // uses its requests hold: they wait again, oldest first, and take buffers back once
    // it has read (Promote). A slow reader holds buffers only while it is sent to, not for
    // as long as it takes to read what it was sent.
    void LetGo(PeerEntry* peer, PeerState& state);
    // Sends the peer's loaded requests until its socket, the allowance or its share of
    // the pass is full (one only, with once). kSpent, kFull or kTurn when it stopped for
    // that; kNone when it had none to send; else kDone.
    Sent SendPeer(PeerEntry* peer, PeerNetwork* network, int64_t& allowance, uint32_t now, bool once = false);
    // Takes a use of the piece's buffer, making it and posting its load when there is none.
    // 0; 21 budget full; 2; or the load's post code.
    int UseBuffer(Torrent* torrent, TorrentPiece* record, int32_t index);
    // Sends one request whose piece is loaded, when the peer still wants it and the
    // allowance lasts; the request leaves the queue (it then names the next one) unless
    // the allowance is spent (kSpent), the peer's socket takes no more (kFull) or, outside
    // the pass's rounds, the peer has had its share of the pass (kTurn).
    Sent SendOne(List::iterator& it, PeerNetwork* network, int64_t& allowance, uint32_t now);
    int64_t Allowance();

    P2PSession& m_session;
    std::mutex m_lock;
    List m_requests;
    std::map<Key, List::iterator> m_index;
    std::multimap<PieceKey, List::iterator> m_byPiece;
    std::map<PeerEntry*, PeerState> m_peers;  // each peer that has requests queued
    std::vector<Key> m_ready;  // promoted requests whose piece is loaded
    uint64_t m_nextOrder = 0;
    PeerEntry* m_runAfter = nullptr;  // compared, never followed: where the last pass stopped
    // Bytes each peer was handed since the pass began (compared, never followed), and its
    // share of the pass outside the rounds; m_inRounds while Run goes round.
    std::map<PeerEntry*, int64_t> m_passSent;
    int64_t m_passShare = INT64_MAX;
    bool m_inRounds = false;
    std::mutex m_budgetLock;
    int64_t m_balance = 0;  // + a pass's budget (held to it), - the bytes written
    int64_t m_handed = 0;   // handed to sockets since the pass, less those written since
};

}  // namespace qv
