// One joined peer's messages as the engine takes them: a whole session (download scheduler,
// upload queue, disk manager, one torrent) on the real peer network, whose one worker runs
// over a backend that plays the peer. The engine connects to the peer as to one a tracker
// names; the peer answers with a handshake for the torrent and then the input, which the
// network frames and hands to the engine's own handlers (the range checks of request, cancel
// and piece, the upload queue's add and cancel, the scheduler's store of a block) with the
// program's limits. After each receive that ends a message the engine ticks on a manual
// clock, and every step (a receive, a tick) waits until the network's worker, the disk's
// workers and the peer have nothing left to do: what happens between steps never depends on
// the machine's speed. Within one step the disk's workers run beside the network's worker
// as they do in the program (a piece loaded for upload while the next request is read).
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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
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

    // Packets this backend has posted so far: a step that posted none left the worker
    // nothing new.
    uint64_t Posts() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_posts;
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
        ++m_posts;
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
    uint64_t m_posts = 0;
};

// A task on the network's one worker: once it has run, so has everything posted before it.
class Barrier final : public qv::IoTaskQueueHandler {
public:
    void OnTask(qv::IoTaskQueue*, std::int32_t, void*) override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_done;
        m_changed.notify_all();
    }
    void Pass(qv::IoTaskQueue* queue) {
        uint64_t mine = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            mine = ++m_posted;
        }
        if (queue->Post(0, nullptr) != 0) {
            std::fprintf(stderr, "peerwire_engine: no task record\n");
            std::abort();
        }
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_done >= mine; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_posted = 0;
    uint64_t m_done = 0;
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

// The torrent's metainfo: one file of kTotalLength bytes of ContentByte.
std::string TorrentFile(const std::string& content) {
    std::string hashes;
    for (int64_t at = 0; at < kTotalLength; at += kPieceLength) {
        const auto length = static_cast<std::size_t>(std::min<int64_t>(kPieceLength, kTotalLength - at));
        const qv::Sha1Hash hash = qv::Sha1Of(std::string_view(content).substr(static_cast<std::size_t>(at), length));
        hashes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    return "d4:infod6:lengthi" + std::to_string(kTotalLength) + "e4:name7:content12:piece lengthi" +
           std::to_string(kPieceLength) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "ee";
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "peerwire_engine: %s\n", what);
    std::abort();
}

// One input's engine and peer.
class Run {
public:
    Run(bool leecher, bool peerReads) : m_peerReads(peerReads), m_session(Config()) {
        std::string content(static_cast<std::size_t>(kTotalLength), '\0');
        for (int64_t at = 0; at < kTotalLength; ++at) content[static_cast<std::size_t>(at)] = ContentByte(at);
        const std::string torrent = TorrentFile(content);
        if (!m_folder.Valid() || !m_folder.Write("content.torrent", torrent.data(), torrent.size()) ||
            (!leecher && !m_folder.Write("content", content.data(), content.size()))) {
            Fail("no scratch folder");
        }
        if (m_session.Start(0) != 0 || m_backend == nullptr) Fail("the session does not start");
        m_barrierQueue = qv::IoTaskQueue::Create(m_pool, &m_barrier);
        if (m_barrierQueue == nullptr) Fail("no task queue");
        m_torrent = m_session.AddTorrent(m_folder.Path("content.torrent").c_str());
        if (m_torrent == nullptr || m_torrent->SetSavePath(m_folder.Root().c_str()) != 0 ||
            m_torrent->SetTrackerUrl("http://127.0.0.1:1/announce") != 0 || m_torrent->Start() != 0) {
            Fail("the torrent does not start");
        }
        while (!m_torrent->IsReady() && m_torrent->GetError() == 0) std::this_thread::yield();
        if (m_torrent->GetError() != 0) Fail("the torrent's check failed");
    }
    ~Run() {
        qv::IoTaskQueue::Destroy(m_barrierQueue);
        if (m_torrent != nullptr) m_session.RemoveTorrent(m_torrent);
        m_session.Stop();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The engine connects to the peer a tracker named; the peer accepts. False when the
    // engine did not connect.
    bool Connect() {
        qv::TorrentTrackerTarget(m_torrent).AddPeer(kPeerAddress, kPeerPort);
        Tick();
        m_socket = m_backend->Accept();
        if (m_socket == qv::kInvalidSocketId) return false;
        Settle();
        return true;
    }

    // The peer's handshake and then its input, in receives of at most receive bytes (0: as
    // much as the engine takes), a tick after each receive that ended a message, until the
    // engine reads no more; then the peer ends its stream.
    void Feed(const uint8_t* data, std::size_t size, std::size_t receive) {
        std::string stream(static_cast<std::size_t>(qv::peerwire::kHandshakeLength), '\0');
        static const uint8_t kPeerId[20] = {'-', 'F', 'Z', '0', '0', '0', '1', '-', 'p', 'e', 'e', 'r',
                                            'p', 'e', 'e', 'r', 'p', 'e', 'e', 'r'};
        qv::peerwire::WriteHandshake(stream.data(), m_torrent->InfoHash().data(), kPeerId);
        stream.append(reinterpret_cast<const char*>(data), size);
        Frames frames;
        int ticks = 0;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t room = m_backend->ReceiveRoom(m_socket);
            if (room == 0) return;  // the engine closed the connection
            const std::size_t n = std::min({stream.size() - at, room, receive == 0 ? room : receive});
            m_backend->Deliver(m_socket, stream.data() + at, n);
            at += n;
            Settle();
            if (frames.Ended(stream, at) && ticks < kMaxTicks) {
                ++ticks;
                Tick();
            }
        }
        if (m_backend->ReceiveRoom(m_socket) != 0) {
            m_backend->Deliver(m_socket, nullptr, 0);
            Settle();
        }
        Tick();
    }

private:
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

    void Tick() {
        m_clock.Advance(qv::P2PSession::kTickMs);
        m_session.RunTick();
        Settle();
    }

    // Until nothing moves: the worker has run everything posted to it, every disk task has
    // ended and the peer's system has taken what it takes.
    void Settle() {
        qv::DiskManager* disk = m_session.GetDiskManager();
        for (;;) {
            const uint64_t posts = m_backend->Posts();
            // Twice: a send's completion may post a task behind the first.
            m_barrier.Pass(m_barrierQueue);
            m_barrier.Pass(m_barrierQueue);
            while (disk != nullptr && disk->PendingTasks() != 0) std::this_thread::yield();
            const bool took = m_backend->TakeSends(m_peerReads);
            if (!took && m_backend->Posts() == posts) return;
        }
    }

    const bool m_peerReads;
    qvfuzz::ScratchFolder m_folder;
    qv::ManualClock m_clock{1000000};
    qv::SeededRandom m_random{1};
    qv::IoWorkerPool* m_pool = nullptr;
    PeerBackend* m_backend = nullptr;
    Barrier m_barrier;
    qv::P2PSession m_session;
    qv::IoTaskQueue* m_barrierQueue = nullptr;
    qv::Torrent* m_torrent = nullptr;
    qv::IoSocketId m_socket = qv::kInvalidSocketId;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Run run((data[0] & 1) != 0, (data[0] & 2) == 0);
    if (!run.Connect()) Fail("the engine did not connect to its peer");
    run.Feed(data + 2, size - 2, data[1]);
    return 0;
}
