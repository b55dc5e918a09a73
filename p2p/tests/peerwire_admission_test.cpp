// The admission's rules on their own, on a clock the test moves and a seeded draw:
// connections before their handshake (bounds per address, per neighbourhood and in all,
// which one goes, the grace of a handshake's round trip at a flood's rate and the room
// past it), how a placed peer is judged, which one a full torrent cuts and how often, when a
// sound place takes turns with the line, and who waits after a cut. The same rules on real
// sockets: Attacks/AttackWire.* (peerwire_hostile_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "p2p/peer_admission.h"
#include "p2p/peer_network.h"
#include "platform/clock.h"

namespace {

using qv::PeerAdmission;

// Keys are compared, never followed: the n-th connection is key n.
void* Key(int n) { return reinterpret_cast<void*>(static_cast<uintptr_t>(n)); }

struct Opening {
    std::string address;
    uint32_t atMs;
};

struct HalfOpenCase {
    const char* name;
    std::vector<Opening> openings;  // connection n (from 1) is openings[n - 1]
    std::set<int> mayClose;         // the connections any closed are drawn from
    size_t closedCount;             // how many were closed by the time all were opened
};

const qv::PeerNetworkLimits kLimits;
const uint32_t kGrace = kLimits.halfOpenGraceMs;

// n connections from address at atMs.
std::vector<Opening> Burst(const std::string& address, int n, uint32_t atMs) {
    return std::vector<Opening>(static_cast<size_t>(n), Opening{address, atMs});
}

// The k-th of many neighbourhoods of group (k < 65,536): 1<group>.<k / 256>.<k % 256>.1.
std::string Apart(int group, int k) {
    return std::to_string(10 + group) + "." + std::to_string(k / 256) + "." + std::to_string(k % 256) + ".1";
}

// One connection each from n addresses at atMs: each its own neighbourhood when apart,
// else 10.0.<group>.<k> (neighbours).
std::vector<Opening> Spread(int group, int n, uint32_t atMs, bool apart) {
    std::vector<Opening> out;
    for (int k = 1; k <= n; ++k) {
        out.push_back({apart ? Apart(group, k) : "10.0." + std::to_string(group) + "." + std::to_string(k), atMs});
    }
    return out;
}

std::vector<Opening> Join(const std::vector<std::vector<Opening>>& parts) {
    std::vector<Opening> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::set<int> Range(int first, int last) {
    std::set<int> out;
    for (int n = first; n <= last; ++n) out.insert(n);
    return out;
}

std::vector<HalfOpenCase> HalfOpenCases() {
    const int perAddress = kLimits.maxHalfOpenPerAddress;
    const int perNeighbourhood = kLimits.maxHalfOpenPerNeighbourhood;
    const int all = kLimits.maxHalfOpen;
    return {
        // Within a handshake's round trip nobody is pushed out: the address's newest wait.
        {"OneAddressHoldsAFew", Burst("10.0.0.9", perAddress + 3, 0), Range(perAddress + 1, perAddress + 3), 3},
        // Past its grace, one of the address's own makes room for its newest.
        {"PastTheGraceOneOfTheAddresssGoes", Join({Burst("10.0.0.9", perAddress, 0), Burst("10.0.0.9", 1, kGrace)}),
         Range(1, perAddress), 1},
        // Neighbours (one host's many addresses) together hold a few more, no more.
        {"OneNeighbourhoodHoldsAFewMore", Spread(1, perNeighbourhood + 4, 0, false),
         Range(perNeighbourhood + 1, perNeighbourhood + 4), 4},
        {"PastTheGraceTheNeighbourhoodsOwnGo",
         Join({Spread(2, perNeighbourhood, 0, false), Burst("10.0.2.200", 4, kGrace)}), Range(1, perNeighbourhood), 4},
        // Full: one that had its grace gives way, never a younger one.
        {"FullTakesOneThatHadItsGrace",
         Join({Spread(3, 8, 0, true), Spread(4, all - 8, kGrace / 2, true), Spread(5, 4, kGrace + 1, true)}),
         Range(1, 8), 4},
        // Full of connections still within their grace (a flood past the room's rate): the
        // one that waited longest goes, never the newcomer. Before, the newcomer went, and
        // an honest one was given a place about one attempt in five at 5,000 a second.
        {"FullOfYoungConnectionsTheOldestGoes",
         Join({Spread(6, 8, 0, true), Spread(7, all - 8, kGrace / 2, true), Burst("10.99.0.1", 3, kGrace - 1)}),
         Range(1, 3), 3},
    };
}

TEST(PeerAdmission, HalfOpenBoundsAndWhichGoes) {
    for (const HalfOpenCase& c : HalfOpenCases()) {
        qv::SeededRandom random(1);
        PeerAdmission admission(kLimits, random);
        std::set<int> closed;
        auto close = [&](void* key) { closed.insert(static_cast<int>(reinterpret_cast<uintptr_t>(key))); };
        for (size_t i = 0; i < c.openings.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            const bool kept = admission.OpenHalf(Key(n), c.openings[i].address, c.openings[i].atMs, close);
            EXPECT_EQ(kept, closed.count(n) == 0) << c.name << ": connection " << n;
            EXPECT_LE(admission.HalfOpenCount(), static_cast<size_t>(kLimits.maxHalfOpen)) << c.name;
        }
        EXPECT_EQ(closed.size(), c.closedCount) << c.name;
        for (int n : closed) EXPECT_EQ(c.mayClose.count(n), 1u) << c.name << ": connection " << n << " closed";
        // Each closed one left its record already; each kept one is still listed.
        for (size_t i = 0; i < c.openings.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            EXPECT_EQ(admission.LeaveHalf(Key(n)), closed.count(n) == 0) << c.name << ": connection " << n;
        }
        EXPECT_EQ(admission.HalfOpenCount(), 0u) << c.name;
    }
}

// Floods at a rate, each connection from a neighbourhood of its own (so none comes more
// often than an honest peer), one byte of a handshake and then nothing: what each was
// left before it gave way. At 800 a second every one has at least its grace (before, the
// 33rd on was closed at once, and an honest connection with them), and those that give way
// are drawn from all that had their grace, not taken in the order they came, so a flood
// cannot tell when an honest one goes. At 5,000 a second, past the room's rate, the
// newcomer is never the one closed and each has the room over the rate (about 200 ms)
// before it goes, the oldest first: a handshake sent as it connects arrives in time.
TEST(PeerAdmission, FloodOfRareSourcesLeavesEachConnectionItsTime) {
    struct Rate {
        int perSecond;
        uint32_t leastLivedMs;  // what each closed to make room had at least
        bool drawn;             // those past their grace drawn, not the oldest first
    };
    const int all = kLimits.maxHalfOpen;
    for (const Rate rate : {Rate{800, kGrace, true}, Rate{5000, static_cast<uint32_t>(all * 1000 / 5000), false}}) {
        qv::SeededRandom random(7);
        PeerAdmission admission(kLimits, random);
        std::vector<uint32_t> openedAt;
        std::vector<uint32_t> lived;  // of each closed to make room
        size_t notOldest = 0;
        size_t newcomersClosed = 0;
        std::set<int> open;
        auto close = [&](void* key) {
            const int n = static_cast<int>(reinterpret_cast<uintptr_t>(key));
            const uint32_t age = openedAt.back() - openedAt[static_cast<size_t>(n)];
            if (n + 1 == static_cast<int>(openedAt.size())) {
                ++newcomersClosed;
            } else {
                lived.push_back(age);
                if (n != *open.begin()) ++notOldest;
            }
            open.erase(n);
        };
        // Three seconds: at 800 a second the places fill in 1.28 s and have all given way
        // once more by the end.
        const int count = rate.perSecond * 3;
        openedAt.push_back(0);  // no key 0: a null key is nobody's
        for (int n = 1; n <= count; ++n) {
            const auto now = static_cast<uint32_t>(static_cast<int64_t>(n) * 1000 / rate.perSecond);
            openedAt.push_back(now);
            open.insert(n);
            admission.OpenHalf(Key(n), Apart(1, n % 16384), now, close);
            ASSERT_LE(admission.HalfOpenCount(), static_cast<size_t>(kLimits.maxHalfOpen)) << rate.perSecond;
            admission.ExpireHalf(now, close);
        }
        ASSERT_FALSE(lived.empty());
        EXPECT_EQ(newcomersClosed, 0u) << rate.perSecond << " a second";
        const uint32_t shortest = *std::min_element(lived.begin(), lived.end());
        EXPECT_GE(shortest, rate.leastLivedMs) << rate.perSecond << " a second: one closed after " << shortest << " ms";
        if (rate.drawn) {
            EXPECT_GT(notOldest, lived.size() / 4) << rate.perSecond << " a second: given way in the order they came";
        } else {
            EXPECT_EQ(notOldest, 0u) << rate.perSecond << " a second: a younger one went before the oldest";
        }
    }
}

// A flood of a connection a millisecond beside an honest peer that knocks once a second:
// the totals stay within their bounds throughout, the honest peer gets in, and once in is
// not pushed out before its grace has passed. Before, the oldest went first, 32 ms later.
struct FloodCase {
    const char* name;
    std::string (*address)(int n);
    const char* honest;
};

const FloodCase kFloods[] = {
    {"OneAddress", [](int) { return std::string("10.0.0.99"); }, "192.168.1.5"},
    // One host's 250 addresses.
    {"OneNeighbourhood", [](int n) { return "10.7.0." + std::to_string(n % 250 + 1); }, "192.168.1.5"},
    // The honest peer's own neighbourhood: its address comes far less often than each of
    // the flood's.
    {"TheHonestPeersNeighbourhood", [](int n) { return "10.7.0." + std::to_string(n % 250 + 2); }, "10.7.0.1"},
    // Spread over 64 neighbourhoods, more than there are places: each comes far more often
    // than the honest peer's.
    {"ManyNeighbourhoods",
     [](int n) { return "10.0." + std::to_string(n % 64) + "." + std::to_string(n / 64 % 250 + 1); },
     "192.168.1.5"},
};

TEST(PeerAdmission, FloodStaysBoundedAndSparesAConnectionWithinItsGrace) {
    for (const FloodCase& c : kFloods) {
        qv::SeededRandom random(3);
        PeerAdmission admission(kLimits, random);
        std::set<void*> closed;
        auto close = [&](void* key) { closed.insert(key); };
        bool honestIn = false;
        void* honest = nullptr;
        uint32_t honestAt = 0;
        for (int n = 1; n <= 10000; ++n) {
            const auto now = static_cast<uint32_t>(n);
            admission.OpenHalf(Key(n), c.address(n), now, close);
            // The honest peer knocks until it is in (each refused knock a new connection).
            if (!honestIn && n % 1000 == 0) {
                honest = Key(1000000 + n);
                honestIn = admission.OpenHalf(honest, c.honest, now, close);
                honestAt = now;
            }
            ASSERT_LE(admission.HalfOpenCount(), static_cast<size_t>(kLimits.maxHalfOpen)) << c.name;
            if (honestIn && now - honestAt < kGrace) {
                ASSERT_EQ(closed.count(honest), 0u) << c.name << ": pushed out after " << now - honestAt << " ms";
            }
            admission.ExpireHalf(now, close);
            if (honestIn && now - honestAt >= kGrace) break;
        }
        EXPECT_TRUE(honestIn) << c.name;
    }
}

// Peers as the network sees them, on a clock that wraps within the spans: joined agoMs
// before now, reading perSecond over its span, with looks one a tick (125 ms) of which the
// given fractions held unread bytes or wanted more, idle for idleMs.
const uint32_t kNow = 4000000000u;
const uint32_t kJudgedAfter = kGrace + PeerAdmission::kEvidenceMs;

PeerAdmission::Joined Peer(uint32_t agoMs, uint64_t perSecond, double held, double want, uint32_t idleMs = 0,
                           uint32_t answerMs = 0) {
    const uint32_t span = std::min<uint32_t>(agoMs, 20000);
    PeerAdmission::Joined peer{kNow - agoMs, perSecond * span / 1000, span, answerMs};
    peer.looks = span / 125;
    peer.heldLooks = static_cast<uint32_t>(peer.looks * held);
    peer.wantLooks = static_cast<uint32_t>(peer.looks * want);
    peer.idleMs = std::min(idleMs, agoMs);
    return peer;
}
// A reader that reads what it is sent and asks for more; one that keeps blocks it was sent
// unread (32 KiB a second of a burst); one served all it asks (8 blocks in its receive
// buffer, read at 32 KiB a second); one that asks for nothing.
PeerAdmission::Joined Sound(uint32_t agoMs, uint64_t perSecond = 70000) { return Peer(agoMs, perSecond, 0, 0.9); }
PeerAdmission::Joined Holds(uint32_t agoMs, uint64_t perSecond = 32768) { return Peer(agoMs, perSecond, 0.8, 0.1); }
PeerAdmission::Joined Served(uint32_t agoMs, uint64_t perSecond = 32768) { return Peer(agoMs, perSecond, 0.1, 0.1); }
PeerAdmission::Joined Idle(uint32_t agoMs) { return Peer(agoMs, 0, 0, 0, agoMs); }

std::vector<PeerAdmission::Joined> Many(size_t n, const PeerAdmission::Joined& peer) {
    return std::vector<PeerAdmission::Joined>(n, peer);
}
std::vector<PeerAdmission::Joined> With(std::vector<PeerAdmission::Joined> peers,
                                        const std::vector<PeerAdmission::Joined>& more) {
    peers.insert(peers.end(), more.begin(), more.end());
    return peers;
}

// What a peer is judged on: what it did with what it was given over its first round trips
// and the evidence span, never what our queue or its receive buffer did.
TEST(PeerAdmission, JudgedOnWhatItDidWithWhatItWasGiven) {
    using V = PeerAdmission::Verdict;
    const struct {
        const char* name;
        PeerAdmission::Joined peer;
        V verdict;
    } cases[] = {
        // A burst its kernel buffered in its first second shows nothing yet.
        {"InItsEvidenceSpanNotJudged", Peer(kJudgedAfter - 1, 131072, 0, 0, kJudgedAfter - 1), V::kUnjudged},
        {"AFarPeersFirstRoundTripsAreItsOwn", Peer(kJudgedAfter + 100, 0, 1, 0, kJudgedAfter + 100, 500),
         V::kUnjudged},
        {"PastThemJudged", Peer(kGrace + 1500 + PeerAdmission::kEvidenceMs, 0, 1, 0, 0, 500), V::kHolds},
        {"ReadsWhatItIsSentAndAsksForMore", Sound(60000), V::kSound},
        {"HoldsWhatItDoesNotRead", Holds(60000), V::kHolds},
        {"HeldAtHalfTheLooks", Peer(60000, 65536, 0.5, 0.5), V::kHolds},
        {"WantedMoreAtHalfTheLooks", Peer(60000, 65536, 0.4, 0.5), V::kSound},
        {"ServedAllItAsked", Served(60000), V::kServed},
        {"AsksForNothing", Idle(60000), V::kIdle},
        // A pause in its asking while requests of its wait is no idling.
        {"WantsMoreThoughItPausedAsking", Peer(60000, 65536, 0, 0.9, PeerAdmission::kIdleMs), V::kSound},
        {"AskedOnceThenNothing", Peer(60000, 300, 0, 0, PeerAdmission::kIdleMs), V::kIdle},
    };
    qv::SeededRandom random(1);
    PeerAdmission admission(kLimits, random);
    for (const auto& c : cases) EXPECT_EQ(admission.Judge(c.peer, kNow), c.verdict) << c.name;
}

// Which placed peer a newcomer (or the line's head) at a full torrent cuts: only one with
// evidence against it, the least useful, never one drawn; none while every place is sound.
struct TurnoverCase {
    const char* name;
    std::vector<PeerAdmission::Joined> peers;
    int chosen;  // kRefused: none (the newcomer waits in the line), kPastTheCap: a place past the cap
    bool roomPastTheCap = false;
};

TEST(PeerAdmission, CutOnlyOnEvidence) {
    const auto sound = Many(98, Sound(60000));
    const auto holders = Many(98, Holds(60000));
    const TurnoverCase cases[] = {
        // Every place read what it was sent: nobody is cut for a newcomer. Before, the one
        // that moved least went, and a churn's first bursts made it the honest newcomer.
        {"EverySoundPlaceKept", With(sound, {Sound(60000, 20000), Sound(kJudgedAfter, 1000)}), PeerAdmission::kRefused},
        {"TheIdleFirst", With(sound, {Holds(60000, 1000), Idle(60000)}), 99},
        {"TheHolderThatReadLeast", With(sound, {Holds(60000, 40000), Holds(60000, 30000)}), 99},
        {"TheSlowServed", With(sound, {Served(60000, 30000), Sound(60000, 1000)}), 98},
        // A client limiting its own rate holds requests too, and reads far more than the
        // churn: it is not cut, the churn's holders are.
        {"AReaderAtTwiceTheMiddleKept", With(holders, {Holds(60000, 1 << 20)}), 0},
        {"AlonePastTheMiddleNone", With(sound, {Holds(60000, 1 << 20)}), PeerAdmission::kRefused},
        // Not judged yet: not cut, whatever it moved so far.
        {"NotJudgedNotCut", With(sound, {Peer(kJudgedAfter - 1, 0, 1, 0, kJudgedAfter - 1)}), PeerAdmission::kRefused},
        // Equals: the place taken first, never a draw.
        {"EqualsThePlaceTakenFirst", With(sound, {Holds(30000), Holds(50000), Holds(40000)}), 99},
        // Some not judged: a place past the cap while there is one, nobody cut.
        {"SomeNotJudgedAPlacePastTheCap", With(holders, {Peer(500, 0, 0, 0)}), PeerAdmission::kPastTheCap, true},
        {"NoneNotJudgedNoRoomPastTheCap", With(sound, {Idle(60000)}), 98, true},
        {"Empty", {}, PeerAdmission::kRefused},
    };
    for (const TurnoverCase& c : cases) {
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            qv::SeededRandom random(seed);
            PeerAdmission admission(kLimits, random);
            int torrent = 0;
            EXPECT_EQ(admission.ChooseTurnover(&torrent, c.peers, kNow, c.roomPastTheCap), c.chosen)
                << c.name << " seed " << seed;
        }
    }
}

// Turnover is bounded in rate: after a cut of a peer given something a torrent cuts no
// other such, for a newcomer or past its cap, for kCutEveryMs; another torrent's cuts are
// its own; an idle peer goes within the bound and spends none of it. However fast a churn
// of fresh addresses knocks, it cuts its holders no faster.
TEST(PeerAdmission, TurnoverBoundedInRate) {
    qv::PeerNetworkLimits limits;
    limits.maxConnectionsPerTorrent = 3;
    qv::SeededRandom random(1);
    PeerAdmission admission(limits, random);
    int torrent = 0;
    int other = 0;
    const std::vector<PeerAdmission::Joined> peers = {Holds(60000), Holds(60000), Holds(60000), Holds(60000)};
    ASSERT_EQ(admission.ChooseTurnover(&torrent, peers, kNow), 0);
    admission.TurnedOver(&torrent, "10.0.0.1", peers, 0, kNow);
    uint32_t cuts = 1;
    // A knock every millisecond for ten seconds.
    for (uint32_t at = 1; at <= 10000; ++at) {
        if (admission.ChooseTurnover(&torrent, peers, kNow + at) >= 0) {
            admission.TurnedOver(&torrent, "10.0.0.2", peers, 0, kNow + at);
            ++cuts;
        }
    }
    EXPECT_LE(cuts, 10000 / PeerAdmission::kCutEveryMs + 1);
    EXPECT_GE(cuts, 2u) << "cuts go on at the bounded rate";
    admission.TurnedOver(&torrent, "10.0.0.3", peers, 0, kNow + 20000);
    EXPECT_EQ(admission.ChooseShed(&torrent, peers, kNow + 20000 + PeerAdmission::kCutEveryMs - 1),
              PeerAdmission::kRefused);
    EXPECT_EQ(admission.ChooseShed(&torrent, peers, kNow + 20000 + PeerAdmission::kCutEveryMs), 0);
    EXPECT_EQ(admission.ChooseTurnover(&other, peers, kNow + 20000), 0) << "another torrent's rate is its own";
    // An idle peer was given nothing: it goes within the bound, and its cut spends none of it.
    const std::vector<PeerAdmission::Joined> mixed = {Holds(60000), Idle(60000), Idle(60000)};
    admission.TurnedOver(&torrent, "10.0.0.4", mixed, 0, kNow + 30000);
    EXPECT_EQ(admission.ChooseTurnover(&torrent, mixed, kNow + 30001), 1);
    admission.TurnedOver(&torrent, "10.0.0.5", mixed, 1, kNow + 30001);
    EXPECT_EQ(admission.ChooseTurnover(&torrent, {Holds(60000), Idle(60000)}, kNow + 30002), 1);
    EXPECT_EQ(admission.ChooseTurnover(&torrent, {Holds(60000)}, kNow + 30000 + PeerAdmission::kCutEveryMs - 1),
              PeerAdmission::kRefused);
    EXPECT_EQ(admission.ChooseTurnover(&torrent, {Holds(60000)}, kNow + 30000 + PeerAdmission::kCutEveryMs), 0);
}

// A place judged sound is kept for its window; past it, when a head of the line has waited
// its turn, the sound place held longest goes back to the line, at most once a turn.
TEST(PeerAdmission, ASoundPlaceIsKeptForItsWindow) {
    const uint32_t keep = PeerAdmission::kKeepSoundMs;
    const uint32_t turn = PeerAdmission::kTurnMs;
    const struct {
        const char* name;
        std::vector<PeerAdmission::Joined> peers;
        uint32_t headWaitedMs;
        int chosen;
    } cases[] = {
        {"WithinItsWindowKept", Many(3, Sound(keep - 1)), turn, PeerAdmission::kRefused},
        {"PastItTheLongestHeld", {Sound(keep), Sound(keep + 2000), Sound(keep + 1000)}, turn, 1},
        {"TheHeadHasNotWaitedItsTurn", {Sound(keep + 2000)}, turn - 1, PeerAdmission::kRefused},
        // Only a sound place takes turns: the others are cut on evidence.
        {"OnlySound", {Holds(keep + 9000), Idle(keep + 9000), Served(keep + 9000), Sound(keep)}, turn, 3},
        {"NotJudgedNoTurn", {Peer(kJudgedAfter - 1, 0, 0, 1)}, turn, PeerAdmission::kRefused},
    };
    for (const auto& c : cases) {
        qv::SeededRandom random(1);
        PeerAdmission admission(kLimits, random);
        int torrent = 0;
        EXPECT_EQ(admission.ChooseTurn(&torrent, c.peers, c.headWaitedMs, kNow), c.chosen) << c.name;
    }
    qv::SeededRandom random(1);
    PeerAdmission admission(kLimits, random);
    int torrent = 0;
    int other = 0;
    const auto peers = Many(3, Sound(keep + 5000));
    EXPECT_GE(admission.ChooseTurn(&torrent, peers, turn, kNow), 0);
    EXPECT_EQ(admission.ChooseTurn(&torrent, peers, turn, kNow + turn - 1), PeerAdmission::kRefused) << "once a turn";
    EXPECT_GE(admission.ChooseTurn(&other, peers, turn, kNow + 1), 0) << "another torrent's turns are its own";
    EXPECT_GE(admission.ChooseTurn(&torrent, peers, turn, kNow + turn), 0);
}

// Every place held by readers that read all they are sent and 30 more of them waiting in
// the line before an honest newcomer: the line goes round the sound places a turn at a
// time, and the newcomer has a place within its first minute; a download placed before it
// keeps its place for the window.
TEST(PeerAdmission, NewcomersGetAPlaceWithinAMinuteWhenAllPlacesAreSound) {
    qv::SeededRandom random(1);
    PeerAdmission admission(kLimits, random);
    int torrent = 0;
    const uint32_t start = kNow - 60000;  // wraps during the run
    struct Placed {
        uint32_t sinceMs;
        int who;  // -1 the honest newcomer, -2 the download placed first, else a reader
    };
    std::vector<Placed> places;
    for (int i = 0; i + 1 < kLimits.maxConnectionsPerTorrent; ++i) places.push_back({start, i});
    places.push_back({start + 100, -2});
    std::deque<std::pair<uint32_t, int>> line;  // waiting since, who
    for (int i = 0; i < 30; ++i) line.push_back({start + 1000, 1000 + i});
    const uint32_t honestAt = start + 2000;
    line.push_back({honestAt, -1});
    uint32_t placedAt = 0;
    uint32_t downloadOutAt = 0;
    for (uint32_t now = start; now - start < 120000 && placedAt == 0; now += 125) {
        std::vector<PeerAdmission::Joined> judged;
        for (const Placed& p : places) {
            PeerAdmission::Joined peer = Sound(now - p.sinceMs);
            peer.joinedMs = p.sinceMs;
            judged.push_back(peer);
        }
        const int32_t chosen = admission.ChooseTurn(&torrent, judged, PeerAdmission::Since(now, line.front().first), now);
        if (chosen < 0) continue;
        const auto at = static_cast<size_t>(chosen);
        if (places[at].who == -2 && downloadOutAt == 0) downloadOutAt = now;
        line.push_back({now, places[at].who});
        places[at] = {now, line.front().second};
        if (line.front().second == -1) placedAt = now;
        line.pop_front();
    }
    ASSERT_NE(placedAt, 0u) << "never placed";
    EXPECT_LE(placedAt - honestAt, 60000u);
    EXPECT_GE(downloadOutAt - start, PeerAdmission::kKeepSoundMs) << "a download kept its place for the window";
}

// Who waits after a cut: the address of a peer cut for holding what it did not read or
// for idling, whatever it moved; never one not judged, a sound reader, one served all it
// asked, nor a neighbour, however many of a neighbourhood's addresses were cut; the wait
// ends.
struct WaitCase {
    const char* name;
    std::vector<const char*> cut;  // one after the other
    PeerAdmission::Joined peer;    // what each did with its place
    const char* knocker;
    uint32_t afterMs;
    bool admitted;
};

TEST(PeerAdmission, WhoWaitsAfterACut) {
    const uint32_t wait = kLimits.turnoverWaitMs;
    const auto holds = Holds(20000);
    const std::vector<const char*> three = {"10.0.0.9", "10.0.0.10", "10.0.0.11"};
    const WaitCase cases[] = {
        {"SameAddress", {"10.0.0.9"}, holds, "10.0.0.9", 0, false},
        {"Idle", {"10.0.0.9"}, Idle(20000), "10.0.0.9", 0, false},
        {"SameAddressBeforeTheWaitEnds", {"10.0.0.9"}, holds, "10.0.0.9", wait - 1, false},
        {"AfterTheWait", {"10.0.0.9"}, holds, "10.0.0.9", wait, true},
        // Closed before it could be judged: no wait (a crowd's late arrival among them).
        {"NotJudged", {"10.0.0.9"}, Peer(kJudgedAfter - 1, 0, 1, 0, kJudgedAfter - 1), "10.0.0.9", 0, true},
        // A reader that read what it was sent, or read all it asked: no evidence it held more.
        {"Sound", {"10.0.0.9"}, Sound(20000), "10.0.0.9", 0, true},
        {"Served", {"10.0.0.9"}, Served(20000), "10.0.0.9", 0, true},
        // Neighbours never wait.
        {"NeighbourOfOne", {"10.0.0.9"}, holds, "10.0.0.200", 0, true},
        {"NeighbourOfThree", three, holds, "10.0.0.200", 0, true},
        {"Ipv6NeighbourOfThree", {"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:2::7"}, holds,
         "2001:db8:1:2:ffff::1", 0, true},
        {"Ipv6SameAddress", {"2001:db8:1:2::5"}, holds, "2001:db8:1:2::5", 0, false},
    };
    for (const WaitCase& c : cases) {
        qv::SeededRandom random(1);
        PeerAdmission admission(kLimits, random);
        int torrent = 0;
        for (const char* address : c.cut) admission.TurnedOver(&torrent, address, {Sound(20000), c.peer}, 1, kNow);
        const PeerAdmission::Place place = admission.TakePlace(&torrent, c.knocker, Key(1), 5, 0, kNow + c.afterMs);
        EXPECT_EQ(place == PeerAdmission::Place::kTaken, c.admitted) << c.name;
        // Another torrent's places are its own.
        int other = 0;
        EXPECT_EQ(admission.TakePlace(&other, c.knocker, Key(2), 5, 0, kNow), PeerAdmission::Place::kTaken) << c.name;
    }
}

// The place a turnover frees is the newcomer's that made it: it holds its place from the
// moment it meets the full torrent, so a newcomer behind it finds the torrent still full
// once the turned-over peer no longer counts.
TEST(PeerAdmission, WhoMakesRoomTakesIt) {
    qv::SeededRandom random(1);
    PeerAdmission admission(kLimits, random);
    int torrent = 0;
    const int32_t full = kLimits.maxConnectionsPerTorrent;
    EXPECT_EQ(admission.TakePlace(&torrent, "10.0.0.1", Key(1), full, 0, 0), PeerAdmission::Place::kFull);
    // Key 1 turned one over: the joined count one less, and key 2 still meets a full torrent.
    EXPECT_EQ(admission.TakePlace(&torrent, "10.0.0.2", Key(2), full - 1, 0, 0), PeerAdmission::Place::kFull);
    admission.LeavePlace(Key(2));  // it could make no room
    admission.LeavePlace(Key(1));  // joined
    EXPECT_EQ(admission.TakePlace(&torrent, "10.0.0.3", Key(3), full - 1, 0, 0), PeerAdmission::Place::kTaken);
}

// A torrent past its cap closes, with no newcomer asking, only a peer cut on evidence,
// and only while the judged alone pass the cap: the places past it are given back once
// their newcomers are judged, a sound reader is never shed, nor one not judged yet. Room
// for three here.
TEST(PeerAdmission, PastTheCapShedsOnlyOnEvidence) {
    const auto young = Peer(900, 0, 0, 0);
    const auto reader = Sound(60000);
    const TurnoverCase cases[] = {
        {"NotJudgedNone", {young, young, young, young}, PeerAdmission::kRefused},
        {"AReaderBesideNewcomersNone", {reader, young, young, young}, PeerAdmission::kRefused},
        {"TheJudgedPassTheCapTheIdle", {reader, reader, Idle(60000), reader, young}, 2},
        {"AllSoundNone", {reader, reader, reader, reader}, PeerAdmission::kRefused},
        {"TheJudgedWithinTheCapNone", {reader, Idle(60000), reader, young}, PeerAdmission::kRefused},
    };
    qv::PeerNetworkLimits limits;
    limits.maxConnectionsPerTorrent = 3;
    for (const TurnoverCase& c : cases) {
        qv::SeededRandom random(1);
        PeerAdmission admission(limits, random);
        int torrent = 0;
        EXPECT_EQ(admission.ChooseShed(&torrent, c.peers, kNow), c.chosen) << c.name;
    }
}

// The places past the cap are bounded per torrent, counting the newcomers admitted and
// not joined yet, the one asking among them.
TEST(PeerAdmission, PlacesPastTheCapAreBounded) {
    qv::SeededRandom random(1);
    PeerAdmission admission(kLimits, random);
    int torrent = 0;
    int other = 0;
    const int32_t full = kLimits.maxConnectionsPerTorrent;
    for (int n = 1; n <= kLimits.maxNewcomersPastTheCap + 1; ++n) {
        ASSERT_EQ(admission.TakePlace(&torrent, "10.0." + std::to_string(n) + ".1", Key(n), full, 0, 0),
                  PeerAdmission::Place::kFull);
        EXPECT_EQ(admission.RoomPastTheCap(&torrent, full), n <= kLimits.maxNewcomersPastTheCap) << n;
    }
    // One that could make no room gives its place back: room for the next.
    admission.LeavePlace(Key(kLimits.maxNewcomersPastTheCap + 1));
    EXPECT_TRUE(admission.RoomPastTheCap(&torrent, full));
    // Joined, they count with the joined.
    EXPECT_FALSE(admission.RoomPastTheCap(&torrent, full + 1));
    // Another torrent's room is its own.
    EXPECT_EQ(admission.TakePlace(&other, "10.0.0.1", Key(1000), full, 0, 0), PeerAdmission::Place::kFull);
    EXPECT_TRUE(admission.RoomPastTheCap(&other, full));
}

// What is remembered after turnovers is bounded: past kMaxWaiting the address whose wait
// ends first is forgotten, and the others still wait.
TEST(PeerAdmission, WaitingAddressesAreBounded) {
    qv::SeededRandom random(1);
    PeerAdmission admission(kLimits, random);
    int torrent = 0;
    const auto n = static_cast<int>(PeerAdmission::kMaxWaiting);
    for (int i = 0; i <= n; ++i) {
        PeerAdmission::Joined idle{static_cast<uint32_t>(i) - 20000, 0, 20000};
        idle.idleMs = 20000;
        admission.TurnedOver(&torrent, Apart(0, i), {idle}, 0, static_cast<uint32_t>(i));
    }
    const auto now = static_cast<uint32_t>(n);
    EXPECT_EQ(admission.TakePlace(&torrent, Apart(0, 0), Key(1), 5, 0, now), PeerAdmission::Place::kTaken)
        << "the first to end is forgotten";
    EXPECT_EQ(admission.TakePlace(&torrent, Apart(0, 1), Key(2), 5, 0, now), PeerAdmission::Place::kRefused);
    EXPECT_EQ(admission.TakePlace(&torrent, Apart(0, n), Key(3), 5, 0, now), PeerAdmission::Place::kRefused);
}

// The addresses counted are bounded: past kMaxCountedSources a new address is not
// counted, and its connection pushes out no neighbour within its grace, not even one whose
// address came twice; counted, the same newcomer does.
TEST(PeerAdmission, CountedSourcesAreBounded) {
    for (const bool tableFull : {false, true}) {
        qv::PeerNetworkLimits limits;
        limits.maxHalfOpen = static_cast<int32_t>(2 * PeerAdmission::kMaxCountedSources);
        qv::SeededRandom random(1);
        PeerAdmission admission(limits, random);
        std::set<int> closed;
        auto close = [&](void* key) { closed.insert(static_cast<int>(reinterpret_cast<uintptr_t>(key))); };
        // One neighbourhood full, its first address twice.
        int key = 0;
        admission.OpenHalf(Key(++key), "10.250.0.1", 0, close);
        for (int i = 1; i < limits.maxHalfOpenPerNeighbourhood; ++i) {
            admission.OpenHalf(Key(++key), "10.250.0." + std::to_string(i), 0, close);
        }
        ASSERT_TRUE(closed.empty());
        if (tableFull) {
            for (auto i = static_cast<int>(limits.maxHalfOpenPerNeighbourhood) - 1;
                 i < static_cast<int>(PeerAdmission::kMaxCountedSources); ++i) {
                admission.OpenHalf(Key(++key), Apart(2, i), 0, close);
            }
            ASSERT_TRUE(closed.empty());
        }
        const bool kept = admission.OpenHalf(Key(++key), "10.250.0.200", 0, close);
        EXPECT_EQ(kept, !tableFull) << (tableFull ? "an uncounted address pushed one out" : "counted, refused");
        EXPECT_EQ(closed.count(1) + closed.count(2), tableFull ? 0u : 1u) << tableFull;
    }
}

}  // namespace
