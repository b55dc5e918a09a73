// The per-torrent peer work without sockets: entries, choke and interest messages,
// connection back-off, idle buffers, queueing with the scheduler, the source-peer draw,
// meters and the peer list handed to owners.
#include <array>

#include "p2p/tests/torrent_fixture.h"

namespace {

using qvtest::FakeSession;
using qvtest::MakeMetainfo;
using qvtest::TorrentHandle;

// Serves as the torrent's piece length, the size of the test buffers and the unit of the queue
// quotas, so these have to change together.
constexpr int32_t kPiece = 16384;

// Each test gets a started, verified torrent bound to a FakeSession that records what the torrent
// asks of it. Nothing runs on a timer here: a test sets entry fields, moves the session's manual
// clock, calls a pass such as MaintainPeers itself and then reads the records.
class TorrentPeers : public ::testing::Test {
protected:
    void SetUp() override {
        // 10 pieces, the last one short; nothing on disk, so every piece is wanted.
        auto info = MakeMetainfo("n", true, {{"a", qvtest::randomBytes(9 * kPiece + 100, 1)}}, kPiece);
        // Create hands the torrent out through a raw pointer. It goes into m_torrent before the
        // next assertions, because a failing ASSERT leaves SetUp at once.
        qv::Torrent* raw = nullptr;
        ASSERT_EQ(qv::Torrent::Create(&m_session, "n.torrent", info, &raw), 0);
        m_torrent.Reset(raw);
        ASSERT_EQ(m_torrent->SetSavePath(m_save.path().c_str()), 0);
        ASSERT_EQ(qvtest::StartAndVerify(m_torrent.get()), 0);
    }

    // Lists a new entry as the tracker or the peer network would.
    qv::PeerEntry* AddPeer(uint16_t port, bool connected, const char* address = "10.0.0.1") {
        // The entry is created and given its activity hold first; only the linking and the count
        // need the list lock.
        qv::PeerEntry* peer = m_torrent->CreatePeer(address, port);
        EXPECT_NE(peer, nullptr);
        // A listed entry stands for one hold on the torrent's activity, which is given back when
        // the entry leaves the list. Without this call, Stop would give back a hold that nobody
        // took.
        EXPECT_EQ(m_torrent->Acquire(), 0);
        std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
        m_torrent->LinkPeer(peer);
        // Linking does not count the entry, so the count is raised by hand under the same lock
        // that guards the list.
        ++m_torrent->m_peerCount;
        peer->m_hasConnection.store(connected ? 1 : 0);
        return peer;
    }

    // A peer that has every piece, is connected, unchokes us and interests us.
    qv::PeerEntry* AddSource(uint16_t port) {
        // Fulfils the four conditions a source needs: connected, has the piece, not choking us,
        // and of interest to us. Tests take the returned entry and break one of them.
        qv::PeerEntry* peer = AddPeer(port, true);
        for (int32_t i = 0; i < m_torrent->PieceCount(); ++i) peer->m_availability.Set(i);
        peer->m_peerChoking.store(0);
        peer->m_amInterested.store(1);
        return peer;
    }

    // The meter starts at 1000 ms and is updated at 2000 ms, so the byte count covers exactly one
    // second and equals the rate: 100000 bytes give 100000 per second.
    void SetReceiveRate(qv::PeerEntry* peer, uint64_t bytesPerSecond) {
        std::lock_guard<std::mutex> lock(m_torrent->CountersLock());
        peer->m_receiveMeter.Reset(1000);
        peer->m_receiveMeter.Update(bytesPerSecond, 2000);
    }

    // Returns the message ids recorded since the previous call and forgets them, so a pass that
    // sends nothing shows up as an empty list. The ids are those of the BitTorrent peer protocol:
    // 0 choke, 1 unchoke, 2 interested, 3 not interested.
    std::vector<uint8_t> SentIds() {
        std::vector<uint8_t> ids;
        for (const auto& [port, id] : m_session.Snapshot(m_session.m_sent)) ids.push_back(id);
        std::lock_guard<std::mutex> lock(m_session.m_lock);
        m_session.m_sent.clear();
        return ids;
    }

    // Members are destroyed in reverse order. The torrent holds a pointer to the session and uses
    // the save directory, so it is declared last and goes first.
    FakeSession m_session;
    qvtest::TempDir m_save;
    TorrentHandle m_torrent;
};

TEST_F(TorrentPeers, CreateFindAndLink) {
    EXPECT_EQ(m_torrent->CreatePeer(nullptr, 1), nullptr);
    EXPECT_EQ(m_torrent->CreatePeer("10.0.0.1", 0), nullptr);
    qv::PeerEntry* a = AddPeer(6881, false, "10.0.0.1");
    qv::PeerEntry* b = AddPeer(6882, false, "10.0.0.2");
    EXPECT_EQ(a->m_availability.PieceCount(), m_torrent->PieceCount());
    EXPECT_EQ(a->m_amChoking.load(), 1u);
    EXPECT_EQ(a->m_peerChoking.load(), 1u);
    EXPECT_EQ(a->m_attemptsLeft, 0);
    // Taken only after the AddPeer calls, which lock the same non-recursive mutex; holding it
    // earlier would deadlock.
    std::lock_guard<std::mutex> lock(m_torrent->PeerListLock());
    EXPECT_EQ(m_torrent->FindPeer("10.0.0.2", 6882), b);
    EXPECT_EQ(m_torrent->FindPeer("10.0.0.2", 6881), nullptr);
    uint8_t id[20] = {1, 2, 3};
    EXPECT_EQ(m_torrent->FindPeerById(id), nullptr);
    b->m_peerId = std::make_unique<uint8_t[]>(20);
    std::copy(id, id + 20, b->m_peerId.get());
    EXPECT_EQ(m_torrent->FindPeerById(id), b);
    EXPECT_EQ(m_torrent->m_peerCount, 2);
}

TEST_F(TorrentPeers, StopClosesConnectionsAndEmptiesTheList) {
    int dummy = 0;
    qv::PeerEntry* a = AddPeer(1, true);
    AddPeer(2, false);
    {
        std::lock_guard<std::mutex> lock(a->m_connectionLock);
        // The address of an int serves as a non-null connection, so that Stop has something to
        // close. Nothing may use it as a real PeerSession. The second entry has no connection,
        // hence a single close is expected.
        a->m_connection = reinterpret_cast<qv::PeerSession*>(&dummy);
    }
    m_torrent->Stop();
    EXPECT_EQ(m_session.m_closes.load(), 1);
    EXPECT_EQ(m_torrent->m_peerCount, 0);
    EXPECT_FALSE(m_torrent->IsRunning()) << "the entries' activity holds went with them";
}

TEST_F(TorrentPeers, ChooseSourcePeerDrawsAmongCandidatesByRate) {
    // Starts as a non-null dummy so that the null check below proves the call wrote the result,
    // rather than left it alone.
    qv::PeerEntry* out = reinterpret_cast<qv::PeerEntry*>(1);
    EXPECT_EQ(m_torrent->ChooseSourcePeer(0, nullptr), 1);
    // The piece count is the first index out of range. A bad argument returns 1, while having no
    // candidate is a success with a null result.
    EXPECT_EQ(m_torrent->ChooseSourcePeer(m_torrent->PieceCount(), &out), 1);
    ASSERT_EQ(m_torrent->ChooseSourcePeer(0, &out), 0);
    EXPECT_EQ(out, nullptr) << "no candidates, no choice";

    // Entries that fail one condition each are never drawn.
    qv::PeerEntry* lacksPiece = AddSource(1);
    lacksPiece->m_availability.Clear(0);
    AddSource(2)->m_hasConnection.store(0);
    AddSource(3)->m_peerChoking.store(1);
    AddSource(4)->m_amInterested.store(0);
    // The draw is random, so one null result would prove little. If one of these entries did count
    // as a candidate, it would be drawn about half of the time, and 200 misses in a row would be
    // practically impossible.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(m_torrent->ChooseSourcePeer(0, &out), 0);
        EXPECT_EQ(out, nullptr);
    }

    // One candidate of rate 0: chosen half of the time (r below 2 of 4).
    qv::PeerEntry* slow = AddSource(5);
    int chosen = 0;
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(m_torrent->ChooseSourcePeer(0, &out), 0);
        if (out != nullptr) {
            EXPECT_EQ(out, slow);
            ++chosen;
            // A drawn entry comes with a reference that the caller must give back; the check at
            // the end of the test counts on it.
            out->Release();
        }
    }
    // With 4000 draws at one half the standard deviation is about 32, so a tolerance of 200 does
    // not fail by chance.
    EXPECT_NEAR(chosen, 2000, 200);

    // A fast peer beside it: every weight is its rate plus the average plus one, so with
    // rates 0 and 100000 the slow one is drawn with 33335 / 200006, the fast one with
    // 133335 / 200006.
    qv::PeerEntry* fast = AddSource(6);
    SetReceiveRate(fast, 100000);
    int fastCount = 0;
    int slowCount = 0;
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(m_torrent->ChooseSourcePeer(0, &out), 0);
        if (out == fast) ++fastCount;
        if (out == slow) ++slowCount;
        if (out != nullptr) out->Release();
    }
    // 4000 x 133335 / 200006 is about 2667 and 4000 x 33335 / 200006 about 667. The two weights
    // add up to 166670, so the remaining 33336 of 200006, again about 667 draws, choose nobody
    // even though candidates exist.
    EXPECT_NEAR(fastCount, 2667, 200);
    EXPECT_NEAR(slowCount, 667, 150);
    EXPECT_EQ(fast->m_references.load(), 0) << "every handed-out reference came back";
}

// AddPeer sets no availability bits, so our interest here follows from the torrent's bytes left
// alone, and our choking follows from the peer's interest. A message goes out only when the wanted
// state differs from the flag.
TEST_F(TorrentPeers, StateMessagesFollowInterestAndBytesLeft) {
    qv::PeerEntry* peer = AddPeer(1, true);
    peer->m_peerInterested.store(1);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(SentIds(), (std::vector<uint8_t>{2, 1})) << "interested, then unchoke";
    EXPECT_EQ(peer->m_amInterested.load(), 1u);
    EXPECT_EQ(peer->m_amChoking.load(), 0u);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_TRUE(SentIds().empty()) << "nothing changed, nothing sent";

    peer->m_peerInterested.store(0);
    m_torrent->DeselectAllFiles();  // bytes left 0: the torrent is complete
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(SentIds(), (std::vector<uint8_t>{3, 0})) << "not interested, then choke";
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_TRUE(SentIds().empty()) << "once";

    // A failed send leaves the flag, so the next pass tries again.
    m_torrent->SelectAllFiles();
    // Any send now reports failure, but the session still records the attempt. That is why two
    // passes show interested twice while MaintainPeers itself returns 0.
    m_session.m_sendResult = 19;
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(SentIds(), (std::vector<uint8_t>{2, 2}));
    EXPECT_EQ(peer->m_amInterested.load(), 0u);
}

// A peer may answer an unchoke with requests before the sending call returns (sends go
// out at once on the calling thread): the requests must already find us unchoking.
TEST_F(TorrentPeers, ChokeFlagChangesBeforeTheMessageLeaves) {
    qv::PeerEntry* peer = AddPeer(1, true);
    m_torrent->DeselectAllFiles();  // no interest of ours in the way
    peer->m_peerInterested.store(1);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    peer->m_peerInterested.store(0);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(SentIds(), (std::vector<uint8_t>{1, 0}));
    // These are values of our choking flag as seen during each send, not message ids: 0 while id 1
    // (unchoke) leaves, 1 while id 0 (choke) leaves.
    EXPECT_EQ(m_session.Snapshot(m_session.m_chokingAtSend), (std::vector<uint32_t>{0, 1}))
        << "unchoking while the unchoke leaves, choking while the choke does";

    // A failed send puts the flag back, so the next pass tries again.
    m_session.m_sendResult = 19;
    peer->m_peerInterested.store(1);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(peer->m_amChoking.load(), 1u);
    m_session.m_sendResult = 0;
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(peer->m_amChoking.load(), 0u);
    peer->m_peerInterested.store(0);
    m_session.m_sendResult = 19;
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(peer->m_amChoking.load(), 0u);
    EXPECT_EQ(SentIds(), (std::vector<uint8_t>{1, 1, 0}));
}

// An entry may be tried again once more than m_failures x 10 s have passed since m_lastChange.
// Each try costs one of m_attemptsLeft, and an entry with none left is removed when its wait is
// over.
TEST_F(TorrentPeers, ReconnectsBackOffAndEntriesWithoutAttemptsLeave) {
    qv::PeerEntry* peer = AddPeer(7, false);
    peer->m_attemptsLeft = 2;
    peer->m_failures.store(1);
    // The change time is stored as a 32-bit millisecond count, so the 64-bit clock is narrowed
    // here.
    peer->m_lastChange = static_cast<uint32_t>(m_session.m_clock.NowMs());

    // With one failure the wait is 10000 ms and must be exceeded: at exactly 10000 nothing
    // happens, at 10001 the connect goes out.
    m_session.m_clock.Advance(10000);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_TRUE(m_session.Snapshot(m_session.m_connects).empty()) << "not before more than 10 s";
    m_session.m_clock.Advance(1);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(m_session.Snapshot(m_session.m_connects), std::vector<uint16_t>{7});
    EXPECT_EQ(peer->m_attemptsLeft, 1);

    // The connection ends, as the peer wire reports it.
    peer->m_hasConnection.store(0);
    peer->m_lastChange = static_cast<uint32_t>(m_session.m_clock.NowMs());
    peer->m_failures.store(1);

    // An attempt that cannot start raises the back-off factor to 2 x 10 s.
    m_session.m_connectResult = 10;
    m_session.m_clock.Advance(10001);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(m_session.Snapshot(m_session.m_connects).size(), 2u);
    EXPECT_EQ(peer->m_failures.load(), 2);
    EXPECT_EQ(peer->m_attemptsLeft, 0);
    // The failed start did not renew m_lastChange. Its age is now 10001 + 9999 = 20000 ms, which
    // does not exceed 2 x 10000; one more millisecond makes it 20001 and the entry goes.
    m_session.m_clock.Advance(9999);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(m_torrent->m_peerCount, 1) << "still backing off";
    m_session.m_clock.Advance(1);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(m_torrent->m_peerCount, 0) << "no attempts left: dropped";
    EXPECT_EQ(m_session.Snapshot(m_session.m_connects).size(), 2u);
}

TEST_F(TorrentPeers, ConnectionsStayBelowTwicePeersWanted) {
    ASSERT_EQ(m_torrent->SetMaxPeerCount(0), 1);
    // A wanted count of 3 allows new connections while fewer than 6 entries are connected. A count
    // of 0 is refused with 1.
    ASSERT_EQ(m_torrent->SetMaxPeerCount(3), 0);
    for (uint16_t port = 1; port <= 5; ++port) AddPeer(port, true);
    qv::PeerEntry* waiting = AddPeer(100, false);
    waiting->m_attemptsLeft = 1;
    m_session.m_clock.Advance(1);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(m_session.Snapshot(m_session.m_connects), std::vector<uint16_t>{100}) << "5 < 6";
    waiting->m_hasConnection.store(1);
    qv::PeerEntry* another = AddPeer(101, false);
    another->m_attemptsLeft = 1;
    m_session.m_clock.Advance(1);
    ASSERT_EQ(m_torrent->MaintainPeers(), 0);
    EXPECT_EQ(m_session.Snapshot(m_session.m_connects).size(), 1u) << "6 entries connected: no more";
    // An entry held back by the limit keeps its attempt, so it can still connect once there is
    // room.
    EXPECT_EQ(another->m_attemptsLeft, 1);
}

TEST_F(TorrentPeers, MaintainPeersOnAStoppedTorrentReturnsSix) {
    AddPeer(1, true);
    // Keeps the torrent active across Stop. Without this hold it would go idle when the first
    // entry leaves, and AddPeer below expects a further Acquire to succeed.
    ASSERT_EQ(m_torrent->Acquire(), 0);
    m_torrent->Stop();  // disconnects every peer
    AddPeer(2, true);
    EXPECT_EQ(m_torrent->MaintainPeers(), 6);
    // The second entry was linked after Stop had emptied the list, so it has to be removed here
    // before the test's own hold is released.
    m_torrent->DisconnectPeers();
    m_torrent->Release();
}

// A buffer is dropped when its use count is 1 and it has been idle for more than 10000 ms. Piece 0
// is one millisecond short of that, and piece 2 is still in use, so its long idle time does not
// matter.
TEST_F(TorrentPeers, IdleBuffersAreDroppedOnlyWhenUnused) {
    struct Case {
        int32_t index;
        int32_t useCount;
        uint64_t idleMs;
        bool dropped;
    };
    const std::array<Case, 4> cases{{
        {0, 1, 10000, false},
        {1, 1, 10001, true},
        {9, 1, 20000, true},  // the short last piece gives a whole piece length back
        {2, 2, 1000000, false},
    }};
    for (const Case& c : cases) {
        qv::TorrentPiece* piece = m_torrent->Piece(c.index);
        std::lock_guard<std::mutex> lock(piece->m_lock);
        piece->m_buffer = std::make_unique<uint8_t[]>(kPiece);
        piece->m_useCount = c.useCount;
        piece->m_loaded.store(1);
        // The subtraction is unsigned and cut to 32 bits. If the clock is below idleMs the value
        // wraps around, and an unsigned 32-bit difference from the current time still gives
        // idleMs.
        piece->m_lastActivity = static_cast<uint32_t>(m_session.m_clock.NowMs() - c.idleMs);
    }
    ASSERT_EQ(m_torrent->DropIdleBuffers(), 0);
    int32_t released = 0;
    for (const Case& c : cases) {
        qv::TorrentPiece* piece = m_torrent->Piece(c.index);
        EXPECT_EQ(piece->m_buffer == nullptr, c.dropped) << c.index;
        EXPECT_EQ(piece->m_loaded.load() == 0, c.dropped) << c.index;
        // Pieces 1 and 9 give back a full piece length each, 32768 bytes in all, although piece 9
        // holds only 100 bytes of data.
        released += c.dropped ? kPiece : 0;
    }
    EXPECT_EQ(m_session.m_released.load(), released);
}

TEST_F(TorrentPeers, QueueWantedPiecesWalksTheOrderWithinTheQuota) {
    EXPECT_EQ(m_torrent->QueueWantedPieces(-1), 1);
    EXPECT_EQ(m_torrent->QueueWantedPieces(0), 0);
    EXPECT_TRUE(m_session.Snapshot(m_session.m_added).empty());

    // The first two pieces of the download order: one present, one already queued.
    std::vector<int32_t> order;
    // The download order is a doubly linked list in which piece 0 may stand anywhere. This loop
    // walks back from it and inserts at the front, the next one appends what follows: for 3, 0, 7
    // it yields 0, then 3 0, then 3 0 7.
    for (qv::TorrentPiece* p = m_torrent->Piece(0); p != nullptr; p = p->m_previous) order.insert(order.begin(), p->m_index);
    for (qv::TorrentPiece* p = m_torrent->Piece(0)->m_next; p != nullptr; p = p->m_next) order.push_back(p->m_index);
    ASSERT_EQ(order.size(), 10u);
    ASSERT_EQ(m_torrent->MarkPiecePresent(order[0]), 0);
    // The scheduler's answer 8 means already queued. Such a piece uses up quota like an accepted
    // one.
    m_session.m_addResults[order[1]] = 8;

    ASSERT_EQ(m_torrent->QueueWantedPieces(1), 0);
    EXPECT_EQ(m_session.Snapshot(m_session.m_added), std::vector<int32_t>{order[1]})
        << "a quota below one piece still asks for one; an already queued piece counts";

    ASSERT_EQ(m_torrent->QueueWantedPieces(2 * kPiece), 0);
    // The record is never cleared, so the first entry is from the previous call. This walk skipped
    // the present piece, asked for order[1] again and then had quota left for order[2].
    EXPECT_EQ(m_session.Snapshot(m_session.m_added), (std::vector<int32_t>{order[1], order[1], order[2]}));
    m_session.m_addResults[order[2]] = 8;

    m_session.m_addResults[order[3]] = 2;
    ASSERT_EQ(m_torrent->QueueWantedPieces(10 * kPiece), 2) << "a scheduler failure ends the walk";

    // The scheduler kept one hold for order[2]; every other one was given back, so the
    // torrent goes idle once that one is released after the stop.
    m_torrent->Stop();
    EXPECT_TRUE(m_torrent->IsRunning());
    m_torrent->Release();
    EXPECT_FALSE(m_torrent->IsRunning());
}

TEST_F(TorrentPeers, MetersAndThePeerListShowFlowingPeers) {
    qv::PeerEntry* downloading = AddSource(1);
    qv::PeerEntry* uploading = AddPeer(2, true, "10.0.0.2");
    uploading->m_peerInterested.store(1);
    uploading->m_amChoking.store(0);
    AddPeer(3, true, "10.0.0.3");   // connected, no flow
    AddSource(4)->m_hasConnection.store(0);

    // The first update sets the starting point of the meters. The one after the clock has moved by
    // 1000 ms then turns the bytes counted in between directly into bytes per second.
    m_torrent->UpdateRateMeters();
    {
        std::lock_guard<std::mutex> lock(m_torrent->CountersLock());
        downloading->m_received = 5000;
        uploading->m_sent = 2000;
    }
    // The flag marks web seed bytes. They count in the total as well: 5000 + 1000 = 6000
    // downloaded, of which 1000 came from web seeds.
    m_torrent->AddDownloadedBytes(5000, false);
    m_torrent->AddDownloadedBytes(1000, true);
    m_session.m_clock.Advance(1000);
    m_torrent->UpdateRateMeters();
    EXPECT_EQ(m_torrent->GetDownloadRate(), 6000);
    EXPECT_EQ(m_torrent->GetWebSeedRate(), 1000);
    EXPECT_EQ(m_torrent->GetDownloadedBytes(), 6000u);
    EXPECT_EQ(m_torrent->GetWebSeedBytes(), 1000u);

    qv::TorrentPeerInfoList list;
    EXPECT_EQ(m_torrent->GetPeerList(nullptr), 1);
    ASSERT_EQ(m_torrent->GetPeerList(&list), 0);
    // Only the two entries with a possible flow are listed: one we may request from, one that may
    // request from us. Entry 3 is connected but choked both ways, and entry 4 has no connection.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.At(0)->m_address, "10.0.0.1:1");
    EXPECT_EQ(list.At(0)->m_received, 5000u);
    EXPECT_EQ(list.At(0)->m_receiveRate, 5000);
    EXPECT_EQ(list.At(1)->m_address, "10.0.0.2:2");
    EXPECT_EQ(list.At(1)->m_sent, 2000u);
    EXPECT_EQ(list.At(1)->m_sendRate, 2000);
}

}  // namespace
