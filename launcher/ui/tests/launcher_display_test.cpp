// QVLauncher as a program in real windows on the test run's X server, driven by xdotool: the
// self-update with the fake updater module (nothing to patch; a patch through the Temp copy
// and back), the licence shown and agreed to, the colour-keyed frame, a second start closing
// a compact first one, and the demo game installed and patched by the real updater library
// from nginx and started from the frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/core/testing/smtp_sink.h"
#include "platform/process.h"
#include "tests/support/channel_feed_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"
#include "launcher/ui/skin/tests/hostile_skin.h"
#include "launcher/ui/tests/launcher_sandbox.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using qvtest::runCommand;

using qvtest::ImagePixel;
using qvtest::XClickAt;
using qvtest::XGeometry;
using qvtest::XWindowGeometry;

class LauncherOnDisplay : public qvtest::LauncherOnDisplayTest {
protected:
    void SetUp() override {
        LauncherOnDisplayTest::SetUp();
        if (!Ready()) return;
        ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
        Settings("[CompanyID_0]\nLicense_Version=1\n");
    }
    // The game: a program that stays a while, so the launcher sees it running.
    // It lets go of the output it inherited, so the test's own output ends with the test.
    std::string GameScript() const override {
        return "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/game.pid\"\n"
               "echo \"$@\" > \"$(dirname \"$0\")/game-args.txt\"\n"
               "exec sleep 30 < /dev/null > /dev/null 2>&1\n";
    }
    void TearDown() override {
        StopLaunchers();
        if (fs::exists(game / "game.pid")) {
            const pid_t gamePid = std::atoi(qvtest::readFile(game / "game.pid").c_str());
            if (gamePid > 0) ::kill(gamePid, SIGTERM);  // not our child: the launcher started it
        }
        StopServer();
    }
    void Settings(const std::string& extra) {
        qvtest::writeFile(launcher / "QVLauncher.ini", "[Settings]\nLocale=Eng\nSelfUpdate=1\n" + extra);
    }
    // The settings with the licence agreed to and the event reports going to reports.
    void ReportTo(const qvtest::NginxFixture& reports) {
        Settings("[CompanyID_0]\nLicense_Version=1\n[Logger]\nServerName=127.0.0.1\nServerPort=" +
                 std::to_string(reports.port()) + "\nRefererUrl=http://ref.test/page\n");
    }
    // The fake update server; launchKeys end [launch], so they replace the defaults before them.
    void StartServer(const std::string& moreAnswers = "", const std::string& serverValues = "",
                     const std::string& launchKeys = "") {
        StartServerWith([&] {
            return serverValues +
                   "\n[launch]\nmGameName = Demo Game\nmExeFileName = DemoGame.bin\nmUpdateMethodCode = 6\n"
                   "mAutoExeFlag = 1\nmUpdateServerAddress2 = " + address + "\n" + launchKeys +
                   "[display]\nmSkinName = default\n[company]\nmLicenseVersion = 1\n"
                   "[exeenable]\nmExeEnableFlag = 1\n" + moreAnswers;
        });
    }
    // Presses INSTALL on the frame of a launcher whose game is not installed, once it shows
    // (green), and waits for the client download dialog it opens (empty when none came).
    // frame: the frame's window.
    std::string OpenClientDownloadDialog(pid_t pid, std::string& frame) {
        frame = WaitWindow(pid, "Demo Launcher", 800);
        if (frame.empty()) {
            ADD_FAILURE() << "no frame";
            return {};
        }
        const fs::path shot = dir.path() / "screen.png";
        const bool pressed = qvtest::waitFor([&] {
            const XGeometry g = XWindowGeometry(frame);
            runCommand({"import", "-window", "root", shot.string()});
            if (ImagePixel(shot, g.x + 606, g.y + 474) != "srgb(40,140,70)") return false;
            XClickAt(frame, g.x + 690, g.y + 488);
            return true;
        });
        if (!pressed) {
            ADD_FAILURE() << "INSTALL was never shown";
            return {};
        }
        return WaitWindowWhere(pid, "", [](const XGeometry& g) { return g.width == 420 && g.height == 260; });
    }
    // A visible window of the process with that title and, unless width is 0, that width; ""
    // when none came.
    std::string WaitWindow(pid_t pid, const std::string& name, int width = 0) {
        return WaitWindowWhere(pid, name, [width](const XGeometry& g) { return width == 0 || g.width == width; });
    }
    // The frame in either of its sizes: with the server's automatic start it turns compact
    // as soon as the game starts, which on a busy machine can be before the first look.
    std::string WaitFrame(pid_t pid) {
        return WaitWindowWhere(pid, "Demo Launcher", [](const XGeometry& g) {
            return g.width == 800 || (g.width == 400 && g.height == 160);
        });
    }
    // xdg-open, as the desktop would be asked to open a page: records the address.
    fs::path FakeDesktopOpener() {
        const fs::path tools = dir.path() / "tools";
        fs::create_directories(tools);
        qvtest::writeFile(tools / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (dir.path() / "opened.txt").string() + "'\n");
        fs::permissions(tools / "xdg-open", fs::perms::owner_all);
        ::setenv("PATH", (tools.string() + ":" + std::getenv("PATH")).c_str(), 1);
        return dir.path() / "opened.txt";
    }
    // The process and every process it started, as /proc tells now.
    static std::vector<pid_t> ProcessTree(pid_t root) {
        std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat;
            try {
                stat = qvtest::readFile(entry.path() / "stat");
            } catch (...) {
                continue;  // gone meanwhile
            }
            // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
            const std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            if (rest >> state >> parent) parents.emplace_back(std::atoi(name.c_str()), parent);
        }
        std::vector<pid_t> tree{root};
        for (std::size_t i = 0; i < tree.size(); ++i)
            for (const auto& [pid, parent] : parents)
                if (parent == tree[i] && std::find(tree.begin(), tree.end(), pid) == tree.end()) tree.push_back(pid);
        return tree;
    }
    // A visible window titled exactly so of the process or of one it started (the crash helper
    // shows the guide for the launcher); "" when none came. Windows of other processes, a
    // guide an earlier test left among them, never count.
    std::string WaitTitled(pid_t pid, const std::string& title) {
        std::string found;
        qvtest::waitFor([&] {
            for (pid_t p : ProcessTree(pid)) {
                std::istringstream ids(runCommand({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                                   std::to_string(p), "--name", "^" + title + "$"})
                                           .out);
                if (ids >> found) return true;
            }
            return false;
        });
        return found;
    }
    // True once the fake opener has written a whole line (the file appears before its text).
    static bool WaitOpened(const fs::path& opened) {
        return qvtest::waitFor([&] {
            if (!fs::exists(opened)) return false;
            const std::string text = qvtest::readFile(opened);
            return !text.empty() && text.back() == '\n';
        });
    }
    // What the game was started with, or "" before it wrote it.
    std::string GameArgs() const {
        std::error_code ec;
        return fs::exists(game / "game-args.txt", ec) ? qvtest::readFile(game / "game-args.txt") : std::string();
    }
    std::string UpdaterLog() const {
        const fs::path log = dir.path() / "updater.log";
        return fs::exists(log) ? qvtest::readFile(log) : std::string();
    }
    // The programs in the updater log, in order, each once per run.
    std::vector<std::string> Runs() const {
        std::vector<std::string> runs;
        std::istringstream lines(UpdaterLog());
        std::string line;
        while (std::getline(lines, line)) {
            const std::string exe = line.substr(0, line.find(' '));
            if (line.find(" Create ") != std::string::npos) runs.push_back(exe);
        }
        return runs;
    }

};

TEST_F(LauncherOnDisplay, SelfUpdateWithNothingToPatchGoesStraightOn) {
    qvtest::writeFile(launcher / "patched", "");
    StartServer();
    const pid_t pid = StartLauncher();
    const std::string frame = WaitFrame(pid);
    ASSERT_FALSE(frame.empty()) << UpdaterLog();
    const std::string exe = (launcher / "QVLauncher").string();
    // One self-update run and then the game's, both in the launcher folder; no Temp copy.
    const std::vector<std::string> runs = Runs();
    ASSERT_GE(runs.size(), 1u) << UpdaterLog();
    for (const auto& run : runs) EXPECT_EQ(run, exe) << UpdaterLog();
    EXPECT_EQ(UpdaterLog().find("StartPatch"), std::string::npos);
    EXPECT_FALSE(fs::exists(launcher / "Temp"));
}

TEST_F(LauncherOnDisplay, SelfUpdatePatchesThroughTheTempCopyAndComesBack) {
    StartServer();
    const pid_t pid = StartLauncher();
    const std::string frame = WaitFrame(pid);
    ASSERT_FALSE(frame.empty()) << UpdaterLog();
    const std::string exe = (launcher / "QVLauncher").string();
    const std::string temp = (launcher / "Temp" / "QVLauncher").string();
    // Run 1 in the launcher folder, run 2 from Temp (the patch), run 3 back in the launcher
    // folder, all in the one process the test started (each restart replaced it).
    const std::vector<std::string> runs = Runs();
    ASSERT_GE(runs.size(), 3u) << UpdaterLog();
    EXPECT_EQ(runs[0], exe);
    EXPECT_EQ(runs[1], temp);
    EXPECT_EQ(runs[2], exe);
    const std::string log = UpdaterLog();
    EXPECT_NE(log.find(temp + " StartPatch"), std::string::npos) << log;
    EXPECT_EQ(log.find(exe + " StartPatch"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(launcher / "patched"));
    // The third run deleted the Temp copy.
    EXPECT_FALSE(fs::exists(launcher / "Temp"));
    EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(LauncherOnDisplay, LicenceIsShownAndAgreedToAndTheFrameIsShaped) {
    qvtest::writeFile(launcher / "patched", "");
    Settings("");
    StartServer();
    const pid_t pid = StartLauncher();
    const std::string licence = WaitWindow(pid, "Demo Launcher", 500);
    ASSERT_FALSE(licence.empty());
    XGeometry g;
    ASSERT_TRUE(qvtest::waitFor([&] { return (g = XWindowGeometry(licence)).height > 400; }));
    // Clicks count once the window has painted itself (its white title band is on the screen).
    const fs::path band = dir.path() / "band.png";
    ASSERT_TRUE(qvtest::waitFor([&] {
        runCommand({"import", "-window", "root", band.string()});
        return ImagePixel(band, g.x + 450, g.y + 20) == "srgb(255,255,255)";
    }));
    XClickAt(licence, g.x + 26, g.y + 234);
    XClickAt(licence, g.x + 26, g.y + 424);
    XClickAt(licence, g.x + 350, g.y + 472);
    const std::string frame = WaitFrame(pid);
    if (frame.empty()) runCommand({"import", "-window", "root", (fs::path(QV_BINARY_DIR) / "licence-failure.png").string()});
    ASSERT_FALSE(frame.empty());
    EXPECT_NE(qvtest::readFile(launcher / "QVLauncher.ini").find("License_Version=1"), std::string::npos);

    // The frame's rounded corners are keyed out: the screen shows what lies under them. The
    // frame's place is looked up with each screenshot: it may still be moved to its place
    // (and sized to its skin) after it was first mapped, and a place read once before that
    // would probe the empty screen beside it for ever.
    XGeometry f;
    const fs::path shot = dir.path() / "screen.png";
    ASSERT_TRUE(qvtest::waitFor([&] {
        f = XWindowGeometry(frame);
        runCommand({"import", "-window", "root", shot.string()});
        return f.width > 2 && XWindowGeometry(frame).x == f.x && XWindowGeometry(frame).y == f.y &&
               ImagePixel(shot, f.x + f.width / 2, f.y + 1) != ImagePixel(shot, f.x + 1, f.y + 1);
    })) << "frame at " << f.x << "," << f.y << " " << f.width << "x" << f.height;
    EXPECT_NE(ImagePixel(shot, f.x + 1, f.y + 1), "srgb(255,0,255)");
    EXPECT_EQ(ImagePixel(shot, f.x + 1, f.y + 1), ImagePixel(shot, f.x - 5 > 0 ? f.x - 5 : 0, f.y + 1));
}

TEST_F(LauncherOnDisplay, ColourKeyedFrameIsShapedFromItsFirstLook) {
    // The third publisher's launcher, whose game key lies under its own name.
    qvtest::writeFile(dir.path() / "registry.ini",
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\QVWest\\DemoGame]\nBaseDir=" + game.string() + "\n" +
                          qvtest::readFile(dir.path() / "registry.ini"));
    qvtest::writeFile(launcher / "patched", "");
    StartServer();
    for (int start = 0; start < 3; ++start) {
        const pid_t pid = StartLauncher({}, "QVWest");
        const std::string frame = WaitFrame(pid);
        ASSERT_FALSE(frame.empty()) << "start " << start;
        // At the first look, before anything repainted it.
        const auto info = runCommand({"xwininfo", "-shape", "-id", frame});
        EXPECT_NE(info.out.find("Window shape extents:"), std::string::npos) << "start " << start << "\n" << info.out;
        Stop(pid);
        started.pop_back();
    }
}

// With [Logger] filled in, the game's start is reported to that server, once.
TEST_F(LauncherOnDisplay, TheGameStartIsReportedToTheServerOfTheSettings) {
    qvtest::writeFile(launcher / "patched", "");
    qvtest::NginxFixture reports;
    ReportTo(reports);
    StartServer();
    const pid_t pid = StartLauncher();
    ASSERT_TRUE(qvtest::waitFor([&] { return fs::exists(game / "game-args.txt"); }))
        << UpdaterLog();
    ASSERT_TRUE(reports.waitForRequests(1));
    bool run = false;
    for (const auto& line : reports.accessLogLines())
        run = run || line.find("GET\t/tracker_click.tsp?CKFL=EVT&CKDATA=%2fRun3%2fDemoGame&du=http%3a%2f%2fref.test%2fpage") !=
                         std::string::npos;
    EXPECT_TRUE(run) << ::testing::PrintToString(reports.accessLogLines());
    EXPECT_EQ(::kill(pid, 0), 0);
}

// The start-up with the skins of the picture tables (qvskin-render draws the same): pictures
// that lie about what they cost (text chunks, a long comment, many frames, noise at quality 100)
// and honest ones of today's screens (4K, progressive photos as the common encoders write them,
// the self-update and the game skin each with a 1,080p progressive background). Each skin's
// frame is shown, or the skin is refused with the error that names the picture whose decoding
// passed the budget, as its error report to the server of the settings tells.
TEST_F(LauncherOnDisplay, PictureSkinsAreDrawnOrRefusedByNameAtStartUp) {
    qvtest::writeFile(launcher / "patched", "");
    qvtest::NginxFixture reports;
    ReportTo(reports);
    StartServer();
    qvtest::TempDir pictures;
    std::vector<qvtest::PictureSkin> skins = qvtest::LyingPictureSkins(pictures.path());
    for (auto& honest : qvtest::HonestPictureSkins(pictures.path())) skins.push_back(std::move(honest));
    const std::string pak = qvtest::readFile(qvtest::binPath("Skin.pak"));
    for (const qvtest::PictureSkin& c : skins) {
        SCOPED_TRACE(c.what);
        qvtest::writeFile(launcher / "Skin.pak", qvtest::PackPictureSkin(pak, c));
        const std::size_t seen = reports.accessLogLines().size();
        const pid_t pid = StartLauncher();
        if (c.code.empty()) {
            EXPECT_FALSE(WaitFrame(pid).empty()) << "no frame";
        } else {
            // The report's text is percent-encoded, "_" among the bytes encoded.
            std::string path;
            for (const char ch : c.path) path += ch == '_' ? std::string("%5f") : std::string(1, ch);
            const bool named = qvtest::waitFor([&] {
                const std::vector<std::string> lines = reports.accessLogLines();
                for (std::size_t i = seen; i < lines.size(); ++i)
                    if (lines[i].find(c.code + "%2f" + path + "&") != std::string::npos) return true;
                return false;
            });
            EXPECT_TRUE(named) << ::testing::PrintToString(reports.accessLogLines());
        }
        Stop(pid);
        started.pop_back();
    }
}

// The launcher's own crash: the dump is mailed and gdb reads it with the program, down to
// the launcher's functions; the reinstall guide comes up as a window in the player's
// language, and its OK opens the setup page of the host in the settings.
TEST_F(LauncherOnDisplay, ACrashIsMailedReadableByGdbAndTheGuideOpensTheSetupPage) {
    if (!qvtest::haveProgram("gdb")) GTEST_SKIP() << "gdb is not installed";
    qvtest::writeFile(launcher / "patched", "");
    qvtest::SmtpSink smtp;
    ASSERT_TRUE(smtp.ready());
    Settings("SetupPageHost=setup.example.test\n[CompanyID_0]\nLicense_Version=1\n"
             "[MAIL ADDR]\ncrash_report_addr=support@example.test\nmail_from=launcher@example.test\n"
             "[MAIL SERVER]\nmail_server_addr=127.0.0.1\nmail_server_port=" + std::to_string(smtp.port()) + "\n");
    const fs::path opened = FakeDesktopOpener();
    StartServer();
    const pid_t pid = StartLauncher({"/ReportCrashInfo:\"1\""});
    ASSERT_FALSE(WaitFrame(pid).empty()) << UpdaterLog();
    // A fault of the user-interface thread while it waits in its loop.
    ASSERT_EQ(::syscall(SYS_tgkill, pid, pid, SIGSEGV), 0);

    // The guide comes up while the dump is still being mailed; its OK opens the page at once.
    const std::string guide = WaitTitled(pid, "QV Launcher");
    ASSERT_FALSE(guide.empty()) << "no reinstall guide window";
    EXPECT_NE(runCommand({"xdotool", "getwindowname", guide}).out.find("QV Launcher"), std::string::npos);
    AnswerOk(guide);
    ASSERT_TRUE(WaitOpened(opened));
    EXPECT_EQ(qvtest::readFile(opened), "http://setup.example.test/common/PatchFlow4/SetupDownload.htm?0\n");
    // The launcher ends once the mail is through (a large dump on a loaded machine takes a while).
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(420)), 128 + SIGSEGV);

    ASSERT_TRUE(fs::exists(smtp.file("mail-1-error.dmp"))) << runCommand({"ls", "-l", launcher.string()}).out;
    const auto bt = runCommand({"gdb", "-nx", "-batch", "-ex", "bt", (launcher / "QVLauncher").string(),
                                smtp.file("mail-1-error.dmp").string()});
    EXPECT_EQ((bt.out + bt.err).find("No shared libraries"), std::string::npos) << bt.out << bt.err;
    EXPECT_NE(bt.out.find("RunLauncherProgram"), std::string::npos) << bt.out << bt.err;
}

// The player sees the guide while the dump is still being mailed: the mail server holds its
// answer until the guide has been answered, and only then is the mail through and the files
// gone.
TEST_F(LauncherOnDisplay, TheCrashGuideShowsWhileTheMailIsStillGoingOut) {
    qvtest::SmtpSink smtp(true);
    ASSERT_TRUE(smtp.ready());
    qvtest::writeFile(dir.path() / "a.dmp", qvtest::randomBytes(200000, 5));
    qvtest::writeFile(dir.path() / "a.log", "saved dump file to 'a.dmp'\n");
    pid_t helper = -1;
    std::string error;
    ASSERT_TRUE(qv::SpawnProcess({(launcher / "qvcrashreport").string(), "--report", (dir.path() / "a.log").string(),
                                  "--dump", (dir.path() / "a.dmp").string(), "--subject", "an Access Violation",
                                  "--guide-text", "Please reinstall.", "--guide-caption", "QV Launcher", "--mail",
                                  "--to", "support@example.test", "--from", "launcher@example.test", "--server",
                                  "127.0.0.1", "--port", std::to_string(smtp.port())},
                                 dir.path().string(), helper, &error))
        << error;
    started.push_back(helper);
    // The server holds its answer until release(): a guide seen before that came while the
    // mail was going out.
    const std::string guide = WaitTitled(helper, "QV Launcher");
    smtp.release();
    ASSERT_FALSE(guide.empty()) << "no guide while the mail was going out";
    AnswerOk(guide);
    EXPECT_EQ(WaitExit(helper), 0);
    EXPECT_TRUE(fs::exists(smtp.file("mail-1.eml")));
    EXPECT_FALSE(fs::exists(dir.path() / "a.dmp")) << "accepted: the dump is deleted";
}

// A launcher older than the server's full-download version must be reinstalled: the guide's
// OK opens the setup page of the settings through the window layer.
TEST_F(LauncherOnDisplay, TheForcedReinstallGuideOpensTheSetupPageOfTheSettings) {
    qvtest::writeFile(launcher / "patched", "");
    Settings("SetupPageHost=setup.example.test:8080\n[CompanyID_0]\nLicense_Version=1\n");
    const fs::path opened = FakeDesktopOpener();
    StartServer("[launch]\nmAutoInstallFlag = 1\n[display]\nmFullDownloadVersion = 9.9.9\n");
    const pid_t pid = StartLauncher();
    const std::string guide = WaitTitled(pid, "QV Launcher");
    ASSERT_FALSE(guide.empty()) << "no reinstall guide window";
    AnswerOk(guide);
    ASSERT_TRUE(WaitOpened(opened));
    EXPECT_EQ(qvtest::readFile(opened), "http://setup.example.test:8080/common/PatchFlow4/SetupDownload.htm?0\n");
    EXPECT_EQ(WaitExit(pid), 0);
}

TEST_F(LauncherOnDisplay, ASecondStartClosesACompactFirstOne) {
    qvtest::writeFile(launcher / "patched", "");
    StartServer();
    const pid_t first = StartLauncher();
    // The game starts on its own and the first launcher turns compact.
    ASSERT_FALSE(WaitWindow(first, "Demo Launcher", 400).empty()) << UpdaterLog();
    ASSERT_TRUE(qvtest::waitFor([&] { return fs::exists(game / "game-args.txt"); }));
    const pid_t second = StartLauncher();
    int code = -1;
    ASSERT_TRUE(qvtest::waitFor([&] {
        bool running = true;
        return qv::TryWaitProcess(first, code, running) && !running;
    }));
    started.erase(started.begin());
    EXPECT_EQ(code, 1);  // the first ended through its message loop's quit code
    EXPECT_FALSE(WaitWindow(second, "Demo Launcher").empty());
}

}  // namespace

namespace {

// Release 1 of the demo game and release 2 with a changed, a new and a removed file.
void WriteReleases(const fs::path& releases) {
    fs::create_directories(releases / "1" / "data");
    for (int i = 1; i <= 6; ++i)
        qvtest::writeFile(releases / "1" / "data" / ("part" + std::to_string(i) + ".bin"),
                          qvtest::randomBytes(3000 + i * 1500, i));
    qvtest::writeFile(releases / "1" / "data" / "world.pak", qvtest::randomBytes(120000, 99));
    qvtest::writeFile(releases / "1" / "Readme.txt", "demo game\n");
    fs::copy(releases / "1", releases / "2", fs::copy_options::recursive);
    std::string world = qvtest::readFile(releases / "2" / "data" / "world.pak");
    world.replace(5000, 12, "patched in 2");
    qvtest::writeFile(releases / "2" / "data" / "world.pak", world);
    qvtest::writeFile(releases / "2" / "data" / "new2.bin", qvtest::randomBytes(40000, 7));
    fs::remove(releases / "2" / "data" / "part6.bin");
}

// Clicks the point where(g) of the window (relative to it, from its geometry at that moment)
// until the window is gone: a click before the window painted itself, or before it took its
// final size, is lost. False when it stayed; a screenshot of that moment is kept in the build
// folder.
bool ClickUntilGone(const std::string& window, const std::function<std::pair<int, int>(const XGeometry&)>& where) {
    const bool gone = qvtest::waitFor([&] {
        const XGeometry g = XWindowGeometry(window);
        if (g.width == 0) return true;
        const auto [x, y] = where(g);
        XClickAt(window, g.x + x, g.y + y);
        return runCommand({"xdotool", "getwindowname", window}).exitCode != 0 ||
               runCommand({"sh", "-c", "xdotool search --onlyvisible --name '' | grep -qx " + window}).exitCode != 0;
    });
    if (!gone) runCommand({"import", "-window", "root", (fs::path(QV_BINARY_DIR) / "click-failure.png").string()});
    return gone;
}

// A game that is not installed: INSTALL opens the client download dialog; its OK downloads the
// installer into the chosen folder, the player agrees to run it, and the runner of the settings
// runs it; the launcher then finds the game installed.
TEST_F(LauncherOnDisplay, AGameThatIsNotInstalledIsInstalledThroughTheClientDownloadDialogAndTheRunner) {
    if (!qvtest::haveProgram("nginx") && !fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "needs nginx";
    qvtest::writeFile(launcher / "patched", "");
    qvtest::writeFile(dir.path() / "registry.ini", "");  // not installed
    const fs::path fresh = dir.path() / "installed-game";
    qvtest::NginxFixture nginx;
    nginx.putFile("setup/DemoSetup.exe", "mkdir -p '" + fresh.string() + "'\necho \"$0\" > '" +
                                             (dir.path() / "installer-ran").string() +
                                             "'\nprintf '[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Zelmar\\\\DemoGame]\\nBaseDir=" +
                                             fresh.string() + "\\n' > '" + (dir.path() / "registry.ini").string() + "'\n");
    Settings("InstallerRunner=/bin/sh\nInstallFilePath=" + (dir.path() / "downloads").string() +
             "\n[CompanyID_0]\nLicense_Version=1\n");
    StartServer("[display]\nmFullDownloadType = 2\nmFullDownloadUrl = " + nginx.url("setup/DemoSetup.exe") + "\n");
    const pid_t pid = StartLauncher();
    std::string frame;
    const std::string download = OpenClientDownloadDialog(pid, frame);
    ASSERT_FALSE(download.empty()) << "no client download dialog";
    // The client download dialog: OK.
    ASSERT_TRUE(ClickUntilGone(download, [](const XGeometry&) { return std::make_pair(260, 240); }));
    // The question before the installer runs: OK (left of the centre).
    const std::string question = WaitWindowWhere(pid, "", [](const XGeometry& g) { return g.height >= 80 && g.height < 200 && g.width >= 160 && g.width < 800; });
    ASSERT_FALSE(question.empty()) << "no question before the installer";
    ASSERT_TRUE(ClickUntilGone(question, [](const XGeometry& g) { return std::make_pair(g.width / 2 - 40, g.height - 33); }));
    ASSERT_TRUE(qvtest::waitFor([&] { return fs::exists(dir.path() / "installer-ran"); }));
    EXPECT_EQ(qvtest::readFile(dir.path() / "installer-ran"),
              (dir.path() / "downloads" / "DemoGame" / "DemoSetup.exe").string() + "\n");
    EXPECT_TRUE(fs::is_directory(fresh));
}

// The top-level windows' places in X's stacking order, top-most first (xwininfo lists the
// root's children so; without a window manager they are the program's own windows). -1 for a
// window not among them.
int StackPlace(const std::string& window) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(window));
    std::istringstream lines(runCommand({"xwininfo", "-root", "-children"}).out);
    int place = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id;
        if (!(words >> id) || id.rfind("0x", 0) != 0) continue;
        if (id == hex) return place;
        ++place;
    }
    return -1;
}

// An error box over the client download dialog: the frame raises itself for the box, and once
// the box is answered the modal dialog must still be above the frame, not hidden behind it
// (no window manager keeps it there).
TEST_F(LauncherOnDisplay, TheClientDownloadDialogStaysAboveTheFrameAfterAnErrorBox) {
    if (!qvtest::haveProgram("nginx") && !fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "needs nginx";
    qvtest::writeFile(launcher / "patched", "");
    qvtest::writeFile(dir.path() / "registry.ini", "");  // not installed
    qvtest::writeFile(dir.path() / "a-file", "");
    qvtest::NginxFixture nginx;
    nginx.putFile("setup/DemoSetup.exe", "exit 0\n");
    StartServer("[display]\nmFullDownloadType = 2\nmFullDownloadUrl = " + nginx.url("setup/DemoSetup.exe") + "\n");
    const pid_t pid = StartLauncher();
    std::string frame;
    const std::string download = OpenClientDownloadDialog(pid, frame);
    ASSERT_FALSE(download.empty()) << "no client download dialog";
    // A folder below a plain file cannot be made: OK shows the error box.
    const XGeometry d = XWindowGeometry(download);
    XClickAt(download, d.x + 150, d.y + 180);
    runCommand({"xdotool", "key", "--clearmodifiers", "ctrl+a"});
    runCommand({"xdotool", "type", "--delay", "5", (dir.path() / "a-file" / "games").string()});
    const auto isBox = [](const XGeometry& g) { return g.width != 420 && g.width != 800 && g.width >= 100 && g.height >= 60; };
    // OK, again only when no box came a while after a click (a click before the dialog painted
    // itself is lost; a second error would open a second box).
    std::string box;
    auto lastClick = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    ASSERT_TRUE(qvtest::waitFor([&] {
        if (std::chrono::steady_clock::now() - lastClick > std::chrono::seconds(5)) {
            XClickAt(download, d.x + 260, d.y + 240);
            lastClick = std::chrono::steady_clock::now();
        }
        return !(box = FindWindowWhere(pid, "", isBox)).empty();
    }));
    runCommand({"import", "-window", "root", (dir.path() / "box.png").string()});
    ASSERT_TRUE(ClickUntilGone(box, [](const XGeometry& g) { return std::make_pair(g.width / 2, g.height - 30); }));
    runCommand({"import", "-window", "root", (fs::path(QV_BINARY_DIR) / "client-download-after-error.png").string()});
    const int dialogPlace = StackPlace(download), framePlace = StackPlace(frame);
    ASSERT_GE(dialogPlace, 0);
    ASSERT_GE(framePlace, 0);
    EXPECT_LT(dialogPlace, framePlace) << "the client download dialog fell behind the frame";
}

TEST_F(LauncherOnDisplay, TheDemoGameIsPatchedByTheUpdaterAndStartedFromTheFrame) {
    if (!qvtest::haveProgram("nginx") && !fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "needs nginx";
    fs::remove(launcher / "QVUpdater.so");
    fs::copy_file(qvtest::binPath("QVUpdater.so"), launcher / "QVUpdater.so");
    ::unsetenv("QV_FAKE_UPDATER_PATCHED");
    Settings("[CompanyID_0]\nLicense_Version=1\n");
    qvtest::writeFile(launcher / "QVLauncher.ini",
                      "[Settings]\nLocale=Eng\nSelfUpdate=0\n[CompanyID_0]\nLicense_Version=1\n");

    const fs::path releases = dir.path() / "releases";
    WriteReleases(releases);
    qvtest::NginxFixture nginx;
    auto published = runCommand({qvtest::binPath("qvpublish").string(), "--game", "DemoGame", "--releases",
                                 releases.string(), "--output", nginx.root().string(), "--piece-length", "32768",
                                 "--repository-address", "http://127.0.0.1:" + std::to_string(nginx.port())});
    ASSERT_EQ(published.exitCode, 0) << published.err;
    StartServer("", qvtest::readFile(nginx.root() / "DemoGame" / "server-values.ini"));

    // The game as its installer left it at release 1.
    fs::copy(releases / "1", game, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto manifest = runCommand({"xz", "--format=lzma", "-dc",
                                (nginx.root() / "DemoGame" / "1" / "Patch" / "FileInfoMap_DemoGame_1.dat.zip").string()});
    ASSERT_EQ(manifest.exitCode, 0) << manifest.err;
    qvtest::writeFile(game / "FileInfoMap_DemoGame.dat", manifest.out);
    qvtest::writeFile(game / "VersionInfo_DemoGame.ini", "[VersionInfo]\r\nGlobalVersion=1\r\n");

    const pid_t pid = StartLauncher();
    const std::string frame = WaitWindow(pid, "Demo Launcher", 800);
    ASSERT_FALSE(frame.empty());
    // Update, once the check has found the patch and shows the (green) button; the game then
    // starts on its own (the server's automatic start).
    const fs::path shot = dir.path() / "screen.png";
    bool clicked = false;
    ASSERT_TRUE(qvtest::waitFor(
        [&] {
            if (clicked) return true;
            const XGeometry g = XWindowGeometry(frame);
            runCommand({"import", "-window", "root", shot.string()});
            if (ImagePixel(shot, g.x + 606, g.y + 474) != "srgb(40,140,70)") return false;
            XClickAt(frame, g.x + 690, g.y + 488);
            return clicked = true;
        }));
    // The game writes its arguments after it made the file: wait for the words, not the name.
    ASSERT_TRUE(qvtest::waitFor([&] { return GameArgs().find("/SessKey:") != std::string::npos; }))
        << GameArgs();

    // Every file of release 2 is in the game's folder as published.
    auto diff = runCommand({"diff", "-r", "-x", "FileInfoMap_*", "-x", "VersionInfo_*", "-x", "DemoGame.bin", "-x",
                            "game-args.txt", "-x", "game.pid", "-x", "Launcher.ini", "-x", "$Patch$.lock", (releases / "2").string(), game.string()});
    EXPECT_EQ(diff.exitCode, 0) << diff.out;
    EXPECT_NE(qvtest::readFile(game / "VersionInfo_DemoGame.ini").find("GlobalVersion=2"), std::string::npos);
}

// The older road of method 4: the start-up answer binds the updater wrapper, which updates the
// first game through its module over the channel feed; the new program is the one started.
TEST_F(LauncherOnDisplay, AMethod4GameIsUpdatedThroughTheWrapperAndStarted) {
    fs::remove(launcher / "QVUpdater.so");
    for (const char* file : {"QVUpdaterWrapper.so", "VarnethIntUpdater.so"})
        fs::copy_file(qvtest::binPath(file), launcher / file);
    qvtest::writeFile(launcher / "QVLauncher.ini",
                      "[Settings]\nLocale=Eng\nSelfUpdate=0\n[CompanyID_0]\nLicense_Version=1\n");
    qvtest::writeFile(game / "time.dat", std::string("\x04\x00\x00\x00", 4));
    qvtest::writeFile(game / "restime.dat", std::string("\x01\x00\x00\x00", 4));
    qvtest::writeFile(game / "varneth.exe", "#!/bin/sh\nexit 3\n");
    fs::permissions(game / "varneth.exe", fs::perms::owner_all);
    // The new program is the staying stand-in game.
    qvtest::ChannelFeedServer feed;
    const std::string program = runCommand({"gzip", "-c", "-n", (game / "DemoGame.bin").string()}).out;
    feed.addReply({qvtest::ChannelFeedServer::Count(1) + qvtest::ChannelFeedServer::File("varneth.new", program, 5)});
    feed.addReply({qvtest::ChannelFeedServer::Count(0)});
    qvtest::writeFile(launcher / "VarnethIntUpdater.ini", "[Channel]\nPort=" + std::to_string(feed.port()) + "\n");
    StartServer("", "", "mExeFileName = varneth.exe\nmUpdateMethodCode = 4\n");

    const pid_t pid = StartLauncher();
    ASSERT_FALSE(WaitFrame(pid).empty());
    ASSERT_TRUE(qvtest::waitFor([&] { return GameArgs().find("/SessKey:test-session") != std::string::npos; }))
        << GameArgs();
    EXPECT_EQ(qvtest::readFile(game / "varneth.exe"), qvtest::readFile(game / "DemoGame.bin"));
    EXPECT_EQ(qvtest::readFile(game / "time.dat"), std::string("\x05\x00\x00\x00", 4));
    EXPECT_EQ(feed.versions(), (std::vector<uint32_t>{4, 0}));
}

}  // namespace
