// The pieces being downloaded and the block requests in flight. Once per engine tick Run
// spends the two download budgets: the peer budget on 16 KiB block requests to peers drawn
// per piece, the HTTP budget on runs of up to 128 blocks fetched from the torrent's web
// seed. Arriving blocks are stored here, finished pieces are hash-checked (once, in
// CompletePiece, which alone decides a piece's fate) and handed to the disk manager, and
// peer requests left unanswered for 10 s are cancelled and asked again.
//
// Piece choice (the pass's walk and a peer's refill alike): pieces already begun first, so
// few pieces stay half-done; then the rarest among the connected peers (their bitfields and
// haves, counted at each pass), so that what only one peer has is fetched while it is there
// and a capped seeder sends what the other leechers lack; equal ones in the order they were
// queued, which follows the torrent's shuffled download order. Until the torrent holds
// kRandomFirstPieces pieces rarity is not weighed: any piece will do to start trading.
//
// Per-peer pipeline: each peer has at most PipelineDepth requests outstanding (its receive
// rate times kPipelineMs in blocks, between kMinPipeline and kMaxPipeline), so a peer that
// caps its own request queue never drops ours and the 10 s time-out only meets lost
// requests. A peer that has yet to answer a block gets kProbePipeline requests, so a crowd
// that announces everything and sends nothing holds little. Once it answered and before the
// rate is measured the depth starts at kMinPipeline and doubles each
// time the peer delivers a whole depth of blocks within kPipelineMs (a slow start); a
// slower whole depth sets it to what the peer delivered per kPipelineMs, so a peer that
// slowed down does not keep a pipeline that holds the whole download allowance. Each
// block that arrives from a peer refills that peer's pipeline at once from the pieces drawn
// for it, then from pieces not drawn yet that it has, each in the order of the piece
// choice; so do its unchoke and its have and bitfield messages. The pass draws a piece only among peers
// with room, so no piece waits for a full peer while another could serve it. A choke (or a
// lost connection) gives the peer's unanswered requests back at once; a peer that drops
// more than it answered backs off (kBackOffMs) and ranks after the peers that deliver. A
// send that finds the peer gone draws the block again at once: a peer leaving is normal. A
// peer that delivers takes over requests a peer that never answered has held for
// kTakeOverAfterMs, with their pieces; at a torrent's tail it takes over any requests their
// holders would answer much later, web-seed runs included. A web-seed run is judged by the rate its fetch reports: one that would end more
// than kRequestTimeoutMs after it was asked is cut while a connected peer has its piece
// (the whole blocks already at the fetch stay its own, the rest goes back to the draw).
//
// Budgets: each kind has a balance (goes below 0 as requests are sent) and a pending sum
// (lengths of requests that left the list). A pass moves at most one tick's budget from
// pending back to the balance and may send up to balance + 8 ticks' budget, so over time
// the bytes requested per second stay within the limit with about one second in flight.
// Refills between passes spend the same allowance. All budget arithmetic is 64-bit.
//
// Blame by evidence (p2p/piece_verdict.h): a peer's block is stored only as the answer to a
// request of its own, so every stored block's source is known; the verdict on a checked
// piece says whom to ban and whether its failure counts. A peer under suspicion (it shared
// a failed piece) is given only whole pieces of its own: the draw and its refills bind a
// piece nobody else began to it, and it takes over nothing at the tail. A begun piece that
// only suspects can serve, or that no clean peer that delivers can serve while a suspect
// that delivers can, is bound to one of them (the others' blocks and requests go). A
// one-source piece goes to the peer ranked first by SourceRanksBefore, and to the web seed
// first only after PieceVerdict::kSingleSourceAfter failures (SeedFirst). The torrent stops
// (18) only after PieceVerdict::kMaxPieceResets counted failures and only when no source
// that never sent bad data can serve the piece any more, or when every source is banned
// or gone for kNoSourceEndMs (a listed peer that may still connect counts as a source): it
// never waits silently for ever.
//
// Files: this one the draw, the requests and the stores; p2p/scheduler_verdict_actions.cpp
// what follows the verdict on a checked piece (and the end without a source);
// p2p/scheduler_web_seed_cut.cpp the cut of slow web-seed runs;
// p2p/scheduler_tail_take_over.cpp the take-over at a torrent's tail.
//
// Requests are found by (piece, offset) and kept in sending order, so storing a block,
// expiring requests and ending a piece cost no walk over every request.
//
// Piece buffers: a piece in progress borrows its TorrentPiece's buffer and holds one use
// of it; a posted store holds another until the disk manager reports the piece written,
// so the disk never reads a buffer freed under it. A new piece's buffer is reserved in the
// session's buffer budget with the budget enforced: pieces in flight stay within it.
//
// Threads: Run and AddPiece on the engine thread; StoreBlock and CompletePiece on the
// peer network's and web seeding's workers; PieceWritten on the disk worker. Lock order:
// scheduler lock, then a torrent's peer-list lock (the draw), an entry's bitfield or
// connection lock, or a piece lock, then the budget lock; the session's buffer-budget lock
// inside a piece lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/peer_network_iface.h"
#include "p2p/piece_verdict.h"
#include "p2p/sha1.h"
#include "p2p/torrent_session.h"

namespace qv {

class P2PSession;
class PeerEntry;
class Torrent;
struct TorrentPiece;

class DownloadScheduler final : public TorrentScheduler, public PeerDownloads {
public:
    static constexpr int32_t kBlockSize = PieceVerdict::kBlockSize;
    static constexpr int32_t kMaxRunBlocks = 128;  // one web-seed request: 2 MiB at most
    static constexpr uint32_t kRequestTimeoutMs = 10000;
    // At the end, another peer takes over a request only once it has been out this long: a
    // request just sent has had no chance to be answered, and taking it would only duplicate it.
    static constexpr uint32_t kTakeOverAfterMs = 1000;
    // A web-seed run that would end more than kRequestTimeoutMs after it was asked (queued
    // that long, or arriving at a rate that would take that long once it has been fetched
    // for kWebSeedRateAfterMs) is cut while a connected peer has its piece.
    static constexpr uint32_t kWebSeedRateAfterMs = 1000;
    static constexpr int32_t kMaxRedraws = 16;  // empty draws of one piece per pass
    // Blocks a peer may send that no request of its own asked for, beyond the late answers
    // to requests we withdrew (cancelled, expired, taken over, given back at a choke, or of
    // a piece that ended or started over): past this the peer is banned. An honest peer
    // sends none; 64 blocks (1 MiB) is room for any bookkeeping slip, and little to waste.
    static constexpr int32_t kMaxUnaskedBlocks = 64;
    // A torrent that lost every source (no connected peer has a piece in progress, no web
    // seed, no listed peer that is not banned with a connection attempt left) after at least
    // one peer was banned for bad data ends with 18 when that has lasted this long: three
    // times the request time-out and the back-off after a peer's first failed connection
    // (10 s each), so an honest peer that was down a moment is tried again before the
    // download gives up.
    static constexpr uint32_t kNoSourceEndMs = 30000;
    // Requests outstanding per peer: its rate over kPipelineMs, within these bounds.
    static constexpr int32_t kMinPipeline = 32;
    static constexpr int32_t kMaxPipeline = 1000;
    // Requests outstanding to a peer that has yet to answer a block: a probe.
    static constexpr int32_t kProbePipeline = 2;
    static constexpr uint32_t kPipelineMs = 2000;
    static constexpr int32_t kRandomFirstPieces = 4;

    // What the piece choice weighs of a piece; RanksBefore orders two of them. byRarity is
    // false while the torrent holds fewer than kRandomFirstPieces pieces.
    struct PieceRank {
        bool begun = false;        // a block of it is in or asked for
        int32_t availability = 0;  // connected peers that have it
        uint64_t order = 0;        // place in the queue
    };
    static bool RanksBefore(const PieceRank& a, const PieceRank& b, bool byRarity);

    // A peer whose requests were withdrawn unanswered (it choked with them outstanding, or
    // let them time out) when it had answered fewer blocks than that, and fewer than
    // kMinPipeline, since the last such withdrawal is not asked again for kBackOffMs,
    // doubled at each such withdrawal in a row up to kMaxBackOffMs (where a peer that
    // delivers could serve the piece instead); until it answers kMinPipeline blocks it
    // ranks after the peers that deliver, as does a peer that was asked and has yet to
    // answer a block. Ten peers that choke after each batch would otherwise take every
    // piece at once and hold the download still.
    static constexpr uint32_t kBackOffMs = 1000;
    static constexpr uint32_t kMaxBackOffMs = 30000;

    // What the choice of a one-source piece's peer weighs of a candidate: first one that
    // delivers, then one not under suspicion, then one that let no request of this piece
    // expire, then the one that passed the most pieces of its own. SourceRanksBefore: a is
    // chosen over b.
    struct SourceRank {
        bool delivers = false;  // answered what it was asked, or was never asked (DeliversLocked)
        bool clean = false;   // not under suspicion
        bool kept = false;    // let no request of this piece expire
        int32_t passed = 0;   // pieces of its own that passed
    };
    static bool SourceRanksBefore(const SourceRank& a, const SourceRank& b);

    // What decides whether the web seed is asked first for a piece's open blocks.
    struct SeedChoice {
        bool seedTrusted = false;   // there is a web seed and it sent no bad data for the piece
        bool seedCut = false;       // a run of the piece was cut for its rate
        int32_t httpBudget = 0;     // this tick's
        int64_t httpAllowance = 0;  // what may still be asked of the web seed in the pass
        int64_t peerAllowance = 0;  // and of peers
        uint64_t bytesLeft = 0;     // of the torrent
    };
    // A piece that failed kSingleSourceAfter times waits for a trusted web seed with any
    // budget at all; any other piece, one bound to a suspect included, goes to it only when
    // the pass can ask for all the torrent still lacks.
    static bool SeedFirst(const PieceEvidence& evidence, const SeedChoice& choice);

    explicit DownloadScheduler(P2PSession& session) : m_session(session) {}
    ~DownloadScheduler() { Clear(); }
    DownloadScheduler(const DownloadScheduler&) = delete;
    DownloadScheduler& operator=(const DownloadScheduler&) = delete;

    // 0 added (the piece's activity hold passes here); 1 bad torrent or index; 2 no memory;
    // 3 no length or record; 6 stopped; 8 already in progress or already present.
    int AddPiece(Torrent* torrent, int32_t index) override;
    // One pass with a peer and an HTTP budget in bytes per tick (each >= 0, else 1). 0.
    int Run(int32_t peerBudget, int32_t httpBudget);
    // from: the peer that sent the block; null for the web seed. A peer's block is stored
    // only as the answer to an outstanding request of its own (same piece, offset and
    // length); any other is dropped with 7, and past kMaxUnaskedBlocks beyond its late
    // answers the peer is banned.
    int StoreBlock(Torrent* torrent, int32_t index, int32_t begin, int32_t length,
                   const uint8_t* data, PeerEntry* from, bool* complete) override;
    // The same; *stored: the bytes of blocks that had not arrived before (a block that
    // arrives from two sources is stored, and counted, once).
    int StoreBlock(Torrent* torrent, int32_t index, int32_t begin, int32_t length, const uint8_t* data,
                   PeerEntry* from, bool* complete, int32_t* stored);
    // A web-seed fetch's report on its run at (index, begin): the first bytes arrived of it
    // are in (the first report marks the fetch's start). Returns the length the web seed
    // still holds of the run: the run's own, less once the run was cut (the fetch stops
    // there), 0 when it was taken back whole or its piece ended.
    int32_t WebSeedRunHeld(Torrent* torrent, int32_t index, int32_t begin, int32_t arrived);
    // The piece's data is in (StoreBlock reported it complete): the one place that decides
    // its fate. Checked once; a failure is blamed on its sources (a peer that sent it all
    // is banned at once, the peers of a shared failure come under suspicion, a web seed is
    // passed over) and the piece starts again; a pass credits its sources, convicts those
    // of earlier failed tries whose block differs, and hands the piece to the disk. A code
    // that ends the download stops the torrent with the detail
    // "<first file>:PI<index>:PL<length>" and an address: server (the web seed's) when
    // given, else the peer the piece was drawn for.
    // 0; 1/3 bad index or record; 7 not in progress or not complete (nothing recorded);
    // 18 the piece failed its check PieceVerdict::kMaxPieceResets counted times and no
    // source that never sent bad data can serve it; else the posting code of the disk
    // manager.
    int CompletePiece(Torrent* torrent, int32_t index) override;
    int CompletePiece(Torrent* torrent, int32_t index, const std::string* server);
    int PieceWritten(Torrent* torrent, int32_t index) override;
    // Sets *received when every block in [begin, begin + length) has arrived. 0; 1; 3; 7.
    int IsRangeReceived(Torrent* torrent, int32_t index, int32_t begin, int32_t length,
                        bool* received);
    // Fills the peer's pipeline at once (from pieces not drawn yet that it has).
    void PeerMayServe(PeerEntry* peer) override;
    // Forgets the peer's outstanding requests and frees the pieces drawn for it.
    void PeerChoked(PeerEntry* peer) override;
    // Ends every piece in progress and gives back every hold and buffer use.
    void Clear();

    // For tests and the notes: counts and the four budget values.
    struct Budget {
        int64_t peerBalance = 0;
        int64_t peerPending = 0;
        int64_t httpBalance = 0;
        int64_t httpPending = 0;
    };
    Budget GetBudget();
    int32_t PieceCount();
    // Requests outstanding to one peer, and how many it may have.
    int32_t PeerRequestCount(PeerEntry* peer);
    int32_t PipelineDepth(PeerEntry* peer);

private:
    struct Block {
        bool received = false;
        bool requested = false;
    };
    struct PieceInProgress {
        Torrent* torrent = nullptr;
        int32_t index = 0;
        int32_t length = 0;
        int32_t blockCount = 0;
        std::vector<Block> blocks;
        PeerEntry* chosenPeer = nullptr;  // one reference
        int32_t receivedCount = 0;
        int32_t openCount = 0;  // blocks neither received nor requested
        bool peerChosen = false;
        PieceEvidence evidence;  // who sent its blocks, and its failed tries
        bool seedCut = false;  // a web-seed run of it was cut for its rate: peers serve the rest
        uint64_t order = 0;  // place in the piece list
        int32_t availability = 0;  // connected peers that have it, at the last pass
        bool byRarity = false;     // its torrent held kRandomFirstPieces pieces then
        std::vector<std::string> expiredBy;  // peers that let a request of it expire
        PieceRank Rank() const { return {openCount < blockCount, byRarity ? availability : 0, order}; }
    };
    struct BlockRequest {
        PieceInProgress* piece = nullptr;
        int32_t begin = 0;
        int32_t length = 0;
        PeerEntry* peer = nullptr;  // one reference; null for the web seed
        uint32_t sentAt = 0;
        // A web-seed run: whether its fetch began, when, and the bytes of it arrived by the
        // fetch's last report.
        bool started = false;
        uint32_t startedAt = 0;
        int32_t arrived = 0;
    };
    using PieceList = std::list<std::unique_ptr<PieceInProgress>>;
    using Key = std::pair<Torrent*, int32_t>;
    using RequestList = std::list<BlockRequest>;
    struct RequestKey {
        const PieceInProgress* piece;
        int32_t begin;
        bool operator==(const RequestKey& o) const { return piece == o.piece && begin == o.begin; }
    };
    struct RequestKeyHash {
        std::size_t operator()(const RequestKey& k) const {
            return std::hash<const void*>()(k.piece) ^ (static_cast<std::size_t>(k.begin) * 0x9E3779B97F4A7C15ull);
        }
    };
    struct ByOrder {
        bool operator()(const PieceInProgress* a, const PieceInProgress* b) const { return a->order < b->order; }
    };

    // The record of a piece a call names: kOk; kBadArgument for no torrent or a bad index;
    // kInconsistent for a piece without a record.
    static int PieceRecord(Torrent* torrent, int32_t index, TorrentPiece** record);
    // The detail that names a piece in a torrent's error: "<first file>:PI<index>:PL<length>".
    // May throw std::bad_alloc.
    static std::string PieceDetail(Torrent* torrent, int32_t index);
    // The name a block's source goes by in a piece's evidence (null: the web seed).
    static const std::string& SourceName(const PeerEntry* peer);

    uint32_t Now();
    // CompletePiece's check, blame, ban, reset or store; the code it returns.
    int DecidePiece(Torrent* torrent, int32_t index);
    // Records the code with the piece's detail as the torrent's error and stops it.
    void StopOnPiece(Torrent* torrent, int32_t index, int code, const std::string* server);
    // Some source that never sent bad data for the piece may serve it: the web seed, or a
    // connected peer that has it.
    bool CleanSourceHolds(PieceInProgress* piece);
    // Bans the peers (outside the scheduler lock: the close may re-enter it).
    void BanPeers(Torrent* torrent, const std::vector<std::string>& culprits);
    // A single-source piece takes the named source: the outstanding requests of any other
    // source are withdrawn and its blocks go (true: the piece's open blocks changed, so it
    // is asked for again from its first block).
    bool BindSingleSource(PieceInProgress* piece, const std::string& name);
    // Withdraws a request unanswered: a cancel to its peer, its blocks back to the draw.
    RequestList::iterator WithdrawRequest(RequestList::iterator it);
    PieceList::iterator Find(Torrent* torrent, int32_t index);
    // Removes one request: its length goes to the pending sum of its kind. A peer's request
    // removed unanswered leaves it room for one late block.
    RequestList::iterator RemoveRequest(RequestList::iterator it, bool answered = false);
    // StoreBlock under the lock; a peer to ban goes to culprits.
    int StoreBlockLocked(Torrent* torrent, int32_t index, int32_t begin, int32_t length, const uint8_t* data,
                         PeerEntry* from, bool* complete, int32_t* stored, std::vector<std::string>* culprits);
    // A block of the peer's that no request of its own asked for: dropped (7), and past
    // kMaxUnaskedBlocks beyond its late answers the peer goes to culprits.
    int DropUnasked(PeerEntry* from, std::vector<std::string>* culprits);
    // Run's last step: a torrent whose every source is banned or gone ends with 18 once
    // nothing could move for kNoSourceEndMs.
    void EndWithoutSources();
    void RemoveRequestsOf(PieceInProgress* piece);
    // Step "end a piece": requests go, the piece's buffer use goes (the buffer with it when
    // nothing else uses it), the piece leaves the list. written: the piece is on disk.
    PieceList::iterator EndPiece(PieceList::iterator it, bool written);
    // Ends the piece, gives its activity hold back, records the error and stops the torrent.
    PieceList::iterator FailPiece(PieceList::iterator it, int code);
    // counted: the failure counts toward the stop (no single peer to blame).
    void ResetPiece(PieceInProgress* piece, bool counted);
    // Drops one use of a piece's buffer; frees it (and its budget) when only the buffer's
    // own use would remain and freeIfIdle is set.
    void DropBufferUse(Torrent* torrent, TorrentPiece* record, bool freeIfIdle);
    void ExpireRequests();
    // Cuts the web-seed runs that would end too late while a connected peer has their piece.
    void ExpireWebSeedRuns(uint32_t now);
    // Takes the blocks of a web-seed run that have not arrived at its fetch back from the
    // web seed (they go back to the draw); the run keeps the whole blocks already in, and
    // goes (*removed, it moved to the next request) when none are. false: nothing to take.
    bool CutWebSeedRun(RequestList::iterator& it, bool* removed);
    // The run's arrival rate in bytes a second (0 before its fetch began or brought a byte).
    int64_t WebSeedRunRate(const BlockRequest& run, uint32_t now);

    // One pass's allowances, shared by Run's steps.
    struct Pass {
        int32_t httpBudget = 0;     // this tick's (a one-source piece waits for any at all)
        int64_t peerAllowance = 0;  // what may still be asked of peers
        int64_t httpAllowance = 0;  // what may still be asked of the web seed
        bool gaveUp = false;        // a piece nobody has was given up (one per pass)
        std::unordered_map<PeerEntry*, int32_t> room;  // pipeline room, read once per peer
        bool Spent(bool hasSeed) const { return peerAllowance <= 0 && (httpAllowance <= 0 || !hasSeed); }
    };
    // Run's steps, in order. Moves at most one tick's budget from each pending sum to its
    // balance; the pass may ask for balance + 8 ticks' budget of each kind.
    Pass CreditBudgets(int32_t peerBudget, int32_t httpBudget);
    // The pieces in progress in the order of the piece choice (availability counted
    // afresh); false without memory (the next pass tries again).
    bool RankPieces(std::vector<PieceList::iterator>* ranked);
    // Asks for the open blocks of one piece, in order, while the allowances last. Only this
    // piece may end here, so the other ranked iterators stay valid.
    void ServePiece(Pass& pass, PieceList::iterator it);
    enum class Draw {
        kDrawn,      // the piece has its source (a peer, the web seed, or none to give it up)
        kAgain,      // an empty draw while a peer with room has it: the same block draws again
        kStartOver,  // a one-source piece dropped another source's blocks: from block 0
        kWait,       // nobody can take it now: the piece waits for a refill or the next pass
        kEnded,      // the piece failed and ended
    };
    // Chooses the piece's source for its open blocks.
    Draw DrawSource(Pass& pass, PieceList::iterator it, int32_t* redraws);
    // The weighted draw among the peers that may be asked now, those that deliver first
    // (the one ranked first for a one-source piece, which a begun piece becomes when no
    // clean peer that delivers can serve it). *candidates: usable peers that have it;
    // *withRoom: those the draw took in.
    int DrawPeer(Pass& pass, PieceInProgress* piece, int32_t* candidates, int32_t* withRoom);
    enum class Asked {
        kNext,   // *block moved past what was asked (or skipped), or stays to be drawn again
        kWait,   // the source cannot take more now: the rest waits
        kEnded,  // the piece ended (failed, or given up)
    };
    // Asks the piece's source for the block (a peer) or a run from it (the web seed).
    Asked AskBlock(Pass& pass, PieceList::iterator it, int32_t* block);
    int32_t& RoomLocked(Pass& pass, PeerEntry* peer);
    int SendLocked(PieceInProgress* piece, int32_t begin, int32_t length, PeerEntry* peer);
    // Keeps the piece in the open set exactly while it has a block to ask for.
    void UpdateOpen(PieceInProgress* piece);
    void MarkRequested(PieceInProgress* piece, int32_t first, int32_t last);
    void ClearRequested(PieceInProgress* piece, int32_t first, int32_t last);
    bool PeerUsable(PeerEntry* peer);
    // Nothing of the piece is received or asked for: a suspect may take it as its own.
    static bool Fresh(const PieceInProgress* piece) {
        return piece->receivedCount == 0 && piece->openCount == piece->blockCount;
    }
    int32_t DepthLocked(PeerEntry* peer);
    int32_t OutstandingLocked(PeerEntry* peer);
    // Tops up one peer's pipeline between passes (a block of it arrived).
    void RefillPeer(PeerEntry* peer);
    // Binds the piece to the peer and asks it for the piece's open blocks in order while
    // its pipeline (depth) and the allowance last. false: a send failed.
    bool AskPeerFor(PieceInProgress* piece, PeerEntry* peer, int32_t depth, int32_t* outstanding, int64_t* allowance);
    // A peer with room that delivers takes over the requests (and pieces) of peers that
    // never answered once kTakeOverAfterMs old, and at the end of a download those its
    // holders would answer much later (a cancel goes to each peer holder; a web-seed run
    // is cut).
    void TakeOverRequests(PeerEntry* peer, int32_t outstanding, int32_t depth, int64_t allowance);
    // Some peer of the torrent that never answered a block holds requests.
    bool HoldsUnanswered(Torrent* torrent);
    int64_t RateLocked(PeerEntry* peer);
    // Whether the peer announced the piece (its bitfield lock taken here).
    static bool PeerHasPiece(PeerEntry* peer, int32_t index);
    // Every piece the torrent still lacks is in progress.
    bool AtTail(Torrent* torrent);
    // Refills the connected peers of torrents at their tail (end of a pass).
    void RefillAtTail();
    // A block of the peer's arrived: its pipeline's floor may grow and its delivery record
    // counts it (scheduler lock held).
    void CountDelivered(PeerEntry* peer);
    // The peer's requests were withdrawn unanswered (a choke, a time-out): a strike and a
    // back-off when it had answered fewer since the last withdrawal.
    void NoteWithdrawn(PeerEntry* peer, int32_t withdrawn, uint32_t now);
    // No strike on its delivery record, and it answered a block or was never asked: a peer
    // asked that has yet to answer ranks after these.
    static bool DeliversLocked(const PeerEntry* peer);
    // Not to be asked before its back-off ends.
    static bool BackingOff(const PeerEntry* peer, uint32_t now);
    // The peer allowance of the current pass or refill: balance + 8 ticks' budget.
    int64_t PeerAllowance();
    // Counts, for every piece in progress, the connected peers of its torrent that have it.
    void CountAvailability();
    static bool Before(const PieceInProgress* a, const PieceInProgress* b) {
        return RanksBefore(a->Rank(), b->Rank(), true);
    }

    P2PSession& m_session;
    std::mutex m_lock;  // the lists, the pieces and their requests, the store uses
    PieceList m_pieces;
    uint64_t m_nextOrder = 0;
    std::map<Key, PieceList::iterator> m_byKey;  // list iterators stay valid
    std::set<PieceInProgress*, ByOrder> m_open;  // pieces with a block to ask for
    RequestList m_requests;                      // in sending order
    std::unordered_map<RequestKey, RequestList::iterator, RequestKeyHash> m_requestIndex;
    std::unordered_map<PeerEntry*, int32_t> m_peerOutstanding;
    int32_t m_webSeedRuns = 0;  // web-seed requests in m_requests
    // Posted stores not yet written, each with one buffer use and one object reference of
    // its torrent (a failed store never reports back; Clear gives these up).
    std::map<Key, int32_t> m_storeUses;

    PieceVerdict m_verdict;  // what the checks so far say of each peer
    // Since when each torrent has been without a source (EndWithoutSources).
    std::map<Torrent*, uint32_t> m_noSourceSince;

    std::mutex m_budgetLock;
    Budget m_budget;
    int64_t m_peerTickBudget = 0;  // the last pass's peer budget
};

}  // namespace qv
