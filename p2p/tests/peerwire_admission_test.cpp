// The admission's rules on their own, on a clock the test moves: connections before their
// handshake (bounds per address, per neighbourhood and in all, which one goes, the grace of
// a handshake's round trip) and the wait of a neighbourhood whose idle newcomer was turned
// over. The same rules on real sockets: HostileWire.* (peerwire_hostile_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "p2p/peer_admission.h"
#include "p2p/peer_network.h"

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
    std::set<int> closed;           // the connections closed by the time all were opened
};

const qv::PeerNetworkLimits kLimits;
const uint32_t kGrace = kLimits.halfOpenGraceMs;

// n connections from address at atMs.
std::vector<Opening> Burst(const std::string& address, int n, uint32_t atMs) {
    return std::vector<Opening>(static_cast<size_t>(n), Opening{address, atMs});
}

// One connection each from n addresses at atMs: 10.<group>.<k>.1 when apart (each its own
// neighbourhood), else 10.0.<group>.<k> (neighbours).
std::vector<Opening> Spread(int group, int n, uint32_t atMs, bool apart) {
    std::vector<Opening> out;
    for (int k = 1; k <= n; ++k) {
        const std::string g = std::to_string(group);
        const std::string i = std::to_string(k);
        out.push_back({apart ? "10." + g + "." + i + ".1" : "10.0." + g + "." + i, atMs});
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
        {"OneAddressHoldsAFew", Burst("10.0.0.9", perAddress + 3, 0), Range(perAddress + 1, perAddress + 3)},
        // Past its grace, the address's own oldest makes room for its newest.
        {"PastTheGraceTheAddresssOldestGoes", Join({Burst("10.0.0.9", perAddress, 0), Burst("10.0.0.9", 1, kGrace)}),
         {1}},
        // Neighbours (one host's many addresses) together hold a few more, no more.
        {"OneNeighbourhoodHoldsAFewMore", Spread(1, perNeighbourhood + 4, 0, false),
         Range(perNeighbourhood + 1, perNeighbourhood + 4)},
        {"PastTheGraceTheNeighbourhoodsOldestGo",
         Join({Spread(2, perNeighbourhood, 0, false), Burst("10.0.2.200", 4, kGrace)}), Range(1, 4)},
        // Full: the address that holds the most gives up its oldest that had its grace, not
        // the oldest of all (connection 1, alone at its address).
        {"FullTakesFromTheAddressHoldingTheMost",
         Join({Burst("10.1.0.1", 1, 0), Burst("10.2.0.1", perAddress, 1), Spread(3, all - 1 - perAddress, 2, true),
               Burst("10.99.0.1", 1, kGrace + 2)}),
         {2}},
        // Full of connections still within their grace: the newcomer is the one that waits.
        {"FullOfYoungConnectionsTheNewcomerWaits",
         Join({Spread(4, all, 0, true), Burst("10.99.0.1", 1, kGrace - 1)}), {all + 1}},
    };
}

TEST(PeerAdmission, HalfOpenBoundsAndWhichGoes) {
    for (const HalfOpenCase& c : HalfOpenCases()) {
        PeerAdmission admission(kLimits);
        std::set<int> closed;
        auto close = [&](void* key) { closed.insert(static_cast<int>(reinterpret_cast<uintptr_t>(key))); };
        for (size_t i = 0; i < c.openings.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            const bool kept = admission.OpenHalf(Key(n), c.openings[i].address, c.openings[i].atMs, close);
            EXPECT_EQ(kept, closed.count(n) == 0) << c.name << ": connection " << n;
            EXPECT_LE(admission.HalfOpenCount(), static_cast<size_t>(kLimits.maxHalfOpen)) << c.name;
        }
        EXPECT_EQ(closed, c.closed) << c.name;
        // Each closed one left its record already; each kept one is still listed.
        for (size_t i = 0; i < c.openings.size(); ++i) {
            const int n = static_cast<int>(i) + 1;
            EXPECT_EQ(admission.LeaveHalf(Key(n)), c.closed.count(n) == 0) << c.name << ": connection " << n;
        }
        EXPECT_EQ(admission.HalfOpenCount(), 0u) << c.name;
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
        PeerAdmission admission(kLimits);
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

// A place given up by an idle newcomer is not handed straight back to its address or its
// neighbours; one that moved bytes leaves no wait; the wait ends.
struct WaitCase {
    const char* name;
    const char* turnedOver;
    uint64_t moved;
    const char* knocker;
    uint32_t afterMs;
    bool admitted;
};

TEST(PeerAdmission, IdleNewcomersNeighbourhoodWaitsForAPlace) {
    const uint32_t wait = kLimits.idleTurnoverWaitMs;
    const WaitCase cases[] = {
        {"SameAddress", "10.0.0.9", 0, "10.0.0.9", 0, false},
        {"Neighbour", "10.0.0.9", 0, "10.0.0.200", 0, false},
        {"NeighbourBeforeTheWaitEnds", "10.0.0.9", 0, "10.0.0.200", wait - 1, false},
        {"AfterTheWait", "10.0.0.9", 0, "10.0.0.9", wait, true},
        {"AnotherNeighbourhood", "10.0.0.9", 0, "10.0.1.9", 0, true},
        {"ItMovedBytes", "10.0.0.9", 1, "10.0.0.9", 0, true},
        {"Ipv6Neighbour", "2001:db8:1:2::5", 0, "2001:db8:1:2:ffff::1", 0, false},
        {"Ipv6AnotherNeighbourhood", "2001:db8:1:2::5", 0, "2001:db8:1:3::5", 0, true},
    };
    for (const WaitCase& c : cases) {
        PeerAdmission admission(kLimits);
        int torrent = 0;
        const uint32_t start = 4000000000u;  // the clock wraps during the wait
        admission.TurnedOver(&torrent, c.turnedOver, c.moved, start);
        const PeerAdmission::Place place = admission.TakePlace(&torrent, c.knocker, Key(1), 5, 0, start + c.afterMs);
        EXPECT_EQ(place == PeerAdmission::Place::kTaken, c.admitted) << c.name;
        // Another torrent's places are its own.
        int other = 0;
        EXPECT_EQ(admission.TakePlace(&other, c.knocker, Key(2), 5, 0, start), PeerAdmission::Place::kTaken) << c.name;
    }
}

// The neighbourhoods remembered are bounded: past kMaxWaiting the one whose wait ends
// first is forgotten, and the others still wait.
TEST(PeerAdmission, WaitingNeighbourhoodsAreBounded) {
    PeerAdmission admission(kLimits);
    int torrent = 0;
    const auto n = static_cast<int>(PeerAdmission::kMaxWaiting);
    auto address = [](int i) { return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; };
    for (int i = 0; i <= n; ++i) admission.TurnedOver(&torrent, address(i), 0, static_cast<uint32_t>(i));
    const auto now = static_cast<uint32_t>(n);
    EXPECT_EQ(admission.TakePlace(&torrent, address(0), Key(1), 5, 0, now), PeerAdmission::Place::kTaken)
        << "the first to end is forgotten";
    EXPECT_EQ(admission.TakePlace(&torrent, address(1), Key(2), 5, 0, now), PeerAdmission::Place::kRefused);
    EXPECT_EQ(admission.TakePlace(&torrent, address(n), Key(3), 5, 0, now), PeerAdmission::Place::kRefused);
}

// The sources counted are bounded: past kMaxCountedSources a new source is not counted, and
// its connection pushes out none, not even one whose source came twice.
TEST(PeerAdmission, CountedSourcesAreBounded) {
    PeerAdmission admission(kLimits);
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
