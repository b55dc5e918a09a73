// The download scheduler's budgets and request expiry, stepped tick by tick on a manual
// clock against the fake peer network: the bytes requested from peers stay within the
// limit, a download completes through answered requests, and a request left unanswered is
// cancelled after 10 s and asked again.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "p2p/peer_entry.h"
#include "p2p/tests/fake_peer_network.h"
#include "p2p/tests/session_fixture.h"
#include "platform/clock.h"

namespace {

constexpr int32_t kPiece = 32768;
constexpr int32_t kBlock = 16384;
constexpr int32_t kLimit = 128 * 1024;  // 16 KiB a tick
constexpr int32_t kBudget = kLimit / 8;

class SchedulerBudget : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
        m_data = qvtest::randomBytes(DataSize(), 11);
        m_torrentPath = qvtest::MakeTorrent(m_dir.path(), "content", {{"one.bin", m_data}});
        qv::P2PSessionConfig config;
        config.clock = &m_clock;
        config.random = &m_random;
        config.engineThread = false;
        config.peerNetworkFactory = [this] { return &m_network; };
        m_session = std::make_unique<qv::P2PSession>(config);
        ASSERT_EQ(m_session->SetDownloadBandwidthLimit(kLimit), 0);
        ASSERT_EQ(m_session->SetHttpDownloadBandwidthLimit(0), 0);
        ASSERT_EQ(m_session->Start(0), 0);
        ASSERT_NO_FATAL_FAILURE(qvtest::AddReady(*m_session, m_torrentPath, m_save.path(), &m_torrent));
        // Four connected peers that have everything, unchoke us, interest us and have
        // answered before (a newcomer that has not gets only a probe).
        for (uint16_t port = 7001; port <= 7004; ++port) {
            ASSERT_NE(Connect("10.0.0.2", port, true), nullptr);
        }
    }

    // A connected peer that unchokes and interests us and has the pieces named (all when
    // none are), that has answered before or is a newcomer; the list's entry, valid while
    // it stays connected.
    qv::PeerEntry* Connect(const char* address, uint16_t port, bool answered, const std::set<int32_t>& has = {}) {
        qv::PeerEntry* peer = m_torrent->CreatePeer(address, port);
        EXPECT_NE(peer, nullptr);
        if (peer == nullptr) return nullptr;
        for (int32_t i = 0; i < m_torrent->PieceCount(); ++i) {
            if (has.empty() || has.count(i) != 0) peer->m_availability.Set(i);
        }
        peer->m_deliveredInAll = answered ? 1 : 0;
        peer->m_hasConnection.store(1);
        peer->m_peerChoking.store(0);
        peer->m_amInterested.store(1);
        EXPECT_EQ(m_torrent->Acquire(), 0);  // a listed entry's hold
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        m_torrent->LinkPeer(peer);
        ++m_torrent->m_peerCount;
        return peer;
    }

    virtual std::size_t DataSize() const { return 10 * kPiece + 5000; }

    void TearDown() override {
        if (m_session) {
            m_session->RemoveTorrent(m_torrent);
            m_session->Stop();
        }
    }

    void Tick() {
        m_clock.Advance(qv::P2PSession::kTickMs);
        m_session->RunTick();
    }

    // Sets the session's download limit and leaves the first peer (port 7001) the only one
    // connected; returns it.
    qv::PeerEntry* OnlyTheFirstPeerConnected(int32_t downloadLimit) {
        EXPECT_EQ(m_session->SetDownloadBandwidthLimit(downloadLimit), 0);
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        for (uint16_t port = 7002; port <= 7004; ++port) m_torrent->FindPeer("10.0.0.2", port)->m_hasConnection.store(0);
        return m_torrent->FindPeer("10.0.0.2", 7001);
    }

    // Plays the peers: answers the first n requests not answered yet (all of them by
    // default) with the right bytes.
    void Answer(std::size_t n = std::numeric_limits<std::size_t>::max()) {
        auto requests = m_network.SentWithId(6);
        for (std::size_t i = 0; i < n && m_answered < requests.size(); ++i, ++m_answered) {
            const auto& r = requests[m_answered];
            std::size_t at = static_cast<std::size_t>(r.index) * kPiece + static_cast<std::size_t>(r.begin);
            bool complete = false;
            ASSERT_EQ(m_session->Downloads()->StoreBlock(m_torrent, r.index, r.begin, r.length,
                                                         reinterpret_cast<const uint8_t*>(m_data.data() + at), nullptr, &complete),
                      0);
            if (complete) {
                ASSERT_EQ(m_session->Downloads()->CompletePiece(m_torrent, r.index), 0);
            }
        }
    }

    // A peer that comes and pushes blocks nobody asked for: banned past the bound (the
    // entry of the one before may be gone with its connection).
    void BanAPusher() {
        qv::PeerEntry* pusher = m_torrent->CreatePeer("10.0.0.3", 7009);
        ASSERT_NE(pusher, nullptr);
        ASSERT_EQ(m_torrent->Acquire(), 0);
        {
            std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
            m_torrent->LinkPeer(pusher);
            ++m_torrent->m_peerCount;
        }
        const std::string junk(kBlock, 'j');
        bool complete = false;
        for (int32_t i = 0; i <= qv::DownloadScheduler::kMaxUnaskedBlocks; ++i) {
            ASSERT_EQ(m_session->Scheduler()->StoreBlock(m_torrent, 9, 0, kBlock,
                                                         reinterpret_cast<const uint8_t*>(junk.data()), pusher, &complete),
                      7);
        }
        ASSERT_EQ(m_network.Bans(), std::vector<std::string>{"10.0.0.3"});
    }

    static int64_t Sum(const std::vector<qvtest::FakePeerNetwork::Message>& messages) {
        int64_t sum = 0;
        for (const auto& m : messages) sum += m.length;
        return sum;
    }

    qvtest::TempDir m_dir;
    qvtest::TempDir m_save;
    std::string m_data;
    std::string m_torrentPath;
    qv::ManualClock m_clock{5000000};
    qv::SeededRandom m_random{3};
    qvtest::FakePeerNetwork m_network;
    std::unique_ptr<qv::P2PSession> m_session;
    qv::Torrent* m_torrent = nullptr;
    std::size_t m_answered = 0;
};

TEST_F(SchedulerBudget, PeerRequestsStayWithinTheLimitUntilTheTorrentIsDone) {
    int ticks = 0;
    for (; ticks < 800 && m_torrent->GetBytesLeft() != 0; ++ticks) {
        Tick();
        int64_t requested = Sum(m_network.SentWithId(6));
        // One second ahead, one tick's budget per pass after that, and one block beyond.
        ASSERT_LE(requested, int64_t{8} * kBudget + int64_t{ticks} * kBudget + kBlock) << "tick " << ticks;
        Answer();
    }
    ASSERT_TRUE(qvtest::waitFor([&] { return m_torrent->GetBytesLeft() == 0; })) << "after " << ticks << " ticks";
    EXPECT_EQ(m_torrent->PresentPieceCount(), m_torrent->PieceCount());
    EXPECT_TRUE(m_network.SentWithId(8).empty()) << "answered requests are never cancelled";
    auto budget = m_session->Scheduler()->GetBudget();
    EXPECT_EQ(budget.httpBalance, 0);
    EXPECT_EQ(budget.httpPending, 0);
}

TEST_F(SchedulerBudget, UnansweredRequestIsCancelledAfterTenSecondsAndAskedAgain) {
    Tick();
    auto first = m_network.SentWithId(6);
    ASSERT_FALSE(first.empty());
    EXPECT_LE(Sum(first), int64_t{8} * kBudget + kBlock);
    // 80 ticks of 125 ms: exactly 10 s after the send, which is not yet too late.
    for (int i = 0; i < 80; ++i) Tick();
    EXPECT_TRUE(m_network.SentWithId(8).empty());
    EXPECT_EQ(m_network.SentWithId(6).size(), first.size()) << "no credit while nothing came back";
    Tick();
    auto cancels = m_network.SentWithId(8);
    ASSERT_EQ(cancels.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(std::tie(cancels[i].index, cancels[i].begin, cancels[i].length),
                  std::tie(first[i].index, first[i].begin, first[i].length));
    }
    auto again = m_network.SentWithId(6);
    ASSERT_GT(again.size(), first.size()) << "the cancelled blocks went back into the pool";
    EXPECT_LE(Sum(again) - Sum(first), int64_t{2} * kBudget) << "one tick's credit, and its own budget";
    auto budget = m_session->Scheduler()->GetBudget();
    EXPECT_LE(budget.peerBalance, 0);
}

// A peer whose connection went between the scheduler's look at it and the send (the
// network answers 3, no connection) is a peer leaving, never the end of the download: its
// blocks are drawn again among the others at once.
TEST_F(SchedulerBudget, APeerGoneAtTheSendIsDrawnAroundAndTheDownloadGoesOn) {
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(1 << 30), 0);
    m_network.m_gonePort.store(7001);
    Tick();
    EXPECT_EQ(m_torrent->GetError(), 0);
    EXPECT_FALSE(m_torrent->IsStopped());
    const auto asked = m_network.SentWithId(6);
    std::set<std::pair<int32_t, int32_t>> blocks;
    for (const auto& m : asked) blocks.insert({m.index, m.begin});
    EXPECT_EQ(blocks.size(), 21u) << "every block asked of the others in the same pass";
    for (int round = 0; round < 100 && m_torrent->GetBytesLeft() != 0; ++round) {
        Answer();
        Tick();
    }
    ASSERT_TRUE(qvtest::waitFor([&] { return m_torrent->GetBytesLeft() == 0; }));
    EXPECT_EQ(m_torrent->GetError(), 0);
}

}  // namespace

namespace {

// The per-torrent half of the tick through the session: peer maintenance speaks through the
// network seam, and with one ready torrent the rate meters move on every eighth tick only.
TEST_F(SchedulerBudget, TickMaintainsPeersAndUpdatesMetersEveryEighthStep) {
    {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        qv::PeerEntry* peer = m_torrent->FindPeer("10.0.0.2", 7001);
        ASSERT_NE(peer, nullptr);
        peer->m_amInterested.store(0);
        peer->m_peerInterested.store(1);
    }
    std::vector<int32_t> rates;
    for (int i = 1; i <= 16; ++i) {
        m_torrent->AddDownloadedBytes(1000, false);
        Tick();
        rates.push_back(m_torrent->GetDownloadRate());
    }
    auto states = m_network.Sent();
    std::vector<int32_t> ids;
    for (const auto& m : states) {
        if (m.port == 7001 && m.id <= 3) ids.push_back(m.id);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 1})) << "interested, then unchoke, once each";
    for (int i = 0; i < 7; ++i) EXPECT_EQ(rates[static_cast<std::size_t>(i)], 0) << "tick " << i + 1;
    EXPECT_EQ(rates[7], 8000) << "8000 bytes over the first second";
    EXPECT_EQ(rates[14], rates[7]);
    EXPECT_EQ(rates[15], 8000);
}

}  // namespace

namespace {

TEST_F(SchedulerBudget, DuplicateBlocksCountOnceAndTheSixthFailedCheckStopsOnlyWithoutACleanSource) {
    Tick();  // every piece is in progress now
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    std::string garbage(kPiece, 'x');
    auto data = [&](int32_t at) { return reinterpret_cast<const uint8_t*>(garbage.data() + at); };
    bool complete = true;
    ASSERT_EQ(scheduler->StoreBlock(m_torrent, 0, 0, kBlock, data(0), nullptr, &complete), 0);
    EXPECT_FALSE(complete);
    ASSERT_EQ(scheduler->StoreBlock(m_torrent, 0, 0, kBlock, data(0), nullptr, &complete), 0);
    EXPECT_FALSE(complete) << "a block that arrives twice is stored once";
    bool received = false;
    ASSERT_EQ(scheduler->IsRangeReceived(m_torrent, 0, 0, kPiece, &received), 0);
    EXPECT_FALSE(received);
    ASSERT_EQ(scheduler->StoreBlock(m_torrent, 0, kBlock, kBlock, data(kBlock), nullptr, &complete), 0);
    EXPECT_TRUE(complete);
    ASSERT_EQ(scheduler->IsRangeReceived(m_torrent, 0, 0, kPiece, &received), 0);
    EXPECT_TRUE(received);
    // Failures with no peer to blame count; while a connected peer that never sent bad data
    // has the piece, even the sixth does not stop the torrent.
    for (int failure = 1; failure <= 7; ++failure) {
        if (failure > 1) {
            ASSERT_EQ(scheduler->StoreBlock(m_torrent, 0, 0, kPiece, data(0), nullptr, &complete), 0);
            ASSERT_TRUE(complete) << "the piece started over after failure " << failure - 1;
        }
        EXPECT_EQ(scheduler->CompletePiece(m_torrent, 0), 0) << "failure " << failure;
    }
    const std::array<qvtest::BlockRangeCase, 5> cases{{
        {"not on a block", 1, 100, kBlock, 3},
        {"short and not the last block", 1, 0, 100, 3},
        {"past the piece", 1, kBlock, kBlock + 1, 1},
        {"no such piece", 99, 0, kBlock, 1},
        {"last piece's short end", 10, 0, 5000, 0},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(scheduler->StoreBlock(m_torrent, c.index, c.begin, c.length, data(0), nullptr, &complete), c.rc) << c.what;
    }
    EXPECT_EQ(scheduler->PieceWritten(m_torrent, 99), 1);
    EXPECT_EQ(scheduler->AddPiece(m_torrent, 1), 8) << "already in progress";
    // Without such a peer, the next counted failure stops it.
    for (uint16_t port = 7001; port <= 7004; ++port) {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        m_torrent->FindPeer("10.0.0.2", port)->m_hasConnection.store(0);
    }
    ASSERT_EQ(scheduler->StoreBlock(m_torrent, 0, 0, kPiece, data(0), nullptr, &complete), 0);
    EXPECT_EQ(scheduler->CompletePiece(m_torrent, 0), 18);
    EXPECT_TRUE(m_network.Bans().empty());
    // The scheduler itself stops the torrent, with the piece named in the error's detail.
    std::unique_ptr<qv::TorrentErrorDetail> detail;
    EXPECT_EQ(m_torrent->GetError(&detail), 18);
    EXPECT_TRUE(m_torrent->IsStopped());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->m_text, "one.bin:PI0:PL" + std::to_string(kPiece));
}

// A peer's block is stored only as the answer to a request of its own. A block asked of
// another peer, or of nobody, is dropped; so is a late answer to a request we withdrew (here
// at a choke), without counting against the peer. Past kMaxUnaskedBlocks unasked blocks the
// peer is banned.
TEST_F(SchedulerBudget, OnlyBlocksAskedOfTheirPeerAreStoredAndUnaskedOnesEndInABan) {
    qv::PeerEntry* peer = OnlyTheFirstPeerConnected(kLimit);
    qv::PeerEntry* other = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        other = m_torrent->FindPeer("10.0.0.2", 7002);
        other->AddReference();  // kept while its connection is gone
    }
    Tick();
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    const auto asked = m_network.SentWithId(6);
    ASSERT_GE(asked.size(), 3u);
    auto store = [&](qv::PeerEntry* from, const qvtest::FakePeerNetwork::Message& r) {
        const std::size_t at = static_cast<std::size_t>(r.index) * kPiece + static_cast<std::size_t>(r.begin);
        bool complete = false;
        return scheduler->StoreBlock(m_torrent, r.index, r.begin, r.length,
                                     reinterpret_cast<const uint8_t*>(m_data.data() + at), from, &complete);
    };
    auto received = [&](const qvtest::FakePeerNetwork::Message& r) {
        bool in = false;
        EXPECT_EQ(scheduler->IsRangeReceived(m_torrent, r.index, r.begin, r.length, &in), 0);
        return in;
    };
    EXPECT_EQ(store(other, asked[0]), 7) << "asked of another peer";
    EXPECT_FALSE(received(asked[0]));
    EXPECT_EQ(store(peer, asked[0]), 0);
    EXPECT_TRUE(received(asked[0]));
    m_session->Downloads()->PeerChoked(peer);
    for (std::size_t i = 1; i < asked.size(); ++i) {
        EXPECT_EQ(store(peer, asked[i]), 7) << "a late answer to a withdrawn request";
        EXPECT_FALSE(received(asked[i]));
    }
    for (int32_t i = 0; i < qv::DownloadScheduler::kMaxUnaskedBlocks; ++i) {
        ASSERT_EQ(store(peer, asked[1]), 7);
    }
    EXPECT_TRUE(m_network.Bans().empty()) << "at the bound";
    EXPECT_EQ(store(peer, asked[1]), 7);
    EXPECT_EQ(m_network.Bans(), std::vector<std::string>{"10.0.0.2"}) << "past it";
    EXPECT_EQ(m_torrent->GetError(), 0);
    other->Release();
}

// A torrent that lost its every source waits for peers as long as nobody was banned; once a
// peer was banned for bad data and none is left, it ends with 18 and its cause after
// kNoSourceEndMs instead of waiting for ever.
TEST_F(SchedulerBudget, WithEverySourceBannedOrGoneTheDownloadEndsWith18) {
    qv::PeerEntry* peer = OnlyTheFirstPeerConnected(kLimit);
    Tick();
    ASSERT_FALSE(m_network.SentWithId(6).empty());
    {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        peer->m_hasConnection.store(0);
    }
    m_session->Downloads()->PeerChoked(peer);
    for (int i = 0; i < 200; ++i) Tick();
    EXPECT_EQ(m_torrent->GetError(), 0) << "no peer yet is no reason to end";
    ASSERT_NO_FATAL_FAILURE(BanAPusher());
    const int ticks = static_cast<int>(qv::DownloadScheduler::kNoSourceEndMs / qv::P2PSession::kTickMs);
    for (int i = 0; i < ticks - 1; ++i) {
        Tick();
        ASSERT_EQ(m_torrent->GetError(), 0) << "tick " << i;
    }
    for (int i = 0; i < 3 && m_torrent->GetError() == 0; ++i) Tick();
    std::unique_ptr<qv::TorrentErrorDetail> detail;
    EXPECT_EQ(m_torrent->GetError(&detail), 18);
    EXPECT_TRUE(m_torrent->IsStopped());
    ASSERT_NE(detail, nullptr);
    EXPECT_NE(detail->m_text.find("no source left, 1 peer(s) banned for bad data"), std::string::npos)
        << detail->m_text;
}

// A peer that dropped its connection and is to be tried again is a source: the download
// does not end while it has a connection attempt left, only kNoSourceEndMs after the
// attempt was spent without a source.
TEST_F(SchedulerBudget, NoSourceEndWaitsForAPeerWithAConnectionAttemptLeft) {
    qv::PeerEntry* peer = OnlyTheFirstPeerConnected(kLimit);
    Tick();
    ASSERT_FALSE(m_network.SentWithId(6).empty());
    {
        // Its next try comes after its back-off of four failures' worth, past the 30 s.
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        peer->m_hasConnection.store(0);
        peer->m_attemptsLeft = 1;
        peer->m_failures.store(4);
        peer->m_lastChange = static_cast<uint32_t>(m_clock.NowMs());
    }
    m_session->Downloads()->PeerChoked(peer);
    ASSERT_GT(4 * qv::kPeerRetryMs, qv::DownloadScheduler::kNoSourceEndMs);
    ASSERT_NO_FATAL_FAILURE(BanAPusher());
    auto tried = [&] {
        std::lock_guard<std::mutex> lock(m_network.m_lock);
        return std::count(m_network.m_connects.begin(), m_network.m_connects.end(), uint16_t{7001});
    };
    const int ticks = static_cast<int>(qv::DownloadScheduler::kNoSourceEndMs / qv::P2PSession::kTickMs);
    for (int i = 0; i < 2 * ticks && tried() == 0; ++i) {
        Tick();
        ASSERT_EQ(m_torrent->GetError(), 0) << "tick " << i << ": the dropped peer still has an attempt left";
    }
    ASSERT_EQ(tried(), 1) << "tried again once its back-off passed";
    // The fake connection brings nothing: from here on no source is left.
    for (int i = 0; i < ticks - 1; ++i) {
        Tick();
        ASSERT_EQ(m_torrent->GetError(), 0) << "tick " << i << " after the attempt";
    }
    for (int i = 0; i < 3 && m_torrent->GetError() == 0; ++i) Tick();
    std::unique_ptr<qv::TorrentErrorDetail> detail;
    EXPECT_EQ(m_torrent->GetError(&detail), 18);
    ASSERT_NE(detail, nullptr);
    EXPECT_NE(detail->m_text.find("no source left, 1 peer(s) banned for bad data"), std::string::npos)
        << detail->m_text;
}

}  // namespace

namespace {

// With one source, an empty weighted draw (even odds for a peer of rate 0) must not leave a
// piece without a source until it reaches the head of the list: every queued piece is
// asked for in the first pass that has the budget for it.
TEST_F(SchedulerBudget, EmptyDrawsAreDrawnAgainSoOnePeerGetsEveryBlockAskedAtOnce) {
    OnlyTheFirstPeerConnected(8 << 20);
    Tick();
    std::map<std::pair<int32_t, int32_t>, int> asked;
    for (const auto& m : m_network.SentWithId(6)) {
        EXPECT_EQ(m.port, 7001) << "only the connected peer is asked";
        ++asked[{m.index, m.begin}];
    }
    EXPECT_EQ(asked.size(), 21u) << "ten pieces of two blocks and the short last piece";
    for (const auto& [block, count] : asked) EXPECT_EQ(count, 1) << "piece " << block.first << " at " << block.second;
    EXPECT_EQ(m_session->Scheduler()->PieceCount(), m_torrent->PieceCount()) << "nothing was given up";
    Answer();
    ASSERT_TRUE(qvtest::waitFor([&] { return m_torrent->GetBytesLeft() == 0; }));
}

// A piece no connected peer has is given up (one per pass) and queued again behind the
// others; once a peer has it, it is asked for.
TEST_F(SchedulerBudget, PieceNobodyHasIsGivenUpAndAskedOnceAPeerHasIt) {
    {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        for (uint16_t port = 7001; port <= 7004; ++port) {
            qv::PeerEntry* peer = m_torrent->FindPeer("10.0.0.2", port);
            peer->m_availability.Clear(3);
            peer->m_availability.Clear(4);
        }
    }
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(8 << 20), 0);
    auto askedFor = [&](int32_t index) {
        int n = 0;
        for (const auto& m : m_network.SentWithId(6)) n += m.index == index ? 1 : 0;
        return n;
    };
    for (int tick = 0; tick < 4; ++tick) {
        Tick();
        Answer();
    }
    EXPECT_EQ(askedFor(3), 0);
    EXPECT_EQ(askedFor(4), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return m_torrent->PresentPieceCount() == m_torrent->PieceCount() - 2; }));
    {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        qv::PeerEntry* peer = m_torrent->FindPeer("10.0.0.2", 7003);
        peer->m_availability.Set(3);
        peer->m_availability.Set(4);
    }
    for (int tick = 0; tick < 16 && (askedFor(3) < 2 || askedFor(4) < 2); ++tick) {
        Tick();
        Answer();
    }
    ASSERT_TRUE(qvtest::waitFor([&] { return m_torrent->GetBytesLeft() == 0; }));
    EXPECT_EQ(askedFor(3), 2);
    EXPECT_EQ(askedFor(4), 2);
}

}  // namespace

namespace {

// A torrent of 200 blocks, more than one pipeline holds.
class SchedulerPipeline : public SchedulerBudget {
protected:
    std::size_t DataSize() const override { return 100 * kPiece; }

    // Plays one peer: answers the first n of its requests not answered yet by this helper
    // (a block already in gets 7).
    void AnswerPeer(uint16_t port, std::size_t n) {
        std::size_t seen = 0;
        std::size_t done = 0;
        for (const auto& r : m_network.SentWithId(6)) {
            if (r.port != port || seen++ < m_answeredOf[port]) continue;
            if (done == n) break;
            ++done;
            ++m_answeredOf[port];
            std::size_t at = static_cast<std::size_t>(r.index) * kPiece + static_cast<std::size_t>(r.begin);
            bool complete = false;
            int rc = m_session->Downloads()->StoreBlock(m_torrent, r.index, r.begin, r.length,
                                                        reinterpret_cast<const uint8_t*>(m_data.data() + at), nullptr,
                                                        &complete);
            ASSERT_TRUE(rc == 0 || rc == 7) << rc;
            if (complete) {
                ASSERT_EQ(m_session->Downloads()->CompletePiece(m_torrent, r.index), 0);
            }
        }
    }

    std::map<uint16_t, std::size_t> m_answeredOf;
};

// A peer that chokes with requests outstanding having delivered none of them waits out a
// back-off before it is asked again (its unchoke refills nothing), doubled at each such
// choke in a row, while a peer that delivers is there to serve; once it delivers a whole
// least pipeline, its unchoke is answered at once again.
TEST_F(SchedulerPipeline, APeerThatChokesWithoutDeliveringBacksOffBehindOneThatDelivers) {
    qv::PeerEntry* busy = nullptr;
    qv::PeerEntry* choker = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        for (uint16_t port = 7003; port <= 7004; ++port) m_torrent->FindPeer("10.0.0.2", port)->m_hasConnection.store(0);
        busy = m_torrent->FindPeer("10.0.0.2", 7001);
        choker = m_torrent->FindPeer("10.0.0.2", 7002);
    }
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(1 << 30), 0);
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    const int32_t depth = qv::DownloadScheduler::kMinPipeline;
    const uint32_t backOff = qv::DownloadScheduler::kBackOffMs;
    auto chokeAndUnchoke = [&] {
        choker->m_peerChoking.store(1);
        scheduler->PeerChoked(choker);
        choker->m_peerChoking.store(0);
        scheduler->PeerMayServe(choker);
        // Its withdrawn requests are not answered any more.
        m_answeredOf[7002] = 0;
        for (const auto& m : m_network.SentWithId(6)) m_answeredOf[7002] += m.port == 7002 ? 1 : 0;
    };
    Tick();
    ASSERT_EQ(scheduler->PeerRequestCount(busy), depth);
    ASSERT_EQ(scheduler->PeerRequestCount(choker), depth);

    // The three back-offs (7 s) end before the busy peer's requests would time out (10 s):
    // it stays a peer that delivers, with a full pipeline.
    for (uint32_t strike = 1; strike <= 3; ++strike) {
        SCOPED_TRACE("strike " + std::to_string(strike));
        chokeAndUnchoke();
        EXPECT_EQ(scheduler->PeerRequestCount(choker), 0) << "not refilled on its unchoke";
        const uint32_t wait = backOff << (strike - 1);
        // Within its back-off no pass asks it, though every other peer is full.
        for (uint32_t waited = qv::P2PSession::kTickMs; waited < wait; waited += qv::P2PSession::kTickMs) {
            Tick();
            ASSERT_EQ(scheduler->PeerRequestCount(choker), 0) << waited << " ms into a back-off of " << wait;
        }
        Tick();
        EXPECT_EQ(scheduler->PeerRequestCount(choker), depth) << "asked again after " << wait << " ms";
    }
    EXPECT_EQ(scheduler->PeerRequestCount(busy), depth);
    // It delivers a whole least pipeline (topped up as it goes): its record is clean again,
    // and its next choke and unchoke leave it asked at once.
    for (int32_t i = 0; i < 2 * depth; ++i) AnswerPeer(7002, 1);
    chokeAndUnchoke();
    EXPECT_GT(scheduler->PeerRequestCount(choker), 0) << "a peer that delivers is refilled on its unchoke";
    EXPECT_EQ(m_torrent->GetError(), 0);
}

// A peer never has more than its pipeline's depth of requests outstanding, however large
// the budget; blocks arriving between passes top the pipeline up at once (a quarter of it
// at a time), and only the pass's time-out (none here) asks a block twice.
TEST_F(SchedulerPipeline, PipelineIsBoundedAndRefilledAsBlocksArrive) {
    qv::PeerEntry* peer = OnlyTheFirstPeerConnected(1 << 30);
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    const int32_t depth = scheduler->PipelineDepth(peer);
    ASSERT_EQ(depth, qv::DownloadScheduler::kMinPipeline) << "no rate measured yet";
    Tick();
    EXPECT_EQ(static_cast<int32_t>(m_network.SentWithId(6).size()), depth);
    EXPECT_EQ(scheduler->PeerRequestCount(peer), depth);
    Tick();
    EXPECT_EQ(static_cast<int32_t>(m_network.SentWithId(6).size()), depth) << "a full pipeline gets nothing more";
    Answer(static_cast<std::size_t>(depth / 4 - 1));
    EXPECT_EQ(static_cast<int32_t>(m_network.SentWithId(6).size()), depth);
    Answer(1);
    EXPECT_EQ(static_cast<int32_t>(m_network.SentWithId(6).size()), depth + depth / 4) << "topped up without a pass";
    EXPECT_EQ(scheduler->PeerRequestCount(peer), depth);
    // Answered as they come, without any pass, the whole torrent arrives.
    for (int round = 0; round < 400 && m_answered < m_network.SentWithId(6).size(); ++round) Answer(1);
    ASSERT_TRUE(qvtest::waitFor([&] { return m_torrent->GetBytesLeft() == 0; }));
    std::map<std::pair<int32_t, int32_t>, int> asked;
    for (const auto& m : m_network.SentWithId(6)) ++asked[{m.index, m.begin}];
    EXPECT_EQ(asked.size(), 200u);
    for (const auto& [block, count] : asked) EXPECT_EQ(count, 1) << "piece " << block.first << " at " << block.second;
}

// Before the peer's rate is measured its pipeline starts small and doubles each time the
// peer delivers a whole pipeline within the pipeline time; a peer slower than that gets
// the depth it delivered in the pipeline time, so none of its requests waits long enough
// to time out and a slowed peer does not hold the whole allowance.
TEST_F(SchedulerPipeline, PipelineDoublesOnlyWhileThePeerKeepsUp) {
    qv::PeerEntry* peer = OnlyTheFirstPeerConnected(1 << 30);
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    const int32_t least = qv::DownloadScheduler::kMinPipeline;
    ASSERT_EQ(scheduler->PipelineDepth(peer), least);
    Tick();
    Answer(static_cast<std::size_t>(least - 1));
    EXPECT_EQ(scheduler->PipelineDepth(peer), least);
    Answer(1);
    EXPECT_EQ(scheduler->PipelineDepth(peer), 2 * least) << "a whole pipeline came at once";
    EXPECT_EQ(scheduler->PeerRequestCount(peer), 2 * least) << "topped up to the new depth";
    // The next round takes longer than the pipeline time: the depth stays.
    Answer(1);
    m_clock.Advance(qv::DownloadScheduler::kPipelineMs + 1);
    Answer(static_cast<std::size_t>(2 * least - 1));
    EXPECT_EQ(scheduler->PipelineDepth(peer), 2 * least) << "too slow to grow";
    Answer(static_cast<std::size_t>(2 * least));
    EXPECT_EQ(scheduler->PipelineDepth(peer), 4 * least) << "fast again";
}

// A torrent of 800 blocks, for several whole pipelines in a row.
class SchedulerLongPipeline : public SchedulerPipeline {
protected:
    std::size_t DataSize() const override { return 400 * kPiece; }
};

// A peer that delivered fast at first (a capped seeder before another leecher shared its
// cap) and then a whole pipeline over twice the pipeline time: its depth falls to what it
// delivers in the pipeline time, so its requests stop holding the whole allowance; fast
// again, it grows again.
TEST_F(SchedulerLongPipeline, PipelineShrinksForAPeerThatSlowedDown) {
    qv::PeerEntry* peer = OnlyTheFirstPeerConnected(1 << 30);
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    const int32_t least = qv::DownloadScheduler::kMinPipeline;
    Tick();
    Answer(static_cast<std::size_t>(least));
    Answer(static_cast<std::size_t>(2 * least));
    ASSERT_EQ(scheduler->PipelineDepth(peer), 4 * least);
    Answer(1);
    m_clock.Advance(2 * qv::DownloadScheduler::kPipelineMs);
    Answer(static_cast<std::size_t>(4 * least - 1));
    EXPECT_EQ(scheduler->PipelineDepth(peer), 2 * least) << "half a pipeline per pipeline time";
    EXPECT_LE(scheduler->PeerRequestCount(peer), 4 * least);
    Answer(static_cast<std::size_t>(2 * least));
    EXPECT_EQ(scheduler->PipelineDepth(peer), 4 * least) << "fast again";
}

}  // namespace

namespace {

// The life of a second peer beside a busy one: it has nothing when it unchokes us, then has
// everything; it chokes us and unchokes us again. At each step it is asked for as many
// blocks as its pipeline holds, and the blocks it was asked for before its choke go back
// to the draw at once.
TEST_F(SchedulerPipeline, PeerThatGainsPiecesOrChokesAndUnchokesIsAskedAtOnce) {
    qv::PeerEntry* busy = nullptr;
    qv::PeerEntry* late = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        for (uint16_t port = 7003; port <= 7004; ++port) m_torrent->FindPeer("10.0.0.2", port)->m_hasConnection.store(0);
        busy = m_torrent->FindPeer("10.0.0.2", 7001);
        late = m_torrent->FindPeer("10.0.0.2", 7002);
        late->m_availability.ClearAll();
    }
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(1 << 30), 0);
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    const int32_t depth = qv::DownloadScheduler::kMinPipeline;
    auto askedOf = [&](uint16_t port) {
        int32_t n = 0;
        for (const auto& m : m_network.SentWithId(6)) n += m.port == port ? 1 : 0;
        return n;
    };
    Tick();
    ASSERT_EQ(scheduler->PeerRequestCount(busy), depth);
    ASSERT_EQ(askedOf(7002), 0) << "it has nothing yet";

    {
        std::lock_guard<std::mutex> bits(late->m_bitfieldLock);
        for (int32_t i = 0; i < m_torrent->PieceCount(); ++i) late->m_availability.Set(i);
    }
    Tick();
    EXPECT_EQ(scheduler->PeerRequestCount(late), depth) << "the pieces the busy peer has no room for";
    EXPECT_EQ(scheduler->PeerRequestCount(busy), depth);

    // It delivers what it was asked (topped up as it goes), then chokes: a choke drops the
    // peer's unanswered requests, and the unchoke of a peer that delivers finds an empty
    // pipeline it fills at once.
    AnswerPeer(7002, static_cast<std::size_t>(depth));
    const int32_t beforeChoke = askedOf(7002);
    late->m_peerChoking.store(1);
    scheduler->PeerChoked(late);
    EXPECT_EQ(scheduler->PeerRequestCount(late), 0);
    late->m_peerChoking.store(0);
    scheduler->PeerMayServe(late);
    const int32_t grown = scheduler->PipelineDepth(late);
    EXPECT_EQ(grown, 2 * depth) << "a whole pipeline came at once";
    EXPECT_EQ(scheduler->PeerRequestCount(late), grown) << "refilled on the unchoke, not 10 s later";
    EXPECT_EQ(askedOf(7002), beforeChoke + grown);

    // Answered as asked, the dropped requests too: a block of a piece already written is
    // turned away (7), never stored twice.
    for (int round = 0; round < 600 && m_answered < m_network.SentWithId(6).size(); ++round) {
        const auto r = m_network.SentWithId(6)[m_answered++];
        std::size_t at = static_cast<std::size_t>(r.index) * kPiece + static_cast<std::size_t>(r.begin);
        bool complete = false;
        int rc = m_session->Downloads()->StoreBlock(m_torrent, r.index, r.begin, r.length,
                                                    reinterpret_cast<const uint8_t*>(m_data.data() + at), nullptr, &complete);
        ASSERT_TRUE(rc == 0 || rc == 7) << rc;
        if (complete) {
            ASSERT_EQ(m_session->Downloads()->CompletePiece(m_torrent, r.index), 0);
        }
        if (round % 16 == 0) Tick();
    }
    ASSERT_TRUE(qvtest::waitFor([&] { return m_torrent->GetBytesLeft() == 0; }));
}

// Forty newcomers that announce everything and never answer, beside one peer that delivers:
// each newcomer holds only a probe, and a request it has held for a second goes, with its
// piece, to the peer that delivers, at the end too. Before, each newcomer held a whole
// pipeline and the pieces bound to it until the time-out, and at the end the silent peers
// took the last requests from each other (each take-over restarting the clock) until the
// download's silence time-out.
TEST_F(SchedulerPipeline, PeersThatNeverAnswerAreProbedAndGiveUpTheirPiecesToOneThatDelivers) {
    OnlyTheFirstPeerConnected(1 << 30);
    std::vector<qv::PeerEntry*> silent;
    for (uint16_t port = 7101; port <= 7140; ++port) {
        silent.push_back(Connect("10.0.0.3", port, false));
        ASSERT_NE(silent.back(), nullptr);
    }
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    Tick();
    for (qv::PeerEntry* peer : silent) {
        EXPECT_LE(scheduler->PeerRequestCount(peer), qv::DownloadScheduler::kProbePipeline) << peer->m_port;
    }
    // Only the one that delivers answers, a tick at a time; all before any request could
    // time out.
    const uint32_t ticks = qv::DownloadScheduler::kRequestTimeoutMs / qv::P2PSession::kTickMs - 1;
    for (uint32_t tick = 0; tick < ticks && m_torrent->GetBytesLeft() != 0; ++tick) {
        AnswerPeer(7001, std::numeric_limits<std::size_t>::max());
        Tick();
    }
    ASSERT_TRUE(qvtest::waitFor([&] { return m_torrent->GetBytesLeft() == 0; }))
        << m_torrent->GetBytesLeft() << " bytes left after " << ticks << " ticks";
    EXPECT_TRUE(m_network.Bans().empty());
    EXPECT_EQ(m_torrent->GetError(), 0);
}

}  // namespace

namespace {

// The piece choice as a table: begun pieces first, then the rarest, equal ones in queue
// order; before the torrent holds a few pieces, rarity is not weighed.
TEST(SchedulerPieceChoice, BegunThenRarestThenQueueOrder) {
    struct Piece {
        char name;
        qv::DownloadScheduler::PieceRank rank;
    };
    const std::vector<Piece> pieces{
        {'A', {false, 3, 0}}, {'B', {false, 1, 1}}, {'C', {true, 4, 2}}, {'D', {false, 1, 3}},
        {'E', {false, 2, 4}}, {'F', {true, 1, 5}},  {'G', {false, 0, 6}}, {'H', {false, 3, 7}},
    };
    struct Case {
        bool byRarity;
        std::string order;
    };
    const std::array<Case, 2> cases{{{true, "FCGBDEAH"}, {false, "CFABDEGH"}}};
    for (const Case& c : cases) {
        for (int rotation = 0; rotation < static_cast<int>(pieces.size()); ++rotation) {
            std::vector<Piece> sorted = pieces;
            std::rotate(sorted.begin(), sorted.begin() + rotation, sorted.end());
            std::sort(sorted.begin(), sorted.end(), [&](const Piece& a, const Piece& b) {
                return qv::DownloadScheduler::RanksBefore(a.rank, b.rank, c.byRarity);
            });
            std::string got;
            for (const Piece& p : sorted) got += p.name;
            EXPECT_EQ(got, c.order) << "by rarity " << c.byRarity << ", rotation " << rotation;
        }
    }
}

// Through the pass and a refill: one usable peer has every piece; three connected peers
// that choke us announce others, so a piece's availability is 1 plus theirs. The peer is
// asked first for the rest of a begun piece, then for every piece only it has, then for
// the next rarest; its refill goes on with its own begun piece and the next rarest.
TEST_F(SchedulerPipeline, PeerIsAskedForBegunPiecesThenTheRarest) {
    const std::set<int32_t> rare{7, 23, 41, 58, 66, 77, 85, 90, 95, 99};
    constexpr int32_t kBegun = 50;
    auto availability = [&](int32_t index) { return rare.count(index) != 0 ? 1 : 2 + index % 3; };
    {
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        for (uint16_t port = 7002; port <= 7004; ++port) {
            qv::PeerEntry* peer = m_torrent->FindPeer("10.0.0.2", port);
            peer->m_peerChoking.store(1);
            std::lock_guard<std::mutex> bits(peer->m_bitfieldLock);
            peer->m_availability.ClearAll();
            for (int32_t i = 0; i < m_torrent->PieceCount(); ++i) {
                if (availability(i) - 1 > port - 7002) peer->m_availability.Set(i);
            }
        }
    }
    // Past the first pieces, which may come in any order.
    for (int32_t i = 0; i < qv::DownloadScheduler::kRandomFirstPieces; ++i) ASSERT_EQ(m_torrent->MarkPiecePresent(i), 0);
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(1 << 30), 0);
    ASSERT_EQ(m_torrent->QueueWantedPieces(1 << 30), 0);
    bool complete = false;
    ASSERT_EQ(m_session->Downloads()->StoreBlock(m_torrent, kBegun, 0, kBlock,
                                                 reinterpret_cast<const uint8_t*>(m_data.data() + kBegun * kPiece), nullptr, &complete),
              0);
    Tick();
    auto asked = m_network.SentWithId(6);
    const auto depth = static_cast<std::size_t>(qv::DownloadScheduler::kMinPipeline);
    ASSERT_EQ(asked.size(), depth);
    for (const auto& m : asked) ASSERT_EQ(m.port, 7001) << "only the peer that unchokes us is asked";
    EXPECT_EQ(std::tie(asked[0].index, asked[0].begin), std::tie(kBegun, kBlock)) << "the begun piece first";
    std::set<int32_t> rareAsked;
    for (std::size_t i = 1; i <= 2 * rare.size(); ++i) {
        EXPECT_EQ(availability(asked[i].index), 1) << "request " << i << ": piece " << asked[i].index;
        rareAsked.insert(asked[i].index);
    }
    EXPECT_EQ(rareAsked, rare) << "every piece only this peer has, each whole";
    for (std::size_t i = 2 * rare.size() + 1; i < asked.size(); ++i) {
        EXPECT_EQ(availability(asked[i].index), 2) << "request " << i << ": piece " << asked[i].index;
    }
    // The last pass-drawn piece is half asked: the refill finishes it, then goes on by rarity.
    const int32_t half = asked.back().index;
    ASSERT_EQ(asked.back().begin, 0);
    Answer(depth / 4);
    auto refill = m_network.SentWithId(6);
    ASSERT_EQ(refill.size(), depth + depth / 4);
    EXPECT_EQ(std::tie(refill[depth].index, refill[depth].begin), std::tie(half, kBlock));
    for (std::size_t i = depth + 1; i < refill.size(); ++i) {
        EXPECT_EQ(availability(refill[i].index), 2) << "request " << i << ": piece " << refill[i].index;
    }
}

}  // namespace

namespace {

// One-source pieces among peers of their own addresses (blame is by address): the default
// peers leave, and the test's peers join with the pieces it names.
class SchedulerBlame : public SchedulerBudget {
protected:
    void SetUp() override {
        SchedulerBudget::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        for (uint16_t port = 7001; port <= 7004; ++port) m_torrent->FindPeer("10.0.0.2", port)->m_hasConnection.store(0);
    }

    // A peer that has answered before and has the pieces named (all when none are).
    qv::PeerEntry* Join(const char* address, uint16_t port, const std::set<int32_t>& has = {}) {
        return Connect(address, port, true, has);
    }

    // Only the pieces named are missing.
    void Lack(const std::set<int32_t>& missing) {
        for (int32_t i = 0; i < m_torrent->PieceCount(); ++i) {
            if (missing.count(i) == 0) {
                ASSERT_EQ(m_torrent->MarkPiecePresent(i), 0);
            }
        }
    }

    // A block (or run) arrives from the peer (null: the web seed), its right bytes or bad
    // ones; a piece it completes is checked, and must pass or fail without a stop.
    int Arrive(qv::PeerEntry* from, int32_t index, int32_t begin, int32_t length, bool right) {
        std::string bytes = m_data.substr(static_cast<std::size_t>(index) * kPiece + static_cast<std::size_t>(begin),
                                          static_cast<std::size_t>(length));
        if (!right) std::fill(bytes.begin(), bytes.end(), 'x');
        bool complete = false;
        qv::DownloadScheduler* scheduler = m_session->Scheduler();
        const int rc = scheduler->StoreBlock(m_torrent, index, begin, length,
                                             reinterpret_cast<const uint8_t*>(bytes.data()), from, &complete);
        if (complete) {
            EXPECT_EQ(scheduler->CompletePiece(m_torrent, index), 0);
        }
        return rc;
    }

    // The messages of one id for one piece, from the n-th message of that id on.
    std::vector<qvtest::FakePeerNetwork::Message> Sent(int32_t id, int32_t index, std::size_t from = 0) {
        std::vector<qvtest::FakePeerNetwork::Message> out;
        const auto all = m_network.SentWithId(id);
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].index == index) out.push_back(all[i]);
        }
        return out;
    }

    bool Present(int32_t index) {
        int32_t present = 0;
        return m_torrent->HasPiece(index, &present) == 0 && present != 0;
    }
};

// Two peers come under suspicion (each shared a failed piece with a bad block from the web
// seed) while a third piece, begun by one of them, still waits for a block. When that
// request expires, only suspects can serve the piece: it is bound to one of them alone (the
// one that let no request of it expire), and its blocks of the other go, so a next failure
// would name its sender. Its copy passes; nobody is banned.
TEST_F(SchedulerBlame, BegunPieceOnlySuspectsCanServeGoesToOneOfThemAlone) {
    qv::PeerEntry* a = Join("10.0.1.1", 7101, {0, 2});
    qv::PeerEntry* b = Join("10.0.1.2", 7102, {1, 2});
    ASSERT_NO_FATAL_FAILURE(Lack({0, 1, 2}));
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(8 << 20), 0);
    Tick();
    const auto begun = Sent(6, 2);
    ASSERT_EQ(begun.size(), 2u) << "the piece both peers have is asked whole of one";
    ASSERT_EQ(begun[0].port, begun[1].port);
    qv::PeerEntry* first = begun[0].port == 7101 ? a : b;
    qv::PeerEntry* other = first == a ? b : a;
    ASSERT_EQ(Sent(6, 0).size(), 2u);
    ASSERT_EQ(Sent(6, 1).size(), 2u);
    EXPECT_EQ(Arrive(nullptr, 0, 0, kBlock, false), 0);
    EXPECT_EQ(Arrive(a, 0, kBlock, kBlock, true), 0);
    EXPECT_EQ(Arrive(nullptr, 1, 0, kBlock, false), 0);
    EXPECT_EQ(Arrive(b, 1, kBlock, kBlock, true), 0);
    EXPECT_EQ(Arrive(first, 2, 0, kBlock, true), 0);
    const std::size_t asked = m_network.SentWithId(6).size();
    // Nothing more arrives until the request of piece 2's second block has expired.
    const int ticks = static_cast<int>(qv::DownloadScheduler::kRequestTimeoutMs / qv::P2PSession::kTickMs) + 1;
    for (int i = 0; i < ticks; ++i) Tick();
    ASSERT_EQ(Sent(8, 2).size(), 1u) << "the expired request was cancelled";
    const auto again = Sent(6, 2, asked);
    ASSERT_FALSE(again.empty()) << "the begun piece is asked for again";
    for (const auto& m : again) EXPECT_EQ(m.port, other->m_port) << "block at " << m.begin;
    std::set<int32_t> blocks;
    for (const auto& m : again) blocks.insert(m.begin);
    EXPECT_EQ(blocks, (std::set<int32_t>{0, kBlock})) << "started over: the other suspect's block went";
    EXPECT_EQ(Arrive(first, 2, kBlock, kBlock, true), 7) << "a late answer to the expired request";
    EXPECT_EQ(Arrive(other, 2, 0, kBlock, true), 0);
    EXPECT_EQ(Arrive(other, 2, kBlock, kBlock, true), 0);
    EXPECT_TRUE(qvtest::waitFor([&] { return Present(2); }));
    EXPECT_TRUE(m_network.Bans().empty());
    EXPECT_EQ(m_torrent->GetError(), 0);
}

// A seeder that shares a failed piece comes under suspicion (it may take only pieces nobody
// began), while a clean peer that begun a piece chokes with most of its requests
// unanswered. The begun piece is not left to the peer that drops what it is asked: it is
// bound to the suspect that delivers, which is asked for it at once (from its first block);
// the choking peer waits out its back-off, and its unchoke refills nothing.
TEST_F(SchedulerBlame, SuspectThatDeliversTakesTheBegunPieceOfAPeerThatChokesWithoutDelivering) {
    qv::PeerEntry* seeder = Join("10.0.3.1", 7301, {0});
    qv::PeerEntry* choker = Join("10.0.3.2", 7302, {1, 2});
    ASSERT_NO_FATAL_FAILURE(Lack({0, 1, 2}));
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(8 << 20), 0);
    Tick();
    ASSERT_EQ(Sent(6, 0).size(), 2u);
    ASSERT_EQ(Sent(6, 1).size(), 2u);
    ASSERT_EQ(Sent(6, 2).size(), 2u);
    // Piece 0 fails with a bad block beside the seeder's: the seeder is a suspect now.
    EXPECT_EQ(Arrive(nullptr, 0, 0, kBlock, false), 0);
    EXPECT_EQ(Arrive(seeder, 0, kBlock, kBlock, true), 0);
    // The choker sends one block of piece 1 and chokes with three requests out.
    EXPECT_EQ(Arrive(choker, 1, 0, kBlock, true), 0);
    {
        std::lock_guard<std::mutex> bits(seeder->m_bitfieldLock);
        seeder->m_availability.Set(1);
        seeder->m_availability.Set(2);
    }
    qv::DownloadScheduler* scheduler = m_session->Scheduler();
    choker->m_peerChoking.store(1);
    scheduler->PeerChoked(choker);
    choker->m_peerChoking.store(0);
    const std::size_t asked = m_network.SentWithId(6).size();
    scheduler->PeerMayServe(choker);
    EXPECT_EQ(scheduler->PeerRequestCount(choker), 0) << "its unchoke refills nothing";
    Tick();
    EXPECT_EQ(scheduler->PeerRequestCount(choker), 0) << "within its back-off";
    const auto again = Sent(6, 1, asked);
    std::set<int32_t> blocks;
    for (const auto& m : again) {
        EXPECT_EQ(m.port, seeder->m_port) << "block at " << m.begin;
        blocks.insert(m.begin);
    }
    EXPECT_EQ(blocks, (std::set<int32_t>{0, kBlock})) << "bound to the seeder alone, from its first block";
    EXPECT_EQ(Arrive(seeder, 1, 0, kBlock, true), 0);
    EXPECT_EQ(Arrive(seeder, 1, kBlock, kBlock, true), 0);
    EXPECT_TRUE(qvtest::waitFor([&] { return Present(1); }));
    EXPECT_TRUE(m_network.Bans().empty());
    EXPECT_EQ(m_torrent->GetError(), 0);
}

// A one-source piece (it failed twice) whose request of one block expired at its peer goes
// to the peer that let none expire. The first peer's request still out for the other block
// is withdrawn at once (a cancel), and its late block is dropped (7) and not stored; the new
// source's copy passes.
TEST_F(SchedulerBlame, ReplacedSourceIsCancelledAndItsLateBlockDropped) {
    qv::PeerEntry* a = Join("10.0.2.1", 7201);
    qv::PeerEntry* b = Join("10.0.2.2", 7202);
    ASSERT_NO_FATAL_FAILURE(Lack({0}));
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(8 << 20), 0);
    Tick();
    ASSERT_EQ(Sent(6, 0).size(), 2u);
    for (int failure = 0; failure < qv::PieceVerdict::kSingleSourceAfter; ++failure) {
        EXPECT_EQ(Arrive(nullptr, 0, 0, kPiece, false), 0);
    }
    // Room for one block per pass: the one source is asked for its blocks at two times.
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(2 * kBlock), 0);
    const std::size_t asked = m_network.SentWithId(6).size();
    Tick();
    auto bound = Sent(6, 0, asked);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(std::tie(bound[0].port, bound[0].begin), std::make_tuple(a->m_port, 0));
    for (int i = 0; i < 40 && Sent(6, 0, asked).size() < 2; ++i) Tick();
    bound = Sent(6, 0, asked);
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_EQ(std::tie(bound[1].port, bound[1].begin), std::tie(a->m_port, kBlock));
    // The first request expires; the second is still out when the piece is drawn again.
    const std::size_t before = m_network.SentWithId(6).size();
    for (int i = 0; i < 100 && Sent(8, 0).empty(); ++i) Tick();
    const auto cancels = Sent(8, 0);
    ASSERT_FALSE(cancels.empty());
    EXPECT_EQ(std::tie(cancels[0].port, cancels[0].begin), std::make_tuple(a->m_port, 0));
    const auto redrawn = Sent(6, 0, before);
    ASSERT_FALSE(redrawn.empty());
    EXPECT_EQ(std::tie(redrawn[0].port, redrawn[0].begin), std::make_tuple(b->m_port, 0))
        << "the peer that let a request of the piece expire ranks last";
    ASSERT_EQ(cancels.size(), 2u) << "the replaced source's other request is withdrawn at once";
    EXPECT_EQ(std::tie(cancels[1].port, cancels[1].begin), std::tie(a->m_port, kBlock));
    bool received = true;
    EXPECT_EQ(Arrive(a, 0, kBlock, kBlock, true), 7) << "the replaced source's late block";
    ASSERT_EQ(m_session->Scheduler()->IsRangeReceived(m_torrent, 0, kBlock, kBlock, &received), 0);
    EXPECT_FALSE(received);
    EXPECT_EQ(Arrive(a, 0, 0, kBlock, true), 7);
    EXPECT_EQ(Arrive(nullptr, 0, kBlock, kBlock, true), 7) << "nor is any other source's, the web seed's included";
    ASSERT_EQ(m_session->Scheduler()->IsRangeReceived(m_torrent, 0, kBlock, kBlock, &received), 0);
    EXPECT_FALSE(received);
    for (int i = 0; i < 40 && Sent(6, 0, before).size() < 2; ++i) Tick();
    const auto rest = Sent(6, 0, before);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(std::tie(rest[1].port, rest[1].begin), std::tie(b->m_port, kBlock));
    EXPECT_EQ(Arrive(b, 0, 0, kBlock, true), 0);
    EXPECT_EQ(Arrive(b, 0, kBlock, kBlock, true), 0);
    EXPECT_TRUE(qvtest::waitFor([&] { return Present(0); }));
    EXPECT_TRUE(m_network.Bans().empty());
    EXPECT_EQ(m_torrent->GetError(), 0);
}

// The choice of a one-source piece's peer as a table: one that delivers first, then clean,
// then kept (let no request of the piece expire), then the most pieces passed.
TEST(SchedulerSourceChoice, DeliversThenCleanThenKeptThenMostPassed) {
    struct Candidate {
        char name;
        qv::DownloadScheduler::SourceRank rank;
    };
    // H is clean and passed the most, but dropped what it was asked: it comes last.
    const std::vector<Candidate> candidates{
        {'A', {true, false, true, 9}}, {'B', {true, true, false, 5}}, {'C', {true, true, true, 0}},
        {'D', {true, true, true, 3}},  {'E', {true, false, false, 9}}, {'F', {true, true, false, 7}},
        {'G', {true, false, true, 2}}, {'H', {false, true, true, 99}},
    };
    for (int rotation = 0; rotation < static_cast<int>(candidates.size()); ++rotation) {
        std::vector<Candidate> sorted = candidates;
        std::rotate(sorted.begin(), sorted.begin() + rotation, sorted.end());
        std::sort(sorted.begin(), sorted.end(), [](const Candidate& x, const Candidate& y) {
            return qv::DownloadScheduler::SourceRanksBefore(x.rank, y.rank);
        });
        std::string got;
        for (const Candidate& c : sorted) got += c.name;
        EXPECT_EQ(got, "DCFBAGEH") << "rotation " << rotation;
    }
}

// Whether the web seed is asked first for a piece: a piece that failed kSingleSourceAfter
// times waits for a trusted seed with any budget; every other piece, one bound to a
// suspect included, goes to it only when the pass can ask for all the torrent lacks.
TEST(SchedulerSeedChoice, OnlyAPieceThatFailedTwiceWaitsForTheWebSeed) {
    using Choice = qv::DownloadScheduler::SeedChoice;
    const int32_t twice = qv::PieceVerdict::kSingleSourceAfter;
    // One byte of HTTP budget a tick, a pass of one block from peers, far more to fetch.
    const Choice scarce{true, false, 1, 8, kBlock, uint64_t{1} << 20};
    Choice untrusted = scarce;
    untrusted.seedTrusted = false;
    Choice noBudget = scarce;
    noBudget.httpBudget = 0;
    noBudget.httpAllowance = 0;
    Choice fits = scarce;
    fits.bytesLeft = kBlock;
    Choice cut = fits;
    cut.seedCut = true;
    Choice spent = fits;
    spent.httpAllowance = 0;
    struct Case {
        const char* what;
        bool single;
        int32_t failures;
        Choice choice;
        bool seed;
    };
    const std::vector<Case> cases{
        {"failed twice: waits for the web seed", true, twice, scarce, true},
        {"failed twice, its allowance spent this pass", true, twice, spent, true},
        {"failed twice, the web seed sent bad data for it", true, twice, untrusted, false},
        {"failed twice, no HTTP budget at all", true, twice, noBudget, false},
        {"bound to a suspect", true, 0, scarce, false},
        {"bound to a suspect after one failure", true, twice - 1, scarce, false},
        {"bound to a suspect, the pass can ask all that is left", true, 0, fits, true},
        {"any piece, more left than the pass may ask", false, 0, scarce, false},
        {"any piece, the pass can ask all that is left", false, 0, fits, true},
        {"any piece, cut for its rate", false, 1, cut, false},
        {"any piece, no HTTP allowance left", false, 0, spent, false},
    };
    for (const Case& c : cases) {
        qv::PieceEvidence evidence;
        evidence.single = c.single;
        evidence.failures = c.failures;
        EXPECT_EQ(qv::DownloadScheduler::SeedFirst(evidence, c.choice), c.seed) << c.what;
    }
}

}  // namespace
