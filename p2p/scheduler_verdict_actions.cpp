// What the scheduler does with a checked piece's verdict (p2p/piece_verdict.h): the one
// decision on a complete piece (store it, or start it again and ban or suspect its sources),
// the stop that names the piece, the binding of a one-source piece, the ban of a peer that
// pushes blocks nobody asked for, and the end of a torrent left without a clean source.
#include "p2p/download_scheduler.h"

#include <map>
#include <new>
#include <string>
#include <vector>

#include "p2p/disk_manager.h"
#include "p2p/engine_result.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_entry.h"
#include "p2p/torrent.h"
#include "p2p/torrent_error_detail.h"
#include "p2p/torrent_fail.h"

namespace qv {

using namespace engine_result;

void DownloadScheduler::EndWithoutSources() {
    const uint32_t now = Now();
    // Per torrent in progress: whether some piece of it has a source.
    std::map<Torrent*, bool> served;
    for (const auto& piece : m_pieces) {
        served[piece->torrent] |= piece->availability > 0;
    }
    for (auto it = m_noSourceSince.begin(); it != m_noSourceSince.end();) {
        it = served.count(it->first) != 0 ? std::next(it) : m_noSourceSince.erase(it);
    }
    for (const auto& [torrent, hasSource] : served) {
        // Only after a ban: a torrent that simply has no peer yet waits for one, as always.
        // A listed peer that may still connect is a source too: a seeder that dropped its
        // connection and is tried again is no reason to give up.
        const Sha1Hash& hash = torrent->InfoHash();
        if (hasSource || torrent->IsStopped() || !torrent->WebSeedUrl().empty() || m_verdict.ShownBad(hash) == 0 ||
            torrent->HasPeerToTry([&](const PeerEntry* peer) {
                return !m_verdict.StandingOf(hash, peer->m_address).shownBad;
            })) {
            m_noSourceSince.erase(torrent);
            continue;
        }
        auto since = m_noSourceSince.emplace(torrent, now).first;
        if (now - since->second < kNoSourceEndMs) {
            continue;
        }
        m_noSourceSince.erase(since);
        const PieceInProgress* first = nullptr;
        for (const auto& piece : m_pieces) {
            if (piece->torrent == torrent && (first == nullptr || piece->index < first->index)) {
                first = piece.get();
            }
        }
        TorrentErrorDetail detail;
        try {
            const std::string text = PieceDetail(torrent, first->index) + ": no source left, " +
                                     std::to_string(m_verdict.ShownBad(hash)) + " peer(s) banned for bad data";
            detail.SetText(text.c_str());
        } catch (const std::bad_alloc&) {
            // The code alone still ends the download.
        }
        FailTorrent(torrent, kHashFailedTooOften, &detail);
    }
}

int DownloadScheduler::DropUnasked(PeerEntry* from, std::vector<std::string>* culprits) {
    if (from->m_lateBlocks > 0) {
        --from->m_lateBlocks;
        return kNotPresent;
    }
    if (++from->m_unaskedBlocks == kMaxUnaskedBlocks + 1) {
        m_verdict.Convict(from->m_torrent->InfoHash(), from->m_address, culprits);
    }
    return kNotPresent;
}

int DownloadScheduler::CompletePiece(Torrent* torrent, int32_t index) {
    return CompletePiece(torrent, index, nullptr);
}

int DownloadScheduler::CompletePiece(Torrent* torrent, int32_t index, const std::string* server) {
    const int rc = DecidePiece(torrent, index);
    // A piece no longer in progress was ended by a stop or started over meanwhile: its
    // fate was decided elsewhere.
    if (rc != kOk && rc != kNotPresent && torrent != nullptr) {
        StopOnPiece(torrent, index, rc, server);
    }
    return rc;
}

void DownloadScheduler::StopOnPiece(Torrent* torrent, int32_t index, int code, const std::string* server) {
    std::string address;
    if (server != nullptr) {
        address = *server;
    } else {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = Find(torrent, index);
        if (it != m_pieces.end() && (*it)->chosenPeer != nullptr) {
            address = (*it)->chosenPeer->m_address.substr(0, 64);
        }
    }
    TorrentErrorDetail detail;
    try {
        detail.SetText(PieceDetail(torrent, index).c_str());
    } catch (const std::bad_alloc&) {
        // The code alone still stops the torrent.
    }
    if (!address.empty()) {
        detail.SetAddress(address.c_str());
    }
    // No system call decides a piece's fate (the hash, the verdict and the post to the disk
    // worker are our own): the detail carries no system error.
    detail.m_systemError = 0;
    FailTorrent(torrent, code, &detail);
}

int DownloadScheduler::DecidePiece(Torrent* torrent, int32_t index) {
    TorrentPiece* record = nullptr;
    if (int rc = PieceRecord(torrent, index, &record); rc != kOk) {
        return rc;
    }
    uint8_t* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = Find(torrent, index);
        if (it == m_pieces.end() || (*it)->receivedCount != (*it)->blockCount) {
            return kNotPresent;
        }
        // The store's own use: the buffer outlives an end of the piece (a stop) while the
        // hash runs and while the disk writes it.
        std::lock_guard<std::mutex> pieceLock(record->m_lock);
        buffer = record->m_buffer.get();
        ++record->m_useCount;
        torrent->AddReference();
        ++m_storeUses[{torrent, index}];
    }
    auto dropStoreUse = [&]() {
        std::lock_guard<std::mutex> lock(m_lock);
        auto use = m_storeUses.find({torrent, index});
        if (use != m_storeUses.end() && --use->second == 0) {
            m_storeUses.erase(use);
        }
        DropBufferUse(torrent, record, m_byKey.count({torrent, index}) == 0);
        torrent->DropReference();
    };
    int32_t match = 0;
    int rc = torrent->CheckPieceHash(index, buffer, &match);
    std::vector<std::string> culprits;
    if (rc == kOk && match != 0) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto it = Find(torrent, index);
            if (it != m_pieces.end()) {
                m_verdict.Passed(torrent->InfoHash(), (*it)->evidence, (*it)->length, buffer, &culprits);
            }
        }
        BanPeers(torrent, culprits);
        DiskManager* disk = m_session.GetDiskManager();
        rc = disk != nullptr ? disk->PostStore(torrent, index, buffer) : kInconsistent;
        if (rc != kOk) {
            dropStoreUse();
        }
        return rc;
    }
    if (rc != kOk) {
        dropStoreUse();
        return rc;
    }
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = Find(torrent, index);
        if (it != m_pieces.end()) {
            PieceInProgress* piece = it->get();
            const bool counted =
                m_verdict.Failed(torrent->InfoHash(), piece->evidence, piece->length, buffer, &culprits);
            ResetPiece(piece, counted);
            stop = counted && PieceVerdict::Stops(piece->evidence, CleanSourceHolds(piece));
        }
    }
    dropStoreUse();
    BanPeers(torrent, culprits);
    return stop ? kHashFailedTooOften : kOk;
}

bool DownloadScheduler::CleanSourceHolds(PieceInProgress* piece) {
    Torrent* torrent = piece->torrent;
    if (!torrent->WebSeedUrl().empty() && !piece->evidence.webSeedBad) {
        return true;
    }
    std::vector<PeerEntry*> peers;
    try {
        torrent->ListConnectedPeers(&peers);
    } catch (const std::bad_alloc&) {
        return false;
    }
    bool holds = false;
    for (PeerEntry* peer : peers) {
        holds = holds || (!piece->evidence.Convicted(peer->m_address) && PeerHasPiece(peer, piece->index));
        peer->Release();
    }
    return holds;
}

void DownloadScheduler::BanPeers(Torrent* torrent, const std::vector<std::string>& culprits) {
    PeerNetwork* network = m_session.Network();
    if (network == nullptr) {
        return;
    }
    for (const std::string& address : culprits) {
        network->BanPeer(torrent, address);
    }
}

bool DownloadScheduler::BindSingleSource(PieceInProgress* piece, const std::string& name) {
    // The other sources' requests go at once: their blocks would only be dropped when they
    // come, and the blocks wait for them meanwhile.
    bool withdrawn = false;
    for (int32_t b = 0; b < piece->blockCount; ++b) {
        if (!piece->blocks[static_cast<std::size_t>(b)].requested) {
            continue;
        }
        auto found = m_requestIndex.find(RequestKey{piece, b * kBlockSize});
        if (found != m_requestIndex.end() && SourceName(found->second->peer) != name) {
            WithdrawRequest(found->second);
            withdrawn = true;
        }
    }
    if (!piece->evidence.HoldsOtherThan(name)) {
        return withdrawn;
    }
    // Dropped unchecked, the blocks are still evidence once the piece passes.
    const TorrentPiece* record = piece->torrent->Piece(piece->index);
    m_verdict.Dropped(piece->evidence, piece->length, record != nullptr ? record->m_buffer.get() : nullptr);
    ResetPiece(piece, false);
    return true;
}

}  // namespace qv
