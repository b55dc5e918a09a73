// The peer wire against real BitTorrent clients (python3-libtorrent, aria2c) and against
// copies of itself, plus scripted peers that misbehave. Everything stays on 127.0.0.1;
// transmission-cli has a test of its own (peerwire_transmission_test.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tests/loopback_socket.h"
#include "p2p/peer_messages.h"
#include "p2p/tests/peerwire_engine.h"
#include "p2p/tests/piped_child.h"
#include "p2p/tests/wire_socket.h"
#include "p2p/upload_queue.h"
#include "tests/support/test_support.h"

namespace {

using qvtest::ReadExact;
using qvtest::SendAll;

namespace fs = std::filesystem;
using qvtest::SessionEngine;
using qvtest::WireEngine;

const char kPython[] = "/usr/bin/python3";

std::string HelperScript() { return std::string(QV_SOURCE_DIR) + "/p2p/tests/peerwire_lt.py"; }

// A multi-file content tree with sizes that end mid-block and mid-piece.
struct Content {
    fs::path root;  // dir/name
    std::vector<std::pair<std::string, std::string>> files;

    // Writes a file of the tree and lists it.
    void Add(const std::string& path, const std::string& data) {
        fs::create_directories((root / path).parent_path());
        qvtest::writeFile(root / path, data);
        files.emplace_back(path, data);
    }
};

Content MakeContent(const fs::path& dir, const std::string& name, uint64_t seed) {
    Content content{dir / name, {}};
    const std::array<std::pair<const char*, size_t>, 3> layout{{
        {"a.bin", 100000}, {"sub/b.bin", 1}, {"sub/c.bin", 70001}}};
    for (const auto& [path, size] : layout) {
        content.Add(path, qvtest::randomBytes(size, seed++));
    }
    return content;
}

// Makes a v1-only torrent of the content with the real client's own writer.
std::string MakeTorrent(const fs::path& dir, const Content& content, int pieceLength) {
    const std::string torrent = (dir / "content.torrent").string();
    auto made = qvtest::runCommand({kPython, HelperScript(), "make", torrent,
                                    content.root.string(), std::to_string(pieceLength)});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return torrent;
}

void ExpectSameFiles(const Content& content, const fs::path& otherRoot) {
    for (const auto& [path, data] : content.files) {
        EXPECT_EQ(qvtest::sha1sumOf(otherRoot / path), qvtest::sha1sumOf(content.root / path))
            << path;
    }
}

// `qvp2p seed` of the torrent from dir/seed on port, more options after.
std::vector<std::string> QvpSeed(const std::string& torrent, const fs::path& dir, uint16_t port,
                                 const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{qvtest::binPath("qvp2p").string(), "seed", torrent, (dir / "seed").string(),
                                  "--port", std::to_string(port)};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// What `qvp2p seed` prints once it listens on port.
std::string SeedingOn(uint16_t port) { return "seeding on port " + std::to_string(port); }

// The real client downloads the torrent from our seeder on the port into dir/lt and must
// end with the same files.
void RealClientGetsFrom(uint16_t port, const std::string& torrent, const fs::path& dir,
                        const Content& content) {
    const fs::path out = dir / "lt";
    fs::create_directories(out);
    auto got = qvtest::runCommand({kPython, HelperScript(), "get", torrent, out.string(),
                                   std::to_string(qvtest::freeLoopbackPort()),
                                   "127.0.0.1:" + std::to_string(port), "60"});
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    ExpectSameFiles(content, out / "pack");
}

using Child = qvtest::PipedChild;

bool Complete(qv::Torrent* torrent) { return torrent->GetBytesLeft() == 0; }

// A fresh pack (content under dir/seed and its torrent) seeded by an engine of ours on a
// loopback port; t is null when the port or the torrent could not be had.
template <class Engine>
struct SeededPack {
    template <class... EngineArgs>
    SeededPack(const fs::path& dir, uint64_t seed, int pieceLength, EngineArgs... engineArgs)
        : content(MakeContent(dir / "seed", "pack", seed)),
          torrent(MakeTorrent(dir, content, pieceLength)),
          engine(engineArgs...) {
        port = engine.StartListening();
        if (port != 0) t = engine.AddTorrent(torrent, (dir / "seed").string());
    }

    Content content;
    std::string torrent;
    Engine engine;
    uint16_t port = 0;
    qv::Torrent* t = nullptr;
};

// An engine of ours, not listening, downloading the torrent into out; null on failure.
template <class Engine>
qv::Torrent* LeechInto(Engine& leecher, const std::string& torrent, const fs::path& out) {
    fs::create_directories(out);
    const int started = leecher.Start();
    EXPECT_EQ(started, 0);
    return started == 0 ? leecher.AddTorrent(torrent, out.string()) : nullptr;
}

TEST(PeerwireInterop, RealClientDownloadsMultiFileTorrentFromOurSeeder) {
    qvtest::TempDir dir;
    SeededPack<SessionEngine> seed(dir.path(), 1, 32768);
    ASSERT_NE(seed.port, 0);
    ASSERT_NE(seed.t, nullptr);

    RealClientGetsFrom(seed.port, seed.torrent, dir.path(), seed.content);
}

TEST(PeerwireInterop, WeDownloadFromRealClientSeeding) {
    qvtest::TempDir dir;
    Content content = MakeContent(dir.path() / "seed", "pack", 11);
    const std::string torrent = MakeTorrent(dir.path(), content, 16384);
    const uint16_t ltPort = qvtest::freeLoopbackPort();
    Child client({kPython, HelperScript(), "seed", torrent, (dir.path() / "seed").string(),
                  std::to_string(ltPort)});
    ASSERT_EQ(client.ReadLine(), "ready");

    const fs::path out = dir.path() / "ours";
    SessionEngine leecher;
    qv::Torrent* t = LeechInto(leecher, torrent, out);
    ASSERT_NE(t, nullptr);
    leecher.AddPeer(t, "127.0.0.1", ltPort);
    ASSERT_TRUE(qvtest::waitFor([&] { return Complete(t); }));
    ASSERT_TRUE(qvtest::waitFor([&] { return t->PresentPieceCount() == t->PieceCount(); }));
    ExpectSameFiles(content, out / "pack");
}

TEST(PeerwireSwarm, OneSeederFourLeechersAllComplete) {
    qvtest::TempDir dir;
    Content content = MakeContent(dir.path() / "seed", "pack", 21);
    const std::string torrent = MakeTorrent(dir.path(), content, 16384);
    constexpr int kLeechers = 4;
    std::array<uint16_t, kLeechers + 1> ports{};
    std::array<std::unique_ptr<SessionEngine>, kLeechers + 1> engines;
    std::array<qv::Torrent*, kLeechers + 1> torrents{};
    for (int i = 0; i <= kLeechers; ++i) {
        engines[i] = std::make_unique<SessionEngine>();
        ports[i] = engines[i]->StartListening();
        ASSERT_NE(ports[i], 0);
        const fs::path save = i == 0 ? dir.path() / "seed" : dir.path() / ("l" + std::to_string(i));
        fs::create_directories(save);
        torrents[i] = engines[i]->AddTorrent(torrent, save.string());
        ASSERT_NE(torrents[i], nullptr);
    }
    // Every leecher knows the seeder and the leechers after it, so pairs meet once.
    for (int i = 1; i <= kLeechers; ++i) {
        engines[i]->AddPeer(torrents[i], "127.0.0.1", ports[0]);
        for (int j = i + 1; j <= kLeechers; ++j) engines[i]->AddPeer(torrents[i], "127.0.0.1", ports[j]);
    }
    for (int i = 1; i <= kLeechers; ++i) {
        ASSERT_TRUE(qvtest::waitFor([&] { return Complete(torrents[i]); }))
            << "leecher " << i;
    }
    for (int i = 1; i <= kLeechers; ++i) {
        ExpectSameFiles(content, dir.path() / ("l" + std::to_string(i)) / "pack");
    }
    EXPECT_GT(torrents[0]->GetUploadedBytes(), 0u);
}

// ---- scripted peers ----

// source: the last byte of a 127.0.0.x address to connect from (0: any). A peer listed
// under an address and port refuses a second connection from them, and a closed
// connection's port may come back at once, so each scripted peer takes its own address.
// receiveBuffer: the socket's receive buffer in bytes, set before it connects (0: the
// system's, which grows).
int ConnectLoopback(uint16_t port, uint8_t source = 0, int receiveBuffer = 0, uint8_t subnet = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(subnet) << 8 | source);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    const sockaddr_in addr = qvtest::LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One framed message (prefix included), or empty at the end or a time-out.
std::string ReadMessage(int fd) {
    char header[4];
    if (!ReadExact(fd, header, 4)) return {};
    const uint32_t length = qv::peerwire::GetU32(header);
    std::string message(header, 4);
    message.resize(4 + length);
    if (length > 0 && !ReadExact(fd, message.data() + 4, length)) return {};
    return message;
}

std::string Handshake(const qv::Sha1Hash& infoHash, char idByte) {
    std::string out(68, '\0');
    uint8_t id[20];
    std::memset(id, idByte, sizeof id);
    qv::peerwire::WriteHandshake(out.data(), infoHash.data(), id);
    return out;
}

std::string U32(uint32_t v) {
    std::string out(4, '\0');
    qv::peerwire::PutU32(out.data(), v);
    return out;
}

std::string Msg(uint8_t id, const std::string& payload = {}) {
    return U32(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}

// A connected, handshaken scripted peer of a torrent our engine seeds.
struct RawPeer {
    int fd = -1;
    std::string failure;
    int receiveBuffer = 0;  // as ConnectLoopback's
    uint8_t subnet = 0;     // the third byte of its address: 0, the neighbour of every other
    char idOfItsOwn = 0;    // its peer id's byte when not the address's (a peer back from it anew)
    ~RawPeer() {
        if (fd >= 0) close(fd);
    }
    bool Open(uint16_t port, const qv::Sha1Hash& infoHash, char idByte) {
        fd = ConnectLoopback(port, static_cast<uint8_t>(idByte), receiveBuffer, subnet);
        if (fd < 0 || !SendAll(fd, Handshake(infoHash, idOfItsOwn != 0 ? idOfItsOwn : idByte))) {
            failure = "connect: " + std::string(strerror(errno));
            return false;
        }
        char reply[68];
        if (!ReadExact(fd, reply, sizeof reply)) {
            failure = "no handshake: " + std::string(strerror(errno));
            return false;
        }
        return std::memcmp(reply + 28, infoHash.data(), 20) == 0;
    }
    // Reads until the other side closes (true) or a time-out (false).
    bool WaitClosed() {
        char buffer[4096];
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }
    // Withdraws interest and waits for the choke that follows.
    bool GetsChoked() {
        if (!SendAll(fd, Msg(qv::peerwire::kNotInterested))) return false;
        for (;;) {
            std::string m = ReadMessage(fd);
            if (m.empty()) return false;
            if (m.size() == 5 && m[4] == qv::peerwire::kChoke) return true;
        }
    }
    // Shows interest and waits for the unchoke: the connection is alive and served.
    bool GetsUnchoked() {
        if (!SendAll(fd, Msg(qv::peerwire::kInterested))) return false;
        for (;;) {
            std::string m = ReadMessage(fd);
            if (m.empty()) return false;
            if (m.size() == 5 && m[4] == qv::peerwire::kUnchoke) return true;
        }
    }
};

std::string Range(int32_t index, int32_t begin, int32_t length) {
    return U32(static_cast<uint32_t>(index)) + U32(static_cast<uint32_t>(begin)) +
           U32(static_cast<uint32_t>(length));
}

TEST(PeerwireProtocol, MalformedMessagesCloseOnlyTheirConnection) {
    qvtest::TempDir dir;
    // The stand-in: the upload side's refusals below are forced.
    SeededPack<WireEngine> seed(dir.path(), 31, 32768);
    ASSERT_NE(seed.port, 0);
    ASSERT_NE(seed.t, nullptr);
    WireEngine& seeder = seed.engine;
    const uint16_t port = seed.port;
    qv::Torrent* t = seed.t;
    const int32_t pieces = t->PieceCount();
    const int32_t bitfieldBytes = (pieces + 7) / 8;
    // Requests of piece 2 are refused by the upload side, of piece 3 reported duplicate.
    seeder.m_forcedAddResults[2] = 7;
    seeder.m_forcedAddResults[3] = 8;

    RawPeer bystander;
    ASSERT_TRUE(bystander.Open(port, t->InfoHash(), 'z'));

    struct Case {
        const char* name;
        bool interestedFirst;  // be unchoked before sending the message
        std::string message;
        bool closes;
    };
    const std::array<Case, 16> cases{{
        {"unknown id 9", false, Msg(9, "x"), true},
        {"choke with a payload byte", false, Msg(qv::peerwire::kChoke, "x"), true},
        {"have of four bytes", false, Msg(qv::peerwire::kHave, "abc") + "d", true},
        {"have one byte short", false, Msg(qv::peerwire::kHave, "abc"), true},
        {"have at the piece count", false, Msg(qv::peerwire::kHave, U32(pieces)), true},
        {"bitfield one byte long", false,
         Msg(qv::peerwire::kBitfield, std::string(bitfieldBytes + 1, '\xff')), true},
        {"request of 128 KiB + 1", true, Msg(qv::peerwire::kRequest, Range(0, 0, 131073)), true},
        {"request past the piece", true, Msg(qv::peerwire::kRequest, Range(0, 32000, 16384)), true},
        {"request with 11 bytes", true, Msg(qv::peerwire::kRequest, Range(0, 0, 16384).substr(0, 11)), true},
        {"request refused upstream", true, Msg(qv::peerwire::kRequest, Range(2, 0, 16384)), true},
        {"piece without data", false, Msg(qv::peerwire::kPiece, U32(0) + U32(0)), true},
        {"announced length over the cap", false, U32(9 + 131072 + 1) + std::string(1, 7), true},
        {"bitfield with spare bits", false,
         Msg(qv::peerwire::kBitfield, std::string(bitfieldBytes, '\xff')), false},
        {"request while choked", false, Msg(qv::peerwire::kRequest, Range(0, 0, 16384)), false},
        {"repeated request", true, Msg(qv::peerwire::kRequest, Range(3, 0, 16384)), false},
        {"keep-alive", false, U32(0), false},
    }};
    // The unchoke goes out before the seeder records it; requests count from then on.
    auto unchokedBySeeder = [&](char idByte) {
        const std::string prefix = "127.0.0." + std::to_string(static_cast<int>(idByte)) + ":";
        return qvtest::waitFor([&] {
            qv::TorrentPeerInfoList list;
            t->GetPeerList(&list);
            for (int32_t i = 0; i < list.Count(); ++i) {
                if (list.At(i)->m_address.rfind(prefix, 0) == 0) return true;
            }
            return false;
        });
    };
    char id = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer;
        const char idByte = id++;
        ASSERT_TRUE(peer.Open(port, t->InfoHash(), idByte)) << peer.failure;
        if (c.interestedFirst) {
            ASSERT_TRUE(peer.GetsUnchoked());
            ASSERT_TRUE(unchokedBySeeder(idByte));
        }
        ASSERT_TRUE(SendAll(peer.fd, c.message));
        if (c.closes) {
            EXPECT_TRUE(peer.WaitClosed());
        } else {
            // Still served: a later interest is answered (once more for the repeat).
            if (c.interestedFirst) {
                ASSERT_TRUE(SendAll(peer.fd, c.message));
                ASSERT_TRUE(peer.GetsChoked());
            }
            EXPECT_TRUE(peer.GetsUnchoked());
        }
    }
    EXPECT_TRUE(bystander.GetsUnchoked());
}

TEST(PeerwireProtocol, BadHandshakesAreClosed) {
    qvtest::TempDir dir;
    SeededPack<SessionEngine> seed(dir.path(), 41, 32768);
    ASSERT_NE(seed.port, 0);
    ASSERT_NE(seed.t, nullptr);
    const uint16_t port = seed.port;
    qv::Torrent* t = seed.t;
    qv::Sha1Hash unknown{};
    unknown.fill(0x5a);
    std::string firstByte18 = Handshake(t->InfoHash(), 'q');
    firstByte18[0] = 18;
    std::string wrongName = Handshake(t->InfoHash(), 'r');
    wrongName[1] = 'b';
    // An encrypted handshake opens with 96 bytes of key and then waits for ours: a first
    // byte other than 19 must close the connection at once, not wait for "byte + 49".
    std::string encrypted = qvtest::randomBytes(96, 7);
    encrypted[0] = static_cast<char>(0xa7);
    const std::array<std::pair<const char*, std::string>, 6> cases{{
        {"first byte 18", firstByte18.substr(0, 67)},
        {"first byte 18, fewer bytes than it announces", firstByte18.substr(0, 40)},
        {"encrypted handshake key", encrypted},
        {"first byte 0, four bytes", std::string(4, '\0')},
        {"protocol name", wrongName},
        {"unknown torrent", Handshake(unknown, 's')},
    }};
    uint8_t source = 40;  // a loopback source address of its own for every case
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        int fd = ConnectLoopback(port, ++source);
        ASSERT_GE(fd, 0);
        RawPeer peer;
        peer.fd = fd;
        ASSERT_TRUE(SendAll(fd, bytes));
        EXPECT_TRUE(peer.WaitClosed());
    }
}

// A peer that has every piece and answers each request with a block of garbage.
class CorruptSeeder {
public:
    CorruptSeeder(const qv::Sha1Hash& infoHash, int32_t pieces) : m_infoHash(infoHash), m_pieces(pieces) {
        m_listen = qvtest::listenLoopback(0, m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CorruptSeeder() {
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_thread.join();
    }
    uint16_t Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }

private:
    void Run() {
        for (;;) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            ++m_accepted;
            timeval tv{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            Serve(fd);
            close(fd);
        }
    }
    void Serve(int fd) {
        char hs[68];
        if (!ReadExact(fd, hs, sizeof hs)) return;
        std::string bits(static_cast<size_t>((m_pieces + 7) / 8), '\0');
        for (int32_t i = 0; i < m_pieces; ++i) bits[static_cast<size_t>(i / 8)] |= static_cast<char>(0x80 >> (i % 8));
        if (!SendAll(fd, Handshake(m_infoHash, 'B') + Msg(qv::peerwire::kBitfield, bits) +
                             Msg(qv::peerwire::kUnchoke))) {
            return;
        }
        for (;;) {
            std::string m = ReadMessage(fd);
            if (m.empty()) return;
            if (m.size() == 17 && m[4] == qv::peerwire::kRequest) {
                const uint32_t length = qv::peerwire::GetU32(m.data() + 13);
                std::string reply = U32(9 + length) + static_cast<char>(qv::peerwire::kPiece) +
                                    m.substr(5, 8) + std::string(length, '\x66');
                if (!SendAll(fd, reply)) return;
            }
        }
    }

    qv::Sha1Hash m_infoHash;
    int32_t m_pieces;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

TEST(PeerwireSwarm, PeerSendingCorruptBlocksIsBannedAndOthersFinish) {
    qvtest::TempDir dir;
    SeededPack<SessionEngine> seed(dir.path(), 51, 16384);
    ASSERT_NE(seed.port, 0);
    ASSERT_NE(seed.t, nullptr);
    const uint16_t seederPort = seed.port;
    CorruptSeeder bad(seed.t->InfoHash(), seed.t->PieceCount());
    const Content& content = seed.content;

    // The stand-in: it counts the failed checks and those blamed on a peer.
    const fs::path out = dir.path() / "ours";
    WireEngine leecher;
    qv::Torrent* t = LeechInto(leecher, seed.torrent, out);
    ASSERT_NE(t, nullptr);
    // The bad peer first and alone, so it is surely drawn for a piece.
    leecher.AddPeer(t, "127.0.0.1", bad.Port());
    ASSERT_TRUE(qvtest::waitFor([&] {
        return leecher.Network()->IsBanned(t->InfoHash(), "127.0.0.1") && leecher.HashFailures() >= 1;
    }));
    // Blamed on the peer, so not counted toward the torrent's stop.
    EXPECT_EQ(leecher.BlamedFailures(), leecher.HashFailures());
    EXPECT_EQ(t->GetError(), 0);
    // The good seeder shares the bad peer's address: the ban is per address, so it is
    // reached through a different loopback address.
    leecher.AddPeer(t, "127.0.0.2", seederPort);
    ASSERT_TRUE(qvtest::waitFor([&] { return Complete(t); }));
    ExpectSameFiles(content, out / "pack");
    EXPECT_EQ(bad.Accepted(), 1);
}

// A peer that asks for a block of every piece and never reads: its requests stay queued
// (far below the request cap, nothing refused), but the piece buffers they hold stay
// within its share of the budget, by the session's own counts, while it fills its socket.
TEST(PeerwireUpload, PeerThatNeverReadsPinsOnlyItsShareOfThePieceBuffers) {
    qvtest::TempDir dir;
    Content content{dir.path() / "seed" / "pack", {}};
    content.Add("big.bin", qvtest::randomBytes(16 << 20, 77));
    const std::string torrent = MakeTorrent(dir.path(), content, 16384);
    SessionEngine seeder;
    const uint16_t port = seeder.StartListening();
    ASSERT_NE(port, 0);
    // A budget of which one peer's share is 8 pieces; without the share it would take 128.
    // 16 MiB asked: more than the socket buffers on both sides take unread.
    ASSERT_EQ(seeder.Session().SetBufferBudget(int64_t{qv::UploadQueue::kPeerBufferShare} * 8 * 16384), 0);
    qv::Torrent* t = seeder.AddTorrent(torrent, (dir.path() / "seed").string());
    ASSERT_NE(t, nullptr);
    qv::UploadQueue* uploads = seeder.Session().Uploader();
    ASSERT_EQ(uploads->MaxHeldPieces(t), 8);
    const int32_t pieces = t->PieceCount();
    ASSERT_EQ(pieces, 1024);

    RawPeer peer;
    ASSERT_TRUE(peer.Open(port, t->InfoHash(), 41)) << peer.failure;
    ASSERT_TRUE(peer.GetsUnchoked());
    std::string requests;
    for (int32_t i = 0; i < pieces; ++i) requests += Msg(qv::peerwire::kRequest, Range(i, 0, 16384));
    ASSERT_TRUE(SendAll(peer.fd, requests));
    // Its entry on the seeder's side, by the address and port it connects from.
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(getsockname(peer.fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
    qv::PeerEntry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(t->PeerListLock());
        entry = t->FindPeer("127.0.0.41", ntohs(local.sin_port));
    }
    ASSERT_NE(entry, nullptr);
    // Pieces whose buffers a request or a pending load holds (beyond the buffer's own use).
    auto pinned = [&] {
        int n = 0;
        for (int32_t i = 0; i < pieces; ++i) {
            qv::TorrentPiece* record = t->Piece(i);
            std::lock_guard<std::mutex> lock(record->m_lock);
            n += record->m_useCount > 1 ? 1 : 0;
        }
        return n;
    };
    // Sampled until its socket holds all it may and the rest of its requests wait.
    int most = 0;
    int32_t last = -1;
    int still = 0;
    EXPECT_TRUE(qvtest::waitFor([&] {
        most = std::max(most, uploads->HeldPieces(entry));
        const int32_t queued = uploads->Count();
        still = queued == last ? still + 1 : 0;
        last = queued;
        return queued > 0 && still >= 100;
    }));
    std::printf("pieces held at most %d, pinned now %d, requests left waiting %d\n", most, pinned(), last);
    EXPECT_LE(most, 8) << "pieces held by one peer's requests at the worst moment";
    EXPECT_GT(last, 8) << "more requests wait than its share holds";
    EXPECT_GT(pinned(), 0);
    EXPECT_LE(pinned(), 8) << "by the pieces' own use counts";
    EXPECT_EQ(t->GetError(), 0);
}

}  // namespace

namespace {

// The full engine (session, scheduler, upload queue) on the wire, through the tool.
TEST(PeerwireTool, QvpSeedServesQvpGetAndRealClient) {
    qvtest::TempDir dir;
    Content content = MakeContent(dir.path() / "seed", "pack", 61);
    const std::string torrent = MakeTorrent(dir.path(), content, 32768);
    const std::string qvp2p = qvtest::binPath("qvp2p").string();
    const uint16_t port = qvtest::freeLoopbackPort();
    Child seeder(QvpSeed(torrent, dir.path(), port));
    ASSERT_EQ(seeder.ReadLine(), SeedingOn(port));

    const fs::path ours = dir.path() / "ours";
    auto got = qvtest::runCommand({qvp2p, "get", torrent, ours.string(), "--peer",
                                   "127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    ExpectSameFiles(content, ours / "pack");

    RealClientGetsFrom(port, torrent, dir.path(), content);
}

// A real client connects to our leecher while it has nothing, then completes from a fast
// seeder we do not know: it must serve us most of the torrent while the seeder we do know
// is capped low. Our record of that peer from before it had anything must not keep us
// from asking it.
TEST(PeerwireTool, GetUsesAnIncomingPeerThatCompletesLater) {
    qvtest::TempDir dir;
    constexpr size_t kSize = 2 << 20;
    Content content{dir.path() / "seed" / "pack", {}};
    content.Add("data.bin", qvtest::randomBytes(kSize, 81));
    const std::string torrent = MakeTorrent(dir.path(), content, 65536);
    const std::string seedDir = (dir.path() / "seed").string();
    const uint16_t fastPort = qvtest::freeLoopbackPort();
    const uint16_t slowPort = qvtest::freeLoopbackPort();
    Child fast({kPython, HelperScript(), "seed", torrent, seedDir, std::to_string(fastPort)});
    Child slow({kPython, HelperScript(), "seed", torrent, seedDir, std::to_string(slowPort), "131072"});
    ASSERT_EQ(fast.ReadLine(), "ready");
    ASSERT_EQ(slow.ReadLine(), "ready");

    const uint16_t ourPort = qvtest::freeLoopbackPort();
    const fs::path ours = dir.path() / "ours";
    Child get({qvtest::binPath("qvp2p").string(), "get", torrent, ours.string(), "--peer",
               "127.0.0.1:" + std::to_string(slowPort), "--port", std::to_string(ourPort)});
    // The relay's client tries once and then backs off: our port must be open first.
    ASSERT_TRUE(qvtest::waitFor([&] {
        const int probe = ConnectLoopback(ourPort);
        if (probe >= 0) ::close(probe);
        return probe >= 0;
    }));
    const fs::path relayDir = dir.path() / "relay";
    fs::create_directories(relayDir);
    Child relay({kPython, HelperScript(), "relay", torrent, relayDir.string(),
                 std::to_string(qvtest::freeLoopbackPort()), "127.0.0.1:" + std::to_string(ourPort),
                 "127.0.0.1:" + std::to_string(fastPort)});
    ASSERT_EQ(relay.ReadLine(), "joined");
    ASSERT_EQ(relay.ReadLine(), "complete");
    std::string line;
    do {
        line = get.ReadLine();
    } while (!line.empty() && line.rfind("done:", 0) != 0);
    ASSERT_EQ(line.rfind("done:", 0), 0u);
    ExpectSameFiles(content, ours / "pack");
    relay.CloseInput();
    line = relay.ReadLine();
    ASSERT_EQ(line.rfind("uploaded ", 0), 0u) << line;
    EXPECT_GE(std::stoull(line.substr(9)), kSize / 2) << "the seeder is capped at 128 KiB/s";
}

// A port another socket holds: the tool says so and ends, instead of announcing a port
// where nobody answers.
TEST(PeerwireTool, PortThatCannotBeHadIsAnError) {
    uint16_t taken = 0;
    const int holder = qvtest::listenLoopback(0, taken);
    ASSERT_GE(holder, 0);
    qvtest::TempDir dir;
    const std::string qvp2p = qvtest::binPath("qvp2p").string();
    const std::string port = std::to_string(taken);
    const std::string torrent = (dir.path() / "x.torrent").string();
    const std::string out = (dir.path() / "out").string();
    const std::vector<std::vector<std::string>> commands{
        {qvp2p, "seed", torrent, out, "--port", port},
        {qvp2p, "get", torrent, out, "--peer", "127.0.0.1:1", "--port", port},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[1]);
        auto got = qvtest::runCommand(command);
        EXPECT_EQ(got.exitCode, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_NE(got.err.find("cannot listen on port " + port), std::string::npos) << got.err;
    }
    close(holder);
}

// A download of many small files killed outright in the middle (its files open, some
// complete but not yet flushed) resumes from what the disk holds: the next get ends with
// every file byte for byte.
TEST(PeerwireTool, GetKilledMidwayResumesToExactFiles) {
    qvtest::TempDir dir;
    Content content{dir.path() / "seed" / "many", {}};
    for (int i = 0; i < 200; ++i) {
        std::string path = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
        content.Add(path, qvtest::randomBytes(2000 + static_cast<size_t>(i * 131 % 3000), 500 + static_cast<uint64_t>(i)));
    }
    const std::string torrent = MakeTorrent(dir.path(), content, 16384);
    const std::string qvp2p = qvtest::binPath("qvp2p").string();
    const uint16_t port = qvtest::freeLoopbackPort();
    Child seeder(QvpSeed(torrent, dir.path(), port));
    ASSERT_EQ(seeder.ReadLine(), SeedingOn(port));
    const fs::path ours = dir.path() / "ours";
    auto filesWhole = [&] {
        int whole = 0;
        for (const auto& [path, data] : content.files) {
            std::error_code ec;
            whole += fs::file_size(ours / "many" / path, ec) == data.size() && qvtest::readFile(ours / "many" / path) == data;
        }
        return whole;
    };
    {
        Child get({qvp2p, "get", torrent, ours.string(), "--peer", "127.0.0.1:" + std::to_string(port),
                   "--download-limit", "64K"});
        ASSERT_TRUE(qvtest::waitFor([&] { return filesWhole() >= 10; }));
        get.Kill();
    }
    ASSERT_LT(filesWhole(), static_cast<int>(content.files.size())) << "killed before the end";
    auto got = qvtest::runCommand({qvp2p, "get", torrent, ours.string(), "--peer", "127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    ExpectSameFiles(content, ours / "many");
}

TEST(PeerwireTool, GetRefusesBadPeerAddresses) {
    const std::string qvp2p = qvtest::binPath("qvp2p").string();
    for (const char* peer : {"localhost:80", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000"}) {
        auto got = qvtest::runCommand({qvp2p, "get", "x.torrent", "out", "--peer", peer});
        EXPECT_EQ(got.exitCode, 2) << peer << ": " << got.err;
    }
}

}  // namespace

namespace {

// With no connection the network has nothing for the engine's ticks, so an engine without
// torrents may sleep; an accepted connection wakes it and keeps it ticking (its time limit
// is the ticks' work) until it ends.
TEST(PeerwireProtocol, NetworkIsAtRestOnlyWithoutConnections) {
    WireEngine engine;
    const uint16_t port = engine.StartListening();
    ASSERT_NE(port, 0);
    qv::TcpPeerNetwork* network = engine.Network();
    ASSERT_TRUE(qvtest::waitFor([&] { return network->AtRest(); })) << "an accept pending, nothing else";
    const int32_t wakesBefore = engine.m_wakes.load();
    RawPeer peer;
    peer.fd = ConnectLoopback(port, 61);
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return engine.m_wakes.load() > wakesBefore; })) << "the engine is woken";
    EXPECT_FALSE(network->AtRest()) << "a handshake is awaited";
    ::close(peer.fd);
    peer.fd = -1;
    EXPECT_TRUE(qvtest::waitFor([&] { return network->AtRest(); }));
}

// An accepted connection lives 200 s past its last message of any kind, not past its
// last keep-alive; a silent one is closed.
TEST(PeerwireProtocol, AcceptedConnectionIdleTimerFollowsEveryMessage) {
    qvtest::TempDir dir;
    qv::ManualClock clock(1000000);
    // The stand-in: its ticks read the manual clock.
    SeededPack<WireEngine> seed(dir.path(), 71, 32768, &clock);
    ASSERT_NE(seed.port, 0);
    ASSERT_NE(seed.t, nullptr);
    const uint16_t port = seed.port;
    qv::Torrent* t = seed.t;

    RawPeer busy;
    RawPeer silent;
    // The clock jumps only once the peers have acknowledged all they were sent: a message
    // still on its way across a jump would look like a send queue stood still for the whole
    // jump, and the stall watch would cut the peer.
    auto allAcknowledged = [&] {
        return qvtest::waitFor([&] {
            for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(port)) {
                if (row.state != qvtest::kTcpListen && row.sendQueue > 0) return false;
            }
            return true;
        });
    };
    ASSERT_TRUE(busy.Open(port, t->InfoHash(), 'b')) << busy.failure;
    ASSERT_TRUE(silent.Open(port, t->InfoHash(), 's')) << silent.failure;
    // The seeder's bitfield follows its handshake.
    ASSERT_FALSE(ReadMessage(busy.fd).empty());
    ASSERT_FALSE(ReadMessage(silent.fd).empty());
    ASSERT_TRUE(allAcknowledged());
    clock.Advance(150000);
    ASSERT_TRUE(busy.GetsUnchoked());  // a message that is no keep-alive
    ASSERT_TRUE(allAcknowledged());
    clock.Advance(150000);
    EXPECT_TRUE(silent.WaitClosed());
    ASSERT_TRUE(busy.GetsChoked());  // 300 s after connecting, still served
    clock.Advance(201000);
    EXPECT_TRUE(busy.WaitClosed());
}

// Whether the other side has closed the connection by now (its end of stream has come,
// read or not).
bool ClosedByPeer(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether peer joins the seeder's torrent: its bitfield follows its handshake once the peer
// has joined, its join time stamped (only then may a test's clock move on).
bool JoinsSeeder(RawPeer& peer, uint16_t port, const qv::Sha1Hash& hash, char id) {
    if (!peer.Open(port, hash, id)) return false;
    for (;;) {
        const std::string m = ReadMessage(peer.fd);
        if (m.empty()) return false;
        if (m.size() > 4 && m[4] == qv::peerwire::kBitfield) return true;
    }
}

// A full torrent (room for one here, none past the cap, on a manual clock) cuts only on
// evidence: a newcomer meeting it while its one peer is not judged yet closes nobody, is
// answered and waits its turn, choked; once that peer is judged idle it is cut at the
// engine's tick for the line's head, which is unchoked, and the idle peer's address waits
// while its neighbour does not (it waits its turn in the line, answered). A handshake
// refused for a peer id already joined makes no room at all. Before, the judged peer that
// moved the least per second was cut for any newcomer, however much it read, and a churn
// whose kernels buffered their first burst cut every honest newcomer not served yet.
TEST(PeerwireProtocol, FullTorrentCutsOnlyOnEvidenceAndANewcomerWaitsItsTurn) {
    qvtest::TempDir dir;
    qv::ManualClock clock(1000000);
    qv::PeerNetworkLimits limits;
    limits.maxConnectionsPerTorrent = 1;
    limits.maxNewcomersPastTheCap = 0;
    SeededPack<WireEngine> seed(dir.path(), 73, 32768, &clock, limits);
    ASSERT_NE(seed.port, 0);
    ASSERT_NE(seed.t, nullptr);
    const uint16_t port = seed.port;
    const qv::Sha1Hash hash = seed.t->InfoHash();
    RawPeer idle;
    idle.subnet = 1;
    ASSERT_TRUE(JoinsSeeder(idle, port, hash, 'i')) << idle.failure;
    RawPeer duplicate;
    duplicate.subnet = 1;
    EXPECT_FALSE(duplicate.Open(port, hash, 'i')) << "a joined peer's id is refused";
    // Not judged yet: nobody is cut, the newcomer is answered and waits.
    RawPeer newcomer;
    newcomer.subnet = 2;
    ASSERT_TRUE(JoinsSeeder(newcomer, port, hash, 'n')) << newcomer.failure;
    ASSERT_TRUE(SendAll(newcomer.fd, Msg(qv::peerwire::kInterested)));
    EXPECT_FALSE(ClosedByPeer(idle.fd)) << "a peer not judged yet was cut";
    EXPECT_FALSE(ClosedByPeer(newcomer.fd));
    // Past its first round trips, the evidence span and the idle time: cut at a tick, and
    // its place is the line's head's.
    clock.Advance(limits.halfOpenGraceMs + qv::PeerAdmission::kEvidenceMs + qv::PeerAdmission::kIdleMs);
    EXPECT_TRUE(idle.WaitClosed()) << "the idle peer makes room for the line's head";
    EXPECT_TRUE(newcomer.GetsUnchoked()) << "the line's head took the place";
    // Cut on evidence, its address waits; a neighbour does not, and waits its turn.
    RawPeer again;
    again.subnet = 1;
    again.idOfItsOwn = 'z';
    EXPECT_FALSE(again.Open(port, hash, 'i')) << "the address cut got its place back at once";
    RawPeer neighbour;
    neighbour.subnet = 1;
    neighbour.idOfItsOwn = 'q';
    EXPECT_TRUE(JoinsSeeder(neighbour, port, hash, 'm')) << "a neighbour of the address cut waits: "
                                                          << neighbour.failure;
    EXPECT_FALSE(ClosedByPeer(newcomer.fd)) << "the placed newcomer, not judged, was cut";
}

// A peer that stopped reading never lets a graceful close end: its last send waits behind
// the bytes it does not read, and once the system's queue holds them all, a closed
// descriptor leaves them to the system for good. Turned over to make room, or closed for
// its fault (here an unknown message), it is closed at once with a reset: its socket and
// unsent bytes are gone from the seeder's side while the clock stands still, whether the
// bytes were still in the seeder's queue or already in the system's. So is a peer that
// stopped acknowledging (it drops the seeder's data segments): what it was sent and never
// acknowledged goes with it, where a graceful close left it retransmitted for about 100 s
// by a connection no process owned. Room for one peer, on a manual clock that never
// reaches the stall time, so each cut below is the close's own. A peer closed for its
// fault that had read everything is closed gracefully, as before.
TEST(PeerwireProtocol, PeerThatStoppedReadingIsCutAtOnceWhenTurnedOverOrClosedForItsFault) {
    qvtest::TempDir dir;
    qv::ManualClock clock(1000000);
    qv::PeerNetworkLimits limits;
    limits.maxConnectionsPerTorrent = 1;
    limits.rateWindowMs = limits.sendStallMs / 2;
    SeededPack<WireEngine> seed(dir.path(), 79, 32768, &clock, limits);
    ASSERT_NE(seed.port, 0);
    ASSERT_NE(seed.t, nullptr);
    WireEngine& seeder = seed.engine;
    qv::TcpPeerNetwork* network = seeder.Network();
    const uint16_t port = seed.port;
    const qv::Sha1Hash hash = seed.t->InfoHash();
    // The seeder's side of a peer's connection, by the port the peer connects from.
    auto seederSide = [&](const RawPeer& peer) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(peer.fd, reinterpret_cast<sockaddr*>(&local), &size);
        for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(port)) {
            if (row.remotePort == ntohs(local.sin_port) && row.state != qvtest::kTcpListen) return row;
        }
        return qvtest::TcpRow{};
    };
    auto established = [&] {
        int n = 0;
        for (const qvtest::TcpRow& row : qvtest::TcpRowsOnPort(port)) n += row.state == qvtest::kTcpEstablished;
        return n;
    };
    // A joined peer asks for blocks one at a time and stops reading once the seeder's own
    // queue holds several for it (the system's send queue is full).
    int32_t asked = 0;
    auto stopsReading = [&](RawPeer& peer) {
        if (!peer.GetsUnchoked()) return false;
        const int64_t others = network->UnsentBytesInAll();
        while (network->UnsentBytesInAll() - others < 4 * WireEngine::kBlock && asked < 4000) {
            const int32_t before = seeder.m_uploadAdds.load();
            if (!SendAll(peer.fd, Msg(qv::peerwire::kRequest, Range(0, 0, WireEngine::kBlock))) ||
                !qvtest::waitFor([&] { return seeder.m_uploadAdds.load() > before; })) {
                return false;
            }
            ++asked;
        }
        return network->UnsentBytesInAll() - others >= 4 * WireEngine::kBlock;
    };

    // Each with a receive buffer of 2 KiB, as a peer that reads nothing holds little.
    RawPeer turned;
    turned.receiveBuffer = 2048;
    ASSERT_TRUE(turned.Open(port, hash, 't')) << turned.failure;
    ASSERT_TRUE(stopsReading(turned)) << asked << " blocks asked";
    EXPECT_EQ(seederSide(turned).state, qvtest::kTcpEstablished);
    EXPECT_GT(seederSide(turned).sendQueue, 0);
    clock.Advance(limits.rateWindowMs);
    RawPeer newcomer;
    newcomer.receiveBuffer = 2048;
    ASSERT_TRUE(newcomer.Open(port, hash, 'n')) << "the judged peer makes room";
    EXPECT_TRUE(qvtest::waitFor([&] { return seederSide(turned).state == 0 && network->UnsentBytesInAll() == 0; }))
        << "the turned-over peer's socket on the seeder's side: state " << seederSide(turned).state << ", "
        << seederSide(turned).sendQueue << " bytes queued; unsent " << network->UnsentBytesInAll();
    EXPECT_TRUE(qvtest::waitFor([&] { return established() == 1; })) << established() << " connections";

    // Where the bytes it has not taken are when the fault comes: still in the seeder's
    // queue, or all handed to the system (unsent behind its window, or sent and never
    // acknowledged); or there are none, the peer having read all it asked for. On a
    // loaded machine the system may take the seeder's queue between the look and the
    // fault: either way the close is the same.
    enum class Unsent { kSeeders, kSystems, kUnacknowledged, kNone };
    struct ClosedPeer {
        const char* where;
        Unsent unsent;
        int receiveBuffer;  // as RawPeer's
    };
    const ClosedPeer kClosedPeers[] = {{"bytes still the seeder's", Unsent::kSeeders, 2048},
                                       {"bytes already the system's", Unsent::kSystems, 2048},
                                       {"bytes sent and never acknowledged", Unsent::kUnacknowledged, 0},
                                       {"nothing unsent", Unsent::kNone, 2048}};
    // One block the system takes whole (its send buffer starts at 16 KiB), larger than
    // a 2 KiB receive buffer lets through.
    constexpr int32_t kSmallBlock = 8192;
    auto systemHoldsAll = [&](RawPeer& peer) {
        if (!peer.GetsUnchoked()) return false;
        const int32_t before = seeder.m_uploadAdds.load();
        return SendAll(peer.fd, Msg(qv::peerwire::kRequest, Range(0, 0, kSmallBlock))) &&
               qvtest::waitFor([&] {
                   return seeder.m_uploadAdds.load() > before && network->UnsentBytesInAll() == 0 &&
                          seederSide(peer).sendQueue > 0;
               });
    };
    // Drops every data segment from now on and asks for one block: the system sends it
    // whole (a new connection's first window) and holds it until acknowledged.
    auto stopsAcknowledging = [&](RawPeer& peer) {
        if (!peer.GetsUnchoked() || !qvtest::DropIncomingData(peer.fd)) return false;
        const int32_t before = seeder.m_uploadAdds.load();
        return SendAll(peer.fd, Msg(qv::peerwire::kRequest, Range(0, 0, kSmallBlock))) &&
               qvtest::waitFor([&] {
                   return seeder.m_uploadAdds.load() > before && network->UnsentBytesInAll() == 0 &&
                          seederSide(peer).sendQueue >= qv::peerwire::kPieceHeaderLength + kSmallBlock;
               });
    };
    // Reads the one block it asks for: whatever the seeder wrote for it, it has taken.
    auto readsAll = [&](RawPeer& peer) {
        if (!peer.GetsUnchoked() || !SendAll(peer.fd, Msg(qv::peerwire::kRequest, Range(0, 0, kSmallBlock)))) {
            return false;
        }
        for (;;) {
            const std::string m = ReadMessage(peer.fd);
            if (m.empty()) return false;
            if (m.size() > 4 && m[4] == qv::peerwire::kPiece) return true;
        }
    };
    // The end of the stream as the peer reads it: in order (true), or a reset or time-out.
    auto endsInOrder = [](int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return n == 0;
        }
    };
    RawPeer* reader = &newcomer;
    std::vector<std::unique_ptr<RawPeer>> more;
    for (const ClosedPeer& c : kClosedPeers) {
        SCOPED_TRACE(c.where);
        if (reader == nullptr) {
            ASSERT_TRUE(qvtest::waitFor([&] { return established() == 0; })) << established() << " connections";
            more.push_back(std::make_unique<RawPeer>());
            reader = more.back().get();
            reader->receiveBuffer = c.receiveBuffer;
            ASSERT_TRUE(reader->Open(port, hash, static_cast<char>('o' + more.size()))) << reader->failure;
        }
        asked = 0;
        if (c.unsent == Unsent::kSystems) {
            ASSERT_TRUE(systemHoldsAll(*reader)) << "unsent " << network->UnsentBytesInAll() << ", the system's queue "
                                                 << seederSide(*reader).sendQueue;
        } else if (c.unsent == Unsent::kSeeders) {
            ASSERT_TRUE(stopsReading(*reader)) << asked << " blocks asked";
        } else if (c.unsent == Unsent::kUnacknowledged) {
            ASSERT_TRUE(stopsAcknowledging(*reader)) << "the system's queue " << seederSide(*reader).sendQueue;
        } else {
            ASSERT_TRUE(readsAll(*reader));
        }
        ASSERT_TRUE(SendAll(reader->fd, Msg(20)));
        if (c.unsent == Unsent::kNone) {
            // Closed gracefully, as before: the peer reads the end of its stream.
            EXPECT_TRUE(endsInOrder(reader->fd)) << std::strerror(errno);
            EXPECT_TRUE(qvtest::waitFor([&] {
                const qvtest::TcpRow row = seederSide(*reader);
                return row.state != qvtest::kTcpEstablished && row.sendQueue <= 1 && network->UnsentBytesInAll() == 0;
            })) << "the seeder's side: state " << seederSide(*reader).state;
        } else {
            // Gone within 10 s: a graceful close of what was never acknowledged would keep
            // the socket for about 100 s.
            EXPECT_TRUE(qvtest::waitFor(
                [&] { return seederSide(*reader).state == 0 && network->UnsentBytesInAll() == 0; },
                std::chrono::seconds(10)))
                << "closed for its fault, on the seeder's side: state " << seederSide(*reader).state << ", "
                << seederSide(*reader).sendQueue << " bytes queued; unsent " << network->UnsentBytesInAll();
            EXPECT_TRUE(reader->WaitClosed());
        }
        reader = nullptr;
    }
    EXPECT_EQ(established(), 0);
}

}  // namespace

namespace {

// Other clients (aria2c) take no peer address on their command line: they download from
// our `qvp2p seed` through a tracker (http_tracker.py) that names it, and our `qvp2p get`
// is told the port they seed on.
struct OtherClient {
    const char* name;  // the test's
    const char* program;
    // The command that downloads (seed false) or seeds (true) torrent in dir, listening on
    // port; settings is a folder of its own for the client's configuration.
    std::vector<std::string> (*command)(bool seed, const std::string& torrent, const std::string& dir,
                                        uint16_t port, const fs::path& settings);
};

std::vector<std::string> Aria2(bool seed, const std::string& torrent, const std::string& dir, uint16_t port,
                               const fs::path&) {
    return {"/usr/bin/aria2c", "-q", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false", "--listen-port=" + std::to_string(port),
            seed ? "--seed-ratio=0.0" : "--seed-time=0", seed ? "-V" : "--bt-stop-timeout=120",
            "-d", dir, torrent};
}

// For the test's listing: its name, not its bytes.
void PrintTo(const OtherClient& client, std::ostream* os) { *os << client.name; }

const OtherClient kOtherClients[] = {{"Aria2c", "aria2c", Aria2}};

// The content with a torrent whose tracker is http_tracker.py on trackerPort.
std::string MakeTrackedTorrent(const fs::path& dir, const Content& content, uint16_t trackerPort) {
    const std::string torrent = (dir / "tracked.torrent").string();
    auto made = qvtest::runCommand({"mktorrent", "-l", "15", "-a",
                                    "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce", "-o",
                                    torrent, content.root.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return torrent;
}

bool SameFiles(const Content& content, const fs::path& otherRoot) {
    for (const auto& [path, data] : content.files) {
        std::error_code ec;
        if (fs::file_size(otherRoot / path, ec) != data.size() || ec) return false;
        if (qvtest::readFile(otherRoot / path) != data) return false;
    }
    return true;
}

class PeerwireOtherClient : public ::testing::TestWithParam<OtherClient> {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram(GetParam().program)) GTEST_SKIP() << GetParam().program << " missing";
        if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    }
};

TEST_P(PeerwireOtherClient, DownloadsFromOurSeeder) {
    const std::string address = "127.0.0.1";
    qvtest::TempDir dir;
    Content content = MakeContent(dir.path() / "seed", "pack", 91);
    const uint16_t trackerPort = qvtest::freeLoopbackPort();
    const std::string torrent = MakeTrackedTorrent(dir.path(), content, trackerPort);
    const uint16_t port = qvtest::freeLoopbackPort();
    Child seeder(QvpSeed(torrent, dir.path(), port));
    ASSERT_EQ(seeder.ReadLine(), SeedingOn(port));
    Child tracker({kPython, std::string(QV_SOURCE_DIR) + "/p2p/tests/http_tracker.py",
                   std::to_string(trackerPort), address + ":" + std::to_string(port)});
    ASSERT_EQ(tracker.ReadLine(), "ready");

    const fs::path out = dir.path() / "theirs";
    fs::create_directories(out);
    Child client(GetParam().command(false, torrent, out.string(), qvtest::freeLoopbackPort(),
                                    dir.path() / "settings"));
    EXPECT_TRUE(qvtest::waitFor([&] { return SameFiles(content, out / "pack"); }));
}

TEST_P(PeerwireOtherClient, WeDownloadFromItsSeed) {
    qvtest::TempDir dir;
    Content content = MakeContent(dir.path() / "seed", "pack", 93);
    // Nobody answers at the tracker's address: the client seeds for whoever connects.
    const std::string torrent = MakeTrackedTorrent(dir.path(), content, qvtest::freeLoopbackPort());
    const uint16_t port = qvtest::freeLoopbackPort();
    Child client(GetParam().command(true, torrent, (dir.path() / "seed").string(), port, dir.path() / "settings"));
    ASSERT_TRUE(qvtest::waitFor(
        [&] {
            const int fd = ConnectLoopback(port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        }))
        << GetParam().name << " does not listen";

    const fs::path ours = dir.path() / "ours";
    auto got = qvtest::runCommand({"timeout", "120", qvtest::binPath("qvp2p").string(), "get", torrent,
                                   ours.string(), "--peer", "127.0.0.1:" + std::to_string(port)});
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    ExpectSameFiles(content, ours / "pack");
}

INSTANTIATE_TEST_SUITE_P(Clients, PeerwireOtherClient, ::testing::ValuesIn(kOtherClients),
                         [](const ::testing::TestParamInfo<OtherClient>& info) { return std::string(info.param.name); });

}  // namespace
