// The session itself: the buffer budget and the queue quota in 64 bits, limits, the torrent
// list, start and stop in every state, the engine thread's pace on a manual clock, and the
// teardown order (torrents stop while their components still exist).
#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <sstream>
#include <vector>

#include "p2p/tests/fake_peer_network.h"
#include "p2p/tests/session_fixture.h"
#include "p2p/upload_queue.h"
#include "platform/clock.h"
#include "tests/support/fake_tracker.h"
#include "tests/support/http_child_process.h"

namespace {

TEST(SessionBudget, CapIsEightySecondsOfTheThreeLimitsWithoutOverflow) {
    struct Case {
        int32_t up, down, http;
        int64_t cap;
    };
    const std::array<Case, 5> cases{{
        {0x800000, 0x800000, 0x800000, int64_t{1920} << 20},  // the defaults: 1920 MiB
        {0, 0, 0, 0},
        {9000000, 0, 0, int64_t{720000000}},  // past the point where 32 bits overflow
        {100 << 20, 100 << 20, 100 << 20, int64_t{24000} << 20},
        {INT32_MAX, INT32_MAX, INT32_MAX, int64_t{INT32_MAX} * 240},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(qv::P2PSession::BufferCap(c.up, c.down, c.http), c.cap) << c.up << " " << c.down << " " << c.http;
    }
}

TEST(SessionBudget, ReserveEnforcesTheCapOnlyWhenAsked) {
    qv::P2PSession session;
    ASSERT_EQ(session.SetUploadBandwidthLimit(100 << 20), 0);
    ASSERT_EQ(session.SetDownloadBandwidthLimit(100 << 20), 0);
    ASSERT_EQ(session.SetHttpDownloadBandwidthLimit(100 << 20), 0);
    EXPECT_EQ(session.ReserveBufferBytes(1 << 20, true), 0) << "fast limits must not refuse every upload";
    ASSERT_EQ(session.SetUploadBandwidthLimit(1000), 0);
    ASSERT_EQ(session.SetDownloadBandwidthLimit(0), 0);
    ASSERT_EQ(session.SetHttpDownloadBandwidthLimit(0), 0);
    EXPECT_EQ(session.ReserveBufferBytes(1, true), 21) << "cap 80000 is already passed";
    EXPECT_EQ(session.ReserveBufferBytes(1 << 20, false), 0) << "the scheduler reserves without the cap";
    EXPECT_EQ(session.ReservedBufferBytes(), (1 << 20) * 2);
    session.ReleaseBufferBytes(1 << 20);
    session.ReleaseBufferBytes(1 << 20);
    EXPECT_EQ(session.ReserveBufferBytes(80000, true), 0) << "exactly the cap";
    EXPECT_EQ(session.ReserveBufferBytes(1, true), 21);
    ASSERT_EQ(session.SetUploadBandwidthLimit(0), 0);
    session.ReleaseBufferBytes(80000);
    EXPECT_EQ(session.ReserveBufferBytes(1, true), 21) << "all limits 0: every enforced reservation fails";
}

// A piece buffer given back is kept for the next piece while the kept ones and the
// reserved bytes together fit the budget: memory stays within the budget and a busy seeder
// no longer asks the allocator for fresh pages per piece.
TEST(SessionBudget, ReturnedPieceBuffersAreReusedWithinTheBudget) {
    qvtest::TempDir dir;
    std::string path = qvtest::MakeTorrent(dir.path(), "content", {{"a.bin", qvtest::randomBytes(4 * 32768, 5)}});
    ASSERT_FALSE(path.empty());
    qv::P2PSession session;
    qvtest::Listed listed(session);
    qv::Torrent* torrent = listed.Add(qvtest::AddSeeded(session, path, dir.path() / "save", ""));
    ASSERT_NE(torrent, nullptr);
    const int32_t piece = torrent->NominalPieceLength();
    ASSERT_EQ(piece, 32768);
    ASSERT_EQ(session.SetBufferBudget(2 * piece), 0);
    std::array<qv::TorrentPiece*, 3> records{torrent->Piece(0), torrent->Piece(1), torrent->Piece(2)};
    auto allocate = [&](qv::TorrentPiece* record) {
        std::lock_guard<std::mutex> lock(record->m_lock);
        return session.AllocatePieceBuffer(torrent, record);
    };
    auto give = [&](qv::TorrentPiece* record) {
        std::lock_guard<std::mutex> lock(record->m_lock);
        record->m_useCount = 0;
        session.ReturnPieceBuffer(std::move(record->m_buffer), piece);
    };
    ASSERT_EQ(allocate(records[0]), 0);
    ASSERT_EQ(allocate(records[1]), 0);
    EXPECT_EQ(allocate(records[2]), 21) << "the budget holds two pieces";
    const uint8_t* first = records[0]->m_buffer.get();
    const uint8_t* second = records[1]->m_buffer.get();
    give(records[0]);
    give(records[1]);
    EXPECT_EQ(session.ReservedBufferBytes(), 0);
    // Both come back, most recently returned first, and nothing more is kept than fits.
    ASSERT_EQ(allocate(records[2]), 0);
    EXPECT_EQ(records[2]->m_buffer.get(), second);
    ASSERT_EQ(allocate(records[0]), 0);
    EXPECT_EQ(records[0]->m_buffer.get(), first);
    EXPECT_EQ(session.ReservedBufferBytes(), 2 * piece);
    give(records[2]);
    give(records[0]);
    // With one piece reserved only one spare fits beside it.
    ASSERT_EQ(allocate(records[1]), 0);
    give(records[1]);
    EXPECT_EQ(session.ReservedBufferBytes(), 0);
}

// A seeder's loaded pieces wait in memory for the next request until an idle drop, which
// only a listed torrent gets: a torrent removed with pieces loaded gives their reservation
// back when it goes, or every such removal would shrink the budget for good until nothing
// loads or downloads any more.
TEST(SessionBudget, RemovedTorrentGivesBackWhatItsLoadedPiecesReserved) {
    qvtest::TempDir dir;
    // Four pieces, the last a short one (a whole piece length is reserved for it too).
    std::string path = qvtest::MakeTorrent(dir.path(), "content", {{"a.bin", qvtest::randomBytes(3 * 32768 + 5000, 6)}});
    ASSERT_FALSE(path.empty());
    const std::array<std::vector<int32_t>, 3> cases{{{}, {1}, {0, 1, 3}}};
    for (const std::vector<int32_t>& loaded : cases) {
        qv::P2PSession session;
        qv::Torrent* torrent = qvtest::AddSeeded(session, path, dir.path() / "save", "");
        ASSERT_NE(torrent, nullptr);
        for (int32_t index : loaded) {
            qv::TorrentPiece* record = torrent->Piece(index);
            std::lock_guard<std::mutex> lock(record->m_lock);
            ASSERT_EQ(session.AllocatePieceBuffer(torrent, record), 0);
            record->m_loaded.store(1);
        }
        EXPECT_EQ(session.ReservedBufferBytes(), int64_t{32768} * static_cast<int64_t>(loaded.size()));
        ASSERT_EQ(session.RemoveTorrent(torrent), 0);
        EXPECT_EQ(session.ReservedBufferBytes(), 0) << loaded.size() << " pieces loaded";
    }
}

TEST(SessionBudget, QueueQuota) {
    struct Case {
        int32_t download, http, ready, quota;
    };
    const std::array<Case, 6> cases{{
        {1 << 20, 1 << 20, 0, 0},
        {1 << 20, 1 << 20, 1, 128 << 20},
        {100, 0, 3, 64 * 34},  // the share rounds up
        {0, 0, 2, 0},
        {INT32_MAX / 8, INT32_MAX / 8, 1, INT32_MAX},  // held to 32 bits
        {5, 5, 1, 640},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(qv::P2PSession::QueueQuota(c.download, c.http, c.ready), c.quota)
            << c.download << " " << c.http << " " << c.ready;
    }
}

TEST(SessionLimits, NegativeLimitIsRefusedAndTheOldOneStays) {
    qv::P2PSession session;
    EXPECT_EQ(session.UploadLimit(), 0x800000);
    EXPECT_EQ(session.SetUploadBandwidthLimit(-1), 1);
    EXPECT_EQ(session.SetDownloadBandwidthLimit(-5), 1);
    EXPECT_EQ(session.SetHttpDownloadBandwidthLimit(INT32_MIN), 1);
    EXPECT_EQ(session.UploadLimit(), 0x800000);
    EXPECT_EQ(session.DownloadLimit(), 0x800000);
    EXPECT_EQ(session.HttpDownloadLimit(), 0x800000);
    EXPECT_EQ(session.SetHttpDownloadBandwidthLimit(0), 0);
    EXPECT_EQ(session.HttpDownloadLimit(), 0);
}

TEST(SessionLifecycle, StartAndStopInEveryState) {
    qvtest::FakePeerNetwork network;
    qv::P2PSessionConfig config;
    config.peerNetworkFactory = [&] { return &network; };
    qv::P2PSession session(config);
    EXPECT_EQ(session.Stop(), 0) << "never started";
    EXPECT_EQ(session.Network(), nullptr);
    ASSERT_EQ(session.Start(0), 0);
    EXPECT_EQ(session.Start(0), 5) << "a second start without a stop";
    EXPECT_FALSE(session.PortMapped()) << "port 0 maps nothing";
    EXPECT_EQ(network.m_starts.load(), 1);
    EXPECT_EQ(network.m_host, &session);
    ASSERT_NE(session.PeerId(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(session.PeerId()), 8), "-QV0101-");
    for (int i = 8; i < 20; ++i) EXPECT_NE(session.PeerId()[i], 0xFF);
    EXPECT_FALSE(session.EncodedPeerId().empty());
    EXPECT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() >= 2; })) << "the engine thread ticks";
    EXPECT_EQ(network.m_keepAliveMs.load(), 100000u);
    EXPECT_EQ(network.m_incomingMs.load(), 200000u);
    EXPECT_EQ(session.Stop(), 0);
    EXPECT_EQ(network.m_stops.load(), 1);
    EXPECT_EQ(network.m_releases.load(), 1);
    EXPECT_EQ(session.Scheduler(), nullptr);
    EXPECT_EQ(session.GetDiskManager(), nullptr);
    EXPECT_EQ(session.Stop(), 0) << "twice";
    ASSERT_EQ(session.Start(0), 0) << "again after a stop";
    EXPECT_EQ(network.m_starts.load(), 2);
}

TEST(SessionLifecycle, FailedNetworkStartLeavesTheSessionIdle) {
    qvtest::FakePeerNetwork network;
    network.m_startResult = 10;
    qv::P2PSessionConfig config;
    config.peerNetworkFactory = [&] { return &network; };
    qv::P2PSession session(config);
    EXPECT_EQ(session.Start(0), 10);
    EXPECT_FALSE(session.IsStarted());
    EXPECT_EQ(session.GetDiskManager(), nullptr);
    EXPECT_EQ(network.m_releases.load(), 1);
}

// A session on a manual clock with the network without sockets, so a test steps the engine's
// pace itself.
struct Clocked {
    explicit Clocked(bool networkAtRest) { network.m_atRest = networkAtRest; }
    qv::P2PSessionConfig Config() {
        qv::P2PSessionConfig config;
        config.clock = &clock;
        config.peerNetworkFactory = [this] { return &network; };
        return config;
    }
    // Starts the session and waits for its first tick to end.
    bool StartAndTick() {
        return session.Start(0) == 0 &&
               qvtest::waitFor([&] { return network.m_ticks.load() == 1 && clock.Waiters() == 1; });
    }

    qv::ManualClock clock{0};
    qvtest::FakePeerNetwork network;
    qv::P2PSession session{Config()};
};

TEST(SessionLifecycle, EngineTicksEvery125MillisecondsOfItsClock) {
    Clocked engine(false);
    auto& [clock, network, session] = engine;
    ASSERT_TRUE(engine.StartAndTick());
    clock.Advance(124);
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    EXPECT_EQ(network.m_ticks.load(), 1);
    clock.Advance(1);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 2 && clock.Waiters() == 1; }));
    // A late tick is followed by one more at once, then the grid goes on.
    clock.Advance(1000);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 3 && clock.Waiters() == 1; }));
    EXPECT_EQ(session.Stop(), 0) << "a stop does not wait for the clock";
}

// A session kept after its transfers (the launcher's while the game runs) must not wake the
// processor 8 times a second: with no torrent listed and the network at rest the engine
// sleeps until a torrent is added, the network wakes it, or the session stops.
TEST(SessionLifecycle, EngineSleepsWithNothingListedUntilSomethingArrives) {
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    qvtest::TempDir dir;
    const std::string path = qvtest::MakeTorrent(dir.path(), "content", {{"a.bin", qvtest::randomBytes(5000, 3)}});
    Clocked engine(true);
    auto& [clock, network, session] = engine;
    ASSERT_TRUE(engine.StartAndTick());
    // A ticking engine runs a tick at once after this; a resting one stays asleep.
    clock.Advance(60000);
    EXPECT_FALSE(qvtest::waitFor([&] { return network.m_ticks.load() > 1; }, std::chrono::milliseconds(300)));

    // A listed torrent wakes it at once and keeps it on the grid.
    qv::Torrent* torrent = session.AddTorrent(path.c_str());
    ASSERT_NE(torrent, nullptr);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 2 && clock.Waiters() == 1; }));
    clock.Advance(qv::P2PSession::kTickMs);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 3 && clock.Waiters() == 1; }));
    // Its removal lets the next tick be the last one.
    ASSERT_EQ(session.RemoveTorrent(torrent), 0);
    clock.Advance(qv::P2PSession::kTickMs);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 4 && clock.Waiters() == 1; }));
    clock.Advance(60000);
    EXPECT_FALSE(qvtest::waitFor([&] { return network.m_ticks.load() > 4; }, std::chrono::milliseconds(300)));

    // The network wakes it for a connection; while that is open the grid runs again.
    network.m_atRest = false;
    network.m_host->WakeEngine();
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 5 && clock.Waiters() == 1; }));
    clock.Advance(qv::P2PSession::kTickMs);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 6 && clock.Waiters() == 1; }));
    network.m_atRest = true;
    clock.Advance(qv::P2PSession::kTickMs);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 7 && clock.Waiters() == 1; }));
    EXPECT_EQ(session.Stop(), 0) << "a resting engine stops at once";
}

// A download's first requests go out when its torrent becomes ready, not up to a tick
// later; the grid starts again from that tick. Only a tick that queued nothing lets the next
// one come early, so no limit gets two ticks' budget in one tick's time.
TEST(SessionLifecycle, FirstReadyTorrentIsTickedAtOnce) {
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    qvtest::TempDir dir;
    const std::string path = qvtest::MakeTorrent(dir.path(), "content", {{"a.bin", qvtest::randomBytes(5000, 5)}});
    const std::string other = qvtest::MakeTorrent(dir.path(), "second", {{"b.bin", qvtest::randomBytes(6000, 6)}});
    Clocked engine(false);
    auto& [clock, network, session] = engine;
    ASSERT_TRUE(engine.StartAndTick());
    qv::Torrent* torrent = session.AddTorrent(path.c_str());
    ASSERT_NE(torrent, nullptr);
    ASSERT_EQ(torrent->SetSavePath(dir.path().c_str()), 0);
    ASSERT_EQ(torrent->Start(), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return session.ReadyTorrents() == 1; }));
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 2 && clock.Waiters() == 1; }))
        << "no tick when the torrent became ready";
    clock.Advance(qv::P2PSession::kTickMs - 1);
    ASSERT_TRUE(qvtest::waitFor([&] { return clock.Waiters() == 1; }));
    EXPECT_EQ(network.m_ticks.load(), 2);
    clock.Advance(1);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 3 && clock.Waiters() == 1; }));

    // That tick gave the ready torrent its quota: a second one waits for the grid.
    qv::Torrent* second = session.AddTorrent(other.c_str());
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->SetSavePath(dir.path().c_str()), 0);
    ASSERT_EQ(torrent->Stop(), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return session.ReadyTorrents() == 0; }));
    ASSERT_EQ(second->Start(), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return session.ReadyTorrents() == 1; }));
    EXPECT_FALSE(qvtest::waitFor([&] { return network.m_ticks.load() > 3; }, std::chrono::milliseconds(200)));
    clock.Advance(qv::P2PSession::kTickMs);
    ASSERT_TRUE(qvtest::waitFor([&] { return network.m_ticks.load() == 4 && clock.Waiters() == 1; }));
    EXPECT_EQ(session.Stop(), 0);
}

class SessionTorrents : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
        m_path = qvtest::MakeTorrent(m_dir.path(), "content", {{"a.bin", qvtest::randomBytes(50000, 31)}});
        ASSERT_EQ(m_session.Start(0), 0);
    }

    qvtest::TempDir m_dir;
    std::string m_path;
    qv::P2PSession m_session;
};

TEST_F(SessionTorrents, ListRefusesDuplicatesAndUnknownTorrents) {
    int rc = -1;
    qv::Torrent* first = m_session.AddTorrent(m_path.c_str(), &rc);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(first->TorrentFileName(), "content.torrent");
    EXPECT_EQ(m_session.AddTorrent(m_path.c_str(), &rc), nullptr);
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(m_session.AddTorrent(nullptr, &rc), nullptr);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(m_session.AddTorrent((m_dir.path() / "none.torrent").c_str(), &rc), nullptr);
    EXPECT_EQ(rc, 14);
    qvtest::writeFile(m_dir.path() / "bad.torrent", "d4:infoi1ee");
    EXPECT_EQ(m_session.AddTorrent((m_dir.path() / "bad.torrent").c_str(), &rc), nullptr);
    EXPECT_EQ(rc, 4);
    EXPECT_EQ(m_session.RemoveTorrent(first), 0);
    EXPECT_EQ(m_session.RemoveTorrent(first), 7);
    EXPECT_EQ(m_session.RemoveTorrent(nullptr), 1);
}

TEST_F(SessionTorrents, StopStopsEveryListedTorrentAndItCanStartAgain) {
    qv::Torrent* torrent = nullptr;
    ASSERT_NO_FATAL_FAILURE(qvtest::AddReady(m_session, m_path, m_dir.path(), &torrent));
    EXPECT_EQ(m_session.ActiveTorrents(), 1);
    // The ready flag is set just before the count is raised.
    EXPECT_TRUE(qvtest::waitFor([&] { return m_session.ReadyTorrents() == 1; }));
    EXPECT_EQ(m_session.Stop(), 0);
    EXPECT_TRUE(torrent->IsStopped());
    EXPECT_FALSE(torrent->IsRunning()) << "nothing holds it any more";
    EXPECT_EQ(m_session.ActiveTorrents(), 0);
    EXPECT_EQ(m_session.ReadyTorrents(), 0);
    EXPECT_EQ(torrent->Start(), 3) << "no disk manager while the session is stopped";
    ASSERT_EQ(m_session.Start(0), 0);
    ASSERT_EQ(torrent->Start(), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return torrent->IsReady(); }));
    EXPECT_EQ(torrent->GetBytesLeft(), 0u);
    EXPECT_EQ(m_session.RemoveTorrent(torrent), 0);
}

}  // namespace

namespace {

// The fake UPnP gateway on loopback, reached by its description URL (never by discovery).
class SessionPortMapping : public ::testing::Test {
protected:
    void StartGateway(const std::string& initial = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", QV_FAKE_UPNP_GATEWAY, "--state", (m_dir / "state").string(),
                                      "--port-file", (m_dir / "port").string()};
        if (!initial.empty()) {
            qvtest::writeFile(m_dir / "initial", initial);
            argv.insert(argv.end(), {"--initial", (m_dir / "initial").string()});
        }
        m_gateway.start(argv);
        ASSERT_TRUE(qvtest::waitFor([&] {
            return std::filesystem::exists(m_dir / "port") && std::filesystem::exists(m_dir / "state");
        }));
        m_url = "http://127.0.0.1:" + qvtest::readFile(m_dir / "port") + "/rootDesc.xml";
    }

    qv::P2PSessionConfig Config(const std::string& url) {
        qv::P2PSessionConfig config;
        config.mapListenPort = true;
        config.upnpDescription = qv::kLauncherMappingDescription;
        config.upnpGatewayUrl = url;
        config.upnpLocalAddress = [](std::string* text, bool* found) {
            *text = "127.0.0.1";
            *found = true;
            return 0;
        };
        return config;
    }

    std::vector<std::string> Mappings() {
        std::vector<std::string> out;
        std::istringstream in(qvtest::readFile(m_dir / "state"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("mapping ", 0) == 0) out.push_back(line.substr(8));
        }
        return out;
    }

    qvtest::TempDir m_dir;
    qvtest::ChildProcess m_gateway;
    std::string m_url;
};

TEST_F(SessionPortMapping, ListenPortIsMappedWithTheGivenDescriptionUntilStop) {
    StartGateway();
    qv::P2PSession session(Config(m_url));
    ASSERT_EQ(session.Start(6881), 0);
    EXPECT_TRUE(session.PortMapped());
    EXPECT_EQ(Mappings(), std::vector<std::string>{"TCP 6881 6881 127.0.0.1 1 SetupFileDownloader"});
    EXPECT_EQ(session.Stop(), 0);
    EXPECT_FALSE(session.PortMapped());
    EXPECT_TRUE(Mappings().empty());
}

TEST_F(SessionPortMapping, PortHeldElsewhereOrNoGatewayStartsWithoutAMapping) {
    StartGateway("mapping TCP 6881 6881 10.0.0.9 1 Other\n");
    {
        qv::P2PSession session(Config(m_url));
        ASSERT_EQ(session.Start(6881), 0);
        EXPECT_FALSE(session.PortMapped());
    }
    EXPECT_EQ(Mappings().size(), 1u) << "the other client's mapping is left alone";
    uint16_t nobody = qvtest::freeLoopbackPort();
    qv::P2PSession session(Config("http://127.0.0.1:" + std::to_string(nobody) + "/rootDesc.xml"));
    ASSERT_EQ(session.Start(6881), 0);
    EXPECT_FALSE(session.PortMapped());
    qv::P2PSession unasked;
    ASSERT_EQ(unasked.Start(6882), 0);
    EXPECT_FALSE(unasked.PortMapped()) << "no mapping unless the owner asks for one";
}

}  // namespace

namespace {

// The tracker on the engine's tick: a started torrent announces at once, the reply's peers
// reach the torrent and get a connection attempt through the network seam, and the session's
// stop sends the stopped announce before the tracker goes.
TEST(SessionTracker, StartedAnnounceConnectAttemptAndStoppedAnnounce) {
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    qvtest::TempDir dir;
    qvtest::TempDir save;
    std::string path = qvtest::MakeTorrent(dir.path(), "content", {{"a.bin", qvtest::randomBytes(50000, 41)}});
    qvtest::FakeTracker tracker;
    ASSERT_TRUE(tracker.Start());
    tracker.SetPeers({{"10.0.0.7", 6999}}, 600);
    qvtest::FakePeerNetwork network;
    network.m_connectResult = 10;
    qv::P2PSessionConfig config;
    config.peerNetworkFactory = [&] { return &network; };
    qv::P2PSession session(config);
    ASSERT_EQ(session.Start(6881), 0);
    qv::Torrent* torrent = session.AddTorrent(path.c_str());
    ASSERT_NE(torrent, nullptr);
    ASSERT_EQ(torrent->SetSavePath(save.path().c_str()), 0);
    ASSERT_EQ(torrent->SetTrackerUrl(tracker.Url().c_str()), 0);
    ASSERT_EQ(torrent->Start(), 0);
    ASSERT_TRUE(tracker.WaitForAnnounces(1));
    auto first = tracker.Announces().front();
    EXPECT_EQ(first.event, 1);
    EXPECT_EQ(first.port, 6881);
    EXPECT_EQ(std::string(first.peerId.begin(), first.peerId.begin() + 8), "-QV0101-");
    EXPECT_TRUE(std::equal(first.infoHash.begin(), first.infoHash.end(), torrent->InfoHash().begin()));
    EXPECT_EQ(first.left, torrent->TotalLength());
    ASSERT_TRUE(qvtest::waitFor([&] {
        std::lock_guard<std::mutex> lock(network.m_lock);
        return !network.m_connects.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(network.m_lock);
        EXPECT_EQ(network.m_connects.front(), 6999);
    }
    EXPECT_EQ(session.Stop(), 0);
    ASSERT_EQ(tracker.AnnounceCount(), 2u);
    EXPECT_EQ(tracker.Announces().back().event, 3);
    EXPECT_EQ(session.RemoveTorrent(torrent), 0);
}

}  // namespace
