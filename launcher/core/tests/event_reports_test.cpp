// Event reports: the encoding, the paths of each kind, the once-per-process rule, and the
// requests as a real HTTP server (nginx on loopback) logs them.
#include "launcher/core/event_reports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/core/testing/fake_services.h"
#include "tests/support/nginx_fixture.h"

namespace qv {
namespace {

TEST(EventUrlEncodeTest, KeepsDigitsLettersAndFullStopsOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/Run3/G", "%2fRun3%2fG"},
        {"http://a.b/c", "http%3a%2f%2fa.b%2fc"},
        {"-_~", "%2d%5f%7e"},
        {"a.b", "a.b"},
        {"\n\r ", "%0a%0d%20"},
        {"\xc3\xa9", "%c3%a9"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(EventUrlEncode(c.in, out), 0) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(EventUrlEncodeTest, RefusesResultsLongerThan1024Characters) {
    std::string out;
    EXPECT_EQ(EventUrlEncode(std::string(341, '/'), out), 0);  // 1023 characters
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(EventUrlEncode(std::string(1024, 'a'), out), 0);
    EXPECT_EQ(EventUrlEncode(std::string(342, '/'), out), 2);  // 1026
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(EventUrlEncode(std::string(1025, 'a'), out), 2);
}

TEST(EventPathTest, EachKindsPath) {
    EXPECT_EQ(RunEventPath("G"), "/Run3/G");
    EXPECT_EQ(UpdateEventPath("G"), "/Update3/G");
    EXPECT_EQ(DownloadEventPath("G", 18446744073709551615ull, 0, 5), "/Download3/G/18446744073709551615_0_5");
    EXPECT_EQ(DownloadCompleteEventPath("G", 3, -1), "/DownloadComplete3/G/3/-1");
    // A launcher detail loses its CR and keeps the line feed; an updater message stays whole.
    EXPECT_EQ(ErrorEventPath(true, "G", 3, 13, "\r\n6_2", ""), "/Error3/G/3/13/\n6_2/");
    EXPECT_EQ(ErrorEventPath(false, "G", 2, 8, "Failed", "x_y"), "/Info3/G/2/8/Failed/x_y");
}

TEST(EventReportsTest, EachKindOnceAndOnlyForThePublishersLauncher) {
    RecordingEventSink sink;
    EventReports reports;
    reports.Configure(&sink, "Other");
    reports.ReportRun("G");
    EXPECT_TRUE(sink.sent.empty());

    reports.Configure(&sink, "qvLAUNCHER");
    reports.ReportRun("");  // no id: nothing, and the flag stays clear
    reports.ReportDownload("G", 0, 0, 0);  // nothing downloaded: nothing reported
    reports.ReportRun("G");
    reports.ReportRun("G");
    reports.ReportUpdate("G");
    reports.ReportUpdate("H");
    reports.ReportDownload("G", 1, 2, 3);
    reports.ReportDownload("G", 4, 5, 6);
    reports.ReportDownloadComplete("G", 3, 2);
    reports.ReportDownloadComplete("G", 4, 2);
    reports.ReportError("G", 1, 5, "\r\nGGL", "");  // information
    reports.ReportError("G", 1, 3, "\r\nGGL", "");  // error, but the shared flag is taken
    EXPECT_EQ(sink.sent, (std::vector<std::string>{"/Run3/G", "/Update3/G", "/Download3/G/1_2_3",
                                                   "/DownloadComplete3/G/3/2", "/Info3/G/1/5/\nGGL/"}));
}

std::vector<std::string> Uris(const qvtest::NginxFixture& nginx) {
    std::vector<std::string> uris;
    for (const auto& entry : nginx.accessLog()) uris.push_back(entry.method + " " + entry.uri);
    std::sort(uris.begin(), uris.end());
    return uris;
}

TEST(HttpEventSinkTest, EveryKindReachesTheServerOnceWithTheExactQuery) {
    qvtest::NginxFixture nginx;
    EventReportSettings settings;
    settings.serverName = "127.0.0.1";
    settings.refererUrl = "http://www.example.test/game-page";
    settings.port = nginx.port();
    HttpEventSink http(settings);
    EventReports reports;
    reports.Configure(&http, "QVLauncher");

    for (int round = 0; round < 2; ++round) {
        reports.ReportRun("G1");
        reports.ReportUpdate("G1");
        reports.ReportDownload("G1", 10, 0, 7);
        reports.ReportDownloadComplete("G1", 3, 1);
        reports.ReportError("G1", 3, 13, "\r\n6_2", "a_b");
    }
    http.Shutdown();
    EXPECT_EQ(http.StartedCount(), 5);

    // A last request through a second sender: once it is logged, everything sent before is.
    HttpEventSink marker(settings);
    marker.Send("/Zz");
    marker.Shutdown();
    ASSERT_TRUE(nginx.waitForRequests(6)) << nginx.errorLog();

    const std::string du = "&du=http%3a%2f%2fwww.example.test%2fgame%2dpage";
    const std::string base = "GET /tracker_click.tsp?CKFL=EVT&CKDATA=";
    std::vector<std::string> want = {
        base + "%2fDownload3%2fG1%2f10%5f0%5f7" + du,
        base + "%2fDownloadComplete3%2fG1%2f3%2f1" + du,
        base + "%2fInfo3%2fG1%2f3%2f13%2f%0a6%5f2%2fa%5fb" + du,
        base + "%2fRun3%2fG1" + du,
        base + "%2fUpdate3%2fG1" + du,
        base + "%2fZz" + du,
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Uris(nginx), want);
}

TEST(HttpEventSinkTest, NothingIsSentWithoutServerNameReferrerOrAPlainHostName) {
    qvtest::NginxFixture nginx;
    struct Case {
        const char* server;
        const char* referrer;
    };
    const Case cases[] = {
        {"", "http://r.test/"},
        {"127.0.0.1", ""},
        {"127.0.0.1/other?x=", "http://r.test/"},
        {"user@127.0.0.1", "http://r.test/"},
    };
    for (const Case& c : cases) {
        EventReportSettings settings{c.server, c.referrer, nginx.port()};
        HttpEventSink http(settings);
        http.Send("/Run3/G");
        http.Shutdown();
        EXPECT_EQ(http.StartedCount(), 0) << c.server << " " << c.referrer;
    }
    // A path that encodes to more than 1024 characters is not sent either.
    HttpEventSink http(EventReportSettings{"127.0.0.1", "http://r.test/", nginx.port()});
    http.Send("/Error3/G/3/13/" + std::string(400, '/'));
    http.Send("/Run3/G");
    http.Shutdown();
    EXPECT_EQ(http.StartedCount(), 1);
    ASSERT_TRUE(nginx.waitForRequests(1));
    const auto log = nginx.accessLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, "/tracker_click.tsp?CKFL=EVT&CKDATA=%2fRun3%2fG&du=http%3a%2f%2fr.test%2f");
}

TEST(HttpEventSinkTest, ShutdownEndsARequestToAServerThatNeverAnswers) {
    // A listening socket that is never accepted from: the connection completes in the kernel
    // and the request then waits for an answer that never comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    HttpEventSink http(EventReportSettings{"127.0.0.1", "http://r.test/", ntohs(address.sin_port)});
    http.Send("/Run3/G");
    EXPECT_EQ(http.StartedCount(), 1);
    http.Shutdown(0, 8000);  // no grace: the request is asked to give up at once
    ::close(listener);
}

}  // namespace
}  // namespace qv
