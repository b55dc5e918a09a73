// Web-seed URLs and range fetches against a real nginx on loopback: one ranged GET per
// file a range crosses, 64-bit offsets, and the errors a broken seed leaves in the detail.
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_downloader.h"
#include "p2p/tests/torrent_fixture.h"
#include "p2p/web_seeding.h"
#include "tests/support/http_misbehaving_server.h"
#include "tests/support/nginx_fixture.h"

namespace {

using qvtest::ContentFile;
using qvtest::FakeSession;
using qvtest::MakeMetainfo;
using qvtest::TorrentHandle;

constexpr int32_t kFetchPiece = 16384;

TEST(DiskWebSeedUrl, EachComponentIsEncodedOnItsOwn) {
    struct Case {
        const char* name;
        const char* seed;
        const char* path;
        int rc;
        std::string url;
    };
    // A null and an empty name both leave the name out, with no doubled slash. A slash inside a
    // path separates components and stays, while each byte of a multi-byte character is escaped by
    // itself. An empty component, as in a//b, is refused.
    const std::array<Case, 7> cases{{
        {"game", "http://h/seed", "dir/a b.bin", 0, "http://h/seed/game/dir/a%20b.bin"},
        {nullptr, "http://h/seed", "one.bin", 0, "http://h/seed/one.bin"},
        {"", "http://h", "x", 0, "http://h/x"},
        {"g", "http://h", "\xED\x95\x9C/%+?#", 0, "http://h/g/%ED%95%9C/%25%2B%3F%23"},
        {"g", nullptr, "x", -1, ""},
        {"g", "http://h", nullptr, -1, ""},
        {"g", "http://h", "a//b", -1, ""},
    }};
    for (const Case& c : cases) {
        std::string url;
        EXPECT_EQ(qv::BuildWebSeedUrl(c.name, c.seed, c.path, url), c.rc) << c.url;
        if (c.rc == 0) {
            EXPECT_EQ(url, c.url);
        }
    }
    std::string url;
    // The base is 9 + 1000 = 1009 bytes and the joining slash makes 1010, so 13 more give 1023,
    // the longest URL accepted, and 14 give 1024. Five spaces would fit as they stand, at 1015,
    // but encoded they take 15 bytes and reach 1025.
    std::string base = "http://h/" + std::string(1000, 's');
    EXPECT_EQ(qv::BuildWebSeedUrl(nullptr, base.c_str(), std::string(13, 'x').c_str(), url), 0);
    EXPECT_EQ(url.size(), qv::kMaxWebSeedUrlBytes);
    EXPECT_EQ(qv::BuildWebSeedUrl(nullptr, base.c_str(), std::string(14, 'x').c_str(), url), -1);
    // Encoding triples a byte: the limit holds for the encoded form.
    EXPECT_EQ(qv::BuildWebSeedUrl(nullptr, base.c_str(), std::string(5, ' ').c_str(), url), -1);
}

// The content of the three-file torrent is placed under the nginx root and not in the save path,
// so the bytes a test gets back come from the web seed.
class DiskWebSeed : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    // SetUp runs this with default options; a test that needs others calls it again, which
    // replaces the server and the torrent while the session, save directory and downloader stay.
    void Start(qvtest::NginxOptions options) {
        m_nginx = std::make_unique<qvtest::NginxFixture>(std::move(options));
        // Different seeds give each file its own bytes, so data from a wrong file or offset would
        // not match m_all, the files joined in torrent order.
        m_files = {{"a.bin", qvtest::randomBytes(70000, 1)}, {"sub/b.bin", qvtest::randomBytes(10000, 2)},
                   {"sub/c d.bin", qvtest::randomBytes(70000, 3)}};
        for (const auto& f : m_files) m_nginx->putFile("seed/content/" + f.path, f.data);
        m_all = m_files[0].data + m_files[1].data + m_files[2].data;
        qv::Torrent* raw = nullptr;
        ASSERT_EQ(qv::Torrent::Create(&m_session, "content.torrent",
                                      MakeMetainfo("content", true, m_files, kFetchPiece), &raw), 0);
        m_torrent.Reset(raw);
        ASSERT_EQ(m_torrent->SetSavePath(m_save.path().c_str()), 0);
        ASSERT_EQ(m_torrent->SetWebSeedUrl(m_nginx->url("seed").c_str()), 0);
        ASSERT_EQ(qvtest::StartAndVerify(m_torrent.get()), 0);
        ASSERT_EQ(m_http.Initialize(), qv::kHttpOk);
    }

    // nginx logs a request after answering it, so a fetch can return before its entry is there. A
    // wait that runs out records a failure and still returns the log, which may then be shorter
    // than count.
    std::vector<qvtest::AccessLogEntry> Log(std::size_t count) {
        EXPECT_TRUE(m_nginx->waitForRequests(count));
        return m_nginx->accessLog();
    }

    // Members are destroyed in reverse order: the torrent goes before the server, the save
    // directory and the session it was created with, so the session has to stay declared ahead of
    // it.
    FakeSession m_session;
    qvtest::TempDir m_save;
    std::unique_ptr<qvtest::NginxFixture> m_nginx;
    std::vector<ContentFile> m_files;
    std::string m_all;
    TorrentHandle m_torrent;
    qv::HttpDownloader m_http;
};

TEST_F(DiskWebSeed, RangeAcrossTwoFilesIsTwoRequests) {
    // Piece 4 starts at 65536 in a.bin (which ends at 70000); 14464 bytes reach to the end
    // of sub/b.bin.
    std::vector<uint8_t> buffer(kFetchPiece, 0xAA);
    qv::TorrentErrorDetail detail;
    ASSERT_EQ(qv::FetchWebSeedRange(*m_torrent.get(), buffer.data(), &m_http, 4, 0, 14464, &detail), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 14464), m_all.substr(65536, 14464));
    EXPECT_EQ(buffer[14464], 0xAA) << "nothing beyond the range is written";
    EXPECT_TRUE(detail.m_text.empty());
    auto log = Log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].uri, "/seed/content/a.bin");
    EXPECT_EQ(log[0].range, "bytes=65536-69999");
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[1].uri, "/seed/content/sub/b.bin");
    EXPECT_EQ(log[1].range, "bytes=0-9999");

    // A range inside one file, at an offset within the piece, with an encoded name.
    ASSERT_EQ(qv::FetchWebSeedRange(*m_torrent.get(), buffer.data(), &m_http, 5, 100, 2000, &detail), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2000), m_all.substr(5 * kFetchPiece + 100, 2000));
    log = Log(3);
    EXPECT_EQ(log.back().uri, "/seed/content/sub/c%20d.bin");
    // Piece 5 starts at 81920, so offset 100 is byte 82020 of the torrent. This file begins at
    // 80000, which gives 2020 within it, and 2000 bytes end at 4019 because a Range end is
    // inclusive.
    EXPECT_EQ(log.back().range, "bytes=2020-4019");
}

TEST_F(DiskWebSeed, BadArgumentsAndStoppedTorrent) {
    std::vector<uint8_t> buffer(kFetchPiece);
    struct Case {
        const char* what;
        bool buffer;
        bool downloader;
        int32_t index, offset, length;
        int rc;
    };
    int32_t last = m_torrent->PieceCount() - 1;
    int32_t lastLength = m_torrent->PieceLength(last);
    // Each refused case breaks one rule. Offset 100 with length 16285 ends at 16385, one byte over
    // the piece; the last piece, 2544 bytes long, is held to its own length. The final case must
    // succeed, which shows the limits are not one too strict.
    const std::array<Case, 9> cases{{
        {"null buffer", false, true, 0, 0, 10, 1},
        {"null downloader", true, false, 0, 0, 10, 1},
        {"index past the end", true, true, last + 1, 0, 10, 1},
        {"negative offset", true, true, 0, -1, 10, 1},
        {"zero length", true, true, 0, 0, 0, 1},
        {"past the piece", true, true, 0, 100, kFetchPiece - 99, 1},
        {"past the short last piece", true, true, last, 0, lastLength + 1, 1},
        {"offset at the piece end", true, true, 0, kFetchPiece, 1, 1},
        {"last byte of the torrent", true, true, last, lastLength - 1, 1, 0},
    }};
    for (const Case& c : cases) {
        qv::TorrentErrorDetail detail;
        EXPECT_EQ(qv::FetchWebSeedRange(*m_torrent.get(), c.buffer ? buffer.data() : nullptr, c.downloader ? &m_http : nullptr,
                                               c.index, c.offset, c.length, &detail),
                  c.rc)
            << c.what;
    }
    // The one byte of the last case lands at the start of the buffer, not at its offset of 2543
    // within the piece.
    EXPECT_EQ(buffer[0], static_cast<uint8_t>(m_all.back()));
    // This comes last because a stopped torrent answers 6 even to valid arguments, which would
    // hide the results above.
    qvtest::StopAndWaitIdle(m_torrent.get());
    qv::TorrentErrorDetail detail;
    EXPECT_EQ(qv::FetchWebSeedRange(*m_torrent.get(), buffer.data(), &m_http, 0, 0, 10, &detail), 6);
}

TEST_F(DiskWebSeed, MissingFileFailsWithItsStatusAndAddress) {
    // Removed once the torrent has started, so the fetch is what meets the gap. All of piece 4
    // means 4464 bytes from a.bin, 10000 from sub/b.bin and 1920 from sub/c d.bin, which is not
    // requested once sub/b.bin has failed.
    std::filesystem::remove(m_nginx->root() / "seed/content/sub/b.bin");
    std::vector<uint8_t> buffer(kFetchPiece);
    qv::TorrentErrorDetail detail;
    EXPECT_EQ(qv::FetchWebSeedRange(*m_torrent.get(), buffer.data(), &m_http, 4, 0, kFetchPiece, &detail), 17);
    EXPECT_EQ(detail.m_systemError, 404u);
    // The loopback address as eight hex digits, its last byte first.
    EXPECT_EQ(detail.m_address, "0100007f");
    EXPECT_EQ(detail.m_text, "content/sub/b.bin");
    auto log = Log(4);
    ASSERT_EQ(log.size(), 4u) << "one request for a.bin, three attempts for b.bin";
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(log[i].status, 404);
}

TEST_F(DiskWebSeed, SeedThatIgnoresRangesFailsTheLengthTest) {
    qvtest::NginxOptions options;
    // With this setting nginx ignores the Range header and answers 200 with the whole 70000-byte
    // file instead of the 1000 bytes asked for.
    options.serverConfig = "max_ranges 0;";
    Start(std::move(options));
    std::vector<uint8_t> buffer(kFetchPiece);
    qv::TorrentErrorDetail detail;
    EXPECT_EQ(qv::FetchWebSeedRange(*m_torrent.get(), buffer.data(), &m_http, 1, 0, 1000, &detail), 17);
    EXPECT_EQ(detail.m_systemError, 0u) << "a right status with a wrong length stores no code";
    EXPECT_EQ(detail.m_text, "content/a.bin");
    auto log = Log(3);
    ASSERT_EQ(log.size(), 3u);
    for (const auto& entry : log) EXPECT_EQ(entry.status, 200);
}

TEST_F(DiskWebSeed, OffsetsBeyondFourGibibytes) {
    // A sparse 5 GiB single file; only the bytes fetched are written.
    constexpr uint64_t kSize = 5ull << 30;
    constexpr int32_t kBigPiece = 4 << 20;
    const uint64_t pieceCount = kSize / kBigPiece;
    // 1200 * 4194304 = 5033164800, above 2^32 = 4294967296. An offset cut to 32 bits would become
    // 738197504 and read zeros from the hole instead of the marker.
    const int32_t index = 1200;  // starts at 4.6875 GiB
    const std::string marker = qvtest::randomBytes(3000, 5);
    auto path = m_nginx->root() / "big" / "huge.bin";
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        // The index is widened before the multiplication, as the product does not fit in 32 bits.
        // Seeking past the end of the new file leaves a hole before the marker, and resize_file
        // adds another after it.
        out.seekp(static_cast<std::streamoff>(uint64_t{index} * kBigPiece + 777));
        out.write(marker.data(), static_cast<std::streamsize>(marker.size()));
    }
    std::filesystem::resize_file(path, kSize);

    // Filled in by hand: MakeMetainfo is given the files' data, which here would mean 5 GiB in
    // memory.
    qv::TorrentMetainfo info;
    info.name = "huge.bin";
    info.pieceLength = kBigPiece;
    info.totalLength = kSize;
    info.files.push_back({"huge.bin", kSize, 0});
    info.pieceHashes.assign(pieceCount * 20, '\0');
    info.pieceCount = static_cast<int32_t>(pieceCount);
    qv::Torrent* raw = nullptr;
    ASSERT_EQ(qv::Torrent::Create(&m_session, "huge.torrent", info, &raw), 0);
    TorrentHandle big(raw);
    ASSERT_EQ(big->SetSavePath(m_save.path().c_str()), 0);
    // The name of a single-file torrent is not a directory: the request must go to big/huge.bin,
    // without the name in front a second time.
    ASSERT_EQ(big->SetWebSeedUrl(m_nginx->url("big").c_str()), 0);
    big->DeselectAllFiles();  // nothing to verify on disk
    ASSERT_EQ(qvtest::StartAndVerify(big.get()), 0);

    std::vector<uint8_t> buffer(marker.size());
    qv::TorrentErrorDetail detail;
    ASSERT_EQ(qv::FetchWebSeedRange(*big.get(), buffer.data(), &m_http, index, 777, static_cast<int32_t>(marker.size()),
                                     &detail),
              0)
        << detail.m_systemError;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), marker);
    auto log = Log(1);
    ASSERT_EQ(log.size(), 1u);
    // 5033164800 + 777 = 5033165577, and 3000 bytes from there end at 5033168576.
    EXPECT_EQ(log[0].range, "bytes=5033165577-5033168576");
}

}  // namespace

namespace {

// An answer cut short by the server still brought the start of the range: the next attempt
// asks only for the rest, and the bytes of both answers make up the range.
TEST(DiskWebSeedRetry, AnswerCutShortIsContinuedWhereItStopped) {
    qvtest::MisbehavingHttpServer server(qvtest::MisbehavingHttpServer::kCutOnce, 70000);
    FakeSession session;
    qvtest::TempDir save;
    qv::Torrent* raw = nullptr;
    ASSERT_EQ(qv::Torrent::Create(&session, "one.torrent", MakeMetainfo("one.bin", false, {{"one.bin", server.body()}}, kFetchPiece),
                                  &raw),
              0);
    TorrentHandle torrent(raw);
    ASSERT_EQ(torrent->SetSavePath(save.path().c_str()), 0);
    ASSERT_EQ(torrent->SetWebSeedUrl(server.url("seed").c_str()), 0);
    ASSERT_EQ(qvtest::StartAndVerify(torrent.get()), 0);
    qv::HttpDownloader http;
    ASSERT_EQ(http.Initialize(), qv::kHttpOk);
    // One byte longer than the piece, so a continuation that wrote too far would change the last
    // 0xAA.
    std::vector<uint8_t> buffer(kFetchPiece + 1, 0xAA);
    qv::TorrentErrorDetail detail;
    ASSERT_EQ(qv::FetchWebSeedRange(*torrent.get(), buffer.data(), &http, 1, 0, kFetchPiece, &detail), 0) << detail.m_systemError;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + kFetchPiece), server.body().substr(kFetchPiece, kFetchPiece));
    EXPECT_EQ(buffer[kFetchPiece], 0xAA);
    // The first answer stopped after 8192 of 16384 bytes, so the second request starts at 16384 +
    // 8192 = 24576. A retry from the beginning would show the first range twice.
    EXPECT_EQ(server.ranges(), (std::vector<std::string>{"bytes=16384-32767", "bytes=24576-32767"}));
}

}  // namespace

namespace {

// A stop of the torrent while a web seed drips a byte a second ends the running transfer at
// its next progress step, and no attempt starts after it: the fetch returns "stopped" long
// before the transfer's own 60 s floor would end it, with the one request the server saw.
TEST(DiskWebSeedStop, StopCutsTheRunningTransferAndStartsNoOtherAttempt) {
    // Held by pointer so that the server can be taken down before the test ends if the fetch does
    // not stop.
    auto server = std::make_unique<qvtest::MisbehavingHttpServer>(qvtest::MisbehavingHttpServer::kDrip, 70000);
    FakeSession session;
    qvtest::TempDir save;
    qv::Torrent* raw = nullptr;
    ASSERT_EQ(qv::Torrent::Create(&session, "one.torrent", MakeMetainfo("one.bin", false, {{"one.bin", server->body()}}, kFetchPiece),
                                  &raw),
              0);
    TorrentHandle torrent(raw);
    ASSERT_EQ(torrent->SetSavePath(save.path().c_str()), 0);
    ASSERT_EQ(torrent->SetWebSeedUrl(server->url("seed").c_str()), 0);
    ASSERT_EQ(qvtest::StartAndVerify(torrent.get()), 0);
    qv::HttpDownloader http;
    ASSERT_EQ(http.Initialize(), qv::kHttpOk);
    std::vector<uint8_t> buffer(kFetchPiece);
    qv::TorrentErrorDetail detail;
    // -1 means the fetch is still running. It is atomic because this thread polls it while the
    // other one writes it.
    std::atomic<int> rc{-1};
    // The thread uses these locals by reference, so it must be joined before they go. Until then
    // the checks are EXPECT: an ASSERT would return with the thread still joinable, and its
    // destructor would end the process.
    std::thread fetch([&] { rc = qv::FetchWebSeedRange(*torrent.get(), buffer.data(), &http, 1, 0, kFetchPiece, &detail); });
    // Underway: the server has the request and sends its first bytes.
    EXPECT_TRUE(qvtest::waitFor([&] { return !server->ranges().empty(); }, std::chrono::seconds(30)));
    torrent->Stop();
    // Within about a second; a transfer that nothing cuts runs until its 60 s floor, three
    // times over. The bound only tells the two apart on a loaded machine.
    const bool ended = qvtest::waitFor([&] { return rc.load() != -1; }, std::chrono::seconds(20));
    // Copied first, since the next step may destroy the server.
    const std::vector<std::string> ranges = server->ranges();
    if (!ended) {
        // The server's going away ends the transfer, so the thread can be joined.
        server.reset();
    }
    fetch.join();
    ASSERT_TRUE(ended) << "the fetch went on after the stop";
    EXPECT_EQ(rc.load(), 6);
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=16384-32767"}));
}

}  // namespace
