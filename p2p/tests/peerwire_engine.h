// The engines the wire tests drive, behind the same calls (StartListening or Start,
// AddTorrent, AddPeer, Network):
//
// SessionEngine is the engine the programs run: a session with its download scheduler, upload
// queue and disk manager on the real peer network. Tests that download use it.
//
// WireEngine is a small stand-in around the real peer network, for tests that need what the
// session does not let them set or see: it loads torrents, runs a tick thread (accept
// refill, time-outs, peer maintenance, piece queueing and block requests), serves block
// requests at once from pieces read on the spot (or answers them with forced results),
// counts the engine's wake-ups and the failed and blamed checks, and stores finished pieces
// through the disk manager. Its scheduler draws one source peer per piece, as the engine's
// does, and gives a piece back to the draw when its check fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/disk_manager.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_entry.h"
#include "p2p/peer_network.h"
#include "p2p/standalone_session.h"
#include "p2p/torrent.h"
#include "p2p/torrent_fail.h"
#include "p2p/tracker_torrent.h"
#include "platform/clock.h"
#include "tests/support/test_support.h"

namespace qvtest {

// An engine listening on a free loopback port (another may take a free port before the
// bind, so a few are tried): listen(port) is true once it listens there; undo ends a failed
// try. The port, or 0 when none could be had.
template <class Listen, class Undo>
uint16_t ListenOnFreePort(Listen listen, Undo undo) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t port = freeLoopbackPort();
        if (listen(port)) return port;
        undo();
    }
    return 0;
}

class SessionEngine {
public:
    SessionEngine() : m_session(Config()) {}
    ~SessionEngine() {
        {
            std::lock_guard<std::mutex> lock(m_peersLock);
            m_stop = true;
            m_peersCond.notify_all();
        }
        if (m_keeper.joinable()) m_keeper.join();
        for (qv::Torrent* t : m_torrents) m_session.RemoveTorrent(t);
        m_session.Stop();
    }
    SessionEngine(const SessionEngine&) = delete;
    SessionEngine& operator=(const SessionEngine&) = delete;

    // Starts the session without listening. 0 or its code.
    int Start() { return Begin(m_session.Start(0)); }
    // Starts listening on a free loopback port; the port, or 0 when none could be had.
    uint16_t StartListening() {
        const uint16_t port = ListenOnFreePort([this](uint16_t p) { return m_session.Start(p) == 0 && Network()->IsListening(); },
                                               [this] { m_session.Stop(); });
        if (port != 0) Begin(0);
        return port;
    }

    // Loads, starts and verifies a torrent saved under dir; null on failure.
    qv::Torrent* AddTorrent(const std::string& torrentFile, const std::string& dir) {
        qv::Torrent* torrent = m_session.AddTorrent(torrentFile.c_str());
        if (torrent == nullptr) return nullptr;
        // Only a torrent with a tracker takes part in the wire: one that refuses at once.
        if (torrent->SetTrackerUrl("127.0.0.1:0") != 0 || torrent->SetSavePath(dir.c_str()) != 0 ||
            torrent->Start() != 0 || !waitFor([&] { return torrent->IsReady() || torrent->GetError() != 0; }) ||
            torrent->GetError() != 0) {
            m_session.RemoveTorrent(torrent);
            return nullptr;
        }
        m_torrents.push_back(torrent);
        return torrent;
    }

    // As a tracker names a peer, and names it again while the torrent runs: a peer dropped
    // (say, while neither side had anything for the other) is tried again.
    void AddPeer(qv::Torrent* torrent, const std::string& address, uint16_t port) {
        std::lock_guard<std::mutex> lock(m_peersLock);
        m_peers.push_back({torrent, address, port});
        qv::TorrentTrackerTarget(torrent).AddPeer(address.c_str(), port);
    }

    qv::TcpPeerNetwork* Network() { return static_cast<qv::TcpPeerNetwork*>(m_session.Network()); }
    qv::P2PSession& Session() { return m_session; }

private:
    struct KnownPeer {
        qv::Torrent* torrent;
        std::string address;
        uint16_t port;
    };

    static qv::P2PSessionConfig Config() {
        qv::P2PSessionConfig config;
        config.peerNetworkFactory = [] { return qv::TcpPeerNetwork::Create(); };
        return config;
    }

    // The session is started (rc 0): the peers are named again from now on.
    int Begin(int rc) {
        if (rc == 0 && !m_keeper.joinable()) m_keeper = std::thread([this] { KeepPeers(); });
        return rc;
    }

    void KeepPeers() {
        std::unique_lock<std::mutex> lock(m_peersLock);
        while (!m_stop) {
            for (const KnownPeer& peer : m_peers) {
                qv::TorrentTrackerTarget(peer.torrent).AddPeer(peer.address.c_str(), peer.port);
            }
            m_peersCond.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    qv::P2PSession m_session;
    std::vector<qv::Torrent*> m_torrents;
    std::mutex m_peersLock;
    std::condition_variable m_peersCond;
    std::vector<KnownPeer> m_peers;
    bool m_stop = false;
    std::thread m_keeper;
};

class WireEngine final : public qv::StandaloneTorrentSession,
                         public qv::TorrentScheduler,
                         public qv::TorrentUploadQueue,
                         public qv::PeerNetworkHost,
                         public qv::PeerDownloads,
                         public qv::PeerUploads {
public:
    static constexpr int32_t kBlock = 16384;

    // clock: the engine's tick source (the system clock when null); borrowed. limits: the
    // peer network's.
    explicit WireEngine(qv::Clock* clock = nullptr, const qv::PeerNetworkLimits& limits = qv::PeerNetworkLimits())
        : m_clock(clock != nullptr ? *clock : qv::Clock::System()), m_limits(limits) {
        std::memcpy(m_peerId, "-QV0001-", 8);
        qv::Random::System().Fill(m_peerId + 8, 12);
        m_disk.Start(this);
    }
    ~WireEngine() { Shutdown(); }

    // Starts the network without listening and the tick thread. 0 or its code.
    int Start() { return Start(0); }
    // Starts listening on a free loopback port; the port, or 0 when none could be had.
    uint16_t StartListening() {
        return ListenOnFreePort([this](uint16_t port) { return Start(port) == 0 && Network()->IsListening(); },
                                [this] { StopNetwork(); });
    }

    int Start(uint16_t port) {
        m_port = port;
        m_network = qv::TcpPeerNetwork::Create(m_limits);
        int rc = m_network->Start(this, port);
        if (rc != 0) return rc;
        if (port != 0 && !Network()->IsListening()) return 10;
        m_tick = std::thread([this] { TickLoop(); });
        return 0;
    }

    void StopNetwork() {
        if (m_network == nullptr) return;
        m_network->Stop();
        m_network->Release();
        m_network = nullptr;
    }

    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(m_tickLock);
            if (m_stopTick) return;
            m_stopTick = true;
            m_tickCond.notify_all();
        }
        if (m_tick.joinable()) m_tick.join();
        std::vector<qv::Torrent*> torrents;
        {
            std::lock_guard<std::mutex> lock(m_listLock);
            torrents.swap(m_torrents);
        }
        for (qv::Torrent* t : torrents) {
            t->Stop();
            t->DisconnectPeers();
        }
        if (m_network != nullptr) {
            m_network->Stop();
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (auto& [key, piece] : m_pieces) {
                if (piece.peer != nullptr) piece.peer->Release();
                // A posted store gives the piece's hold back itself.
                if (!piece.posted) key.first->Release();
            }
            m_pieces.clear();
        }
        for (qv::Torrent* t : torrents) {
            waitFor([&] { return !t->IsRunning(); });
        }
        m_disk.Shutdown();
        for (qv::Torrent* t : torrents) t->DropReference();
        if (m_network != nullptr) m_network->Release();
        m_network = nullptr;
    }

    // Loads, starts and verifies a torrent saved under dir; null on failure.
    qv::Torrent* AddTorrent(const std::string& torrentFile, const std::string& dir) {
        qv::Torrent* torrent = nullptr;
        if (qv::Torrent::Load(this, torrentFile.c_str(), &torrent) != 0) return nullptr;
        // Only a torrent with a tracker takes part in the wire; none runs here.
        torrent->SetTrackerUrl("127.0.0.1:29271");
        if (torrent->SetSavePath(dir.c_str()) != 0 || torrent->Start() != 0 ||
            !waitFor([&] { return torrent->IsReady() || torrent->GetError() != 0; }) ||
            torrent->GetError() != 0) {
            torrent->Stop();
            torrent->DropReference();
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_listLock);
        m_torrents.push_back(torrent);
        return torrent;
    }

    // As the tracker adds a peer: one connection attempt.
    void AddPeer(qv::Torrent* torrent, const std::string& address, uint16_t port) {
        std::lock_guard<std::mutex> lock(torrent->PeerListLock());
        if (torrent->FindPeer(address.c_str(), port) || torrent->Acquire() != 0) return;
        qv::PeerEntry* peer = torrent->CreatePeer(address.c_str(), port);
        if (peer == nullptr) {
            torrent->Release();
            return;
        }
        peer->m_attemptsLeft = 1000;
        torrent->LinkPeer(peer);
        ++torrent->m_peerCount;
    }

    qv::TcpPeerNetwork* Network() { return static_cast<qv::TcpPeerNetwork*>(m_network); }
    int32_t HashFailures() { return m_hashFailures.load(); }

    // Results the upload side gives instead of serving, for requests of this piece index.
    std::map<int32_t, int> m_forcedAddResults;
    std::atomic<int32_t> m_uploadAdds{0};
    // While set, requests are kept unserved, as an upload queue behind its limit keeps
    // them (Queued counts them; they go with their peer's connection).
    std::atomic<bool> m_holdRequests{false};

    // ---- TorrentSession (the disk manager and the quiet notices are the base's) ----
    qv::TorrentPeerNetwork* GetPeerNetwork() override { return m_network; }
    qv::TorrentScheduler* GetScheduler() override { return this; }
    qv::TorrentUploadQueue* GetUploadQueue() override { return this; }
    qv::Clock& GetClock() override { return m_clock; }

    // ---- TorrentUploadQueue: loads are not posted here ----
    int PieceLoaded(qv::Torrent*, int32_t) override { return 0; }
    int PieceLoadFailed(qv::Torrent*, int32_t) override { return 0; }

    // ---- PeerNetworkHost ----
    const uint8_t* PeerId() override { return m_peerId; }
    uint16_t ListenPort() override { return m_port; }
    qv::Torrent* AcquireTorrent(const qv::Sha1Hash& infoHash) override {
        std::lock_guard<std::mutex> lock(m_listLock);
        for (qv::Torrent* t : m_torrents) {
            if (t->InfoHash() == infoHash && t->IsRunning() && !t->IsStopped() &&
                t->Acquire() == 0) {
                return t;
            }
        }
        return nullptr;
    }
    qv::PeerDownloads* Downloads() override { return this; }
    qv::PeerUploads* Uploads() override { return this; }
    void WakeEngine() override { m_wakes.fetch_add(1); }
    std::atomic<int32_t> m_wakes{0};

    // ---- PeerUploads: served at once from a piece read now ----
    int Add(qv::PeerEntry* peer, int32_t index, int32_t begin, int32_t length) override {
        m_uploadAdds.fetch_add(1);
        auto forced = m_forcedAddResults.find(index);
        if (forced != m_forcedAddResults.end()) return forced->second;
        if (m_holdRequests.load()) {
            std::lock_guard<std::mutex> lock(m_heldLock);
            ++m_held[peer];
            return 0;
        }
        qv::Torrent* torrent = peer->m_torrent;
        int32_t present = 0;
        if (torrent->HasPiece(index, &present) != 0 || !present) return 7;
        std::vector<uint8_t> piece(static_cast<std::size_t>(torrent->PieceLength(index)));
        qv::TorrentErrorDetail detail;
        if (torrent->ReadPiece(index, piece.data(), &detail) != 0) return 15;
        std::lock_guard<std::mutex> lock(peer->m_connectionLock);
        return m_network->SendPiece(peer, index, begin, length, piece.data() + begin);
    }
    int32_t Queued(qv::PeerEntry* peer) override {
        std::lock_guard<std::mutex> lock(m_heldLock);
        auto held = m_held.find(peer);
        return held == m_held.end() ? 0 : held->second;
    }
    int Cancel(qv::PeerEntry*, int32_t, int32_t, int32_t) override { return 7; }
    int DropPeer(qv::PeerEntry* peer) override {
        std::lock_guard<std::mutex> lock(m_heldLock);
        m_held.erase(peer);
        return 0;
    }
    void AddSent(int32_t) override {}

    // ---- TorrentScheduler ----
    int AddPiece(qv::Torrent* torrent, int32_t index) override {
        std::lock_guard<std::mutex> lock(m_lock);
        auto key = Key(torrent, index);
        if (m_pieces.count(key)) return 8;
        qv::TorrentPiece* record = torrent->Piece(index);
        const int32_t length = torrent->PieceLength(index);
        {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            if (!record->m_buffer) {
                record->m_buffer.reset(new uint8_t[static_cast<std::size_t>(length)]);
                record->m_useCount = 2;  // kept until the harness ends
            }
        }
        Piece& piece = m_pieces[key];
        piece.length = length;
        piece.received.assign(static_cast<std::size_t>((length + kBlock - 1) / kBlock), false);
        return 0;
    }
    int PieceWritten(qv::Torrent* torrent, int32_t index) override {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_pieces.find(Key(torrent, index));
        if (it != m_pieces.end()) {
            if (it->second.peer != nullptr) it->second.peer->Release();
            m_pieces.erase(it);
        }
        return 0;
    }

    // ---- PeerDownloads ----
    int StoreBlock(qv::Torrent* torrent, int32_t index, int32_t begin, int32_t length,
                   const uint8_t* data, qv::PeerEntry* from, bool* complete) override {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_pieces.find(Key(torrent, index));
        if (it == m_pieces.end() || it->second.completed) return 7;
        Piece& piece = it->second;
        const std::size_t block = static_cast<std::size_t>(begin / kBlock);
        if (begin % kBlock != 0 || length != std::min(kBlock, piece.length - begin)) return 1;
        if (!piece.received[block]) {
            qv::TorrentPiece* record = torrent->Piece(index);
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            std::memcpy(record->m_buffer.get() + begin, data, static_cast<std::size_t>(length));
            piece.received[block] = true;
            ++piece.receivedCount;
            piece.sources.insert(from != nullptr ? from->m_address : std::string());
        }
        *complete = piece.receivedCount == static_cast<int32_t>(piece.received.size());
        if (*complete) piece.completed = true;
        return 0;
    }
    // A piece that fails with every block from one peer bans that peer (not counted
    // toward the stop), as the engine's scheduler does.
    int CompletePiece(qv::Torrent* torrent, int32_t index) override {
        std::string culprit;
        const int rc = Check(torrent, index, &culprit);
        if (!culprit.empty()) {
            m_blamedFailures.fetch_add(1);
            m_network->BanPeer(torrent, culprit);
        }
        // As the engine's scheduler does, the piece that cannot be had any more stops the
        // torrent.
        if (rc == 18) qv::FailTorrent(torrent, rc, nullptr);
        return rc;
    }
    int32_t BlamedFailures() { return m_blamedFailures.load(); }

    int Check(qv::Torrent* torrent, int32_t index, std::string* culprit) {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_pieces.find(Key(torrent, index));
        if (it == m_pieces.end() || !it->second.completed) return 7;
        qv::TorrentPiece* record = torrent->Piece(index);
        int32_t match = 0;
        {
            std::lock_guard<std::mutex> pieceLock(record->m_lock);
            torrent->CheckPieceHash(index, record->m_buffer.get(), &match);
        }
        Piece& piece = it->second;
        if (!match) {
            m_hashFailures.fetch_add(1);
            const bool blamed = piece.sources.size() == 1 && !piece.sources.begin()->empty();
            if (blamed) *culprit = *piece.sources.begin();
            piece.sources.clear();
            if (!blamed && ++piece.failures >= 6) return 18;
            piece.completed = false;
            piece.receivedCount = 0;
            piece.received.assign(piece.received.size(), false);
            if (piece.peer != nullptr) piece.peer->Release();
            piece.peer = nullptr;
            return 0;
        }
        const int rc = m_disk.PostStore(torrent, index, record->m_buffer.get());
        piece.posted = rc == 0;
        return rc;
    }

private:
    struct Piece {
        int32_t length = 0;
        std::vector<bool> received;
        int32_t receivedCount = 0;
        bool completed = false;
        bool posted = false;
        int32_t failures = 0;
        std::set<std::string> sources;  // who sent the blocks of this try
        qv::PeerEntry* peer = nullptr;  // one reference
        std::chrono::steady_clock::time_point sentAt;
    };
    using KeyType = std::pair<qv::Torrent*, int32_t>;
    static KeyType Key(qv::Torrent* t, int32_t i) { return {t, i}; }

    void TickLoop() {
        std::unique_lock<std::mutex> lock(m_tickLock);
        while (!m_stopTick) {
            lock.unlock();
            Tick();
            lock.lock();
            m_tickCond.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

    void Tick() {
        m_network->KeepAccepting();
        m_network->ExpireTimeouts(qv::TcpPeerNetwork::kKeepAliveMs,
                                  qv::TcpPeerNetwork::kIncomingIdleMs);
        std::vector<qv::Torrent*> torrents;
        {
            std::lock_guard<std::mutex> lock(m_listLock);
            torrents = m_torrents;
        }
        for (qv::Torrent* t : torrents) {
            if (!t->IsReady() || t->IsStopped()) continue;
            t->MaintainPeers();
            t->QueueWantedPieces(16 * t->NominalPieceLength());
        }
        RequestBlocks();
    }

    // Draws a source for every piece without one (or whose requests went unanswered for
    // a second) and asks it for every block still missing.
    void RequestBlocks() {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [key, piece] : m_pieces) {
            if (piece.completed) continue;
            if (piece.peer != nullptr && now - piece.sentAt < std::chrono::seconds(1)) continue;
            if (piece.peer != nullptr) piece.peer->Release();
            piece.peer = nullptr;
            qv::PeerEntry* peer = nullptr;
            if (key.first->ChooseSourcePeer(key.second, &peer) != 0 || peer == nullptr) continue;
            piece.peer = peer;
            piece.sentAt = now;
            std::lock_guard<std::mutex> connection(peer->m_connectionLock);
            for (std::size_t b = 0; b < piece.received.size(); ++b) {
                if (piece.received[b]) continue;
                const int32_t begin = static_cast<int32_t>(b) * kBlock;
                m_network->SendRequest(peer, key.second, begin,
                                       std::min(kBlock, piece.length - begin));
            }
        }
    }

    qv::Clock& m_clock;
    const qv::PeerNetworkLimits m_limits;
    std::mutex m_heldLock;
    std::map<qv::PeerEntry*, int32_t> m_held;  // requests kept unserved, per peer
    uint8_t m_peerId[20] = {};
    uint16_t m_port = 0;
    qv::PeerNetwork* m_network = nullptr;
    std::mutex m_listLock;
    std::vector<qv::Torrent*> m_torrents;
    std::mutex m_lock;  // the pieces in progress
    std::map<KeyType, Piece> m_pieces;
    std::atomic<int32_t> m_hashFailures{0};
    std::atomic<int32_t> m_blamedFailures{0};
    std::thread m_tick;
    std::mutex m_tickLock;
    std::condition_variable m_tickCond;
    bool m_stopTick = false;
};

}  // namespace qvtest
