// QVLauncher in real windows on the test run's X server against a first instance of the same
// game: one that asked to close drops its socket but keeps its lock for a while (as in its
// teardown), and a folder of another user where the instance folder used to be. Never two
// frames for one game, and no other user can stop the player's launcher.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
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

// A lock that cannot be taken in the launcher's own instance folder (here a socket path too
// long for the address: the lock is taken, its socket cannot be made) never stops the
// launcher: it starts alone, without holding a lock it cannot answer for.
TEST_F(InstanceOnDisplay, ALockThatCannotBeTakenStillStartsTheLauncher) {
    const fs::path deep = dir.path() / std::string(120, 'r');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0) << std::strerror(errno);
    qvtest::ScopedEnv runtime("XDG_RUNTIME_DIR", deep.c_str());
    const pid_t pid = StartLauncher();
    const std::string frame = WaitWindowWhere(pid, "Demo Launcher", FullFrame);
    if (frame.empty()) Screenshot("instance-lock-failed-failure.png");
    ASSERT_FALSE(frame.empty()) << "the launcher did not start";
    EXPECT_TRUE(FindWindowWhere(pid, "QVLauncher", MessageBox).empty()) << "an error box instead of a plain start";
    EXPECT_FALSE(qv::launcher::IsInstanceLocked(deep.string(), "Zelmar"));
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

namespace {

// A player without XDG_RUNTIME_DIR whose home folder is missing, or whose ~/.cache belongs to
// root, still gets the launcher: its lock then lies in /tmp/qvlauncher-<uid>, which the
// launcher makes and checks itself; with that name taken first by another user, or made
// open to others by the player, it starts all the same, only without the hand-over, and
// leaves the folder as it found it. The player is uid 65534 with a user database of the
// test's own (a private mount over /etc/passwd in the launcher's process alone), so that its
// home folder is what each case needs.
class InstanceWithoutFolders : public InstanceOnDisplay {
protected:
    // Starts QVLauncher as uid 65534 whose home folder is `home`, without a runtime folder.
    pid_t StartAsPlayer(const fs::path& home) {
        const fs::path passwd = dir.path() / ("passwd-" + std::to_string(++m_starts));
        std::istringstream real(qvtest::readFile("/etc/passwd"));
        std::string users, line;
        while (std::getline(real, line))
            if (line.rfind("nobody:", 0) != 0 && line.find(":65534:65534:") == std::string::npos) users += line + "\n";
        users += "nobody:x:65534:65534:nobody:" + home.string() + ":/usr/sbin/nologin\n";
        qvtest::writeFile(passwd, users);
        fs::permissions(passwd, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
        std::vector<std::string> args = {(launcher / "QVLauncher").string(), "/GameID:DemoGame",
                                         "/LauncherID:QVLauncher", "/CompanyID:0",
                                         "/LUpdateAddr:" + address, "/SessKey:test-session"};
        std::vector<std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            if (var.rfind("XDG_RUNTIME_DIR=", 0) == 0 || var.rfind("HOME=", 0) == 0 ||
                var.rfind("XAUTHORITY=", 0) == 0)
                continue;
            vars.push_back(var);
        }
        vars.push_back("HOME=" + home.string());
        if (!m_xauthority.empty()) vars.push_back("XAUTHORITY=" + m_xauthority.string());
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        const std::string passwdPath = passwd.string(), folder = launcher.string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(passwdPath.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
                _exit(120);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(121);
            if (::chdir(folder.c_str()) != 0) _exit(122);
            ::execve(argv[0], argv.data(), envp.data());
            _exit(123);
        }
        EXPECT_GT(pid, 0) << std::strerror(errno);
        if (pid > 0) started.push_back(pid);
        return pid;
    }
    // What the player's processes need to reach: the sandbox (the machine hive stays root's).
    bool OpenSandboxToPlayer(std::string& why) {
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        qvtest::writeFile(dir.path() / "updater.log", "");
        fs::permissions(dir.path() / "updater.log", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                                        fs::perms::others_exec));
        if (!qvtest::reachableBy(65534, launcher / "QVLauncher")) {
            why = "uid 65534 cannot reach " + (launcher / "QVLauncher").string();
            return false;
        }
        // The X server's cookie, where the display asks for one, readable by the player.
        if (const char* cookie = std::getenv("XAUTHORITY"); cookie && *cookie && fs::exists(cookie)) {
            m_xauthority = dir.path() / "Xauthority";
            fs::copy_file(cookie, m_xauthority, fs::copy_options::overwrite_existing);
            fs::permissions(m_xauthority, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
        }
        return true;
    }

    fs::path m_xauthority;
    int m_starts = 0;
};

TEST_F(InstanceWithoutFolders, APlayerWithoutRuntimeOrHomeFolderStillStartsTheLauncher) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
    if (qvtest::runCommand({"unshare", "-m", "true"}).exitCode != 0)
        GTEST_SKIP() << "needs a private mount for the player's user database";
    std::string why;
    if (!OpenSandboxToPlayer(why)) GTEST_SKIP() << why;
    const fs::path shared = "/tmp/qvlauncher-65534";
    struct stat st{};
    if (::lstat(shared.c_str(), &st) == 0) GTEST_SKIP() << shared << " exists: not this test's to replace";
    // Whatever a case leaves in /tmp goes with it.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    const fs::path missingHome = dir.path() / "gone";
    const fs::path home = dir.path() / "home";
    fs::create_directories(home / ".cache");
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((home / ".cache").c_str(), 0755), 0);  // root's, left by a run as root
    struct Case {
        const char* what;
        fs::path home;
        uid_t owner;  // of the shared name made before the start (0: root's, 65534: the player's)
        bool made;    // whether it is made before the start, mode 0755
    };
    const Case cases[] = {
        {"no home folder", missingHome, 0, false},
        {"~/.cache belongs to root", home, 0, false},
        {"no home folder, the name in /tmp taken by another user", missingHome, 0, true},
        // The player's own folder made 0755 is refused as it stands, not mended or used.
        {"no home folder, the player's own name in /tmp open to others", missingHome, 65534, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cleanup cleanup{shared};
        if (c.made) {
            ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0) << std::strerror(errno);
            ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
            ASSERT_EQ(::chown(shared.c_str(), c.owner, c.owner), 0) << std::strerror(errno);
        }
        const pid_t pid = StartAsPlayer(c.home);
        const std::string frame = WaitWindowWhere(pid, "Demo Launcher", FullFrame);
        if (frame.empty()) Screenshot(std::string("instance-no-folder-failure-") + (c.made ? "made" : "home") + ".png");
        ASSERT_FALSE(frame.empty()) << "the launcher did not start";
        if (c.made) {
            EXPECT_TRUE(fs::is_empty(shared)) << "nothing was put in a folder open to others";
            EXPECT_FALSE(qv::launcher::IsInstanceLocked(shared.string(), "Zelmar"));
            ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.owner);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << "left as its owner made it";
        } else {
            ASSERT_EQ(::lstat(shared.c_str(), &st), 0) << "no private folder in /tmp";
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_TRUE(qv::launcher::IsInstanceLocked(shared.string(), "Zelmar")) << "the lock lies there";
        }
        EXPECT_FALSE(fs::exists(c.home / ".cache" / "qvlauncher"));
        Stop(pid);
        started.erase(std::remove(started.begin(), started.end(), pid), started.end());
    }
}

}  // namespace
