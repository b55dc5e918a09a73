// Who may hold a place on the peer wire, and for how long: accepted connections before
// their handshake (half-open), the places per address and per torrent that accepted
// handshakes take, and which joined peer a full torrent turns over. The network asks and
// does the closing; the rules and their numbers (PeerNetworkLimits) are here, and why:
// docs/p2p-peerwire.md ("Caps").
//
// Keys are the network's sessions, compared and handed back, never followed. Times are the
// engine clock's milliseconds (wrapping).
//
// A neighbourhood is the same /24 for IPv4 and /64 for IPv6: where one host holds many
// addresses, its addresses together are bounded too.
//
// Threads: the half-open records have a re-entrant lock of their own, held while a close
// callback runs, so a record cannot be closed twice nor its session freed meanwhile (a
// close may end the connection on the calling thread, which then leaves its record). The
// places are kept under the network's registry lock, which every caller of the place
// group holds: counting the joined and taking a place are one step. The waits after a
// turnover have a leaf lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

struct PeerNetworkLimits;
class Random;

class PeerAdmission {
public:
    // The limits are the network's and outlive this, as does random (which record gives way
    // past the bound of all: drawn, so a flood cannot time its evictions).
    PeerAdmission(const PeerNetworkLimits& limits, Random& random);
    PeerAdmission(const PeerAdmission&) = delete;
    PeerAdmission& operator=(const PeerAdmission&) = delete;

    // Closes a session that gives up its half-open place; its record is gone already.
    using CloseFn = std::function<void(void* key)>;

    // An accepted connection from address waits for its handshake: listed, and whatever
    // the caps say goes (perhaps this one) is handed to close. False when key itself went.
    // Beyond the bound of its address, of its neighbourhood or of all, one that has waited
    // halfOpenGraceMs (its address's, its neighbourhood's, or any) gives way, drawn at
    // random among those. When none has, a younger one gives way only when its source came
    // at least twice as often as the new one's over the last one to two graces (its
    // address, when the two are neighbours, else its neighbourhood); else the new one goes.
    // The bound of all is sized for a flood's rate (docs/p2p-peerwire.md), so every
    // connection has its round trip before it can give way.
    bool OpenHalf(void* key, const std::string& address, uint32_t now, const CloseFn& close);
    // The handshake arrived or the connection ended: true when key was still listed (false:
    // it was closed from here, and must not join).
    bool LeaveHalf(void* key);
    // Hands to close every connection that has waited handshakeTimeoutMs for its handshake.
    void ExpireHalf(uint32_t now, const CloseFn& close);
    std::size_t HalfOpenCount();
    // The bound of all before the handshake, when the descriptors the process may open
    // leave less room than maxHalfOpen: at least kMinHalfOpen.
    void LimitHalfOpen(int32_t room);
    int32_t MaxHalfOpen() const { return m_maxHalfOpen; }
    static constexpr int32_t kMinHalfOpen = 32;

    // Places, under the network's registry lock. joined and joinedHere count the torrent's
    // joined sessions not being closed, in all and from address.
    enum class Place {
        kTaken,    // the session holds a place until it joins or LeavePlace
        kRefused,  // past the address's cap, it or its neighbourhood waits (TurnedOver), or out of memory
        kFull,     // the torrent is full: the session holds a place all the same, for the
                   // room it makes (the one who turns a peer over takes its place); when it
                   // cannot make room, LeavePlace
    };
    Place TakePlace(const void* torrent, const std::string& address, const void* session, int32_t joined,
                    int32_t joinedHere, uint32_t now);
    // The session joined (its place is now counted with the joined) or failed.
    void LeavePlace(const void* session);

    // Turnover. A joined peer as the network sees it: when it joined, the block bytes it
    // gave or took lately, and the span those cover (since it joined, at most the last one
    // to two windows of replaceAfterMs).
    struct Joined {
        uint32_t joinedMs;
        uint64_t movedLately;
        uint32_t spanMs;
        // How long after it joined it first said it was interested (its answer to our
        // handshake and bitfield: a round trip of its own), 0 when it has not.
        uint32_t answerMs = 0;
    };
    // How long a joined peer is in its first round trips (FirstRoundTrips): until its
    // first block can be on its way, halfOpenGraceMs (what a peer that has not answered
    // yet has) and kFirstRoundTrips of its own (answerMs), at most kMaxFirstRoundTripsMs.
    // Its own: a far peer's first block comes a few of its round trips and both sides'
    // work after it joined, and one that answers late to look far holds a place past the
    // cap no longer than the bound.
    uint32_t FirstRoundTrips(uint32_t answerMs) const;
    static constexpr uint32_t kFirstRoundTrips = 3;
    static constexpr uint32_t kMaxFirstRoundTripsMs = 3000;
    // The rate of a fair share among a torrent's joined peers: what they moved on average
    // per peer and second (each over its span, a round trip at least), at most
    // shareBytesPerSecond. So a seeder that gives little (an upload cap, a quiet swarm)
    // asks little of each, and a busy one no more than a steady reader moves.
    uint64_t ShareRate(const std::vector<Joined>& peers) const;
    // Whether a peer moved no more than its fair share for its time: one block, and rate
    // (ShareRate) over its span.
    bool BelowShare(const Joined& peer, uint64_t rate) const;
    // Which of a full torrent's joined peers a newcomer turns over, or kRefused, or
    // kPastTheCap: one below its share, at once: of those past their first round trips
    // (FirstRoundTrips) the one furthest below (the longest joined among equals); when only
    // peers in their first round trips are below it, a place past the cap while there is room
    // (roomPastTheCap: PeerNetworkLimits::maxNewcomersPastTheCap), else the longest joined
    // of those; when every one moves its share, the least useful (LessUseful) once it has
    // been joined replaceAfterMs.
    static constexpr int32_t kRefused = -1;
    static constexpr int32_t kPastTheCap = -2;
    int32_t ChooseTurnover(const std::vector<Joined>& peers, uint64_t rate, uint32_t now,
                           bool roomPastTheCap = false) const;
    // Under the registry lock: whether a torrent with joined peers (and the places admitted
    // and not joined yet) has a place past its cap for a newcomer.
    bool RoomPastTheCap(const void* torrent, int32_t joined) const;
    // Which peer a torrent past its cap closes with no newcomer asking, or kRefused: one
    // past its first round trip below its share, the one furthest below first. So the
    // places past the cap are given back once their round trip is over, and hold no knocker.
    int32_t ChooseShed(const std::vector<Joined>& peers, uint64_t rate, uint32_t now) const;
    // a, b are joined peers with the block bytes they moved lately and when they joined;
    // true when a is the less useful (fewer bytes, then the longer joined).
    static bool LessUseful(uint64_t movedA, uint32_t joinedA, uint64_t movedB, uint32_t joinedB, uint32_t now);
    // A peer from address was turned over for a newcomer in torrent. Below its share (at
    // the rate it was judged by), its
    // address waits idleTurnoverWaitMs for a place there; having moved nothing, it counts
    // against its neighbourhood, which waits as long once kIdleNeighbours of its addresses
    // were turned over so within that time.
    void TurnedOver(const void* torrent, const std::string& address, const Joined& peer, uint64_t rate,
                    uint32_t now);

    // The neighbourhood of an address in text: its /24 (IPv4) or /64 (IPv6); the address
    // itself when it reads as neither.
    static std::string Neighbourhood(const std::string& address);
    // Addresses and neighbourhoods waiting, and neighbourhoods with idle turnovers counted,
    // at most (each): beyond, those whose wait ends first are forgotten (each took a joined
    // peer's place to earn).
    static constexpr std::size_t kMaxWaiting = 4096;
    // Distinct addresses of one neighbourhood turned over idle before it waits: one
    // knocker's address brings no wait on its neighbours.
    static constexpr std::size_t kIdleNeighbours = 3;
    // Sources (addresses and neighbourhoods) whose accepted connections are counted per
    // grace, at most: beyond, a new source is not counted, which spares its connections
    // (they never came often) and lets them push none out.
    static constexpr std::size_t kMaxCountedSources = 4096;

    // How long before now a time was stamped; one stamped after now (read by another thread
    // meanwhile) is no time before it.
    static uint32_t Since(uint32_t now, uint32_t stampMs) {
        const auto since = static_cast<int32_t>(now - stampMs);
        return since > 0 ? static_cast<uint32_t>(since) : 0;
    }

private:
    // Of the peers below their share, those past their first round trip (*settled) the
    // one furthest below first, the longest joined among equals; else the longest joined
    // of those in their first round trip; -1 when none is below.
    int32_t FurthestBelowShare(const std::vector<Joined>& peers, uint64_t rate, uint32_t now, bool* settled) const;
    struct HalfOpen {
        void* key;
        std::string address;
        std::string neighbourhood;
        uint32_t acceptedMs;
    };
    using Match = std::function<bool(const HalfOpen&)>;
    // Under m_halfOpenLock: one of the records that match and have had their grace, drawn
    // at random.
    std::deque<HalfOpen>::iterator DrawnPastGrace(uint32_t now, const Match& match);
    // Under m_halfOpenLock: of the records that match, the oldest whose source came at
    // least twice as often as the newcomer's.
    std::deque<HalfOpen>::iterator FromFasterSource(const HalfOpen& newcomer, const Match& match);
    // Under m_halfOpenLock: counts an accepted connection from its address and neighbourhood.
    void CountArrival(const HalfOpen& open);
    // Accepted connections from source, of a kind (kAddress, kNeighbourhood), over the
    // last one to two graces.
    static constexpr int kAddress = 0;
    static constexpr int kNeighbourhood = 1;
    uint32_t Arrivals(int kind, const std::string& source) const;
    // Under m_waitLock: whether the source ("a" address, "n" neighbourhood) waits for a
    // place in torrent; makes one wait until then.
    bool Waiting(const void* torrent, const std::string& source, uint32_t now);
    void Wait(const void* torrent, std::string source, uint32_t until, uint32_t now);
    struct Admitted {
        const void* torrent;
        std::string address;
    };

    const PeerNetworkLimits& m_limits;
    Random& m_random;
    int32_t m_maxHalfOpen;
    std::recursive_mutex m_halfOpenLock;
    std::deque<HalfOpen> m_halfOpen;  // oldest first
    // Accepted connections per source, by kind (kAddress, kNeighbourhood), in this grace
    // and the one before; at most kMaxCountedSources of both kinds a grace.
    std::unordered_map<std::string, uint32_t> m_arrivals[2][2];
    // The most any one source of either kind came in this grace and in the one before.
    uint32_t m_mostArrivals[2] = {0, 0};
    uint32_t m_arrivalsSinceMs = 0;
    bool m_counting = false;
    // Accepted handshakes admitted and not joined yet (answered, their entry being made),
    // counted with the joined against the caps.
    std::map<const void*, Admitted> m_admitted;
    // When each (torrent, source) may take a place again, and per (torrent, neighbourhood)
    // the addresses turned over idle lately (at most kIdleNeighbours, with when).
    std::mutex m_waitLock;
    std::map<std::pair<const void*, std::string>, uint32_t> m_waitUntil;
    std::map<std::pair<const void*, std::string>, std::vector<std::pair<std::string, uint32_t>>> m_idle;
};

}  // namespace qv
