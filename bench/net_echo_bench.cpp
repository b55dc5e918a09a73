// Bulk loopback throughput through a TcpNode echo server against socat doing the same
// echo, in one run: the same client pushes the same bytes through each and reads them
// back. Prints seconds for both and the ratio (our time / socat's time).
//
//   qv_net_echo_bench [MiB per single connection, default 256]
//
// With 16 connections each carries a sixteenth of that amount.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/packet_parser.h"
#include "net/socket_engine.h"
#include "net/tcp_node.h"
#include "net/tests/loopback_socket.h"

// Handed to posix_spawnp so that socat starts with this process's environment, PATH included.
extern char** environ;

namespace {

constexpr int kMaxConnections = 16;
// Every client connection of the run gets a slot with its accept posted up front: two
// rounds (warm-up and measured) of 1 and of 16 connections.
constexpr int kSlots = 2 * (1 + kMaxConnections);

// Echoes each received chunk. The bytes are copied into a pooled buffer, the buffer goes to Send,
// and OnSend gets it back as `owner` and releases it, so no buffer is released twice.
class EchoHandler : public qv::TcpNodeHandler {
public:
    EchoHandler() : m_pool(qv::PacketBufferPool::Create()) {}
    ~EchoHandler() { m_pool->Close(); }

    void OnConnect(qv::TcpNode*, qv::TcpConnection*, std::int32_t) override {}
    void OnDisconnect(qv::TcpNode*, qv::TcpConnection*) override {}
    void OnReceive(qv::TcpNode*, qv::TcpConnection* connection, const char* data,
                   std::int32_t length) override
    {
        // Without a buffer the chunk cannot be echoed, and skipping it would leave a gap in the
        // stream, so the connection is dropped and the client sees a short echo.
        qv::PacketBuffer* buffer = m_pool->Allocate(length);
        if (!buffer) {
            connection->Disconnect();
            return;
        }
        std::memcpy(buffer->Data(), data, static_cast<std::size_t>(length));
        buffer->SetLength(length);
        // A nonzero result leaves the buffer with this handler, which releases it at once; after
        // zero the release is left to OnSend.
        if (connection->Send(buffer) != 0) {
            buffer->Release();
        }
    }
    void OnSend(qv::TcpNode*, qv::TcpConnection*, void* owner, std::int32_t) override
    {
        // The cast holds because OnReceive is the only place that sends, and it passes nothing but
        // PacketBuffer objects.
        static_cast<qv::PacketBuffer*>(owner)->Release();
    }
    void OnClose(qv::TcpNode*) override { closed = true; }

    // Set in the close callback and polled by main, hence atomic.
    std::atomic<bool> closed{false};

private:
    qv::PacketBufferPool* m_pool;
};

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname and returns it in host byte order.
std::uint16_t FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = qvtest::LoopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the room available and overwrites it with the length used, so it
    // must be set first.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

int Connect(std::uint16_t port)
{
    const int fd = qvtest::ConnectLoopbackPlain(port);
    if (fd < 0) return -1;
    // Turns Nagle's algorithm off, so a short last segment is not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Each connection: one thread writes `bytes`, another reads them back. Seconds taken,
// or -1 when a connection failed or the echo came back short or wrong.
double Transfer(std::uint16_t port, int connections, std::size_t bytes)
{
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        int fd = Connect(port);
        if (fd < 0) {
            // No thread is running yet, so the sockets opened so far can simply be closed.
            for (int f : fds) {
                ::close(f);
            }
            return -1;
        }
        fds.push_back(fd);
    }
    std::atomic<bool> failed{false};
    // The clock starts once all connections are up: connecting is not timed, starting the threads
    // is.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int fd : fds) {
        // Writing and reading need separate threads: a single one that wrote everything first
        // could block for good once the socket buffers in both directions were full of unread
        // echo.
        threads.emplace_back([fd, bytes] {
            std::vector<char> block(64 << 10);
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<char>(i * 131 + 7);
            }
            std::size_t sent = 0;
            while (sent < bytes) {
                std::size_t n = std::min(block.size(), bytes - sent);
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would end the whole benchmark.
                ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
                if (w <= 0) {
                    return;
                }
                sent += static_cast<std::size_t>(w);
            }
        });
        threads.emplace_back([fd, bytes, &failed] {
            std::vector<char> block(64 << 10);
            std::size_t got = 0;
            while (got < bytes) {
                ssize_t r = ::recv(fd, block.data(), block.size(), 0);
                // Zero means the peer closed before all bytes came back, a negative value is an
                // error; both make the run count as failed.
                if (r <= 0) {
                    failed = true;
                    return;
                }
                for (ssize_t i = 0; i < r; ++i) {
                    // recv may return any number of bytes, so the expected value comes from the
                    // position in the stream, not in this chunk. With got = 65000 and i = 600 the
                    // position is 65600 % 65536 = 64, and the byte must be 64 * 131 + 7 = 8391,
                    // which is 199 modulo 256.
                    std::size_t at = (got + static_cast<std::size_t>(i)) % (64 << 10);
                    if (block[static_cast<std::size_t>(i)] != static_cast<char>(at * 131 + 7)) {
                        failed = true;
                        return;
                    }
                }
                got += static_cast<std::size_t>(r);
            }
        });
    }
    // All threads must be done before the clock is read, the sockets are closed and `failed`,
    // which the readers hold by reference, goes out of scope.
    for (std::thread& t : threads) {
        t.join();
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds) {
        ::close(fd);
    }
    return failed ? -1 : seconds;
}

// Starts socat and returns its pid once a test connection succeeds. It tries up to 500 times with
// 10 ms pauses, about five seconds, then ends the child and returns -1.
pid_t StartSocat(std::uint16_t port)
{
    // With `fork` socat serves each connection in a child of its own and keeps listening;
    // otherwise the test connection below would use up the listener.
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
    // socat relays to cat and back; its PIPE address can stall once the pipe is full.
    std::vector<std::string> args{"socat", "-b", "65536", listen, "EXEC:cat"};
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn;
    // the list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    for (int i = 0; i < 500; ++i) {  // until it listens
        int fd = Connect(port);
        if (fd >= 0) {
            ::close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // strtoull gives 0 for text that is no number, so such an argument ends in the usage message
    // just as a plain 0 does.
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    if (mib == 0) {
        std::fprintf(stderr, "usage: %s [MiB per single connection]\n", argv[0]);
        return 2;
    }
    const std::size_t total = mib << 20;

    qv::IoWorkerPool* pool = qv::IoWorkerPool::Create(0, 4);
    EchoHandler handler;
    const std::uint16_t ourPort = FreePort();
    qv::TcpNode* node = pool ? qv::TcpNode::CreateListener(pool, ourPort, &handler) : nullptr;
    if (!node) {
        std::fprintf(stderr, "cannot start the echo node\n");
        return 1;
    }
    // The four transfers to our port use 1 + 1 + 16 + 16 = 34 connections, one per slot.
    for (int i = 0; i < kSlots; ++i) {
        node->AddConnection();
        node->Accept();
    }
    const std::uint16_t socatPort = FreePort();
    pid_t socat = StartSocat(socatPort);
    if (socat < 0) {
        std::fprintf(stderr, "cannot start socat\n");
        return 1;
    }

    // Unbuffered, so each row shows up as soon as it is measured, even when the output goes to a
    // pipe.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("%-12s %10s %10s %10s %8s\n", "connections", "MiB", "ours s", "socat s",
                "ratio");
    int status = 0;
    for (int connections : {1, kMaxConnections}) {
        // With the default 256 MiB and 16 connections each one carries 16 MiB.
        const std::size_t each = total / static_cast<std::size_t>(connections);
        Transfer(ourPort, connections, 1 << 20);  // warm up both paths
        Transfer(socatPort, connections, 1 << 20);
        double ours = Transfer(ourPort, connections, each);
        double theirs = Transfer(socatPort, connections, each);
        // A failure on either side leaves no ratio to print; the loop goes on with the next row
        // and the exit code becomes 1.
        if (ours < 0 || theirs < 0) {
            std::fprintf(stderr, "transfer with %d connections failed\n", connections);
            status = 1;
            continue;
        }
        // A ratio below 1 means our server was the faster one.
        std::printf("%-12d %10zu %10.3f %10.3f %8.2f\n", connections, mib, ours, theirs,
                    ours / theirs);
    }

    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    // The handler is a local that the node still calls, so main waits for OnClose before the pool
    // is destroyed and the handler goes out of scope.
    node->Close();
    while (!handler.closed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    qv::IoWorkerPool::Destroy(pool);
    return status;
}
