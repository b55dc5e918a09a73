// HostSurvey as a user sees it: a real window on the test run's X server, its Save and Send
// buttons clicked with xdotool, a screenshot of the screen kept beside the test's build.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>

#include "collector/tests/capture_server.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/support/x_display.h"

namespace qv::collector {
namespace {

using qvtest::XClickAt;
using qvtest::XFindWindow;
using qvtest::XGeometry;
using qvtest::XWindowGeometry;

// Waits for the result dialog, checks its title and closes it with its OK button (centred,
// 22 pixels above the bottom edge).
void CloseResultDialog(const std::string& title) {
    std::string id;
    ASSERT_TRUE(qvtest::waitFor([&] { return !(id = XFindWindow(title)).empty(); }))
        << "no " << title << " dialog";
    XGeometry g;
    ASSERT_TRUE(qvtest::waitFor([&] {
        g = XWindowGeometry(id);
        return g.width > 0;
    }));
    XClickAt(id, g.x + g.width / 2, g.y + g.height - 22);
    ASSERT_TRUE(qvtest::waitFor([&] { return XFindWindow(title).empty(); }));
}

TEST(CollectorDisplay, SaveAndSendFromTheWindow) {
    if (!getenv("DISPLAY") || !qvtest::haveProgram("xdotool")) GTEST_SKIP() << "needs the test run's X server";
    qvtest::TempDir dir;
    CaptureServer server(dir, 200);
    const fs::path run = dir / "run";
    fs::create_directories(run);
    qvtest::writeFile(run / "QVLauncher.ini", "[HostSurvey]\nServerName=127.0.0.1:" + std::to_string(server.port()) + "\n");

    pid_t pid = -1;
    std::string error;
    ASSERT_TRUE(SpawnProcess({qvtest::binPath("HostSurvey").string(), "/GameID:Demo", "/GlobalVersion:0",
                              "/UpdateSvrAddr:127.0.0.1:7000", "/RepositorySvrAddr:127.0.0.1",
                              "/ErrorMsg:Patch failed (21)"},
                             run.string(), pid, &error))
        << error;
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            int code = 0;
            bool running = false;
            if (TryWaitProcess(pid, code, running) && !running) return;
            kill(pid, SIGKILL);
            WaitProcess(pid, code);
        }
    } reaper{pid};

    std::string id;
    ASSERT_TRUE(qvtest::waitFor([&] { return !(id = XFindWindow("HostSurveyApp")).empty(); }));
    const XGeometry g = XWindowGeometry(id);
    ASSERT_TRUE(qvtest::waitFor([&] { return XWindowGeometry(id).x == g.x; }));
    const fs::path shot = fs::path(QV_BINARY_DIR) / "collector-window.png";
    qvtest::runCommand({"import", "-window", "root", shot.string()});
    EXPECT_TRUE(fs::exists(shot));

    // Save: the file of this minute appears in the program's folder.
    XClickAt(id, g.x + 485 + 30, g.y + 40 + 12);
    CloseResultDialog("Success");
    std::vector<fs::path> saved;
    for (const auto& e : fs::directory_iterator(run)) {
        if (e.path().filename().string().rfind("SystemInfo_", 0) == 0) saved.push_back(e.path());
    }
    ASSERT_EQ(saved.size(), 1u);
    const std::string report = qvtest::readFile(saved[0]);
    EXPECT_EQ(report.size(), 10240u);
    EXPECT_NE(report.find("<< Error Message >>\r\nPatch failed (21)\r\n"), std::string::npos);
    EXPECT_NE(report.find("Update Server\r\n(1)\r\nName : 127.0.0.1\r\nAddress : 127.0.0.1\r\n"), std::string::npos);

    // Send: the report reaches the support server.
    XClickAt(id, g.x + 485 + 30, g.y + 12 + 12);
    CloseResultDialog("Success");
    EXPECT_NE(server.posts().find("gameid=Demo&content=%0d%0a%3c%3c%20OS%20%3e%3e"), std::string::npos);

    // Alt+/ sends as well.
    qvtest::runCommand({"xdotool", "windowraise", id});
    qvtest::runCommand({"xdotool", "mousemove", "--sync", std::to_string(g.x + 300), std::to_string(g.y + 60)});
    qvtest::runCommand({"xdotool", "key", "alt+slash"});
    CloseResultDialog("Success");
    const std::string posts = server.posts();
    EXPECT_EQ(std::count(posts.begin(), posts.end(), '\n'), 2) << posts;

    // Cancel ends the program with 0.
    int code = -1;
    bool running = true;
    // A click the window was not ready for is lost: clicked again every few seconds.
    const bool ended = qvtest::waitFor([&] {
        XClickAt(id, g.x + 485 + 30, g.y + 75 + 12);
        return qvtest::waitFor([&] { return TryWaitProcess(pid, code, running) && !running; }, std::chrono::seconds(5));
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qv::collector
