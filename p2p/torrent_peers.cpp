// The per-torrent half of the peer work: the peer list and its entries, the choke and
// interest state, connection attempts with back-off, idle piece buffers, the queueing of
// wanted pieces with the scheduler, the choice of a source peer, and the rate meters.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "p2p/engine_result.h"
#include "p2p/intrusive_list.h"
#include "p2p/peer_entry.h"
#include "p2p/torrent.h"
#include "platform/clock.h"
#include "platform/text_codec.h"

namespace qv {

namespace {

using namespace engine_result;

// Ids of the BitTorrent peer wire protocol. Remote clients read these numbers, so they are fixed
// by the protocol and not free to renumber.
constexpr uint8_t kChoke = 0;
constexpr uint8_t kUnchoke = 1;
constexpr uint8_t kInterested = 2;
constexpr uint8_t kNotInterested = 3;

}  // namespace

// Builds an entry without putting it in the list: LinkPeer is a separate step, and neither it nor
// UnlinkPeer touches m_peerCount, so whoever links or unlinks adjusts the count too. Null stands
// for a bad argument as well as for a failed allocation.
PeerEntry* Torrent::CreatePeer(const char* address, uint16_t port) {
    if (address == nullptr || port == 0) {
        return nullptr;
    }
    auto* peer = new (std::nothrow) PeerEntry(this, Now());
    if (peer == nullptr) {
        return nullptr;
    }
    try {
        peer->m_address = address;
    } catch (const std::bad_alloc&) {
        // The entry is reference counted, so the failure paths give the reference back instead of
        // deleting the entry directly.
        peer->Release();
        return nullptr;
    }
    peer->m_port = port;
    if (peer->m_availability.Init(m_pieceCount) != 0) {
        peer->Release();
        return nullptr;
    }
    return peer;
}

// Takes no lock and adds no reference. The caller needs m_peerListLock for the walk and for as
// long as it uses the result, unless it takes a reference before unlocking.
PeerEntry* Torrent::FindPeer(const char* address, uint16_t port) {
    if (address == nullptr) {
        return nullptr;
    }
    for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = peer->m_next) {
        if (peer->m_port == port && EqualsNoCaseAscii(peer->m_address, address)) {
            return peer;
        }
    }
    return nullptr;
}

// The id must point to at least 20 readable bytes, since it is compared as raw memory and may
// contain zeros. Entries that have no id yet are passed over. The locking rule is the same as for
// FindPeer.
PeerEntry* Torrent::FindPeerById(const uint8_t* peerId) {
    if (peerId == nullptr) {
        return nullptr;
    }
    for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = peer->m_next) {
        if (peer->m_peerId && std::memcmp(peer->m_peerId.get(), peerId, 20) == 0) {
            return peer;
        }
    }
    return nullptr;
}

void Torrent::LinkPeer(PeerEntry* peer) {
    LinkLast(peer, m_firstPeer, m_lastPeer, &PeerEntry::m_previous, &PeerEntry::m_next);
}

void Torrent::UnlinkPeer(PeerEntry* peer) {
    UnlinkEntry(peer, m_firstPeer, m_lastPeer, &PeerEntry::m_previous, &PeerEntry::m_next);
}

// Empties the list. Each entry costs two releases: the list's reference to the entry, given back
// inside the lock, and the entry's hold on the torrent, given back after it. A caller that uses
// the torrent afterwards needs a hold of its own.
int Torrent::DisconnectPeers() {
    TorrentPeerNetwork* network = m_session->GetPeerNetwork();
    int32_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_peerListLock);
        PeerEntry* next = nullptr;
        for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = next) {
            // The successor is read first, because the release below may free the entry.
            next = peer->m_next;
            // Someone else may still hold a reference to the entry; with no attempts left,
            // HasPeerToTry's test would not count it as one to try.
            peer->m_attemptsLeft = 0;
            {
                // Lock order is m_peerListLock, then the peer's m_connectionLock, as when
                // MaintainPeers calls UpdatePeerState. CloseConnection runs with both held, so it
                // must not lock either again on this thread.
                std::lock_guard<std::mutex> connection(peer->m_connectionLock);
                if (peer->m_connection != nullptr && network != nullptr) {
                    network->CloseConnection(peer->m_connection);
                }
            }
            UnlinkPeer(peer);
            --m_peerCount;
            peer->Release();
            ++dropped;
        }
    }
    // The entries' activity holds go after the lock: the last one may free the torrent.
    for (int32_t i = 0; i < dropped; ++i) {
        Release();
    }
    return kOk;
}

// Returns buffers left idle for longer than kIdleBufferMs. An empty slot in m_pieces ends the pass
// with kInconsistent, and buffers returned before that point stay returned.
int Torrent::DropIdleBuffers() {
    if (m_pieces.empty()) {
        return kInconsistent;
    }
    uint32_t now = Now();
    for (auto& piece : m_pieces) {
        if (!piece) {
            return kInconsistent;
        }
        std::lock_guard<std::mutex> lock(piece->m_lock);
        // A use count of exactly 1 marks a buffer that is held but idle. A higher count means
        // somebody is working with it, and 0 is the state left behind once the buffer has gone
        // back.
        if (piece->m_useCount == 1 && now - piece->m_lastActivity > kIdleBufferMs) {
            piece->m_loaded.store(0);
            piece->m_useCount = 0;
            // A whole piece length was reserved, also for a shorter last piece.
            m_session->ReturnPieceBuffer(std::move(piece->m_buffer), m_pieceLength);
        }
    }
    return kOk;
}

// Appends the idle time of each idle buffer with its owner and piece index. The time stands first
// in the pair, so a plain sort orders the entries by idleness. The torrent pointer carries no
// reference, so the caller must keep the torrent alive.
void Torrent::ListIdleBuffers(uint32_t now,
                              std::vector<std::pair<uint32_t, std::pair<Torrent*, int32_t>>>* out) {
    for (auto& piece : m_pieces) {
        if (!piece) {
            continue;
        }
        std::lock_guard<std::mutex> lock(piece->m_lock);
        if (piece->m_useCount == 1) {
            out->push_back({now - piece->m_lastActivity, {this, piece->m_index}});
        }
    }
}

// Drops one buffer whatever its idle time and returns the bytes given back, or 0 if nothing was
// dropped. The use count is tested again under the lock because the piece may have been taken into
// use since ListIdleBuffers reported it.
int64_t Torrent::DropIdleBuffer(int32_t index) {
    TorrentPiece* piece = Piece(index);
    if (piece == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(piece->m_lock);
    if (piece->m_useCount != 1) {
        return 0;
    }
    piece->m_loaded.store(0);
    piece->m_useCount = 0;
    m_session->ReturnPieceBuffer(std::move(piece->m_buffer), m_pieceLength);
    return m_pieceLength;
}

void Torrent::UpdatePeerState(PeerEntry* peer) {
    TorrentPeerNetwork* network = m_session->GetPeerNetwork();
    uint64_t left = GetBytesLeft();
    std::lock_guard<std::mutex> connection(peer->m_connectionLock);
    auto send = [&](uint8_t id) { return network != nullptr && network->SendState(peer, id) == kOk; };
    // The interest flag changes only after the message was sent, so a failed send leaves the old
    // value and the next call tries again. The choke flag below gets the same retry by being set
    // back.
    if (left != 0 && peer->m_amInterested.load() == 0) {
        if (send(kInterested)) peer->m_amInterested.exchange(1);
    } else if (left == 0 && peer->m_amInterested.load() != 0) {
        if (send(kNotInterested)) peer->m_amInterested.exchange(0);
    }
    // The choke flag changes before the message leaves: the peer may answer an unchoke
    // with requests at once, and a request that finds us still choking is dropped without
    // a word, leaving the peer waiting for its blocks.
    // A peer waiting in the line for a place is kept choked until it has one.
    const bool wanted = peer->m_peerInterested.load() != 0 && peer->m_waitingForPlace.load() == 0;
    if (wanted && peer->m_amChoking.load() != 0) {
        peer->m_amChoking.store(0);
        if (!send(kUnchoke)) peer->m_amChoking.store(1);
    } else if (!wanted && peer->m_amChoking.load() == 0) {
        peer->m_amChoking.store(1);
        if (!send(kChoke)) peer->m_amChoking.store(0);
    }
}

// One upkeep pass: refreshes the state of connected peers, retries the others after their back-off
// and removes those out of attempts. Being stopped midway ends the walk, but the holds of entries
// already removed are still released below.
int Torrent::MaintainPeers() {
    TorrentPeerNetwork* network = m_session->GetPeerNetwork();
    uint32_t now = Now();
    int32_t dropped = 0;
    int rc = kOk;
    {
        std::lock_guard<std::mutex> lock(m_peerListLock);
        int32_t n = 0;
        PeerEntry* next = nullptr;
        for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = next) {
            next = peer->m_next;
            if (IsStopped()) {
                rc = kStopped;
                break;
            }
            if (peer->m_hasConnection.load() != 0) {
                ++n;
                UpdatePeerState(peer);
                continue;
            }
            auto failures = static_cast<uint32_t>(peer->m_failures.load());
            // The wait grows with the failures: after 3 of them it is 3 * kPeerRetryMs. With none
            // the product is 0, so just an entry changed at this same clock value is skipped. The
            // unsigned difference also works across a clock wrap: 0x10 - 0xFFFFFFF0 is 32.
            if (now - peer->m_lastChange <= failures * kPeerRetryMs) {
                continue;
            }
            // This test comes after the back-off test, so an entry that has used its last attempt
            // still stays in the list until its waiting time is over.
            if (peer->m_attemptsLeft == 0) {
                UnlinkPeer(peer);
                --m_peerCount;
                peer->Release();
                ++dropped;
            } else if (n < 2 * m_peersWanted) {
                // An attempt is spent even if Connect fails at once; otherwise an unreachable peer
                // would never run out of attempts and leave the list.
                --peer->m_attemptsLeft;
                if (network != nullptr && network->Connect(this, peer) == kOk) {
                    ++n;
                } else {
                    peer->m_failures.fetch_add(1);
                }
            }
        }
    }
    for (int32_t i = 0; i < dropped; ++i) {
        Release();
    }
    return rc;
}

// The predicate runs under m_peerListLock and must not call anything that takes that lock.
// Connection state is not looked at here, so a predicate that cares must test it.
bool Torrent::HasPeerToTry(const std::function<bool(const PeerEntry*)>& eligible) {
    std::lock_guard<std::mutex> lock(m_peerListLock);
    for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = peer->m_next) {
        if (peer->m_attemptsLeft > 0 && eligible(peer)) {
            return true;
        }
    }
    return false;
}

// The quota is in bytes and is checked after a piece is queued, so the last one may overshoot.
// With a quota of 1,000,000 and pieces of 262,144 bytes, the fourth leaves -48,576 and ends the
// loop.
int Torrent::QueueWantedPieces(int32_t quota) {
    if (quota < 0) {
        return kBadArgument;
    }
    if (quota == 0) {
        return kOk;
    }
    TorrentScheduler* scheduler = m_session->GetScheduler();
    int64_t left = quota;
    for (TorrentPiece* piece = m_orderCursor; piece != nullptr; piece = piece->m_next) {
        if (IsStopped()) {
            return kStopped;
        }
        int32_t wanted = 0;
        IsPieceWanted(piece->m_index, &wanted);
        int32_t present = 0;
        if (wanted != 0 && HasPiece(piece->m_index, &present) != kOk) {
            return kBitfieldFailed;
        }
        if (wanted == 0 || present != 0) {
            // The cursor moves only past a leading run of unwanted or finished pieces; the first
            // piece still needed pins it. A piece passed this way is not visited again unless the
            // cursor is set back.
            if (piece == m_orderCursor) {
                m_orderCursor = piece->m_next;
            }
            continue;
        }
        if (scheduler == nullptr) {
            return kOk;
        }
        // A queued piece keeps a hold on the torrent. If the scheduler does not take the piece,
        // the hold is released again right below.
        if (Acquire() != 0) {
            return kStopped;
        }
        int rc = scheduler->AddPiece(this, piece->m_index);
        if (rc != kOk) {
            Release();
            // A full buffer budget ends this tick's queueing; the next tick goes on.
            if (rc == kBudgetExhausted) {
                break;
            }
            // A piece that is already queued counts against the quota like a new one, so repeated
            // calls do not pile up more than the quota asks for.
            if (rc != kDuplicate) {
                return rc;
            }
        }
        left -= PieceLength(piece->m_index);
        if (left <= 0) {
            break;
        }
    }
    return kOk;
}

// Draws a source at random, favouring fast peers. The candidates count includes peers without
// room, so the caller can tell "nobody has it" from "all are busy". The result can be kOk with a
// null peer even when there are candidates. A chosen peer comes with a reference that the caller
// must release.
int Torrent::ChooseSourcePeer(int32_t index, PeerEntry** out, int32_t* candidates,
                              const std::function<bool(PeerEntry*)>& hasRoom) {
    if (out == nullptr || !ValidIndex(index)) {
        return kBadArgument;
    }
    *out = nullptr;
    if (candidates != nullptr) {
        *candidates = 0;
    }
    std::lock_guard<std::mutex> lock(m_peerListLock);
    auto candidate = [&](PeerEntry* peer, bool& is) {
        int32_t has = 0;
        {
            std::lock_guard<std::mutex> bits(peer->m_bitfieldLock);
            if (peer->m_availability.Test(index, &has) != 0) {
                return false;
            }
        }
        is = has != 0 && peer->m_hasConnection.load() != 0 && peer->m_peerChoking.load() == 0 &&
             peer->m_amInterested.load() != 0;
        return true;
    };
    auto rate = [&](PeerEntry* peer) {
        std::lock_guard<std::mutex> counters(m_countersLock);
        return static_cast<uint64_t>(static_cast<uint32_t>(peer->m_receiveMeter.Rate()));
    };
    // The peers in the draw; the rest of the candidates are only counted.
    std::vector<PeerEntry*> drawn;
    uint64_t all = 0;
    uint64_t sum = 0;
    for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = peer->m_next) {
        bool is = false;
        if (!candidate(peer, is)) {
            return kBitfieldFailed;
        }
        if (!is) {
            continue;
        }
        ++all;
        // An empty hasRoom means that every candidate has room. It is called under m_peerListLock
        // and must not take that lock.
        if (hasRoom && !hasRoom(peer)) {
            continue;
        }
        try {
            drawn.push_back(peer);
        } catch (const std::bad_alloc&) {
            return kNoMemory;
        }
        sum += rate(peer) + 1;
    }
    if (candidates != nullptr) {
        *candidates = static_cast<int32_t>(all);
    }
    uint64_t n = drawn.size();
    // Each peer weighs its rate plus the average plus 1, so a peer with rate 0 still gets a
    // chance. For rates 0 and 99, sum is 101, average 34 and r lies in 0..203: 0..34 picks the
    // first, 35..168 the second, and 169..203 nobody.
    uint64_t average = (sum + 1) / (n + 1);
    uint64_t r = m_session->GetRandom().NextU32() % (2 * (sum + 1));
    uint64_t total = 0;
    for (PeerEntry* peer : drawn) {
        total += rate(peer) + average + 1;
        if (r < total) {
            // The reference is taken while the list is still locked; after that MaintainPeers
            // could drop the entry and free it.
            peer->AddReference();
            *out = peer;
            break;
        }
    }
    return kOk;
}

void Torrent::UpdateRateMeters() {
    // One time serves all the meters, so the rates of peers and torrent refer to the same moment.
    // m_countersLock is taken inside m_peerListLock, the order GetPeerList and ChooseSourcePeer
    // use as well.
    uint32_t now = Now();
    {
        std::lock_guard<std::mutex> lock(m_peerListLock);
        for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = peer->m_next) {
            std::lock_guard<std::mutex> counters(m_countersLock);
            peer->m_sendMeter.Update(peer->m_sent, now);
            peer->m_receiveMeter.Update(peer->m_received, now);
        }
    }
    std::lock_guard<std::mutex> counters(m_countersLock);
    m_uploadMeter.Update(m_uploaded, now);
    m_downloadMeter.Update(m_downloaded, now);
    m_webSeedMeter.Update(m_webSeedBytes, now);
}

void Torrent::ListConnectedPeers(std::vector<PeerEntry*>* out) {
    std::lock_guard<std::mutex> lock(m_peerListLock);
    for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = peer->m_next) {
        if (peer->m_hasConnection.load() == 0) {
            continue;
        }
        try {
            // The pointer is stored before the reference is taken, so a failed push_back leaks
            // none. The caller releases each entry it receives; out is appended to, not cleared.
            out->push_back(peer);
        } catch (const std::bad_alloc&) {
            return;  // the next pass asks the rest
        }
        peer->AddReference();
    }
}

// Lists the connected peers with which data may flow in at least one direction. Any allocation
// failure clears the list, so the caller gets a whole list or an empty one, never a part.
int Torrent::GetPeerList(TorrentPeerInfoList* list) {
    if (list == nullptr) {
        return kBadArgument;
    }
    list->Clear();
    std::lock_guard<std::mutex> lock(m_peerListLock);
    for (PeerEntry* peer = m_firstPeer; peer != nullptr; peer = peer->m_next) {
        if (peer->m_hasConnection.load() == 0) {
            continue;
        }
        bool downloading = peer->m_amInterested.load() != 0 && peer->m_peerChoking.load() == 0;
        bool uploading = peer->m_peerInterested.load() != 0 && peer->m_amChoking.load() == 0;
        if (!downloading && !uploading) {
            continue;
        }
        std::unique_ptr<TorrentPeerInfo> entry(new (std::nothrow) TorrentPeerInfo);
        if (!entry) {
            list->Clear();
            return kNoMemory;
        }
        try {
            entry->m_address = peer->m_address + ":" + std::to_string(peer->m_port);
        } catch (const std::bad_alloc&) {
            list->Clear();
            return kNoMemory;
        }
        {
            // Totals and rates are copied under one lock, so an UpdateRateMeters pass cannot fall
            // between them.
            std::lock_guard<std::mutex> counters(m_countersLock);
            entry->m_received = peer->m_received;
            entry->m_sent = peer->m_sent;
            entry->m_receiveRate = peer->m_receiveMeter.Rate();
            entry->m_sendRate = peer->m_sendMeter.Rate();
        }
        if (!list->Append(std::move(entry))) {
            list->Clear();
            return kNoMemory;
        }
    }
    return kOk;
}

}  // namespace qv
