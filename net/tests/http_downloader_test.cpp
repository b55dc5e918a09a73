// The HTTP transfer object against a real nginx (and a python3 server for the answers
// nginx does not give). Bodies are compared with what curl fetches for the same request.
#include "net/http_downloader.h"

#include "tests/support/http_misbehaving_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using qv::HttpDownloader;
using qvtest::NginxFixture;
using qvtest::NginxOptions;

std::string sha1Of(const std::string& data) {
    auto r = qvtest::runCommand({"sha1sum"}, data);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, 40);
}

// What curl gets for the same URL and range ("" for the whole body), as SHA-1.
std::string curlSha1(const std::string& url, const std::string& range = "") {
    std::vector<std::string> argv = {"curl", "-s", "--noproxy", "*", "-o", "-"};
    if (!range.empty()) {
        argv.push_back("-r");
        argv.push_back(range);
    }
    argv.push_back(url);
    auto r = qvtest::runCommand(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return sha1Of(r.out);
}

class HttpDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_http.Initialize(), qv::kHttpOk); }
    void TearDown() override { m_http.Uninitialize(); }

    HttpDownloader m_http;
};

struct CountingProcessHandler : qv::HttpDownloaderProcessHandler {
    int calls = 0;
    int allow = 0;  // chunks let through before cancelling
    bool OnProcess(HttpDownloader*) override { return ++calls <= allow; }
};

struct CollectingWriteHandler : qv::HttpDownloaderWriteHandler {
    std::string data;
    size_t shortBy = 0;  // bytes refused of every chunk
    size_t OnWrite(HttpDownloader*, const char* chunk, size_t size) override {
        size_t take = size - std::min(size, shortBy);
        data.append(chunk, take);
        return take;
    }
};

TEST_F(HttpDownloaderTest, GetFetchesWholeFileAsCurlDoes) {
    NginxFixture nginx;
    const std::string content = qvtest::randomBytes(300000, 1);
    nginx.putFile("files/whole.bin", content);

    ASSERT_EQ(m_http.Get(nginx.url("files/whole.bin").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.ResponseCode(), 200);
    EXPECT_EQ(m_http.ContentLength(), 300000);
    EXPECT_EQ(m_http.BytesReceived(), 300000u);
    EXPECT_EQ(m_http.PrimaryIp(), "127.0.0.1");
    EXPECT_EQ(m_http.LastResult(), CURLE_OK);
    EXPECT_EQ(sha1Of(m_http.Body()), curlSha1(nginx.url("files/whole.bin")));
    EXPECT_EQ(m_http.Body(), content);
}

TEST_F(HttpDownloaderTest, RangeFormsMatchCurlAndSendTheRightHeader) {
    NginxFixture nginx;
    const int64_t size = 100000;
    nginx.putFile("r.bin", qvtest::randomBytes(size, 2));
    struct Case {
        int64_t offset, length;
        const char* header;  // Range header nginx saw
        const char* curlRange;
        int status;
        int64_t contentLength;
    };
    const std::array<Case, 6> cases{{
        {0, 100, "bytes=0-99", "0-99", 206, 100},
        {1000, 0, "bytes=1000-", "1000-", 206, size - 1000},
        {0, 0, "-", "", 200, size},
        {size - 1, 1, "bytes=99999-99999", "99999-99999", 206, 1},
        {12345, 54321, "bytes=12345-66665", "12345-66665", 206, 54321},
        // A range running past the end is cut short by the server, not refused.
        {size - 10, 100, "bytes=99990-100089", "99990-100089", 206, 10},
    }};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        ASSERT_EQ(m_http.GetRange(nginx.url("r.bin").c_str(), c.offset, c.length), qv::kHttpOk);
        EXPECT_EQ(m_http.ResponseCode(), c.status);
        EXPECT_EQ(m_http.ContentLength(), c.contentLength);
        EXPECT_EQ(m_http.BytesReceived(), static_cast<uint64_t>(c.contentLength));
        EXPECT_EQ(sha1Of(m_http.Body()), curlSha1(nginx.url("r.bin"), c.curlRange));
        // Every case leaves two lines: ours, then curl's.
        ASSERT_TRUE(nginx.waitForRequests(2 * i + 1));
        EXPECT_EQ(nginx.accessLog().at(2 * i).range, c.header);
    }
}

// Offsets and lengths are 64-bit: a file past 2 GiB is reached without wrapping around.
TEST_F(HttpDownloaderTest, RangesCrossTheTwoGibMarkOfASparseFile) {
    NginxFixture nginx;
    const int64_t mark = int64_t{1} << 31;
    const int64_t size = mark + 65536;
    const auto path = nginx.root() / "big.bin";
    auto t = qvtest::runCommand({"truncate", "-s", std::to_string(size), path.string()});
    ASSERT_EQ(t.exitCode, 0) << t.err;
    // Real bytes on both sides of the mark, so a wrapped offset would read other data.
    const std::string marker = qvtest::randomBytes(8192, 3);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), mark - 4096), static_cast<ssize_t>(marker.size()));
    ASSERT_EQ(pwrite(fd, marker.data(), 100, 4096), 100);
    close(fd);

    struct Case {
        int64_t offset, length;
        std::string curlRange;
    };
    const std::array<Case, 3> cases{{
        {mark - 1000, 3000, std::to_string(mark - 1000) + "-" + std::to_string(mark + 1999)},
        {mark - 4096, 0, std::to_string(mark - 4096) + "-"},
        {mark, 1, std::to_string(mark) + "-" + std::to_string(mark)},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        ASSERT_EQ(m_http.GetRange(nginx.url("big.bin").c_str(), c.offset, c.length), qv::kHttpOk);
        EXPECT_EQ(m_http.ResponseCode(), 206);
        const int64_t expected = c.length ? c.length : size - c.offset;
        EXPECT_EQ(m_http.ContentLength(), expected);
        EXPECT_EQ(m_http.BytesReceived(), static_cast<uint64_t>(expected));
        EXPECT_EQ(sha1Of(m_http.Body()), curlSha1(nginx.url("big.bin"), c.curlRange));
    }

    // A head request reads no body, so the cap on bodies in memory does not apply.
    m_http.SetMaxBodySize(1000);
    ASSERT_EQ(m_http.Head(nginx.url("big.bin").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.ContentLength(), size);
}

TEST_F(HttpDownloaderTest, HeadGivesLengthWithoutBodyAndGetAfterwardsIsAGetAgain) {
    NginxFixture nginx;
    nginx.putFile("h.bin", qvtest::randomBytes(5000, 4));

    ASSERT_EQ(m_http.Head(nginx.url("h.bin").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.ResponseCode(), 200);
    EXPECT_EQ(m_http.ContentLength(), 5000);
    EXPECT_TRUE(m_http.Body().empty());
    EXPECT_EQ(m_http.BytesReceived(), 0u);

    ASSERT_EQ(m_http.Get(nginx.url("h.bin").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.Body().size(), 5000u);
    ASSERT_EQ(m_http.Head(nginx.url("missing.bin").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.ResponseCode(), 404);

    ASSERT_TRUE(nginx.waitForRequests(3));
    auto log = nginx.accessLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method, "HEAD");
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[2].method, "HEAD");
    // The kept-alive connection carries all three requests.
    EXPECT_EQ(log[0].connection, log[1].connection);
    EXPECT_EQ(log[1].connection, log[2].connection);
}

// An HTTP error status is an answer, not a transfer failure: the caller reads the code.
TEST_F(HttpDownloaderTest, NotFoundIsSuccessWithStatus404) {
    NginxFixture nginx;
    ASSERT_EQ(m_http.Get(nginx.url("nowhere.bin").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.ResponseCode(), 404);
    EXPECT_EQ(m_http.LastResult(), CURLE_OK);
    ASSERT_EQ(m_http.GetRange(nginx.url("nowhere.bin").c_str(), 10, 10), qv::kHttpOk);
    EXPECT_EQ(m_http.ResponseCode(), 404);
}

TEST_F(HttpDownloaderTest, ChunkedAnswerHasUnknownLength) {
    // Server-side includes make nginx generate the body, so it cannot know its length.
    NginxFixture nginx({.serverConfig = "location /gen/ { ssi on; ssi_types *; }"});
    std::string page;
    for (int i = 0; i < 2000; ++i) page += "line " + std::to_string(i) + " <!--# echo var=\"uri\" -->\n";
    nginx.putFile("gen/page.txt", page);

    ASSERT_EQ(m_http.Get(nginx.url("gen/page.txt").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.ResponseCode(), 200);
    EXPECT_EQ(m_http.ContentLength(), -1);
    EXPECT_NE(m_http.Body().find("line 1999 /gen/page.txt\n"), std::string::npos);
    EXPECT_EQ(m_http.BytesReceived(), m_http.Body().size());
    EXPECT_EQ(sha1Of(m_http.Body()), curlSha1(nginx.url("gen/page.txt")));
}

TEST_F(HttpDownloaderTest, BodyEndedByCloseHasUnknownLength) {
    qvtest::MisbehavingHttpServer server(qvtest::MisbehavingHttpServer::kNoLength, 70000);
    ASSERT_EQ(m_http.Get(server.url().c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.ResponseCode(), 200);
    EXPECT_EQ(m_http.ContentLength(), -1);
    EXPECT_EQ(m_http.Body(), server.body());
}

TEST_F(HttpDownloaderTest, ProcessHandlerCancels) {
    NginxFixture nginx;
    const std::string content = qvtest::randomBytes(4 << 20, 5);
    nginx.putFile("c.bin", content);
    struct Case {
        int allow;
    };
    for (Case c : std::array<Case, 2>{{{0}, {2}}}) {
        SCOPED_TRACE(testing::Message() << "chunks allowed " << c.allow);
        CountingProcessHandler handler;
        handler.allow = c.allow;
        m_http.SetProcessHandler(&handler);
        EXPECT_EQ(m_http.Get(nginx.url("c.bin").c_str()), qv::kHttpCancelled);
        EXPECT_EQ(handler.calls, c.allow + 1);
        // Refused in the write callback, or, when the handler is asked while no data has
        // come yet, in the progress callback.
        EXPECT_TRUE(m_http.LastResult() == CURLE_WRITE_ERROR || m_http.LastResult() == CURLE_ABORTED_BY_CALLBACK)
            << m_http.LastResult();
        // The answer's status is known once its head came; a cancel in the progress callback
        // before that (a busy machine asks the handler before the server's answer is read)
        // leaves none, and nothing of the body.
        if (m_http.ResponseCode() != 200) {
            EXPECT_EQ(m_http.ResponseCode(), 0);
            EXPECT_TRUE(m_http.Body().empty());
        }
        EXPECT_EQ(m_http.BytesReceived(), m_http.Body().size());
        EXPECT_LT(m_http.Body().size(), content.size());
        // What arrived before the cancel stays, and it is the file's start.
        EXPECT_EQ(m_http.Body(), content.substr(0, m_http.Body().size()));
        if (c.allow == 0) {
            EXPECT_TRUE(m_http.Body().empty());
        }
    }
    // A handler that lets everything through changes nothing.
    CountingProcessHandler open;
    open.allow = 1 << 30;
    m_http.SetProcessHandler(&open);
    ASSERT_EQ(m_http.Get(nginx.url("c.bin").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.Body(), content);
    m_http.SetProcessHandler(nullptr);
}

TEST_F(HttpDownloaderTest, WriteHandlerTakesTheBodyAndAShortWriteFails) {
    NginxFixture nginx;
    const std::string content = qvtest::randomBytes(1 << 20, 6);
    nginx.putFile("w.bin", content);

    CollectingWriteHandler all;
    m_http.SetWriteHandler(&all);
    ASSERT_EQ(m_http.GetRange(nginx.url("w.bin").c_str(), 1000, 0), qv::kHttpOk);
    EXPECT_TRUE(m_http.Body().empty());
    EXPECT_EQ(m_http.BytesReceived(), content.size() - 1000);
    EXPECT_EQ(sha1Of(all.data), curlSha1(nginx.url("w.bin"), "1000-"));

    CollectingWriteHandler shortWriter;
    shortWriter.shortBy = 1;
    m_http.SetWriteHandler(&shortWriter);
    EXPECT_EQ(m_http.Get(nginx.url("w.bin").c_str()), qv::kHttpFailed);
    EXPECT_EQ(m_http.LastResult(), CURLE_WRITE_ERROR);
    EXPECT_EQ(m_http.ResponseCode(), 200);
    EXPECT_EQ(m_http.BytesReceived(), shortWriter.data.size());
    EXPECT_LT(shortWriter.data.size(), content.size());
    m_http.SetWriteHandler(nullptr);
}

// A server that goes silent mid-body is given up after the stall limit; the bytes that
// came stay, and the result is a failure, not a cancel.
TEST_F(HttpDownloaderTest, StalledTransferIsAborted) {
    qvtest::MisbehavingHttpServer server(qvtest::MisbehavingHttpServer::kStall, 1000);
    m_http.SetStallLimit(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_http.Get(server.url().c_str()), qv::kHttpFailed);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(m_http.LastResult(), CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(m_http.ResponseCode(), 200);
    EXPECT_EQ(m_http.Body(), server.body());
    // Far below the default limit: the injected one was used.
    EXPECT_LT(took, std::chrono::seconds(30));
}

// A server that sends its headers and then nothing, or trickles its body a byte at a time,
// fails the transfer (the stall abort, so the caller's retries and error path run) instead
// of holding it until the body ends or for ever.
TEST_F(HttpDownloaderTest, SilentAndTricklingServersFailTheTransfer) {
    struct Case {
        const char* what;
        qvtest::MisbehavingHttpServer::Mode mode;
        uint32_t floor;
        int result;
    };
    // The trickle sends 200 bytes at 20 a second: 10 s in all, far more than a 300 ms span.
    const std::array<Case, 3> cases{{
        {"headers, then silence", qvtest::MisbehavingHttpServer::kHeadersOnly, 0, qv::kHttpFailed},
        {"a byte every 50 ms, under a 1000 B/s floor", qvtest::MisbehavingHttpServer::kTrickle,
         1000, qv::kHttpFailed},
        {"a byte every 50 ms under the default floor", qvtest::MisbehavingHttpServer::kTrickle,
         qv::HttpDownloader::kDefaultLowSpeedFloor, qv::kHttpFailed},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::MisbehavingHttpServer server(c.mode, 200);
        m_http.SetStallLimit(std::chrono::milliseconds(300));
        m_http.SetLowSpeedFloor(c.floor);
        EXPECT_EQ(m_http.Get(server.url().c_str()), c.result);
        EXPECT_EQ(m_http.LastResult(), CURLE_ABORTED_BY_CALLBACK);
        EXPECT_EQ(m_http.ResponseCode(), 200);
        EXPECT_LT(m_http.Body().size(), server.body().size());
    }
    // A steady server well above the floor is never cut, however long the span.
    NginxFixture nginx;
    const std::string content = qvtest::randomBytes(3 << 20, 11);
    nginx.putFile("steady.bin", content);
    m_http.SetStallLimit(std::chrono::milliseconds(300));
    m_http.SetLowSpeedFloor(qv::HttpDownloader::kDefaultLowSpeedFloor);
    EXPECT_EQ(m_http.Get(nginx.url("steady.bin").c_str()), qv::kHttpOk);
    EXPECT_TRUE(m_http.Body() == content);
}

TEST_F(HttpDownloaderTest, InMemoryBodyIsCapped) {
    NginxFixture nginx({.serverConfig = "location /gen/ { ssi on; ssi_types *; }"});
    const std::string content = qvtest::randomBytes(50000, 7);
    nginx.putFile("cap.bin", content);
    std::string page;
    for (int i = 0; i < 5000; ++i) page += "row <!--# echo var=\"uri\" -->\n";
    nginx.putFile("gen/cap.txt", page);

    struct Case {
        const char* path;
        uint64_t cap;
        int result;
    };
    const std::array<Case, 5> cases{{
        {"cap.bin", 49999, qv::kHttpFailed},  // length known: refused before the body
        {"cap.bin", 50000, qv::kHttpOk},
        {"gen/cap.txt", 4096, qv::kHttpFailed},  // length unknown: stopped on the way
        {"gen/cap.txt", 1, qv::kHttpFailed},
        {"gen/cap.txt", 1 << 20, qv::kHttpOk},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " cap " << c.cap);
        m_http.SetMaxBodySize(c.cap);
        EXPECT_EQ(m_http.Get(nginx.url(c.path).c_str()), c.result);
        EXPECT_LE(m_http.Body().size(), c.cap);
        if (c.result != qv::kHttpOk) {
            EXPECT_EQ(m_http.LastResult(), CURLE_FILESIZE_EXCEEDED);
        }
    }

    // The owner's write handler decides for itself how much it keeps.
    CollectingWriteHandler handler;
    m_http.SetWriteHandler(&handler);
    m_http.SetMaxBodySize(100);
    EXPECT_EQ(m_http.Get(nginx.url("cap.bin").c_str()), qv::kHttpOk);
    EXPECT_EQ(handler.data, content);
    m_http.SetWriteHandler(nullptr);
}

TEST_F(HttpDownloaderTest, RedirectsAreFollowedUpToThirtyAndOnlyToHttp) {
    // /r/k redirects to /r/k+1; /r/31 answers. /r/1 takes 30 redirects, /r/0 takes 31.
    std::string config;
    for (int i = 0; i <= 30; ++i)
        config += "location = /r/" + std::to_string(i) + " { return 302 /r/" + std::to_string(i + 1) + "; }\n";
    config += "location = /r/31 { return 200 \"arrived\"; }\n";
    config += "location = /tofile { absolute_redirect off; return 302 file:///etc/passwd; }\n";
    NginxFixture nginx({.serverConfig = config});

    ASSERT_EQ(m_http.Get(nginx.url("r/1").c_str()), qv::kHttpOk);
    EXPECT_EQ(m_http.ResponseCode(), 200);
    EXPECT_EQ(m_http.Body(), "arrived");

    EXPECT_EQ(m_http.Get(nginx.url("r/0").c_str()), qv::kHttpFailed);
    EXPECT_EQ(m_http.LastResult(), CURLE_TOO_MANY_REDIRECTS);

    EXPECT_EQ(m_http.Get(nginx.url("tofile").c_str()), qv::kHttpFailed);
    EXPECT_EQ(m_http.LastResult(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(m_http.Body().find("root:"), std::string::npos);
}

TEST_F(HttpDownloaderTest, ProxyFromTheEnvironmentIsIgnored) {
    NginxFixture nginx;
    nginx.putFile("p.bin", "through");
    // Nothing listens there: a transfer through this proxy would fail.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(qvtest::freeLoopbackPort());
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    int result = m_http.Get(nginx.url("p.bin").c_str());
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    ASSERT_EQ(result, qv::kHttpOk);
    EXPECT_EQ(m_http.Body(), "through");
}

TEST_F(HttpDownloaderTest, RefusedConnectionFailsWithLibraryCode) {
    const std::string url = "http://127.0.0.1:" + std::to_string(qvtest::freeLoopbackPort()) + "/x";
    EXPECT_EQ(m_http.Get(url.c_str()), qv::kHttpFailed);
    EXPECT_EQ(m_http.LastResult(), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(m_http.ResponseCode(), 0);
}

TEST(HttpDownloader, BadArgumentsAndMissingSetUp) {
    NginxFixture nginx;
    nginx.putFile("a.bin", "abc");
    const std::string url = nginx.url("a.bin");
    HttpDownloader fresh;
    EXPECT_EQ(fresh.Get(url.c_str()), qv::kHttpNotInitialized);
    EXPECT_EQ(fresh.Head(url.c_str()), qv::kHttpNotInitialized);
    EXPECT_EQ(fresh.GetRange(url.c_str(), 0, 1), qv::kHttpNotInitialized);

    HttpDownloader http;
    ASSERT_EQ(http.Initialize(), qv::kHttpOk);
    ASSERT_EQ(http.Get(url.c_str()), qv::kHttpOk);
    EXPECT_EQ(http.PrimaryIp(), "127.0.0.1");
    struct Case {
        const char* url;
        int64_t offset, length;
    };
    const std::array<Case, 5> cases{{
        {nullptr, 0, 0},
        {url.c_str(), -1, 0},
        {url.c_str(), 0, -1},
        {url.c_str(), INT64_MAX, 2},
        {url.c_str(), INT64_MAX - 5, INT64_MAX},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        EXPECT_EQ(http.GetRange(c.url, c.offset, c.length), qv::kHttpBadArgument);
        EXPECT_TRUE(http.PrimaryIp().empty());
    }
    EXPECT_EQ(http.Get(nullptr), qv::kHttpBadArgument);
    EXPECT_EQ(http.Head(nullptr), qv::kHttpBadArgument);
    // The largest range that still fits is sent (and refused by the server, not by us).
    EXPECT_EQ(http.GetRange(url.c_str(), INT64_MAX - 1, 2), qv::kHttpOk);
    EXPECT_EQ(http.ResponseCode(), 416);
    ASSERT_TRUE(nginx.waitForRequests(2));
    EXPECT_EQ(nginx.accessLog().at(1).range, "bytes=9223372036854775806-9223372036854775807");
}

TEST(HttpDownloader, GlobalSetUpIsSharedAndUndoneByTheLastObject) {
    ASSERT_EQ(HttpDownloader::InitializedCount(), 0);
    {
        HttpDownloader a, b;
        ASSERT_EQ(a.Initialize(), qv::kHttpOk);
        EXPECT_EQ(HttpDownloader::InitializedCount(), 1);
        ASSERT_EQ(b.Initialize(), qv::kHttpOk);
        ASSERT_EQ(b.Initialize(), qv::kHttpOk);  // already set up: no second reference
        EXPECT_EQ(HttpDownloader::InitializedCount(), 2);
        a.Uninitialize();
        a.Uninitialize();
        EXPECT_EQ(HttpDownloader::InitializedCount(), 1);
        EXPECT_FALSE(a.IsInitialized());
        // b is released by its destructor.
    }
    EXPECT_EQ(HttpDownloader::InitializedCount(), 0);
}

// Web seeding runs four objects on four threads, each set up and torn down on its own.
TEST(HttpDownloader, ObjectsOnSeveralThreadsAtOnce) {
    NginxFixture nginx;
    const std::string content = qvtest::randomBytes(200000, 8);
    nginx.putFile("t.bin", content);
    const std::string url = nginx.url("t.bin");
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                HttpDownloader http;
                if (http.Initialize() != qv::kHttpOk) return;
                const int64_t offset = t * 1000 + round;
                if (http.GetRange(url.c_str(), offset, 5000) == qv::kHttpOk &&
                    http.Body() == content.substr(offset, 5000))
                    ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 20);
    EXPECT_EQ(HttpDownloader::InitializedCount(), 0);
}

}  // namespace
