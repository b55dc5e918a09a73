// Requests that wait at the wrong source: those of peers that never answered, taken by a
// peer that delivers; and at the end of a download, when every piece the torrent lacks is in
// progress, those their holders (peers or the web seed) would answer much later.
#include "p2p/download_scheduler.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "p2p/engine_result.h"
#include "p2p/peer_entry.h"
#include "p2p/peer_network_iface.h"
#include "p2p/p2p_session.h"
#include "p2p/torrent.h"

namespace qv {

using namespace engine_result;

bool DownloadScheduler::AtTail(Torrent* torrent) {
    uint64_t inProgress = 0;
    for (const auto& piece : m_pieces) {
        if (piece->torrent == torrent) {
            inProgress += static_cast<uint64_t>(piece->length);
        }
    }
    return inProgress != 0 && torrent->GetBytesLeft() <= inProgress;
}

void DownloadScheduler::RefillAtTail() {
    std::set<Torrent*> seen;
    for (const auto& piece : m_pieces) {
        Torrent* torrent = piece->torrent;
        if (!seen.insert(torrent).second || torrent->IsStopped() || !AtTail(torrent)) {
            continue;
        }
        // A peer idle at the end hears of no arriving block of its own: the pass asks it.
        std::vector<PeerEntry*> peers;
        torrent->ListConnectedPeers(&peers);
        for (PeerEntry* peer : peers) {
            RefillPeer(peer);
            peer->Release();
        }
    }
}

bool DownloadScheduler::HoldsUnanswered(Torrent* torrent) {
    return std::any_of(m_peerOutstanding.begin(), m_peerOutstanding.end(), [torrent](const auto& held) {
        return held.first->m_torrent == torrent && held.first->m_deliveredInAll == 0;
    });
}

void DownloadScheduler::TakeOverRequests(PeerEntry* peer, int32_t outstanding, int32_t depth, int64_t allowance) {
    Torrent* torrent = peer->m_torrent;
    // Only a peer that answers, or a newcomer never asked (once: then it has been): one
    // that has not answered since it was last asked would hold the taken requests as long
    // as their holder, and each take-over restarts their clocks, so peers that never send
    // could pass requests around among themselves until the download's silence time-out.
    // A newcomer may: where a crowd that never answers has more peers than the torrent
    // pieces, every piece is bound to one of them when a seeder comes.
    if (peer->m_everAsked && peer->m_deliveredSinceWithdrawal == 0) {
        return;
    }
    // Before the end only what peers that never answered hold: otherwise the next pass has
    // new pieces for this peer.
    const bool atTail = AtTail(torrent);
    if (!atTail && !HoldsUnanswered(torrent)) {
        return;
    }
    PeerNetwork* network = m_session.Network();
    int64_t rate = RateLocked(peer);
    uint32_t now = Now();
    // The youngest requests wait longest at their peers: taken first, each only when its
    // peer would answer it more than twice as late as this one (so two peers never hand
    // the same requests back and forth).
    for (auto it = m_requests.end(); it != m_requests.begin() && outstanding < depth && allowance > 0;) {
        --it;
        PeerEntry* holder = it->peer;
        // A one-source piece keeps its source.
        if (holder == peer || it->piece->torrent != torrent || it->piece->evidence.single ||
            now - it->sentAt < kTakeOverAfterMs) {
            continue;
        }
        // A peer that never answered a block has had its chance; a piece bound to it goes
        // to this peer with the request, else its other blocks would wait for the holder.
        const bool unanswered = holder != nullptr && holder->m_deliveredInAll == 0;
        if (!atTail && !unanswered) {
            continue;
        }
        if (holder == nullptr) {
            // A web-seed run: what has not arrived of it goes to this peer when the seed,
            // at the run's rate (nothing yet: no rate), would bring it more than twice as late.
            PieceInProgress* piece = it->piece;
            const int64_t seedRate = WebSeedRunRate(*it, now);
            const int64_t remaining = it->length - std::min(it->arrived, it->length);
            const int64_t blocks = (remaining + kBlockSize - 1) / kBlockSize;
            const bool later = rate == 0 ? outstanding == 0 && seedRate == 0
                                         : remaining * rate > 2 * (outstanding + blocks) * kBlockSize * seedRate;
            bool removed = false;
            if (!later || piece->evidence.Convicted(peer->m_address) || !PeerHasPiece(peer, piece->index) ||
                !CutWebSeedRun(it, &removed)) {
                continue;
            }
            // The piece's open blocks are this peer's now: asked here, and by its refills.
            if (!AskPeerFor(piece, peer, depth, &outstanding, &allowance)) {
                piece->peerChosen = false;
                return;
            }
            continue;
        }
        int64_t holderRate = RateLocked(holder);
        bool later = unanswered ||
                     (rate == 0 ? outstanding == 0 && holderRate == 0
                                : static_cast<int64_t>(OutstandingLocked(holder)) * rate >
                                      2 * static_cast<int64_t>(outstanding + 1) * holderRate);
        if (!later) {
            continue;
        }
        PieceInProgress* piece = it->piece;
        if (piece->evidence.Convicted(peer->m_address) || !PeerHasPiece(peer, piece->index)) {
            continue;
        }
        int32_t begin = it->begin;
        int32_t length = it->length;
        {
            std::lock_guard<std::mutex> connection(holder->m_connectionLock);
            if (network != nullptr) {
                network->SendCancel(holder, piece->index, begin, length);
            }
        }
        it = RemoveRequest(it);
        if (SendLocked(piece, begin, length, peer) != kOk) {
            int32_t first = begin / kBlockSize;
            ClearRequested(piece, first, std::min(piece->blockCount, (begin + length + kBlockSize - 1) / kBlockSize));
            piece->peerChosen = false;
            return;
        }
        ++outstanding;
        allowance -= length;
        {
            std::lock_guard<std::mutex> budget(m_budgetLock);
            m_budget.peerBalance -= length;
        }
        if (unanswered && !AskPeerFor(piece, peer, depth, &outstanding, &allowance)) {
            piece->peerChosen = false;
            return;
        }
    }
}

}  // namespace qv
