// The web-seed runs judged by their rate: a run that would end more than the request
// time-out after it was asked is cut while a connected peer has its piece (the whole blocks
// already at the fetch stay its own, the rest goes back to the draw).
#include "p2p/download_scheduler.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "p2p/engine_result.h"
#include "p2p/peer_entry.h"
#include "p2p/torrent.h"

namespace qv {

using namespace engine_result;

int64_t DownloadScheduler::WebSeedRunRate(const BlockRequest& run, uint32_t now) {
    if (!run.started || run.arrived <= 0) {
        return 0;
    }
    return int64_t{run.arrived} * 1000 / std::max<uint32_t>(now - run.startedAt, 1);
}

bool DownloadScheduler::CutWebSeedRun(RequestList::iterator& it, bool* removed) {
    *removed = false;
    BlockRequest& run = *it;
    if (run.arrived >= run.length) {
        return false;
    }
    PieceInProgress* piece = run.piece;
    // The whole blocks the fetch holds stay its own: it stores them as it stops.
    const int32_t keep = run.arrived / kBlockSize * kBlockSize;
    const int32_t first = (run.begin + keep) / kBlockSize;
    const int32_t last = std::min(piece->blockCount, (run.begin + run.length + kBlockSize - 1) / kBlockSize);
    ClearRequested(piece, first, last);
    piece->seedCut = true;
    if (keep == 0) {
        it = RemoveRequest(it);
        *removed = true;
        return true;
    }
    {
        std::lock_guard<std::mutex> budget(m_budgetLock);
        m_budget.httpPending += run.length - keep;
    }
    run.length = keep;
    return true;
}

void DownloadScheduler::ExpireWebSeedRuns(uint32_t now) {
    // Per torrent, its connected peers that could serve a cut run's blocks (one reference each).
    std::map<Torrent*, std::vector<PeerEntry*>> usable;
    auto peersOf = [&](Torrent* torrent) -> const std::vector<PeerEntry*>& {
        auto found = usable.find(torrent);
        if (found != usable.end()) {
            return found->second;
        }
        std::vector<PeerEntry*>& peers = usable[torrent];
        torrent->ListConnectedPeers(&peers);
        return peers;
    };
    try {
        for (auto it = m_requests.begin(); it != m_requests.end();) {
            const BlockRequest& run = *it;
            PieceInProgress* piece = run.piece;
            // A one-source piece keeps its source.
            if (run.peer != nullptr || piece->evidence.single || piece->torrent->IsStopped()) {
                ++it;
                continue;
            }
            // When the run would end, counted from when it was asked: a queued run that long
            // waits behind slower ones; a fetched one is judged by the rate it arrives at.
            const int64_t asked = now - run.sentAt;
            bool late = false;
            if (!run.started) {
                late = asked > kRequestTimeoutMs;
            } else if (now - run.startedAt >= kWebSeedRateAfterMs) {
                const int64_t rate = WebSeedRunRate(run, now);
                late = rate == 0 ||
                       asked + int64_t{run.length - std::min(run.arrived, run.length)} * 1000 / rate > kRequestTimeoutMs;
            }
            if (!late) {
                ++it;
                continue;
            }
            bool servable = false;
            for (PeerEntry* peer : peersOf(piece->torrent)) {
                servable = servable ||
                           (PeerUsable(peer) && !piece->evidence.Convicted(peer->m_address) &&
                            PeerHasPiece(peer, piece->index));
            }
            bool removed = false;
            if (servable && CutWebSeedRun(it, &removed)) {
                // The rest of the piece is drawn among the peers in this pass.
                piece->peerChosen = false;
            }
            if (!removed) {
                ++it;
            }
        }
    } catch (const std::bad_alloc&) {
        // The next pass looks again.
    }
    for (auto& [torrent, peers] : usable) {
        for (PeerEntry* peer : peers) {
            peer->Release();
        }
    }
}

int32_t DownloadScheduler::WebSeedRunHeld(Torrent* torrent, int32_t index, int32_t begin, int32_t arrived) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = Find(torrent, index);
    if (it == m_pieces.end()) {
        return 0;
    }
    auto found = m_requestIndex.find(RequestKey{it->get(), begin});
    if (found == m_requestIndex.end() || found->second->peer != nullptr) {
        return 0;
    }
    BlockRequest& run = *found->second;
    if (!run.started) {
        run.started = true;
        run.startedAt = Now();
    }
    run.arrived = std::max(run.arrived, std::min(arrived, run.length));
    return run.length;
}

}  // namespace qv
