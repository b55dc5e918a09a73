// One joined peer's messages as the engine takes them: a whole session (download scheduler,
// upload queue, disk manager) on the real peer network, whose one worker runs over a backend
// that plays the peer. The session outlives the inputs (starting one costs twenty-odd
// threads); each input gets a torrent of its own in it, removed when the input is done as a
// program removes one, after which the session must hold nothing of it. The engine connects
// to the peer as to one a tracker names; the peer answers with a handshake for the torrent
// and then the input, which the network frames and hands to the engine's own handlers (the
// range checks of request, cancel and piece, the upload queue's add and cancel, the
// scheduler's store of a block) with the program's limits. After each receive that ends a
// message the engine ticks on a manual clock, and every step (a receive, a tick) runs until
// the network, the disk's workers and the peer have nothing left to do: what happens between
// steps never depends on the machine's speed. The network's worker is held in a task for
// the session's life and the input's own thread runs what is posted to it, so a step hands
// nothing to another thread but the disk's work, which runs on the disk's workers as in the
// program (a piece loaded for upload while the next request is read).
//
// Input: byte 0 bit 0 the engine's side (0 a seeder with every piece, 1 a leecher with
// none), bit 1 set: the peer stops reading (its system takes kSystemQueue bytes, then
// nothing; nothing is acknowledged), else it reads all it is sent; byte 1 the size of each
// receive (0: the connection's whole receive buffer); then what the peer sends after its
// handshake.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/completion_port.h"
#include "net/io_backend.h"
#include "net/socket_engine.h"
#include "p2p/disk_manager.h"
#include "p2p/p2p_session.h"
#include "p2p/peer_messages.h"
#include "p2p/peer_network.h"
#include "p2p/sha1.h"
#include "p2p/torrent.h"
#include "p2p/tracker_torrent.h"
#include "platform/clock.h"
#include "tests/support/fuzz_scratch.h"

namespace {

// Pieces of two blocks, the last one a short block alone.
constexpr int32_t kPieceLength = 32768;
constexpr int32_t kPieceCount = 3;
constexpr int32_t kLastPieceLength = 5000;
constexpr int64_t kTotalLength = int64_t{kPieceLength} * (kPieceCount - 1) + kLastPieceLength;
// What the system of a peer that stopped reading takes before the engine's sends stand still.
constexpr uint64_t kSystemQueue = 64 * 1024;
constexpr uint16_t kPeerPort = 6881;
constexpr const char* kPeerAddress = "127.0.0.2";
// 50 s of engine time: past the stall watch, the turnover span and the choke of dropped
// requests, well short of the idle time-outs.
constexpr int kMaxTicks = 400;

// Every byte of piece i is i + 1: a peer's block is right or wrong by what it holds.
char ContentByte(int64_t at) { return static_cast<char>(at / kPieceLength + 1); }

// The peer's end of every socket of the network's one worker pool: the system as the peer
// makes it look. It completes nothing by itself but failures (a closed socket's operations,
// as the system does); the run completes connects, receives and sends when it steps.
class PeerBackend final : public qv::IoBackend {
public:
    bool Start(qv::CompletionPort* port) override {
        m_port = port;
        return true;
    }
    void Stop() override {}

    qv::IoSocketId CreateSocket() override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_next++;
    }
    // The engine runs without listening.
    int CreateListener(const sockaddr_in&, int, qv::IoSocketId*) override { return 5; }
    bool StartAccept(qv::IoSocketId, qv::IoSocketId, void*) override { return false; }
    bool StartConnect(qv::IoSocketId socket, const sockaddr_in&, const sockaddr_in&, void* overlapped) override {
        return Record(Op{Kind::kConnect, socket, overlapped, nullptr, 0});
    }
    bool StartReceive(qv::IoSocketId socket, char* buffer, std::size_t length, void* overlapped) override {
        return Record(Op{Kind::kReceive, socket, overlapped, buffer, length});
    }
    bool StartSend(qv::IoSocketId socket, const iovec* slices, int count, void* overlapped) override {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) total += slices[i].iov_len;
        return Record(Op{Kind::kSend, socket, overlapped, nullptr, total});
    }
    void Close(qv::IoSocketId socket) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sockets[socket].closed = true;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->socket == socket) {
                Post(it->overlapped, 0, false);
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    void Abort(qv::IoSocketId socket) override { Close(socket); }
    int GetPeerName(qv::IoSocketId, sockaddr_in* peer) override {
        peer->sin_family = AF_INET;
        peer->sin_port = htons(kPeerPort);
        return inet_pton(AF_INET, kPeerAddress, &peer->sin_addr) == 1 ? 0 : EINVAL;
    }
    int BytesAcked(qv::IoSocketId socket, std::uint64_t* acked) override {
        std::lock_guard<std::mutex> lock(m_lock);
        *acked = m_sockets[socket].acked;
        return 0;
    }
    // What the peer's system took and the peer has not acknowledged (the peer that stops
    // reading leaves it so): a close of it resets.
    int UnackedBytes(qv::IoSocketId socket, std::uint64_t* unacked) override {
        std::lock_guard<std::mutex> lock(m_lock);
        const Socket& s = m_sockets[socket];
        *unacked = s.written - s.acked;
        return 0;
    }

    // Between inputs: true when the engine has closed every socket and waits on none; the
    // closed sockets are forgotten then.
    bool EndInput() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_pending.empty()) return false;
        for (const auto& [id, socket] : m_sockets) {
            if (!socket.closed) return false;
        }
        m_sockets.clear();
        return true;
    }
    // The peer accepts the engine's connection: its socket, or kInvalidSocketId when the
    // engine is connecting nowhere.
    qv::IoSocketId Accept() {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->kind != Kind::kConnect) continue;
            const qv::IoSocketId socket = it->socket;
            Post(it->overlapped, 0, true);
            m_pending.erase(it);
            return socket;
        }
        return qv::kInvalidSocketId;
    }
    // The room of the receive the engine has waiting on the socket; 0 when it reads no more.
    std::size_t ReceiveRoom(qv::IoSocketId socket) {
        std::lock_guard<std::mutex> lock(m_lock);
        const Op* op = Find(Kind::kReceive, socket);
        return op == nullptr ? 0 : op->length;
    }
    // Completes the waiting receive with these bytes (at most its room), or with none: the
    // peer's orderly end of the stream.
    void Deliver(qv::IoSocketId socket, const char* data, std::size_t size) {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->kind != Kind::kReceive || it->socket != socket) continue;
            const std::size_t n = std::min(size, it->length);
            std::copy(data, data + n, it->buffer);
            Post(it->overlapped, static_cast<uint32_t>(n), true);
            m_pending.erase(it);
            return;
        }
    }
    // The peer's system takes what the engine sends: all of it when the peer reads (and the
    // peer acknowledges it), else up to kSystemQueue unacknowledged bytes. True when a send
    // was completed.
    bool TakeSends(bool reads) {
        std::lock_guard<std::mutex> lock(m_lock);
        bool took = false;
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            Socket& socket = m_sockets[it->socket];
            const uint64_t queued = socket.written - socket.acked;
            const uint64_t room = reads ? it->length : (queued < kSystemQueue ? kSystemQueue - queued : 0);
            if (it->kind != Kind::kSend || room == 0) {
                ++it;
                continue;
            }
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(room, it->length));
            socket.written += n;
            if (reads) socket.acked += n;
            Post(it->overlapped, n, true);
            it = m_pending.erase(it);
            took = true;
        }
        return took;
    }

private:
    enum class Kind { kConnect, kReceive, kSend };
    struct Op {
        Kind kind;
        qv::IoSocketId socket;
        void* overlapped;
        char* buffer;        // receive
        std::size_t length;  // receive: its room; send: its bytes
    };
    struct Socket {
        bool closed = false;
        uint64_t written = 0;  // taken by the system
        uint64_t acked = 0;    // read by the peer
    };

    bool Record(const Op& op) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_sockets[op.socket].closed || op.socket == qv::kInvalidSocketId) {
            Post(op.overlapped, 0, false);
        } else {
            m_pending.push_back(op);
        }
        return true;
    }
    const Op* Find(Kind kind, qv::IoSocketId socket) const {
        for (const Op& op : m_pending) {
            if (op.kind == kind && op.socket == socket) return &op;
        }
        return nullptr;
    }
    // Under m_lock.
    void Post(void* overlapped, uint32_t bytes, bool success) {
        if (!m_port->Post(qv::CompletionPacket{qv::kCompletionKeySocket, overlapped, bytes, success})) {
            std::fprintf(stderr, "peerwire_engine: completion port out of memory\n");
            std::abort();
        }
    }

    qv::CompletionPort* m_port = nullptr;
    std::mutex m_lock;
    std::vector<Op> m_pending;
    std::map<qv::IoSocketId, Socket> m_sockets;
    qv::IoSocketId m_next = 1;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "peerwire_engine: %s\n", what);
    std::abort();
}

// Holds the network's one worker in a task from the engine's start to its stop, so that
// whatever is posted to the network is run by the input's own thread (Engine::RunPosted):
// a step waits for no other thread to wake, take a packet and report back.
class Parking final : public qv::IoTaskQueueHandler {
public:
    void OnTask(qv::IoTaskQueue*, std::int32_t, void*) override {
        std::unique_lock<std::mutex> lock(m_lock);
        m_parked = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }
    void Park(qv::IoTaskQueue* queue) {
        if (queue->Post(0, nullptr) != 0) Fail("no task record");
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_parked; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_parked = false;
    bool m_released = false;
};

// Where the messages of the peer's stream end: the handshake, then a 4-byte length and as
// many bytes.
class Frames {
public:
    // True when a message ended in the bytes delivered up to at.
    bool Ended(const std::string& stream, std::size_t at) {
        bool ended = false;
        while (m_nextEnd <= at) {
            ended = true;
            if (stream.size() - m_nextEnd < static_cast<std::size_t>(qv::peerwire::kHeaderLength)) {
                m_nextEnd = std::numeric_limits<std::size_t>::max();
                break;
            }
            // In 64 bits: a length near 4 GiB plus the header wraps to nothing in 32.
            m_nextEnd += static_cast<std::size_t>(qv::peerwire::kHeaderLength) +
                         qv::peerwire::GetU32(stream.data() + m_nextEnd);
        }
        return ended;
    }

private:
    std::size_t m_nextEnd = qv::peerwire::kHandshakeLength;
};

// The torrent's metainfo: one file of kTotalLength bytes of ContentByte. The source tag
// (a key the engine reads past, as torrents made for one tracker carry) tells torrents of
// the same content apart by their info-hash.
std::string TorrentFile(const std::string& content, uint64_t source) {
    std::string hashes;
    for (int64_t at = 0; at < kTotalLength; at += kPieceLength) {
        const auto length = static_cast<std::size_t>(std::min<int64_t>(kPieceLength, kTotalLength - at));
        const qv::Sha1Hash hash = qv::Sha1Of(std::string_view(content).substr(static_cast<std::size_t>(at), length));
        hashes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    return "d4:infod6:lengthi" + std::to_string(kTotalLength) + "e4:name7:content12:piece lengthi" +
           std::to_string(kPieceLength) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "6:source" +
           std::to_string(std::to_string(source).size()) + ":" + std::to_string(source) + "ee";
}

// The torrent's content: kTotalLength bytes of ContentByte.
std::string Content() {
    std::string content(static_cast<std::size_t>(kTotalLength), '\0');
    for (int64_t at = 0; at < kTotalLength; ++at) content[static_cast<std::size_t>(at)] = ContentByte(at);
    return content;
}

// The session every input's torrent runs in, with the network's worker held (Parking) and
// the peer's backend; made at the first input, and again when the engine's times near the
// wrap of their 32 bits or its torrents have taken too many info-hashes.
class Engine {
public:
    Engine() : m_content(Content()), m_session(Config()) {
        // The seeder's content is written once: past a second its pieces' checks are
        // remembered (CheckedPieces), as for a seeder whose files sit on its disk.
        if (!m_folder.Valid() || !m_folder.Write("content", m_content.data(), m_content.size()) || !WriteTorrent()) {
            Fail("no scratch folder");
        }
        if (m_session.Start(0) != 0 || m_backend == nullptr) Fail("the session does not start");
        m_network = static_cast<qv::TcpPeerNetwork*>(m_session.Network());
        m_parkingQueue = qv::IoTaskQueue::Create(m_pool, &m_parking);
        if (m_parkingQueue == nullptr) Fail("no task queue");
        m_parking.Park(m_parkingQueue);
    }
    ~Engine() {
        m_parking.Release();
        qv::IoTaskQueue::Destroy(m_parkingQueue);
        m_session.Stop();
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    qv::P2PSession& Session() { return m_session; }
    PeerBackend& Backend() { return *m_backend; }
    const std::string& TorrentPath() const { return m_torrentPath; }
    const std::string& SeederFolder() const { return m_folder.Root(); }

    // Each input starts from the same random numbers.
    void BeginInput() { m_random = qv::SeededRandom(1); }

    void Tick(bool peerReads) {
        m_clock.Advance(qv::P2PSession::kTickMs);
        m_session.RunTick();
        Settle(peerReads);
    }

    // Until nothing moves: the network has run everything posted to it, every disk task
    // has ended and the peer's system has taken what it takes.
    void Settle(bool peerReads) {
        qv::DiskManager* disk = m_session.GetDiskManager();
        for (;;) {
            bool moved = RunPosted();
            while (disk != nullptr && disk->PendingTasks() != 0) {
                moved = true;
                std::this_thread::yield();
            }
            if (m_backend->TakeSends(peerReads)) moved = true;
            if (!moved) return;
        }
    }

    // After an input's torrent was removed and the engine ticked: what a peer cost counts
    // until it is gone, so the session holds nothing of the torrent any more (no connection,
    // no socket, no unsent byte, no piece buffer's reservation); anything left is a fault.
    // What the session keeps for good of a torrent's peers, by info-hash and address (a
    // ban, and the count of banned peers the scheduler ends a download on), would meet the
    // next input: after a ban the next input's torrent has an info-hash of its own. True
    // when the next input may run in this engine.
    bool EndInput(const qv::Sha1Hash& infoHash) {
        if (!m_network->AtRest() || !m_backend->EndInput()) Fail("a removed torrent's connection is still open");
        if (m_network->UnsentBytesInAll() != 0) Fail("a removed torrent's unsent bytes are still counted");
        if (m_session.ReservedBufferBytes() != 0) Fail("a removed torrent's piece buffers are still reserved");
        if (m_network->IsBanned(infoHash, kPeerAddress)) {
            ++m_source;
            if (!WriteTorrent()) Fail("no scratch folder");
        }
        return m_source < kSources && m_clock.NowMs() - kClockStart <= kClockSpan;
    }

private:
    static constexpr uint64_t kClockStart = 1000000;
    static constexpr uint64_t kClockSpan = uint64_t{1} << 30;
    // Info-hashes one engine's torrents take, at most: each keeps its bans.
    static constexpr uint64_t kSources = 4096;

    qv::P2PSessionConfig Config() {
        qv::P2PSessionConfig config;
        config.clock = &m_clock;
        config.random = &m_random;
        config.engineThread = false;
        config.peerNetworkFactory = [this] {
            return qv::TcpPeerNetwork::Create(qv::PeerNetworkLimits(), [this]() -> qv::IoWorkerPool* {
                auto backend = std::make_unique<PeerBackend>();
                PeerBackend* made = backend.get();
                m_pool = qv::IoWorkerPool::Create(0, 1, std::move(backend));
                if (m_pool != nullptr) m_backend = made;
                return m_pool;
            });
        };
        return config;
    }

    bool WriteTorrent() {
        const std::string torrent = TorrentFile(m_content, m_source);
        return m_folder.Write("content.torrent", torrent.data(), torrent.size());
    }

    // Runs the packets on the network's port on this thread, as its worker would; true
    // when there were any.
    bool RunPosted() {
        bool ran = false;
        qv::CompletionPacket packet;
        while (m_pool->Port()->WaitFor(packet, std::chrono::milliseconds(0))) {
            if (packet.key == qv::kCompletionKeyStop) Fail("the network stopped its worker");
            qv::IoWorkerPool::RunPacket(packet);
            ran = true;
        }
        return ran;
    }

    const std::string m_content;
    qvfuzz::ScratchFolder m_folder;
    const std::string m_torrentPath = m_folder.Path("content.torrent");
    uint64_t m_source = 0;
    qv::ManualClock m_clock{kClockStart};
    qv::SeededRandom m_random{1};
    qv::IoWorkerPool* m_pool = nullptr;
    PeerBackend* m_backend = nullptr;
    Parking m_parking;
    qv::P2PSession m_session;
    qv::TcpPeerNetwork* m_network = nullptr;
    qv::IoTaskQueue* m_parkingQueue = nullptr;
};

// One input's torrent in the engine, and its peer.
class Run {
public:
    Run(Engine& engine, bool leecher, bool peerReads) : m_engine(engine), m_peerReads(peerReads) {
        if (leecher && !m_leecherFolder.emplace().Valid()) Fail("no scratch folder");
        engine.BeginInput();
        qv::P2PSession& session = engine.Session();
        m_torrent = session.AddTorrent(engine.TorrentPath().c_str());
        if (m_torrent == nullptr) Fail("the torrent does not load");
        m_infoHash = m_torrent->InfoHash();
        const std::string& saveIn = leecher ? m_leecherFolder->Root() : engine.SeederFolder();
        if (m_torrent->SetSavePath(saveIn.c_str()) != 0 ||
            m_torrent->SetTrackerUrl("http://127.0.0.1:1/announce") != 0 || m_torrent->Start() != 0) {
            Fail("the torrent does not start");
        }
        while (!m_torrent->IsReady() && m_torrent->GetError() == 0) {
            engine.Settle(m_peerReads);
            std::this_thread::yield();
        }
        if (m_torrent->GetError() != 0) Fail("the torrent's check failed");
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The engine connects to the peer a tracker named; the peer accepts. False when the
    // engine did not connect.
    bool Connect() {
        PeerBackend& backend = m_engine.Backend();
        qv::TorrentTrackerTarget(m_torrent).AddPeer(kPeerAddress, kPeerPort);
        m_engine.Tick(m_peerReads);
        m_socket = backend.Accept();
        if (m_socket == qv::kInvalidSocketId) return false;
        m_engine.Settle(m_peerReads);
        return true;
    }

    // The peer's handshake and then its input, in receives of at most receive bytes (0: as
    // much as the engine takes), a tick after each receive that ended a message, until the
    // engine reads no more; then the peer ends its stream.
    void Feed(const uint8_t* data, std::size_t size, std::size_t receive) {
        PeerBackend& backend = m_engine.Backend();
        std::string stream(static_cast<std::size_t>(qv::peerwire::kHandshakeLength), '\0');
        static const uint8_t kPeerId[20] = {'-', 'F', 'Z', '0', '0', '0', '1', '-', 'p', 'e', 'e', 'r',
                                            'p', 'e', 'e', 'r', 'p', 'e', 'e', 'r'};
        qv::peerwire::WriteHandshake(stream.data(), m_torrent->InfoHash().data(), kPeerId);
        stream.append(reinterpret_cast<const char*>(data), size);
        Frames frames;
        int ticks = 0;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t room = backend.ReceiveRoom(m_socket);
            if (room == 0) return;  // the engine closed the connection
            const std::size_t n = std::min({stream.size() - at, room, receive == 0 ? room : receive});
            backend.Deliver(m_socket, stream.data() + at, n);
            at += n;
            m_engine.Settle(m_peerReads);
            if (frames.Ended(stream, at) && ticks < kMaxTicks) {
                ++ticks;
                m_engine.Tick(m_peerReads);
            }
        }
        if (backend.ReceiveRoom(m_socket) != 0) {
            backend.Deliver(m_socket, nullptr, 0);
            m_engine.Settle(m_peerReads);
        }
        m_engine.Tick(m_peerReads);
    }

    // Removes the torrent as a program removes one, while the engine goes on ticking (a
    // piece in flight ends at the scheduler's next pass). True when the next input may run
    // in this engine.
    bool End() {
        m_engine.Session().RemoveTorrent(m_torrent);
        m_engine.Tick(m_peerReads);
        return m_engine.EndInput(m_infoHash);
    }

private:
    Engine& m_engine;
    const bool m_peerReads;
    // A leecher's pieces go to a folder of the input's own.
    std::optional<qvfuzz::ScratchFolder> m_leecherFolder;
    qv::Torrent* m_torrent = nullptr;
    qv::Sha1Hash m_infoHash{};
    qv::IoSocketId m_socket = qv::kInvalidSocketId;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Stopped at exit, after the last input, as a program's session stops.
    static std::unique_ptr<Engine> engine;
    if (size < 2) return 0;
    if (engine == nullptr) engine = std::make_unique<Engine>();
    bool keep = false;
    {
        Run run(*engine, (data[0] & 1) != 0, (data[0] & 2) == 0);
        if (!run.Connect()) Fail("the engine did not connect to its peer");
        run.Feed(data + 2, size - 2, data[1]);
        keep = run.End();
    }
    if (!keep) engine.reset();
    return 0;
}
