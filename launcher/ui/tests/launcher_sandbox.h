// The sandbox of the tests that start the real QVLauncher: ROOT/launcher holds the built
// program with what it reads beside it (packs, font aliases, crash helper, the fake updater
// library), ROOT/game the game program, ROOT/run a private runtime folder, and
// ROOT/registry.ini names the game's folder in the machine hive. LauncherOnDisplayTest runs
// launchers from it in real windows on the test run's X server, with the fake update server.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/support/x_display.h"

namespace qvtest {

inline void InstallLauncherSandbox(const std::filesystem::path& root, const std::string& gameScript) {
    namespace fs = std::filesystem;
    const fs::path launcher = root / "launcher";
    const fs::path game = root / "game";
    fs::create_directories(launcher);
    fs::create_directories(game);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    for (const char* file : {"QVLauncher", "Skin.pak", "Message.pak", "License.pak", "qv-fonts.conf", "qvcrashreport"})
        fs::copy_file(binPath(file), launcher / file);
    fs::copy_file(testBinPath("fake-updater/library/QVUpdater.so"), launcher / "QVUpdater.so");
    writeFile(game / "DemoGame.bin", gameScript);
    fs::permissions(game / "DemoGame.bin", fs::perms::owner_all);
    writeFile(root / "registry.ini", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\DemoGame]\nBaseDir=" + game.string() + "\n");
}

// The sandbox in a folder of the test's own, the launchers started from it and the fake update
// server they ask; each is stopped after the test. A derived SetUp goes on only when this one
// neither skipped nor failed (Ready()).
class LauncherOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display || !haveProgram("xdotool"))
            GTEST_SKIP() << "needs the test run's X server and xdotool";
        launcher = dir.path() / "launcher";
        game = dir.path() / "game";
        InstallLauncherSandbox(dir.path(), GameScript());
        env.emplace_back("QV_REGISTRY_FILE", (dir.path() / "registry.ini").c_str());
        env.emplace_back("QV_FAKE_UPDATER_LOG", (dir.path() / "updater.log").c_str());
        env.emplace_back("QV_FAKE_UPDATER_PATCHED", (launcher / "patched").c_str());
    }
    void TearDown() override {
        StopLaunchers();
        StopServer();
    }
    bool Ready() const { return !IsSkipped() && !HasFailure(); }
    // The game program the sandbox holds.
    virtual std::string GameScript() const = 0;

    static void Stop(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int code = 0;
        qv::WaitProcess(pid, code);
    }
    void StopLaunchers() {
        for (pid_t pid : started) Stop(pid);
    }
    void StopServer() {
        if (serverPid > 0) Stop(serverPid);
    }
    // The fake update server on a port chosen first (address), so that the answers it is
    // given (answers(), called once address is set) can name it.
    void StartServerWith(const std::function<std::string()>& answers) {
        address = "127.0.0.1:" + std::to_string(freeLoopbackPort());
        const std::filesystem::path ini = dir.path() / "answers.ini", port = dir.path() / "usport";
        writeFile(ini, answers());
        std::string error;
        ASSERT_TRUE(qv::SpawnProcess({binPath("qv-fake-update-server").string(), "--listen", address, "--port-file",
                                      port.string(), "--config", ini.string()},
                                     "", serverPid, &error))
            << error;
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(port) && std::filesystem::file_size(port) > 0; }));
    }
    // A program started for the test, stopped after it.
    pid_t Start(const std::vector<std::string>& argv, const std::string& folder = "") {
        pid_t pid = -1;
        std::string error;
        EXPECT_TRUE(qv::SpawnProcess(argv, folder, pid, &error)) << error;
        if (pid > 0) started.push_back(pid);
        return pid;
    }
    pid_t StartLauncher(const std::vector<std::string>& more = {}, const std::string& launcherId = "QVLauncher") {
        std::vector<std::string> argv = {(launcher / "QVLauncher").string(), "/GameID:DemoGame", "/LauncherID:" + launcherId,
                                         "/CompanyID:0", "/LUpdateAddr:" + address, "/SessKey:test-session"};
        argv.insert(argv.end(), more.begin(), more.end());
        return Start(argv, launcher.string());
    }
    // The exit code of a started program, once it ended (then it is forgotten); -1 when it
    // did not end by the deadline.
    int WaitExit(pid_t pid, std::chrono::seconds deadline = kPatientWait) {
        int code = -1;
        const bool ended = waitFor(
            [&] {
                bool running = true;
                return qv::TryWaitProcess(pid, code, running) && !running;
            },
            deadline);
        if (ended) started.erase(std::remove(started.begin(), started.end(), pid), started.end());
        return ended ? code : -1;
    }

    // The visible windows of the process with that title whose geometry fits, at this moment.
    static std::vector<std::string> VisibleWindows(pid_t pid, const std::string& name,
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
    // The first of them; "" when there is none.
    static std::string FindWindowWhere(pid_t pid, const std::string& name,
                                       const std::function<bool(const XGeometry&)>& fits) {
        const std::vector<std::string> all = VisibleWindows(pid, name, fits);
        return all.empty() ? std::string() : all.front();
    }
    // The same, waited for; "" when none came.
    std::string WaitWindowWhere(pid_t pid, const std::string& name, const std::function<bool(const XGeometry&)>& fits) {
        std::string found;
        waitFor([&] { return !(found = FindWindowWhere(pid, name, fits)).empty(); });
        return found;
    }
    // Answers a GTK message box with its OK button (the "_OK" mnemonic).
    static void AnswerOk(const std::string& box) {
        runCommand({"xdotool", "windowfocus", "--sync", box});
        runCommand({"xdotool", "key", "--clearmodifiers", "alt+o"});
    }

    TempDir dir;
    std::filesystem::path launcher, game;
    std::string address;
    pid_t serverPid = -1;
    std::vector<pid_t> started;
    std::list<ScopedEnv> env;
};

}  // namespace qvtest
