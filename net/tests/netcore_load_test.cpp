// Loopback load through one four-worker pool: 64 connections each carry a stream of
// random-sized frames, every byte checked by SHA-1 on both ends; then a peer process is
// killed in the middle of a stream: the node must report the end once, fail the sends it
// still held, raise no SIGPIPE, leak nothing and close.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include "net/packet_parser.h"
#include "net/socket_engine.h"
#include "net/tcp_node.h"
#include "tests/support/test_support.h"

// Each Sender flow generates frames from its own seeded generator, hashes the payload and sends
// it, while a Receiver parses the frames back out and hashes what arrives. OnConnect starts a flow
// by posting a refill task, and each successful OnSend asks for another, so the loop feeds itself
// until the total is generated. Buffers are reference counted: whoever gets a failed Send releases
// the buffer, otherwise OnSend does. Callbacks run on pool workers, so the test thread follows
// progress through atomics and locked copies. Both tests must see OnClose before their handlers
// leave scope, and destroy the pool last.
extern char** environ;

namespace {

using qv::PacketBuffer;
using qv::TcpConnection;
using qv::TcpNode;

#if defined(__SANITIZE_THREAD__)
// Payload bytes per stream, headers not counted. The 4 MiB of a plain build is sixteen windows, so
// a stream finishes only if completed sends keep queuing refills; the 128 KiB here is half a
// window.
constexpr std::int64_t kBytesPerConnection = 128 << 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kBytesPerConnection = 512 << 10;
#else
constexpr std::int64_t kBytesPerConnection = 4 << 20;
#endif
constexpr int kConnections = 64;
constexpr std::int32_t kHeader = 4;
// The largest frame is therefore 4 + 16384 = 16388 bytes, which is also the limit given to each
// parser; raise one and the other follows.
constexpr std::int32_t kMaxPayload = 16384;
constexpr std::int64_t kWindow = 256 << 10;  // bytes in flight per connection

// Writes the high nibble first, so byte 0xAF becomes "af" and the 20-byte digest becomes 40
// characters.
std::string Hex(const CryptoPP::byte* digest)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < CryptoPP::SHA1::DIGESTSIZE; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

// Reads the length low byte first, the order in which OnTask writes it: 00 10 00 00 gives 0x1000 =
// 4096.
std::uint32_t ReadLength(const char* header)
{
    std::uint32_t value = 0;
    for (int i = kHeader - 1; i >= 0; --i) {
        // Without the unsigned cast a byte such as 0x80 could be sign-extended where char is
        // signed, setting all higher bits of the result.
        value = value << 8 | static_cast<unsigned char>(header[i]);
    }
    return value;
}

// ------------------------------------------------------------------ receiving side

struct Inbound {
    // Destroyed by Receiver's destructor, not by this struct.
    qv::PacketParser* parser = nullptr;
    CryptoPP::SHA1 sha;
    std::int64_t received = 0;
};

class Receiver : public qv::TcpNodeHandler, public qv::PacketParserHandler {
public:
    explicit Receiver(std::int64_t expected) : m_expected(expected), m_pool(qv::PacketBufferPool::Create()) {}
    ~Receiver()
    {
        // The parsers were created on m_pool and may still hold a half-received frame, so they go
        // before the pool is closed.
        for (auto& inbound : m_inbound) {
            qv::PacketParser::Destroy(inbound->parser);
        }
        m_pool->Close();
    }

    void OnConnect(TcpNode*, TcpConnection* connection, std::int32_t success) override
    {
        if (!success) {
            return;
        }
        // A connection that has served before still carries its Inbound. It is reused, and the
        // resets below clear any half frame, hash state and byte count left by the earlier peer.
        auto* inbound = static_cast<Inbound*>(connection->UserPointer());
        if (!inbound) {
            auto made = std::make_unique<Inbound>();
            made->parser = qv::PacketParser::Create(this, kHeader, m_pool, kHeader + kMaxPayload);
            inbound = made.get();
            inbound->parser->SetUserPointer(inbound);
            // Connects may be reported on several workers at once, so growing the list needs the
            // lock. The raw pointer taken above stays valid when the vector reallocates, because
            // the Inbound itself lives on the heap.
            std::lock_guard<std::mutex> guard(m_lock);
            m_inbound.push_back(std::move(made));
        }
        inbound->parser->Reset();
        inbound->sha.Restart();
        inbound->received = 0;
        connection->SetUserPointer(inbound);
        // Stored before connected is raised: the kill test waits for the count and then loads this
        // pointer, so the other order could hand it null.
        lastConnection = connection;
        connected.fetch_add(1);
    }
    void OnDisconnect(TcpNode*, TcpConnection*) override { disconnected.fetch_add(1); }
    void OnReceive(TcpNode*, TcpConnection* connection, const char* data,
                   std::int32_t length) override
    {
        auto* inbound = static_cast<Inbound*>(connection->UserPointer());
        // Counts raw bytes before parsing, so an incomplete frame shows up here although OnPacket
        // never sees it.
        bytesReceived.fetch_add(length);
        if (inbound->parser->Parse(data, length) != 0) {
            parseErrors.fetch_add(1);
            connection->Disconnect();
        }
    }
    void OnSend(TcpNode*, TcpConnection*, void* owner, std::int32_t success) override
    {
        // The owner is the buffer that was passed to Send. It is released whether the send
        // succeeded or not, and exactly one counter goes up, so done plus dropped equals the
        // accepted sends once all are reported.
        static_cast<PacketBuffer*>(owner)->Release();
        (success ? sendsDone : sendsDropped).fetch_add(1);
    }
    void OnClose(TcpNode*) override { closed = true; }

    std::int32_t GetPacketLength(qv::PacketParser*, const char* header) override
    {
        // The length on the wire includes the header: a payload of 100 bytes is announced as 104.
        return static_cast<std::int32_t>(ReadLength(header));
    }
    void OnPacket(qv::PacketParser* parser, PacketBuffer* packet) override
    {
        auto* inbound = static_cast<Inbound*>(parser->UserPointer());
        const std::int32_t payload = packet->Length() - kHeader;
        // The hash and count are updated without a lock, which relies on the packets of one
        // connection being delivered one at a time and in order.
        inbound->sha.Update(reinterpret_cast<const CryptoPP::byte*>(packet->Data() + kHeader),
                            static_cast<std::size_t>(payload));
        inbound->received += payload;
        packet->Release();
        // Fires once, on the frame that completes the stream, since the sender cuts its last frame
        // to end exactly on the total. An expected total of -1 never matches, because received
        // starts at zero and only grows.
        if (inbound->received == m_expected) {
            CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
            inbound->sha.Final(digest);
            // The digest list is shared by all connections, unlike the Inbound.
            std::lock_guard<std::mutex> guard(m_lock);
            digests.push_back(Hex(digest));
        }
    }

    qv::PacketBufferPool* Pool() { return m_pool; }
    // Returns a copy made under the lock, so the caller can poll and sort it while workers are
    // still adding digests.
    std::vector<std::string> Digests()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return digests;
    }

    std::atomic<int> connected{0};
    std::atomic<TcpConnection*> lastConnection{nullptr};
    std::atomic<std::int64_t> bytesReceived{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> parseErrors{0};
    std::atomic<int> sendsDone{0};
    std::atomic<int> sendsDropped{0};
    std::atomic<bool> closed{false};

private:
    const std::int64_t m_expected;
    qv::PacketBufferPool* m_pool;
    std::mutex m_lock;
    std::vector<std::unique_ptr<Inbound>> m_inbound;
    std::vector<std::string> digests;
};

// ------------------------------------------------------------------ sending side

struct Flow {
    std::mutex lock;  // generation and sends of this flow, in order
    TcpConnection* connection = nullptr;
    std::uint64_t random = 0;
    std::int64_t generated = 0;
    CryptoPP::SHA1 sha;
    std::string digest;
    // Frame bytes, headers included, handed to Send and not yet reported by OnSend. Atomic because
    // OnSend lowers it without the flow's lock.
    std::atomic<std::int64_t> inFlight{0};
    std::atomic<bool> refillQueued{false};
};

// Refills run as tasks: OnSend holds the connection's lock, so it must not take a flow's
// lock (which is held around Send) itself.
class Sender : public qv::TcpNodeHandler, public qv::IoTaskQueueHandler {
public:
    Sender(qv::IoWorkerPool* pool, std::int64_t total)
        : m_total(total), m_buffers(qv::PacketBufferPool::Create()), m_tasks(qv::IoTaskQueue::Create(pool, this))
    {
        for (int i = 0; i < kConnections; ++i) {
            m_flows.push_back(std::make_unique<Flow>());
            // The seeds differ per flow and are nonzero, which Next needs: a state of zero would
            // yield zeros forever.
            m_flows.back()->random = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1);
        }
    }
    ~Sender()
    {
        // Destroying the queue waits for a running task, and tasks use both the flows and
        // m_buffers, so this must come before the buffer pool is closed.
        qv::IoTaskQueue::Destroy(m_tasks);
        m_buffers->Close();
    }

    Flow* FlowAt(int i) { return m_flows[static_cast<std::size_t>(i)].get(); }

    void OnConnect(TcpNode*, TcpConnection* connection, std::int32_t success) override
    {
        if (!success) {
            connectFailures.fetch_add(1);
            return;
        }
        auto* flow = static_cast<Flow*>(connection->UserPointer());
        {
            // The connection must be set before the refill is queued, since OnTask sends through
            // it, possibly on another worker straight away.
            std::lock_guard<std::mutex> guard(flow->lock);
            flow->connection = connection;
        }
        QueueRefill(flow);
    }
    void OnDisconnect(TcpNode*, TcpConnection*) override { disconnected.fetch_add(1); }
    void OnReceive(TcpNode*, TcpConnection*, const char*, std::int32_t) override {}
    void OnSend(TcpNode*, TcpConnection* connection, void* owner, std::int32_t success) override
    {
        auto* buffer = static_cast<PacketBuffer*>(owner);
        auto* flow = static_cast<Flow*>(connection->UserPointer());
        // The length has to be read before Release gives the buffer up, and the window must be
        // lowered before QueueRefill, or the task could find it still full and stop with nothing
        // left to wake it.
        flow->inFlight.fetch_sub(buffer->Length());
        buffer->Release();
        if (!success) {
            sendsDropped.fetch_add(1);
            return;
        }
        QueueRefill(flow);
    }
    void OnClose(TcpNode*) override { closed = true; }

    void OnTask(qv::IoTaskQueue*, std::int32_t, void* data) override
    {
        auto* flow = static_cast<Flow*>(data);
        // Cleared before filling, not after. A send that completes while the loop runs can then
        // queue another task; cleared at the end, a completion arriving just after the last window
        // check would be lost and the flow could stall. Two tasks of one flow may thus overlap,
        // and the lock below makes them take turns.
        flow->refillQueued = false;
        std::lock_guard<std::mutex> guard(flow->lock);
        // The window is checked before a frame is added, so it can be passed by up to one frame:
        // at 262143 bytes in flight, a frame of 16388 still goes out.
        while (flow->generated < m_total && flow->inFlight.load() < kWindow) {
            // Gives 1 to 16384, so no frame is empty; the next line trims the last one to what is
            // left of the total.
            std::int64_t payload = 1 + static_cast<std::int64_t>(Next(flow) % kMaxPayload);
            payload = std::min(payload, m_total - flow->generated);
            PacketBuffer* buffer = m_buffers->Allocate(static_cast<std::int32_t>(kHeader + payload));
            char* p = buffer->Data();
            const std::uint32_t length = static_cast<std::uint32_t>(kHeader + payload);
            for (int i = 0; i < kHeader; ++i) {
                p[i] = static_cast<char>(length >> (8 * i));
            }
            // Fills eight bytes per step and copies only the remainder at the end: a payload of 13
            // takes 8 bytes, then 5.
            for (std::int64_t i = 0; i < payload; i += 8) {
                std::uint64_t word = Next(flow);
                std::memcpy(p + kHeader + i, &word, static_cast<std::size_t>(std::min<std::int64_t>(8, payload - i)));
            }
            buffer->SetLength(static_cast<std::int32_t>(length));
            flow->sha.Update(reinterpret_cast<const CryptoPP::byte*>(p + kHeader), static_cast<std::size_t>(payload));
            flow->generated += payload;
            // Added before Send, because OnSend may run on another worker before Send returns and
            // would otherwise take the count below zero.
            flow->inFlight.fetch_add(length);
            if (flow->connection->Send(buffer) != 0) {
                // A refused send gets no OnSend, so the count and the buffer reference are given
                // back here.
                flow->inFlight.fetch_sub(length);
                buffer->Release();
                sendErrors.fetch_add(1);
                return;
            }
        }
        // Refills queued by the last completions still arrive after the total is reached; the
        // check for a stored digest keeps them from finalizing the hash a second time.
        if (flow->generated == m_total && flow->digest.empty()) {
            CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
            flow->sha.Final(digest);
            flow->digest = Hex(digest);
        }
    }

    std::atomic<int> connectFailures{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> sendsDropped{0};
    std::atomic<int> sendErrors{0};
    std::atomic<bool> closed{false};

private:
    // A xorshift step. Each flow's bytes and frame sizes depend only on its seed, not on thread
    // timing. It changes the state without locking, so the caller must hold the flow's lock.
    static std::uint64_t Next(Flow* flow)
    {
        std::uint64_t x = flow->random;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        flow->random = x;
        return x;
    }
    void QueueRefill(Flow* flow)
    {
        // Only the caller that turns the flag from false to true posts. Ten completions before the
        // task starts therefore lead to one task, not ten.
        if (!flow->refillQueued.exchange(true)) {
            EXPECT_EQ(m_tasks->Post(0, flow), 0);
        }
    }

    const std::int64_t m_total;
    qv::PacketBufferPool* m_buffers;
    qv::IoTaskQueue* m_tasks;
    std::vector<std::unique_ptr<Flow>> m_flows;
};

TEST(netcoreLoad, SixtyFourStreamsArriveIntactThroughFourWorkers)
{
    std::signal(SIGPIPE, SIG_DFL);  // a send without MSG_NOSIGNAL would kill the test
    qv::IoWorkerPool* pool = qv::IoWorkerPool::Create(0, 4);
    ASSERT_NE(pool, nullptr);
    const std::uint16_t port = qvtest::freeLoopbackPort();
    {
        Receiver receiver(kBytesPerConnection);
        Sender sender(pool, kBytesPerConnection);
        TcpNode* server = TcpNode::CreateListener(pool, port, &receiver);
        ASSERT_NE(server, nullptr);
        TcpNode* client = TcpNode::Create(&sender, pool, 14600, 14600);
        ASSERT_NE(client, nullptr);
        for (int i = 0; i < kConnections; ++i) {
            ASSERT_EQ(server->AddConnection(), 0);
            ASSERT_EQ(server->Accept(), 0);
            ASSERT_EQ(client->AddConnection(), 0);
        }
        // One connect at a time: the listener's backlog is 1.
        for (int i = 0; i < kConnections; ++i) {
            ASSERT_EQ(client->Connect("127.0.0.1", port, sender.FlowAt(i)), 0);
            ASSERT_TRUE(qvtest::waitFor([&] { return receiver.connected.load() == i + 1; }))
                << "connection " << i;
        }
        // Also ends on a parse error, so a broken stream fails at the check below instead of using
        // up the two minutes.
        ASSERT_TRUE(qvtest::waitFor(
            [&] { return receiver.Digests().size() == kConnections || receiver.parseErrors.load() > 0; },
            std::chrono::seconds(120)));
        EXPECT_EQ(receiver.parseErrors.load(), 0);
        EXPECT_EQ(sender.connectFailures.load(), 0);
        EXPECT_EQ(sender.sendErrors.load(), 0);
        EXPECT_EQ(sender.sendsDropped.load(), 0);
        std::vector<std::string> sent;
        for (int i = 0; i < kConnections; ++i) {
            Flow* flow = sender.FlowAt(i);
            // The receiver can finish first: OnTask computes the digest after its last Send has
            // returned, when that frame may already have been delivered.
            ASSERT_TRUE(qvtest::waitFor([&] {
                std::lock_guard<std::mutex> guard(flow->lock);
                return !flow->digest.empty();
            }));
            std::lock_guard<std::mutex> guard(flow->lock);
            sent.push_back(flow->digest);
        }
        std::vector<std::string> received = receiver.Digests();
        // Receivers list digests in the order the streams finish, which has no relation to flow
        // numbers, so both lists are sorted before comparing.
        std::sort(sent.begin(), sent.end());
        std::sort(received.begin(), received.end());
        EXPECT_EQ(sent, received);

        client->Close();
        server->Close();
        // The handlers are locals of this scope and the nodes still call them while closing, so
        // both OnClose calls must be seen before it ends.
        EXPECT_TRUE(qvtest::waitFor([&] { return sender.closed && receiver.closed; }));
        EXPECT_EQ(sender.disconnected.load(), kConnections);
        EXPECT_EQ(receiver.disconnected.load(), kConnections);
    }
    // Comes after the scope because destroying a pool waits for its users, and the sender's task
    // queue is one until its destructor has run.
    EXPECT_EQ(qv::IoWorkerPool::Destroy(pool), 0);
}

// A peer process that connects, sends the first bytes of a frame, and never reads.
pid_t StartStalledPeer(std::uint16_t port)
{
    // The four header bytes announce a frame of 4096 bytes but only 100 follow, so the parser is
    // left waiting for 3992 more. The sleep keeps the socket open without reading from it.
    const std::string script =
        "import socket, time\n"
        "s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n"
        "s.sendall(b'\\x00\\x10\\x00\\x00' + b'x' * 100)\n"
        "time.sleep(600)\n";
    std::vector<std::string> args{"/usr/bin/python3", "-c", script};
    std::vector<char*> argv;
    for (std::string& a : args) {
        // These pointers refer into args, which must stay unchanged until posix_spawn returns.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

TEST(netcoreLoad, KilledPeerEndsTheConnectionWithoutSignalLeakOrHang)
{
    std::signal(SIGPIPE, SIG_DFL);
    qv::IoWorkerPool* pool = qv::IoWorkerPool::Create(0, 4);
    ASSERT_NE(pool, nullptr);
    const std::uint16_t port = qvtest::freeLoopbackPort();
    {
        // No stream is expected to complete here, so the total is one that cannot be reached.
        Receiver receiver(-1);
        TcpNode* server = TcpNode::CreateListener(pool, port, &receiver);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(server->AddConnection(), 0);
        ASSERT_EQ(server->Accept(), 0);
        pid_t peer = StartStalledPeer(port);
        ASSERT_GT(peer, 0);
        ASSERT_TRUE(qvtest::waitFor([&] { return receiver.connected.load() == 1; }));

        // Far more than the socket buffers hold: most of it is still queued when the
        // peer dies.
        TcpConnection* connection = receiver.lastConnection.load();
        ASSERT_NE(connection, nullptr);
        constexpr int kSends = 512;  // 32 MiB: more than both socket buffers can take
        int accepted = 0;
        for (int i = 0; i < kSends; ++i) {
            PacketBuffer* buffer = receiver.Pool()->Allocate(64 << 10);
            buffer->SetLength(64 << 10);
            std::memset(buffer->Data(), 'y', 64 << 10);
            if (connection->Send(buffer) == 0) {
                ++accepted;
            } else {
                buffer->Release();
            }
        }
        EXPECT_EQ(accepted, kSends);
        // The half frame has arrived and sits in the parser.
        ASSERT_TRUE(qvtest::waitFor([&] { return receiver.bytesReceived.load() == 104; }));

        ASSERT_EQ(::kill(peer, SIGKILL), 0);
        int status = 0;
        // Reaps the child, so no zombie stays behind and the process is known to be gone before
        // the checks go on.
        ASSERT_EQ(::waitpid(peer, &status, 0), peer);

        ASSERT_TRUE(qvtest::waitFor([&] { return receiver.disconnected.load() == 1; }));
        // Checked without a further wait: every accepted send must have had its OnSend by the time
        // OnDisconnect is seen.
        EXPECT_EQ(receiver.sendsDone.load() + receiver.sendsDropped.load(), kSends);
        EXPECT_GT(receiver.sendsDropped.load(), 0);
        server->Close();
        EXPECT_TRUE(qvtest::waitFor([&] { return receiver.closed.load(); }));
        // Checked again after closing, since Close must not report the ended connection a second
        // time.
        EXPECT_EQ(receiver.disconnected.load(), 1);
    }
    EXPECT_EQ(qv::IoWorkerPool::Destroy(pool), 0);
}

}  // namespace
