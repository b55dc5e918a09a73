// The upload queue against the fake peer network, with a torrent whose files are on disk:
// refused requests, loads that must finish before a piece goes out, the bytes sent, choked
// peers, the per-tick budget charged as bytes are written, a peer whose socket is full,
// one peer's share of the piece buffers and what it lets go of while it cannot read,
// cancels.
#include <array>

#include "p2p/peer_entry.h"
#include "p2p/tests/fake_peer_network.h"
#include "p2p/tests/session_fixture.h"
#include "p2p/upload_queue.h"
#include "platform/clock.h"

namespace {

constexpr int32_t kQueuePiece = 32768;
constexpr int32_t kQueueBlock = 16384;

class UploadQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
        m_data = qvtest::randomBytes(4 * kQueuePiece, 21);
        std::string path = qvtest::MakeTorrent(m_dir.path(), "content",
                                               {{"a.bin", m_data}, {"b.bin", qvtest::randomBytes(2 * kQueuePiece, 22)}});
        // b.bin is not on disk: its pieces are missing.
        std::filesystem::remove(m_dir.path() / "content" / "b.bin");
        qv::P2PSessionConfig config;
        config.clock = &m_clock;
        config.engineThread = false;
        config.peerNetworkFactory = [this] { return &m_network; };
        m_session = std::make_unique<qv::P2PSession>(config);
        ASSERT_EQ(m_session->Start(0), 0);
        ASSERT_NO_FATAL_FAILURE(qvtest::AddReady(*m_session, path, m_dir.path(), &m_torrent));
        ASSERT_EQ(m_torrent->PresentPieceCount(), 4);
        m_peer = m_torrent->CreatePeer("10.0.0.3", 7100);
        ASSERT_NE(m_peer, nullptr);
        m_peer->m_amChoking.store(0);
        m_peer->m_peerInterested.store(1);
        m_queue = m_session->Uploader();
    }

    void TearDown() override {
        if (m_peer != nullptr) {
            m_queue->DropPeer(m_peer);
            m_peer->Release();
        }
        if (m_session) {
            m_session->RemoveTorrent(m_torrent);
            m_session->Stop();
        }
    }

    bool Loaded(int32_t index) {
        return qvtest::waitFor([&] { return m_torrent->Piece(index)->m_loaded.load() != 0; });
    }

    // The piece's use count, read under its lock (a disk worker may be changing it).
    int32_t Uses(int32_t index) {
        std::lock_guard<std::mutex> lock(m_torrent->Piece(index)->m_lock);
        return m_torrent->Piece(index)->m_useCount;
    }

    qvtest::TempDir m_dir;
    std::string m_data;
    qv::ManualClock m_clock{1000};
    qvtest::FakePeerNetwork m_network;
    std::unique_ptr<qv::P2PSession> m_session;
    qv::Torrent* m_torrent = nullptr;
    qv::PeerEntry* m_peer = nullptr;
    qv::UploadQueue* m_queue = nullptr;
};

TEST_F(UploadQueueTest, RefusedRequests) {
    const std::array<qvtest::BlockRangeCase, 6> cases{{
        {"piece not here", 5, 0, kQueueBlock, 7},
        {"index past the end", 6, 0, kQueueBlock, 1},
        {"negative begin", 0, -1, kQueueBlock, 1},
        {"past the piece's end", 0, kQueuePiece - 10, 11, 1},
        {"zero length", 0, 0, 0, 1},
        {"first of a pair", 1, 0, kQueueBlock, 0},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(m_queue->Add(m_peer, c.index, c.begin, c.length), c.rc) << c.what;
    }
    EXPECT_EQ(m_queue->Add(m_peer, 1, 0, kQueueBlock), 8) << "the same request twice";
    EXPECT_EQ(m_queue->Add(nullptr, 1, 0, kQueueBlock), 1);
    EXPECT_EQ(m_queue->Count(), 1);
}

// A peer may have kMaxQueuedPerPeer requests waiting, and no more (23, which closes it);
// another peer is not held back, and a request that leaves makes room again.
TEST_F(UploadQueueTest, QueuedRequestsPerPeerStopAtTheCap) {
    constexpr int32_t kCap = qv::UploadQueue::kMaxQueuedPerPeer;
    // Without a pass no allowance is granted, so every request stays queued.
    for (int32_t i = 0; i < kCap; ++i) {
        ASSERT_EQ(m_queue->Add(m_peer, i % 4, i / 4, 1), 0) << i;
    }
    EXPECT_EQ(m_queue->Add(m_peer, 0, kCap, 1), 23) << "one past the cap";
    EXPECT_EQ(m_queue->Add(m_peer, 0, 0, 1), 8) << "a duplicate is still only a duplicate";
    qv::PeerEntry* other = m_torrent->CreatePeer("10.0.0.4", 7101);
    ASSERT_NE(other, nullptr);
    other->m_amChoking.store(0);
    other->m_peerInterested.store(1);
    EXPECT_EQ(m_queue->Add(other, 0, 0, 1), 0) << "another peer has its own allowance";
    ASSERT_EQ(m_queue->Cancel(m_peer, 0, 0, 1), 0);
    EXPECT_EQ(m_queue->Add(m_peer, 0, kCap, 1), 0) << "room again after a cancel";
    EXPECT_EQ(m_queue->Count(), kCap + 1);
    m_queue->DropPeer(other);
    other->Release();
}

TEST_F(UploadQueueTest, PieceGoesOutOnceLoadedWithItsBytes) {
    ASSERT_EQ(m_queue->Add(m_peer, 2, kQueueBlock, kQueueBlock), 0);
    ASSERT_TRUE(Loaded(2));
    ASSERT_EQ(m_queue->Run(kQueueBlock), 0);
    auto pieces = m_network.SentWithId(7);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].index, 2);
    EXPECT_EQ(pieces[0].begin, kQueueBlock);
    EXPECT_EQ(pieces[0].data, m_data.substr(2 * kQueuePiece + kQueueBlock, kQueueBlock));
    EXPECT_EQ(m_queue->Count(), 0);
    EXPECT_EQ(m_queue->Cancel(m_peer, 2, kQueueBlock, kQueueBlock), 7) << "already served";
    // Only the buffer's own use is left; the idle drop frees it after 10 s.
    EXPECT_EQ(m_torrent->Piece(2)->m_useCount, 1);
    int64_t reserved = m_session->ReservedBufferBytes();
    m_clock.Advance(qv::kIdleBufferMs + 1);
    ASSERT_EQ(m_torrent->DropIdleBuffers(), 0);
    EXPECT_EQ(m_torrent->Piece(2)->m_useCount, 0);
    EXPECT_EQ(m_session->ReservedBufferBytes(), reserved - kQueuePiece);
}

TEST_F(UploadQueueTest, ChokedPeerIsDroppedWithoutAMessage) {
    ASSERT_EQ(m_queue->Add(m_peer, 0, 0, kQueueBlock), 0);
    ASSERT_TRUE(Loaded(0));
    m_peer->m_amChoking.store(1);
    ASSERT_EQ(m_queue->Run(kQueueBlock), 0);
    EXPECT_TRUE(m_network.SentWithId(7).empty());
    EXPECT_EQ(m_queue->Count(), 0);
}

// The allowance is charged as bytes are written: bytes handed to a socket that never
// writes them hold no later pass, and bytes written late are charged when they are.
TEST_F(UploadQueueTest, AllowanceIsChargedAsBytesAreWritten) {
    for (int32_t index = 0; index < 4; ++index) {
        ASSERT_EQ(m_queue->Add(m_peer, index, 0, kQueueBlock), 0);
    }
    for (int32_t index = 0; index < 4; ++index) ASSERT_TRUE(Loaded(index));
    ASSERT_EQ(m_queue->Run(kQueueBlock), 0);
    EXPECT_EQ(m_network.SentWithId(7).size(), 1u) << "one tick's budget";
    ASSERT_EQ(m_queue->Run(kQueueBlock), 0);
    EXPECT_EQ(m_network.SentWithId(7).size(), 2u) << "the first block, never written, costs the next pass nothing";
    m_queue->AddSent(kQueueBlock);
    m_queue->AddSent(kQueueBlock);
    EXPECT_EQ(m_queue->Balance(), -kQueueBlock) << "both written now: charged";
    ASSERT_EQ(m_queue->Run(kQueueBlock), 0);
    EXPECT_EQ(m_network.SentWithId(7).size(), 2u) << "the pass's budget paid the late bytes";
    ASSERT_EQ(m_queue->Run(kQueueBlock), 0);
    EXPECT_EQ(m_network.SentWithId(7).size(), 3u);
    ASSERT_EQ(m_queue->Run(kQueueBlock), 0);
    EXPECT_EQ(m_queue->Balance(), kQueueBlock) << "held to one pass's budget";
    // A failed send drops the request and costs nothing.
    m_network.m_sendResult = 19;
    ASSERT_EQ(m_queue->Run(kQueueBlock), 0);
    EXPECT_EQ(m_queue->Count(), 0) << "every request was served, dropped or refused";
    EXPECT_EQ(m_queue->Run(-1), 1);
}

// A peer whose socket holds as much unsent as it may keeps its requests queued (not
// dropped, not charged); the other peers are served meanwhile; once it has read, its next
// request sends what waited.
TEST_F(UploadQueueTest, PeerWithAFullSocketWaitsAndTheOthersAreServed) {
    qv::PeerEntry* other = m_torrent->CreatePeer("10.0.0.4", 7101);
    ASSERT_NE(other, nullptr);
    other->m_amChoking.store(0);
    other->m_peerInterested.store(1);
    ASSERT_EQ(m_queue->Run(1 << 20), 0);
    m_network.m_fullPort = m_peer->m_port;
    for (int32_t begin : {0, kQueueBlock}) {
        ASSERT_EQ(m_queue->Add(m_peer, 0, begin, kQueueBlock), 0);
        ASSERT_EQ(m_queue->Add(other, 0, begin, kQueueBlock), 0);
    }
    ASSERT_TRUE(Loaded(0));
    ASSERT_EQ(m_queue->Run(1 << 20), 0);
    auto to = [&](uint16_t port) {
        int n = 0;
        for (const auto& m : m_network.SentWithId(7)) n += m.port == port ? 1 : 0;
        return n;
    };
    EXPECT_EQ(to(other->m_port), 2) << "the reading peer is served";
    EXPECT_EQ(to(m_peer->m_port), 0);
    EXPECT_EQ(m_queue->Count(), 2) << "the full peer's requests wait";
    EXPECT_EQ(m_queue->Balance(), 1 << 20) << "nothing written yet, nothing charged";

    m_network.m_fullPort = 0;  // it read
    ASSERT_EQ(m_queue->Add(m_peer, 1, 0, kQueueBlock), 0);
    // Its waiting requests go with its next one (whose own load may be quick to follow).
    EXPECT_GE(to(m_peer->m_port), 2) << "its waiting requests go with its next one";
    EXPECT_TRUE(qvtest::waitFor([&] { return to(m_peer->m_port) == 3; }));
    EXPECT_EQ(m_queue->Count(), 0);
    m_queue->DropPeer(other);
    other->Release();
}

// One peer's requests hold the buffers of at most its share of the budget; its other
// requests wait without a buffer (nothing reserved, nothing loaded) and take one, oldest
// first, as its held pieces are served. Another peer has its own share.
TEST_F(UploadQueueTest, OnePeersRequestsHoldAtMostItsShareOfTheBuffers) {
    ASSERT_EQ(m_session->SetBufferBudget(int64_t{qv::UploadQueue::kPeerBufferShare} * 2 * kQueuePiece), 0);
    ASSERT_EQ(m_queue->MaxHeldPieces(m_torrent), 2);
    for (int32_t index = 0; index < 4; ++index) {
        ASSERT_EQ(m_queue->Add(m_peer, index, 0, kQueueBlock), 0);
    }
    ASSERT_EQ(m_queue->Add(m_peer, 1, kQueueBlock, kQueueBlock), 0) << "a piece it holds costs nothing more";
    EXPECT_EQ(m_queue->HeldPieces(m_peer), 2);
    EXPECT_EQ(Uses(2), 0) << "waiting: no buffer";
    EXPECT_EQ(Uses(3), 0);
    ASSERT_TRUE(Loaded(0));
    ASSERT_TRUE(Loaded(1));
    EXPECT_EQ(m_session->ReservedBufferBytes(), 2 * kQueuePiece);

    qv::PeerEntry* other = m_torrent->CreatePeer("10.0.0.4", 7101);
    ASSERT_NE(other, nullptr);
    other->m_amChoking.store(0);
    other->m_peerInterested.store(1);
    ASSERT_EQ(m_queue->Add(other, 3, 0, kQueueBlock), 0);
    EXPECT_EQ(m_queue->HeldPieces(other), 1) << "its own share";
    ASSERT_TRUE(Loaded(3));

    // Piece 0 served: its room goes to the oldest waiting request (piece 2).
    ASSERT_EQ(m_queue->Cancel(m_peer, 0, 0, kQueueBlock), 0);
    EXPECT_EQ(m_queue->HeldPieces(m_peer), 2);
    EXPECT_GT(Uses(2), 0) << "the oldest waiting request took the room";
    ASSERT_TRUE(Loaded(2));
    ASSERT_EQ(m_queue->Run(1 << 20), 0);
    EXPECT_TRUE(qvtest::waitFor([&] { return m_queue->Count() == 0; })) << m_queue->Count() << " left";
    EXPECT_EQ(m_network.SentWithId(7).size(), 5u);
    m_queue->DropPeer(other);
    other->Release();
}

// A peer's share is never less than two pieces, however large the pieces are against the
// budget: with only one, the next piece it asked for could not load until its last block
// of the one before had gone, and its uploads went one piece at a time.
TEST_F(UploadQueueTest, OnePeersShareIsAtLeastTwoPieces) {
    constexpr int64_t kShare = qv::UploadQueue::kPeerBufferShare;
    struct Case {
        const char* what;
        int64_t budget;
        int32_t held;
    };
    const std::array<Case, 4> cases{{
        {"a share of eight pieces", kShare * 8 * kQueuePiece, 8},
        {"a share of two pieces", kShare * 2 * kQueuePiece, 2},
        {"a share of one piece", kShare * kQueuePiece, 2},
        {"a share of a quarter piece", kShare * kQueuePiece / 4, 2},
    }};
    for (const Case& c : cases) {
        ASSERT_EQ(m_session->SetBufferBudget(c.budget), 0) << c.what;
        EXPECT_EQ(m_queue->MaxHeldPieces(m_torrent), c.held) << c.what;
    }

    // A share of one piece: the peer's second piece loads while its first is held.
    ASSERT_EQ(m_session->SetBufferBudget(kShare * kQueuePiece), 0);
    ASSERT_EQ(m_queue->Add(m_peer, 0, 0, kQueueBlock), 0);
    ASSERT_EQ(m_queue->Add(m_peer, 1, 0, kQueueBlock), 0);
    ASSERT_EQ(m_queue->Add(m_peer, 2, 0, kQueueBlock), 0);
    EXPECT_EQ(m_queue->HeldPieces(m_peer), 2);
    EXPECT_TRUE(Loaded(0));
    EXPECT_TRUE(Loaded(1)) << "the second piece loads at once";
    EXPECT_EQ(Uses(2), 0) << "a third waits without a buffer";
    ASSERT_EQ(m_queue->Run(1 << 20), 0);
    EXPECT_TRUE(qvtest::waitFor([&] { return m_queue->Count() == 0; })) << m_queue->Count() << " left";
    EXPECT_EQ(m_network.SentWithId(7).size(), 3u);
}

// A peer whose socket takes no more while the budget is tight lets go of the buffers its
// requests hold, so a peer that reads slowly cannot keep the budget from the others at any
// piece size; once it has read, its requests take buffers again (loading what was dropped
// meanwhile) and go out.
TEST_F(UploadQueueTest, PeerWithAFullSocketLetsGoOfItsBuffersWhenTheBudgetIsTight) {
    ASSERT_EQ(m_session->SetBufferBudget(2 * kQueuePiece), 0);
    ASSERT_EQ(m_queue->Run(1 << 20), 0);  // the allowance between passes
    m_network.m_fullPort = m_peer->m_port;
    ASSERT_EQ(m_queue->Add(m_peer, 0, 0, kQueueBlock), 0);
    ASSERT_EQ(m_queue->Add(m_peer, 1, 0, kQueueBlock), 0);
    ASSERT_TRUE(Loaded(0));
    ASSERT_TRUE(Loaded(1));
    EXPECT_TRUE(qvtest::waitFor([&] { return m_queue->HeldPieces(m_peer) == 0; }))
        << "its socket is full and the budget tight: it holds " << m_queue->HeldPieces(m_peer);
    EXPECT_EQ(m_queue->Count(), 2) << "its requests wait, not dropped";

    qv::PeerEntry* other = m_torrent->CreatePeer("10.0.0.4", 7101);
    ASSERT_NE(other, nullptr);
    other->m_amChoking.store(0);
    other->m_peerInterested.store(1);
    auto sent = [&](uint16_t port, int32_t index) {
        int n = 0;
        for (const auto& m : m_network.SentWithId(7)) n += m.port == port && m.index == index ? 1 : 0;
        return n;
    };
    ASSERT_EQ(m_queue->Add(other, 2, 0, kQueueBlock), 0);
    for (int tick = 0; tick < 8 && sent(other->m_port, 2) == 0; ++tick) {
        m_clock.Advance(125);
        m_session->RunTick();  // drops idle buffers for the waiting request
        qvtest::waitFor([&] { return sent(other->m_port, 2) > 0; }, std::chrono::seconds(2));
    }
    EXPECT_EQ(sent(other->m_port, 2), 1) << "the reader is served beside the full peer";
    EXPECT_LE(m_session->ReservedBufferBytes(), 2 * kQueuePiece);

    m_network.m_fullPort = 0;
    m_queue->PeerReadMore(m_peer);  // it read
    for (int tick = 0; tick < 8 && m_queue->Count() > 0; ++tick) {
        qvtest::waitFor([&] { return m_queue->Count() == 0; }, std::chrono::seconds(2));
        m_clock.Advance(125);
        m_session->RunTick();
    }
    EXPECT_EQ(m_queue->Count(), 0);
    EXPECT_EQ(sent(m_peer->m_port, 0), 1);
    EXPECT_EQ(sent(m_peer->m_port, 1), 1);
    m_queue->DropPeer(other);
    other->Release();
}

// A full buffer budget is no fault of the peer's: its request waits without a buffer
// (nothing reserved, the connection kept) and is served once there is room.
TEST_F(UploadQueueTest, RequestsWaitForRoomInTheBufferBudget) {
    ASSERT_EQ(m_session->SetUploadBandwidthLimit(0), 0);
    ASSERT_EQ(m_session->SetDownloadBandwidthLimit(0), 0);
    ASSERT_EQ(m_session->SetHttpDownloadBandwidthLimit(0), 0);
    EXPECT_EQ(m_queue->Add(m_peer, 3, 0, kQueueBlock), 0);
    EXPECT_EQ(m_queue->Count(), 1);
    EXPECT_EQ(m_torrent->Piece(3)->m_useCount, 0) << "all limits 0: no load";
    EXPECT_EQ(m_session->ReservedBufferBytes(), 0);
    ASSERT_EQ(m_queue->DropPeer(m_peer), 0);
    EXPECT_EQ(m_queue->Count(), 0);

    // A budget of one piece: the first load always has room, the second waits until the
    // first piece's buffer is idle and the tick drops it.
    ASSERT_EQ(m_session->SetUploadBandwidthLimit(1 << 20), 0);
    ASSERT_EQ(m_session->SetBufferBudget(kQueuePiece), 0);
    ASSERT_EQ(m_queue->Add(m_peer, 0, 0, kQueueBlock), 0);
    ASSERT_EQ(m_queue->Add(m_peer, 1, 0, kQueueBlock), 0);
    EXPECT_EQ(m_torrent->Piece(1)->m_useCount, 0) << "waiting: no buffer";
    ASSERT_TRUE(Loaded(0));
    EXPECT_EQ(m_session->ReservedBufferBytes(), kQueuePiece);
    auto sent = [&](int32_t index) {
        int n = 0;
        for (const auto& m : m_network.SentWithId(7)) n += m.index == index ? 1 : 0;
        return n;
    };
    for (int tick = 0; tick < 4 && sent(1) == 0; ++tick) {
        m_session->RunTick();
        // Either still waiting for room (no buffer), or loading and then sent.
        qvtest::waitFor([&] {
            if (sent(1) > 0) return true;
            std::lock_guard<std::mutex> lock(m_torrent->Piece(1)->m_lock);
            return m_torrent->Piece(1)->m_useCount == 0;
        });
        m_queue->AddSent(kQueueBlock);
    }
    EXPECT_EQ(sent(0), 1);
    EXPECT_EQ(sent(1), 1);
    EXPECT_EQ(m_queue->Count(), 0);
    EXPECT_LE(m_session->ReservedBufferBytes(), kQueuePiece) << "never more than the budget";
}

// Past three quarters of the buffer budget a piece gives its buffer back as soon as its
// last request is served, so a peer reading the torrent through never waits for the tick's
// drop; below that mark a served piece stays loaded for the next peer that asks for it.
TEST_F(UploadQueueTest, ServedPieceGivesItsBufferBackAtOnceWhenTheBudgetIsTight) {
    ASSERT_EQ(m_session->SetBufferBudget(2 * kQueuePiece), 0);
    ASSERT_EQ(m_queue->Run(1 << 20), 0);  // the allowance between passes
    auto sent = [&](int32_t index) {
        int n = 0;
        for (const auto& m : m_network.SentWithId(7)) n += m.index == index ? 1 : 0;
        return n;
    };
    ASSERT_EQ(m_queue->Add(m_peer, 0, 0, kQueueBlock), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return sent(0) == 1; }));
    EXPECT_NE(m_torrent->Piece(0)->m_loaded.load(), 0) << "one piece of two: kept for the next peer";
    for (int32_t index : {1, 2, 3}) {
        ASSERT_EQ(m_queue->Add(m_peer, index, 0, kQueueBlock), 0);
        EXPECT_TRUE(qvtest::waitFor([&] { return sent(index) == 1; })) << "piece " << index << ", no tick ran";
        EXPECT_LE(m_session->ReservedBufferBytes(), 2 * kQueuePiece);
    }
    EXPECT_EQ(m_queue->Count(), 0);
    EXPECT_EQ(m_session->ReservedBufferBytes(), kQueuePiece) << "only the first piece stays loaded";
    ASSERT_EQ(m_queue->Add(m_peer, 0, kQueueBlock, kQueueBlock), 0);
    EXPECT_EQ(sent(0), 2) << "served from memory at once";
}

// Between passes a request goes out as soon as its piece is in memory: from the disk
// worker's load, or at once when the piece is already loaded.
TEST_F(UploadQueueTest, LoadedPieceIsSentWithoutWaitingForThePass) {
    ASSERT_EQ(m_queue->Run(4 * kQueueBlock), 0);  // the allowance between passes
    ASSERT_EQ(m_queue->Add(m_peer, 2, 0, kQueueBlock), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return m_network.SentWithId(7).size() == 1; })) << "sent by the load";
    ASSERT_EQ(m_queue->Add(m_peer, 2, kQueueBlock, kQueueBlock), 0);
    auto pieces = m_network.SentWithId(7);
    ASSERT_EQ(pieces.size(), 2u) << "sent by Add";
    EXPECT_EQ(pieces[1].data, m_data.substr(2 * kQueuePiece + kQueueBlock, kQueueBlock));
    EXPECT_EQ(m_queue->Count(), 0);
    m_queue->AddSent(2 * kQueueBlock);
    EXPECT_EQ(m_queue->Balance(), 2 * kQueueBlock) << "charged as written";
    // The allowance spent, further requests wait for the pass.
    ASSERT_EQ(m_queue->Add(m_peer, 1, 0, kQueueBlock), 0);
    ASSERT_EQ(m_queue->Add(m_peer, 1, kQueueBlock, kQueueBlock), 0);
    ASSERT_TRUE(Loaded(1));
    ASSERT_EQ(m_queue->Add(m_peer, 2, 0, kQueueBlock), 0);
    EXPECT_EQ(m_network.SentWithId(7).size(), 4u);
    ASSERT_EQ(m_queue->Add(m_peer, 0, 0, kQueueBlock), 0);
    ASSERT_TRUE(Loaded(0));
    EXPECT_EQ(m_network.SentWithId(7).size(), 4u);
    EXPECT_EQ(m_queue->Count(), 2);
}

}  // namespace
