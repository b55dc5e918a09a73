// The nginx fixture that the HTTP, repository and web-seed tests stand on: it must serve
// what was put under its root, count requests in its access log, and come back on the
// same port after a restart.
#include "tests/support/nginx_fixture.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using qvtest::NginxFixture;

std::string fetch(const std::string& url, const std::string& range = "") {
    std::vector<std::string> argv = {"curl", "-s", "--noproxy", "*", "-o", "-", "-w", "|%{http_code}"};
    if (!range.empty()) {
        argv.push_back("-r");
        argv.push_back(range);
    }
    argv.push_back(url);
    return qvtest::runCommand(argv).out;
}

TEST(HttpNginxFixture, ServesFilesCountsRequestsAndRestartsOnItsPort) {
    NginxFixture nginx;
    ASSERT_TRUE(nginx.running());
    nginx.putFile("deep/er/file.txt", "0123456789");
    EXPECT_EQ(fetch(nginx.url("deep/er/file.txt")), "0123456789|200");
    EXPECT_EQ(fetch(nginx.url("deep/er/file.txt"), "2-4"), "234|206");
    EXPECT_TRUE(fetch(nginx.url("none")).ends_with("|404"));
    ASSERT_TRUE(nginx.waitForRequests(3));
    auto log = nginx.accessLog();
    ASSERT_EQ(log.size(), 3u) << nginx.errorLog();
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].uri, "/deep/er/file.txt");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].bytesSent, 10);
    EXPECT_EQ(log[0].range, "-");
    EXPECT_EQ(log[1].range, "bytes=2-4");
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[2].status, 404);

    const uint16_t port = nginx.port();
    const std::string url = nginx.url("deep/er/file.txt");
    nginx.stop();
    EXPECT_FALSE(nginx.running());
    EXPECT_EQ(fetch(url), "|000");
    nginx.start();
    EXPECT_EQ(nginx.port(), port);
    EXPECT_EQ(fetch(url), "0123456789|200");
}

TEST(HttpNginxFixture, ExtraServerConfigAndSeveralAtOnce) {
    NginxFixture a({.serverConfig = "location = /hello { return 200 \"a says hi\"; }"});
    NginxFixture b({.serverConfig = "", .startNow = false});
    EXPECT_FALSE(b.running());
    b.start();
    EXPECT_NE(a.port(), b.port());
    EXPECT_EQ(fetch(a.url("hello")), "a says hi|200");
    EXPECT_TRUE(fetch(b.url("hello")).ends_with("|404"));
}

TEST(HttpNginxFixture, AccessLogLinesOfOtherShapesAreSkipped) {
    struct Case {
        const char* line;
        bool ok;
    };
    const std::array<Case, 5> cases{{
        {"GET\t/a\t206\t100\tbytes=0-99\t7", true},
        {"GET\t/a\t206\t100\tbytes=0-99", false},
        {"GET\t/a\tabc\t100\t-\t7", false},
        {"GET\t/a\t200\t100\t-\t7\textra", false},
        {"", false},
    }};
    for (const Case& c : cases) {
        qvtest::AccessLogEntry entry;
        EXPECT_EQ(qvtest::parseAccessLogLine(c.line, entry), c.ok) << c.line;
    }
    qvtest::AccessLogEntry entry;
    ASSERT_TRUE(qvtest::parseAccessLogLine("HEAD\t/x%20y\t200\t0\t-\t42", entry));
    EXPECT_EQ(entry.method, "HEAD");
    EXPECT_EQ(entry.uri, "/x%20y");
    EXPECT_EQ(entry.connection, 42u);
}

}  // namespace
