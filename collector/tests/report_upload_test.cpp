/*
 * Checks how a report leaves the collector, either as a fixed-size file on disk or as a form
 * posted over HTTP. The file tests save into a temporary folder and read the bytes back. The
 * sending tests write a QVLauncher.ini that names a python server on loopback, send a report, and
 * then examine the request that the server logged. The server must be running before the ini file
 * is written, because its port is known only once it has started. The remaining tests call the
 * encoder, the ini reader and the body builder directly.
 */
#include "collector/report_upload.h"

#include <gtest/gtest.h>

#include "tests/support/http_child_process.h"
#include "tests/support/test_support.h"

namespace qv::collector {
namespace {

namespace fs = std::filesystem;

TEST(ReportSaveTest, FileIsPaddedToItsSizeAndNamedByTheMinute) {
    qvtest::TempDir dir;
    // The expected file name is written in UTC, so the time zone is pinned first. The setting
    // stays in the process environment after this test.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::time_t when = 1367917382;  // 2013-05-07 09:03:02 UTC
    EXPECT_EQ(SavedReportPath(dir.path().string(), when), (dir / "SystemInfo_20130507_0903.txt").string());
    std::string path;
    ASSERT_TRUE(SaveSystemInfoReport("first report\r\n", dir.path().string(), when, path));
    // Thirty seconds later is 09:03:32, still the same minute, so this save gets the same name and
    // replaces the first file. The count of one directory entry below confirms it.
    ASSERT_TRUE(SaveSystemInfoReport("second\r\n\xE3\x81\x82", dir.path().string(), when + 30, path));
    const std::string saved = qvtest::readFile(path);
    ASSERT_EQ(saved.size(), kSavedReportBytes);
    // "second\r\n" is 8 bytes and the UTF-8 character 3, so the text ends at byte 11 and NUL bytes
    // fill the rest.
    EXPECT_EQ(saved.substr(0, 11), "second\r\n\xE3\x81\x82");
    EXPECT_EQ(saved.find_first_not_of('\0', 11), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // A report longer than the file is cut on a character boundary.
    std::string longReport(kSavedReportBytes - 1, 'x');
    // One byte of room is left for a three-byte character. The character is dropped whole and the
    // last byte becomes padding.
    longReport += "\xE3\x81\x82";
    ASSERT_TRUE(SaveSystemInfoReport(longReport, dir.path().string(), when, path));
    const std::string cut = qvtest::readFile(path);
    ASSERT_EQ(cut.size(), kSavedReportBytes);
    EXPECT_EQ(cut.substr(0, kSavedReportBytes - 1), std::string(kSavedReportBytes - 1, 'x'));
    EXPECT_EQ(cut.back(), '\0');
    // A missing folder is not created; the save fails.
    EXPECT_FALSE(SaveSystemInfoReport("x", (dir / "missing").string(), when, path));
}

TEST(ReportSendTest, PercentEncodingKeepsOnlyLettersDigitsAndDot) {
    std::string out;
    // Hyphen, underscore and tilde are escaped too, although URL rules would let them stand, and
    // the hex digits are lower case.
    EXPECT_EQ(PercentEncode("a-Z_9~. \r\n\xE3\x81\x82", out), 0);
    EXPECT_EQ(out, "a%2dZ%5f9%7e.%20%0d%0a%e3%81%82");
    // With a limit of 6, "ab" and "%20" take 5 bytes and the next character would need 9 more, so
    // encoding stops there. The result is 2 instead of 0, and the text from the previous call is
    // replaced.
    EXPECT_EQ(PercentEncode("ab \xE3\x81\x82", out, 6), 2);
    EXPECT_EQ(out, "ab%20");  // a whole character or none
}

TEST(ReportSendTest, ServerNameMustBeAHost) {
    qvtest::TempDir dir;
    // No ini file has been written yet, and that reads as an empty name, just like a refused
    // value.
    EXPECT_EQ(ReadReportServerName(dir.path().string()), "");
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"support.example.net", "support.example.net"},
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {"", ""},
        {"host/path", ""},
        {"host name", ""},
        {"host:99999", ""},
        {"host:", ""},
        {"-host", ""},
        {"user@host", ""},
    };
    for (const auto& c : cases) {
        qvtest::writeFile(dir / "QVLauncher.ini", std::string("[HostSurvey]\nServerName=") + c.value + "\n");
        EXPECT_EQ(ReadReportServerName(dir.path().string()), c.expected) << c.value;
    }
    // Fifty letters are legal characters for a host, so it is the length that gets this name
    // refused.
    qvtest::writeFile(dir / "QVLauncher.ini", "[HostSurvey]\nServerName=" + std::string(50, 'a') + "\n");
    EXPECT_EQ(ReadReportServerName(dir.path().string()), "");
}

// The python capture server on loopback; its log holds one JSON line per request.
class CaptureServer {
public:
    // The status is part of both file names, which keeps servers with different statuses apart in
    // one folder. The constructor returns once the port file has appeared, because the port cannot
    // be known earlier.
    CaptureServer(const qvtest::TempDir& dir, int status) : m_log(dir / ("posts-" + std::to_string(status))) {
        const fs::path portFile = dir / ("port-" + std::to_string(status));
        m_child.start({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/collector/tests/capture_server.py",
                       "--port-file", portFile.string(), "--log", m_log.string(), "--status", std::to_string(status)});
        EXPECT_TRUE(qvtest::waitFor([&] { return fs::exists(portFile); }));
        m_port = std::stoi(qvtest::readFile(portFile));
    }
    int port() const { return m_port; }
    // A server that has logged nothing may have no log file yet, and that counts as no posts.
    std::string posts() const { return fs::exists(m_log) ? qvtest::readFile(m_log) : std::string(); }
    const fs::path& log() const { return m_log; }

private:
    qvtest::ChildProcess m_child;
    fs::path m_log;
    int m_port = 0;
};

// Decodes the form body with python's own parser: {"gameid": ..., "content": ...} as JSON.
std::string DecodedForm(const fs::path& log) {
    // The logged body is turned back into bytes and decoded as ASCII, so an unescaped byte above
    // 0x7F makes the script fail instead of passing unnoticed. Strict parsing does the same for a
    // malformed field. Just the first logged request is read.
    const auto r = qvtest::runCommand(
        {"/usr/bin/python3", "-c",
         "import json,sys,urllib.parse\n"
         "p=json.loads(open(sys.argv[1]).readline())\n"
         "f=urllib.parse.parse_qs(p['body'].encode('latin-1').decode('ascii'),strict_parsing=True)\n"
         "print(p['path']); print(p['headers'].get('Content-Type')); print(p['headers'].get('User-Agent'))\n"
         "print(json.dumps({k:v[0] for k,v in f.items()}, ensure_ascii=False))",
         log.string()});
    return r.out;
}

TEST(ReportSendTest, ReportArrivesDecodedAsSent) {
    qvtest::TempDir dir;
    CaptureServer server(dir, 200);
    qvtest::writeFile(dir / "QVLauncher.ini",
                      "[HostSurvey]\nServerName=127.0.0.1:" + std::to_string(server.port()) + "\n");
    const std::string report = "\r\n<< OS >>\r\nOS Version : Debian 12 (x~y_z-w)\r\n\xE3\x81\x82 100%\r\n";
    // An empty game id is sent as "DirectExecute", as the decoded form shows.
    ASSERT_TRUE(SendSystemInfoReport(report, "", dir.path().string()));
    const std::string decoded = DecodedForm(server.log());
    // json.dumps writes the line ends as backslash sequences, hence the doubled backslashes here,
    // while ensure_ascii=False leaves the three-byte character as it is.
    EXPECT_EQ(decoded,
              "/HostSurvey/post.asp\napplication/x-www-form-urlencoded;\nHostSurvey\n"
              "{\"gameid\": \"DirectExecute\", \"content\": \"\\r\\n<< OS >>\\r\\nOS Version : Debian 12 (x~y_z-w)\\r\\n"
              "\xE3\x81\x82 100%\\r\\n\"}\n");
}

TEST(ReportSendTest, ServerErrorIsAFailure) {
    qvtest::TempDir dir;
    CaptureServer server(dir, 500);
    qvtest::writeFile(dir / "QVLauncher.ini",
                      "[HostSurvey]\nServerName=127.0.0.1:" + std::to_string(server.port()) + "\n");
    EXPECT_FALSE(SendSystemInfoReport("r", "Ardent_2", dir.path().string()));
    // The request did arrive, so the failure comes from the status 500 and not from a lost
    // connection.
    EXPECT_NE(server.posts().find("gameid=Ardent%5f2&content=r"), std::string::npos) << server.posts();
}

TEST(ReportSendTest, NoServerNameFailsWithoutConnecting) {
    qvtest::TempDir dir;
    CaptureServer server(dir, 200);
    EXPECT_FALSE(SendSystemInfoReport("r", "G", dir.path().string()));
    // ServerName counts only under [HostSurvey]. The server is really listening on this port, so a
    // mistaken connection would show up in its log.
    qvtest::writeFile(dir / "QVLauncher.ini", "[Other]\nServerName=127.0.0.1:" + std::to_string(server.port()) + "\n");
    EXPECT_FALSE(SendSystemInfoReport("r", "G", dir.path().string()));
    EXPECT_EQ(server.posts(), "");
}

TEST(ReportSendTest, BodyIsCutToItsLimit) {
    // Each space becomes the three bytes "%20", so the uncut body would have 17 + 60000 bytes.
    const std::string body = BuildReportBody("G", std::string(20000, ' '));
    EXPECT_LE(body.size(), kMaxBodyBytes);
    EXPECT_EQ(body.rfind("gameid=G&content=%20", 0), 0u);
    // The prefix "gameid=G&content=" has 17 bytes, which leaves 2 modulo 3. The same remainder for
    // the whole body means the cut fell between escapes and not inside one.
    EXPECT_EQ(body.size() % 3, (std::string("gameid=G&content=").size()) % 3);
}

}  // namespace
}  // namespace qv::collector
