// The epoll backend's promises, checked on its own port without workers: operations
// complete once as packets, closing fails what is pending, a second receive is refused,
// unknown sockets fail, a 0-byte receive is the peer's shutdown, sends may be partial, and
// a send that would block is finished by the writable edge; the bytes a peer acknowledged
// stop while it does not read and move as it reads; an abort resets a peer that never read.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/completion_port.h"
#include "net/epoll_backend.h"
#include "net/tests/loopback_socket.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

using qvtest::LoopbackAddress;

class netcoreBackend : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_backend.Start(&m_port)); }
    void TearDown() override
    {
        for (int fd : m_fds) {
            ::close(fd);
        }
        m_backend.Stop();
        qv::CompletionPacket stray;
        EXPECT_FALSE(m_port.WaitFor(stray, 0ms)) << "a packet nobody waited for";
    }

    // The next packet, which must be the outcome of op.
    qv::CompletionPacket Next(void* op)
    {
        qv::CompletionPacket packet;
        EXPECT_TRUE(m_port.WaitFor(packet, qvtest::kPatientWait)) << "no completion";
        EXPECT_EQ(packet.key, qv::kCompletionKeySocket);
        EXPECT_EQ(packet.overlapped, op);
        return packet;
    }
    bool Quiet() // nothing arrives for a moment
    {
        qv::CompletionPacket packet;
        return !m_port.WaitFor(packet, 100ms);
    }

    // A listener with one accepted connection; returns the accepted socket id and keeps
    // the plain peer in *peer.
    qv::IoSocketId Accepted(int* peer)
    {
        const std::uint16_t port = qvtest::freeLoopbackPort();
        qv::IoSocketId listener = 0;
        EXPECT_EQ(m_backend.CreateListener(LoopbackAddress(port), 1, &listener), 0);
        qv::IoSocketId target = m_backend.CreateSocket();
        EXPECT_TRUE(m_backend.StartAccept(listener, target, &m_ops[0]));
        *peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_fds.push_back(*peer);
        sockaddr_in address = LoopbackAddress(port);
        EXPECT_EQ(::connect(*peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(Next(&m_ops[0]).success);
        m_backend.Close(listener);
        return target;
    }

    qv::CompletionPort m_port{0};
    qv::EpollBackend m_backend;
    std::vector<int> m_fds;
    int m_ops[4] = {};  // addresses stand for operation blocks
};

TEST_F(netcoreBackend, UnknownSocketsFailEveryOperation)
{
    char buffer[16];
    iovec slice{buffer, sizeof buffer};
    EXPECT_TRUE(m_backend.StartReceive(12345, buffer, sizeof buffer, &m_ops[0]));
    EXPECT_FALSE(Next(&m_ops[0]).success);
    EXPECT_TRUE(m_backend.StartSend(12345, &slice, 1, &m_ops[1]));
    EXPECT_FALSE(Next(&m_ops[1]).success);
    EXPECT_TRUE(m_backend.StartConnect(12345, LoopbackAddress(0), LoopbackAddress(1), &m_ops[2]));
    EXPECT_FALSE(Next(&m_ops[2]).success);
    m_backend.Close(12345);  // ignored
    sockaddr_in peer{};
    EXPECT_NE(m_backend.GetPeerName(12345, &peer), 0);
    EXPECT_TRUE(Quiet());
}

TEST_F(netcoreBackend, ReceivesOneAtATimeAndEndsOnShutdown)
{
    int peer = -1;
    qv::IoSocketId socket = Accepted(&peer);
    sockaddr_in name{};
    ASSERT_EQ(m_backend.GetPeerName(socket, &name), 0);
    EXPECT_EQ(ntohl(name.sin_addr.s_addr), INADDR_LOOPBACK);

    char buffer[64];
    ASSERT_TRUE(m_backend.StartReceive(socket, buffer, sizeof buffer, &m_ops[1]));
    ASSERT_TRUE(m_backend.StartReceive(socket, buffer, sizeof buffer, &m_ops[2]));
    EXPECT_FALSE(Next(&m_ops[2]).success) << "a second receive must be refused";
    EXPECT_TRUE(Quiet()) << "the first receive has no data yet";
    ASSERT_EQ(::write(peer, "hello", 5), 5);
    qv::CompletionPacket got = Next(&m_ops[1]);
    EXPECT_TRUE(got.success);
    EXPECT_EQ(std::string(buffer, got.bytes), "hello");

    ::shutdown(peer, SHUT_WR);
    ASSERT_TRUE(m_backend.StartReceive(socket, buffer, sizeof buffer, &m_ops[1]));
    got = Next(&m_ops[1]);
    EXPECT_TRUE(got.success);
    EXPECT_EQ(got.bytes, 0u) << "orderly shutdown";
    m_backend.Close(socket);
}

TEST_F(netcoreBackend, CloseFailsPendingOperationsOnce)
{
    int peer = -1;
    qv::IoSocketId socket = Accepted(&peer);
    char buffer[64];
    ASSERT_TRUE(m_backend.StartReceive(socket, buffer, sizeof buffer, &m_ops[1]));
    EXPECT_TRUE(Quiet());
    m_backend.Close(socket);
    EXPECT_FALSE(Next(&m_ops[1]).success);
    // After the close the id is dead for good.
    ASSERT_TRUE(m_backend.StartReceive(socket, buffer, sizeof buffer, &m_ops[2]));
    EXPECT_FALSE(Next(&m_ops[2]).success);
    EXPECT_EQ(::read(peer, buffer, sizeof buffer), 0) << "the peer sees the close";

    // An accept pending for a target fails when the target or the listener closes.
    const std::uint16_t port = qvtest::freeLoopbackPort();
    qv::IoSocketId listener = 0;
    ASSERT_EQ(m_backend.CreateListener(LoopbackAddress(port), 1, &listener), 0);
    qv::IoSocketId a = m_backend.CreateSocket();
    qv::IoSocketId b = m_backend.CreateSocket();
    ASSERT_TRUE(m_backend.StartAccept(listener, a, &m_ops[0]));
    ASSERT_TRUE(m_backend.StartAccept(listener, b, &m_ops[3]));
    m_backend.Close(a);
    EXPECT_FALSE(Next(&m_ops[0]).success);
    m_backend.Close(listener);
    EXPECT_FALSE(Next(&m_ops[3]).success);
    m_backend.Close(b);
    EXPECT_TRUE(Quiet());
}

TEST_F(netcoreBackend, ConnectsAndSendsPartiallyToASlowPeer)
{
    const std::uint16_t closedPort = qvtest::freeLoopbackPort();
    qv::IoSocketId refused = m_backend.CreateSocket();
    ASSERT_TRUE(m_backend.StartConnect(refused, LoopbackAddress(0), LoopbackAddress(closedPort), &m_ops[0]));
    EXPECT_FALSE(Next(&m_ops[0]).success);
    m_backend.Close(refused);

    const std::uint16_t port = qvtest::freeLoopbackPort();
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_fds.push_back(listener);
    sockaddr_in address = LoopbackAddress(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    qv::IoSocketId socket = m_backend.CreateSocket();
    ASSERT_TRUE(m_backend.StartConnect(socket, LoopbackAddress(0), address, &m_ops[0]));
    EXPECT_TRUE(Next(&m_ops[0]).success);
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    m_fds.push_back(peer);

    // Far more than the socket buffers take while the peer reads nothing: the send
    // moves part of it and says how much.
    std::vector<char> big(64 << 20, 'z');
    iovec slices[2] = {{big.data(), big.size() / 2}, {big.data() + big.size() / 2, big.size() / 2}};
    ASSERT_TRUE(m_backend.StartSend(socket, slices, 2, &m_ops[1]));
    qv::CompletionPacket sent = Next(&m_ops[1]);
    EXPECT_TRUE(sent.success);
    EXPECT_GT(sent.bytes, 0u);
    EXPECT_LT(sent.bytes, big.size());

    // Once the buffers are full the rest cannot move: the send waits, and the writable
    // edge after the peer drains them finishes it. Loopback moves queued bytes on to the
    // peer's side and the buffers grow, so a few more sends may still move some first.
    std::size_t moved = sent.bytes;
    iovec rest{};
    bool waiting = false;
    for (int round = 0; round < 200 && !waiting; ++round) {
        rest = {big.data() + moved, big.size() - moved};
        ASSERT_TRUE(m_backend.StartSend(socket, &rest, 1, &m_ops[2]));
        qv::CompletionPacket early;
        if (!m_port.WaitFor(early, 100ms)) {
            waiting = true;
            break;
        }
        ASSERT_EQ(early.overlapped, &m_ops[2]);
        ASSERT_TRUE(early.success);
        moved += early.bytes;
        ASSERT_LT(moved, big.size()) << "the peer's side took everything without reading";
    }
    ASSERT_TRUE(waiting) << "every send into full buffers completed at once";
    std::vector<char> sink(1 << 20);
    qv::CompletionPacket more;
    ASSERT_TRUE(qvtest::waitFor([&] {
        while (::recv(peer, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
        return m_port.WaitFor(more, 0ms);
    })) << "the waiting send never finished";
    EXPECT_EQ(more.overlapped, &m_ops[2]);
    EXPECT_TRUE(more.success);
    EXPECT_GT(more.bytes, 0u);
    m_backend.Close(socket);
}

// A send to a peer that does not read: the acknowledged count stands still with bytes
// waiting, moves once the peer reads, and an abort drops what is left with a reset the
// peer sees at once (a graceful close would queue its end behind the unread bytes).
TEST_F(netcoreBackend, AcknowledgedBytesFollowTheReaderAndAbortResets)
{
    int peer = -1;
    qv::IoSocketId socket = Accepted(&peer);
    std::vector<char> big(8 << 20, 'a');
    iovec slice{big.data(), big.size()};
    // Sends until one waits for a peer that reads nothing; true once one waits.
    auto fill = [&] {
        for (int round = 0; round < 200; ++round) {
            slice = {big.data(), big.size()};
            EXPECT_TRUE(m_backend.StartSend(socket, &slice, 1, &m_ops[2]));
            qv::CompletionPacket done;
            if (!m_port.WaitFor(done, 100ms)) return true;
            EXPECT_TRUE(done.success);
        }
        return false;
    };
    ASSERT_TRUE(fill());

    std::uint64_t acked = 0;
    std::uint64_t again = 1;
    ASSERT_TRUE(qvtest::waitFor([&] {
        EXPECT_EQ(m_backend.BytesAcked(socket, &acked), 0);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(m_backend.BytesAcked(socket, &again), 0);
        return again == acked;
    })) << "the count moved while the peer read nothing";
    EXPECT_GT(acked, 0u);

    std::vector<char> sink(256 << 10);
    EXPECT_TRUE(qvtest::waitFor([&] {
        ::recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
        return m_backend.BytesAcked(socket, &again) == 0 && again > acked;
    })) << "reading did not move the acknowledged count";
    // The waiting send finishes once the reader has made room; how much room that takes
    // is the kernel's business, so the peer goes on reading until it does.
    qv::CompletionPacket done;
    ASSERT_TRUE(qvtest::waitFor([&] {
        ::recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
        return m_port.WaitFor(done, 10ms);
    })) << "the waiting send never finished";
    EXPECT_TRUE(done.success);

    // The peer stops reading again; the abort fails the waiting send and resets.
    ASSERT_TRUE(fill());
    m_backend.Abort(socket);
    EXPECT_FALSE(Next(&m_ops[2]).success);
    EXPECT_NE(m_backend.BytesAcked(socket, &again), 0) << "an aborted socket has no count";
    ssize_t n = 0;
    while ((n = ::recv(peer, sink.data(), sink.size(), 0)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
