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

class InstanceOnDisplay : public qvtest::LauncherOnDisplayTest {
protected:
    void SetUp() override {
        LauncherOnDisplayTest::SetUp();
        if (!Ready()) return;
        run = dir.path() / "run";
        qvtest::writeFile(launcher / "patched", "");
        qvtest::writeFile(launcher / "QVLauncher.ini",
                          "[Settings]\nLocale=Eng\nSelfUpdate=0\n[CompanyID_0]\nLicense_Version=1\n");
        // No automatic start of the game: the frame stays in its full window.
        StartServerWith([&] {
            return "[launch]\nmGameName = Demo Game\nmExeFileName = DemoGame.bin\nmUpdateMethodCode = 6\n"
                   "mAutoExeFlag = 0\nmUpdateServerAddress2 = " + address +
                   "\n[display]\nmSkinName = default\n[company]\nmLicenseVersion = 1\n"
                   "[exeenable]\nmExeEnableFlag = 1\n";
        });
    }
    std::string GameScript() const override { return "#!/bin/sh\nexec sleep 30 < /dev/null > /dev/null 2>&1\n"; }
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
    static bool AnyWindow(const XGeometry& g) { return g.width > 0; }
    // The frame in its full window.
    static bool FullFrame(const XGeometry& g) { return g.width == 800; }
    // The waiting dialog: 202 by 73 dialog units.
    static bool WaitingDialog(const XGeometry& g) { return g.width == 303 && g.height == 118; }
    // A GTK message box of the launcher (not the waiting dialog).
    static bool MessageBox(const XGeometry& g) { return g.width > 0 && !WaitingDialog(g); }
    std::vector<std::string> Frames(pid_t pid) { return VisibleWindows(pid, "Demo Launcher", AnyWindow); }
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

    fs::path run;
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
        const std::string waiting = WaitWindowWhere(second, "QVLauncher", WaitingDialog);
        if (waiting.empty()) Screenshot("instance-busy-lock-failure.png");
        ASSERT_FALSE(waiting.empty()) << "no waiting dialog while the first holds its lock";
        ASSERT_TRUE(qvtest::waitFor([&] { return !fs::exists(run / "Zelmar.sock"); })) << "the first has left its socket";
        ASSERT_TRUE(Running(first)) << "and holds its lock";
        EXPECT_TRUE(Frames(second).empty()) << "no frame while the first holds the lock";
        if (freed) {
            // At once: the dialog gives up after about 11 s.
            qvtest::writeFile(release, "");
            EXPECT_EQ(WaitExit(first), 0);
            const std::string frame = WaitWindowWhere(second, "Demo Launcher", FullFrame);
            ASSERT_FALSE(frame.empty()) << "the second goes on once the lock is free";
            EXPECT_TRUE(qv::launcher::IsInstanceLocked(run.string(), "Zelmar")) << "with the lock";
            // A third start finds the second in its full window: the message, and no frame.
            const pid_t third = StartLauncher();
            const std::string box = WaitWindowWhere(third, "QVLauncher", MessageBox);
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
            const std::string box = WaitWindowWhere(second, "QVLauncher", MessageBox);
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
    const std::string frame = WaitWindowWhere(pid, "Demo Launcher", FullFrame);
    if (frame.empty()) Screenshot("instance-planted-failure.png");
    ASSERT_FALSE(frame.empty()) << "the launcher was stopped";
    EXPECT_TRUE(qv::launcher::IsInstanceLocked((home / ".cache" / "qvlauncher").string(), "Zelmar"));
    EXPECT_TRUE(fs::is_empty(planted)) << "nothing was put in the other user's folder";
}

}  // namespace
