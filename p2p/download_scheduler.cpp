#include "p2p/download_scheduler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <tuple>

#include "p2p/disk_manager.h"
#include "p2p/engine_result.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_entry.h"
#include "p2p/piece_verdict.h"
#include "p2p/torrent.h"
#include "p2p/torrent_error_detail.h"
#include "p2p/torrent_fail.h"
#include "p2p/web_seeding.h"
#include "platform/clock.h"

namespace qv {

using namespace engine_result;

int DownloadScheduler::PieceRecord(Torrent* torrent, int32_t index, TorrentPiece** record) {
    if (torrent == nullptr || index < 0 || index >= torrent->PieceCount()) {
        return kBadArgument;
    }
    *record = torrent->Piece(index);
    return *record != nullptr ? kOk : kInconsistent;
}

std::string DownloadScheduler::PieceDetail(Torrent* torrent, int32_t index) {
    const TorrentPiece* record = torrent->Piece(index);
    const TorrentFile* file = record != nullptr ? record->m_firstFile : nullptr;
    return (file != nullptr ? file->m_path : std::string()) + ":PI" + std::to_string(index) + ":PL" +
           std::to_string(static_cast<uint32_t>(torrent->PieceLength(index)));
}

const std::string& DownloadScheduler::SourceName(const PeerEntry* peer) {
    static const std::string webSeed(PieceEvidence::kWebSeed);
    return peer != nullptr ? peer->m_address : webSeed;
}

uint32_t DownloadScheduler::Now() { return static_cast<uint32_t>(m_session.GetClock().NowMs()); }

DownloadScheduler::PieceList::iterator DownloadScheduler::Find(Torrent* torrent, int32_t index) {
    auto it = m_byKey.find({torrent, index});
    return it == m_byKey.end() ? m_pieces.end() : it->second;
}

DownloadScheduler::Budget DownloadScheduler::GetBudget() {
    std::lock_guard<std::mutex> lock(m_budgetLock);
    return m_budget;
}

int32_t DownloadScheduler::PieceCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int32_t>(m_pieces.size());
}

int32_t DownloadScheduler::PeerRequestCount(PeerEntry* peer) {
    std::lock_guard<std::mutex> lock(m_lock);
    return OutstandingLocked(peer);
}

int32_t DownloadScheduler::PipelineDepth(PeerEntry* peer) {
    std::lock_guard<std::mutex> lock(m_lock);
    return DepthLocked(peer);
}

int32_t DownloadScheduler::OutstandingLocked(PeerEntry* peer) {
    auto it = m_peerOutstanding.find(peer);
    return it == m_peerOutstanding.end() ? 0 : it->second;
}

int32_t DownloadScheduler::DepthLocked(PeerEntry* peer) {
    if (peer == nullptr || peer->m_torrent == nullptr) {
        return kMinPipeline;
    }
    // A peer that has yet to answer a block is probed: a crowd of peers that announce
    // everything and send nothing would otherwise hold the whole download allowance, and
    // the pieces bound to them, until the time-out.
    if (peer->m_deliveredInAll == 0) {
        return kProbePipeline;
    }
    int64_t rate = 0;
    {
        std::lock_guard<std::mutex> counters(peer->m_torrent->CountersLock());
        rate = static_cast<uint32_t>(peer->m_receiveMeter.Rate());
    }
    int64_t blocks = rate * kPipelineMs / 1000 / kBlockSize;
    // Until the meter has a rate (up to a second after the connection), and while it lags
    // behind, the pipeline's floor grows as the peer proves it keeps up.
    blocks = std::max<int64_t>(blocks, peer->m_pipelineFloor);
    return static_cast<int32_t>(std::clamp<int64_t>(blocks, kMinPipeline, kMaxPipeline));
}

void DownloadScheduler::CountDelivered(PeerEntry* peer) {
    // A whole least pipeline answered clears its record of dropped requests.
    ++peer->m_deliveredInAll;
    if (++peer->m_deliveredSinceWithdrawal >= kMinPipeline) {
        peer->m_withdrawalStrikes = 0;
    }
    uint32_t now = Now();
    int32_t floor = std::max(peer->m_pipelineFloor, kMinPipeline);
    if (peer->m_pipelineRound == 0) {
        peer->m_pipelineRoundStart = now;
    }
    if (++peer->m_pipelineRound < floor) {
        return;
    }
    // A whole floor of blocks measured the peer: the floor becomes what it delivers in the
    // pipeline time, at most twice the old one (a slow start: a floor within the pipeline
    // time doubles it). A peer that slowed down, such as a capped seeder that now shares
    // its cap, gets a shorter pipeline again: kept at its early depth, its requests would
    // hold the whole download allowance and leave nothing to ask of the other peers.
    uint32_t elapsed = std::max<uint32_t>(now - peer->m_pipelineRoundStart, 1);
    int64_t measured = (int64_t{floor} * kPipelineMs + elapsed - 1) / elapsed;
    peer->m_pipelineFloor =
        static_cast<int32_t>(std::clamp<int64_t>(measured, kMinPipeline, std::min(floor * 2, kMaxPipeline)));
    peer->m_pipelineRound = 0;
}

bool DownloadScheduler::PeerUsable(PeerEntry* peer) {
    return peer->m_hasConnection.load() != 0 && peer->m_peerChoking.load() == 0 &&
           peer->m_amInterested.load() != 0;
}

void DownloadScheduler::UpdateOpen(PieceInProgress* piece) {
    if (piece->openCount > 0) {
        m_open.insert(piece);
    } else {
        m_open.erase(piece);
    }
}

void DownloadScheduler::MarkRequested(PieceInProgress* piece, int32_t first, int32_t last) {
    for (int32_t b = first; b < last; ++b) {
        Block& block = piece->blocks[static_cast<std::size_t>(b)];
        if (!block.requested && !block.received) {
            --piece->openCount;
        }
        block.requested = true;
    }
    UpdateOpen(piece);
}

void DownloadScheduler::ClearRequested(PieceInProgress* piece, int32_t first, int32_t last) {
    for (int32_t b = first; b < last; ++b) {
        Block& block = piece->blocks[static_cast<std::size_t>(b)];
        if (block.requested && !block.received) {
            ++piece->openCount;
        }
        block.requested = false;
    }
    UpdateOpen(piece);
}

int64_t DownloadScheduler::PeerAllowance() {
    std::lock_guard<std::mutex> budget(m_budgetLock);
    return m_budget.peerBalance + 8 * m_peerTickBudget;
}

bool DownloadScheduler::SourceRanksBefore(const SourceRank& a, const SourceRank& b) {
    return std::tie(a.delivers, a.clean, a.kept, a.passed) > std::tie(b.delivers, b.clean, b.kept, b.passed);
}

bool DownloadScheduler::DeliversLocked(const PeerEntry* peer) {
    // A newcomer has had no chance to fail: it ranks with the peers that answer, so a
    // seeder that comes after a crowd that never answers is asked at once.
    return peer->m_withdrawalStrikes == 0 && (peer->m_deliveredInAll > 0 || !peer->m_everAsked);
}

bool DownloadScheduler::BackingOff(const PeerEntry* peer, uint32_t now) {
    return peer->m_withdrawalStrikes > 0 && static_cast<int32_t>(now - peer->m_askAfter) < 0;
}

void DownloadScheduler::NoteWithdrawn(PeerEntry* peer, int32_t withdrawn, uint32_t now) {
    if (withdrawn <= 0) {
        return;
    }
    // An honest peer that chokes now and then (its own rotation) answered more than it
    // drops, or a whole least pipeline; one that drops more than it answered made us wait
    // for nothing.
    const int32_t delivered = peer->m_deliveredSinceWithdrawal;
    if (withdrawn > delivered && delivered < kMinPipeline) {
        peer->m_withdrawalStrikes = std::min(peer->m_withdrawalStrikes + 1, 16);
        const uint32_t backOff =
            std::min<uint32_t>(kBackOffMs << std::min(peer->m_withdrawalStrikes - 1, 5), kMaxBackOffMs);
        peer->m_askAfter = now + backOff;
    } else {
        peer->m_withdrawalStrikes = 0;
    }
    peer->m_deliveredSinceWithdrawal = 0;
}

bool DownloadScheduler::SeedFirst(const PieceEvidence& evidence, const SeedChoice& choice) {
    if (!choice.seedTrusted) {
        return false;
    }
    // After its failures the piece waits for the web seed, so its next failure names the
    // culprit; a piece bound to a suspect only is drawn among the peers as any other.
    if (evidence.single && evidence.failures >= PieceVerdict::kSingleSourceAfter) {
        return choice.httpBudget > 0;
    }
    return !choice.seedCut && choice.httpAllowance > 0 &&
           choice.bytesLeft <= static_cast<uint64_t>(std::max<int64_t>(choice.peerAllowance + choice.httpAllowance, 0));
}

bool DownloadScheduler::RanksBefore(const PieceRank& a, const PieceRank& b, bool byRarity) {
    if (a.begun != b.begun) {
        return a.begun;
    }
    if (byRarity && a.availability != b.availability) {
        return a.availability < b.availability;
    }
    return a.order < b.order;
}

void DownloadScheduler::CountAvailability() {
    std::vector<Torrent*> torrents;
    for (const auto& piece : m_pieces) {
        piece->availability = 0;
        if (std::find(torrents.begin(), torrents.end(), piece->torrent) == torrents.end()) {
            torrents.push_back(piece->torrent);
        }
    }
    std::vector<PeerEntry*> peers;
    for (Torrent* torrent : torrents) {
        bool byRarity = torrent->PresentPieceCount() >= kRandomFirstPieces;
        peers.clear();
        torrent->ListConnectedPeers(&peers);
        for (PeerEntry* peer : peers) {
            {
                std::lock_guard<std::mutex> bits(peer->m_bitfieldLock);
                for (const auto& piece : m_pieces) {
                    int32_t has = 0;
                    if (piece->torrent == torrent && peer->m_availability.Test(piece->index, &has) == 0 && has != 0) {
                        ++piece->availability;
                    }
                }
            }
            peer->Release();
        }
        for (const auto& piece : m_pieces) {
            if (piece->torrent == torrent) {
                piece->byRarity = byRarity;
            }
        }
    }
}

int DownloadScheduler::AddPiece(Torrent* torrent, int32_t index) {
    TorrentPiece* record = nullptr;
    if (int rc = PieceRecord(torrent, index, &record); rc != kOk) {
        return rc;
    }
    int32_t length = torrent->PieceLength(index);
    if (length == 0) {
        return kInconsistent;
    }
    if (torrent->IsStopped()) {
        return kStopped;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_byKey.count({torrent, index}) != 0) {
        return kDuplicate;
    }
    // The queueing saw the piece missing, but its writer may have marked it present and
    // ended it since (the writer marks first, then ends under this lock): asked again, it
    // would be fetched twice.
    int32_t present = 0;
    if (torrent->HasPiece(index, &present) == kOk && present != 0) {
        return kDuplicate;
    }
    std::unique_ptr<PieceInProgress> piece(new (std::nothrow) PieceInProgress);
    if (!piece) {
        return kNoMemory;
    }
    piece->torrent = torrent;
    piece->index = index;
    piece->length = length;
    piece->blockCount = (length + kBlockSize - 1) / kBlockSize;
    piece->openCount = piece->blockCount;
    try {
        piece->blocks.resize(static_cast<std::size_t>(piece->blockCount));
        piece->evidence.blockSource.assign(static_cast<std::size_t>(piece->blockCount), int16_t{-1});
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    {
        std::lock_guard<std::mutex> pieceLock(record->m_lock);
        if (record->m_useCount == 0) {
            // A whole nominal piece length is reserved (the idle drop gives that back).
            // Pieces in flight stay within the session's buffer budget (idle upload
            // buffers give way first); the queueing ends for this tick when it is full.
            if (int rc = m_session.AllocatePieceBuffer(torrent, record); rc != kOk) {
                return rc;
            }
        }
        ++record->m_useCount;
    }
    piece->order = m_nextOrder++;
    PieceInProgress* added = piece.get();
    try {
        m_pieces.push_back(std::move(piece));
    } catch (const std::bad_alloc&) {
        DropBufferUse(torrent, record, true);
        return kNoMemory;
    }
    try {
        m_byKey.emplace(Key{torrent, index}, std::prev(m_pieces.end()));
        m_open.insert(added);
    } catch (const std::bad_alloc&) {
        m_byKey.erase(Key{torrent, index});
        m_pieces.pop_back();
        DropBufferUse(torrent, record, true);
        return kNoMemory;
    }
    return kOk;
}

void DownloadScheduler::DropBufferUse(Torrent* torrent, TorrentPiece* record, bool freeIfIdle) {
    std::lock_guard<std::mutex> pieceLock(record->m_lock);
    if (record->m_useCount > 0) {
        --record->m_useCount;
    }
    if (freeIfIdle && record->m_useCount == 1) {
        record->m_loaded.store(0);
        record->m_useCount = 0;
        m_session.ReturnPieceBuffer(std::move(record->m_buffer), torrent->NominalPieceLength());
    }
}

DownloadScheduler::RequestList::iterator DownloadScheduler::RemoveRequest(RequestList::iterator it, bool answered) {
    {
        std::lock_guard<std::mutex> budget(m_budgetLock);
        (it->peer != nullptr ? m_budget.peerPending : m_budget.httpPending) += it->length;
    }
    if (it->peer != nullptr) {
        if (!answered) {
            // Its block may still be on the way: that one is not held against the peer.
            ++it->peer->m_lateBlocks;
        }
        auto out = m_peerOutstanding.find(it->peer);
        if (out != m_peerOutstanding.end() && --out->second <= 0) {
            m_peerOutstanding.erase(out);
        }
        it->peer->Release();
    } else {
        --m_webSeedRuns;
    }
    m_requestIndex.erase(RequestKey{it->piece, it->begin});
    return m_requests.erase(it);
}

void DownloadScheduler::RemoveRequestsOf(PieceInProgress* piece) {
    for (int32_t b = 0; b < piece->blockCount; ++b) {
        if (!piece->blocks[static_cast<std::size_t>(b)].requested) {
            continue;
        }
        auto found = m_requestIndex.find(RequestKey{piece, b * kBlockSize});
        if (found != m_requestIndex.end()) {
            RemoveRequest(found->second);
        }
    }
}

DownloadScheduler::PieceList::iterator DownloadScheduler::EndPiece(PieceList::iterator it, bool written) {
    PieceInProgress* piece = it->get();
    RemoveRequestsOf(piece);
    TorrentPiece* record = piece->torrent->Piece(piece->index);
    if (record != nullptr) {
        {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            record->m_lastActivity = Now();
            // Only a written piece's buffer holds the verified piece uploads may serve.
            if (written) {
                record->m_loaded.store(1);
            }
        }
        DropBufferUse(piece->torrent, record, true);
    }
    if (piece->chosenPeer != nullptr) {
        piece->chosenPeer->Release();
        piece->chosenPeer = nullptr;
    }
    m_byKey.erase({piece->torrent, piece->index});
    m_open.erase(piece);
    return m_pieces.erase(it);
}

DownloadScheduler::PieceList::iterator DownloadScheduler::FailPiece(PieceList::iterator it, int code) {
    Torrent* torrent = (*it)->torrent;
    // The piece is named in the error, so a failure never stands as a bare code.
    TorrentErrorDetail detail;
    try {
        detail.SetText(PieceDetail(torrent, (*it)->index).c_str());
    } catch (const std::bad_alloc&) {
        // The code alone still stops the torrent.
    }
    auto next = EndPiece(it, false);
    FailTorrent(torrent, code, &detail);
    torrent->Release();
    return next;
}

void DownloadScheduler::ResetPiece(PieceInProgress* piece, bool counted) {
    RemoveRequestsOf(piece);
    for (Block& block : piece->blocks) {
        block = Block{};
    }
    piece->evidence.ForgetBlocks();
    piece->receivedCount = 0;
    piece->openCount = piece->blockCount;
    UpdateOpen(piece);
    piece->peerChosen = false;
    if (counted) {
        ++piece->evidence.resetCount;
    }
}

int DownloadScheduler::SendLocked(PieceInProgress* piece, int32_t begin, int32_t length, PeerEntry* peer) {
    if (piece->torrent == nullptr || piece->length == 0) {
        return kInconsistent;
    }
    if (begin < 0 || length < 1 || begin > piece->length - length) {
        return kBadArgument;
    }
    int rc = kOk;
    if (peer != nullptr) {
        PeerNetwork* network = m_session.Network();
        peer->AddReference();
        {
            std::lock_guard<std::mutex> connection(peer->m_connectionLock);
            rc = network != nullptr ? network->SendRequest(peer, piece->index, begin, length) : kSendFailed;
        }
        if (rc != kOk) {
            peer->Release();
            // A peer whose connection went between the look at it and the send (the
            // network's 3: no connection) is a peer leaving, which is normal: like a failed
            // send it only means this peer cannot be asked now.
            return rc == kInconsistent ? kSendFailed : rc;
        }
        peer->m_everAsked = true;
    } else {
        WebSeeding* seeding = m_session.GetWebSeeding();
        rc = seeding != nullptr ? seeding->Post(piece->torrent, piece->index, begin, length)
                                : kInconsistent;
        if (rc != kOk) {
            return rc;
        }
    }
    try {
        m_requests.push_back(BlockRequest{piece, begin, length, peer, Now()});
        try {
            m_requestIndex[RequestKey{piece, begin}] = std::prev(m_requests.end());
            if (peer != nullptr) {
                ++m_peerOutstanding[peer];
            } else {
                ++m_webSeedRuns;
            }
        } catch (const std::bad_alloc&) {
            m_requestIndex.erase(RequestKey{piece, begin});
            m_requests.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        if (peer != nullptr) {
            peer->Release();
        }
        return kNoMemory;
    }
    return kOk;
}

DownloadScheduler::RequestList::iterator DownloadScheduler::WithdrawRequest(RequestList::iterator it) {
    PieceInProgress* piece = it->piece;
    if (it->peer != nullptr) {
        PeerNetwork* network = m_session.Network();
        std::lock_guard<std::mutex> connection(it->peer->m_connectionLock);
        // A peer without a connection gets none: the network answers 3 for it.
        if (network != nullptr) {
            network->SendCancel(it->peer, piece->index, it->begin, it->length);
        }
    }
    const int32_t first = it->begin / kBlockSize;
    const int32_t last = std::min(piece->blockCount, (it->begin + it->length + kBlockSize - 1) / kBlockSize);
    ClearRequested(piece, first, last);
    return RemoveRequest(it);
}

void DownloadScheduler::ExpireRequests() {
    uint32_t now = Now();
    std::lock_guard<std::mutex> lock(m_lock);
    // The peers whose requests expired, each with one reference and how many.
    std::vector<std::pair<PeerEntry*, int32_t>> expired;
    // The list is in sending order: the expired ones are at its front. Web-seed runs
    // are stepped over: they time out by their rate (below).
    for (auto it = m_requests.begin(); it != m_requests.end() && now - it->sentAt > kRequestTimeoutMs;) {
        if (it->peer == nullptr) {
            ++it;
            continue;
        }
        PieceInProgress* piece = it->piece;
        // Remembered for the choice of a one-source peer: it ranks after those that answer.
        const std::string& address = it->peer->m_address;
        if (std::find(piece->expiredBy.begin(), piece->expiredBy.end(), address) == piece->expiredBy.end()) {
            try {
                piece->expiredBy.push_back(address);
            } catch (const std::bad_alloc&) {
                // Ranked as if it had answered.
            }
        }
        piece->peerChosen = false;
        auto counted = std::find_if(expired.begin(), expired.end(),
                                    [&](const auto& e) { return e.first == it->peer; });
        if (counted != expired.end()) {
            ++counted->second;
        } else {
            try {
                expired.emplace_back(it->peer, 1);
                it->peer->AddReference();
            } catch (const std::bad_alloc&) {
                // Its record misses this time-out.
            }
        }
        it = WithdrawRequest(it);
    }
    for (auto& [peer, count] : expired) {
        NoteWithdrawn(peer, count, now);
        peer->Release();
    }
    if (m_webSeedRuns > 0) {
        ExpireWebSeedRuns(now);
    }
}

void DownloadScheduler::RefillPeer(PeerEntry* peer) {
    Torrent* torrent = peer->m_torrent;
    if (torrent == nullptr || torrent->IsStopped() || !PeerUsable(peer) || BackingOff(peer, Now())) {
        return;
    }
    int32_t depth = DepthLocked(peer);
    int32_t outstanding = OutstandingLocked(peer);
    // Topped up in batches of a quarter of the pipeline, not block by block.
    if (outstanding > depth - std::max(depth / 4, 1)) {
        return;
    }
    int64_t allowance = PeerAllowance();
    if (allowance <= 0) {
        return;
    }
    bool hasSeed = !torrent->WebSeedUrl().empty();
    // A peer under suspicion takes only pieces nobody else has begun, each its own.
    const bool suspect = m_verdict.Suspect(torrent->InfoHash(), peer->m_address);
    // The pieces drawn for this peer go first, then the undrawn ones it has, each group in
    // the order of the piece choice. Web-seed torrents leave undrawn pieces to the pass,
    // which shares them between the draw and the seed.
    std::vector<PieceInProgress*> pieces;
    try {
        std::lock_guard<std::mutex> bits(peer->m_bitfieldLock);
        for (PieceInProgress* piece : m_open) {
            int32_t has = 0;
            if (piece->torrent != torrent) {
                continue;
            }
            if (piece->peerChosen) {
                if (piece->chosenPeer == peer) {
                    pieces.push_back(piece);
                }
            } else if (!hasSeed && !piece->evidence.single && (!suspect || Fresh(piece)) &&
                       peer->m_availability.Test(piece->index, &has) == 0 && has != 0) {
                pieces.push_back(piece);
            }
        }
    } catch (const std::bad_alloc&) {
        return;  // the pass asks it
    }
    std::sort(pieces.begin(), pieces.end(), [](const PieceInProgress* a, const PieceInProgress* b) {
        return a->peerChosen != b->peerChosen ? a->peerChosen : Before(a, b);
    });
    for (PieceInProgress* piece : pieces) {
        if (outstanding >= depth || allowance <= 0) {
            break;
        }
        // A piece not drawn yet is bound to it here; a suspect (given only fresh ones) holds it alone.
        piece->evidence.single = piece->evidence.single || (!piece->peerChosen && suspect);
        if (!AskPeerFor(piece, peer, depth, &outstanding, &allowance)) {
            return;  // the pass deals with the piece
        }
    }
    if (outstanding < depth && allowance > 0 && !suspect) {
        TakeOverRequests(peer, outstanding, depth, allowance);
    }
}

bool DownloadScheduler::AskPeerFor(PieceInProgress* piece, PeerEntry* peer, int32_t depth, int32_t* outstanding,
                                   int64_t* allowance) {
    if (piece->chosenPeer != peer) {
        if (piece->chosenPeer != nullptr) {
            piece->chosenPeer->Release();
        }
        peer->AddReference();
        piece->chosenPeer = peer;
    }
    piece->peerChosen = true;
    for (int32_t b = 0; b < piece->blockCount && *outstanding < depth && *allowance > 0; ++b) {
        const Block& block = piece->blocks[static_cast<std::size_t>(b)];
        if (block.received || block.requested) {
            continue;
        }
        const int32_t begin = b * kBlockSize;
        const int32_t length = std::min(kBlockSize, piece->length - begin);
        if (SendLocked(piece, begin, length, peer) != kOk) {
            // Not bound to a peer that cannot be asked: the pass draws it again.
            piece->peerChosen = false;
            return false;
        }
        MarkRequested(piece, b, b + 1);
        ++*outstanding;
        *allowance -= length;
        std::lock_guard<std::mutex> budget(m_budgetLock);
        m_budget.peerBalance -= length;
    }
    return true;
}

bool DownloadScheduler::PeerHasPiece(PeerEntry* peer, int32_t index) {
    std::lock_guard<std::mutex> bits(peer->m_bitfieldLock);
    int32_t has = 0;
    return peer->m_availability.Test(index, &has) == 0 && has != 0;
}

int64_t DownloadScheduler::RateLocked(PeerEntry* peer) {
    std::lock_guard<std::mutex> counters(peer->m_torrent->CountersLock());
    return static_cast<uint32_t>(peer->m_receiveMeter.Rate());
}

int DownloadScheduler::Run(int32_t peerBudget, int32_t httpBudget) {
    if (peerBudget < 0 || httpBudget < 0) {
        return kBadArgument;
    }
    ExpireRequests();
    Pass pass = CreditBudgets(peerBudget, httpBudget);
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<PieceList::iterator> ranked;
    if (!RankPieces(&ranked)) {
        return kOk;
    }
    // Also when nothing may be asked: a download that cannot move must still end.
    EndWithoutSources();
    if (pass.peerAllowance <= 0 && pass.httpAllowance <= 0) {
        return kOk;
    }
    for (auto it : ranked) {
        Torrent* torrent = (*it)->torrent;
        const bool hasSeed = !torrent->WebSeedUrl().empty();
        // Also a complete piece whose store is still queued: the store keeps its own use of
        // the buffer, and the disk worker's report then finds the piece gone.
        if (torrent->IsStopped()) {
            EndPiece(it, false);
            torrent->Release();
            continue;
        }
        ServePiece(pass, it);
        if (pass.Spent(hasSeed)) {
            break;
        }
    }
    RefillAtTail();
    return kOk;
}

DownloadScheduler::Pass DownloadScheduler::CreditBudgets(int32_t peerBudget, int32_t httpBudget) {
    Pass pass;
    pass.httpBudget = httpBudget;
    std::lock_guard<std::mutex> budget(m_budgetLock);
    if (m_budget.peerPending > 0) {
        m_budget.peerBalance += std::min<int64_t>(peerBudget, m_budget.peerPending);
        m_budget.peerPending = std::max<int64_t>(m_budget.peerPending - peerBudget, 0);
    }
    if (m_budget.httpPending > 0) {
        m_budget.httpBalance += std::min<int64_t>(httpBudget, m_budget.httpPending);
        m_budget.httpPending = std::max<int64_t>(m_budget.httpPending - httpBudget, 0);
    }
    pass.peerAllowance = m_budget.peerBalance + 8 * static_cast<int64_t>(peerBudget);
    pass.httpAllowance = m_budget.httpBalance + 8 * static_cast<int64_t>(httpBudget);
    m_peerTickBudget = peerBudget;
    return pass;
}

bool DownloadScheduler::RankPieces(std::vector<PieceList::iterator>* ranked) {
    try {
        CountAvailability();
        ranked->reserve(m_pieces.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (auto it = m_pieces.begin(); it != m_pieces.end(); ++it) {
        ranked->push_back(it);
    }
    std::sort(ranked->begin(), ranked->end(), [](const auto& a, const auto& b) { return Before(a->get(), b->get()); });
    return true;
}

int32_t& DownloadScheduler::RoomLocked(Pass& pass, PeerEntry* peer) {
    auto found = pass.room.find(peer);
    if (found == pass.room.end()) {
        found = pass.room.emplace(peer, DepthLocked(peer) - OutstandingLocked(peer)).first;
    }
    return found->second;
}

void DownloadScheduler::ServePiece(Pass& pass, PieceList::iterator it) {
    PieceInProgress* piece = it->get();
    Torrent* torrent = piece->torrent;
    const bool hasSeed = !torrent->WebSeedUrl().empty();
    int32_t redraws = 0;
    int32_t block = 0;
    while (piece->receivedCount < piece->blockCount && block < piece->blockCount) {
        if (torrent->IsStopped()) {
            EndPiece(it, false);
            torrent->Release();
            return;
        }
        const Block& state = piece->blocks[static_cast<std::size_t>(block)];
        if (state.received || state.requested) {
            ++block;
            continue;
        }
        if (!piece->peerChosen) {
            switch (DrawSource(pass, it, &redraws)) {
            case Draw::kDrawn:
                break;
            case Draw::kAgain:
                continue;
            case Draw::kStartOver:
                block = 0;
                continue;
            case Draw::kWait:
            case Draw::kEnded:
                return;
            }
        }
        if (AskBlock(pass, it, &block) != Asked::kNext || pass.Spent(hasSeed)) {
            return;
        }
    }
}

DownloadScheduler::Draw DownloadScheduler::DrawSource(Pass& pass, PieceList::iterator it, int32_t* redraws) {
    PieceInProgress* piece = it->get();
    Torrent* torrent = piece->torrent;
    const PieceEvidence& evidence = piece->evidence;
    const bool hasSeed = !torrent->WebSeedUrl().empty();
    if (piece->chosenPeer != nullptr) {
        piece->chosenPeer->Release();
        piece->chosenPeer = nullptr;
    }
    // The web seed takes a piece only when it can fetch it now; otherwise the piece is
    // drawn among the peers. A piece that failed kSingleSourceAfter times waits for the web
    // seed (unless it sent bad data for it or has no budget at all), so its next failure
    // names the culprit.
    const bool seedTrusted = hasSeed && !evidence.webSeedBad;
    bool toSeed = SeedFirst(evidence, SeedChoice{seedTrusted, piece->seedCut, pass.httpBudget, pass.httpAllowance,
                                                 pass.peerAllowance, torrent->GetBytesLeft()});
    int32_t candidates = 0;
    int32_t withRoom = 0;
    if (!toSeed && pass.peerAllowance > 0) {
        if (int rc = DrawPeer(pass, piece, &candidates, &withRoom); rc != kOk) {
            FailPiece(it, rc);
            return Draw::kEnded;
        }
    }
    if (!toSeed && piece->chosenPeer == nullptr) {
        if (candidates > 0 && withRoom == 0) {
            // Every peer that has it is busy: the piece stays free for the first of them with
            // room (its arriving blocks refill it) or for the next pass.
            return Draw::kWait;
        }
        // An empty draw goes to a web seed that can take the piece now; to one that sent bad
        // data for it, was too slow for it, or (for a one-source piece) at all only when no
        // peer can serve it.
        toSeed = hasSeed && pass.httpAllowance > 0 &&
                 (withRoom == 0 || (seedTrusted && !evidence.single && !piece->seedCut));
        if (!toSeed) {
            // An empty draw decides nothing: while some peer could serve the piece it is
            // drawn again (each empty draw is at most about even odds, so a few tries settle
            // it; past those, the next pass tries again). Without a web seed it is given up
            // only when no peer can serve it; with one, it waits for the seed's budget.
            if (pass.peerAllowance <= 0) {
                return Draw::kWait;
            }
            if (withRoom > 0) {
                return ++*redraws < kMaxRedraws ? Draw::kAgain : Draw::kWait;
            }
            if (hasSeed) {
                return Draw::kWait;
            }
        }
    }
    // The requests and blocks of another source go: the piece is asked for again from its
    // first block, of this source.
    const bool startOver =
        evidence.single && (toSeed || piece->chosenPeer != nullptr) &&
        BindSingleSource(piece, piece->chosenPeer != nullptr ? piece->chosenPeer->m_address
                                                             : std::string(PieceEvidence::kWebSeed));
    piece->peerChosen = true;
    return startOver ? Draw::kStartOver : Draw::kDrawn;
}

int DownloadScheduler::DrawPeer(Pass& pass, PieceInProgress* piece, int32_t* candidates, int32_t* withRoom) {
    Torrent* torrent = piece->torrent;
    const Sha1Hash& hash = torrent->InfoHash();
    const bool fresh = Fresh(piece);
    const uint32_t now = Now();
    *candidates = 0;
    *withRoom = 0;
    // Every peer that can serve the piece, weighed once before anything is chosen.
    struct Candidate {
        PeerEntry* peer;
        bool suspect;   // shared a failed piece
        bool delivers;  // answers what it is asked (DeliversLocked)
        bool ready;     // may be asked now: room in its pipeline and no back-off
        bool backingOff;
    };
    std::vector<PeerEntry*> connected;
    std::vector<Candidate> all;
    auto release = [&connected] {
        for (PeerEntry* peer : connected) {
            peer->Release();
        }
    };
    try {
        torrent->ListConnectedPeers(&connected);
        all.reserve(connected.size());
    } catch (const std::bad_alloc&) {
        release();
        return kNoMemory;
    }
    int32_t suspects = 0;
    int32_t clean = 0;
    int32_t cleanDelivering = 0;
    int32_t suspectsDelivering = 0;
    for (PeerEntry* peer : connected) {
        if (!PeerUsable(peer) || !PeerHasPiece(peer, piece->index)) {
            continue;
        }
        ++*candidates;
        // A peer that sent bad data for the piece is not drawn for it again.
        if (piece->evidence.Convicted(peer->m_address)) {
            continue;
        }
        const bool suspect = m_verdict.Suspect(hash, peer->m_address);
        const bool delivers = DeliversLocked(peer);
        ++(suspect ? suspects : clean);
        (suspect ? suspectsDelivering : cleanDelivering) += delivers ? 1 : 0;
        // Only peers with room are drawn: a piece bound to a full peer would wait for it
        // while an idle peer could serve it.
        all.push_back({peer, suspect, delivers, RoomLocked(pass, peer) > 0, BackingOff(peer, now)});
    }
    // A back-off makes way for the peers that deliver; where none of those could serve the
    // piece, waiting for it would gain nothing.
    if (cleanDelivering + suspectsDelivering > 0) {
        for (Candidate& c : all) {
            c.ready = c.ready && !c.backingOff;
        }
    }
    // A suspect takes only a piece nobody else has begun, which then is its own. A begun
    // piece that no clean peer that delivers can serve becomes one suspect's alone (the
    // others' blocks and requests go when it is bound): mixed again, its next failure would
    // name nobody again; and a suspect that delivers (an honest seeder that shared a failure
    // with a hostile peer) is not left idle while peers that drop their requests hold it.
    if (!piece->evidence.single && !fresh && suspects > 0 && cleanDelivering == 0 &&
        (clean == 0 || suspectsDelivering > 0)) {
        piece->evidence.single = true;
    }
    if (!piece->evidence.single) {
        // A draw by chance, weighted by rate, among the peers that may be asked now: those
        // that deliver; the others (past their back-off) only when none of those can.
        auto eligible = [fresh](const Candidate& c) { return c.ready && (!c.suspect || fresh); };
        const bool anyDelivers =
            std::any_of(all.begin(), all.end(), [&](const Candidate& c) { return eligible(c) && c.delivers; });
        std::vector<PeerEntry*> drawn;
        for (const Candidate& c : all) {
            if (eligible(c) && (c.delivers || !anyDelivers)) {
                drawn.push_back(c.peer);
            }
        }
        *withRoom = static_cast<int32_t>(drawn.size());
        int rc = kOk;
        if (!drawn.empty()) {
            rc = torrent->ChooseSourcePeer(piece->index, &piece->chosenPeer, nullptr, [&drawn](PeerEntry* peer) {
                return std::find(drawn.begin(), drawn.end(), peer) != drawn.end();
            });
        }
        if (piece->chosenPeer != nullptr && m_verdict.Suspect(hash, piece->chosenPeer->m_address)) {
            piece->evidence.single = true;
        }
        release();
        return rc;
    }
    // A one-source piece is not drawn by chance: it goes to the peer that may be asked now
    // ranked first (SourceRanksBefore).
    const Candidate* best = nullptr;
    SourceRank bestRank;
    for (const Candidate& c : all) {
        if (!c.ready) {
            continue;
        }
        ++*withRoom;
        const PieceVerdict::Standing standing = m_verdict.StandingOf(hash, c.peer->m_address);
        const SourceRank rank{c.delivers, !standing.suspect,
                              std::find(piece->expiredBy.begin(), piece->expiredBy.end(), c.peer->m_address) ==
                                  piece->expiredBy.end(),
                              standing.passed};
        if (best == nullptr || SourceRanksBefore(rank, bestRank)) {
            best = &c;
            bestRank = rank;
        }
    }
    if (best != nullptr) {
        best->peer->AddReference();
        piece->chosenPeer = best->peer;
    }
    release();
    return kOk;
}

DownloadScheduler::Asked DownloadScheduler::AskBlock(Pass& pass, PieceList::iterator it, int32_t* block) {
    PieceInProgress* piece = it->get();
    Torrent* torrent = piece->torrent;
    const int32_t first = *block;
    const int32_t begin = first * kBlockSize;
    if (PeerEntry* peer = piece->chosenPeer) {
        *block = first + 1;
        if (pass.peerAllowance <= 0) {
            return Asked::kNext;
        }
        if (!PeerUsable(peer)) {
            piece->peerChosen = false;
            return Asked::kNext;
        }
        int32_t& free = RoomLocked(pass, peer);
        if (free <= 0) {
            // Its pipeline is full: a piece with requests out to it keeps its peer, whose
            // arriving blocks ask for the rest; one with none is drawn again, maybe for a
            // peer with room.
            if (piece->blockCount - piece->receivedCount - piece->openCount == 0) {
                piece->peerChosen = false;
            }
            return Asked::kWait;
        }
        const int32_t length = std::min(kBlockSize, piece->length - begin);
        int rc = SendLocked(piece, begin, length, peer);
        if (rc == kSendFailed) {
            // The peer is leaving: it gets nothing more in this pass, and the block is
            // drawn again at once among the others.
            free = 0;
            piece->peerChosen = false;
            *block = first;
            return Asked::kNext;
        }
        if (rc != kOk) {
            FailPiece(it, rc);
            return Asked::kEnded;
        }
        MarkRequested(piece, first, first + 1);
        --free;
        std::lock_guard<std::mutex> budget(m_budgetLock);
        m_budget.peerBalance -= length;
        pass.peerAllowance -= length;
        return Asked::kNext;
    }
    if (torrent->WebSeedUrl().empty()) {
        if (pass.gaveUp) {
            // One give-up per pass; this piece draws again in the next one.
            piece->peerChosen = false;
            return Asked::kWait;
        }
        torrent->MovePieceToOrderEnd(torrent->Piece(piece->index));
        EndPiece(it, false);
        torrent->Release();
        pass.gaveUp = true;
        return Asked::kEnded;
    }
    if (pass.httpAllowance <= 0) {
        // The web seed cannot take more now: the rest of the piece draws again, so a
        // connected peer is asked instead of waiting for the seed's budget. A one-source
        // piece waits for its source.
        if (!piece->evidence.single) {
            piece->peerChosen = false;
        }
        return Asked::kWait;
    }
    // A run of open blocks, up to kMaxRunBlocks.
    int32_t last = first;
    while (last + 1 < piece->blockCount && last + 1 - first < kMaxRunBlocks) {
        const Block& following = piece->blocks[static_cast<std::size_t>(last + 1)];
        if (following.received || following.requested) {
            break;
        }
        ++last;
    }
    const int32_t runLength = std::min(piece->length, (last + 1) * kBlockSize) - begin;
    if (int rc = SendLocked(piece, begin, runLength, nullptr); rc != kOk) {
        FailPiece(it, rc);
        return Asked::kEnded;
    }
    MarkRequested(piece, first, last + 1);
    {
        std::lock_guard<std::mutex> budget(m_budgetLock);
        m_budget.httpBalance -= runLength;
    }
    pass.httpAllowance -= runLength;
    *block = last + 1;
    return Asked::kNext;
}

int DownloadScheduler::StoreBlock(Torrent* torrent, int32_t index, int32_t begin, int32_t length,
                                  const uint8_t* data, PeerEntry* from, bool* complete) {
    return StoreBlock(torrent, index, begin, length, data, from, complete, nullptr);
}

int DownloadScheduler::StoreBlock(Torrent* torrent, int32_t index, int32_t begin, int32_t length,
                                  const uint8_t* data, PeerEntry* from, bool* complete, int32_t* stored) {
    if (complete != nullptr) {
        *complete = false;
    }
    if (stored != nullptr) {
        *stored = 0;
    }
    if (torrent == nullptr || data == nullptr) {
        return kBadArgument;
    }
    if (int rc = torrent->CheckBlockRange(index, begin, length); rc != kOk) {
        return rc;
    }
    std::vector<std::string> culprits;
    int rc = kOk;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        rc = StoreBlockLocked(torrent, index, begin, length, data, from, complete, stored, &culprits);
    }
    BanPeers(torrent, culprits);
    return rc;
}

int DownloadScheduler::StoreBlockLocked(Torrent* torrent, int32_t index, int32_t begin, int32_t length,
                                        const uint8_t* data, PeerEntry* from, bool* complete, int32_t* stored,
                                        std::vector<std::string>* culprits) {
    const int32_t pieceLength = torrent->PieceLength(index);
    TorrentPiece* record = torrent->Piece(index);
    if (record == nullptr) {
        return kInconsistent;
    }
    auto it = Find(torrent, index);
    if (it == m_pieces.end()) {
        return from != nullptr ? DropUnasked(from, culprits) : kNotPresent;
    }
    PieceInProgress* piece = it->get();
    int32_t first = begin / kBlockSize;
    if (begin % kBlockSize != 0 || first >= piece->blockCount ||
        (begin + length != pieceLength && length % kBlockSize != 0)) {
        return kInconsistent;
    }
    int32_t last = (begin + length + kBlockSize - 1) / kBlockSize;
    uint8_t* buffer = record->m_buffer.get();
    if (buffer == nullptr) {
        return kInconsistent;
    }
    auto found = m_requestIndex.find(RequestKey{piece, begin});
    // A web-seed run cut short comes with every whole block its fetch had by then.
    const bool matches = found != m_requestIndex.end() &&
                         (found->second->length == length ||
                          (from == nullptr && found->second->peer == nullptr && found->second->length < length));
    // A peer's block is stored only as the answer to a request of its own: anything else
    // (a block of another peer's request, of no request, or pushed unasked) could be
    // anybody's bytes in the piece, and would blur whom its check blames.
    if (from != nullptr && (!matches || found->second->peer != from)) {
        return DropUnasked(from, culprits);
    }
    const std::string& name = SourceName(from);
    if (piece->evidence.single && piece->peerChosen && name != SourceName(piece->chosenPeer)) {
        // A late block of a source the piece no longer takes: mixed in, it would blur whom
        // the next failure names. It is dropped, and its request (answered) goes.
        if (matches) {
            const BlockRequest& request = *found->second;
            ClearRequested(piece, first,
                           std::min(piece->blockCount, (request.begin + request.length + kBlockSize - 1) / kBlockSize));
            RemoveRequest(found->second, true);
        }
        return kNotPresent;
    }
    int16_t source = piece->evidence.SourceIndex(name);
    if (source < 0) {
        return kNoMemory;
    }
    for (int32_t b = first; b < last; ++b) {
        Block& block = piece->blocks[static_cast<std::size_t>(b)];
        if (block.received) {
            continue;
        }
        piece->evidence.blockSource[static_cast<std::size_t>(b)] = source;
        int32_t at = b * kBlockSize;
        int32_t n = std::min(kBlockSize, pieceLength - at);
        std::memcpy(buffer + at, data + (at - begin), static_cast<std::size_t>(n));
        if (stored != nullptr) {
            *stored += n;
        }
        if (!block.requested) {
            --piece->openCount;
        }
        block.received = true;
        ++piece->receivedCount;
        // A block that arrives before its request was sent again still counts once.
        if (piece->receivedCount == piece->blockCount && complete != nullptr) {
            *complete = true;
        }
    }
    UpdateOpen(piece);
    PeerEntry* asked = nullptr;
    if (matches) {
        asked = found->second->peer;
        if (asked != nullptr) {
            asked->AddReference();
        }
        RemoveRequest(found->second, asked == from);
    }
    if (asked != nullptr) {
        CountDelivered(asked);
        RefillPeer(asked);
        asked->Release();
    }
    return kOk;
}

void DownloadScheduler::PeerMayServe(PeerEntry* peer) {
    if (peer == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    RefillPeer(peer);
}

void DownloadScheduler::PeerChoked(PeerEntry* peer) {
    if (peer == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // A choking peer drops every request it has not answered yet: their blocks go back to
    // the draw at once, and the peer's pipeline is empty again for when it unchokes us.
    int32_t withdrawn = 0;
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->peer != peer) {
            ++it;
            continue;
        }
        PieceInProgress* piece = it->piece;
        int32_t first = it->begin / kBlockSize;
        int32_t last = std::min(piece->blockCount, (it->begin + it->length + kBlockSize - 1) / kBlockSize);
        ClearRequested(piece, first, last);
        it = RemoveRequest(it);
        ++withdrawn;
    }
    NoteWithdrawn(peer, withdrawn, Now());
    for (auto& piece : m_pieces) {
        if (piece->chosenPeer == peer) {
            piece->peerChosen = false;
        }
    }
}

int DownloadScheduler::PieceWritten(Torrent* torrent, int32_t index) {
    TorrentPiece* record = nullptr;
    if (int rc = PieceRecord(torrent, index, &record); rc != kOk) {
        return rc;
    }
    bool hadStoreUse = false;
    int rc = kOk;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto use = m_storeUses.find({torrent, index});
        if (use != m_storeUses.end()) {
            hadStoreUse = true;
            if (--use->second == 0) {
                m_storeUses.erase(use);
            }
        }
        auto it = Find(torrent, index);
        if (hadStoreUse) {
            DropBufferUse(torrent, record, it == m_pieces.end());
        }
        if (it == m_pieces.end()) {
            rc = kNotPresent;
        } else {
            EndPiece(it, true);
        }
    }
    if (hadStoreUse) {
        torrent->DropReference();
    }
    return rc;
}

int DownloadScheduler::IsRangeReceived(Torrent* torrent, int32_t index, int32_t begin, int32_t length,
                                       bool* received) {
    if (torrent == nullptr || received == nullptr || index < 0 || index >= torrent->PieceCount()) {
        return kBadArgument;
    }
    *received = false;
    int32_t pieceLength = torrent->PieceLength(index);
    if (pieceLength == 0 || torrent->Piece(index) == nullptr) {
        return kInconsistent;
    }
    if (begin < 0 || begin >= pieceLength || length <= 0 || length > pieceLength - begin) {
        return kBadArgument;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = Find(torrent, index);
    if (it == m_pieces.end()) {
        return kNotPresent;
    }
    bool all = true;
    for (int32_t b = begin / kBlockSize; all && b * kBlockSize < begin + length && b < (*it)->blockCount; ++b) {
        all = (*it)->blocks[static_cast<std::size_t>(b)].received;
    }
    *received = all;
    return kOk;
}

void DownloadScheduler::Clear() {
    std::vector<Torrent*> holds;
    std::vector<Torrent*> references;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_pieces.begin(); it != m_pieces.end();) {
            holds.push_back((*it)->torrent);
            it = EndPiece(it, false);
        }
        for (auto& [key, count] : m_storeUses) {
            if (TorrentPiece* record = key.first->Piece(key.second)) {
                for (int32_t i = 0; i < count; ++i) {
                    DropBufferUse(key.first, record, true);
                    references.push_back(key.first);
                }
            }
        }
        m_storeUses.clear();
    }
    // Outside the lock: the last hold or reference may free a torrent.
    for (Torrent* torrent : holds) {
        torrent->Release();
    }
    for (Torrent* torrent : references) {
        torrent->DropReference();
    }
}

}  // namespace qv
