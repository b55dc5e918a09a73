// End to end: the launcher's state machine (qvlcore run) with the real QVUpdater.so, the
// fake update server program and the published sample game on nginx. A game installed at
// release 1, its folder in the registry store, is patched to release 3 and started.
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <map>
#include <vector>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/fake_update_server_process.h"
#include "tools/tests/qvlcore_demo.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/sample_game.h"
#include "tests/support/test_support.h"
#include "updater/folder_lock.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kGame = "DemoGame";

using qvtest::UpdateServerProcess;

// Release 1 of the published sample game in place, as its installer and an earlier run
// left it, its folder in the registry store, and the update server answering for it.
struct InstalledDemo {
    qvtest::TempDir dir;
    qvtest::NginxFixture nginx;
    qvtest::SampleGameOptions options;
    fs::path install = dir / "games" / kGame;
    fs::path serverInfo = dir / "server-info.ini";
    std::unique_ptr<UpdateServerProcess> server;

    explicit InstalledDemo(qvtest::NginxOptions nginxOptions = {}) : nginx(std::move(nginxOptions)) {
        qvtest::PublishedSampleGame published;
        EXPECT_EQ(qvtest::PublishDemoAtRelease1(nginx, 24, install, options, published), "");
        const fs::path registry = dir / "registry.ini";
        qvtest::writeFile(registry, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\DemoGame]\nBaseDir=" + install.string() + "\n");
        ::setenv("QV_REGISTRY_FILE", registry.c_str(), 1);
        qvtest::writeFile(serverInfo, "[ServerInfo]\nGameName=Demo Game\nExeFileName=DemoGame.bin\nExeArgument=-window\n");
        server = std::make_unique<UpdateServerProcess>(published.serverValues, dir / "port");
        EXPECT_TRUE(server->ok);
    }
    ~InstalledDemo() { ::unsetenv("QV_REGISTRY_FILE"); }

    std::vector<std::string> Argv() const {
        return {qvtest::binPath("qvlcore").string(), "run", "--server-info", serverInfo.string(),
                "--timeout", "240", "/GameID:DemoGame", "/LauncherID:QVLauncher", "/CompanyID:1",
                "/LUpdateAddr:" + server->address, "/SessKey:secret-key"};
    }
    qvtest::CommandResult Run() const { return qvtest::runCommand(Argv()); }
    // The run as a child whose output and errors go to the file, for tests that act while it runs.
    pid_t Spawn(const fs::path& output) const {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"" + output.string() + "\" 2>&1"};
        for (const std::string& arg : Argv()) argv.push_back(arg);
        pid_t pid = -1;
        std::string error;
        EXPECT_TRUE(qv::SpawnProcess(argv, "", pid, &error)) << error;
        return pid;
    }

    // Every file of release 3 and nothing else of the game.
    void ExpectRelease3() const { ExpectRelease(3); }
    void ExpectRelease(uint32_t version) const {
        std::map<std::string, std::string> expected;
        for (const auto& [path, file] : qvtest::SampleGameRelease(options, version)) expected[path] = file.content;
        std::map<std::string, std::string> actual;
        for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) {
            if (!it->is_regular_file()) continue;
            const std::string rel = fs::relative(it->path(), install).generic_string();
            if (rel.rfind("$Patch$", 0) == 0 || rel.rfind("FileInfoMap_", 0) == 0 || rel.rfind("VersionInfo_", 0) == 0 ||
                rel == "DemoGame.bin" || rel == "game-args.txt" || rel == "Launcher.ini") {
                continue;
            }
            actual[rel] = qvtest::readFile(it->path());
        }
        EXPECT_EQ(actual.size(), expected.size());
        for (const auto& [path, content] : expected) {
            EXPECT_TRUE(actual.count(path) && actual[path] == content) << path;
        }
        EXPECT_NE(qvtest::readFile(install / "VersionInfo_DemoGame.ini").find("GlobalVersion=" + std::to_string(version)),
                  std::string::npos);
    }
};

TEST(QvlcoreRun, PatchesAnInstalledGameFromRelease1To3AndStartsIt) {
    InstalledDemo demo;
    const auto run = demo.Run();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* line : {"state: Check", "state: Patch", "state: EnableGame", "state: Verify", "state: StartGame",
                             "game started", "run: done"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    EXPECT_EQ(run.out.find("secret-key"), std::string::npos);
    demo.ExpectRelease3();
    // The stand-in game got its command line.
    EXPECT_EQ(qvtest::readFile(demo.install / "game-args.txt"),
              "-window\n/SessKey:secret-key\n/CompanyID:1\n/ChannelGroupIndex:-1\n");
}

// Two launcher cores run for one game at once: the updater lets one of them write the
// folder at a time, so each run either patches and starts the game or waits for the
// other's patch, and the folder ends at release 3 whatever the order.
TEST(QvlcoreRun, TwoRunsOnOneFolderBothEndWell) {
    InstalledDemo demo;
    qvtest::CommandResult first, second;
    std::thread one([&] { first = demo.Run(); });
    std::thread two([&] { second = demo.Run(); });
    one.join();
    two.join();
    int started = 0;
    for (const qvtest::CommandResult* run : {&first, &second}) {
        const bool done = run->exitCode == 0 && run->out.find("run: done") != std::string::npos;
        const bool inUse = run->out.find("in use by process") != std::string::npos;
        EXPECT_TRUE(done || inUse) << run->out << run->err;
        EXPECT_EQ(run->out.find("start failed"), std::string::npos) << run->out;
        started += run->out.find("game started") != std::string::npos;
    }
    EXPECT_GE(started, 1);
    demo.ExpectRelease3();
}

// Another writer holds the game folder for the whole run: the patch cannot take the folder
// and the error box says why, naming the holder, beside the lock file, and the folder is
// left at release 1.
TEST(QvlcoreRun, APatchOfAFolderHeldByAnotherWriterSaysInUseInTheErrorBox) {
    InstalledDemo demo;
    qv::FolderLock held;
    ASSERT_EQ(held.Take((demo.install / qv::kFolderLockName).string(), std::chrono::milliseconds(0),
                        [](int) { return true; }),
              qv::LockResult::Taken);
    const auto run = demo.Run();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::size_t box = run.out.find("error box [");
    ASSERT_NE(box, std::string::npos) << run.out;
    const std::string shown = run.out.substr(box);
    EXPECT_NE(shown.find("E02024"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string(qv::kFolderLockName) + ": the game folder is in use by process " +
                         std::to_string(::getpid())),
              std::string::npos)
        << shown;
    EXPECT_EQ(run.out.find("game started"), std::string::npos) << run.out;
    EXPECT_NE(qvtest::readFile(demo.install / "VersionInfo_DemoGame.ini").find("GlobalVersion=1"), std::string::npos);
}

// SIGTERM or SIGINT (the window's close) while the web seed sends the patch's files a byte
// a second: the patch is stopped, the updater unloaded and the run over within seconds,
// where a transfer that nothing cut held the stop for minutes; the game stays at release 1
// byte for byte.
TEST(QvlcoreRun, ClosingDuringASlowWebSeedEndsTheRunAtOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        qvtest::NginxOptions slowSeed;
        slowSeed.serverConfig = "location ~ \"\\.dlt\\.|/Zip/\" { limit_rate 1; }\n    location = /status { stub_status; }";
        InstalledDemo demo(std::move(slowSeed));
        const fs::path output = demo.dir / "run.out";
        const auto out = [&] { return fs::exists(output) ? qvtest::readFile(output) : std::string(); };
        const pid_t pid = demo.Spawn(output);
        ASSERT_GT(pid, 0);
        int code = -1;
        bool running = true;
        const auto ended = [&] { return qv::TryWaitProcess(pid, code, running) && !running; };
        // Underway: the patch runs and nginx writes a web-seed answer besides the status page.
        const bool underway = qvtest::waitFor(
            [&] { return ended() || (out().find("state: Patch") != std::string::npos && demo.nginx.writingNow() >= 2); },
            std::chrono::seconds(60));
        ASSERT_TRUE(running && underway) << out();
        ASSERT_EQ(::kill(pid, signal), 0);
        // Within about a second; the bound only tells that from minutes on a loaded machine.
        const bool prompt = qvtest::waitFor(ended, std::chrono::seconds(20));
        if (!prompt) {
            ::kill(pid, SIGKILL);
            qv::WaitProcess(pid, code);
        }
        ASSERT_TRUE(prompt) << "still running 20 s after the close\n" << out();
        EXPECT_LT(code, 128) << "ended by a signal\n" << out();
        EXPECT_NE(out().find("run: close requested"), std::string::npos) << out();
        EXPECT_NE(out().find("state: Stop"), std::string::npos) << out();
        EXPECT_EQ(out().find("game started"), std::string::npos) << out();
        demo.ExpectRelease(1);
    }
}

// A read-only install: the game's folder is root's (0755) and a player (uid 65534) starts the
// game. There is nothing to patch; the verify before the start only reads, takes no lock and
// makes no lock file, and the game starts. The folder is as it was.
TEST(QvlcoreRun, APlayerStartsTheGameOfAReadOnlyInstall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    InstalledDemo demo;
    const auto first = demo.Run();  // root's run brings the folder to release 3
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    fs::remove(demo.install / "game-args.txt");
    fs::remove(demo.install / qv::kFolderLockName);
    ASSERT_EQ(::chmod(demo.install.c_str(), 0755), 0);
    const auto listing = [&] {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(demo.install); it != fs::recursive_directory_iterator(); ++it) {
            files[fs::relative(it->path(), demo.install).generic_string()] =
                it->is_regular_file() ? qvtest::readFile(it->path()) : std::string("(folder)");
        }
        return files;
    };
    const auto before = listing();
    // The player's own places: the programs, a copy of the registry and the game's record.
    const fs::path prog = demo.dir / "prog", home = demo.dir / "home";
    qvtest::copyInto(prog, {qvtest::binPath("qvlcore"), qvtest::binPath("QVUpdater.so"),
                            qvtest::binPath("libqvcore.so"), qvtest::binPath("Message.pak")});
    fs::create_directories(home);
    fs::copy_file(demo.dir / "registry.ini", home / "registry.ini");
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((home / "registry.ini").c_str(), 65534, 65534), 0);
    fs::permissions(demo.dir.path(), fs::perms(0755));
    fs::permissions(prog, fs::perms(0755));
    if (!qvtest::reachableBy(65534, prog / "qvlcore") || !qvtest::reachableBy(65534, demo.install) ||
        !qvtest::reachableBy(65534, demo.serverInfo, R_OK)) {
        GTEST_SKIP() << "uid 65534 cannot reach " << prog;
    }
    const auto run = qvtest::runCommand(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "LD_LIBRARY_PATH=" + prog.string(),
         "HOME=" + home.string(), "QV_REGISTRY_FILE=" + (home / "registry.ini").string(),
         "QV_FAKE_GAME_RECORD=" + (home / "game-args.txt").string(), (prog / "qvlcore").string(), "run",
         "--server-info", demo.serverInfo.string(), "--timeout", "240", "/GameID:DemoGame", "/LauncherID:QVLauncher",
         "/CompanyID:1", "/LUpdateAddr:" + demo.server->address, "/SessKey:secret-key"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const char* line : {"state: Check", "state: Verify", "state: StartGame", "game started", "run: done"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    EXPECT_EQ(run.out.find("start failed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("state: Patch"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(home / "game-args.txt")) << "the game did not run";
    EXPECT_FALSE(fs::exists(demo.install / qv::kFolderLockName));
    EXPECT_EQ(listing(), before);
}

TEST(QvlcoreRun, AGameThatIsNotInstalledEndsTheRun) {
    qvtest::TempDir dir;
    ::setenv("QV_REGISTRY_FILE", (dir / "registry.ini").c_str(), 1);
    const auto run = qvtest::runCommand({qvtest::binPath("qvlcore").string(), "run", "/GameID:Absent",
                                         "/LauncherID:QVLauncher", "/CompanyID:1", "/LUpdateAddr:127.0.0.1:1"});
    ::unsetenv("QV_REGISTRY_FILE");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("not installed"), std::string::npos) << run.out;
}

TEST(QvlcoreRun, MissingOptionsAreRefusedWithTheirCode) {
    const auto run = qvtest::runCommand({qvtest::binPath("qvlcore").string(), "run", "/GameID:G", "/LauncherID:L",
                                         "/CompanyID:1"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("E03001"), std::string::npos) << run.out;
}

// The run's first error reaches the report server of the settings beside the program, with
// the game id, the error's numbers and the referrer.
TEST(QvlcoreRun, TheFirstErrorIsReportedToTheServerOfTheSettings) {
    qvtest::TempDir dir;
    qvtest::NginxFixture nginx;
    // A copy of the program, so its folder holds these settings.
    fs::create_directories(dir / "launcher");
    fs::copy_file(qvtest::binPath("qvlcore"), dir / "launcher" / "qvlcore");
    qvtest::writeFile(dir / "launcher" / "QVLauncher.ini",
                      "[Settings]\nLocale=Eng\n[Logger]\nServerName=127.0.0.1\nServerPort=" +
                          std::to_string(nginx.port()) + "\nRefererUrl=http://ref.test/page\n");
    fs::create_directories(dir / "game");
    qvtest::writeFile(dir / "registry.ini",
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\DemoGame]\nBaseDir=" + (dir / "game").string() + "\n");
    ::setenv("QV_REGISTRY_FILE", (dir / "registry.ini").c_str(), 1);
    // No updater library beside the copy: the check cannot start and shows its error.
    const auto run = qvtest::runCommand({(dir / "launcher" / "qvlcore").string(), "run", "--messages",
                                         qvtest::binPath("").string(), "--timeout", "20", "/GameID:DemoGame",
                                         "/LauncherID:QVLauncher", "/CompanyID:1", "/LUpdateAddr:127.0.0.1:1"});
    ::unsetenv("QV_REGISTRY_FILE");
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    ASSERT_TRUE(nginx.waitForRequests(1)) << run.out;
    const std::vector<std::string> lines = nginx.accessLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("GET\t/tracker_click.tsp?CKFL=EVT&CKDATA=%2fInfo3%2fDemoGame%2f3%2f13%2f"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("&du=http%3a%2f%2fref.test%2fpage"), std::string::npos) << lines[0];
}

}  // namespace
