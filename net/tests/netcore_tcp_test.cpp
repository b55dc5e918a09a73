// TCP nodes over the real epoll reactor on loopback: slot reuse, refused connects,
// accepts reporting their peers, and the order of the last calls when a node closes.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/packet_parser.h"
#include "net/socket_engine.h"
#include "net/tcp_node.h"
#include "net/tests/loopback_socket.h"
#include "tests/support/test_support.h"

namespace {

using qv::TcpConnection;
using qv::TcpNode;

struct Event {
    Event() = default;
    Event(std::string w, TcpConnection* c = nullptr, int f = 0, std::string d = {})
        : what(std::move(w)), connection(c), flag(f), data(std::move(d))
    {
    }
    std::string what;
    TcpConnection* connection = nullptr;
    int flag = 0;
    std::string data;
    std::thread::id thread;
};

class RecordingHandler : public qv::TcpNodeHandler {
public:
    void OnConnect(TcpNode*, TcpConnection* connection, std::int32_t success) override
    {
        Add({"connect", connection, success,
             std::string(connection->PeerAddress()) + ":" +
                 std::to_string(connection->PeerPort())});
    }
    void OnDisconnect(TcpNode*, TcpConnection* connection) override
    {
        Add({"disconnect", connection});
    }
    void OnReceive(TcpNode*, TcpConnection* connection, const char* data,
                   std::int32_t length) override
    {
        Add({"receive", connection, 0, std::string(data, static_cast<std::size_t>(length))});
    }
    void OnSend(TcpNode*, TcpConnection* connection, void* owner, std::int32_t success) override
    {
        static_cast<qv::PacketBuffer*>(owner)->Release();
        Add({"send", connection, success});
    }
    void OnClose(TcpNode*) override { Add({"close"}); }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // Waits for the n-th event named what (1-based) and returns it.
    Event Wait(const std::string& what, int nth = 1)
    {
        Event found;
        qvtest::waitFor([&] {
            int seen = 0;
            for (const Event& e : Events()) {
                if (e.what == what && ++seen == nth) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        EXPECT_EQ(found.what, what) << "event " << what << " #" << nth << " never came";
        return found;
    }
    int Count(const std::string& what)
    {
        int n = 0;
        for (const Event& e : Events()) {
            n += e.what == what;
        }
        return n;
    }

private:
    void Add(Event event)
    {
        event.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(event));
    }
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// A plain blocking loopback socket for the other end.
int PlainListener(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = qvtest::LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int PlainConnect(std::uint16_t port, std::uint16_t* localPort)
{
    const int fd = qvtest::ConnectLoopbackPlain(port);
    if (fd < 0) return -1;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    *localPort = ntohs(local.sin_port);
    return fd;
}

class NodeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One worker, as the update-server client has: completions are handled in order,
        // so once a later event was seen every earlier receive has been posted again.
        m_pool = qv::IoWorkerPool::Create(1, 1);
        ASSERT_NE(m_pool, nullptr);
        m_buffers = qv::PacketBufferPool::Create();
    }
    void TearDown() override
    {
        m_buffers->Close();
        EXPECT_TRUE(qvtest::waitFor([&] { return m_pool->UserCount() == 0; }));
        EXPECT_EQ(qv::IoWorkerPool::Destroy(m_pool), 0);
    }
    qv::IoWorkerPool* m_pool = nullptr;
    qv::PacketBufferPool* m_buffers = nullptr;
    RecordingHandler m_handler;
};

using netcoreTcp = NodeFixture;

TEST_F(netcoreTcp, CreationRules)
{
    EXPECT_EQ(TcpNode::Create(nullptr, m_pool, 4096, 4096), nullptr);
    EXPECT_EQ(TcpNode::Create(&m_handler, m_pool, 0, 4096), nullptr);
    EXPECT_EQ(TcpNode::CreateListener(m_pool, 0, &m_handler), nullptr);
    EXPECT_EQ(TcpNode::CreateListener(m_pool, 80, nullptr), nullptr);
    // A port someone else listens on cannot be bound.
    const std::uint16_t port = qvtest::freeLoopbackPort();
    int busy = PlainListener(port);
    ASSERT_GE(busy, 0);
    EXPECT_EQ(TcpNode::CreateListener(m_pool, port, &m_handler), nullptr);
    ::close(busy);
    EXPECT_TRUE(m_handler.Events().empty());
}

TEST_F(netcoreTcp, CloseWithoutConnectionsEndsBeforeReturning)
{
    TcpNode* node = TcpNode::Create(&m_handler, m_pool, 4096, 4096);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Connect("127.0.0.1", 1, nullptr), -1) << "no slot yet";
    ASSERT_EQ(node->AddConnection(), 0);
    EXPECT_EQ(node->IdleCount(), 1);
    EXPECT_EQ(node->Close(), 0);
    ASSERT_EQ(m_handler.Count("close"), 1);
    EXPECT_EQ(m_handler.Events()[0].thread, std::this_thread::get_id());
}

TEST_F(netcoreTcp, RefusedConnectsReuseTheSlotIdleLongest)
{
    TcpNode* node = TcpNode::Create(&m_handler, m_pool, 4096, 4096);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->AddConnection(), 0);  // A
    ASSERT_EQ(node->AddConnection(), 0);  // B
    const std::uint16_t port = qvtest::freeLoopbackPort();  // nobody listens there

    std::array<TcpConnection*, 3> used{};
    for (int i = 0; i < 3; ++i) {
        int marker = i;
        ASSERT_EQ(node->Connect("127.0.0.1", port, &marker), 0) << "attempt " << i;
        Event e = m_handler.Wait("connect", i + 1);
        EXPECT_EQ(e.flag, 0);
        used[static_cast<std::size_t>(i)] = e.connection;
        EXPECT_EQ(e.data, "127.0.0.1:" + std::to_string(port));
        EXPECT_TRUE(qvtest::waitFor([&] { return node->IdleCount() == 2; }));
    }
    EXPECT_NE(used[0], used[1]) << "the slot just refused was reused before the older one";
    EXPECT_EQ(used[0], used[2]);
    EXPECT_EQ(node->Connect("127.0.0.1", 0, nullptr), -1);  // bad port: slot stays idle
    EXPECT_EQ(node->IdleCount(), 2);
    EXPECT_EQ(node->Connect("not-an-address", 80, nullptr), -1);
    node->Close();
    EXPECT_EQ(m_handler.Count("close"), 1);
}

TEST_F(netcoreTcp, ClosingAConnectedNodeDisconnectsThenCloses)
{
    const std::uint16_t port = qvtest::freeLoopbackPort();
    int listener = PlainListener(port);
    ASSERT_GE(listener, 0);
    TcpNode* node = TcpNode::Create(&m_handler, m_pool, 4096, 4096);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->AddConnection(), 0);
    ASSERT_EQ(node->Connect("127.0.0.1", port, nullptr), 0);
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    Event connected = m_handler.Wait("connect");
    EXPECT_EQ(connected.flag, 1);

    // Both directions work.
    ASSERT_EQ(::write(peer, "ping", 4), 4);
    EXPECT_EQ(m_handler.Wait("receive").data, "ping");
    qv::PacketBuffer* buffer = m_buffers->Allocate(4);
    std::memcpy(buffer->Data(), "pong", 4);
    buffer->SetLength(4);
    ASSERT_EQ(connected.connection->Send(buffer), 0);
    char reply[4];
    ASSERT_EQ(::read(peer, reply, 4), 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
    EXPECT_EQ(m_handler.Wait("send").flag, 1);

    EXPECT_EQ(node->Close(), 0);
    m_handler.Wait("close");
    std::vector<Event> events = m_handler.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].what, "disconnect");
    EXPECT_EQ(events.back().what, "close");
    // Which thread runs the last two depends on whether the receive's abort beat the
    // caller's own release; both are allowed.
    EXPECT_EQ(m_handler.Count("close"), 1);
    // The peer sees the connection end.
    EXPECT_EQ(::read(peer, reply, 4), 0);
    ::close(peer);
    ::close(listener);
}

TEST_F(netcoreTcp, AcceptedSlotsReportEachPeerAndAreReused)
{
    const std::uint16_t port = qvtest::freeLoopbackPort();
    TcpNode* node = TcpNode::CreateListener(m_pool, port, &m_handler);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->Accept(), -1) << "no slot";
    ASSERT_EQ(node->AddConnection(), 0);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(node->Accept(), 0);
        std::uint16_t clientPort = 0;
        int client = PlainConnect(port, &clientPort);
        ASSERT_GE(client, 0);
        Event e = m_handler.Wait("connect", round);
        EXPECT_EQ(e.flag, 1);
        EXPECT_EQ(e.data, "127.0.0.1:" + std::to_string(clientPort)) << "round " << round;
        // The peer closes: one disconnect, and the slot is idle again.
        ::close(client);
        m_handler.Wait("disconnect", round);
        EXPECT_TRUE(qvtest::waitFor([&] { return node->IdleCount() == 1; }));
        EXPECT_EQ(m_handler.Count("disconnect"), round);
    }
    std::vector<Event> events = m_handler.Events();
    EXPECT_EQ(events.front().connection, events.back().connection);
    ASSERT_EQ(node->Accept(), 0);  // pending when the node closes: it must fail
    node->Close();
    EXPECT_EQ(m_handler.Wait("connect", 3).flag, 0);
    m_handler.Wait("close");
    EXPECT_EQ(m_handler.Events().back().what, "close");
}

// A disconnect (or the node's close) on a node made to reset unacknowledged bytes on
// close: a reset when the peer has not acknowledged all it was written, whether the system
// could not send it (the peer stopped reading and its window holds it back) or sent it and
// never heard back (the peer drops our data segments), so the system keeps nothing for it
// after the descriptor is closed; a graceful close when it took everything, and on a node
// made without the flag (a server answers, then closes) whatever is left. Seen from the
// peer (the end of its stream in order, or a reset) and from the node's side in
// /proc/net/tcp: 10 s on, no connection on the node's port holds more than its end of
// stream. Before, bytes sent and not acknowledged were left to a connection no process
// owned, retransmitted for about 100 s.
TEST_F(netcoreTcp, DisconnectResetsWhatThePeerHasNotAcknowledgedOnlyOnANodeThatAsks)
{
    enum class Peer {
        kReadsNothing,  // with a receive buffer of 4 KiB: its window holds back most bytes
        kReadsAll,      // as above, but it reads them all before the disconnect
        kDropsData,     // drops every data segment: what it is sent is never acknowledged
    };
    struct Case {
        const char* name;
        bool resetUnackedOnClose;
        std::int32_t bytes;  // written to the peer before the disconnect
        Peer peer;
        bool endsInOrder;  // what the peer reads at the end: the end of the stream, or a reset
        bool nodeCloses;   // the node closes (a stop) instead of the connection's disconnect
    };
    constexpr std::int32_t kMiB = 1 << 20;
    // Within the first window the system sends to a new connection on loopback.
    constexpr std::int32_t kInFlight = 16 * 1024;
    const Case kCases[] = {
        {"unsent bytes, a node that resets them", true, kMiB, Peer::kReadsNothing, false, false},
        {"unsent bytes, a plain node", false, kMiB, Peer::kReadsNothing, true, false},
        {"nothing unacknowledged, a node that resets unacknowledged bytes", true, 100, Peer::kReadsAll, true,
         false},
        {"unsent bytes, a node that resets them closes", true, kMiB, Peer::kReadsNothing, false, true},
        {"nothing unacknowledged, a node that resets unacknowledged bytes closes", true, 100, Peer::kReadsAll,
         true, true},
        {"bytes sent, never acknowledged, a node that resets them", true, kInFlight, Peer::kDropsData, false,
         false},
        {"bytes sent, never acknowledged, a node that resets them closes", true, kInFlight, Peer::kDropsData,
         false, true},
    };
    constexpr std::int32_t kChunk = 64 * 1024;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingHandler handler;
        const std::uint16_t port = qvtest::freeLoopbackPort();
        TcpNode* node = TcpNode::CreateListener(m_pool, port, &handler, 0, c.resetUnackedOnClose);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->AddConnection(), 0);
        ASSERT_EQ(node->Accept(), 0);
        const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c.peer != Peer::kDropsData) {
            const int small = 4096;
            ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        // A peer that drops data segments sees no end of stream in order: what follows the
        // bytes it dropped never comes, so it waits no longer than the node's side may.
        timeval patience{c.peer == Peer::kDropsData ? 10 : 60, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        const sockaddr_in address = qvtest::LoopbackAddress(port);
        ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (c.peer == Peer::kDropsData) {
            ASSERT_TRUE(qvtest::DropIncomingData(peer)) << std::strerror(errno);
        }
        Event connected = handler.Wait("connect");
        ASSERT_EQ(connected.flag, 1);
        int sends = 0;
        for (std::int32_t at = 0; at < c.bytes; at += kChunk, ++sends) {
            const std::int32_t length = std::min(kChunk, c.bytes - at);
            qv::PacketBuffer* buffer = m_buffers->Allocate(length);
            ASSERT_NE(buffer, nullptr);
            buffer->SetLength(length);
            ASSERT_EQ(connected.connection->Send(buffer), 0);
        }
        // The node's connections on its port whose send queue holds more than an end of
        // stream, and their bytes.
        auto held = [&](std::int64_t* bytes) {
            int n = 0;
            *bytes = 0;
            for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(port)) {
                if (row.state != qvtest::kTcpListen && row.sendQueue > 1) {
                    ++n;
                    *bytes += row.sendQueue;
                }
            }
            return n;
        };
        std::int64_t bytes = 0;
        if (c.peer == Peer::kDropsData) {
            // All of it handed to the system and sent: the system holds it for the
            // peer's acknowledgement.
            EXPECT_EQ(handler.Wait("send", sends).flag, 1);
            EXPECT_TRUE(qvtest::waitFor([&] { return held(&bytes) == 1 && bytes == c.bytes; }))
                << bytes << " bytes held";
        }
        std::vector<char> sink(static_cast<std::size_t>(kChunk));
        std::int64_t read = 0;
        while (c.peer == Peer::kReadsAll && read < c.bytes) {
            const ssize_t n = ::recv(peer, sink.data(), sink.size(), 0);
            ASSERT_GT(n, 0);
            read += n;
        }
        if (c.nodeCloses) {
            EXPECT_EQ(node->Close(), 0);
        } else {
            EXPECT_EQ(connected.connection->Disconnect(), 0);
        }
        ssize_t n = 0;
        while ((n = ::recv(peer, sink.data(), sink.size(), 0)) > 0) {
            read += n;
        }
        const int error = errno;
        if (c.endsInOrder) {
            EXPECT_EQ(n, 0) << std::strerror(error);
        } else {
            EXPECT_TRUE(n < 0 && error == ECONNRESET)
                << "the peer read " << read << " bytes and then " << n << " (" << std::strerror(error) << ")";
            EXPECT_LT(read, c.bytes);
        }
        handler.Wait("disconnect");
        EXPECT_TRUE(qvtest::waitFor([&] { return held(&bytes) == 0; }, std::chrono::seconds(10)))
            << held(&bytes) << " connections on the node's port hold " << bytes << " bytes 10 s on";
        ::close(peer);
        if (!c.nodeCloses) {
            node->Close();
        }
        handler.Wait("close");
    }
}

TEST(netcoreAddress, ResolvesNumericTextAndReportsFailures)
{
    qv::AddressList list;
    char text[64];
    EXPECT_EQ(list.NextAddress(text), -1) << "no chain";
    EXPECT_EQ(list.Resolve(nullptr), -1);
    ASSERT_EQ(list.Resolve("127.0.0.1"), 0);
    EXPECT_EQ(list.LastError(), 0);
    EXPECT_GE(list.Count(), 1);
    EXPECT_EQ(list.NextAddress(nullptr), -1);
    ASSERT_EQ(list.NextAddress(text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    for (int i = 1; i < list.Count(); ++i) {
        EXPECT_EQ(list.NextAddress(text), 0);
    }
    EXPECT_EQ(list.NextAddress(text), -1) << "past the last entry";
    // An IPv6 literal has no IPv4 address; nothing is looked up for it.
    EXPECT_EQ(list.Resolve("::1"), -1);
    EXPECT_NE(list.LastError(), 0);
    EXPECT_EQ(list.NextAddress(text), -1);
}

}  // namespace

namespace {

// Counts what the race test needs; buffers come back through OnSend.
class CountingHandler : public qv::TcpNodeHandler {
public:
    void OnConnect(TcpNode*, TcpConnection* connection, std::int32_t success) override
    {
        if (success) {
            current = connection;
            connects.fetch_add(1);
        }
    }
    void OnDisconnect(TcpNode*, TcpConnection*) override { disconnects.fetch_add(1); }
    void OnReceive(TcpNode*, TcpConnection*, const char*, std::int32_t) override {}
    void OnSend(TcpNode*, TcpConnection*, void* owner, std::int32_t) override
    {
        static_cast<qv::PacketBuffer*>(owner)->Release();
        reported.fetch_add(1);
    }
    void OnClose(TcpNode*) override { closed = true; }

    std::atomic<TcpConnection*> current{nullptr};
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> reported{0};
    std::atomic<bool> closed{false};
};

// Senders on four threads race a disconnect: every send that was accepted is reported
// exactly once, the connection ends exactly once, and the slot can connect again.
TEST(netcoreTcpRace, SendsRacingADisconnectAreEachReportedOnce)
{
    qv::IoWorkerPool* pool = qv::IoWorkerPool::Create(0, 4);
    ASSERT_NE(pool, nullptr);
    qv::PacketBufferPool* buffers = qv::PacketBufferPool::Create();
    const std::uint16_t port = qvtest::freeLoopbackPort();
    int listener = PlainListener(port);
    ASSERT_GE(listener, 0);
    std::atomic<bool> stopDraining{false};
    std::thread drainer([&] {
        // Accepts each round's connection and reads until the node closes it.
        while (!stopDraining) {
            int peer = ::accept(listener, nullptr, nullptr);
            if (peer < 0) {
                return;
            }
            char sink[65536];
            while (::read(peer, sink, sizeof sink) > 0) {
            }
            ::close(peer);
        }
    });

    CountingHandler handler;
    TcpNode* node = TcpNode::Create(&handler, pool, 4096, 4096);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->AddConnection(), 0);
    std::atomic<int> accepted{0};
    constexpr int kRounds = 10;
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_TRUE(qvtest::waitFor([&] { return node->IdleCount() == 1; }));
        ASSERT_EQ(node->Connect("127.0.0.1", port, nullptr), 0);
        ASSERT_TRUE(qvtest::waitFor([&] { return handler.connects.load() == round; }));
        TcpConnection* connection = handler.current.load();
        std::atomic<bool> go{false};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&] {
                while (!go) {
                    std::this_thread::yield();
                }
                for (;;) {
                    qv::PacketBuffer* buffer = buffers->Allocate(512);
                    buffer->SetLength(512);
                    if (connection->Send(buffer) != 0) {
                        buffer->Release();
                        return;  // the disconnect has won
                    }
                    accepted.fetch_add(1);
                }
            });
        }
        go = true;
        qvtest::waitFor([&] { return accepted.load() >= round * 400; });
        EXPECT_EQ(connection->Disconnect(), 0);
        for (std::thread& t : senders) {
            t.join();
        }
        ASSERT_TRUE(qvtest::waitFor([&] { return handler.disconnects.load() == round; }))
            << "round " << round;
        EXPECT_TRUE(qvtest::waitFor([&] { return handler.reported.load() == accepted.load(); }))
            << "round " << round << ": " << handler.reported.load() << " reported, "
            << accepted.load() << " accepted";
    }
    EXPECT_EQ(handler.disconnects.load(), kRounds);
    node->Close();
    EXPECT_TRUE(qvtest::waitFor([&] { return handler.closed.load(); }));
    stopDraining = true;
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    drainer.join();
    buffers->Close();
    EXPECT_EQ(qv::IoWorkerPool::Destroy(pool), 0);
}

}  // namespace
