#include "p2p/peer_admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "p2p/peer_network.h"

namespace qv {

bool PeerAdmission::OpenHalf(void* key, const std::string& address, uint32_t now, const CloseFn& close) {
    std::lock_guard<std::recursive_mutex> lock(m_halfOpenLock);
    HalfOpen made;
    try {
        made = HalfOpen{key, address, Neighbourhood(address), now};
    } catch (const std::bad_alloc&) {
        close(key);
        return false;
    }
    try {
        CountArrival(made);
    } catch (const std::bad_alloc&) {
        // Uncounted: it neither pushes out nor is spared for coming rarely.
    }
    int32_t here = 0;
    int32_t near = 0;
    for (const HalfOpen& open : m_halfOpen) {
        here += open.address == address ? 1 : 0;
        near += open.neighbourhood == made.neighbourhood ? 1 : 0;
    }
    // The first bound the newcomer passes says who may give way: a flood from one address
    // or one host makes room only among its own, and a crowd of many only from the address
    // that holds the most. Nobody gives way before a handshake's round trip could end, but
    // to a newcomer whose source comes far less often (FromFasterSource).
    auto victim = m_halfOpen.end();
    bool room = false;
    if (here >= m_limits.maxHalfOpenPerAddress) {
        victim = OldestPastGrace(now, [&](const HalfOpen& open) { return open.address == address; });
    } else if (near >= m_limits.maxHalfOpenPerNeighbourhood) {
        auto neighbours = [&](const HalfOpen& open) { return open.neighbourhood == made.neighbourhood; };
        victim = OldestPastGrace(now, neighbours);
        if (victim == m_halfOpen.end()) victim = FromFasterSource(made, neighbours);
    } else if (m_halfOpen.size() >= static_cast<std::size_t>(m_limits.maxHalfOpen)) {
        victim = FromAddressHoldingTheMost(now);
        if (victim == m_halfOpen.end()) victim = FromFasterSource(made, [](const HalfOpen&) { return true; });
    } else {
        room = true;
    }
    if (!room && victim == m_halfOpen.end()) {
        close(key);
        return false;
    }
    void* gone = nullptr;
    if (victim != m_halfOpen.end()) {
        gone = victim->key;
        m_halfOpen.erase(victim);
    }
    try {
        m_halfOpen.push_back(std::move(made));
    } catch (const std::bad_alloc&) {
        close(key);
        key = nullptr;
    }
    // Its record is gone already: a disconnect on this thread finds nothing to leave.
    if (gone != nullptr) close(gone);
    return key != nullptr;
}

std::deque<PeerAdmission::HalfOpen>::iterator PeerAdmission::OldestPastGrace(
    uint32_t now, const std::function<bool(const HalfOpen&)>& match) {
    for (auto it = m_halfOpen.begin(); it != m_halfOpen.end(); ++it) {
        if (match(*it) && Since(now, it->acceptedMs) >= m_limits.halfOpenGraceMs) return it;
    }
    return m_halfOpen.end();
}

std::deque<PeerAdmission::HalfOpen>::iterator PeerAdmission::FromAddressHoldingTheMost(uint32_t now) {
    // At most maxHalfOpen records: counted afresh each time.
    auto best = m_halfOpen.end();
    int32_t most = 0;
    for (auto it = m_halfOpen.begin(); it != m_halfOpen.end(); ++it) {
        if (Since(now, it->acceptedMs) < m_limits.halfOpenGraceMs) continue;
        int32_t held = 0;
        for (const HalfOpen& open : m_halfOpen) held += open.address == it->address ? 1 : 0;
        // Oldest first among equals: the first found keeps its place.
        if (held > most) {
            most = held;
            best = it;
        }
    }
    return best;
}

std::deque<PeerAdmission::HalfOpen>::iterator PeerAdmission::FromFasterSource(
    const HalfOpen& newcomer, const std::function<bool(const HalfOpen&)>& match) {
    // Sources are compared where they part: neighbours by their addresses, others by their
    // neighbourhoods. Twice as often, and more than once: a source that comes as often as
    // the newcomer's is its equal, however young its connections are; and a peer that
    // knocks again after a refusal never comes as often as a flood.
    // A newcomer past the count's bound is nobody's measure.
    if (Arrivals("a" + newcomer.address) == 0 || Arrivals("n" + newcomer.neighbourhood) == 0) return m_halfOpen.end();
    for (auto it = m_halfOpen.begin(); it != m_halfOpen.end(); ++it) {
        if (!match(*it) || it->address == newcomer.address) continue;
        const bool neighbours = it->neighbourhood == newcomer.neighbourhood;
        const uint32_t theirs = neighbours ? Arrivals("a" + it->address) : Arrivals("n" + it->neighbourhood);
        const uint32_t ours = neighbours ? Arrivals("a" + newcomer.address) : Arrivals("n" + newcomer.neighbourhood);
        if (theirs >= 2 && theirs >= 2 * ours) return it;
    }
    return m_halfOpen.end();
}

void PeerAdmission::CountArrival(const HalfOpen& open) {
    const uint32_t now = open.acceptedMs;
    const uint32_t since = Since(now, m_arrivalsSinceMs);
    if (!m_counting || since >= 2 * m_limits.halfOpenGraceMs) {
        m_arrivals[0].clear();
        m_arrivals[1].clear();
        m_arrivalsSinceMs = now;
        m_counting = true;
    } else if (since >= m_limits.halfOpenGraceMs) {
        m_arrivals[1].swap(m_arrivals[0]);
        m_arrivals[0].clear();
        m_arrivalsSinceMs = now;
    }
    for (const std::string& source : {"a" + open.address, "n" + open.neighbourhood}) {
        auto it = m_arrivals[0].find(source);
        if (it != m_arrivals[0].end()) {
            ++it->second;
        } else if (m_arrivals[0].size() < kMaxCountedSources) {
            m_arrivals[0].emplace(source, 1);
        }
    }
}

uint32_t PeerAdmission::Arrivals(const std::string& source) const {
    uint32_t count = 0;
    for (const auto& window : m_arrivals) {
        auto it = window.find(source);
        if (it != window.end()) count += it->second;
    }
    return count;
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

std::size_t PeerAdmission::HalfOpenCount() {
    std::lock_guard<std::recursive_mutex> lock(m_halfOpenLock);
    return m_halfOpen.size();
}

PeerAdmission::Place PeerAdmission::TakePlace(const void* torrent, const std::string& address,
                                              const void* session, int32_t joined, int32_t joinedHere,
                                              uint32_t now) {
    try {
        if (Waiting(torrent, Neighbourhood(address), now)) return Place::kRefused;
    } catch (const std::bad_alloc&) {
        return Place::kRefused;
    }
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

void PeerAdmission::TurnedOver(const void* torrent, const std::string& address, uint64_t movedLately,
                               uint32_t now) {
    if (movedLately != 0) return;
    std::lock_guard<std::mutex> lock(m_waitLock);
    try {
        auto key = std::make_pair(torrent, Neighbourhood(address));
        if (m_waitUntil.size() >= kMaxWaiting && m_waitUntil.count(key) == 0) {
            for (auto it = m_waitUntil.begin(); it != m_waitUntil.end();) {
                it = static_cast<int32_t>(it->second - now) <= 0 ? m_waitUntil.erase(it) : std::next(it);
            }
        }
        if (m_waitUntil.size() >= kMaxWaiting && m_waitUntil.count(key) == 0) {
            auto first = std::min_element(m_waitUntil.begin(), m_waitUntil.end(), [now](const auto& a, const auto& b) {
                return static_cast<int32_t>(a.second - now) < static_cast<int32_t>(b.second - now);
            });
            m_waitUntil.erase(first);
        }
        m_waitUntil[std::move(key)] = now + m_limits.idleTurnoverWaitMs;
    } catch (const std::bad_alloc&) {
        // Without room to remember it the neighbourhood does not wait: a place, not memory.
    }
}

bool PeerAdmission::Waiting(const void* torrent, const std::string& neighbourhood, uint32_t now) {
    std::lock_guard<std::mutex> lock(m_waitLock);
    auto it = m_waitUntil.find(std::make_pair(torrent, neighbourhood));
    if (it == m_waitUntil.end()) return false;
    if (static_cast<int32_t>(it->second - now) > 0) return true;
    m_waitUntil.erase(it);
    return false;
}

std::string PeerAdmission::Neighbourhood(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    const std::size_t dot = address.rfind('.');
    // IPv4, or IPv4 written as IPv6 (::ffff:a.b.c.d): the dotted part's first three bytes.
    if (dot != std::string::npos && (colon == std::string::npos || colon < dot)) {
        in_addr v4{};
        const std::string dotted = colon == std::string::npos ? address : address.substr(colon + 1);
        if (inet_pton(AF_INET, dotted.c_str(), &v4) == 1) {
            const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
            return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
        }
        return address;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += kHex[v6.s6_addr[i] >> 4];
        out += kHex[v6.s6_addr[i] & 15];
    }
    return out + "::/64";
}

}  // namespace qv
