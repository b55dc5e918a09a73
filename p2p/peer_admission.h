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
// addresses, its addresses together are bounded before the handshake; nothing after it is
// keyed on a neighbourhood (an honest client shares its /24 with whoever knocks beside it).
//
// The rules and their numbers (the settings are PeerNetworkLimits'; the figures behind
// them: docs/p2p-peerwire.md, "Caps"):
// - Before the handshake, 1,024 records in all (maxHalfOpen: a flood of 800 a second
//   leaves each its round trip, 1.28 s), 4 per address and 16 per neighbourhood (one host
//   holds a few); one past its grace of 1 s (halfOpenGraceMs: a round trip across a real
//   network, with room for a loaded machine) gives way, drawn; within it, past the bound of
//   all the oldest (a faster flood slows an honest handshake, never shuts it out), past a
//   neighbourhood's a neighbour whose address came twice as often; 10 s to the handshake.
// - Places: 100 joined a torrent, 8 from one address (a household's programs), 16 past the
//   cap while some peers are in their first round trips (maxNewcomersPastTheCap: nobody is
//   judged before it could move a block, nor closed for those who have not).
// - First round trips: 1 s, and three of a peer's own once it answers, at most 3 s
//   (FirstRoundTrips: a far client's first block is a few of its round trips away).
// - Turnover: the judged peer that moved the fewest block bytes a second over the last one
//   to two windows of 10 s (rateWindowMs), drawn among equals: what it did for its time,
//   never when it came, which an attacker chooses.
// - Waits: 60 s (turnoverWaitMs) on the address of a judged peer turned over, chosen over
//   another judged peer, so a churn from a set of addresses dies out; none for a peer
//   closed before it was judged, nor for the only judged peer among newcomers (a crowd
//   arriving at once turned over the one reader and locked it out, whatever it moved), none
//   on a neighbourhood; at most 4,096 addresses remembered (kMaxWaiting).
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
    // random among those. When none has: past the bound of all, the one that has waited
    // longest (a flood faster than the room slows an honest handshake, never shuts it
    // out); past its neighbourhood's, a younger neighbour gives way only when its address
    // came at least twice as often as the new one's over the last one to two graces; else
    // the new one goes. The bound of all is sized for a flood's rate
    // (docs/p2p-peerwire.md), so up to it every connection has its round trip before it
    // can give way.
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
        kRefused,  // past the address's cap, the address waits (TurnedOver), or out of memory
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
    // to two windows of rateWindowMs).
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
    // work after it joined, and one that answers late to look far is unjudged no longer
    // than the bound. A place is turned over at most once in its newcomer's first round
    // trips: nobody in them is judged.
    uint32_t FirstRoundTrips(uint32_t answerMs) const;
    static constexpr uint32_t kFirstRoundTrips = 3;
    static constexpr uint32_t kMaxFirstRoundTripsMs = 3000;
    // Whether a peer is past its first round trips: judged on what it moved.
    bool Judged(const Joined& peer, uint32_t now) const;
    // What a peer moved per second for its time: its bytes (its first round trips' too)
    // over the part of its span past its first round trips, at least halfOpenGraceMs (a
    // peer just judged is measured over a second of its own, not a moment).
    uint64_t PerSecond(const Joined& peer, uint32_t now) const;
    // Which of a full torrent's joined peers a newcomer turns over, or kPastTheCap, or
    // kRefused: while some are in their first round trips, a place past the cap when there
    // is room (roomPastTheCap: PeerNetworkLimits::maxNewcomersPastTheCap); else of those
    // judged, the one that moved the least per second (PerSecond), drawn at random among
    // equals, whatever the others move; when none is judged, the one of all that moved the
    // least so far, drawn among equals.
    static constexpr int32_t kRefused = -1;
    static constexpr int32_t kPastTheCap = -2;
    int32_t ChooseTurnover(const std::vector<Joined>& peers, uint32_t now, bool roomPastTheCap = false);
    // Under the registry lock: whether a torrent with joined peers (and the places admitted
    // and not joined yet) has a place past its cap for a newcomer.
    bool RoomPastTheCap(const void* torrent, int32_t joined) const;
    // Which peer a torrent past its cap closes with no newcomer asking, or kRefused: while
    // its judged peers alone are more than its cap, the judged one that moved the least per
    // second, drawn among equals. So the places past the cap are given back once their
    // newcomers' first round trips are over, and nobody goes for those still in them.
    int32_t ChooseShed(const std::vector<Joined>& peers, uint32_t now);
    // peers[at], from address, was turned over (or shed) in torrent; peers are those it was
    // chosen from. Its address alone waits turnoverWaitMs for a place there when it was
    // judged on what it moved: past its first round trips, and chosen over another judged
    // peer, who stays (coming back, it would take a place from one that moved at least as
    // much). Closed before it could be judged, or the only judged peer among newcomers (a
    // crowd arriving at once beside one reader, however much that reader moves), nobody
    // waits.
    void TurnedOver(const void* torrent, const std::string& address, const std::vector<Joined>& peers,
                    std::size_t at, uint32_t now);

    // The neighbourhood of an address in text: its /24 (IPv4) or /64 (IPv6); the address
    // itself when it reads as neither.
    static std::string Neighbourhood(const std::string& address);
    // Addresses waiting, at most: beyond, those whose wait ends first are forgotten (each
    // took a judged peer's place to earn).
    static constexpr std::size_t kMaxWaiting = 4096;
    // Addresses whose accepted connections are counted per grace, at most: beyond, a new
    // one is not counted, which spares its connections (they never came often) and lets
    // them push none out.
    static constexpr std::size_t kMaxCountedSources = 4096;

    // How long before now a time was stamped; one stamped after now (read by another thread
    // meanwhile) is no time before it.
    static uint32_t Since(uint32_t now, uint32_t stampMs) {
        const auto since = static_cast<int32_t>(now - stampMs);
        return since > 0 ? static_cast<uint32_t>(since) : 0;
    }

private:
    // Of the peers (the judged only, when judgedOnly), the one that moved the least per
    // second, drawn among equals; -1 when there is none.
    int32_t LeastPerSecond(const std::vector<Joined>& peers, uint32_t now, bool judgedOnly);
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
    // Under m_halfOpenLock: of the newcomer's neighbours, the oldest whose address came at
    // least twice as often as the newcomer's.
    std::deque<HalfOpen>::iterator FromFasterNeighbour(const HalfOpen& newcomer);
    // Under m_halfOpenLock: counts an accepted connection from its address.
    void CountArrival(const HalfOpen& open);
    // Accepted connections from address over the last one to two graces.
    uint32_t Arrivals(const std::string& address) const;
    // Under m_waitLock: whether address waits for a place in torrent; makes one wait until
    // then.
    bool Waiting(const void* torrent, const std::string& address, uint32_t now);
    void Wait(const void* torrent, const std::string& address, uint32_t until, uint32_t now);
    struct Admitted {
        const void* torrent;
        std::string address;
    };

    const PeerNetworkLimits& m_limits;
    Random& m_random;
    int32_t m_maxHalfOpen;
    std::recursive_mutex m_halfOpenLock;
    std::deque<HalfOpen> m_halfOpen;  // oldest first
    // Accepted connections per address in this grace and the one before; at most
    // kMaxCountedSources a grace.
    std::unordered_map<std::string, uint32_t> m_arrivals[2];
    // The most any one address came in this grace and in the one before.
    uint32_t m_mostArrivals[2] = {0, 0};
    uint32_t m_arrivalsSinceMs = 0;
    bool m_counting = false;
    // Accepted handshakes admitted and not joined yet (answered, their entry being made),
    // counted with the joined against the caps.
    std::map<const void*, Admitted> m_admitted;
    // When each (torrent, address) may take a place again.
    std::mutex m_waitLock;
    std::map<std::pair<const void*, std::string>, uint32_t> m_waitUntil;
};

}  // namespace qv
