#include "p2p/peer_admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "p2p/peer_network.h"
#include "platform/clock.h"

namespace qv {

namespace {
// The block every request asks (the wire's 16 KiB).
constexpr uint64_t kBlockBytes = 16 * 1024;
}  // namespace

PeerAdmission::PeerAdmission(const PeerNetworkLimits& limits, Random& random)
    : m_limits(limits), m_random(random), m_maxHalfOpen(limits.maxHalfOpen) {}

void PeerAdmission::LimitHalfOpen(int32_t room) {
    std::lock_guard<std::recursive_mutex> lock(m_halfOpenLock);
    m_maxHalfOpen = std::max(kMinHalfOpen, std::min(m_limits.maxHalfOpen, room));
}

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
    // or one host makes room only among its own. Nobody gives way before a handshake's
    // round trip could end, but to a newcomer whose source comes far less often
    // (FromFasterSource); after it, any may, drawn at random so that a flood cannot tell
    // which of its connections (or an honest one) goes next.
    auto victim = m_halfOpen.end();
    bool room = false;
    if (here >= m_limits.maxHalfOpenPerAddress) {
        victim = DrawnPastGrace(now, [&](const HalfOpen& open) { return open.address == address; });
    } else if (near >= m_limits.maxHalfOpenPerNeighbourhood) {
        auto neighbours = [&](const HalfOpen& open) { return open.neighbourhood == made.neighbourhood; };
        victim = DrawnPastGrace(now, neighbours);
        if (victim == m_halfOpen.end()) victim = FromFasterSource(made, neighbours);
    } else if (m_halfOpen.size() >= static_cast<std::size_t>(m_maxHalfOpen)) {
        auto any = [](const HalfOpen&) { return true; };
        victim = DrawnPastGrace(now, any);
        if (victim == m_halfOpen.end()) victim = FromFasterSource(made, any);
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

std::deque<PeerAdmission::HalfOpen>::iterator PeerAdmission::DrawnPastGrace(uint32_t now, const Match& match) {
    uint32_t past = 0;
    for (const HalfOpen& open : m_halfOpen) {
        if (Since(now, open.acceptedMs) < m_limits.halfOpenGraceMs) continue;
        past += match(open) ? 1 : 0;
    }
    if (past == 0) return m_halfOpen.end();
    uint32_t drawn = m_random.Below(past);
    for (auto it = m_halfOpen.begin(); it != m_halfOpen.end(); ++it) {
        if (Since(now, it->acceptedMs) < m_limits.halfOpenGraceMs || !match(*it)) continue;
        if (drawn-- == 0) return it;
    }
    return m_halfOpen.end();
}

std::deque<PeerAdmission::HalfOpen>::iterator PeerAdmission::FromFasterSource(const HalfOpen& newcomer,
                                                                              const Match& match) {
    // Sources are compared where they part: neighbours by their addresses, others by their
    // neighbourhoods. Twice as often, and more than once: a source that comes as often as
    // the newcomer's is its equal, however young its connections are; and a peer that
    // knocks again after a refusal never comes as often as a flood.
    // A newcomer past the count's bound is nobody's measure.
    // Looked up in place, never built: a flood asks this of every record for each newcomer.
    const uint32_t oursHere = Arrivals(kAddress, newcomer.address);
    const uint32_t oursNear = Arrivals(kNeighbourhood, newcomer.neighbourhood);
    if (oursHere == 0 || oursNear == 0) return m_halfOpen.end();
    // No source came twice (a flood whose sources each come as rarely as an honest one):
    // none can have come twice as often.
    if (m_mostArrivals[0] + m_mostArrivals[1] < 2) return m_halfOpen.end();
    for (auto it = m_halfOpen.begin(); it != m_halfOpen.end(); ++it) {
        if (!match(*it) || it->address == newcomer.address) continue;
        const bool neighbours = it->neighbourhood == newcomer.neighbourhood;
        const uint32_t theirs =
            neighbours ? Arrivals(kAddress, it->address) : Arrivals(kNeighbourhood, it->neighbourhood);
        const uint32_t ours = neighbours ? oursHere : oursNear;
        if (theirs >= 2 && theirs >= 2 * ours) return it;
    }
    return m_halfOpen.end();
}

void PeerAdmission::CountArrival(const HalfOpen& open) {
    const uint32_t now = open.acceptedMs;
    const uint32_t since = Since(now, m_arrivalsSinceMs);
    if (!m_counting || since >= 2 * m_limits.halfOpenGraceMs) {
        for (auto& kind : m_arrivals) {
            kind[0].clear();
            kind[1].clear();
        }
        m_mostArrivals[0] = m_mostArrivals[1] = 0;
        m_arrivalsSinceMs = now;
        m_counting = true;
    } else if (since >= m_limits.halfOpenGraceMs) {
        for (auto& kind : m_arrivals) {
            kind[1].swap(kind[0]);
            kind[0].clear();
        }
        m_mostArrivals[1] = m_mostArrivals[0];
        m_mostArrivals[0] = 0;
        m_arrivalsSinceMs = now;
    }
    const std::string* sources[2] = {&open.address, &open.neighbourhood};
    for (int kind : {kAddress, kNeighbourhood}) {
        auto& counted = m_arrivals[kind][0];
        auto it = counted.find(*sources[kind]);
        if (it != counted.end()) {
            m_mostArrivals[0] = std::max(m_mostArrivals[0], ++it->second);
        } else if (m_arrivals[kAddress][0].size() + m_arrivals[kNeighbourhood][0].size() < kMaxCountedSources) {
            counted.emplace(*sources[kind], 1);
            m_mostArrivals[0] = std::max<uint32_t>(m_mostArrivals[0], 1);
        }
    }
}

uint32_t PeerAdmission::Arrivals(int kind, const std::string& source) const {
    uint32_t count = 0;
    for (const auto& window : m_arrivals[kind]) {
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
        std::lock_guard<std::mutex> lock(m_waitLock);
        if (Waiting(torrent, "a" + address, now) || Waiting(torrent, "n" + Neighbourhood(address), now)) {
            return Place::kRefused;
        }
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
    try {
        m_admitted.emplace(session, Admitted{torrent, address});
    } catch (const std::bad_alloc&) {
        return Place::kRefused;
    }
    // Held before any room is made: the place a turnover frees is the newcomer's that made
    // it, not the next knock's.
    return all >= m_limits.maxConnectionsPerTorrent ? Place::kFull : Place::kTaken;
}

void PeerAdmission::LeavePlace(const void* session) { m_admitted.erase(session); }

uint64_t PeerAdmission::ShareRate(const std::vector<Joined>& peers) const {
    if (peers.empty()) return m_limits.shareBytesPerSecond;
    uint64_t sum = 0;
    for (const Joined& peer : peers) {
        const uint64_t span = std::max<uint64_t>(peer.spanMs, m_limits.halfOpenGraceMs);
        // Each counts up to the bound: a newcomer's burst says nothing of the others.
        sum += std::min<uint64_t>(peer.movedLately * 1000 / span, m_limits.shareBytesPerSecond);
    }
    return sum / peers.size();
}

uint32_t PeerAdmission::FirstRoundTrips(uint32_t answerMs) const {
    if (answerMs == 0) return m_limits.halfOpenGraceMs;
    const uint64_t own = m_limits.halfOpenGraceMs + static_cast<uint64_t>(answerMs) * kFirstRoundTrips;
    return static_cast<uint32_t>(
        std::max<uint64_t>(m_limits.halfOpenGraceMs, std::min<uint64_t>(own, kMaxFirstRoundTripsMs)));
}

bool PeerAdmission::BelowShare(const Joined& peer, uint64_t rate) const {
    return peer.movedLately <= kBlockBytes + rate * peer.spanMs / 1000;
}

int32_t PeerAdmission::ChooseTurnover(const std::vector<Joined>& peers, uint64_t rate, uint32_t now,
                                      bool roomPastTheCap) const {
    // What a peer does for its place, not when anyone knocks: one that moves less than its
    // share goes at once, so a knocker's idle (or one-block) newcomer holds nobody out for
    // a moment. Those that have had a round trip (the grace before a handshake) go first,
    // the one furthest below its share first. One in its first round trip has not had the
    // time to ask and be served, and shows no more than a knocker's newcomer: only time
    // tells them apart, so while there is room past the cap the newcomer takes a place
    // there and neither goes (a far peer's first block takes a few of its round trips,
    // and a knocker coming faster turned it over each time, costing it its reconnect
    // time); past that room, the longest joined of them goes.
    bool settled = false;
    int32_t best = FurthestBelowShare(peers, rate, now, &settled);
    if (best >= 0 && (settled || !roomPastTheCap)) return best;
    if (best >= 0) return kPastTheCap;
    // Every one moves its share: the least useful, once it has had its time.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (best < 0 || LessUseful(peers[i].movedLately, peers[i].joinedMs, peers[static_cast<std::size_t>(best)].movedLately,
                                   peers[static_cast<std::size_t>(best)].joinedMs, now)) {
            best = static_cast<int32_t>(i);
        }
    }
    if (best >= 0 && Since(now, peers[static_cast<std::size_t>(best)].joinedMs) < m_limits.replaceAfterMs) return kRefused;
    return best;
}

int32_t PeerAdmission::ChooseShed(const std::vector<Joined>& peers, uint64_t rate, uint32_t now) const {
    bool settled = false;
    const int32_t best = FurthestBelowShare(peers, rate, now, &settled);
    return best >= 0 && settled ? best : kRefused;
}

int32_t PeerAdmission::FurthestBelowShare(const std::vector<Joined>& peers, uint64_t rate, uint32_t now,
                                          bool* settledOut) const {
    int32_t best = -1;
    bool bestSettled = false;
    uint64_t bestShort = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const Joined& peer = peers[i];
        if (!BelowShare(peer, rate)) continue;
        const uint32_t age = Since(now, peer.joinedMs);
        const bool settled = age >= FirstRoundTrips(peer.answerMs);
        const uint64_t share = kBlockBytes + rate * peer.spanMs / 1000;
        const uint64_t shortBy = settled ? share - peer.movedLately : 0;
        const uint32_t bestAge = best < 0 ? 0 : Since(now, peers[static_cast<std::size_t>(best)].joinedMs);
        const bool better = best < 0 || (settled && !bestSettled) ||
                            (settled == bestSettled && (shortBy > bestShort || (shortBy == bestShort && age > bestAge)));
        if (better) {
            best = static_cast<int32_t>(i);
            bestSettled = settled;
            bestShort = shortBy;
        }
    }
    *settledOut = bestSettled;
    return best;
}

bool PeerAdmission::RoomPastTheCap(const void* torrent, int32_t joined) const {
    int32_t all = joined;
    for (const auto& [admitted, place] : m_admitted) all += place.torrent == torrent ? 1 : 0;
    // The newcomer asking is among the admitted.
    return all <= m_limits.maxConnectionsPerTorrent + m_limits.maxNewcomersPastTheCap;
}

bool PeerAdmission::LessUseful(uint64_t movedA, uint32_t joinedA, uint64_t movedB, uint32_t joinedB,
                               uint32_t now) {
    // Nothing a peer says about itself (pieces announced, interest, requests still queued)
    // counts: a crowd that asks a block now and then, or announces every piece and sends
    // none, is as free to claim those as an honest peer.
    if (movedA != movedB) return movedA < movedB;
    return Since(now, joinedA) > Since(now, joinedB);
}

void PeerAdmission::TurnedOver(const void* torrent, const std::string& address, const Joined& peer,
                               uint64_t rate, uint32_t now) {
    if (!BelowShare(peer, rate)) return;
    std::lock_guard<std::mutex> lock(m_waitLock);
    try {
        const uint32_t until = now + m_limits.idleTurnoverWaitMs;
        Wait(torrent, "a" + address, until, now);
        // Its neighbourhood only once several of its addresses sat idle in a place: one
        // address (a knocker beside an honest client) waits alone.
        if (peer.movedLately != 0) return;
        auto key = std::make_pair(torrent, Neighbourhood(address));
        auto it = m_idle.find(key);
        if (it == m_idle.end()) {
            if (m_idle.size() >= kMaxWaiting) {
                for (auto old = m_idle.begin(); old != m_idle.end();) {
                    old = old->second.empty() || Since(now, old->second.back().second) >= m_limits.idleTurnoverWaitMs
                              ? m_idle.erase(old)
                              : std::next(old);
                }
            }
            if (m_idle.size() >= kMaxWaiting) {
                // The one seen longest ago (none is empty: each is erased as it empties).
                auto first = std::min_element(m_idle.begin(), m_idle.end(), [now](const auto& a, const auto& b) {
                    return Since(now, a.second.back().second) > Since(now, b.second.back().second);
                });
                m_idle.erase(first);
            }
            it = m_idle.emplace(key, std::vector<std::pair<std::string, uint32_t>>()).first;
        }
        auto& idle = it->second;
        idle.erase(std::remove_if(idle.begin(), idle.end(),
                                  [&](const auto& seen) {
                                      return seen.first == address ||
                                             Since(now, seen.second) >= m_limits.idleTurnoverWaitMs;
                                  }),
                   idle.end());
        idle.emplace_back(address, now);
        if (idle.size() >= kIdleNeighbours) {
            m_idle.erase(it);
            Wait(torrent, "n" + key.second, until, now);
        }
    } catch (const std::bad_alloc&) {
        // Without room to remember it nobody waits: a place, not memory.
    }
}

void PeerAdmission::Wait(const void* torrent, std::string source, uint32_t until, uint32_t now) {
    auto key = std::make_pair(torrent, std::move(source));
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
    m_waitUntil[std::move(key)] = until;
}

bool PeerAdmission::Waiting(const void* torrent, const std::string& source, uint32_t now) {
    auto it = m_waitUntil.find(std::make_pair(torrent, source));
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
