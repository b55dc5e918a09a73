// The admission's rules on their own, on a clock the test moves and a seeded draw:
// connections before their handshake (bounds per address, per neighbourhood and in all,
// which one goes, the grace of a handshake's round trip at a flood's rate), which joined
// peer a full torrent turns over, and who waits after a turnover. The same rules on real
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
        // Full of connections still within their grace: the newcomer is the one that waits.
        {"FullOfYoungConnectionsTheNewcomerWaits",
         Join({Spread(6, all, 0, true), Burst("10.99.0.1", 1, kGrace - 1)}), {all + 1}, 1},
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
// 33rd on was closed at once, and an honest connection with them); faster, the total stays
// bounded and those that give way are drawn from all that had their grace, not taken in
// the order they came, so a flood cannot tell when an honest one goes.
TEST(PeerAdmission, FloodOfRareSourcesLeavesEachConnectionItsGrace) {
    struct Rate {
        int perSecond;
        bool everyOneHasItsGrace;
    };
    for (const Rate rate : {Rate{800, true}, Rate{4000, false}}) {
        qv::SeededRandom random(7);
        PeerAdmission admission(kLimits, random);
        std::vector<uint32_t> openedAt;
        std::vector<uint32_t> lived;  // of each closed to make room
        size_t notOldest = 0;
        std::set<int> open;
        auto close = [&](void* key) {
            const int n = static_cast<int>(reinterpret_cast<uintptr_t>(key));
            const uint32_t age = openedAt.back() - openedAt[static_cast<size_t>(n)];
            // The newcomer itself, refused, has lived no time.
            if (n + 1 != static_cast<int>(openedAt.size())) {
                lived.push_back(age);
                if (n != *open.begin()) ++notOldest;
            }
            open.erase(n);
        };
        // Three seconds: at 800 a second the places fill in 1.28 s and have all given way
        // once more by the end, each past its grace or not.
        const int count = rate.perSecond * 3;
        for (int n = 0; n < count; ++n) {
            const auto now = static_cast<uint32_t>(static_cast<int64_t>(n) * 1000 / rate.perSecond);
            openedAt.push_back(now);
            open.insert(n);
            admission.OpenHalf(Key(n), Apart(1, n % 16384), now, close);
            ASSERT_LE(admission.HalfOpenCount(), static_cast<size_t>(kLimits.maxHalfOpen)) << rate.perSecond;
            admission.ExpireHalf(now, close);
        }
        ASSERT_FALSE(lived.empty());
        const uint32_t shortest = *std::min_element(lived.begin(), lived.end());
        if (rate.everyOneHasItsGrace) {
            EXPECT_GE(shortest, kGrace) << rate.perSecond << " a second: one closed after " << shortest << " ms";
        }
        EXPECT_GT(notOldest, lived.size() / 4) << rate.perSecond << " a second: given way in the order they came";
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

// Which joined peer a newcomer to a full torrent turns over: what each did for its place
// (block bytes over the span they are counted on), never how young it is. Peers are
// {joined ms before now, bytes, span ms}; share: one block, and what the torrent's peers
// move on average, at most shareBytesPerSecond.
struct TurnoverCase {
    const char* name;
    std::vector<PeerAdmission::Joined> others;  // every one moves its share unless said
    PeerAdmission::Joined newest;               // the last to join (index others.size())
    int chosen;                                 // -1: none, the newcomer is refused; -2: a place past the cap
    bool roomPastTheCap = false;
};

TEST(PeerAdmission, FullTorrentTurnsOverWhoMovesLessThanItsShare) {
    const uint32_t now = 4000000000u;  // the clock wraps within the spans
    const uint64_t perSecond = kLimits.shareBytesPerSecond;
    auto joined = [&](uint32_t agoMs, uint64_t moved, uint32_t spanMs) {
        return PeerAdmission::Joined{now - agoMs, moved, spanMs};
    };
    // 98 that read twice their share over 20 s, joined a minute ago.
    const std::vector<PeerAdmission::Joined> busy(98, joined(60000, 2 * perSecond * 20, 20000));
    // The same, joined a moment ago: none has had replaceAfterMs.
    const std::vector<PeerAdmission::Joined> youngBusy(98, joined(3000, 2 * perSecond * 3, 3000));
    const int last = 98;
    auto with = [](std::vector<PeerAdmission::Joined> peers, PeerAdmission::Joined more) {
        peers.push_back(more);
        return peers;
    };
    const TurnoverCase cases[] = {
        // A knocker's newcomers, a moment after they joined: before, each held its place
        // replaceAfterMs and the newcomer was refused.
        {"IdleAtOnce", youngBusy, joined(100, 0, 100), last},
        {"OneBlockAtOnce", youngBusy, joined(200, 16384, 200), last},
        {"TrickleAtOnce", youngBusy, joined(5000, 3 * 16384, 5000), last},
        // Reading its share, young: it keeps its place, and so do the others.
        {"ItsShareKeepsItsPlace", youngBusy, joined(2000, 16384 + perSecond * 3, 2000), -1},
        // A seeder that gives little (here one reader at half the bound, 98 idle) asks
        // little: the reader keeps its place, and the longest idle goes.
        {"AQuietTorrentsReaderKeepsItsPlace",
         with(std::vector<PeerAdmission::Joined>(97, joined(5000, 0, 5000)), joined(5000, perSecond / 2 * 5, 5000)),
         joined(6000, 0, 6000), last},
        // Every one moves its share: the least useful once it has had its time.
        {"AllMoveTheirShareTheLeastUsefulAfterItsTime", busy, joined(60000, perSecond * 25, 20000), last},
        {"AllMoveTheirShareNoneBeforeItsTime", busy, joined(9000, perSecond * 12, 9000), -1},
        // Several below their share: those that had a round trip first, the one furthest
        // below first, so a newcomer in its first round trip goes after an old trickle ...
        {"TheFurthestBelowFirst", with(youngBusy, joined(20000, 16384, 20000)), joined(50, 0, 50), last},
        {"TheFurthestBelowOfThoseSettledFirst",
         with(with(youngBusy, joined(20000, 16384 * 10, 20000)), joined(1500, 0, 1500)), joined(50, 0, 50), last},
        // ... after one that asked a block, though it shows more than nothing yet ...
        {"SettledOneBlockBeforeAFreshNewcomer", with(youngBusy, joined(1200, 16384, 1200)), joined(30, 0, 30), last},
        // ... and in their first round trip, the one that had longer, once there is no room
        // past the cap.
        {"TheLongerInItsFirstRoundTripFirst", with(busy, joined(300, 16384, 300)), joined(50, 0, 50), last},
        // Only peers in their first round trip below their share: while there is room past
        // the cap the newcomer takes a place there and none goes. Before, a far peer not
        // yet served was turned over by a knocker's next newcomer.
        {"InItsFirstRoundTripAPlacePastTheCap", youngBusy, joined(600, 0, 600), PeerAdmission::kPastTheCap, true},
        {"SeveralInTheirFirstRoundTripAPlacePastTheCap", with(youngBusy, joined(900, 0, 900)), joined(50, 0, 50),
         PeerAdmission::kPastTheCap, true},
        // A far peer's first round trips are its own: answered (interested) 500 ms after it
        // joined, it has a round trip's grace and three of its own; one that answers later
        // has no more than the bound.
        {"AFarPeerInItsFirstRoundTripsAPlacePastTheCap", youngBusy, PeerAdmission::Joined{now - 2400, 0, 2400, 500},
         PeerAdmission::kPastTheCap, true},
        {"AFarPeerPastItsFirstRoundTripsGoes", youngBusy, PeerAdmission::Joined{now - 2500, 0, 2500, 500}, last, true},
        {"ALateAnswerHasNoMoreThanTheBound", youngBusy,
         PeerAdmission::Joined{now - PeerAdmission::kMaxFirstRoundTripsMs, 0, PeerAdmission::kMaxFirstRoundTripsMs, 2000},
         last, true},
        // A peer past its first round trip below its share goes as before ...
        {"PastItsFirstRoundTripGoesDespiteRoom", with(youngBusy, joined(1200, 0, 1200)), joined(50, 0, 50), last,
         true},
        // ... and when every one moves its share, the room changes nothing.
        {"ItsShareKeepsItsPlaceAndNoRoomIsTaken", youngBusy, joined(2000, 16384 + perSecond * 3, 2000), -1, true},
    };
    for (const TurnoverCase& c : cases) {
        qv::SeededRandom random(1);
        PeerAdmission admission(kLimits, random);
        std::vector<PeerAdmission::Joined> peers = c.others;
        peers.push_back(c.newest);
        EXPECT_EQ(admission.ChooseTurnover(peers, admission.ShareRate(peers), now, c.roomPastTheCap), c.chosen)
            << c.name;
    }
}

// Who waits after a turnover: the address of one turned over below its share, however
// little it moved; its neighbourhood only once several of its addresses sat idle; one that
// moved its share leaves no wait; the wait ends.
struct WaitCase {
    const char* name;
    std::vector<const char*> turnedOver;  // one after the other, each having moved `moved`
    uint64_t moved;
    const char* knocker;
    uint32_t afterMs;
    bool admitted;
    uint32_t heldMs = 20000;  // how long each held its place
};

TEST(PeerAdmission, WhoWaitsAfterATurnover) {
    const uint32_t wait = kLimits.idleTurnoverWaitMs;
    const uint64_t share = 16384 + kLimits.shareBytesPerSecond * 20;  // over the 20 s each held its place
    const WaitCase cases[] = {
        {"SameAddress", {"10.0.0.9"}, 0, "10.0.0.9", 0, false},
        {"SameAddressBeforeTheWaitEnds", {"10.0.0.9"}, 0, "10.0.0.9", wait - 1, false},
        {"AfterTheWait", {"10.0.0.9"}, 0, "10.0.0.9", wait, true},
        // One block is less than its share: before, only a peer that moved nothing left a wait.
        {"SameAddressAfterOneBlock", {"10.0.0.9"}, 16384, "10.0.0.9", 0, false},
        {"ItMovedItsShare", {"10.0.0.9"}, share + 1, "10.0.0.9", 0, true},
        // One knocker brings no wait on its neighbours: before, its whole /24 waited.
        {"NeighbourOfOneIdleAddress", {"10.0.0.9"}, 0, "10.0.0.200", 0, true},
        {"NeighbourOfTwoIdleAddresses", {"10.0.0.9", "10.0.0.10"}, 0, "10.0.0.200", 0, true},
        {"NeighbourOfSeveralIdleAddresses", {"10.0.0.9", "10.0.0.10", "10.0.0.11"}, 0, "10.0.0.200", 0, false},
        {"OneAddressIdleThriceIsOne", {"10.0.0.9", "10.0.0.9", "10.0.0.9"}, 0, "10.0.0.200", 0, true},
        {"NeighbourOfSeveralThatMovedABlock", {"10.0.0.9", "10.0.0.10", "10.0.0.11"}, 16384, "10.0.0.200", 0, true},
        // However short a time each held its place: a knocker's next knock turns over its last.
        {"NeighbourOfSeveralIdleAMoment", {"10.0.0.9", "10.0.0.10", "10.0.0.11"}, 0, "10.0.0.200", 0, false, 200},
        {"AnotherNeighbourhood", {"10.0.0.9", "10.0.0.10", "10.0.0.11"}, 0, "10.0.1.9", 0, true},
        {"Ipv6Neighbours", {"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:2::7"}, 0, "2001:db8:1:2:ffff::1", 0,
         false},
        {"Ipv6AnotherNeighbourhood", {"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:2::7"}, 0, "2001:db8:1:3::5",
         0, true},
    };
    for (const WaitCase& c : cases) {
        qv::SeededRandom random(1);
        PeerAdmission admission(kLimits, random);
        int torrent = 0;
        const uint32_t start = 4000000000u;  // the clock wraps during the wait
        for (size_t i = 0; i < c.turnedOver.size(); ++i) {
            const uint32_t at = start + static_cast<uint32_t>(i);
            admission.TurnedOver(&torrent, c.turnedOver[i], PeerAdmission::Joined{at - c.heldMs, c.moved, c.heldMs},
                                 kLimits.shareBytesPerSecond, at);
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

// A torrent past its cap closes, with no newcomer asking, only a peer past its first round
// trip below its share, the one furthest below first: the places past the cap are given
// back once their round trip is over, and nobody that moves its share goes.
TEST(PeerAdmission, PastTheCapShedsOnlyWhoHadItsRoundTripBelowItsShare) {
    const uint32_t now = 4000000000u;
    const uint64_t perSecond = kLimits.shareBytesPerSecond;
    auto joined = [&](uint32_t agoMs, uint64_t moved, uint32_t spanMs) {
        return PeerAdmission::Joined{now - agoMs, moved, spanMs};
    };
    const std::vector<PeerAdmission::Joined> busy(98, joined(3000, 2 * perSecond * 3, 3000));
    auto with = [&](std::vector<PeerAdmission::Joined> more) {
        std::vector<PeerAdmission::Joined> peers = busy;
        peers.insert(peers.end(), more.begin(), more.end());
        return peers;
    };
    const TurnoverCase cases[] = {
        {"InTheirFirstRoundTripNone", with({joined(900, 0, 900)}), joined(50, 0, 50), -1},
        {"PastItIdle", with({joined(1500, 0, 1500)}), joined(50, 0, 50), 98},
        {"TheFurthestBelow", with({joined(1500, 16384, 1500)}), joined(1200, 0, 1200), 99},
        {"ItsShareKeepsItsPlace", with({}), joined(2000, 16384 + perSecond * 3, 2000), -1},
    };
    qv::SeededRandom random(1);
    PeerAdmission admission(kLimits, random);
    for (const TurnoverCase& c : cases) {
        std::vector<PeerAdmission::Joined> peers = c.others;
        peers.push_back(c.newest);
        EXPECT_EQ(admission.ChooseShed(peers, admission.ShareRate(peers), now), c.chosen) << c.name;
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
        admission.TurnedOver(&torrent, Apart(0, i), PeerAdmission::Joined{0, 0, 1000}, kLimits.shareBytesPerSecond,
                             static_cast<uint32_t>(i));
    }
    const auto now = static_cast<uint32_t>(n);
    EXPECT_EQ(admission.TakePlace(&torrent, Apart(0, 0), Key(1), 5, 0, now), PeerAdmission::Place::kTaken)
        << "the first to end is forgotten";
    EXPECT_EQ(admission.TakePlace(&torrent, Apart(0, 1), Key(2), 5, 0, now), PeerAdmission::Place::kRefused);
    EXPECT_EQ(admission.TakePlace(&torrent, Apart(0, n), Key(3), 5, 0, now), PeerAdmission::Place::kRefused);
}

// The sources counted are bounded: past kMaxCountedSources a new source is not counted, and
// its connection pushes out none, not even one whose source came twice.
TEST(PeerAdmission, CountedSourcesAreBounded) {
    qv::SeededRandom random(1);
    PeerAdmission admission(kLimits, random);
    std::set<int> closed;
    auto close = [&](void* key) { closed.insert(static_cast<int>(reinterpret_cast<uintptr_t>(key))); };
    // Each address its own /24: two sources each, the table full.
    const auto n = static_cast<int>(PeerAdmission::kMaxCountedSources / 2);
    for (int i = 0; i < n; ++i) {
        admission.OpenHalf(Key(i + 1), "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1", 0, close);
    }
    ASSERT_EQ(closed.count(1), 0u);
    // The first address again: its sources came twice, the others' once.
    EXPECT_FALSE(admission.OpenHalf(Key(n + 1), "10.0.0.1", 0, close));
    EXPECT_FALSE(admission.OpenHalf(Key(n + 2), "10.200.0.1", 0, close)) << "an uncounted source pushed one out";
    EXPECT_EQ(closed.count(1), 0u);
    EXPECT_EQ(admission.HalfOpenCount(), static_cast<size_t>(kLimits.maxHalfOpen));
}

}  // namespace
