// qvwindow-demo on a real X server (the test command's Xvfb): the window's shape has the holes
// of its colour key, the screenshot shows the window and its Japanese line, and a link of the
// web page that asks for a new window reaches the URL opener instead of opening a window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/process.h"
#include "platform/window/gfx.h"
#include "tests/support/test_support.h"

namespace {

using qvtest::runCommand;

// The file's text, empty while it does not exist yet.
std::string ReadIfThere(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) ? qvtest::readFile(p) : std::string();
}

class DemoOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "needs the X server the test command starts (label display)";
        std::string error;
        ASSERT_TRUE(qv::SpawnProcess({qvtest::binPath("qvwindow-demo").string(), "--status", (dir / "status").string(),
                                      "--opener-log", (dir / "opened").string(), "--stay"},
                                     "", pid, &error))
            << error;
        ASSERT_TRUE(qvtest::waitFor([&] { return ReadIfThere(dir / "status").find('\n') != std::string::npos; }))
            << "the demo never reported its page loaded";
        std::smatch m;
        const std::string status = qvtest::readFile(dir / "status");
        ASSERT_TRUE(std::regex_search(status, m, std::regex("xid=(0x[0-9a-f]+) web=(\\d+),(\\d+),(\\d+),(\\d+)"))) << status;
        xid = m[1];
        web = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])};
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int code;
            qv::WaitProcess(pid, code);
        }
    }
    qvtest::TempDir dir;
    pid_t pid = -1;
    std::string xid;
    struct {
        int x, y, w, h;
    } web{};
};

TEST_F(DemoOnDisplay, ShapeAndScreenshotShowTheKeyedWindowWithItsJapaneseLine) {
    auto info = runCommand({"xwininfo", "-shape", "-id", xid});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    std::smatch m;
    // The window has a bounding shape, and the cut-away corners make it smaller than the window.
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Window shape extents:\\s+(\\d+)x(\\d+)\\+(\\d+)\\+(\\d+)")))
        << info.out;
    EXPECT_LT(std::stoi(m[1]), 560) << info.out;
    EXPECT_LT(std::stoi(m[2]), 380) << info.out;
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Absolute upper-left X:\\s+(-?\\d+)")));
    const int left = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Absolute upper-left Y:\\s+(-?\\d+)")));
    const int top = std::stoi(m[1]);

    const auto shot = dir / "screen.png";
    auto r = runCommand({"import", "-window", "root", shot.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string error;
    auto image = qv::gfx::Image::DecodeFile(shot.string(), &error);
    ASSERT_TRUE(image) << error;
    const qv::gfx::Argb root = image->PixelAt(2, 2);  // the bare screen
    EXPECT_EQ(image->PixelAt(left + 560 / 2, top + 380 - 40), root) << "the round hole shows the screen under the window";
    EXPECT_EQ(image->PixelAt(left, top), root) << "the rounded corner is cut away";
    EXPECT_NE(image->PixelAt(left + 10, top + 200), root) << "the body is there";
    EXPECT_NE(image->PixelAt(left + 10, top + 200) & 0xFFFFFF, 0xFF00FFu) << "no key colour reaches the screen";
    // The Japanese line is drawn in light yellow on the title band.
    int ink = 0;
    for (int y = top + 44; y < top + 74; ++y)
        for (int x = left + 36; x < left + 300; ++x) {
            const qv::gfx::Argb p = image->PixelAt(x, y);
            if (((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) > 0xA0 && (p & 0xFF) < 0xA0) ++ink;
        }
    EXPECT_GT(ink, 200) << "screenshot kept at " << shot;
    if (HasFailure()) std::rename(shot.c_str(), "window-demo-failed.png");
}

TEST_F(DemoOnDisplay, NewWindowLinkReachesTheUrlOpener) {
    const std::string x = std::to_string(web.x + web.w / 2), y = std::to_string(web.y + web.h / 2);
    // The page's process may take its first input late on a busy machine: click again until the
    // opener hears of it (each click asks for the same address).
    auto opened = [&] { return ReadIfThere(dir / "opened").find("/opened") != std::string::npos; };
    qvtest::CommandResult click;
    qvtest::waitFor([&] {
        click = runCommand({"xdotool", "mousemove", x, y, "sleep", "0.2", "click", "1"});
        return click.exitCode != 0 || qvtest::waitFor(opened, std::chrono::seconds(2));
    });
    ASSERT_EQ(click.exitCode, 0) << click.err;
    EXPECT_TRUE(opened()) << "opener got: " << ReadIfThere(dir / "opened");
    const std::string log = ReadIfThere(dir / "opened");
    EXPECT_EQ(log.rfind("http://127.0.0.1:", 0), 0u) << log;
    // No second top-level window was made for the link.
    auto tree = runCommand({"xdotool", "search", "--onlyvisible", "--name", "post page"});
    EXPECT_NE(tree.exitCode, 0) << tree.out;
}

}  // namespace
