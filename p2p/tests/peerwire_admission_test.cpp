// The admission's rules on their own, on a clock the test moves and a seeded draw:
// connections before their handshake (bounds per address, per neighbourhood and in all,
// which one goes, the grace of a handshake's round trip at a flood's rate and the room
// past it), which joined peer a full torrent turns over, and who waits after a turnover. The same rules on real
// sockets: HostileWire.* (peerwire_hostile_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// Which joined peer a newcomer to a full torrent turns over: of those past their first
// round trips, the one that moved the least per second for its time, whatever the others
// move, drawn among equals; never by age alone. Peers are {joined ms before now, bytes,
// span ms, answer ms}.
struct TurnoverCase {
    const char* name;
    std::vector<PeerAdmission::Joined> peers;
    std::set<int> chosen;  // drawn from these; kRefused: none, kPastTheCap: a place past the cap
    bool roomPastTheCap = false;
};

TEST(PeerAdmission, FullTorrentTurnsOverTheJudgedPeerThatMovedTheLeastPerSecond) {
    const uint32_t now = 4000000000u;  // the clock wraps within the spans
    auto joined = [&](uint32_t agoMs, uint64_t perSecond, uint32_t answerMs = 1) {
        const uint32_t span = std::min<uint32_t>(agoMs, 20000);
        return PeerAdmission::Joined{now - agoMs, perSecond * span / 1000, span, answerMs};
    };
    auto many = [](size_t n, PeerAdmission::Joined peer) { return std::vector<PeerAdmission::Joined>(n, peer); };
    auto with = [](std::vector<PeerAdmission::Joined> peers, std::vector<PeerAdmission::Joined> more) {
        peers.insert(peers.end(), more.begin(), more.end());
        return peers;
    };
    // 98 that read 32 KiB a second, twice the most a share asked before.
    const auto busy = many(98, joined(60000, 32768));
    const TurnoverCase cases[] = {
        // Readers just above the share, one a little slower: it goes, though it moves more
        // than a share. Before, every one moving its share was kept ten seconds after it
        // joined and the least useful was the one with the fewest bytes, always the
        // youngest: one fresh join every few seconds refused every newcomer.
        {"TheSlowestReaderGoes", with(busy, {joined(60000, 30000)}), {98}},
        {"PerSecondNotBytes", with(many(98, joined(2000, 40000)), {joined(60000, 32768)}), {98}},
        // An idle newcomer in its first round trips is not judged: the least of the judged.
        {"InItsFirstRoundTripsNotJudged", with(busy, {joined(60000, 30000), joined(500, 0)}), {98}},
        {"PastThemJudged", with(busy, {joined(60000, 30000), joined(1100, 0)}), {99}},
        // Equals are drawn, never the longest or the shortest joined.
        {"EqualsDrawn", {joined(9000, 0), joined(5000, 0), joined(2000, 0), joined(20000, 5000)}, {0, 1, 2}},
        // A far peer's first round trips are its own: answered 500 ms after it joined, a
        // second and three of its own; one that answers later has no more than the bound.
        {"AFarPeerInItsFirstRoundTrips", with(busy, {joined(2400, 0, 500)}), {}},
        {"AFarPeerPastItsFirstRoundTrips", with(busy, {joined(2500, 0, 500)}), {98}},
        {"ALateAnswerHasNoMoreThanTheBound", with(busy, {joined(PeerAdmission::kMaxFirstRoundTripsMs, 0, 2000)}),
         {98}},
        // Some in their first round trips: a place past the cap while there is one, and
        // nobody judged goes for them (a reader served, 99 newcomers not yet judged) ...
        {"SomeInTheirFirstRoundTripsAPlacePastTheCap", with({joined(60000, 65536)}, many(99, joined(600, 0))),
         {PeerAdmission::kPastTheCap}, true},
        {"NoneJudgedAPlacePastTheCap", many(99, joined(600, 0)), {PeerAdmission::kPastTheCap}, true},
        // ... past that room the least of the judged, and when none is, one drawn, not the
        // longest in them (a far client is that one) ...
        {"NoRoomTheLeastOfTheJudged", with({joined(60000, 65536)}, many(99, joined(600, 0))), {0}},
        {"NoneJudgedNoRoomOneDrawn", {joined(2900, 0, 700), joined(900, 0), joined(300, 0)}, {0, 1, 2}},
        // ... among those that moved the least so far: a client served in its first round
        // trips is kept.
        {"NoneJudgedNoRoomTheLeastSoFar", {joined(900, 0), joined(900, 65536), joined(300, 0)}, {0, 2}},
        {"Empty", {}, {PeerAdmission::kRefused}},
    };
    for (const TurnoverCase& c : cases) {
        std::set<int> seen;
        for (uint64_t seed = 1; seed <= 40; ++seed) {
            qv::SeededRandom random(seed);
            PeerAdmission admission(kLimits, random);
            const int chosen = admission.ChooseTurnover(c.peers, now, c.roomPastTheCap);
            seen.insert(chosen);
            if (c.chosen.empty()) {
                // The far peer is kept: one of the busy goes.
                EXPECT_TRUE(chosen >= 0 && chosen < 98) << c.name << ": " << chosen;
            } else {
                EXPECT_EQ(c.chosen.count(chosen), 1u) << c.name << ": " << chosen;
            }
        }
        // Drawn: over forty draws every one of a few equals comes up.
        if (!c.chosen.empty() && c.chosen.size() <= 3) {
            EXPECT_EQ(seen, c.chosen) << c.name;
        }
    }
}

// Who waits after a turnover: the address of a peer judged on what it moved (past its
// first round trips, chosen over another judged peer), whatever it moved; never one closed
// in its first round trips, nor the only judged peer among newcomers, never a neighbour,
// however many of a neighbourhood's addresses were turned over; the wait ends.
struct WaitCase {
    const char* name;
    std::vector<const char*> turnedOver;  // one after the other
    uint32_t heldMs;                      // how long each held its place
    const char* knocker;
    uint32_t afterMs;
    bool admitted;
    bool besideAJudgedPeer = true;  // else chosen among newcomers in their first round trips
};

TEST(PeerAdmission, WhoWaitsAfterATurnover) {
    const uint32_t wait = kLimits.turnoverWaitMs;
    const uint32_t judged = 20000;
    const uint32_t unjudged = kGrace - 1;
    const std::vector<const char*> three = {"10.0.0.9", "10.0.0.10", "10.0.0.11"};
    const WaitCase cases[] = {
        {"SameAddress", {"10.0.0.9"}, judged, "10.0.0.9", 0, false},
        {"SameAddressBeforeTheWaitEnds", {"10.0.0.9"}, judged, "10.0.0.9", wait - 1, false},
        {"AfterTheWait", {"10.0.0.9"}, judged, "10.0.0.9", wait, true},
        // Closed before it could be judged: no wait. Before, a far client closed in its
        // first round trips waited a minute each time.
        {"ClosedInItsFirstRoundTrips", {"10.0.0.9"}, unjudged, "10.0.0.9", 0, true},
        // Neighbours never wait: before, three idle addresses made their /24 wait, and an
        // honest neighbour arriving after them got nothing.
        {"NeighbourOfOne", {"10.0.0.9"}, judged, "10.0.0.200", 0, true},
        {"NeighbourOfThree", three, judged, "10.0.0.200", 0, true},
        {"Ipv6NeighbourOfThree", {"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:2::7"}, judged,
         "2001:db8:1:2:ffff::1", 0, true},
        {"Ipv6SameAddress", {"2001:db8:1:2::5"}, judged, "2001:db8:1:2::5", 0, false},
        // The one reader when a crowd arrived at once: chosen whatever it moved, so not
        // judged on it. Before, the honest client's address waited a minute when its
        // earlier connection was the only judged peer as 130 readers joined.
        {"TheOnlyJudgedAmongNewcomers", {"10.0.0.9"}, judged, "10.0.0.9", 0, true, false},
    };
    for (const WaitCase& c : cases) {
        qv::SeededRandom random(1);
        PeerAdmission admission(kLimits, random);
        int torrent = 0;
        const uint32_t start = 4000000000u;  // the clock wraps during the wait
        for (size_t i = 0; i < c.turnedOver.size(); ++i) {
            const uint32_t at = start + static_cast<uint32_t>(i);
            // Chosen (idle) beside a reader that stays, or (a reader of 4 MiB) beside
            // newcomers not yet judged.
            const uint32_t besideMs = c.besideAJudgedPeer ? judged : unjudged;
            const uint64_t moved = c.besideAJudgedPeer ? 0 : uint64_t{4} << 20;
            const std::vector<PeerAdmission::Joined> peers = {
                {at - besideMs, 16384 * 40, besideMs}, {at - c.heldMs, moved, c.heldMs}, {at - unjudged, 0, unjudged}};
            admission.TurnedOver(&torrent, c.turnedOver[i], peers, 1, at);
        }
        const uint32_t at = start + static_cast<uint32_t>(c.turnedOver.size() - 1) + c.afterMs;
        const PeerAdmission::Place place = admission.TakePlace(&torrent, c.knocker, Key(1), 5, 0, at);
        EXPECT_EQ(place == PeerAdmission::Place::kTaken, c.admitted) << c.name;
        // Another torrent's places are its own.
        int other = 0;
        EXPECT_EQ(admission.TakePlace(&other, c.knocker, Key(2), 5, 0, start), PeerAdmission::Place::kTaken) << c.name;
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

// A torrent past its cap closes, with no newcomer asking, only a judged peer, the one that
// moved the least per second, and only while the judged alone pass the cap: the places past
// it are given back once their newcomers' first round trips are over, and a reader is not
// shed for newcomers not yet judged. Room for three here.
TEST(PeerAdmission, PastTheCapShedsOnlyJudgedPeers) {
    const uint32_t now = 4000000000u;
    auto joined = [&](uint32_t agoMs, uint64_t moved) { return PeerAdmission::Joined{now - agoMs, moved, agoMs}; };
    const auto young = joined(900, 0);
    const auto reader = joined(3000, 16384 * 30);
    const TurnoverCase cases[] = {
        {"InTheirFirstRoundTripsNone", {young, young, young, young}, {PeerAdmission::kRefused}},
        {"AReaderBesideNewcomersNone", {reader, young, young, young}, {PeerAdmission::kRefused}},
        {"TheJudgedPassTheCapTheLeast", {reader, reader, joined(1500, 16384), reader, young}, {2}},
        {"TheJudgedWithinTheCapNone", {reader, joined(1500, 16384), reader, young}, {PeerAdmission::kRefused}},
    };
    qv::PeerNetworkLimits limits;
    limits.maxConnectionsPerTorrent = 3;
    qv::SeededRandom random(1);
    PeerAdmission admission(limits, random);
    for (const TurnoverCase& c : cases) {
        EXPECT_EQ(c.chosen.count(admission.ChooseShed(c.peers, now)), 1u) << c.name;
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
        const std::vector<PeerAdmission::Joined> peers = {{0u - 20000, 0, 20000}, {0u - 20000, 0, 20000}};
        admission.TurnedOver(&torrent, Apart(0, i), peers, 0, static_cast<uint32_t>(i));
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
