// QVLauncher in real windows on the test run's X server against a first instance of the same
// game: one that asked to close drops its socket but keeps its lock for a while (as in its
// teardown), and a folder of another user where the instance folder used to be. Never two
// frames for one game, and no other user can stop the player's launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/ui/single_instance.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "launcher/ui/tests/launcher_sandbox.h"
#include "tests/support/x_display.h"

namespace {

namespace fs = std::filesystem;
using qvtest::runCommand;
using qvtest::XGeometry;
using qvtest::XWindowGeometry;


class InstanceOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display || !qvtest::haveProgram("xdotool"))
            GTEST_SKIP() << "needs the test run's X server and xdotool";
        launcher = dir.path() / "launcher";
        game = dir.path() / "game";
        run = dir.path() / "run";
        qvtest::InstallLauncherSandbox(dir.path(), "#!/bin/sh\nexec sleep 30 < /dev/null > /dev/null 2>&1\n");
        qvtest::writeFile(launcher / "patched", "");
        env.emplace_back("QV_REGISTRY_FILE", (dir.path() / "registry.ini").c_str());
        env.emplace_back("QV_FAKE_UPDATER_LOG", (dir.path() / "updater.log").c_str());
        env.emplace_back("QV_FAKE_UPDATER_PATCHED", (launcher / "patched").c_str());
        qvtest::writeFile(launcher / "QVLauncher.ini",
                          "[Settings]\nLocale=Eng\nSelfUpdate=0\n[CompanyID_0]\nLicense_Version=1\n");
        // No automatic start of the game: the frame stays in its full window.
        const std::uint16_t port = qvtest::freeLoopbackPort();
        address = "127.0.0.1:" + std::to_string(port);
        qvtest::writeFile(dir.path() / "answers.ini",
                          "[launch]\nmGameName = Demo Game\nmExeFileName = DemoGame.bin\nmUpdateMethodCode = 6\n"
                          "mAutoExeFlag = 0\nmUpdateServerAddress2 = " + address +
                              "\n[display]\nmSkinName = default\n[company]\nmLicenseVersion = 1\n"
                              "[exeenable]\nmExeEnableFlag = 1\n");
        std::string error;
        ASSERT_TRUE(qv::SpawnProcess({qvtest::binPath("qv-fake-update-server").string(), "--listen", address,
                                      "--port-file", (dir.path() / "usport").string(), "--config",
                                      (dir.path() / "answers.ini").string()},
                                     "", serverPid, &error))
            << error;
        ASSERT_TRUE(qvtest::waitFor(
            [&] { return fs::exists(dir.path() / "usport") && fs::file_size(dir.path() / "usport") > 0; }));
    }
    void TearDown() override {
        for (pid_t pid : started) Stop(pid);
        if (serverPid > 0) Stop(serverPid);
    }
    static void Stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        int code = 0;
        qv::WaitProcess(pid, code);
    }
    pid_t Start(const std::vector<std::string>& argv, const std::string& folder = "") {
        pid_t pid = -1;
        std::string error;
        EXPECT_TRUE(qv::SpawnProcess(argv, folder, pid, &error)) << error;
        if (pid > 0) started.push_back(pid);
        return pid;
    }
    pid_t StartLauncher() {
        return Start({(launcher / "QVLauncher").string(), "/GameID:DemoGame", "/LauncherID:QVLauncher",
                      "/CompanyID:0", "/LUpdateAddr:" + address, "/SessKey:test-session"},
                     launcher.string());
    }
    // The stand-in first instance in compact mode; asked to close, it drops its socket and
    // keeps its lock until the file `release` exists.
    pid_t StartLingeringFirst(const fs::path& release) {
        const pid_t pid = Start({qvtest::testBinPath("launcher_instance_probe").string(), run.string(), "Zelmar",
                                 "Mini", "linger", release.string()});
        EXPECT_TRUE(qvtest::waitFor([&] {
            std::string mode;
            return qv::launcher::SendInstanceRequest((run / "Zelmar.sock").string(), "MODE", mode) && mode == "Mini";
        }));
        return pid;
    }
    // The visible windows of the process with that title whose geometry fits.
    std::vector<std::string> Windows(pid_t pid, const std::string& name,
                                     const std::function<bool(const XGeometry&)>& fits) {
        std::vector<std::string> found;
        // --all: a window of this process AND with this title, not of either.
        std::istringstream ids(
            runCommand({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", name}).out);
        std::string id;
        while (ids >> id)
            if (fits(XWindowGeometry(id))) found.push_back(id);
        return found;
    }
    std::string WaitWindow(pid_t pid, const std::string& name, const std::function<bool(const XGeometry&)>& fits) {
        std::string found;
        qvtest::waitFor(
            [&] {
                const auto all = Windows(pid, name, fits);
                if (!all.empty()) found = all.front();
                return !all.empty();
            },
            std::chrono::seconds(60));
        return found;
    }
    static bool AnyWindow(const XGeometry& g) { return g.width > 0; }
    // The frame in its full window.
    static bool FullFrame(const XGeometry& g) { return g.width == 800; }
    // The waiting dialog: 202 by 73 dialog units.
    static bool WaitingDialog(const XGeometry& g) { return g.width == 303 && g.height == 118; }
    // A GTK message box of the launcher (not the waiting dialog).
    static bool MessageBox(const XGeometry& g) { return g.width > 0 && !WaitingDialog(g); }
    std::vector<std::string> Frames(pid_t pid) { return Windows(pid, "Demo Launcher", AnyWindow); }
    // Answers a GTK message box with its OK button (the "_OK" mnemonic).
    static void AnswerOk(const std::string& box) {
        runCommand({"xdotool", "windowfocus", "--sync", box});
        runCommand({"xdotool", "key", "--clearmodifiers", "alt+o"});
    }
    int WaitExit(pid_t pid) {
        int code = -1;
        const bool ended = qvtest::waitFor(
            [&] {
                bool running = true;
                return qv::TryWaitProcess(pid, code, running) && !running;
            },
            std::chrono::seconds(60));
        if (ended) started.erase(std::remove(started.begin(), started.end(), pid), started.end());
        return ended ? code : -1;
    }
    // True while the process runs; once it ended it is reaped and forgotten.
    bool Running(pid_t pid) {
        int code = 0;
        bool running = true;
        if (!qv::TryWaitProcess(pid, code, running) && running) return true;
        started.erase(std::remove(started.begin(), started.end(), pid), started.end());
        return false;
    }
    static void Screenshot(const std::string& name) {
        runCommand({"import", "-window", "root", (fs::path(QV_BINARY_DIR) / name).string()});
    }

    qvtest::TempDir dir;
    fs::path launcher, game, run;
    std::string address;
    pid_t serverPid = -1;
    std::vector<pid_t> started;
    std::list<qvtest::ScopedEnv> env;
};

// The first instance left its socket but holds its lock: the second start keeps its waiting
// dialog open (no frame yet) and takes the lock once it is freed; a third start then finds the
// second's full window and ends with the message. Held past the wait, the second ends as on a
// time-out. At no moment do two launchers show a frame for the game.
TEST_F(InstanceOnDisplay, ABusyLockAfterTheFirstLeftItsSocketNeverGivesTwoFrames) {
    qvtest::ScopedEnv runtime("XDG_RUNTIME_DIR", run.c_str());
    for (const bool freed : {true, false}) {
        SCOPED_TRACE(freed ? "lock freed within the wait" : "lock held past the wait");
        const fs::path release = dir.path() / (freed ? "release-1" : "release-2");
        const pid_t first = StartLingeringFirst(release);
        const pid_t second = StartLauncher();
        const std::string waiting = WaitWindow(second, "QVLauncher", WaitingDialog);
        if (waiting.empty()) Screenshot("instance-busy-lock-failure.png");
        ASSERT_FALSE(waiting.empty()) << "no waiting dialog while the first holds its lock";
        ASSERT_TRUE(qvtest::waitFor([&] { return !fs::exists(run / "Zelmar.sock"); })) << "the first has left its socket";
        ASSERT_TRUE(Running(first)) << "and holds its lock";
        EXPECT_TRUE(Frames(second).empty()) << "no frame while the first holds the lock";
        if (freed) {
            // At once: the dialog gives up after about 11 s.
            qvtest::writeFile(release, "");
            EXPECT_EQ(WaitExit(first), 0);
            const std::string frame = WaitWindow(second, "Demo Launcher", FullFrame);
            ASSERT_FALSE(frame.empty()) << "the second goes on once the lock is free";
            EXPECT_TRUE(qv::launcher::IsInstanceLocked(run.string(), "Zelmar")) << "with the lock";
            // A third start finds the second in its full window: the message, and no frame.
            const pid_t third = StartLauncher();
            const std::string box = WaitWindow(third, "QVLauncher", MessageBox);
            ASSERT_FALSE(box.empty()) << "no message for the third start";
            EXPECT_TRUE(Frames(third).empty());
            AnswerOk(box);
            EXPECT_EQ(WaitExit(third), 0);
            EXPECT_EQ(Frames(second).size(), 1u) << "the second still runs, alone";
            Stop(second);
            started.erase(std::remove(started.begin(), started.end(), second), started.end());
        } else {
            Screenshot("instance-busy-lock.png");
            // The time-out's message after about 11 s, then the end, never a frame.
            const std::string box = WaitWindow(second, "QVLauncher", MessageBox);
            ASSERT_FALSE(box.empty()) << "no time-out message";
            Screenshot("instance-busy-lock-timeout.png");
            EXPECT_TRUE(Frames(second).empty());
            AnswerOk(box);
            EXPECT_EQ(WaitExit(second), 0);
            EXPECT_TRUE(Running(first)) << "the first was left alone";
            qvtest::writeFile(release, "");
            EXPECT_EQ(WaitExit(first), 0);
        }
    }
}

// Another user made /tmp/qvlauncher-<uid> first: the launcher starts all the same, its lock in
// the private folder of the player's home folder.
TEST_F(InstanceOnDisplay, AFolderPlantedInTmpByAnotherUserDoesNotStopTheLauncher) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
    const fs::path planted = "/tmp/qvlauncher-" + std::to_string(::getuid());
    // The planted folder goes again with the test, whatever its outcome.
    struct Planted {
        fs::path path;
        bool made = false;
        ~Planted() {
            std::error_code ec;
            if (made) fs::remove_all(path, ec);
        }
    } guard{planted};
    struct stat st{};
    if (::lstat(planted.c_str(), &st) == 0) {
        if (st.st_uid == ::getuid()) GTEST_SKIP() << planted << " is this user's own: not replaced";
    } else {
        ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0) << std::strerror(errno);
        guard.made = true;
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    // The folder lies in the home folder of the user database.
    const fs::path home = ::getpwuid(::getuid())->pw_dir;
    qvtest::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    const pid_t pid = StartLauncher();
    const std::string frame = WaitWindow(pid, "Demo Launcher", FullFrame);
    if (frame.empty()) Screenshot("instance-planted-failure.png");
    ASSERT_FALSE(frame.empty()) << "the launcher was stopped";
    EXPECT_TRUE(qv::launcher::IsInstanceLocked((home / ".cache" / "qvlauncher").string(), "Zelmar"));
    EXPECT_TRUE(fs::is_empty(planted)) << "nothing was put in the other user's folder";
}

}  // namespace
