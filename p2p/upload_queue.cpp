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
        it = Remove(it, false);
    }
}

uint32_t UploadQueue::Now() { return static_cast<uint32_t>(m_session.GetClock().NowMs()); }

int32_t UploadQueue::MaxHeldPieces(Torrent* torrent) {
    const int64_t piece = torrent->NominalPieceLength();
    const int64_t share = m_session.BufferBudget() / kPeerBufferShare;
    return piece <= 0 ? kMinHeldPieces
                      : static_cast<int32_t>(std::clamp<int64_t>(share / piece, kMinHeldPieces, INT32_MAX));
}

UploadQueue::List::iterator UploadQueue::Remove(List::iterator it, bool promote) {
    PeerEntry* peer = it->peer;
    Torrent* torrent = peer->m_torrent;
    if (torrent != nullptr && it->holdsUse) {
        if (TorrentPiece* record = torrent->Piece(it->index)) {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            if (record->m_useCount > 1) {
                --record->m_useCount;
            }
        }
    }
    m_index.erase(Key{peer, it->index, it->begin, it->length});
    auto range = m_byPiece.equal_range(PieceKey{torrent, it->index});
    for (auto p = range.first; p != range.second; ++p) {
        if (p->second == it) {
            m_byPiece.erase(p);
            break;
        }
    }
    bool room = false;
    auto state = m_peers.find(peer);
    if (state != m_peers.end()) {
        if (!it->holdsUse) {
            state->second.waiting.erase(it->order);
        } else if (auto held = state->second.held.find(it->index);
                   held != state->second.held.end() && --held->second <= 0) {
            state->second.held.erase(held);
            room = true;
        }
    }
    auto next = m_requests.erase(it);
    if (state != m_peers.end()) {
        peer->m_queuedUploads.store(std::max(state->second.queued - 1, 0));
        if (--state->second.queued <= 0) {
            m_peers.erase(state);
        } else if (room && promote && torrent != nullptr && !state->second.waiting.empty()) {
            Promote(peer, state->second);
        }
    }
    return next;
}

void UploadQueue::Promote(PeerEntry* peer, PeerState& state) {
    Torrent* torrent = peer->m_torrent;
    if (torrent == nullptr || torrent->IsStopped()) {
        return;
    }
    const size_t most = static_cast<size_t>(MaxHeldPieces(torrent));
    for (auto w = state.waiting.begin(); w != state.waiting.end();) {
        List::iterator request = w->second;
        const bool held = state.held.count(request->index) != 0;
        // Oldest first: a request for a new piece waits until the peer has room for it.
        if (!held && state.held.size() >= most) {
            break;
        }
        TorrentPiece* record = torrent->Piece(request->index);
        if (record == nullptr || UseBuffer(torrent, record, request->index) != kOk) {
            break;  // the budget is full: the pass tries again
        }
        try {
            ++state.held[request->index];
        } catch (const std::bad_alloc&) {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            --record->m_useCount;
            break;
        }
        request->holdsUse = true;
        w = state.waiting.erase(w);
        if (record->m_loaded.load() != 0) {
            try {
                m_ready.push_back(Key{peer, request->index, request->begin, request->length});
            } catch (const std::bad_alloc&) {
                // The pass sends it.
            }
        }
    }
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
    return m_balance - m_handed;
}

UploadQueue::Sent UploadQueue::SendOne(List::iterator& it, PeerNetwork* network, int64_t& allowance,
                                       uint32_t now) {
    if (allowance <= 0) {
        return Sent::kSpent;
    }
    PeerEntry* peer = it->peer;
    if (!m_inRounds) {
        auto sent = m_passSent.find(peer);
        if (sent != m_passSent.end() && sent->second >= m_passShare) {
            return Sent::kTurn;
        }
    }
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
        if (rc == kBudgetExhausted) {
            // Its socket holds what it may: the request waits for the peer to read.
            if (auto state = m_peers.find(peer); state != m_peers.end()) {
                state->second.full = true;
                if (m_session.BufferBudgetTight()) {
                    LetGo(peer, state->second);
                }
            }
            return Sent::kFull;
        }
        if (rc == kOk) {
            {
                std::lock_guard<std::mutex> budgetLock(m_budgetLock);
                m_handed += it->length;
                allowance -= it->length;
            }
            try {
                m_passSent[peer] += it->length;
            } catch (const std::bad_alloc&) {
                // Uncounted: it may take another turn this pass.
            }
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
    return Sent::kDone;
}

void UploadQueue::LetGo(PeerEntry* peer, PeerState& state) {
    Torrent* torrent = peer->m_torrent;
    for (auto it = m_index.lower_bound(Key{peer, INT32_MIN, INT32_MIN, INT32_MIN});
         it != m_index.end() && std::get<0>(it->first) == peer; ++it) {
        List::iterator request = it->second;
        if (!request->holdsUse) {
            continue;
        }
        try {
            state.waiting.emplace(request->order, request);
        } catch (const std::bad_alloc&) {
            continue;  // it keeps its use
        }
        request->holdsUse = false;
        state.letGoMs = std::max<uint32_t>(Now(), 1);
        if (auto held = state.held.find(request->index); held != state.held.end() && --held->second <= 0) {
            state.held.erase(held);
        }
        if (TorrentPiece* record = torrent->Piece(request->index)) {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            if (record->m_useCount > 1) {
                --record->m_useCount;
            }
        }
    }
}

void UploadQueue::SendReady(PeerNetwork* network, int64_t& allowance, uint32_t now) {
    while (!m_ready.empty()) {
        const Key key = m_ready.back();
        m_ready.pop_back();
        auto found = m_index.find(key);
        if (found == m_index.end()) {
            continue;
        }
        List::iterator it = found->second;
        Torrent* torrent = it->peer->m_torrent;
        TorrentPiece* record = torrent != nullptr ? torrent->Piece(it->index) : nullptr;
        if (record == nullptr || torrent->IsStopped() || !it->holdsUse || record->m_loaded.load() == 0) {
            continue;
        }
        if (SendOne(it, network, allowance, now) == Sent::kSpent) {
            m_ready.clear();  // the pass sends them
            return;
        }
        // kTurn or kFull: the request stays for the pass's rounds.
    }
}

UploadQueue::Sent UploadQueue::SendPeer(PeerEntry* peer, PeerNetwork* network, int64_t& allowance, uint32_t now,
                                        bool once) {
    Torrent* torrent = peer->m_torrent;
    auto state = m_peers.find(peer);
    if (state == m_peers.end()) {
        return Sent::kNone;
    }
    bool any = false;
    // Only the requests of the pieces it holds can go: a peer with thousands waiting for
    // a buffer costs no walk over them.
    std::vector<int32_t> pieces;
    try {
        pieces.reserve(state->second.held.size());
        for (const auto& held : state->second.held) {
            pieces.push_back(held.first);
        }
    } catch (const std::bad_alloc&) {
        return Sent::kDone;  // the pass tries again
    }
    for (int32_t index : pieces) {
        TorrentPiece* record = torrent->Piece(index);
        if (record == nullptr || record->m_loaded.load() == 0) {
            continue;
        }
        auto it = m_index.lower_bound(Key{peer, index, INT32_MIN, INT32_MIN});
        while (it != m_index.end() && std::get<0>(it->first) == peer && std::get<1>(it->first) == index) {
            List::iterator request = it->second;
            if (!request->holdsUse) {
                ++it;
                continue;
            }
            const auto after = std::next(it);
            const bool last = after == m_index.end();
            const Key next = last ? Key{} : after->first;
            const Sent sent = SendOne(request, network, allowance, now);
            if (sent != Sent::kDone) {
                return sent;
            }
            if (once) {
                return Sent::kDone;
            }
            any = true;
            // The request left (and promotions may have added others): go on after it.
            it = last ? m_index.end() : m_index.lower_bound(next);
        }
    }
    if (auto left = m_peers.find(peer); left != m_peers.end()) {
        left->second.full = false;
    }
    return any ? Sent::kDone : Sent::kNone;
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
    auto known = m_peers.find(peer);
    if (known != m_peers.end() && known->second.queued >= kMaxQueuedPerPeer) {
        return kTooManyRequests;
    }
    int32_t present = 0;
    if (torrent->HasPiece(index, &present) != kOk) {
        return kBitfieldFailed;
    }
    if (present == 0) {
        return kNotPresent;
    }
    PeerState* state = nullptr;
    try {
        state = &m_peers[peer];
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    // A piece the peer holds already costs nothing more; a new one needs room in its
    // share, and waits behind the peer's older waiting requests.
    const bool mayHold = state->held.count(index) != 0 ||
                         (state->waiting.empty() &&
                          state->held.size() < static_cast<size_t>(MaxHeldPieces(torrent)));
    int rc = mayHold ? UseBuffer(torrent, record, index) : kBudgetExhausted;
    // A full budget is no fault of the peer's: the request waits for room.
    if (rc != kOk && rc != kBudgetExhausted) {
        if (state->queued == 0) {
            m_peers.erase(peer);
        }
        return rc;
    }
    bool holdsUse = rc == kOk;
    const uint64_t order = m_nextOrder++;
    try {
        m_requests.push_back(Request{peer, index, begin, length, holdsUse, order});
        auto it = std::prev(m_requests.end());
        try {
            m_index.emplace(key, it);
            m_byPiece.emplace(PieceKey{torrent, index}, it);
            if (holdsUse) {
                ++state->held[index];
            } else {
                state->waiting.emplace(order, it);
            }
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
        if (state->queued == 0) {
            m_peers.erase(peer);
        }
        return kNoMemory;
    }
    ++state->queued;
    peer->m_queuedUploads.store(state->queued);
    if (!holdsUse) {
        return kOk;
    }
    // A piece already in memory goes out now, not at the next pass; a peer whose socket
    // was full gets its waiting requests first, as far as it has read.
    int64_t allowance = Allowance();
    PeerNetwork* network = m_session.Network();
    const uint32_t now = Now();
    if (state->full) {
        SendPeer(peer, network, allowance, now);
    } else if (record->m_loaded.load() != 0) {
        auto it = std::prev(m_requests.end());
        SendOne(it, network, allowance, now);
    }
    SendReady(network, allowance, now);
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
    if (!m_ready.empty()) {
        int64_t allowance = Allowance();
        SendReady(m_session.Network(), allowance, Now());
    }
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
        Remove(request, false);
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
    if (!m_ready.empty()) {
        int64_t allowance = Allowance();
        SendReady(m_session.Network(), allowance, Now());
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
        // A peer whose socket is full keeps its request (and may have let go of its
        // buffers meanwhile); the others go on.
        if (!it->holdsUse) {
            continue;
        }
        if (SendOne(it, network, allowance, now) == Sent::kSpent) {
            m_ready.clear();
            return kOk;
        }
    }
    SendReady(network, allowance, now);
    return kOk;
}

void UploadQueue::AddSent(int32_t bytes) {
    if (bytes > 0) {
        std::lock_guard<std::mutex> budget(m_budgetLock);
        m_balance -= bytes;
        m_handed = std::max<int64_t>(m_handed - bytes, 0);
    }
}

void UploadQueue::PeerReadMore(PeerEntry* peer) {
    if (peer == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // A peer with requests here has not finished its disconnect (which drops them), so
    // its torrent is still held.
    auto state = m_peers.find(peer);
    if (state == m_peers.end() || peer->m_torrent == nullptr || peer->m_torrent->IsStopped()) {
        return;
    }
    if (state->second.letGoMs != 0) {
        state->second.letGoMs = 0;
        Promote(peer, state->second);
    }
    int64_t allowance = Allowance();
    PeerNetwork* network = m_session.Network();
    const uint32_t now = Now();
    SendPeer(peer, network, allowance, now);
    SendReady(network, allowance, now);
}

int32_t UploadQueue::HeldPieces(PeerEntry* peer) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto state = m_peers.find(peer);
    return state == m_peers.end() ? 0 : static_cast<int32_t>(state->second.held.size());
}

int32_t UploadQueue::Queued(PeerEntry* peer) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto state = m_peers.find(peer);
    return state == m_peers.end() ? 0 : state->second.queued;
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
        // Held to one pass's budget: an idle seeder saves up no burst.
        m_balance = std::min<int64_t>(m_balance + budget, budget);
        m_handed = 0;
        allowance = m_balance;
    }
    if (allowance <= 0) {
        return kOk;
    }
    PeerNetwork* network = m_session.Network();
    uint32_t now = Now();
    std::lock_guard<std::mutex> lock(m_lock);
    // Requests waiting for a buffer try again, each peer's oldest first; those loaded are
    // sent by the walk below.
    for (auto& [peer, state] : m_peers) {
        state.full = false;
        if (state.letGoMs != 0 && now - state.letGoMs >= kLetGoRetryMs) {
            state.letGoMs = 0;
        }
        if (!state.waiting.empty() && state.letGoMs == 0) {
            Promote(peer, state);
        }
    }
    m_ready.clear();
    m_passSent.clear();
    // The share of the pass a peer may take outside the rounds: the allowance over the
    // peers asking, at least a block, so between passes the first to ask do not take what
    // the next round owes the others.
    m_passShare = std::max<int64_t>(allowance / static_cast<int64_t>(std::max<std::size_t>(m_peers.size(), 1)),
                                    kRoundBlock);
    // Round after round, one block of each peer in turn, each pass starting after the one
    // whose turn the allowance ended, so a tight allowance goes round all of them and a
    // peer holding many requests takes one turn in each round like the others.
    std::vector<PeerEntry*> order;
    try {
        order.reserve(m_peers.size());
        for (auto it = m_peers.upper_bound(m_runAfter); it != m_peers.end(); ++it) {
            order.push_back(it->first);
        }
        for (auto it = m_peers.begin(); it != m_peers.end() && it->first <= m_runAfter; ++it) {
            order.push_back(it->first);
        }
    } catch (const std::bad_alloc&) {
        return kOk;  // the next pass tries again
    }
    m_inRounds = true;
    bool spent = false;
    while (!spent && !order.empty()) {
        std::size_t kept = 0;
        for (PeerEntry* peer : order) {
            auto state = m_peers.find(peer);
            Torrent* torrent = peer->m_torrent;
            if (state == m_peers.end() || state->second.full || state->second.held.empty() || torrent == nullptr ||
                torrent->IsStopped()) {
                continue;
            }
            const Sent sent = SendPeer(peer, network, allowance, now, true);
            if (sent == Sent::kSpent) {
                m_runAfter = peer;
                spent = true;
                break;
            }
            // In the next round only those that sent one and may have more.
            if (sent == Sent::kDone) {
                order[kept++] = peer;
            }
        }
        order.resize(spent ? order.size() : kept);
    }
    m_inRounds = false;
    // Requests promoted by the rounds' sends may sit behind them.
    SendReady(network, allowance, now);
    return kOk;
}

}  // namespace qv
