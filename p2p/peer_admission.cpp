#include "p2p/peer_admission.h"

#include <new>

#include "p2p/peer_network.h"

namespace qv {

bool PeerAdmission::OpenHalf(void* key, const std::string& address, uint32_t now, const CloseFn& close) {
    std::lock_guard<std::recursive_mutex> lock(m_halfOpenLock);
    try {
        m_halfOpen.push_back({key, address, now});
    } catch (const std::bad_alloc&) {
        close(key);
        return false;
    }
    bool kept = true;
    // Silent connections cannot crowd out a peer that talks: a new one pushes the oldest out.
    while (m_halfOpen.size() > static_cast<std::size_t>(m_limits.maxHalfOpen) && !m_halfOpen.empty()) {
        void* oldest = m_halfOpen.front().key;
        m_halfOpen.pop_front();
        kept = kept && oldest != key;
        close(oldest);
    }
    return kept;
}

bool PeerAdmission::LeaveHalf(void* key) {
    std::lock_guard<std::recursive_mutex> lock(m_halfOpenLock);
    for (auto it = m_halfOpen.begin(); it != m_halfOpen.end(); ++it) {
        if (it->key == key) {
            m_halfOpen.erase(it);
            return true;
        }
    }
    return false;
}

void PeerAdmission::ExpireHalf(uint32_t now, const CloseFn& close) {
    std::lock_guard<std::recursive_mutex> lock(m_halfOpenLock);
    while (!m_halfOpen.empty() && Since(now, m_halfOpen.front().acceptedMs) > m_limits.handshakeTimeoutMs) {
        void* oldest = m_halfOpen.front().key;
        m_halfOpen.pop_front();
        close(oldest);
    }
}

bool PeerAdmission::HalfOpenEmpty() {
    std::lock_guard<std::recursive_mutex> lock(m_halfOpenLock);
    return m_halfOpen.empty();
}

std::size_t PeerAdmission::HalfOpenCount() {
    std::lock_guard<std::recursive_mutex> lock(m_halfOpenLock);
    return m_halfOpen.size();
}

PeerAdmission::Place PeerAdmission::TakePlace(const void* torrent, const std::string& address,
                                              const void* session, int32_t joined, int32_t joinedHere) {
    int32_t all = joined;
    int32_t here = joinedHere;
    for (const auto& [admitted, place] : m_admitted) {
        if (place.torrent != torrent) continue;
        ++all;
        if (place.address == address) ++here;
    }
    if (here >= m_limits.maxConnectionsPerAddress) return Place::kRefused;
    if (all >= m_limits.maxConnectionsPerTorrent) return Place::kFull;
    try {
        m_admitted.emplace(session, Admitted{torrent, address});
    } catch (const std::bad_alloc&) {
        return Place::kRefused;
    }
    return Place::kTaken;
}

void PeerAdmission::LeavePlace(const void* session) { m_admitted.erase(session); }

bool PeerAdmission::LessUseful(uint64_t movedA, uint32_t joinedA, uint64_t movedB, uint32_t joinedB,
                               uint32_t now) {
    // Nothing a peer says about itself (pieces announced, interest, requests still queued)
    // counts: a crowd that asks a block now and then, or announces every piece and sends
    // none, is as free to claim those as an honest peer.
    if (movedA != movedB) return movedA < movedB;
    return Since(now, joinedA) > Since(now, joinedB);
}

bool PeerAdmission::MayTurnOver(uint32_t joinedMs, uint32_t now) const {
    // When the least useful joined a moment ago, every older one moved more, and the
    // newcomer waits.
    return Since(now, joinedMs) >= m_limits.replaceAfterMs;
}

}  // namespace qv
