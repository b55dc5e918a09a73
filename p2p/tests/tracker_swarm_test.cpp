// Whole sessions with the real peer network and no web seed: the only way a leecher can
// learn of another peer is the tracker's reply, so a finished swarm shows that announces,
// replies, connects, the wire and storage work together.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "p2p/peer_network.h"
#include "p2p/tests/session_fixture.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kStarted = 1;
constexpr std::uint8_t kCompleted = 2;

// One session listening on 127.0.0.1 with one torrent that announces to the fake tracker.
struct Member {
    std::unique_ptr<qv::P2PSession> session;
    qv::Torrent* torrent = nullptr;
    std::uint16_t port = 0;
};

// Another process may take a free port before the bind, so a few are tried.
std::uint16_t StartListening(qv::P2PSession& session) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t port = qvtest::freeLoopbackPort();
        if (session.Start(port) == 0 &&
            static_cast<qv::TcpPeerNetwork*>(session.Network())->IsListening()) {
            return port;
        }
        session.Stop();
    }
    return 0;
}

// The announces one member sent, told apart by its peer id.
std::vector<qvtest::FakeAnnounce> AnnouncesOf(qvtest::FakeTracker& tracker, qv::P2PSession& session) {
    std::vector<qvtest::FakeAnnounce> mine;
    for (auto& a : tracker.Announces()) {
        if (std::memcmp(a.peerId.data(), session.PeerId(), a.peerId.size()) == 0) mine.push_back(a);
    }
    return mine;
}

bool HasEvent(const std::vector<qvtest::FakeAnnounce>& announces, std::uint8_t event) {
    return std::any_of(announces.begin(), announces.end(), [&](const auto& a) { return a.event == event; });
}

// One seeder and three leechers. The tracker's peer list grows with every member that has
// announced, so each newcomer is told of all before it; the leechers are never handed a
// peer any other way, and the torrent names no web seed.
TEST(TrackerSwarm, MembersFindEachOtherThroughTheTrackerAndComplete) {
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    qvtest::TempDir dir;
    // Sizes that end mid-block and mid-piece, and a one-byte file.
    const std::vector<qvtest::SeedFile> files{{"a.bin", qvtest::randomBytes(150001, 71)},
                                              {"sub/b.bin", qvtest::randomBytes(1, 72)},
                                              {"sub/c.bin", qvtest::randomBytes(90000, 73)}};
    const std::string torrentPath = qvtest::MakeTorrent(dir.path() / "seed", "pack", files, 15);
    ASSERT_FALSE(torrentPath.empty());

    qvtest::FakeTracker tracker;
    ASSERT_TRUE(tracker.Start());
    tracker.SetPeers({}, 1800);
    std::vector<qvtest::FakePeer> announced;

    constexpr int kLeechers = 3;
    std::array<Member, kLeechers + 1> members;
    // Members stop before the tracker goes, and their torrents leave their sessions.
    struct Teardown {
        std::array<Member, kLeechers + 1>& members;
        ~Teardown() {
            for (auto& m : members) {
                if (m.session == nullptr) continue;
                m.session->Stop();
                if (m.torrent != nullptr) m.session->RemoveTorrent(m.torrent);
            }
        }
    } teardown{members};

    for (int i = 0; i <= kLeechers; ++i) {
        Member& m = members[i];
        qv::P2PSessionConfig config;
        config.peerNetworkFactory = [] { return qv::TcpPeerNetwork::Create(); };
        m.session = std::make_unique<qv::P2PSession>(config);
        m.port = StartListening(*m.session);
        ASSERT_NE(m.port, 0) << "member " << i;
        const fs::path save = i == 0 ? dir.path() / "seed" : dir.path() / ("l" + std::to_string(i));
        fs::create_directories(save);
        int rc = -1;
        m.torrent = m.session->AddTorrent(torrentPath.c_str(), &rc);
        ASSERT_NE(m.torrent, nullptr) << "member " << i << " code " << rc;
        ASSERT_EQ(m.torrent->SetSavePath(save.c_str()), 0);
        ASSERT_EQ(m.torrent->SetTrackerUrl(tracker.Url().c_str()), 0);
        ASSERT_EQ(m.torrent->Start(), 0);
        ASSERT_TRUE(qvtest::waitFor([&] { return HasEvent(AnnouncesOf(tracker, *m.session), kStarted); }))
            << "member " << i << " never announced its start";
        if (i == 0) {
            // The seeder checks its files first; leechers that reach it before it is ready
            // would find nothing to fetch.
            ASSERT_TRUE(qvtest::waitFor([&] { return m.torrent->IsReady() || m.torrent->GetError() != 0; }));
            ASSERT_EQ(m.torrent->GetError(), 0);
            ASSERT_EQ(m.torrent->GetBytesLeft(), 0u);
        }
        announced.push_back({"127.0.0.1", m.port});
        tracker.SetPeers(announced, 1800);
    }

    for (int i = 1; i <= kLeechers; ++i) {
        qv::Torrent* t = members[i].torrent;
        ASSERT_TRUE(qvtest::waitFor([&] { return t->GetBytesLeft() == 0 || t->GetError() != 0; }))
            << "leecher " << i << " has " << t->GetBytesLeft() << " bytes left";
        ASSERT_EQ(t->GetError(), 0) << "leecher " << i;
        ASSERT_TRUE(qvtest::waitFor([&] { return HasEvent(AnnouncesOf(tracker, *members[i].session), kCompleted); }))
            << "leecher " << i << " never announced completion";
    }

    const std::uint64_t total = members[0].torrent->TotalLength();
    for (int i = 1; i <= kLeechers; ++i) {
        Member& m = members[i];
        auto mine = AnnouncesOf(tracker, *m.session);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine.front().event, kStarted) << "leecher " << i;
        EXPECT_EQ(mine.front().left, total) << "leecher " << i;
        EXPECT_EQ(mine.front().port, m.port) << "leecher " << i;
        // Every byte came over the wire from peers the tracker named.
        EXPECT_EQ(m.torrent->GetWebSeedBytes(), 0u) << "leecher " << i;
        EXPECT_GE(m.torrent->GetDownloadedBytes(), total) << "leecher " << i;
        EXPECT_EQ(m.torrent->PresentPieceCount(), m.torrent->PieceCount()) << "leecher " << i;
        for (const auto& f : files) {
            EXPECT_EQ(qvtest::sha1sumOf(dir.path() / ("l" + std::to_string(i)) / "pack" / f.path),
                      qvtest::sha1sumOf(dir.path() / "seed" / "pack" / f.path))
                << "leecher " << i << " file " << f.path;
        }
    }
    EXPECT_GT(members[0].torrent->GetUploadedBytes(), 0u);
    auto seeder = AnnouncesOf(tracker, *members[0].session);
    ASSERT_FALSE(seeder.empty());
    EXPECT_EQ(seeder.front().event, kStarted);
}

}  // namespace
