// The tracker driving a real torrent: its announce fields, its counters in the request, and
// the reply's peers in its peer list, each holding the torrent until the torrent stops.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/peer_entry.h"
#include "p2p/torrent.h"
#include "p2p/tracker.h"
#include "p2p/tracker_torrent.h"
#include "p2p/tests/torrent_fixture.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/test_support.h"

namespace {

// Runs one announce from a qv::Tracker through a fake tracker into a torrent whose files are
// complete on disk, then stops the torrent and checks that it takes no more peers. This class
// supplies the tracker with a fixed port, no peer id and the torrent session's clock. Update only
// sets the announce going, so the test waits for the pending count to reach zero before it reads
// the results.
class TrackerSessionOn final : public qv::TrackerSession {
public:
    explicit TrackerSessionOn(qv::Clock& clock) : m_clock(clock) {}
    const std::uint8_t* PeerId() override { return nullptr; }
    std::uint16_t ListenPort() override { return 7000; }
    qv::Clock& GetClock() override { return m_clock; }

private:
    qv::Clock& m_clock;
};

std::int32_t Pending(qv::Torrent* torrent)
{
    // The count changes on another thread as the announce finishes, so it is read under its lock.
    std::lock_guard<std::mutex> lock(torrent->m_announceLock);
    return torrent->m_pendingAnnounces;
}

TEST(trackerTorrent, ReplyPeersJoinTheTorrentsPeerList)
{
    qvtest::TempDir dir;
    // 70000 bytes make five pieces of 16384, the last one 4464 bytes long, and the third piece
    // spans both files.
    const std::vector<qvtest::ContentFile> files{{"a.bin", qvtest::randomBytes(40000, 1)},
                                                 {"b.bin", qvtest::randomBytes(30000, 2)}};
    qv::TorrentMetainfo info = qvtest::MakeMetainfo("game", true, files, 16384);
    qvtest::WriteContent(dir.path(), "game", true, files);

    qvtest::FakeSession session;
    qv::Torrent* raw = nullptr;
    ASSERT_EQ(qv::Torrent::Create(&session, "game.torrent", info, &raw), 0);
    qvtest::TorrentHandle torrent(raw);
    ASSERT_EQ(torrent->SetSavePath(dir.path().string().c_str()), 0);

    qvtest::FakeTracker fake;
    ASSERT_TRUE(fake.Start());
    fake.SetPeers({{"10.0.0.1", 6881}, {"10.0.0.2", 6882}, {"0.0.0.0", 1}}, 600);
    ASSERT_EQ(torrent->SetTrackerUrl(fake.Url().c_str()), 0);

    TrackerSessionOn trackerSession(session.m_clock);
    qv::Tracker tracker;
    ASSERT_EQ(tracker.Initialize(&trackerSession), 0);
    // Verification has to come before the announce, since it is what brings the bytes left down to
    // 0.
    ASSERT_EQ(qvtest::StartAndVerify(torrent.get()), 0);

    EXPECT_EQ(tracker.Update(torrent.get()), 0);
    ASSERT_TRUE(fake.WaitForAnnounces(1));
    // The fake has seen the request by now, but the torrent may not have taken in the reply yet.
    ASSERT_TRUE(qvtest::waitFor([&] { return Pending(torrent.get()) == 0; }));
    EXPECT_EQ(torrent->m_lastAnnounceResult.load(), 0);
    EXPECT_EQ(torrent->m_announceInterval, 600);
    // Everything is here: the started announce counts as the completed one too.
    EXPECT_NE(torrent->m_startedAnnounced, 0u);
    EXPECT_NE(torrent->m_completedAnnounced, 0u);

    auto announce = fake.Announces().at(0);
    // A torrent that is already complete still sends event 1, with nothing left to fetch.
    EXPECT_EQ(announce.event, 1);
    EXPECT_EQ(announce.left, 0u);
    EXPECT_EQ(announce.port, 7000);
    EXPECT_EQ(announce.peersWanted, 50);
    EXPECT_TRUE(std::equal(info.infoHash.begin(), info.infoHash.end(), announce.infoHash.begin()));

    {
        std::lock_guard<std::mutex> lock(torrent->PeerListLock());
        EXPECT_EQ(torrent->m_peerCount, 2);
        qv::PeerEntry* first = torrent->FindPeer("10.0.0.1", 6881);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->m_attemptsLeft, 1);
        EXPECT_NE(torrent->FindPeer("10.0.0.2", 6882), nullptr);
    }

    // Stopped: the entries go, their holds with them, and no new entry is taken.
    qvtest::StopAndWaitIdle(torrent.get());
    qv::TorrentTrackerTarget target(torrent.get());
    // The 0 does not mean an entry was made; the empty list below shows that the peer was turned
    // away.
    EXPECT_EQ(target.AddPeer("10.0.0.3", 6883), 0);
    {
        std::lock_guard<std::mutex> lock(torrent->PeerListLock());
        EXPECT_EQ(torrent->m_peerCount, 0);
        EXPECT_EQ(torrent->FindPeer("10.0.0.3", 6883), nullptr);
    }
    // A stopped torrent is refused with 6.
    EXPECT_EQ(tracker.Update(torrent.get()), 6);
    tracker.Destroy();
}

}  // namespace
