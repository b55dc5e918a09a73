// Announce scheduling against the fake tracker, with a manual clock standing in for the
// engine's ticks and a small torrent and session playing the rest of the engine.
#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/tracker.h"
#include "platform/clock.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/test_support.h"

namespace {

using qv::Tracker;
using qvtest::FakeTracker;

// The waits checked below are whole numbers of ticks (30 s is 240, 60 s is 480), which is why the
// tests can compare times for equality. Another step has to divide them as well.
constexpr std::uint32_t kTickMs = 125;

// The clock moves only when a test advances it, so announce times do not depend on how fast the
// test runs.
class FakeSession final : public qv::TrackerSession {
public:
    const std::uint8_t* PeerId() override { return m_peerId.data(); }
    std::uint16_t ListenPort() override { return m_port; }
    qv::Clock& GetClock() override { return m_clock; }

    // Starts above zero because TickUntilAnnounce returns 0 for no announce, so a real post time
    // must not be 0.
    qv::ManualClock m_clock{1000};
    std::array<std::uint8_t, 20> m_peerId{'-', 'Q', 'V', '0', '1', '0', '1', '-'};
    std::uint16_t m_port = 6881;
};

struct ListedPeer {
    std::string address;
    std::uint16_t port;
    bool operator==(const ListedPeer&) const = default;
};

// Plays the torrent with two separate locks: m_lock guards the holds, counters and peer list,
// m_announceLock the announce state that the tracker reads and writes directly.
class FakeTorrent final : public qv::TrackerTorrent {
public:
    // Counts twice: m_holds goes back down on release and must end at zero, while m_acquired only
    // grows, so a post stays visible even after its announce has finished.
    TrackerTorrent* Acquire() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_holds;
        ++m_acquired;
        return this;
    }
    void Release() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_holds;
    }
    bool IsStopped() override { return m_stopped; }
    const std::string& TrackerUrl() override { return m_url; }
    const std::uint8_t* InfoHash() override { return m_hash.data(); }
    std::int32_t PeersWanted() override { return 50; }
    // Takes all three values under one lock, so an announce does not mix counters from before and
    // after a change.
    void ReadCounters(std::uint64_t* up, std::uint64_t* down, std::uint64_t* left) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        *up = m_uploaded;
        *down = m_downloaded;
        *left = m_left;
    }
    // Gives the tracker the lock and the fields themselves, not a snapshot, so the tests see its
    // updates in the members. The values are matched by position and must stay in this order.
    qv::TrackerAnnounceState AnnounceState() override
    {
        return {m_announceLock, m_pending, m_startedAnnounced, m_completedAnnounced,
                m_lastAnnounceTick, m_failedAnnounces, m_announceInterval, m_lastResult};
    }
    int AddPeer(const char* address, std::uint16_t port) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ListedPeer peer{address, port};
        // A peer listed before is accepted without being added again. Returning 0 matters, as a
        // repeated peer in a reply must not count as an error.
        if (std::find(m_peers.begin(), m_peers.end(), peer) != m_peers.end()) return 0;
        m_peers.push_back(peer);
        return 0;
    }

    void SetLeft(std::uint64_t left)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_left = left;
    }
    int Acquired()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_acquired;
    }
    std::int32_t Pending()
    {
        std::lock_guard<std::mutex> lock(m_announceLock);
        return m_pending;
    }
    std::vector<ListedPeer> Peers()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_peers;
    }

    std::mutex m_lock;
    int m_holds = 0;
    int m_acquired = 0;  // every hold an announce post took
    bool m_stopped = false;
    std::string m_url;
    std::array<std::uint8_t, 20> m_hash{1, 2, 3};
    // Three different values, so that swapped counters would show in the recorded announce. The
    // non-zero m_left makes the torrent start out incomplete.
    std::uint64_t m_uploaded = 10, m_downloaded = 20, m_left = 1000;
    std::vector<ListedPeer> m_peers;

    std::mutex m_announceLock;
    std::int32_t m_pending = 0;
    std::uint32_t m_startedAnnounced = 0;
    std::uint32_t m_completedAnnounced = 0;
    std::uint32_t m_lastAnnounceTick = 0;
    std::int32_t m_failedAnnounces = 0;
    std::int32_t m_announceInterval = -1;
    std::atomic<std::int32_t> m_lastResult{0};
};

// Runs the real Tracker against a FakeTracker that records the announces it gets. The tracker is
// declared last and so destroyed first, before the session and torrent it works with.
class trackerAnnounce : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tracker must be up first, since the announce URL is built from its address.
        ASSERT_TRUE(m_fake.Start());
        ASSERT_EQ(m_tracker.Initialize(&m_session), 0);
        m_torrent.m_url = "http://" + m_fake.Url() + "/announce";
        m_tracker.ResetAnnounceState(&m_torrent);
    }
    void TearDown() override
    {
        // Destroy comes before the check: once the tracker is shut down, no announce may still
        // hold the torrent.
        m_tracker.Destroy();
        EXPECT_EQ(m_torrent.m_holds, 0);
    }

    // One engine tick: the decision, then the announce it posted (if any) run to its end.
    // True when an announce was posted.
    bool Tick()
    {
        // The hold is taken within Update, so comparing the count right after it tells whether
        // this tick posted. The wait that follows lets the announce finish, so that the next tick
        // decides on its result.
        int before = m_torrent.Acquired();
        EXPECT_EQ(m_tracker.Update(&m_torrent), 0);
        bool posted = m_torrent.Acquired() > before;
        EXPECT_TRUE(qvtest::waitFor([&] { return m_torrent.Pending() == 0; }));
        return posted;
    }
    // Ticks until an announce is posted or the time is up; the clock time of the post.
    std::uint64_t TickUntilAnnounce(std::uint64_t limitMs)
    {
        // The clock advances only after a tick without a post. The returned time is therefore the
        // exact time of the post, and a following call starts from that same moment. The end of
        // the limit still gets a tick.
        std::uint64_t end = m_session.m_clock.NowMs() + limitMs;
        while (m_session.m_clock.NowMs() <= end) {
            if (Tick()) return m_session.m_clock.NowMs();
            m_session.m_clock.Advance(kTickMs);
        }
        return 0;
    }
    // Event codes in the order of arrival: 0 regular, 1 started, 2 completed, 3 stopped.
    std::vector<int> Events()
    {
        std::vector<int> out;
        for (const auto& a : m_fake.Announces()) out.push_back(a.event);
        return out;
    }

    FakeTracker m_fake;
    FakeSession m_session;
    FakeTorrent m_torrent;
    Tracker m_tracker;
};

// Regular announces while bytes are left; once nothing is left, one completed announce,
// and every later regular announce goes out as completed too.
TEST_F(trackerAnnounce, EventsFollowStartedRegularCompletedStopped)
{
    m_fake.SetPeers({}, 120);
    EXPECT_TRUE(Tick());  // started, on the first tick
    EXPECT_EQ(m_torrent.m_lastResult.load(), 0);
    EXPECT_EQ(m_torrent.m_announceInterval, 120);
    EXPECT_FALSE(Tick());  // nothing due while bytes are left and the interval runs

    std::uint64_t start = m_session.m_clock.NowMs();
    std::uint64_t regular = TickUntilAnnounce(200000);
    EXPECT_EQ(regular - start, 120000u);

    m_torrent.SetLeft(0);
    EXPECT_TRUE(Tick());  // completed, at once
    EXPECT_FALSE(Tick());
    // The completed announce restarts the interval, so the next one is due 120 s after it and not
    // after the earlier regular one.
    start = m_session.m_clock.NowMs();
    regular = TickUntilAnnounce(200000);
    EXPECT_EQ(regular - start, 120000u);

    EXPECT_EQ(m_tracker.PostStopAnnounce(&m_torrent), 0);
    EXPECT_TRUE(qvtest::waitFor([&] { return m_torrent.Pending() == 0; }));

    // Started, one regular, completed when nothing was left, the next regular one sent as
    // completed, then stopped.
    EXPECT_EQ(Events(), (std::vector<int>{1, 0, 2, 2, 3}));
    auto announces = m_fake.Announces();
    EXPECT_EQ(announces[0].left, 1000u);
    EXPECT_EQ(announces[2].left, 0u);
    EXPECT_EQ(announces[0].uploaded, 10u);
    EXPECT_EQ(announces[0].downloaded, 20u);
    EXPECT_EQ(announces[0].port, 6881);
    EXPECT_EQ(announces[0].peerId, m_session.m_peerId);
    EXPECT_EQ(announces[0].infoHash, m_torrent.m_hash);
    EXPECT_EQ(announces[0].peersWanted, 50);
}

// A started announce with nothing left also sets the completed mark. Without that, the next tick
// would send a separate completed announce instead of waiting 60 s.
TEST_F(trackerAnnounce, StartedWithNothingLeftCountsAsCompleted)
{
    m_torrent.SetLeft(0);
    m_fake.SetPeers({}, 60);
    EXPECT_TRUE(Tick());
    EXPECT_NE(m_torrent.m_completedAnnounced, 0u);
    std::uint64_t start = m_session.m_clock.NowMs();
    EXPECT_EQ(TickUntilAnnounce(100000) - start, 60000u);
    // No completed announce of its own: the regular one goes out as completed.
    EXPECT_EQ(Events(), (std::vector<int>{1, 2}));
}

TEST_F(trackerAnnounce, StoppedIsSentOnlyAfterAStartedAnnounce)
{
    // Returns 0 although nothing is sent: with no successful started announce there is nothing to
    // take back. Only a null torrent or an unknown event gives 1.
    EXPECT_EQ(m_tracker.PostStopAnnounce(&m_torrent), 0);
    EXPECT_TRUE(qvtest::waitFor([&] { return m_torrent.Pending() == 0; }));
    EXPECT_EQ(m_fake.AnnounceCount(), 0u);
    EXPECT_EQ(m_tracker.PostStopAnnounce(static_cast<qv::TrackerTorrent*>(nullptr)), 1);
    EXPECT_EQ(m_tracker.PostAnnounce(&m_torrent, 5), 1);
}

TEST_F(trackerAnnounce, NoTrackerNoPortOrStoppedNeverAnnounces)
{
    m_torrent.m_url.clear();
    EXPECT_FALSE(Tick());
    m_torrent.m_url = m_fake.Url();
    m_session.m_port = 0;
    EXPECT_FALSE(Tick());
    EXPECT_EQ(m_tracker.PostStopAnnounce(&m_torrent), 0);
    EXPECT_EQ(m_torrent.Pending(), 0);
    m_session.m_port = 6881;
    m_torrent.m_stopped = true;
    // A stopped torrent is reported with 6, unlike a missing URL or port, where Update returns 0
    // and simply posts nothing.
    EXPECT_EQ(m_tracker.Update(&m_torrent), 6);
    EXPECT_EQ(m_tracker.Update(static_cast<qv::TrackerTorrent*>(nullptr)), 1);
    EXPECT_EQ(m_fake.AnnounceCount(), 0u);
}

// Unusable addresses and port 0 are left out one by one without failing the reply, so two of seven
// entries remain. A loopback address is kept.
TEST_F(trackerAnnounce, PeersOfTheReplyReachTheTorrent)
{
    m_fake.SetPeers({{"10.1.2.3", 6881},
                     {"0.0.0.0", 6881},          // unspecified
                     {"255.255.255.255", 6881},  // broadcast
                     {"224.0.0.251", 6881},      // multicast
                     {"10.1.2.4", 0},            // no port
                     {"127.0.0.1", 40000},
                     {"10.1.2.3", 6881}},        // listed twice
                    1800);
    EXPECT_TRUE(Tick());
    EXPECT_EQ(m_torrent.m_lastResult.load(), 0);
    EXPECT_NE(m_torrent.m_startedAnnounced, 0u);
    const std::vector<ListedPeer> expected{{"10.1.2.3", 6881}, {"127.0.0.1", 40000}};
    EXPECT_EQ(m_torrent.Peers(), expected);

    // A known peer adds nothing again, and the announce still succeeds.
    m_session.m_clock.Advance(1800000);
    EXPECT_TRUE(Tick());
    EXPECT_EQ(m_torrent.m_lastResult.load(), 0);
    EXPECT_EQ(m_torrent.Peers(), expected);
}

TEST_F(trackerAnnounce, IntervalIsHeldToItsRange)
{
    struct Case {
        std::int32_t sent;
        std::int32_t kept;
    };
    // The range is 60 to 86400 seconds: 0 and -5 are raised to 60, 900 stays, and 2000000000 is
    // cut to one day.
    const std::array<Case, 4> cases{{{0, 60}, {-5, 60}, {900, 900}, {2000000000, 86400}}};
    for (const Case& c : cases) {
        m_fake.SetPeers({}, c.sent);
        // Makes a started announce due again, so each case posts on its first tick without moving
        // the clock.
        m_tracker.ResetAnnounceState(&m_torrent);
        EXPECT_TRUE(Tick()) << c.sent;
        EXPECT_EQ(m_torrent.m_announceInterval, c.kept) << c.sent;
    }
}

TEST_F(trackerAnnounce, NegativeCountIsAFailureWithResultZero)
{
    m_fake.SetRawReply(FakeTracker::BuildReply(60, {}, 200));
    EXPECT_TRUE(Tick());
    // The last result stays 0 here, so it cannot tell this failure from a success. The missing
    // started mark and the failure count do.
    EXPECT_EQ(m_torrent.m_lastResult.load(), 0);
    EXPECT_EQ(m_torrent.m_startedAnnounced, 0u);
    EXPECT_EQ(m_torrent.m_failedAnnounces, 1);
}

// A tracker that answers nothing sees attempts spaced by the growing back-off, up to its
// cap, for started and regular announces alike; a success ends the back-off.
TEST_F(trackerAnnounce, DownTrackerSeesAnnouncesSpacedByTheBackOff)
{
    m_fake.SetMode(FakeTracker::Mode::CloseWithoutReply);
    std::vector<std::uint64_t> times;
    std::uint64_t last = TickUntilAnnounce(1000);
    ASSERT_NE(last, 0u);
    EXPECT_EQ(m_torrent.m_lastResult.load(), qv::kAnnounceNoReply);
    // After k failures the wait is min(k, 10) x 30 s: 30 s, 60 s and so on up to 300 s at k = 10.
    // Attempts 11 and 12 show that it stays there. The limit of 400 s lies above that cap.
    for (int k = 1; k <= 12; ++k) {
        std::uint64_t next = TickUntilAnnounce(400000);
        ASSERT_NE(next, 0u) << "attempt " << k;
        EXPECT_EQ(next - last, static_cast<std::uint64_t>(std::min(k, 10)) * 30000u)
            << "attempt " << k;
        last = next;
    }
    // The first attempt plus the twelve of the loop.
    EXPECT_EQ(m_fake.AnnounceCount(), 13u);
    EXPECT_EQ(m_torrent.m_startedAnnounced, 0u);

    m_fake.SetPeers({}, 60);
    last = TickUntilAnnounce(400000);
    EXPECT_EQ(m_torrent.m_lastResult.load(), 0);
    EXPECT_NE(m_torrent.m_startedAnnounced, 0u);
    EXPECT_EQ(m_torrent.m_failedAnnounces, 0);

    // Regular announces: the interval, then the interval plus the back-off.
    m_fake.SetMode(FakeTracker::Mode::CloseWithoutReply);
    // The success cleared the failure count, so this first regular announce comes after the plain
    // interval of 60 s.
    std::uint64_t next = TickUntilAnnounce(100000);
    EXPECT_EQ(next - last, 60000u);
    last = next;
    // One failure adds 30 s to the interval: 60000 + 30000 = 90000. The second makes it 60000 +
    // 60000 = 120000.
    next = TickUntilAnnounce(200000);
    EXPECT_EQ(next - last, 90000u);
    last = next;
    next = TickUntilAnnounce(200000);
    EXPECT_EQ(next - last, 120000u);
    EXPECT_EQ(Events().back(), 0);
}

}  // namespace
