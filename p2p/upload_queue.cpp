#include "p2p/upload_queue.h"

#include <algorithm>
#include <new>
#include <vector>

#include "p2p/disk_manager.h"
#include "p2p/engine_result.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_entry.h"
#include "p2p/torrent.h"
#include "platform/clock.h"

namespace qv {

namespace {

using namespace engine_result;

}  // namespace

UploadQueue::~UploadQueue() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        it = Remove(it);
    }
}

uint32_t UploadQueue::Now() { return static_cast<uint32_t>(m_session.GetClock().NowMs()); }

UploadQueue::List::iterator UploadQueue::Remove(List::iterator it) {
    Torrent* torrent = it->peer->m_torrent;
    if (torrent != nullptr && it->holdsUse) {
        if (TorrentPiece* record = torrent->Piece(it->index)) {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            if (record->m_useCount > 1) {
                --record->m_useCount;
            }
        }
    }
    m_index.erase(Key{it->peer, it->index, it->begin, it->length});
    if (auto count = m_perPeer.find(it->peer); count != m_perPeer.end() && --count->second <= 0) {
        m_perPeer.erase(count);
    }
    auto range = m_byPiece.equal_range(PieceKey{torrent, it->index});
    for (auto p = range.first; p != range.second; ++p) {
        if (p->second == it) {
            m_byPiece.erase(p);
            break;
        }
    }
    return m_requests.erase(it);
}

int UploadQueue::UseBuffer(Torrent* torrent, TorrentPiece* record, int32_t index) {
    std::lock_guard<std::mutex> pieceLock(record->m_lock);
    if (record->m_useCount == 0) {
        if (int rc = m_session.AllocatePieceBuffer(torrent, record); rc != kOk) {
            return rc;
        }
        DiskManager* disk = m_session.GetDiskManager();
        int rc = disk != nullptr ? disk->PostLoad(torrent, index, record->m_buffer.get()) : kInconsistent;
        if (rc != kOk) {
            record->m_useCount = 0;
            m_session.ReturnPieceBuffer(std::move(record->m_buffer), torrent->NominalPieceLength());
            return rc;
        }
        ++record->m_useCount;  // the pending read's
    }
    ++record->m_useCount;
    return kOk;
}

int64_t UploadQueue::Allowance() {
    std::lock_guard<std::mutex> budget(m_budgetLock);
    return m_balance + m_tickBudget;
}

bool UploadQueue::SendOne(List::iterator& it, PeerNetwork* network, int64_t& allowance, uint32_t now) {
    if (allowance <= 0) {
        return false;
    }
    PeerEntry* peer = it->peer;
    Torrent* torrent = peer->m_torrent;
    TorrentPiece* record = torrent->Piece(it->index);
    if (peer->m_amChoking.load() == 0 && peer->m_peerInterested.load() != 0) {
        int rc = -1;
        {
            std::lock_guard<std::mutex> connection(peer->m_connectionLock);
            // The buffer cannot go: this request still holds a use of it.
            if (network != nullptr) {
                rc = network->SendPiece(peer, it->index, it->begin, it->length, record->m_buffer.get() + it->begin);
            }
        }
        if (rc == kOk) {
            std::lock_guard<std::mutex> budgetLock(m_budgetLock);
            m_balance -= it->length;
            allowance -= it->length;
        }
    }
    {
        std::lock_guard<std::mutex> pieceLock(record->m_lock);
        record->m_lastActivity = now;
    }
    it = Remove(it);
    // Past three quarters of the buffer budget a piece whose last waiting request was
    // served gives its buffer back now, not at the next tick's drop: a peer that reads
    // the torrent through needs the room for the pieces it asks next within the tick,
    // and waiting for the tick capped a seeder at a quarter of the budget per tick.
    if (m_session.BufferBudgetTight()) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            idle = record->m_useCount == 1;
        }
        if (idle) {
            torrent->DropIdleBuffer(record->m_index);
        }
    }
    return true;
}

int UploadQueue::Add(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) {
    if (peer == nullptr) {
        return kBadArgument;
    }
    Torrent* torrent = peer->m_torrent;
    if (torrent == nullptr) {
        return kInconsistent;
    }
    if (int rc = torrent->CheckBlockRange(index, begin, length); rc != kOk) {
        return rc;
    }
    TorrentPiece* record = torrent->Piece(index);
    if (record == nullptr) {
        return kInconsistent;
    }
    if (torrent->IsStopped()) {
        return kStopped;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    Key key{peer, index, begin, length};
    if (m_index.count(key) != 0) {
        return kDuplicate;
    }
    auto queued = m_perPeer.find(peer);
    if (queued != m_perPeer.end() && queued->second >= kMaxQueuedPerPeer) {
        return kTooManyRequests;
    }
    int32_t present = 0;
    if (torrent->HasPiece(index, &present) != kOk) {
        return kBitfieldFailed;
    }
    if (present == 0) {
        return kNotPresent;
    }
    int rc = UseBuffer(torrent, record, index);
    // A full budget is no fault of the peer's: the request waits for room.
    if (rc != kOk && rc != kBudgetExhausted) {
        return rc;
    }
    bool holdsUse = rc == kOk;
    try {
        m_requests.push_back(Request{peer, index, begin, length, holdsUse});
        auto it = std::prev(m_requests.end());
        try {
            m_index.emplace(key, it);
            m_byPiece.emplace(PieceKey{torrent, index}, it);
            ++m_perPeer[peer];
        } catch (const std::bad_alloc&) {
            m_index.erase(key);
            auto range = m_byPiece.equal_range(PieceKey{torrent, index});
            for (auto p = range.first; p != range.second; ++p) {
                if (p->second == it) {
                    m_byPiece.erase(p);
                    break;
                }
            }
            m_requests.pop_back();
            throw;
        }
    } catch (const std::bad_alloc&) {
        if (holdsUse) {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            --record->m_useCount;
        }
        return kNoMemory;
    }
    // A piece already in memory goes out now, not at the next pass.
    if (holdsUse && record->m_loaded.load() != 0) {
        int64_t allowance = Allowance();
        auto it = std::prev(m_requests.end());
        SendOne(it, m_session.Network(), allowance, Now());
    }
    return kOk;
}

int UploadQueue::Cancel(PeerEntry* peer, int32_t index, int32_t begin, int32_t length) {
    if (peer == nullptr || index < 0 || begin < 0 || length <= 0) {
        return kBadArgument;
    }
    if (peer->m_torrent == nullptr) {
        return kInconsistent;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_index.find(Key{peer, index, begin, length});
    if (found == m_index.end()) {
        return kNotPresent;
    }
    Remove(found->second);
    return kOk;
}

int UploadQueue::DropPeer(PeerEntry* peer) {
    if (peer == nullptr) {
        return kBadArgument;
    }
    if (peer->m_torrent == nullptr) {
        return kInconsistent;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_index.lower_bound(Key{peer, INT32_MIN, INT32_MIN, INT32_MIN});
         it != m_index.end() && std::get<0>(it->first) == peer;) {
        auto request = it->second;
        ++it;  // Remove erases the index entry
        Remove(request);
    }
    return kOk;
}

int UploadQueue::DropPiece(Torrent* torrent, int32_t index) {
    if (torrent == nullptr || index < 0 || index >= torrent->PieceCount()) {
        return kBadArgument;
    }
    if (torrent->Piece(index) == nullptr) {
        return kInconsistent;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    auto range = m_byPiece.equal_range(PieceKey{torrent, index});
    std::vector<List::iterator> doomed;
    for (auto p = range.first; p != range.second; ++p) {
        doomed.push_back(p->second);
    }
    for (auto it : doomed) {
        Remove(it);
    }
    return kOk;
}

int UploadQueue::OnPieceLoaded(int32_t index, Torrent* torrent) {
    if (torrent == nullptr || index < 0 || index >= torrent->PieceCount()) {
        return kBadArgument;
    }
    TorrentPiece* record = torrent->Piece(index);
    if (record == nullptr) {
        return kInconsistent;
    }
    uint32_t now = Now();
    std::lock_guard<std::mutex> lock(m_lock);
    {
        std::lock_guard<std::mutex> pieceLock(record->m_lock);
        record->m_lastActivity = now;
        record->m_loaded.store(1);
        if (record->m_useCount > 1) {
            --record->m_useCount;
        }
    }
    // The requests that waited for this piece go out now, as far as the allowance lasts.
    if (torrent->IsStopped()) {
        return kOk;
    }
    int64_t allowance = Allowance();
    PeerNetwork* network = m_session.Network();
    auto range = m_byPiece.equal_range(PieceKey{torrent, index});
    std::vector<List::iterator> ready;
    for (auto p = range.first; p != range.second; ++p) {
        if (p->second->holdsUse) {
            ready.push_back(p->second);
        }
    }
    for (auto it : ready) {
        if (!SendOne(it, network, allowance, now)) {
            break;
        }
    }
    return kOk;
}

void UploadQueue::AddSent(int32_t bytes) {
    if (bytes > 0) {
        std::lock_guard<std::mutex> budget(m_budgetLock);
        m_sent += bytes;
    }
}

int32_t UploadQueue::Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int32_t>(m_requests.size());
}

int64_t UploadQueue::Balance() {
    std::lock_guard<std::mutex> budget(m_budgetLock);
    return m_balance;
}

int UploadQueue::Run(int32_t budget) {
    if (budget < 0) {
        return kBadArgument;
    }
    int64_t allowance = 0;
    {
        std::lock_guard<std::mutex> lock(m_budgetLock);
        if (m_sent > 0) {
            m_balance += std::min<int64_t>(budget, m_sent);
            m_sent = std::max<int64_t>(m_sent - budget, 0);
        }
        m_tickBudget = budget;
        allowance = m_balance + budget;
    }
    if (allowance <= 0) {
        return kOk;
    }
    PeerNetwork* network = m_session.Network();
    uint32_t now = Now();
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        PeerEntry* peer = it->peer;
        Torrent* torrent = peer->m_torrent;
        TorrentPiece* record = torrent != nullptr ? torrent->Piece(it->index) : nullptr;
        if (record == nullptr || torrent->IsStopped()) {
            ++it;
            continue;
        }
        if (!it->holdsUse) {
            // Waiting for room in the buffer budget: another try.
            if (UseBuffer(torrent, record, it->index) != kOk) {
                ++it;
                continue;
            }
            it->holdsUse = true;
        }
        if (record->m_loaded.load() == 0) {
            ++it;
            continue;
        }
        if (!SendOne(it, network, allowance, now)) {
            break;
        }
    }
    return kOk;
}

}  // namespace qv
