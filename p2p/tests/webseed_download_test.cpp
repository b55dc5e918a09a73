// Whole torrents fetched by a running session from web seeds on loopback: nginx with byte
// ranges, nginx with a file removed, and python's http.server, which ignores ranges. The
// nginx access log shows what was asked for.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>

#include "net/http_downloader.h"
#include "p2p/tests/session_fixture.h"
#include "p2p/web_seeding.h"
#include "platform/clock.h"
#include "tests/support/http_child_process.h"
#include "tests/support/http_misbehaving_server.h"
#include "tests/support/nginx_fixture.h"

namespace {

using qvtest::SeedFile;

constexpr int32_t kSeedPiece = 32768;  // mktorrent -l 15

// Sizes that put file borders inside pieces, a one-byte file and a file of whole pieces.
std::vector<SeedFile> Content(std::size_t scale = 1) {
    return {{"a.bin", qvtest::randomBytes(70000 * scale, 1)},
            {"b/c.bin", qvtest::randomBytes(1, 2)},
            {"b/d e.bin", qvtest::randomBytes(40000 * scale, 3)},
            {"b/f/g.bin", qvtest::randomBytes(32768 * scale, 4)},
            {"h.bin", qvtest::randomBytes(100001 * scale, 5)}};
}

class WebSeedDownload : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    }

    // Content under <nginx root>/seed/content and its torrent beside the save folder.
    std::string Serve(qvtest::NginxFixture& nginx, const std::vector<SeedFile>& files) {
        std::string path = qvtest::MakeTorrent(nginx.root() / "seed", "content", files);
        std::filesystem::rename(path, m_dir / "content.torrent");
        return (m_dir / "content.torrent").string();
    }

    // Starts the session (set up before) and lists and starts the torrent on it, saved to
    // the save folder with the web seed; null on failure.
    qv::Torrent* StartSeeded(qv::P2PSession& session, qvtest::Listed& listed, const std::string& torrentPath,
                             const std::string& seedUrl) {
        const int sessionStarted = session.Start(0);
        EXPECT_EQ(sessionStarted, 0);
        if (sessionStarted != 0) return nullptr;
        qv::Torrent* torrent = listed.Add(qvtest::AddSeeded(session, torrentPath, m_save.path(), seedUrl));
        if (torrent == nullptr) return nullptr;
        const int started = torrent->Start();
        EXPECT_EQ(started, 0);
        return started == 0 ? torrent : nullptr;
    }

    // An error is recorded on the engine's thread just before the torrent is stopped: a
    // failed torrent is done once both hold.
    bool WaitDone(qv::Torrent* torrent, std::chrono::milliseconds deadline = qvtest::kPatientWait) {
        return qvtest::waitFor([&] {
            return (torrent->IsReady() && torrent->GetBytesLeft() == 0) ||
                   (torrent->GetError() != 0 && torrent->IsStopped());
        }, deadline);
    }

    qvtest::TempDir m_dir;
    qvtest::TempDir m_save;
};

TEST_F(WebSeedDownload, MultiFileTorrentArrivesWhole) {
    qvtest::NginxFixture nginx;
    auto files = Content();
    std::string torrentPath = Serve(nginx, files);
    qv::P2PSession session;
    qvtest::Listed listed(session);
    qv::Torrent* torrent = StartSeeded(session, listed, torrentPath, nginx.url("seed"));
    ASSERT_NE(torrent, nullptr);
    ASSERT_TRUE(WaitDone(torrent));
    ASSERT_EQ(torrent->GetError(), 0);
    EXPECT_EQ(torrent->PresentPieceCount(), torrent->PieceCount());
    EXPECT_EQ(torrent->GetWebSeedBytes(), torrent->TotalLength()) << "every block fetched once";
    for (const auto& f : files) {
        auto got = m_save.path() / "content" / f.path;
        EXPECT_EQ(qvtest::sha1sumOf(got), qvtest::sha1sumOf(nginx.root() / "seed/content" / f.path)) << f.path;
    }
    for (const auto& entry : nginx.accessLog()) {
        EXPECT_TRUE(entry.status == 206 || (entry.status == 200 && entry.range == "-")) << entry.uri << " " << entry.range;
    }
    // The engine's pieces of the session are gone once the torrent is done.
    EXPECT_TRUE(qvtest::waitFor([&] { return session.Scheduler()->PieceCount() == 0; }));
}

TEST_F(WebSeedDownload, RemovedFileStopsTheTorrentNamingFileAndStatus) {
    qvtest::NginxFixture nginx;
    std::string torrentPath = Serve(nginx, Content());
    std::filesystem::remove(nginx.root() / "seed/content/b/d e.bin");
    qv::P2PSession session;
    qvtest::Listed listed(session);
    qv::Torrent* torrent = StartSeeded(session, listed, torrentPath, nginx.url("seed"));
    ASSERT_NE(torrent, nullptr);
    ASSERT_TRUE(WaitDone(torrent));
    std::unique_ptr<qv::TorrentErrorDetail> detail;
    EXPECT_EQ(torrent->GetError(&detail), 17);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->m_systemError, 404u);
    EXPECT_EQ(detail->m_text, "content/b/d e.bin");
    EXPECT_EQ(detail->m_address, "0100007f");
    EXPECT_TRUE(torrent->IsStopped());
    EXPECT_TRUE(qvtest::waitFor([&] { return !torrent->IsRunning(); })) << "every hold given back";
}

TEST_F(WebSeedDownload, SeedThatIgnoresRangesStopsTheTorrent) {
    qvtest::TempDir root;
    auto files = Content();
    std::string made = qvtest::MakeTorrent(root.path() / "seed", "content", files);
    ASSERT_FALSE(made.empty());
    uint16_t port = qvtest::freeLoopbackPort();
    qvtest::ChildProcess server;
    server.start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port), "--directory",
                  root.path().string()});
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    qv::HttpDownloader probe;
    ASSERT_EQ(probe.Initialize(), qv::kHttpOk);
    ASSERT_TRUE(qvtest::waitFor([&] {
        return probe.Head((base + "/seed/content/a.bin").c_str()) == qv::kHttpOk && probe.ResponseCode() == 200;
    }));
    qv::P2PSession session;
    qvtest::Listed listed(session);
    qv::Torrent* torrent = StartSeeded(session, listed, made, base + "/seed");
    ASSERT_NE(torrent, nullptr);
    ASSERT_TRUE(WaitDone(torrent));
    std::unique_ptr<qv::TorrentErrorDetail> detail;
    EXPECT_EQ(torrent->GetError(&detail), 17);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->m_systemError, 0u) << "a whole file for a range is a wrong length, with no code";
    EXPECT_EQ(detail->m_text.rfind("content/", 0), 0u) << detail->m_text;
}

// The HTTP limit, measured: bytes fetched by any moment stay within what the limit allows
// from the start plus the one second the scheduler may send ahead. Elapsed time is taken
// generously (from before the start), so a slow machine can only make the check easier.
TEST_F(WebSeedDownload, HttpLimitHoldsOverTheDownload) {
    qvtest::NginxFixture nginx;
    auto files = Content(4);  // about 1 MiB
    std::string torrentPath = Serve(nginx, files);
    constexpr int32_t kLimit = 512 * 1024;
    qv::P2PSession session;
    ASSERT_EQ(session.SetHttpDownloadBandwidthLimit(kLimit), 0);
    auto start = std::chrono::steady_clock::now();
    qvtest::Listed listed(session);
    qv::Torrent* torrent = StartSeeded(session, listed, torrentPath, nginx.url("seed"));
    ASSERT_NE(torrent, nullptr);
    std::vector<std::pair<double, uint64_t>> samples;
    bool done = qvtest::waitFor([&] {
        uint64_t bytes = torrent->GetWebSeedBytes();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        samples.emplace_back(seconds, bytes);
        return (torrent->IsReady() && torrent->GetBytesLeft() == 0) || torrent->GetError() != 0;
    });
    ASSERT_TRUE(done);
    ASSERT_EQ(torrent->GetError(), 0);
    // One run request may end beyond the allowance: add one run (2 MiB caps it, a piece here).
    const double slack = 1.25 * kLimit + kSeedPiece;
    for (const auto& [seconds, bytes] : samples) {
        ASSERT_LE(static_cast<double>(bytes), kLimit * seconds + slack) << "at " << seconds << " s";
    }
    EXPECT_GE(samples.back().first, (static_cast<double>(torrent->TotalLength()) - slack) / kLimit - 0.5)
        << "the whole download cannot be faster than the limit allows";
}

// Stopped half-way and started again, the session fetches no verified piece a second time:
// over both runs, a piece present at the stop was covered by exactly one request per file
// part it spans.
TEST_F(WebSeedDownload, RestartFetchesNoVerifiedPieceAgain) {
    qvtest::NginxFixture nginx;
    auto files = Content(4);
    std::string torrentPath = Serve(nginx, files);
    qv::TorrentMetainfo info = qvtest::ReadInfo(torrentPath);
    qv::P2PSession session;
    ASSERT_EQ(session.SetHttpDownloadBandwidthLimit(256 * 1024), 0);
    qvtest::Listed listed(session);
    qv::Torrent* torrent = StartSeeded(session, listed, torrentPath, nginx.url("seed"));
    ASSERT_NE(torrent, nullptr);
    ASSERT_TRUE(qvtest::waitFor([&] { return torrent->PresentPieceCount() >= 6 || torrent->GetError() != 0; }));
    ASSERT_EQ(session.Stop(), 0);
    EXPECT_FALSE(torrent->IsRunning()) << "the stop ended every piece and fetch of the torrent";
    std::set<int32_t> present;
    for (int32_t i = 0; i < torrent->PieceCount(); ++i) {
        int32_t flag = 0;
        torrent->HasPiece(i, &flag);
        if (flag != 0) present.insert(i);
    }
    ASSERT_LT(present.size(), static_cast<std::size_t>(torrent->PieceCount())) << "stopped before the end";

    ASSERT_EQ(session.SetHttpDownloadBandwidthLimit(64 << 20), 0);
    ASSERT_EQ(session.Start(0), 0);
    ASSERT_EQ(torrent->Start(), 0);
    ASSERT_TRUE(WaitDone(torrent));
    ASSERT_EQ(torrent->GetError(), 0);
    for (const auto& f : files) {
        EXPECT_EQ(qvtest::sha1sumOf(m_save.path() / "content" / f.path), qvtest::sha1sumOf(nginx.root() / "seed/content" / f.path));
    }

    std::map<std::string, uint64_t> offsets;
    for (const auto& f : info.files) {
        std::string uri = "/seed/content/" + f.path;
        for (std::size_t at = uri.find(' '); at != std::string::npos; at = uri.find(' ')) uri.replace(at, 1, "%20");
        offsets[uri] = f.offset;
    }
    std::map<int32_t, int> covered;
    auto log = nginx.accessLog();
    for (const auto& entry : log) {
        auto at = offsets.find(entry.uri);
        ASSERT_NE(at, offsets.end()) << entry.uri;
        uint64_t first = 0;
        uint64_t last = 0;
        ASSERT_EQ(std::sscanf(entry.range.c_str(), "bytes=%lu-%lu", &first, &last), 2) << entry.range;
        for (uint64_t p = (at->second + first) / kSeedPiece; p <= (at->second + last) / kSeedPiece; ++p) {
            ++covered[static_cast<int32_t>(p)];
        }
    }
    for (int32_t piece : present) {
        uint64_t begin = static_cast<uint64_t>(piece) * kSeedPiece;
        uint64_t end = std::min<uint64_t>(begin + kSeedPiece, info.totalLength);
        int parts = 0;
        for (const auto& f : info.files) {
            if (f.size > 0 && f.offset < end && f.offset + f.size > begin) ++parts;
        }
        // A log line may still be on its way; a second fetch can only add lines.
        EXPECT_LE(covered[piece], parts) << "piece " << piece << " was fetched again";
    }
}

}  // namespace

namespace {

TEST_F(WebSeedDownload, ToolGetShowsProgressAndFetchesEveryFile) {
    qvtest::NginxFixture nginx;
    auto files = Content();
    std::string torrentPath = Serve(nginx, files);
    auto out = m_save.path() / "out";
    auto run = qvtest::runCommand({qvtest::binPath("qvp2p").string(), "get", torrentPath, out.string(), "--webseed",
                                   nginx.url("seed"), "--http-limit", "64M"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("100.0%"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("0 B left"), std::string::npos) << run.out;
    for (const auto& f : files) {
        EXPECT_EQ(qvtest::sha1sumOf(out / "content" / f.path), qvtest::sha1sumOf(nginx.root() / "seed/content" / f.path));
    }
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const std::array<Case, 4> cases{{
        {{"get", torrentPath, out.string()}, 2},
        {{"get", torrentPath, out.string(), "--webseed", nginx.url("seed"), "--http-limit", "3G"}, 2},
        {{"get", torrentPath, out.string(), "--webseed", nginx.url("none")}, 1},
        {{"get", (m_dir.path() / "none.torrent").string(), out.string(), "--webseed", nginx.url("seed")}, 1},
    }};
    std::filesystem::remove_all(out);
    for (const Case& c : cases) {
        std::vector<std::string> argv{qvtest::binPath("qvp2p").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = qvtest::runCommand(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    }
}

// Starts the program (argv[0] a full path) with its output and errors appended to the log,
// which exists (empty) once this returns; the child's pid, or -1.
pid_t SpawnLogged(std::vector<std::string> args, const std::string& log) {
    qvtest::writeFile(log, "");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Ctrl-C during "qvp2p get" stops the session cleanly: the program ends by itself with
// its own message and code instead of being killed by the signal.
TEST_F(WebSeedDownload, ToolGetStopsCleanlyOnInterrupt) {
    qvtest::NginxFixture nginx;
    std::string torrentPath = Serve(nginx, Content(8));
    const std::string out = (m_save.path() / "out").string();
    const std::string log = (m_dir.path() / "get.log").string();
    const pid_t pid = SpawnLogged({qvtest::binPath("qvp2p").string(), "get", torrentPath, out, "--webseed",
                                   nginx.url("seed"), "--http-limit", "40K"},
                                  log);
    ASSERT_GE(pid, 0);
    int status = 0;
    bool reaped = false;
    auto reap = [&] {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    };
    // Interrupted once the download runs (its first progress line).
    EXPECT_TRUE(qvtest::waitFor([&] { return qvtest::readFile(log).find('%') != std::string::npos || reap(); }));
    ASSERT_FALSE(reaped) << qvtest::readFile(log);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const bool ended = qvtest::waitFor(reap);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(qvtest::readFile(log).find("interrupted"), std::string::npos) << qvtest::readFile(log);
}

// SIGINT or SIGTERM while the only web seed sends a byte a second: "qvp2p get" ends within
// seconds with its stop code and message (a transfer that nothing cut ran until its 60 s
// floor, three times over), and leaves the folder as it found it: the pieces it had are
// still there byte for byte, nothing of the dripped answer was written, and no other file
// appeared.
TEST_F(WebSeedDownload, ToolGetStopsAtOnceWhileTheWebSeedDrips) {
    constexpr std::size_t kKept = 2 * kSeedPiece;
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        qvtest::MisbehavingHttpServer server(qvtest::MisbehavingHttpServer::kDrip, 4 * kSeedPiece);
        qvtest::TempDir work;
        const std::string torrentPath = qvtest::MakeTorrent(work.path() / "seed", "content", {{"big.bin", server.body()}});
        ASSERT_FALSE(torrentPath.empty());
        // The first two pieces are there; the rest is zeros, so the verification keeps two.
        const auto file = work.path() / "out/content/big.bin";
        const std::string before = server.body().substr(0, kKept) + std::string(server.body().size() - kKept, '\0');
        qvtest::writeFile(file, before);
        const std::string qvp2p = qvtest::binPath("qvp2p").string();
        const std::string log = (work.path() / "get.log").string();
        const pid_t pid = SpawnLogged({qvp2p, "get", torrentPath, (work.path() / "out").string(), "--webseed",
                                       server.url("seed")},
                                      log);
        ASSERT_GE(pid, 0);
        // The web-seed run is underway once the server has its request.
        const bool asked = qvtest::waitFor([&] { return !server.ranges().empty(); }, std::chrono::seconds(30));
        ASSERT_EQ(::kill(pid, signal), 0);
        // Within about a second; the bound only tells that from minutes on a loaded machine.
        const int status = qvtest::waitChild(pid, std::chrono::seconds(20));
        ASSERT_TRUE(asked) << qvtest::readFile(log);
        ASSERT_NE(status, -1) << "still running 20 s after the signal\n" << qvtest::readFile(log);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_NE(qvtest::readFile(log).find("interrupted"), std::string::npos) << qvtest::readFile(log);
        EXPECT_TRUE(qvtest::readFile(file) == before) << "the folder's file changed";
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(work.path() / "out")) {
            names.push_back(std::filesystem::relative(entry.path(), work.path() / "out").generic_string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"content", "content/big.bin"}));
        auto verify = qvtest::runCommand({qvp2p, "verify", torrentPath, (work.path() / "out").string()});
        EXPECT_NE(verify.out.find("pieces present: 2 of 4"), std::string::npos) << verify.out << verify.err;
    }
}

}  // namespace

namespace {

// "qvp2p get" ended half-way (Ctrl-C, or killed outright) and run again asks the server
// once for each range it still lacks: in the second run's part of nginx's log no byte of
// any file is asked for twice. The runs are told apart by nginx's connection numbers,
// which only grow: a request of the first run that nginx logs late has a lower one than a
// marker request made between the runs.
TEST_F(WebSeedDownload, ResumedToolGetAsksEachMissingRangeOnce) {
    for (int signal : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(signal == SIGINT ? "interrupted" : "killed");
        qvtest::NginxFixture nginx;
        auto files = Content(8);
        std::string torrentPath = Serve(nginx, files);
        nginx.putFile("marker", "m");
        const std::string out = (m_save.path() / (signal == SIGINT ? "int" : "kill")).string();
        auto get = [&](const char* limit) {
            return std::vector<std::string>{qvtest::binPath("qvp2p").string(), "get", torrentPath, out,
                                            "--webseed", nginx.url("seed"), "--http-limit", limit};
        };
        // A request of our own, once its line is logged: its connection number. nginx (one
        // worker) has logged every request answered before it by then.
        auto mark = [&](const std::string& name) -> uint64_t {
            qv::HttpDownloader http;
            if (http.Initialize() != qv::kHttpOk || http.Get(nginx.url("marker?" + name).c_str()) != qv::kHttpOk) {
                return 0;
            }
            uint64_t connection = 0;
            qvtest::waitFor([&] {
                for (const auto& entry : nginx.accessLog()) {
                    if (entry.uri == "/marker?" + name) connection = entry.connection;
                }
                return connection != 0;
            });
            return connection;
        };
        {
            qvtest::ChildProcess first;
            first.start(get("512K"));
            // A quarter of the content fetched, so both runs have work.
            ASSERT_TRUE(nginx.waitForRequests(16)) << nginx.errorLog();
            ASSERT_EQ(::kill(first.pid(), signal), 0);
            ASSERT_TRUE(qvtest::waitFor([&] { return first.exited(); }));
        }
        const uint64_t between = mark("between");
        ASSERT_NE(between, 0u);

        auto second = qvtest::runCommand(get("64M"));
        ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
        for (const auto& f : files) {
            EXPECT_EQ(qvtest::sha1sumOf(std::filesystem::path(out) / "content" / f.path),
                      qvtest::sha1sumOf(nginx.root() / "seed/content" / f.path))
                << f.path;
        }
        const uint64_t after = mark("after");
        ASSERT_NE(after, 0u);
        std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> asked;
        std::size_t firstRun = 0;
        std::size_t secondRun = 0;
        for (const auto& entry : nginx.accessLog()) {
            if (entry.uri.rfind("/seed/", 0) != 0) continue;
            if (entry.connection < between) {
                ++firstRun;
                continue;
            }
            uint64_t from = 0;
            uint64_t to = 0;
            ASSERT_EQ(std::sscanf(entry.range.c_str(), "bytes=%lu-%lu", &from, &to), 2) << entry.range;
            asked[entry.uri].emplace_back(from, to);
            ++secondRun;
        }
        EXPECT_GE(firstRun, 16u);
        EXPECT_GT(secondRun, 0u) << "the first run left work for the second";
        for (auto& [uri, ranges] : asked) {
            std::sort(ranges.begin(), ranges.end());
            for (std::size_t i = 1; i < ranges.size(); ++i) {
                EXPECT_GT(ranges[i].first, ranges[i - 1].second)
                    << uri << ": bytes " << ranges[i].first << "-" << ranges[i].second << " asked again\n"
                    << second.err;
            }
        }
    }
}

// "qvp2p get" with a slow web seed and a seeding peer together, as the updater's torrents
// have them. With a low HTTP limit a piece goes to the web seed only while the seed's budget
// can take it now, so the peer is asked for the rest; at a limit of 0 the web seed is asked
// nothing. A server that sends each answer at 32 KiB/s (under the default limit) has its
// runs cut (it sends less than it was asked) and taken over by the peer; one that sends a
// byte a second, which would hold the download for minutes, gets to send nothing that is
// kept. Each ends byte-exact with nearly every byte from the peer, by the tool's count and
// by what nginx sent. An unreachable web seed still fails the download with its code,
// beside the peer as alone.
TEST_F(WebSeedDownload, ToolGetWithSlowSeedAndAPeerTakesMostFromThePeer) {
    qvtest::NginxFixture nginx(
        {.serverConfig = "location /slow/ { limit_rate 32k; }\n    location /dead/ { limit_rate 1; }"});
    const std::vector<SeedFile> files{{"big.bin", qvtest::randomBytes(8u << 20, 9)}};
    std::string torrentPath = qvtest::MakeTorrent(nginx.root() / "seed", "content", files, 18);
    for (const char* folder : {"slow", "dead"}) {
        std::filesystem::create_directories(nginx.root() / folder / "content");
        std::filesystem::create_hard_link(nginx.root() / "seed/content/big.bin",
                                          nginx.root() / folder / "content/big.bin");
    }
    const std::string qvp2p = qvtest::binPath("qvp2p").string();
    const uint16_t port = qvtest::freeLoopbackPort();
    qvtest::ChildProcess seeder;
    seeder.start({qvp2p, "seed", torrentPath, (nginx.root() / "seed").string(), "--port", std::to_string(port)});
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(qvtest::freeLoopbackPort());
    enum class Seed { kAsked, kNone, kCut, kNothingKept, kFails };
    struct Case {
        const char* name;
        std::string webSeed;
        std::string httpLimit;  // empty: the default
        bool peer;
        Seed seed;
    };
    const std::array<Case, 6> cases{{
        {"client limit 64K", nginx.url("seed"), "64K", true, Seed::kAsked},
        {"client limit 0", nginx.url("seed"), "0", true, Seed::kNone},
        {"server at 32 KiB a second", nginx.url("slow"), "", true, Seed::kCut},
        {"server at a byte a second", nginx.url("dead"), "", true, Seed::kNothingKept},
        {"unreachable server", unreachable, "", true, Seed::kFails},
        {"unreachable server alone", unreachable, "", false, Seed::kFails},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = (m_save.path() / c.name).string();
        const std::size_t asked = nginx.accessLog().size();
        std::vector<std::string> argv{"timeout", "120", qvp2p, "get", torrentPath, out, "--webseed", c.webSeed};
        if (c.peer) {
            argv.insert(argv.end(), {"--peer", "127.0.0.1:" + std::to_string(port)});
        }
        if (!c.httpLimit.empty()) {
            argv.insert(argv.end(), {"--http-limit", c.httpLimit});
        }
        // Bounded: a download that leaves the peer idle would crawl at the seed's pace.
        auto got = qvtest::runCommand(argv);
        if (c.seed == Seed::kFails) {
            EXPECT_EQ(got.exitCode, 1) << got.out << got.err;
            // Said as the download's failure, or the start's when it fails that soon.
            EXPECT_NE(got.err.find("code 17"), std::string::npos) << got.err;
            continue;
        }
        ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
        EXPECT_EQ(qvtest::sha1sumOf(std::filesystem::path(out) / "content/big.bin"),
                  qvtest::sha1sumOf(nginx.root() / "seed/content/big.bin"));
        unsigned long long fromSeed = 0;
        unsigned long long fromPeers = 0;
        const auto line = got.out.find("received: ");
        ASSERT_NE(line, std::string::npos) << got.out;
        ASSERT_EQ(std::sscanf(got.out.c_str() + line, "received: %llu bytes from the web seed, %llu bytes from peers",
                              &fromSeed, &fromPeers),
                  2)
            << got.out;
        EXPECT_GE(fromPeers, 3ull * files[0].data.size() / 4) << got.out;
        EXPECT_LE(fromSeed, files[0].data.size() / 4) << got.out;
        if (c.seed == Seed::kNothingKept) {
            EXPECT_EQ(fromSeed, 0u) << got.out;
        }
        // What nginx was asked for, and what it sent: a run cut short is logged with the
        // bytes that went out, once nginx sees its connection closed.
        uint64_t requested = 0;
        uint64_t sent = 0;
        auto count = [&] {
            requested = 0;
            sent = 0;
            auto log = nginx.accessLog();
            for (std::size_t i = asked; i < log.size(); ++i) {
                uint64_t from = 0;
                uint64_t to = 0;
                if (std::sscanf(log[i].range.c_str(), "bytes=%lu-%lu", &from, &to) == 2) requested += to - from + 1;
                sent += static_cast<uint64_t>(std::max<int64_t>(log[i].bytesSent, 0));
            }
            return sent < requested;
        };
        if (c.seed == Seed::kCut) {
            EXPECT_TRUE(qvtest::waitFor(count))
                << "runs cut: sent " << sent << " of " << requested << " bytes asked";
        } else {
            count();
        }
        EXPECT_LE(sent, files[0].data.size() / 4) << "bytes nginx sent";
        if (c.seed == Seed::kAsked) {
            EXPECT_LE(requested, files[0].data.size() / 4) << "bytes nginx was asked for";
        }
        if (c.seed == Seed::kNone) {
            EXPECT_EQ(requested, 0u);
        }
    }
}

// Web seeding on its own, driven by hand on a session without an engine thread: a run whose
// blocks all arrived before its fetch starts, or that the scheduler does not hold for the
// web seed (never asked, or taken back while queued), is skipped without a request or a
// count; a run the scheduler's pass asks for is fetched, counts its full length and
// completes its piece onto the disk.
TEST_F(WebSeedDownload, FetchOfAReceivedRangeIsSkipped) {
    qvtest::NginxFixture nginx;
    auto files = Content();
    std::string torrentPath = Serve(nginx, files);
    std::string all;
    for (const auto& f : files) all += f.data;
    qv::P2PSessionConfig config;
    config.engineThread = false;
    qv::P2PSession session(config);
    qvtest::Listed listed(session);
    qv::Torrent* torrent = StartSeeded(session, listed, torrentPath, nginx.url("seed"));
    ASSERT_NE(torrent, nullptr);
    ASSERT_TRUE(qvtest::waitFor([&] { return torrent->IsReady(); }));
    qv::DownloadScheduler* scheduler = session.Scheduler();
    qv::WebSeeding* seeding = session.GetWebSeeding();
    for (int32_t index : {0, 1}) {
        ASSERT_EQ(torrent->Acquire(), 0);  // the queued piece's hold
        ASSERT_EQ(scheduler->AddPiece(torrent, index), 0);
    }
    bool complete = false;
    ASSERT_EQ(scheduler->StoreBlock(torrent, 0, 0, kSeedPiece, reinterpret_cast<const uint8_t*>(all.data()), nullptr, &complete), 0);
    ASSERT_TRUE(complete);
    ASSERT_EQ(seeding->Post(torrent, 0, 0, kSeedPiece), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return seeding->PendingCount() == 0; }));
    EXPECT_EQ(torrent->GetWebSeedBytes(), 0u);
    EXPECT_TRUE(nginx.accessLog().empty());

    ASSERT_EQ(seeding->Post(torrent, 1, 0, kSeedPiece), 0);
    ASSERT_TRUE(qvtest::waitFor([&] { return seeding->PendingCount() == 0; }));
    EXPECT_TRUE(nginx.accessLog().empty());

    // No peer budget, and HTTP budget for the whole torrent: the pass asks the web seed.
    ASSERT_EQ(scheduler->Run(0, 1 << 20), 0);
    // The writer marks the piece present before it leaves the scheduler (so an engine pass
    // never finds it neither queued nor present): the piece is done once both hold.
    ASSERT_TRUE(qvtest::waitFor([&] {
        int32_t present = 0;
        return torrent->HasPiece(1, &present) == 0 && present != 0 && scheduler->PieceCount() == 1;
    })) << "piece 1 written and ended; piece 0 was never stored, so it stays; PieceCount() is "
        << scheduler->PieceCount();
    EXPECT_EQ(torrent->GetWebSeedBytes(), static_cast<uint64_t>(kSeedPiece));
    ASSERT_TRUE(nginx.waitForRequests(1));
    auto log = nginx.accessLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, "/seed/content/a.bin");
    EXPECT_EQ(log[0].range, "bytes=32768-65535");
    EXPECT_EQ(seeding->Post(torrent, 1, kSeedPiece - 1, 2), 1);
    EXPECT_EQ(seeding->Post(torrent, 99, 0, 1), 1);
}

}  // namespace
