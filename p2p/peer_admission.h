// Who may hold a place on the peer wire, and for how long: accepted connections before
// their handshake (half-open), the places per address and per torrent that accepted
// handshakes take, how a placed peer is judged, which one a full torrent cuts and how
// often, and when a newcomer waits its turn. The network asks and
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
//   cap while some peers are not judged yet (maxNewcomersPastTheCap).
// - A peer is judged on what it did with what it was given, never on what our queue or
//   its kernel did: past its first round trips and kEvidenceMs more (a few seconds in
//   which a receive buffer filled once cannot pass for reading), at each of the engine's
//   looks (one a tick) whether a request of its waited behind more bytes it had not read
//   than it reads in a second, or waited for its turn (the allowance goes round) while
//   its socket took more, and when it last asked for a block or gave one. It holds what
//   it does not read when it did so at half the looks or more; it is idle when it asked
//   and gave nothing for kIdleMs; it is sound when it wanted more than it was given at
//   half the looks or more: it reads what it is sent and asks for more; else it was
//   served all it asked for, and is judged on what it read (a reader that keeps its
//   blocks in its receive buffer and asks a few at a time looks so to us: what the
//   system acknowledged is all we see of its reading).
// - The one cut is a judged peer that is idle, holds what it does not read, or was served
//   all it asked, with that evidence; of those the idle first, then the one that read the
//   fewest bytes a second, then the most held looks, then the place taken first: nothing
//   drawn, and what it did for its place, never when it came. A sound peer is never cut
//   for a newcomer, nor one that reads at least twice the middle judged rate whatever it
//   holds (a client that limits its own rate).
// - Turnover is bounded in rate: a place can be cut at most once in its peer's first round
//   trips and kEvidenceMs, and a torrent cuts at most one place in kCutEveryMs that was
//   given something (an idle peer, given nothing, goes whenever it is found so), so a
//   churn of fresh addresses cannot cut places faster than their peers can show what they
//   do, nor spend the upload allowance on what each newcomer is given before it is judged.
//   Before, idle knockers 30 a second filled the line behind one cut in 250 ms, and
//   aria2c 250 ms away got nothing in 90 s.
// - A newcomer meeting a full torrent with nobody to cut and no room past the cap waits
//   its turn in a line (PeerNetworkLimits::maxWaitingForPlace, the handshake answered and
//   choked), first come first placed: a place freed, cut on evidence or past the cap goes
//   to the line's head. When every place is held by sound peers, the place held longest
//   past its window (kKeepSoundMs) goes back to the line's end, at most once in
//   kTurnMs a torrent, for a head that has waited kTurnMs: nobody is cut, each newcomer
//   has its turn within the line's length of turns, and a download shorter than the
//   window keeps its place.
// - Waits: 60 s (turnoverWaitMs) on the address of a peer cut on evidence (it held more
//   than it used, or idled); none for a sound peer, for one not judged, for one sent to
//   the line, nor on a neighbourhood; at most 4,096 addresses remembered (kMaxWaiting).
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

    // Turnover. A placed peer as the network sees it: when it took its place (joined, or
    // left the line), the block bytes it gave or read of what it was sent (acknowledged)
    // lately, and the span those cover (since it took its place, at most the last one to
    // two windows of rateWindowMs).
    struct Joined {
        uint32_t joinedMs;
        uint64_t movedLately;
        uint32_t spanMs;
        // How long after it joined it first said it was interested (its answer to our
        // handshake and bitfield: a round trip of its own), 0 when it has not.
        uint32_t answerMs = 0;
        // The engine's looks at it over the span, and those at which a request of its
        // waited behind more bytes it had not read than it reads in a second.
        uint32_t looks = 0;
        uint32_t heldLooks = 0;
        // Those at which requests of its waited for their turn, its socket taking more: it
        // wanted more than it was given.
        uint32_t wantLooks = 0;
        // How long since it last asked for a block or gave one (since it took its place
        // when it never did).
        uint32_t idleMs = 0;
    };
    // How long a peer is in its first round trips (FirstRoundTrips): until its first block
    // can be on its way, halfOpenGraceMs (what a peer that has not answered yet has) and
    // kFirstRoundTrips of its own (answerMs), at most kMaxFirstRoundTripsMs. Its own: a far
    // peer's first block comes a few of its round trips and both sides' work after it
    // joined, and one that answers late to look far is unjudged no longer than the bound.
    uint32_t FirstRoundTrips(uint32_t answerMs) const;
    static constexpr uint32_t kFirstRoundTrips = 3;
    static constexpr uint32_t kMaxFirstRoundTripsMs = 3000;
    // Past its first round trips, the evidence a peer is judged on covers this much more:
    // a receive buffer filled once cannot pass for reading, nor a reader's first second
    // (its rate not measured yet) for holding.
    static constexpr uint32_t kEvidenceMs = 3000;
    // Asked for nothing and gave nothing for this long: idle.
    static constexpr uint32_t kIdleMs = 3000;
    // A sound place is kept at least this long before it may go back to the line.
    static constexpr uint32_t kKeepSoundMs = 20000;
    // A torrent sends a sound place back to the line at most once in this long, and only
    // for a head of the line that has waited as long.
    static constexpr uint32_t kTurnMs = 1000;
    enum class Verdict {
        kUnjudged,  // in its first round trips and kEvidenceMs
        kSound,     // reads what it is sent and asks for more than it is given
        kServed,    // is given all it asks for: judged on what it reads
        kHolds,     // holds requests it does not read
        kIdle,      // asks for nothing
    };
    Verdict Judge(const Joined& peer, uint32_t now) const;
    // What a peer read or gave per second for its time: its bytes over its span, at least
    // halfOpenGraceMs.
    uint64_t PerSecond(const Joined& peer, uint32_t now) const;
    // Which placed peer a place is cut from, for a newcomer (or the line's head) meeting a
    // full torrent: kPastTheCap while some are not judged and there is room past the cap
    // (roomPastTheCap: PeerNetworkLimits::maxNewcomersPastTheCap); else the least useful
    // of those cut on evidence (the rule above), or kRefused when none is: the newcomer
    // waits in the line.
    static constexpr int32_t kRefused = -1;
    static constexpr int32_t kPastTheCap = -2;
    // At most one cut of a peer given something in kCutEveryMs a torrent (TurnedOver
    // counts them; an idle peer's cut is free): what a churn's newcomers are given before
    // they can be judged costs the others no more than that.
    int32_t ChooseTurnover(const void* torrent, const std::vector<Joined>& peers, uint32_t now,
                           bool roomPastTheCap = false);
    static constexpr uint32_t kCutEveryMs = 250;
    // With nobody to cut, which sound place goes back to the line for a head that has
    // waited headWaitedMs: the one held longest past kKeepSoundMs, at most once in kTurnMs
    // a torrent; kRefused when none. Counts the turn when it chooses one.
    int32_t ChooseTurn(const void* torrent, const std::vector<Joined>& peers, uint32_t headWaitedMs, uint32_t now);
    // Under the registry lock: whether a torrent with joined peers (and the places admitted
    // and not joined yet) has a place past its cap for a newcomer.
    bool RoomPastTheCap(const void* torrent, int32_t joined) const;
    // Under the registry lock: the joined with the places admitted and not joined yet.
    int32_t WithAdmitted(const void* torrent, int32_t joined) const;
    // Which peer a torrent past its cap closes with no newcomer asking, or kRefused: while
    // its judged peers alone are more than its cap, the least useful of those cut on
    // evidence, within the rate of cuts. So the places past the cap go back once their
    // newcomers are judged and found holding, idle or slow, and nobody sound goes for it.
    int32_t ChooseShed(const void* torrent, const std::vector<Joined>& peers, uint32_t now);
    // peers[at], from address, was cut (or shed) in torrent. Its address alone waits
    // turnoverWaitMs for a place there when it was cut on evidence (holding or idle);
    // nobody waits for a peer not judged or sound.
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
    // Whether torrent cut a place less than kCutEveryMs ago.
    bool CutTooSoon(const void* torrent, uint32_t now);
    // Of the peers cut on evidence (only the idle, with idleOnly), the least useful (the
    // rule above); -1 when none.
    int32_t LeastUseful(const std::vector<Joined>& peers, uint32_t now, bool idleOnly) const;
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
    // When each torrent last sent a sound place back to the line (the engine thread's).
    std::map<const void*, uint32_t> m_lastTurnMs;
    // When each torrent last cut a place (under m_waitLock); torrents that cut nothing for
    // kCutEveryMs are forgotten.
    std::map<const void*, uint32_t> m_lastCutMs;
};

}  // namespace qv
