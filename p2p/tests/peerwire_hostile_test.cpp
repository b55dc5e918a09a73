// qvp2p against peers that try to make it hold memory, descriptors or CPU, and against a
// starved machine: silent connections by the thousand, a request flood from a peer that
// never reads, a peer that asks a little and never reads beside one that reads slowly,
// peers closed for their fault that leave the seeder's bytes unread or unacknowledged, a
// listener out of descriptors; and a sparse copy of a complete download.
// Every peer here is a raw socket on 127.0.0.1; the seeder is the real program, measured
// from /proc.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include "net/tests/loopback_socket.h"
#include "p2p/metainfo.h"
#include "p2p/peer_messages.h"
#include "p2p/peer_network.h"
#include "p2p/upload_queue.h"
#include "p2p/tests/piped_child.h"
#include "p2p/tests/wire_socket.h"
#include "tests/support/test_support.h"

namespace {

using qvtest::ReadExact;
using qvtest::SendAll;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;

using Child = qvtest::PipedChild;

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"), or -1.
int64_t StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

// User plus system CPU time of the process in seconds, or -1.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int OpenDescriptors(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// Raises this process's descriptor limit (children inherit it); false when it cannot.
bool RaiseNoFile(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
    raised = {std::min(wanted, limit.rlim_max), limit.rlim_max};
    return setrlimit(RLIMIT_NOFILE, &raised) == 0 && raised.rlim_cur >= wanted;
}

// A non-blocking connect to 127.0.0.1:port, from the loopback address from (host order)
// when given; the descriptor, or -1.
int StartConnect(uint16_t port, uint32_t from = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    const sockaddr_in addr = qvtest::LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until each socket's connect has finished (either way); how many connected.
int WaitConnected(const std::vector<int>& fds, std::chrono::seconds limit) {
    std::vector<bool> done(fds.size(), false);
    int connected = 0;
    size_t left = fds.size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polls;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!done[i]) {
                polls.push_back({fds[i], POLLOUT, 0});
                which.push_back(i);
            }
        }
        if (poll(polls.data(), polls.size(), 200) <= 0) continue;
        for (size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0) continue;
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(fds[which[k]], SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0) ++connected;
            done[which[k]] = true;
            --left;
        }
    }
    return connected;
}

// Connects one socket after the other, each within the time limit, until count are open,
// one does not get through (a listener that takes no more) or the patient wait has
// passed; the open ones. after(fd) runs on each at once; from(i), when given, is the i-th socket's
// own loopback address (host order).
std::vector<int> ConnectEach(uint16_t port, int count, std::chrono::seconds limit,
                             const std::function<void(int, int)>& after = {},
                             const std::function<uint32_t(int)>& from = {}) {
    std::vector<int> open;
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatientWait;
    for (int i = 0; i < count && std::chrono::steady_clock::now() < deadline; ++i) {
        const int fd = StartConnect(port, from ? from(i) : 0);
        if (fd < 0) break;
        if (WaitConnected({fd}, limit) != 1) {
            close(fd);
            break;
        }
        if (after) after(i, fd);
        open.push_back(fd);
    }
    return open;
}

// How many of the sockets the other side has closed (end of stream or reset).
int ClosedByPeer(const std::vector<int>& fds) {
    int closed = 0;
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN | POLLRDHUP, 0});
    poll(polls.data(), polls.size(), 0);
    for (const pollfd& p : polls) {
        if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) ++closed;
    }
    return closed;
}

std::string Handshake(const std::string& infoHash, uint32_t id) {
    std::string out(68, '\0');
    uint8_t peerId[20];
    std::memset(peerId, 'h', sizeof peerId);
    std::memcpy(peerId + 16, &id, sizeof id);
    qv::peerwire::WriteHandshake(out.data(), reinterpret_cast<const uint8_t*>(infoHash.data()), peerId);
    return out;
}

std::string InfoHashOf(const std::string& torrentPath) {
    qv::TorrentMetainfo meta;
    if (qv::ReadTorrentMetainfo(torrentPath.c_str(), meta) != 0) return {};
    return std::string(reinterpret_cast<const char*>(meta.infoHash.data()), meta.infoHash.size());
}

// One seeded torrent: a single file of random bytes (with zero runs when asked, so a
// sparse copy has holes), its torrent by mktorrent, and qvp2p seeding it.
class HostileWire : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    }

    void Make(size_t size, int pieceLog2, bool zeroRuns = false) {
        m_content = m_dir.path() / "seed" / "data.bin";
        fs::create_directories(m_content.parent_path());
        m_data = qvtest::randomBytes(size, 5309);
        if (zeroRuns) {
            // Every other 256 KiB is zeros: whole file-system blocks a sparse copy skips.
            for (size_t at = 256 * 1024; at < size; at += 512 * 1024) {
                std::memset(m_data.data() + at, 0, std::min<size_t>(256 * 1024, size - at));
            }
        }
        qvtest::writeFile(m_content, m_data);
        m_torrent = (m_dir.path() / "data.torrent").string();
        auto made = qvtest::runCommand({"mktorrent", "-l", std::to_string(pieceLog2), "-o", m_torrent,
                                        m_content.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        m_infoHash = InfoHashOf(m_torrent);
        ASSERT_EQ(m_infoHash.size(), 20u);
    }

    // Starts `qvp2p seed` of the folder (default: the one written), behind prefix (e.g.
    // prlimit) when given, with more options after, on the port given (default: a free one).
    void Seed(const std::vector<std::string>& prefix = {}, fs::path folder = {},
              const std::vector<std::string>& more = {}, uint16_t port = 0) {
        if (folder.empty()) folder = m_content.parent_path();
        m_port = port != 0 ? port : qvtest::freeLoopbackPort();
        std::vector<std::string> argv = prefix;
        for (const std::string& a : {qvtest::binPath("qvp2p").string(), std::string("seed"), m_torrent,
                                     folder.string(), std::string("--port"), std::to_string(m_port)}) {
            argv.push_back(a);
        }
        argv.insert(argv.end(), more.begin(), more.end());
        m_seeder = std::make_unique<Child>(argv);
        ASSERT_EQ(m_seeder->ReadLine(), "seeding on port " + std::to_string(m_port));
    }

    // `qvp2p get` from the seeder into a new folder; true when it ends byte-exact.
    ::testing::AssertionResult Get(const std::string& name) {
        const fs::path out = m_dir.path() / name;
        auto got = qvtest::runCommand({qvtest::binPath("qvp2p").string(), "get", m_torrent, out.string(),
                                       "--peer", "127.0.0.1:" + std::to_string(m_port)});
        if (got.exitCode != 0) return ::testing::AssertionFailure() << got.out << got.err;
        if (qvtest::readFile(out / "data.bin") != m_data) return ::testing::AssertionFailure() << "bytes differ";
        return ::testing::AssertionSuccess();
    }

    pid_t SeederPid() const { return m_seeder->Pid(); }

    // A blocking peer from 127.0.0.source that has handshaken, said it is interested and
    // read up to the seeder's unchoke (requests count only from an unchoked peer); the
    // descriptor, or -1 with the cause in *failure. receiveBuffer: its socket's receive
    // buffer in bytes (0: the system's, which grows).
    int OpenUnchoked(uint8_t source, uint32_t id, std::string* failure, int receiveBuffer = 0) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000000u | source);
        const sockaddr_in addr = qvtest::LoopbackAddress(m_port);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::string interested(5, '\0');
        qv::peerwire::WriteState(interested.data(), qv::peerwire::kInterested);
        char reply[68];
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            !SendAll(fd, Handshake(m_infoHash, id).data(), 68) || !ReadExact(fd, reply, sizeof reply) ||
            std::string(reply + 28, 20) != m_infoHash || !SendAll(fd, interested.data(), interested.size())) {
            *failure = std::string("handshake: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        for (;;) {
            char header[4];
            std::string body;
            if (!ReadExact(fd, header, 4) ||
                (body.resize(qv::peerwire::GetU32(header)), !body.empty() && !ReadExact(fd, body.data(), body.size()))) {
                *failure = std::string("no unchoke: ") + std::strerror(errno);
                close(fd);
                return -1;
            }
            if (body.size() == 1 && body[0] == static_cast<char>(qv::peerwire::kUnchoke)) return fd;
        }
    }

    qvtest::TempDir m_dir;
    fs::path m_content;
    std::string m_data;
    std::string m_torrent;
    std::string m_infoHash;
    uint16_t m_port = 0;
    std::unique_ptr<Child> m_seeder;
};

// 2,000 connections that never say a word: each costs the seeder a few KiB for at most
// the handshake time-out, the oldest go when too many wait, and an honest peer is served
// all the while.
TEST_F(HostileWire, SilentConnectionsCostLittleAndAnHonestPeerIsServed) {
    constexpr int kSilent = 2000;
    if (!RaiseNoFile(kSilent + 200)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Make(4 * kMiB, 18);
    Seed();
    ASSERT_TRUE(Get("warm"));
    const int64_t before = StatusKiB(SeederPid(), "VmHWM");
    ASSERT_GT(before, 0);

    // One after the other: a burst beyond the listen backlog would get SYN cookies, and a
    // connection whose last ACK the listener then drops exists on our side only.
    std::vector<int> silent = ConnectEach(m_port, kSilent, 10s);
    const int connected = static_cast<int>(silent.size());
    EXPECT_EQ(connected, kSilent);
    EXPECT_TRUE(Get("honest")) << "while the silent connections are held";
    // Each silent one is closed: pushed out by newer ones or at the handshake time-out.
    EXPECT_TRUE(qvtest::waitFor([&] { return ClosedByPeer(silent) == connected; }))
        << ClosedByPeer(silent) << " of " << connected << " closed by the seeder";
    const int64_t after = StatusKiB(SeederPid(), "VmHWM");
    std::printf("seeder peak %lld KiB before, %lld KiB after\n", static_cast<long long>(before),
                static_cast<long long>(after));
    EXPECT_LT(after - before, 32 * 1024) << "peak KiB before " << before << ", after " << after;
    for (int fd : silent) close(fd);
}

// A peer that never reads and asks for 1,000,000 distinct valid blocks: its requests stop
// at the per-peer cap, the seeder drops the rest and closes it once it has gone on far
// past (maxDroppedRequests), and the seeder's memory barely moves.
TEST_F(HostileWire, RequestFloodFromAPeerThatNeverReadsIsCut) {
    Make(2 * kMiB, 18);
    Seed();
    std::string failure;
    const int fd = OpenUnchoked(1, 1, &failure);
    ASSERT_GE(fd, 0) << failure;
    const int64_t before = StatusKiB(SeederPid(), "VmHWM");

    // From here on nothing is read.
    constexpr int kRequests = 1000000;
    constexpr int kBatch = 1000;
    const int32_t pieces = static_cast<int32_t>(m_data.size() >> 18);
    std::string batch(static_cast<size_t>(kBatch) * qv::peerwire::kRangeLength, '\0');
    int sent = 0;
    bool cut = false;
    while (sent < kRequests && !cut) {
        for (int k = 0; k < kBatch; ++k, ++sent) {
            // Distinct (piece, offset, length) triples, all inside the torrent.
            const int32_t index = sent % pieces;
            const int32_t j = sent / pieces;
            qv::peerwire::WriteRange(batch.data() + static_cast<size_t>(k) * qv::peerwire::kRangeLength,
                                     qv::peerwire::kRequest, index, j % 200000, 1 + j / 200000);
        }
        cut = !SendAll(fd, batch.data(), batch.size());
    }
    EXPECT_TRUE(cut || qvtest::waitFor([&] { return ClosedByPeer({fd}) == 1; }))
        << "the flooding peer is closed (" << sent << " requests sent)";
    const int64_t after = StatusKiB(SeederPid(), "VmHWM");
    std::printf("%d requests sent; seeder peak %lld KiB before, %lld KiB after\n", sent,
                static_cast<long long>(before), static_cast<long long>(after));
    EXPECT_LT(after - before, 16 * 1024) << "peak KiB before " << before << ", after " << after;
    close(fd);
    EXPECT_TRUE(Get("after")) << "the seeder still serves";
}

// A peer that asks for 500 blocks (far below the request cap) and never reads holds back
// nobody: a peer that reads slowly but steadily is served while it holds them (before, it
// got nothing until the stall cut the other), to its last block, and never closed; an
// honest get from the same seeder ends byte-exact; the peer that never reads is closed
// once its queue has not moved for the stall time (10 s).
TEST_F(HostileWire, PeerThatNeverReadsFreezesNoUploadAndIsClosed) {
    // 32 pieces of 16 blocks: 500 distinct blocks fit.
    Make(8 * kMiB, 18);
    Seed();
    std::string failure;
    const int silent = OpenUnchoked(2, 2, &failure);
    ASSERT_GE(silent, 0) << failure;
    const int slow = OpenUnchoked(3, 3, &failure);
    ASSERT_GE(slow, 0) << failure;
    const int32_t pieces = static_cast<int32_t>(m_data.size() >> 18);
    // Distinct blocks spread over the pieces: every one asks for a buffer of its own.
    auto requests = [&](int count) {
        std::string out(static_cast<size_t>(count) * qv::peerwire::kRangeLength, '\0');
        for (int k = 0; k < count; ++k) {
            qv::peerwire::WriteRange(out.data() + static_cast<size_t>(k) * qv::peerwire::kRangeLength,
                                     qv::peerwire::kRequest, k % pieces, (k / pieces) * 16384, 16384);
        }
        return out;
    };
    ASSERT_TRUE(SendAll(silent, requests(500).data(), requests(500).size()));
    // 4 MiB read at about 160 KiB/s: its queue holds bytes until its last blocks.
    ASSERT_TRUE(SendAll(slow, requests(256).data(), requests(256).size()));
    std::atomic<bool> stop{false};
    std::atomic<bool> slowClosed{false};
    std::atomic<int64_t> slowRead{0};
    // What the slow reader had read while the peer that never reads was still connected.
    std::atomic<int64_t> readWhileHeld{0};
    std::thread reader([&] {
        std::vector<char> buffer(16384);
        while (!stop.load()) {
            const bool held = ClosedByPeer({silent}) == 0;
            const ssize_t n = recv(slow, buffer.data(), buffer.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                slowClosed = true;
                return;
            }
            if (n > 0) slowRead += n;
            if (held) readWhileHeld.store(slowRead.load());
            // The peer's own pace, not a wait for an outcome.
            std::this_thread::sleep_for(100ms);
        }
    });

    EXPECT_TRUE(Get("honest")) << "beside a peer that never reads and holds 500 requests";
    EXPECT_TRUE(qvtest::waitFor([&] { return ClosedByPeer({silent}) == 1; }))
        << "the peer that never reads is still connected";
    std::printf("the slow reader read %lld bytes while the peer that never reads was connected\n",
                static_cast<long long>(readWhileHeld.load()));
    EXPECT_GT(readWhileHeld.load(), 0) << "the slow reader got nothing while the peer that never reads held its requests";
    // Every block it asked for, at its own pace.
    const int64_t all = 256 * static_cast<int64_t>(qv::peerwire::kPieceHeaderLength + 16384);
    EXPECT_TRUE(qvtest::waitFor([&] { return slowRead.load() >= all || slowClosed.load(); }))
        << "the slow reader is no longer served (" << slowRead.load() << " bytes read)";
    EXPECT_FALSE(slowClosed.load()) << "the slow reader was closed";
    stop = true;
    reader.join();
    close(silent);
    close(slow);
}

// A seeder out of descriptors with connections waiting: it tries again at its next tick
// instead of failing the same accept over and over.
TEST_F(HostileWire, ListenerOutOfDescriptorsDoesNotSpin) {
    if (!qvtest::haveProgram("prlimit")) GTEST_SKIP() << "prlimit (util-linux) missing";
    constexpr int kHeld = 150;
    Make(1 * kMiB, 16);
    Seed({"prlimit", "--nofile=96"});
    // Each connection says its handshake at once, from an address of its own, so it is
    // joined and keeps its descriptor; connecting stops where the listener takes no more.
    std::vector<int> held = ConnectEach(
        m_port, kHeld, 5s,
        [&](int i, int fd) {
            const std::string hello = Handshake(m_infoHash, static_cast<uint32_t>(i + 100));
            send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        },
        [](int i) { return 0x7f000201u + static_cast<uint32_t>(i); });
    // And one more waiting in the listen queue, whatever the queue's length.
    const int waiting = StartConnect(m_port);
    ASSERT_GE(waiting, 0);
    held.push_back(waiting);
    ASSERT_TRUE(qvtest::waitFor([&] { return OpenDescriptors(SeederPid()) >= 95; }))
        << OpenDescriptors(SeederPid()) << " descriptors open";
    const double cpuBefore = CpuSeconds(SeederPid());
    const auto wallBefore = std::chrono::steady_clock::now();
    // A few seconds of the seeder's life, measured, not waited on for an outcome.
    std::this_thread::sleep_for(3s);
    const double cpu = CpuSeconds(SeederPid()) - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    std::printf("%.2f s of CPU in %.2f s\n", cpu, wall);
    EXPECT_LT(cpu / wall, 0.05) << cpu << " s of CPU in " << wall << " s";
    EXPECT_GE(OpenDescriptors(SeederPid()), 95) << "still out of descriptors while measured";
    for (int fd : held) close(fd);
}

// Handshakes each socket as a peer of its own (peer id by index) and reads the answer;
// false when the seeder closed it instead. A refusal is a close, so a slow answer is
// waited for patiently: one counted as refused would be held by the seeder all the same.
bool JoinAs(int fd, const std::string& infoHash, uint32_t id) {
    const std::string hello = Handshake(infoHash, id);
    if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return false;
    pollfd p{fd, POLLIN, 0};
    char reply[68];
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatientWait;
    while (got < sizeof reply && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return got == sizeof reply && std::string(reply + 28, 20) == infoHash;
}

// count connections made one after the other, from 127.0.1.1 on (an address each), each
// handshaking as a peer of its own (id i) and then saying nothing: every open descriptor,
// and in *joined those the seeder answered.
std::vector<int> JoinFromManyAddresses(uint16_t port, const std::string& infoHash, int count,
                                       std::vector<int>* joined) {
    return ConnectEach(
        port, count, 10s,
        [&](int i, int fd) {
            if (JoinAs(fd, infoHash, static_cast<uint32_t>(i))) joined->push_back(fd);
        },
        [](int i) { return 0x7f000101u + static_cast<uint32_t>(i); });
}

// Handshakes from the loopback address from (host order) as peer id, on a new connection
// each time the seeder refuses one, until it answers or the time is up: the answered
// descriptor, or -1. *tries counts the handshakes sent.
int KeepTryingToJoin(uint16_t port, const std::string& infoHash, uint32_t from, uint32_t id,
                     std::chrono::milliseconds limit, int* tries) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = StartConnect(port, from);
        if (fd >= 0 && WaitConnected({fd}, 10s) == 1) {
            ++*tries;
            if (JoinAs(fd, infoHash, id)) return fd;
        }
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

// How many of the sockets the other side has not closed.
int OpenOf(const std::vector<int>& fds) { return static_cast<int>(fds.size()) - ClosedByPeer(fds); }

// A hundred handshaked connections from one address, each its own peer, one after the
// other: the seeder holds at most a few of them at once (maxConnectionsPerAddress),
// refuses one only while it holds that many, and serves an honest peer from another
// address meanwhile without closing the ones it holds. Whatever the timing: a joined one
// closed (on a loaded machine) may be followed by a later one, never by a ninth at once.
TEST_F(HostileWire, OneAddressHoldsOnlyAFewConnectionsAndAnHonestPeerIsServed) {
    constexpr int kHeld = 100;
    const int perAddress = qv::PeerNetworkLimits{}.maxConnectionsPerAddress;
    if (!RaiseNoFile(kHeld + 200)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Make(4 * kMiB, 18);
    Seed();
    std::vector<int> joined;
    std::vector<int> refused;
    int refusedWithRoom = 0;
    bool overCap = false;
    std::vector<int> held = ConnectEach(
        m_port, kHeld, 10s,
        [&](int i, int fd) {
            // What the seeder holds is at most what this side sees open (a close may still
            // be on its way here).
            const int before = OpenOf(joined);
            if (!JoinAs(fd, m_infoHash, static_cast<uint32_t>(i))) {
                refused.push_back(fd);
                refusedWithRoom += before < perAddress ? 1 : 0;
                return;
            }
            joined.push_back(fd);
            // Once the closes the seeder made have arrived.
            overCap = overCap || !qvtest::waitFor([&] { return OpenOf(joined) <= perAddress; });
        },
        [](int) { return 0x7f000002u; });
    std::printf("%zu joined, %zu refused\n", joined.size(), refused.size());
    EXPECT_FALSE(overCap) << "more than " << perAddress << " joined from one address at once";
    ASSERT_EQ(static_cast<int>(held.size()), kHeld);
    EXPECT_EQ(refusedWithRoom, 0) << "handshakes refused while fewer than " << perAddress << " were held";
    EXPECT_TRUE(qvtest::waitFor([&] { return ClosedByPeer(refused) == static_cast<int>(refused.size()); }))
        << ClosedByPeer(refused) << " of " << refused.size() << " refused closed";
    const int kept = OpenOf(joined);
    EXPECT_EQ(kept, perAddress);
    EXPECT_TRUE(Get("honest")) << "while " << kept << " connections from 127.0.0.2 are held";
    EXPECT_EQ(OpenOf(joined), kept) << "the joined ones are kept";
    for (int fd : held) close(fd);
}

// Idle handshaked connections from many addresses fill the torrent: a newcomer takes the
// place of one past its first round trips that moved nothing, so an honest peer is served.
TEST_F(HostileWire, IdlePeersFromManyAddressesMakeRoomForAnHonestPeer) {
    const qv::PeerNetworkLimits limits;
    const int kIdle = limits.maxConnectionsPerTorrent + 20;
    if (!RaiseNoFile(static_cast<rlim_t>(kIdle) + 200)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Make(4 * kMiB, 18);
    Seed();
    std::vector<int> joined;
    // On a slow machine the first may already be idle long enough to give way to the last.
    std::vector<int> idle = JoinFromManyAddresses(m_port, m_infoHash, kIdle, &joined);
    ASSERT_EQ(static_cast<int>(idle.size()), kIdle);
    const int max = limits.maxConnectionsPerTorrent;
    ASSERT_GE(static_cast<int>(joined.size()), max) << "the torrent is full";
    EXPECT_TRUE(qvtest::waitFor([&] { return kIdle - ClosedByPeer(idle) <= max; }))
        << kIdle - ClosedByPeer(idle) << " held";
    EXPECT_TRUE(Get("honest")) << "while the torrent is full of idle peers";
    // Each joined one beyond the cap gave way to a later one, and one more to the get.
    EXPECT_TRUE(qvtest::waitFor([&] { return ClosedByPeer(joined) >= static_cast<int>(joined.size()) - max + 1; }))
        << ClosedByPeer(joined) << " of " << joined.size() << " joined replaced";
    std::printf("%zu joined, %d replaced\n", joined.size(), ClosedByPeer(joined));
    for (int fd : idle) close(fd);
}

// When the torrent is full a newcomer takes the place of a peer that moved nothing lately,
// never of one that is being served: here one peer reads its blocks (the seeder capped at
// 64 KiB/s, so it reads all along, far more than its share of what this seeder gives) and
// 99 ask for nothing; the one that reads joined first, and asking alone would keep nobody.
TEST_F(HostileWire, PeerBeingServedIsKeptWhenTheTorrentTurnsOver) {
    const qv::PeerNetworkLimits limits;
    const int max = limits.maxConnectionsPerTorrent;
    if (!RaiseNoFile(static_cast<rlim_t>(max) + 200)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Make(4 * kMiB, 18);
    Seed({}, {}, {"--upload-limit", "65536"});
    std::string failure;
    const int reading = OpenUnchoked(2, 100000, &failure);
    ASSERT_GE(reading, 0) << failure;
    // 4 MiB: a minute at the cap, longer than the test.
    std::string requests;
    for (int32_t index = 0; index < 16; ++index) {
        for (int32_t begin = 0; begin < 256 * 1024; begin += 16384) {
            std::string one(qv::peerwire::kRangeLength, '\0');
            qv::peerwire::WriteRange(one.data(), qv::peerwire::kRequest, index, begin, 16384);
            requests += one;
        }
    }
    ASSERT_TRUE(SendAll(reading, requests.data(), requests.size()));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> read{0};
    std::thread reader([&] {
        char buffer[65536];
        while (!stop.load()) {
            pollfd p{reading, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(reading, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            read.fetch_add(n);
        }
    });
    // Served before the crowd comes: one block alone is less than a share, whoever reads it.
    ASSERT_TRUE(qvtest::waitFor([&] { return read.load() >= 4 * 16384; })) << read.load() << " bytes read";
    std::vector<int> idle;
    std::vector<int> open = JoinFromManyAddresses(m_port, m_infoHash, max - 1, &idle);
    EXPECT_EQ(static_cast<int>(idle.size()), max - 1) << "the torrent is full";
    int tries = 0;
    const int newcomer = KeepTryingToJoin(m_port, m_infoHash, 0x7f000003u, 100001,
                                          std::chrono::milliseconds(limits.rateWindowMs) + 20s, &tries);
    EXPECT_GE(newcomer, 0) << "no room after " << tries << " handshakes";
    EXPECT_TRUE(qvtest::waitFor([&] { return ClosedByPeer(idle) == 1; }))
        << ClosedByPeer(idle) << " of the peers that asked for nothing closed";
    stop.store(true);
    reader.join();
    EXPECT_GT(read.load(), 0);
    EXPECT_EQ(ClosedByPeer({reading}), 0) << "the peer being served is kept";
    if (newcomer >= 0) close(newcomer);
    close(reading);
    for (int fd : open) close(fd);
}

// A peer that stopped reading and is turned over to make room is closed for good: the
// seeder resets it, so neither its socket nor what its send queue held stays. 99 peers
// that read (tests/support/crowd_peers.py, busy) fill the torrent beside one that asks
// for 160 blocks with a receive buffer of 2 KiB, half a rate window after it joined, and
// never reads again; the next such peer knocks until it takes its place (once it is the
// judged peer that moved the least per second, before its send queue has stood still for
// sendStallMs), and so on, three times over. Seen from the seeder's side (/proc/net/tcp): every turned-over
// one is gone, and the seeder holds the connections and the bytes for the crowd that it
// held with one such peer in. Before, each stayed established with 2 MiB in its send
// queue, in the seeder's unsent budget and connection cap, for good.
TEST_F(HostileWire, TurnedOverPeersThatStoppedReadingAreClosedForGood) {
    const qv::PeerNetworkLimits limits;
    constexpr int kRounds = 3;
    constexpr int kAsked = 160;
    const int readers = limits.maxConnectionsPerTorrent - 1;
    if (!RaiseNoFile(static_cast<rlim_t>(readers) + 200)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Make(16 * kMiB, 18);
    Seed();
    Child crowd({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/support/crowd_peers.py", m_torrent,
                 "127.0.0.1:" + std::to_string(m_port), "busy", std::to_string(readers), "13"});
    const std::string joined = crowd.ReadLine();
    int in = 0;
    int refused = 0;
    ASSERT_EQ(std::sscanf(joined.c_str(), "joined %d refused %d", &in, &refused), 2) << joined;
    ASSERT_EQ(in, readers) << joined;

    // The non-readers come from 127.0.0.40 on, one address each.
    constexpr uint32_t kFirstSource = 40;
    auto fromNonReaders = [](const qvtest::TcpRow& row) {
        return row.remoteAddress >= 0x7f000000u + kFirstSource && row.remoteAddress <= 0x7f000000u + kFirstSource + kRounds;
    };
    auto localPort = [](int fd) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    };
    std::string failure;
    int current = OpenUnchoked(kFirstSource, 200000, &failure, 2048);
    ASSERT_GE(current, 0) << failure;
    auto joinedAt = std::chrono::steady_clock::now();
    // What the seeder holds with one such peer in, before it asks.
    int held = 0;
    for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(m_port)) held += row.state == qvtest::kTcpEstablished;
    std::vector<int> open{current};
    std::vector<uint16_t> turnedOver;
    for (int round = 0; round < kRounds; ++round) {
        // Its own pace: it asks once it has been in for half the turnover time.
        std::this_thread::sleep_until(joinedAt + std::chrono::milliseconds(limits.rateWindowMs / 2));
        std::string requests;
        for (int k = 0; k < kAsked; ++k) {
            std::string one(qv::peerwire::kRangeLength, '\0');
            qv::peerwire::WriteRange(one.data(), qv::peerwire::kRequest, k / 16, (k % 16) * 16384, 16384);
            requests += one;
        }
        ASSERT_TRUE(SendAll(current, requests.data(), requests.size()));
        const uint16_t port = localPort(current);
        ASSERT_TRUE(qvtest::waitFor([&] {
            for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(m_port)) {
                if (row.remotePort == port && row.sendQueue > 0) return true;
            }
            return false;
        })) << "nothing was sent to the peer that stopped reading";
        // The next one knocks until it is in.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.rateWindowMs) + 60s;
        int next = -1;
        int tries = 0;
        while (next < 0 && std::chrono::steady_clock::now() < deadline) {
            ++tries;
            next = OpenUnchoked(static_cast<uint8_t>(kFirstSource + 1 + round), 200001 + round, &failure, 2048);
            if (next < 0) std::this_thread::sleep_for(100ms);
        }
        ASSERT_GE(next, 0) << "round " << round << ": no room after " << tries << " handshakes (" << failure << ")";
        joinedAt = std::chrono::steady_clock::now();
        turnedOver.push_back(port);
        current = next;
        open.push_back(current);
    }

    // The seeder's side of each turned-over one, as "state/bytes queued" ("" once gone).
    auto left = [&] {
        std::string out;
        for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(m_port)) {
            if (std::find(turnedOver.begin(), turnedOver.end(), row.remotePort) != turnedOver.end() &&
                fromNonReaders(row)) {
                out += " " + std::to_string(row.state) + "/" + std::to_string(row.sendQueue);
            }
        }
        return out;
    };
    EXPECT_TRUE(qvtest::waitFor([&] { return left().empty(); }))
        << "turned-over peers still on the seeder's side (state/bytes queued):" << left();
    int established = 0;
    int64_t queued = 0;
    for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(m_port)) {
        established += row.state == qvtest::kTcpEstablished;
        if (fromNonReaders(row)) queued += row.sendQueue;
    }
    std::printf("%d connections on the seeder's side (%d with one non-reader in), %lld bytes queued to the "
                "non-readers\n",
                established, held, static_cast<long long>(queued));
    EXPECT_LE(established, held) << "connections the seeder holds";
    // The one in now asked for nothing: at most a message or two on their way.
    EXPECT_LT(queued, qv::peerwire::kPieceHeaderLength + 16384) << "bytes queued to the non-readers";
    for (int fd : open) close(fd);
}

// Rounds of peers from one address that ask for blocks, keep the seeder's bytes from being
// taken and are then closed for their fault (a table of faults, a round each), of two
// kinds: peers with a receive buffer of 4 KiB that read nothing, so what the seeder sends
// waits unsent behind their window; and peers that read 2 MiB, then drop the seeder's data
// segments at their own socket and ask for 16 blocks more, so those are sent and never
// acknowledged. Whatever of it was still held, in the seeder's queue or the system's, sent
// or not, goes with them. From the seeder's side in /proc/net/tcp, where a connection the
// seeder closed stays listed for as long as the system keeps it, the address never holds
// bytes on more connections than its places, and 10 s after the seeder closed the last
// on none. Before, each close of a non-reader left the system's queue (about 1 MB) for as
// long as the peer acknowledged the window probes; and each close of a peer that stopped
// acknowledging left its 16 blocks (262,353 bytes) in FIN-WAIT-1 for about 100 s.
TEST_F(HostileWire, PeersClosedForTheirFaultLeaveNothingQueuedPastTheirPlaces) {
    const qv::PeerNetworkLimits limits;
    const size_t places = static_cast<size_t>(limits.maxConnectionsPerAddress);
    constexpr int kPieceLog2 = 18;
    constexpr int32_t kBlock = 16384;
    constexpr int kBlocksPerPiece = (1 << kPieceLog2) / kBlock;
    Make(16 * kMiB, kPieceLog2);
    Seed();
    auto message = [](uint8_t id, const std::string& payload) {
        std::string out(4, '\0');
        qv::peerwire::PutU32(out.data(), static_cast<uint32_t>(1 + payload.size()));
        return out + static_cast<char>(id) + payload;
    };
    auto range = [&](uint8_t id, int32_t index, int32_t begin, int32_t length) {
        std::string one(qv::peerwire::kRangeLength, '\0');
        qv::peerwire::WriteRange(one.data(), id, index, begin, length);
        return one;
    };
    // Requests for the blocks from..from+count, in order.
    auto requests = [&](int from, int count) {
        std::string out;
        for (int k = from; k < from + count; ++k) {
            out += range(qv::peerwire::kRequest, k / kBlocksPerPiece, (k % kBlocksPerPiece) * kBlock, kBlock);
        }
        return out;
    };
    std::string haveBeyond(qv::peerwire::kHaveLength, '\0');
    qv::peerwire::WriteHave(haveBeyond.data(), 0x7fffffff);
    struct Fault {
        const char* name;
        std::string bytes;
    };
    const Fault kFaults[] = {
        {"a have past the last piece", haveBeyond},
        {"an unknown id", message(20, "")},
        {"a have of the wrong length", message(qv::peerwire::kHave, std::string(5, '\0'))},
        {"a request past its piece's end", range(qv::peerwire::kRequest, 0, (1 << kPieceLog2) - 8192, 16384)},
    };
    struct Kind {
        const char* name;
        uint8_t source;     // 127.0.0.source
        int receiveBuffer;  // as OpenUnchoked's
        int readFirst;      // blocks read before it keeps the seeder's bytes
        bool dropsData;     // then drops the seeder's data segments
        int asked;          // blocks asked for then
        int64_t sent;       // bytes the system's queue holds for it before its fault, at least
    };
    const Kind kKinds[] = {
        {"reads nothing", 3, 4096, 0, false, 160, 1},
        {"stops acknowledging", 4, 0, 128, true, 16, 16 * (qv::peerwire::kPieceHeaderLength + kBlock)},
    };

    // The seeder's connections from the address whose send queue holds more than a
    // closing connection's end of stream, and their bytes; and those still open.
    auto holding = [&](uint8_t source, int64_t* bytes) {
        size_t n = 0;
        *bytes = 0;
        for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(m_port)) {
            if (row.remoteAddress == 0x7f000000u + source && row.state != qvtest::kTcpListen && row.sendQueue > 1) {
                ++n;
                *bytes += row.sendQueue;
            }
        }
        return n;
    };
    auto established = [&](uint8_t source) {
        size_t n = 0;
        for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(m_port)) {
            n += row.remoteAddress == 0x7f000000u + source && row.state == qvtest::kTcpEstablished;
        }
        return n;
    };
    auto localPort = [](int fd) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
        return ntohs(local.sin_port);
    };
    // Asks for count blocks from the first on and reads them.
    auto reads = [&](int fd, int count) {
        for (int from = 0; from < count; from += 16) {
            if (!SendAll(fd, requests(from, std::min(16, count - from)))) return false;
            for (int got = 0; got < std::min(16, count - from);) {
                char header[4];
                std::string body;
                if (!ReadExact(fd, header, sizeof header)) return false;
                body.resize(qv::peerwire::GetU32(header));
                if (!body.empty() && !ReadExact(fd, body.data(), body.size())) return false;
                got += !body.empty() && body[0] == static_cast<char>(qv::peerwire::kPiece);
            }
        }
        return true;
    };
    std::vector<int> open;
    uint32_t id = 300000;
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        int64_t mostHeld = 0;
        int round = 0;
        for (const Fault& fault : kFaults) {
            SCOPED_TRACE(fault.name);
            // The last round's places come back as its connections end: until then a
            // handshake may be refused.
            std::vector<int> in;
            std::string failure;
            const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatientWait;
            while (in.size() < places && std::chrono::steady_clock::now() < deadline) {
                const int fd = OpenUnchoked(kind.source, id++, &failure, kind.receiveBuffer);
                if (fd >= 0) {
                    in.push_back(fd);
                } else {
                    std::this_thread::sleep_for(50ms);
                }
            }
            open.insert(open.end(), in.begin(), in.end());
            ASSERT_EQ(in.size(), places) << "round " << round << ": " << failure;
            for (int fd : in) {
                ASSERT_TRUE(reads(fd, kind.readFirst)) << std::strerror(errno);
                if (kind.dropsData) {
                    ASSERT_TRUE(qvtest::DropIncomingData(fd)) << std::strerror(errno);
                }
                ASSERT_TRUE(SendAll(fd, requests(kind.readFirst, kind.asked)));
            }
            std::set<uint16_t> ports;
            for (int fd : in) ports.insert(localPort(fd));
            ASSERT_TRUE(qvtest::waitFor([&] {
                size_t sent = 0;
                for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(m_port)) {
                    sent += ports.count(row.remotePort) != 0 && row.sendQueue >= kind.sent;
                }
                return sent == places;
            })) << "round " << round << ": not every peer was sent what it does not take";
            int64_t bytes = 0;
            EXPECT_LE(holding(kind.source, &bytes), places) << "round " << round << ": " << bytes << " bytes held";
            mostHeld = std::max(mostHeld, bytes);
            for (int fd : in) SendAll(fd, fault.bytes.data(), fault.bytes.size());
            ++round;
        }
        // Each is closed for its fault; 10 s on, the system holds nothing for any.
        ASSERT_TRUE(qvtest::waitFor([&] { return established(kind.source) == 0; }))
            << established(kind.source) << " connections not closed for their fault";
        int64_t closing = 0;
        const size_t closed = holding(kind.source, &closing);
        int64_t bytes = 0;
        EXPECT_TRUE(qvtest::waitFor([&] { return holding(kind.source, &bytes) == 0; }, 10s))
            << holding(kind.source, &bytes) << " connections closed for their fault still hold " << bytes
            << " bytes 10 s on";
        std::printf("%s, %d rounds of %zu: at most %lld bytes queued to the address in a round; once all were "
                    "closed %zu connections held %lld bytes, 10 s on %zu held %lld\n",
                    kind.name, round, places, static_cast<long long>(mostHeld), closed,
                    static_cast<long long>(closing), holding(kind.source, &bytes), static_cast<long long>(bytes));
    }
    for (int fd : open) close(fd);
}

// A handshake that is refused (here a peer id already joined, sent from another address
// again and again) makes no room first: otherwise, whenever the torrent was full, one
// such handshake closed an idle peer for nothing.
TEST_F(HostileWire, RefusedHandshakesCloseNoIdlePeer) {
    const qv::PeerNetworkLimits limits;
    const int max = limits.maxConnectionsPerTorrent;
    if (!RaiseNoFile(static_cast<rlim_t>(max) + 200)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Make(4 * kMiB, 18);
    Seed();
    std::vector<int> idle;
    std::vector<int> open = JoinFromManyAddresses(m_port, m_infoHash, max, &idle);
    ASSERT_EQ(static_cast<int>(idle.size()), max) << "the torrent is full";
    // The newest peer's id, until every peer has been idle for a few seconds.
    int tries = 0;
    const int duplicate = KeepTryingToJoin(m_port, m_infoHash, 0x7f000003u, static_cast<uint32_t>(max - 1),
                                           std::chrono::milliseconds(limits.rateWindowMs) + 3s, &tries);
    EXPECT_EQ(duplicate, -1) << "a joined peer's id was taken again";
    EXPECT_GT(tries, 0);
    EXPECT_EQ(ClosedByPeer(idle), 0) << "idle peers closed by " << tries << " refused handshakes";
    // They were idle all along: an honest newcomer takes the place of one.
    int honestTries = 0;
    const int newcomer = KeepTryingToJoin(m_port, m_infoHash, 0x7f000004u, 100000, qvtest::kPatientWait, &honestTries);
    EXPECT_GE(newcomer, 0) << "no room after " << honestTries << " handshakes";
    EXPECT_TRUE(qvtest::waitFor([&] { return ClosedByPeer(idle) == 1; })) << ClosedByPeer(idle) << " closed";
    if (duplicate >= 0) close(duplicate);
    if (newcomer >= 0) close(newcomer);
    for (int fd : open) close(fd);
}

// Reads one message (length prefix first) within the deadline; false at the end of the
// stream or when none came.
bool ReadMessage(int fd, std::string& body, std::chrono::steady_clock::time_point deadline) {
    auto readExact = [&](char* out, size_t size) {
        size_t got = 0;
        while (got < size) {
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, out + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    char header[4];
    if (!readExact(header, 4)) return false;
    body.assign(qv::peerwire::GetU32(header), '\0');
    return body.empty() || readExact(body.data(), body.size());
}

// A peer that asks for more than the seeder queues (UploadQueue::kMaxQueuedPerPeer) as a
// real client at speed does: the requests past the cap are dropped, the connection stays,
// and once its queued ones are served the seeder chokes and unchokes it, so it asks again
// for the rest and gets every block.
TEST_F(HostileWire, RequestsPastTheCapAreDroppedAndAskedAgainAfterAChoke) {
    constexpr int kRequests = 4000;  // twice the cap
    constexpr int32_t kLength = 1024;
    Make(4 * kMiB, 18);
    // A slow seeder, so the queue fills while the requests arrive.
    Seed({}, {}, {"--upload-limit", "1M"});
    const int fd = StartConnect(m_port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(WaitConnected({fd}, 10s), 1);
    ASSERT_TRUE(JoinAs(fd, m_infoHash, 1));
    std::string interested(5, '\0');
    qv::peerwire::WriteState(interested.data(), qv::peerwire::kInterested);
    ASSERT_EQ(send(fd, interested.data(), interested.size(), MSG_NOSIGNAL), 5);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string body;
    for (bool unchoked = false; !unchoked;) {
        ASSERT_TRUE(ReadMessage(fd, body, deadline));
        unchoked = body.size() == 1 && body[0] == static_cast<char>(qv::peerwire::kUnchoke);
    }
    const int32_t pieces = static_cast<int32_t>(m_data.size() >> 18);
    // Distinct blocks: request j is (j % pieces, (j / pieces) * 16, kLength).
    std::set<int> missing;
    for (int j = 0; j < kRequests; ++j) missing.insert(j);
    auto send_requests = [&] {
        std::string batch;
        for (int j : missing) {
            std::string one(qv::peerwire::kRangeLength, '\0');
            qv::peerwire::WriteRange(one.data(), qv::peerwire::kRequest, j % pieces, (j / pieces) * 16, kLength);
            batch += one;
        }
        return SendAll(fd, batch.data(), batch.size());
    };
    int rounds = 0;
    int firstRound = -1;
    while (!missing.empty() && rounds < 10) {
        ++rounds;
        ASSERT_TRUE(send_requests()) << "round " << rounds;
        // Blocks until every one asked has come, or the seeder chokes and unchokes.
        bool choked = false;
        bool again = false;
        while (!missing.empty() && !again) {
            ASSERT_TRUE(ReadMessage(fd, body, deadline)) << missing.size() << " blocks missing, round " << rounds;
            if (body.size() == 1 && body[0] == static_cast<char>(qv::peerwire::kChoke)) choked = true;
            if (body.size() == 1 && body[0] == static_cast<char>(qv::peerwire::kUnchoke) && choked) again = true;
            if (body.size() == 9 + kLength && body[0] == static_cast<char>(qv::peerwire::kPiece)) {
                const int32_t index = static_cast<int32_t>(qv::peerwire::GetU32(body.data() + 1));
                const int32_t begin = static_cast<int32_t>(qv::peerwire::GetU32(body.data() + 5));
                ASSERT_EQ(body.substr(9), m_data.substr((static_cast<size_t>(index) << 18) + begin, kLength));
                missing.erase(index + (begin / 16) * pieces);
            }
        }
        if (firstRound < 0) firstRound = kRequests - static_cast<int>(missing.size());
    }
    std::printf("%d of %d blocks in the first round, all after %d rounds\n", firstRound, kRequests, rounds);
    EXPECT_TRUE(missing.empty()) << missing.size() << " blocks never came";
    EXPECT_LT(firstRound, kRequests) << "some requests were dropped";
    EXPECT_GE(firstRound, qv::UploadQueue::kMaxQueuedPerPeer) << "the queued ones were served";
    EXPECT_GT(rounds, 1);
    EXPECT_EQ(ClosedByPeer({fd}), 0) << "the connection is kept";
    close(fd);
}

// A complete copy whose zero runs are holes (cp --sparse=always) is complete: verify
// says so, and it seeds every byte.
TEST_F(HostileWire, SparseCompleteCopyVerifiesAndSeeds) {
    Make(4 * kMiB, 16, true);
    const fs::path sparse = m_dir.path() / "sparse";
    fs::create_directories(sparse);
    auto copied = qvtest::runCommand({"cp", "--sparse=always", m_content.string(), (sparse / "data.bin").string()});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    struct stat st {};
    ASSERT_EQ(stat((sparse / "data.bin").c_str(), &st), 0);
    if (static_cast<uint64_t>(st.st_blocks) * 512 >= m_data.size()) GTEST_SKIP() << "no holes on this file system";
    ASSERT_EQ(qvtest::readFile(sparse / "data.bin"), m_data);

    auto verified = qvtest::runCommand({qvtest::binPath("qvp2p").string(), "verify", m_torrent, sparse.string()});
    ASSERT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(verified.out, "pieces present: 64 of 64\nmissing: none\nbytes left: 0\n");

    Seed({}, sparse);
    EXPECT_TRUE(Get("from-sparse"));
}

// ---- crowds: many peers that hold a seeder's buffers, room or send queues ----

// The bytes the system's send queues hold on connections from port to the loopback
// addresses 127.0.0.2 - 127.0.0.14 (the crowd's), from /proc/net/tcp.
int64_t CrowdSendQueueBytes(uint16_t port) {
    int64_t sum = 0;
    for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(port)) {
        if (row.remoteAddress >= 0x7f000002u && row.remoteAddress <= 0x7f00000eu) sum += row.sendQueue;
    }
    return sum;
}

// A crowd played by tests/support/crowd_peers.py beside an honest `qvp2p get`.
struct CrowdCase {
    const char* name;
    int64_t mib;
    int pieceLog2;
    const char* how;  // crowd_peers.py's HOW, COUNT, ADDRESSES and ARG
    int count;
    int addresses;
    const char* arg;
    bool atGet = false;  // the crowd fills the downloader's torrent, not the seeder's
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

const CrowdCase kCrowds[] = {
    // Eight peers that ask 1,920 blocks each over 16 pieces of 4 MiB (120 from each, each
    // peer its own pieces) and read 4 KiB/s: before, their unread pieces held the whole
    // 64 MiB buffer budget and the get stood still for minutes.
    {"SlowDeepReaders", 80, 22, "slow-reader", 8, 8, "4096,16,1920"},
    // 100 connections from 13 addresses that fill the torrent and ask one block every
    // 5 - 9 s: before, none was idle, so the get never got in. (More than fit would turn
    // over the first of them, those that moved the least, each address then waiting.)
    {"BusyPeers", 16, 18, "busy", 100, 13, ""},
    // 100 connections from 13 addresses that ask 1,999 blocks each and never read: before,
    // the system's send queue of each took megabytes, and the upload allowance with them.
    {"NonReaders", 32, 18, "non-reader", 100, 13, "1999"},
    // 99 connections from 13 addresses that fill a downloader's torrent of 64 pieces before its seeder
    // comes, announce every piece and never send a block: before, each held a whole
    // pipeline and its pieces until the time-out, round after round, and at the end they
    // took the last requests from each other until their idle connections were closed
    // (200 s).
    {"AnnouncersAtTheGet", 64, 20, "announcer", 99, 13, "", true},
};

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp, so that looking opens
// no connection).
bool ListensOn(uint16_t port) {
    for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(port)) {
        if (row.state == qvtest::kTcpListen) return true;
    }
    return false;
}

class CrowdWire : public HostileWire, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdWire, HonestGetEndsExactBesideTheCrowd) {
    const CrowdCase& c = GetParam();
    const qv::PeerNetworkLimits limits;
    if (!RaiseNoFile(static_cast<rlim_t>(c.count) + 200)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Make(static_cast<size_t>(c.mib * kMiB), c.pieceLog2);
    const fs::path out = m_dir.path() / "honest";
    // The get, for a crowd at the downloader: it listens first, and asks for a seeder that
    // comes once the crowd is in.
    std::unique_ptr<Child> getting;
    const uint16_t seedPort = qvtest::freeLoopbackPort();
    uint16_t getPort = seedPort;
    if (c.atGet) {
        while (getPort == seedPort) getPort = qvtest::freeLoopbackPort();
        getting = std::make_unique<Child>(std::vector<std::string>{
            "timeout", "240", qvtest::binPath("qvp2p").string(), "get", m_torrent, out.string(), "--port",
            std::to_string(getPort), "--peer", "127.0.0.1:" + std::to_string(seedPort)});
        ASSERT_TRUE(qvtest::waitFor([&] { return ListensOn(getPort); })) << "the get never listened";
    } else {
        Seed({}, {}, {}, seedPort);
    }
    Child crowd({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/support/crowd_peers.py", m_torrent,
                 "127.0.0.1:" + std::to_string(getPort), c.how, std::to_string(c.count), std::to_string(c.addresses),
                 c.arg});
    const std::string joined = crowd.ReadLine();
    int in = 0;
    int refused = 0;
    ASSERT_EQ(std::sscanf(joined.c_str(), "joined %d refused %d", &in, &refused), 2) << joined;
    // The crowd fills the torrent (on a slow machine one of the last may come in by
    // turnover, so more may have joined in turn; at once, never more than the cap).
    ASSERT_GE(in, std::min(c.count, limits.maxConnectionsPerTorrent)) << joined;
    if (c.atGet) {
        const auto started = std::chrono::steady_clock::now();
        Seed({}, {}, {}, seedPort);
        // Bounded as the other rows, so that a stalled get ends on a loaded machine too;
        // alone it takes seconds.
        const int status = getting->Wait(std::chrono::seconds(260));
        std::printf("[ %s ] honest get %.1f s after its seeder came\n", c.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(qvtest::readFile(out / "data.bin"), m_data);
        return;
    }
    // The crowd's send queues, watched while the get runs.
    std::atomic<bool> done{false};
    std::atomic<int64_t> most{0};
    std::thread watch([&] {
        while (!done.load()) {
            most.store(std::max(most.load(), CrowdSendQueueBytes(m_port)));
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    // Bounded so that a stalled get ends: alone it takes seconds, beside these crowds
    // before it stood still for minutes or never got in.
    auto got = qvtest::runCommand({"timeout", "240", qvtest::binPath("qvp2p").string(), "get", m_torrent,
                                   out.string(), "--peer", "127.0.0.1:" + std::to_string(m_port)});
    done.store(true);
    watch.join();
    std::printf("[ %s ] honest get %.1f s, crowd's send queues at most %.1f MiB\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                static_cast<double>(most.load()) / kMiB);
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    EXPECT_EQ(qvtest::readFile(out / "data.bin"), m_data);
    // What the crowd holds unsent is one budget for all, however many they are and however
    // late the seeder's ticks come: the budget, one message each, and the two seconds of
    // its reading a connection may hold whatever the others hold (at most twice its
    // receive buffer, 16 KiB that the system doubles, and 4 KiB a second). Before, megabytes
    // each (75 MiB for NonReaders); and while what was written since the last tick counted
    // nowhere, 61.7 MiB on two cores beside a sanitizer build.
    const int64_t reading = 2 * (32 * 1024 + 4 * 1024);
    EXPECT_LE(most.load(), limits.maxUnsentBytesInAll + c.count * (16 * 1024 + 13 + reading));
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdWire, ::testing::ValuesIn(kCrowds),
                         [](const ::testing::TestParamInfo<CrowdCase>& info) { return std::string(info.param.name); });

// ---- floods and knocks: peers that come faster than an honest one can ----

std::string KnockingPeers() { return std::string(QV_SOURCE_DIR) + "/tests/support/knocking_peers.py"; }

// Seconds since start.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Where a flood or a knocker comes from: count loopback addresses from first on, step
// apart (1 unless given; 256: each its own /24).
struct KnockSource {
    const char* first;
    int count;
    int step = 1;
};

// Attacks from the wire beside an honest client, each against a client near (0 ms) and
// far (150 ms each way, through a delaying proxy: a far client's first block takes a few of
// its round trips, which the attack must not cut short), `qvp2p get` or python3-libtorrent
// (which waits a minute after a refusal). What holds whatever the timing: the client ends
// byte-exact within a deadline far past its time alone (at least kDeadlineSeconds), where a
// client kept out never would. 4 MiB.
//   flood  connections at a rate, each one byte of a handshake and then nothing; the client
//          starts once the places before the handshake are full;
//   knock  a whole handshake at an interval, the admitted one left idle (or one block
//          asked, or two in three say interested), at a torrent kept full by 99 peers that
//          read their share (4 blocks every 2 s each, tests/support/crowd_peers.py);
//   churn  130 slots, each connection from an address never seen before, that keep 8 (or
//          32) blocks asked and read 32 KiB a second of what comes, coming back 0.2 s after
//          any close, filling the torrent themselves.
// Before (each from its round): a new connection closed the oldest before the handshake,
// so a flood from one address or many left the client nothing in 60 s; with 32 places, a
// flood whose sources each came as rarely as the client did too; past the room's rate
// (5,000 a second) the newcomer was closed, and one attempt in five got a place. A young
// idle (or one-block) knocker's newcomer kept its place 10 s and the client was refused
// meanwhile, an idle one beside the client made their /24 wait, and one from a /24 of its
// own each knock turned a far client over in its first round trips (its address then
// waiting a minute). Peers reading a little above the fair share kept every newcomer out
// (the least useful was the one with the fewest bytes, always the youngest, and safe ten
// seconds). Churning readers whose kernels buffered their first burst, their requests
// served first come first served, turned over every honest newcomer before its first
// round trips ended, and its address then waited a minute.
enum class Attack { kFlood, kKnock, kChurn };

struct AttackCase {
    const char* name;
    Attack attack;
    KnockSource source;
    int rate = 0;            // flood: connections a second; knock: ms between knocks
    const char* how = "";    // knock: "block" or "interested"; churn: blocks held ("8", "32")
    int readyLines = 1;      // the attacker's lines to wait for before the client starts
    bool libtorrent = false;  // the honest client: python3-libtorrent, else ours
    int delayMs = 0;          // each direction between the honest client and the seeder
};

std::string AttackCaseName(const AttackCase& c) {
    return std::string(c.name) + (c.libtorrent ? "Libtorrent" : "Qvp2p") + (c.delayMs > 0 ? "Far" : "");
}

void PrintTo(const AttackCase& c, std::ostream* os) { *os << AttackCaseName(c); }

// Far past any honest client's time on a loaded machine, well short of a refused one's.
constexpr double kDeadlineSeconds = 45;

constexpr Attack kFlood = Attack::kFlood;
constexpr Attack kKnock = Attack::kKnock;
constexpr Attack kChurn = Attack::kChurn;
// Where the attackers come from. The floods beside a client 50 ms away: the honest peer's
// neighbour (one address holds only a few), one host's 250 addresses, 250 of the honest
// peer's own /24 (each comes far more often than it does), 16,384 addresses over 64 /24s
// (each /24 far more often than the honest peer's), 16,384 each in a /24 of its own (each
// as rare as the honest peer). The knockers: fresh addresses of one /24, one address, the
// client's /24 (one address, or three in turn), a /24 of its own each knock. The churn's
// 130 slots, each connection from the next of 60,000 addresses.
const KnockSource kTheHonestPeersNeighbour{"127.0.0.99", 1};
const KnockSource kOneHostsAddresses{"127.0.5.1", 250};
const KnockSource kTheHonestPeersNeighbourhood{"127.0.0.2", 250};
const KnockSource kManyNeighbourhoods{"127.16.0.1", 16384};
const KnockSource kNeighbourhoodsOfTheirOwn{"127.16.0.1", 16384, 256};
const KnockSource kFreshAddresses{"127.0.9.1", 250};
const KnockSource kOneAddress{"127.0.9.9", 1};
const KnockSource kBesideTheHonestClient{"127.0.0.200", 1};
const KnockSource kThreeBesideTheHonestClient{"127.0.0.200", 3};
const KnockSource kChurnSlots{"127.96.0.1", 130};

const AttackCase kAttacks[] = {
    // The earlier rounds'.
    {"FromOneAddress", kFlood, kTheHonestPeersNeighbour, 800, "", 1, false, 50},
    {"FromManyAddresses", kFlood, kOneHostsAddresses, 800, "", 1, false, 50},
    {"FromTheHonestPeersNeighbourhood", kFlood, kTheHonestPeersNeighbourhood, 800, "", 1, false, 50},
    {"FromManyNeighbourhoods", kFlood, kManyNeighbourhoods, 800, "", 1, false, 50},
    {"FromNeighbourhoodsOfTheirOwn", kFlood, kNeighbourhoodsOfTheirOwn, 800, "", 1, false, 50},
    {"IdleFromFreshAddresses", kKnock, kFreshAddresses, 200, "", 1, false},
    {"IdleFromFreshAddresses", kKnock, kFreshAddresses, 200, "", 1, true},
    {"OneBlockFromOneAddress", kKnock, kOneAddress, 200, "block", 1, false},
    {"OneBlockFromOneAddress", kKnock, kOneAddress, 200, "block", 1, true},
    {"IdleBesideTheHonestClient", kKnock, kBesideTheHonestClient, 200, "", 1, false},
    {"IdleBesideTheHonestClient", kKnock, kBesideTheHonestClient, 200, "", 1, true},
    {"IdleFromNeighbourhoodsOfTheirOwn", kKnock, kNeighbourhoodsOfTheirOwn, 200, "", 1, false},
    {"IdleFromNeighbourhoodsOfTheirOwn", kKnock, kNeighbourhoodsOfTheirOwn, 200, "", 1, true},
    {"IdleFromNeighbourhoodsOfTheirOwn", kKnock, kNeighbourhoodsOfTheirOwn, 200, "", 1, false, 150},
    {"IdleFromNeighbourhoodsOfTheirOwn", kKnock, kNeighbourhoodsOfTheirOwn, 200, "", 1, true, 150},
    // Readers from fresh addresses that hold what they are sent, coming back at once: they
    // fill the torrent; uploads go round, each is cut on that evidence at a bounded rate,
    // and the client waits its turn in the line, never cut.
    {"ReadersHoldingWhatTheyAreSentWithChurn", kChurn, kChurnSlots, 0, "8", 1, false},
    {"ReadersHoldingWhatTheyAreSentWithChurn", kChurn, kChurnSlots, 0, "32", 1, true, 150},
    // 30 knocks a second, two in three interested: the client is never the one closed in
    // its first round trips, nor made to wait.
    {"ThirtyKnocksASecond", kKnock, kNeighbourhoodsOfTheirOwn, 33, "interested", 1, false},
    {"ThirtyKnocksASecond", kKnock, kNeighbourhoodsOfTheirOwn, 33, "interested", 1, true, 150},
    // Three idle knockers in the client's /24, all three turned over before it comes: no
    // address waits for its neighbours.
    {"ThreeIdleKnockersBesideTheHonestClient", kKnock, kThreeBesideTheHonestClient, 200, "", 3, false},
    {"ThreeIdleKnockersBesideTheHonestClient", kKnock, kThreeBesideTheHonestClient, 200, "", 3, true, 150},
    // Past the room before the handshake's rate: the one that waited longest gives way.
    {"FloodOfFiveThousandASecond", kFlood, kNeighbourhoodsOfTheirOwn, 5000, "", 1, false},
    {"FloodOfFiveThousandASecond", kFlood, kNeighbourhoodsOfTheirOwn, 5000, "", 1, true, 150},
};

bool HaveLibtorrent() {
    return qvtest::runCommand({"/usr/bin/python3", "-c", "import libtorrent"}).exitCode == 0;
}

class AttackWire : public HostileWire, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(AttackWire, HonestClientEndsExactBesideTheAttack) {
    const AttackCase& c = GetParam();
    const qv::PeerNetworkLimits limits;
    const int busy = limits.maxConnectionsPerTorrent - 1;
    if (c.libtorrent && !HaveLibtorrent()) GTEST_SKIP() << "python3-libtorrent missing";
    // A flood holds up to 12 s of its connections.
    if (!RaiseNoFile(20000)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Make(4 * kMiB, 18);
    Seed();
    std::unique_ptr<Child> crowd;
    if (c.attack == kKnock) {
        crowd = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/support/crowd_peers.py", m_torrent,
            "127.0.0.1:" + std::to_string(m_port), "busy", std::to_string(busy), "13", "4,2"});
        const std::string joined = crowd->ReadLine();
        int in = 0;
        int refused = 0;
        ASSERT_EQ(std::sscanf(joined.c_str(), "joined %d refused %d", &in, &refused), 2) << joined;
        ASSERT_EQ(in, busy) << joined;
    }
    // The honest client's way to the seeder: through the proxy when far.
    uint16_t honestPort = m_port;
    std::unique_ptr<Child> proxy;
    if (c.delayMs > 0) {
        proxy = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", KnockingPeers(), "proxy",
                                                                 std::to_string(m_port), std::to_string(c.delayMs)});
        ASSERT_EQ(std::sscanf(proxy->ReadLine().c_str(), "proxy %hu", &honestPort), 1);
    }
    // Seconds to the end byte-exact, or a negative count when it did not end so.
    auto honest = [&](const std::string& name, int limitSeconds, std::string* said) {
        const fs::path out = m_dir.path() / name;
        const auto started = std::chrono::steady_clock::now();
        bool done = false;
        if (c.libtorrent) {
            fs::create_directories(out);
            Child lt({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/p2p/tests/peerwire_lt.py", "get", m_torrent,
                      out.string(), std::to_string(qvtest::freeLoopbackPort()),
                      "127.0.0.1:" + std::to_string(honestPort), std::to_string(limitSeconds)});
            *said = lt.ReadLine();
            done = said->rfind("done ", 0) == 0;
        } else {
            auto got = qvtest::runCommand({"timeout", std::to_string(limitSeconds), qvtest::binPath("qvp2p").string(),
                                           "get", m_torrent, out.string(), "--peer",
                                           "127.0.0.1:" + std::to_string(honestPort)});
            done = got.exitCode == 0;
            *said = got.err;
        }
        const double seconds = SecondsSince(started);
        return done && qvtest::readFile(out / "data.bin") == m_data ? seconds : -1.0;
    };
    std::string said;
    const double alone = honest("alone", 120, &said);
    ASSERT_GT(alone, 0) << "alone: " << said;

    std::vector<std::string> argv = {"/usr/bin/python3", KnockingPeers()};
    const std::string ready = c.attack == kFlood   ? "flooding"
                              : c.attack == kChurn ? "tried"
                              : c.readyLines > 1   ? "turned over"
                                                   : "admitted";
    const std::string count = std::to_string(c.source.count);
    const std::string step = std::to_string(c.source.step);
    switch (c.attack) {
        case Attack::kFlood:
            argv.insert(argv.end(), {"flood", std::to_string(m_port), std::to_string(c.rate), c.source.first, count, step});
            break;
        case Attack::kKnock:
            argv.insert(argv.end(), {"knock", m_torrent, std::to_string(m_port), std::to_string(c.rate), c.source.first,
                                     count, step});
            if (*c.how != '\0') argv.emplace_back(c.how);
            break;
        case Attack::kChurn:
            argv.insert(argv.end(), {"churn", m_torrent, std::to_string(m_port), count, c.source.first, step, "32768",
                                     "fresh", "hold", c.how});
            break;
    }
    Child attacker(argv);
    // A knocker has held a place (and for the three beside the client, each of them has
    // been turned over); the flood fills the places before the handshake (1,024 at 800 a
    // second); the churn's slots have all had an answer and the first are past their first
    // round trips.
    for (int seen = 0; seen < c.readyLines;) {
        const std::string line = attacker.ReadLine();
        ASSERT_FALSE(line.empty() || line == "no turnover") << "the attacker: " << line;
        seen += line == ready ? 1 : 0;
    }
    if (c.attack != kKnock) std::this_thread::sleep_for(1500ms);
    const int limit = static_cast<int>(std::max(kDeadlineSeconds, 4 * alone));
    const double beside = honest("beside", limit, &said);
    attacker.CloseInput();
    std::string line;
    do {
        line = attacker.ReadLine();
    } while (line == "admitted" || line == "turned over" || line == "flooding" || line == "tried");
    std::printf("[ %s ] %s %.1f s alone, %.1f s beside the attack (%s)\n", AttackCaseName(c).c_str(),
                c.libtorrent ? "libtorrent" : "qvp2p get", alone, beside, line.c_str());
    EXPECT_GT(beside, 0) << "not byte-exact within " << limit << " s beside the attack (" << line << "): " << said;
}

INSTANTIATE_TEST_SUITE_P(Attacks, AttackWire, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<AttackCase>& info) { return AttackCaseName(info.param); });

}  // namespace
