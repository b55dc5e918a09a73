#include "p2p/peer_admission.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <tuple>
#include <utility>

#include "p2p/peer_network.h"
#include "platform/clock.h"

namespace qv {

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
    // or one host makes room only among its own, and within a handshake's round trip only
    // for a neighbour that comes far less often (FromFasterNeighbour). Past the round trip
    // any may, drawn at random so that a flood cannot tell which of its connections (or an
    // honest one) goes next.
    auto victim = m_halfOpen.end();
    bool room = false;
    if (here >= m_limits.maxHalfOpenPerAddress) {
        victim = DrawnPastGrace(now, [&](const HalfOpen& open) { return open.address == address; });
    } else if (near >= m_limits.maxHalfOpenPerNeighbourhood) {
        victim = DrawnPastGrace(now, [&](const HalfOpen& open) { return open.neighbourhood == made.neighbourhood; });
        if (victim == m_halfOpen.end()) victim = FromFasterNeighbour(made);
    } else if (m_halfOpen.size() >= static_cast<std::size_t>(m_maxHalfOpen)) {
        victim = DrawnPastGrace(now, [](const HalfOpen&) { return true; });
        // A flood past the room's rate (every record within its grace): the one that has
        // waited longest without a handshake goes, never the newcomer, so each record has
        // the room over the rate to send its handshake and a client that sends it as it
        // connects keeps its place. Closing the newcomer shut an honest one out: about one
        // attempt in five was given a place at 5,000 a second.
        if (victim == m_halfOpen.end()) victim = m_halfOpen.begin();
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

std::deque<PeerAdmission::HalfOpen>::iterator PeerAdmission::FromFasterNeighbour(const HalfOpen& newcomer) {
    // Twice as often, and more than once: an address that comes as often as the
    // newcomer's is its equal, however young its connections are; and a peer that knocks
    // again after a refusal never comes as often as a flood. A newcomer past the count's
    // bound is nobody's measure. Looked up in place, never built: a flood asks this of
    // every record for each newcomer.
    const uint32_t ours = Arrivals(newcomer.address);
    if (ours == 0) return m_halfOpen.end();
    // No address came twice: none can have come twice as often.
    if (m_mostArrivals[0] + m_mostArrivals[1] < 2) return m_halfOpen.end();
    for (auto it = m_halfOpen.begin(); it != m_halfOpen.end(); ++it) {
        if (it->neighbourhood != newcomer.neighbourhood || it->address == newcomer.address) continue;
        const uint32_t theirs = Arrivals(it->address);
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
        m_mostArrivals[0] = m_mostArrivals[1] = 0;
        m_arrivalsSinceMs = now;
        m_counting = true;
    } else if (since >= m_limits.halfOpenGraceMs) {
        m_arrivals[1].swap(m_arrivals[0]);
        m_arrivals[0].clear();
        m_mostArrivals[1] = m_mostArrivals[0];
        m_mostArrivals[0] = 0;
        m_arrivalsSinceMs = now;
    }
    auto& counted = m_arrivals[0];
    auto it = counted.find(open.address);
    if (it != counted.end()) {
        m_mostArrivals[0] = std::max(m_mostArrivals[0], ++it->second);
    } else if (counted.size() < kMaxCountedSources) {
        counted.emplace(open.address, 1);
        m_mostArrivals[0] = std::max<uint32_t>(m_mostArrivals[0], 1);
    }
}

uint32_t PeerAdmission::Arrivals(const std::string& address) const {
    uint32_t count = 0;
    for (const auto& window : m_arrivals) {
        auto it = window.find(address);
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
        if (Waiting(torrent, address, now)) return Place::kRefused;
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

uint32_t PeerAdmission::FirstRoundTrips(uint32_t answerMs) const {
    if (answerMs == 0) return m_limits.halfOpenGraceMs;
    const uint64_t own = m_limits.halfOpenGraceMs + static_cast<uint64_t>(answerMs) * kFirstRoundTrips;
    return static_cast<uint32_t>(
        std::max<uint64_t>(m_limits.halfOpenGraceMs, std::min<uint64_t>(own, kMaxFirstRoundTripsMs)));
}

PeerAdmission::Verdict PeerAdmission::Judge(const Joined& peer, uint32_t now) const {
    if (Since(now, peer.joinedMs) < FirstRoundTrips(peer.answerMs) + kEvidenceMs) return Verdict::kUnjudged;
    // Holding first: a peer that asks and does not read asks all the time.
    if (peer.looks > 0 && 2 * static_cast<uint64_t>(peer.heldLooks) >= peer.looks) return Verdict::kHolds;
    // Wanting more than it was given, it is no idler for a pause in its asking.
    if (peer.looks > 0 && 2 * static_cast<uint64_t>(peer.wantLooks) >= peer.looks) return Verdict::kSound;
    if (peer.idleMs >= kIdleMs) return Verdict::kIdle;
    return Verdict::kServed;
}

uint64_t PeerAdmission::PerSecond(const Joined& peer, uint32_t /*now*/) const {
    // At least a grace, so a peer just judged is measured over a second of its own.
    const uint64_t span = std::max<uint64_t>({peer.spanMs, m_limits.halfOpenGraceMs, 1});
    return peer.movedLately * 1000 / span;
}

int32_t PeerAdmission::LeastUseful(const std::vector<Joined>& peers, uint32_t now, bool idleOnly) const {
    // A client that limits its own rate holds requests as a slow reader does; one reading
    // twice the middle of the judged is worth its place whatever it holds.
    std::vector<uint64_t> rates;
    for (const Joined& peer : peers) {
        if (Judge(peer, now) != Verdict::kUnjudged) rates.push_back(PerSecond(peer, now));
    }
    uint64_t middle = 0;
    if (!rates.empty()) {
        std::nth_element(rates.begin(), rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2), rates.end());
        middle = rates[rates.size() / 2];
    }
    // Idle before holding, then the fewest bytes a second, the most held looks (as a
    // fraction), the place taken first: what it did for its place, nothing drawn.
    int32_t chosen = -1;
    auto key = [&](const Joined& peer) {
        const Verdict verdict = Judge(peer, now);
        const uint64_t heldPerMille = peer.looks == 0 ? 0 : uint64_t{peer.heldLooks} * 1000 / peer.looks;
        return std::make_tuple(verdict == Verdict::kIdle ? 0 : 1, PerSecond(peer, now), 1000 - heldPerMille,
                               static_cast<uint32_t>(0u - Since(now, peer.joinedMs)));
    };
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const Verdict verdict = Judge(peers[i], now);
        if (verdict == Verdict::kUnjudged || verdict == Verdict::kSound) continue;
        if (idleOnly && verdict != Verdict::kIdle) continue;
        if (verdict != Verdict::kIdle && middle > 0 && PerSecond(peers[i], now) >= 2 * middle) continue;
        if (chosen < 0 || key(peers[i]) < key(peers[static_cast<std::size_t>(chosen)])) {
            chosen = static_cast<int32_t>(i);
        }
    }
    return chosen;
}

int32_t PeerAdmission::ChooseTurnover(const void* torrent, const std::vector<Joined>& peers, uint32_t now,
                                      bool roomPastTheCap) {
    // While some peers are not judged yet and there is room past the cap, the newcomer
    // takes it and nobody goes: only time tells a knocker's newcomer from an honest one
    // not yet served. The shed gives the room back once they are judged.
    const bool anyUnjudged = std::any_of(peers.begin(), peers.end(), [&](const Joined& peer) {
        return Judge(peer, now) == Verdict::kUnjudged;
    });
    if (anyUnjudged && roomPastTheCap) return kPastTheCap;
    // Else only a peer cut on evidence makes room; with none the newcomer waits its turn.
    // Before, the judged peer that moved the least always went: a churn of readers whose
    // kernels buffered their first burst turned over every honest newcomer not served yet.
    const int32_t least = LeastUseful(peers, now, CutTooSoon(torrent, now));
    return least >= 0 ? least : kRefused;
}

int32_t PeerAdmission::ChooseTurn(const void* torrent, const std::vector<Joined>& peers, uint32_t headWaitedMs,
                                  uint32_t now) {
    if (headWaitedMs < kTurnMs) return kRefused;
    auto last = m_lastTurnMs.find(torrent);
    if (last != m_lastTurnMs.end() && Since(now, last->second) < kTurnMs) return kRefused;
    // Sound places kept past their window: the one held longest has had the most of its
    // share. Nobody is cut; it waits its turn again at the line's end.
    int32_t chosen = -1;
    uint32_t longest = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const uint32_t held = Since(now, peers[i].joinedMs);
        if (held < kKeepSoundMs || Judge(peers[i], now) != Verdict::kSound) continue;
        if (chosen < 0 || held > longest) {
            chosen = static_cast<int32_t>(i);
            longest = held;
        }
    }
    if (chosen < 0) return kRefused;
    try {
        // Torrents that turned nothing lately are forgotten: the map holds those turning.
        for (auto it = m_lastTurnMs.begin(); it != m_lastTurnMs.end();) {
            it = Since(now, it->second) >= kTurnMs ? m_lastTurnMs.erase(it) : std::next(it);
        }
        m_lastTurnMs[torrent] = now;
    } catch (const std::bad_alloc&) {
        return kRefused;  // unbounded without the count: no turn
    }
    return chosen;
}

bool PeerAdmission::CutTooSoon(const void* torrent, uint32_t now) {
    std::lock_guard<std::mutex> lock(m_waitLock);
    auto last = m_lastCutMs.find(torrent);
    return last != m_lastCutMs.end() && Since(now, last->second) < kCutEveryMs;
}

int32_t PeerAdmission::ChooseShed(const void* torrent, const std::vector<Joined>& peers, uint32_t now) {
    // Only while the judged alone pass the cap: the places past it held by peers not judged
    // yet are theirs until they are.
    const auto judged = std::count_if(peers.begin(), peers.end(),
                                      [&](const Joined& peer) { return Judge(peer, now) != Verdict::kUnjudged; });
    if (judged <= m_limits.maxConnectionsPerTorrent) return kRefused;
    return LeastUseful(peers, now, CutTooSoon(torrent, now));
}

int32_t PeerAdmission::WithAdmitted(const void* torrent, int32_t joined) const {
    int32_t all = joined;
    for (const auto& [admitted, place] : m_admitted) all += place.torrent == torrent ? 1 : 0;
    return all;
}

bool PeerAdmission::RoomPastTheCap(const void* torrent, int32_t joined) const {
    // The newcomer asking is among the admitted.
    return WithAdmitted(torrent, joined) <= m_limits.maxConnectionsPerTorrent + m_limits.maxNewcomersPastTheCap;
}

void PeerAdmission::TurnedOver(const void* torrent, const std::string& address, const std::vector<Joined>& peers,
                               std::size_t at, uint32_t now) {
    // A wait is earned by what the peer itself did with its place: it held more than it
    // used, or nothing. Never by a close decided before it could show anything, nor for a
    // sound reader, nor by its neighbours.
    if (at >= peers.size()) return;
    const Verdict verdict = Judge(peers[at], now);
    std::lock_guard<std::mutex> lock(m_waitLock);
    try {
        for (auto it = m_lastCutMs.begin(); it != m_lastCutMs.end();) {
            it = Since(now, it->second) >= kCutEveryMs ? m_lastCutMs.erase(it) : std::next(it);
        }
        // An idle peer was given nothing: its cut spends nothing of the bound.
        if (verdict != Verdict::kIdle) m_lastCutMs[torrent] = now;
        if (verdict == Verdict::kHolds || verdict == Verdict::kIdle) {
            Wait(torrent, address, now + m_limits.turnoverWaitMs, now);
        }
    } catch (const std::bad_alloc&) {
        // Without room to remember it nobody waits: a place, not memory.
    }
}

void PeerAdmission::Wait(const void* torrent, const std::string& address, uint32_t until, uint32_t now) {
    auto key = std::make_pair(torrent, address);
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

bool PeerAdmission::Waiting(const void* torrent, const std::string& address, uint32_t now) {
    auto it = m_waitUntil.find(std::make_pair(torrent, address));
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
