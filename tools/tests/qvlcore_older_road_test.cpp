// End to end on the older update roads: qvlcore run with a start-up answer of method 4 or 2
// binds the real QVUpdaterWrapper.so, which drives the real game module (VarnethIntUpdater.so
// against the channel feed server, QVV2Updater.so against the patch packet server); the
// updated game is then started. Also the file check of each road, the files-missing notice
// and a close in the middle of an update.
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/process.h"
#include "tests/support/channel_feed_server.h"
#include "tests/support/patch_packet_server.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using Feed = qvtest::ChannelFeedServer;
using P = qvtest::PatchPacketServer;

// A game installed for an older road: its folder in the registry store, the start-up answer
// in a server-info file, and a test installation of qvlcore with the wrapper and the game
// modules, each module's settings beside it (the only ones it reads) pointing at the test
// server.
class OlderGame {
public:
    OlderGame(const std::string& gameId, int method, const std::string& exe, int autoExe = 1) : m_gameId(gameId) {
        install = dir / "games" / gameId;
        fs::create_directories(install);
        qvtest::writeFile(dir / "registry.ini",
                          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zelmar\\" + gameId + "]\nBaseDir=" + install.string() + "\n");
        qvtest::writeFile(dir / "server-info.ini", "[ServerInfo]\nGameName=" + gameId + "\nExeFileName=" + exe +
                                                       "\nUpdateMethodCode=" + std::to_string(method) +
                                                       "\nAutoExeFlag=" + std::to_string(autoExe) + "\n");
        ::setenv("QV_REGISTRY_FILE", (dir / "registry.ini").c_str(), 1);
        std::vector<fs::path> files;
        for (const char* name : {"qvlcore", "Message.pak", "QVUpdater.so", "QVUpdaterWrapper.so",
                                 "VarnethIntUpdater.so", "QVV2Updater.so", "patchw32.so"}) {
            files.push_back(qvtest::binPath(name));
        }
        qvtest::copyInto(launcher, files);
    }
    ~OlderGame() { ::unsetenv("QV_REGISTRY_FILE"); }
    void FeedPort(uint16_t port) {
        qvtest::writeFile(launcher / "VarnethIntUpdater.ini", "[Channel]\nPort=" + std::to_string(port) + "\n");
    }
    void PatchPort(uint16_t port) {
        qvtest::writeFile(launcher / "QVV2Updater.ini", "[Server]\nPort=" + std::to_string(port) + "\n");
    }
    std::vector<std::string> Argv(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv{(launcher / "qvlcore").string(), "run", "--server-info",
                                      (dir / "server-info.ini").string(), "--timeout", "60"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        for (const std::string& option : {"/GameID:" + m_gameId, std::string("/LauncherID:QVLauncher"),
                                          std::string("/CompanyID:1"), std::string("/LUpdateAddr:127.0.0.1:27500"),
                                          std::string("/SessKey:key")}) {
            argv.push_back(option);
        }
        return argv;
    }
    // The run as a child whose output goes to a file, for tests that act while it runs.
    pid_t Spawn() const {
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"" + (dir / "run.out").string() + "\" 2>&1"};
        for (const std::string& arg : Argv()) argv.push_back(arg);
        pid_t pid = -1;
        std::string error;
        EXPECT_TRUE(qv::SpawnProcess(argv, "", pid, &error)) << error;
        return pid;
    }
    std::string Output() const { return fs::exists(dir / "run.out") ? qvtest::readFile(dir / "run.out") : ""; }
    // Closes the run as the window's close does once the predicate holds; the run's exit code,
    // or -1 when it did not end by itself.
    int CloseWhen(pid_t pid, const std::function<bool()>& predicate) const {
        EXPECT_TRUE(qvtest::waitFor(predicate)) << Output();
        ::kill(pid, SIGTERM);
        int code = -1;
        bool running = true;
        if (!qvtest::waitFor([&] { return qv::TryWaitProcess(pid, code, running) && !running; })) {
            ::kill(pid, SIGKILL);
            qv::WaitProcess(pid, code);
            return -1;
        }
        return code;
    }
    qvtest::CommandResult Run(const std::vector<std::string>& extra = {}) const { return qvtest::runCommand(Argv(extra)); }

    qvtest::TempDir dir;
    fs::path install;
    fs::path launcher = dir / "launcher";

private:
    std::string m_gameId;
};

std::string Gzip(const fs::path& file) { return qvtest::runCommand({"gzip", "-c", "-n", file.string()}).out; }

void WriteProgram(const fs::path& path, const std::string& text) {
    qvtest::writeFile(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

// The first game at channel versions 4 and 1, its program an old script that records nothing.
void InstallFirstGame(const OlderGame& game) {
    qvtest::writeFile(game.install / "time.dat", std::string("\x04\x00\x00\x00", 4));
    qvtest::writeFile(game.install / "restime.dat", std::string("\x01\x00\x00\x00", 4));
    WriteProgram(game.install / "varneth.exe", "#!/bin/sh\nexit 3\n");
}

// A text of the shipped message table, in the locale the runs use.
std::string Message(const std::string& key) {
    std::string text =
        qvtest::runCommand({qvtest::binPath("qvlcore").string(), "msg", key, "--dir", qvtest::binPath("").string()}).out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void ExpectLines(const std::string& out, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << out;
        if (found != std::string::npos) at = found + line.size();
    }
}

// The file-check button pressed while the game waits: the check runs to its completion
// text, and the game is not started.
void RunFileCheck(const OlderGame& game) {
    const auto run = game.Run({"--file-check"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectLines(run.out, {"state: EnableGame", "run: file check", "state: Verify",
                          "message: " + Message("IDS_VERIFY_COMPLETE"), "run: file check done"});
    EXPECT_EQ(run.out.find("game started"), std::string::npos) << run.out;
}

TEST(QvlcoreOlderRoad, Method4UpdatesTheFirstGameOverTheChannelFeedAndStartsIt) {
    OlderGame game("Varneth", 4, "varneth.exe");
    InstallFirstGame(game);
    Feed feed;
    // The new program is the stand-in game, so its record proves the updated program ran.
    feed.addReply({Feed::Count(2) + Feed::File("varneth.new", Gzip(qvtest::binPath("qvlcore_fake_game")), 5) +
                   Feed::File("Tile/t.til", Gzip(qvtest::binPath("Message.pak")), 6)});
    feed.addReply({Feed::Count(0)});
    game.FeedPort(feed.port());

    const auto run = game.Run();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectLines(run.out, {"state: Check", "state: Verify", "state: StartGame", "game started", "run: done"});
    EXPECT_EQ(run.out.find("state: Patch"), std::string::npos) << run.out;
    EXPECT_EQ(qvtest::readFile(game.install / "game-args.txt"), "/SessKey:key\n/CompanyID:1\n/ChannelGroupIndex:-1\n");
    EXPECT_EQ(qvtest::readFile(game.install / "time.dat"), std::string("\x06\x00\x00\x00", 4));
    EXPECT_TRUE(fs::exists(game.install / "Tile.pak"));
    EXPECT_FALSE(fs::exists(game.install / "varneth.new"));
    EXPECT_EQ(feed.versions(), (std::vector<uint32_t>{4, 0}));
}

// The second game's session: the announcement, one whole file, the completion.
void ScriptSecondGameUpdate(P& server, const std::string& data) {
    server.expect(0);
    server.send(P::Packet(8, P::D(1)));
    server.send(P::Packet(5, P::D(1) + P::D(1)));
    server.expect(1);
    server.send(P::Packet(3, P::D(1) + P::D(1) + P::D(static_cast<uint32_t>(data.size())) + P::S(u"data\\n.txt")) + data);
    server.expect(3);
    server.send(P::Packet(4, P::D(2) + P::D(0)));
}

TEST(QvlcoreOlderRoad, Method2UpdatesTheSecondGameFromThePatchServerAndStartsIt) {
    OlderGame game("V2", 2, "v2game.bin");
    fs::copy_file(qvtest::binPath("qvlcore_fake_game"), game.install / "v2game.bin");
    P server;
    ScriptSecondGameUpdate(server, "new data");
    game.PatchPort(server.port());

    const auto run = game.Run();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectLines(run.out, {"state: Check", "state: Verify", "state: StartGame", "game started", "run: done"});
    EXPECT_TRUE(server.scriptDone());
    EXPECT_EQ(qvtest::readFile(game.install / "data/n.txt"), "new data");
    EXPECT_TRUE(fs::exists(game.install / "game-args.txt"));
    EXPECT_NE(qvtest::readFile(game.dir / "registry.ini").find("global_version=dword:00000002"), std::string::npos);
}

// The file-check button on each road, pressed while the game waits to be started: the
// wrapper's verify run with the full check (qvFullCheck), the window's completion text, and
// the game not started.
TEST(QvlcoreOlderRoad, Method4FileCheckRunsTheFirstGamesModule) {
    OlderGame game("Varneth", 4, "varneth.exe", 0);
    InstallFirstGame(game);
    Feed feed;
    feed.addReply({Feed::Count(1) + Feed::File("Tile/t.til", Gzip(qvtest::binPath("Message.pak")), 5)});
    feed.addReply({Feed::Count(0)});
    game.FeedPort(feed.port());

    RunFileCheck(game);
    EXPECT_EQ(feed.versions(), (std::vector<uint32_t>{4, 0}));
    EXPECT_EQ(qvtest::readFile(game.install / "time.dat"), std::string("\x05\x00\x00\x00", 4));
    EXPECT_TRUE(fs::exists(game.install / "Tile.pak"));
}

TEST(QvlcoreOlderRoad, Method2FileCheckRunsTheSecondGamesSessionToItsEnd) {
    OlderGame game("V2", 2, "v2game.bin", 0);
    fs::copy_file(qvtest::binPath("qvlcore_fake_game"), game.install / "v2game.bin");
    P server;
    server.expect(0);
    server.send(P::Packet(8, P::D(0)));
    server.send(P::Packet(5, P::D(1) + P::D(1)));
    server.expect(1);
    server.send(P::Packet(4, P::D(3) + P::D(0)));
    game.PatchPort(server.port());

    RunFileCheck(game);
    EXPECT_TRUE(server.scriptDone());
    // A full check answers the announcement with zero versions, so the server checks everything.
    const auto packets = server.received();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().substr(packets.back().size() - 8), P::D(0) + P::D(0));
    EXPECT_NE(qvtest::readFile(game.dir / "registry.ini").find("global_version=dword:00000003"), std::string::npos);
    EXPECT_FALSE(fs::exists(game.install / "game-args.txt"));
}

// A first game whose state files are missing: the module says so (100) and the launcher
// shows its files-missing text in the notice panel; the game is not started.
TEST(QvlcoreOlderRoad, Method4MissingGameFilesShowTheFilesMissingNotice) {
    OlderGame game("Varneth", 4, "varneth.exe");
    InstallFirstGame(game);
    fs::remove(game.install / "restime.dat");
    Feed feed;
    game.FeedPort(feed.port());

    const auto run = game.Run();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // The error display's text, without a line feed, all in the notice's detail.
    const std::string missing = Message("QVUpdater_100");
    EXPECT_NE(missing, "QVUpdater_100");
    ExpectLines(run.out, {"state: Verify", "start failed", "notice:  / [" + Message("QVUpdater") + "] " + missing + "\n"});
    EXPECT_EQ(run.out.find("game started"), std::string::npos) << run.out;
    EXPECT_EQ(feed.connections(), 0);
    EXPECT_EQ(qvtest::readFile(game.install / "varneth.exe"), "#!/bin/sh\nexit 3\n");
}

// Closing the launcher in the middle of each road's update stops the module and leaves the
// game folder sound: the game's files as they were, no partial file in their place.
TEST(QvlcoreOlderRoad, Method4CloseInTheMiddleOfAFileLeavesTheGameSound) {
    OlderGame game("Varneth", 4, "varneth.exe");
    InstallFirstGame(game);
    Feed feed;
    const std::string program = Gzip(qvtest::binPath("qvlcore_fake_game"));
    const std::string whole = Feed::File("varneth.new", program, 6);
    // One whole file, then half of the new program; the server then waits.
    feed.addReply({Feed::Count(2) + Feed::File("Tile/t.til", Gzip(qvtest::binPath("Message.pak")), 5) +
                   whole.substr(0, whole.size() / 2)});
    game.FeedPort(feed.port());

    const pid_t pid = game.Spawn();
    const int code = game.CloseWhen(pid, [&] {
        return feed.versions().size() == 1 && game.Output().find("state: Verify") != std::string::npos;
    });
    const std::string out = game.Output();
    EXPECT_EQ(code, 0) << out;  // stopped, then closed: the run itself did not fail
    ExpectLines(out, {"state: Verify", "run: close requested", "state: Stop", "run: done"});
    EXPECT_EQ(out.find("game started"), std::string::npos) << out;
    EXPECT_EQ(qvtest::readFile(game.install / "varneth.exe"), "#!/bin/sh\nexit 3\n");
    EXPECT_FALSE(fs::exists(game.install / "varneth.new"));
    const std::string time = qvtest::readFile(game.install / "time.dat");
    EXPECT_TRUE(time == std::string("\x04\x00\x00\x00", 4) || time == std::string("\x05\x00\x00\x00", 4));
    for (const auto& entry : fs::recursive_directory_iterator(game.install)) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
        EXPECT_NE(entry.path().extension(), ".gz") << entry.path();
    }
}

TEST(QvlcoreOlderRoad, Method2CloseInTheMiddleOfADownloadLeavesTheGameSound) {
    OlderGame game("V2", 2, "v2game.bin");
    fs::copy_file(qvtest::binPath("qvlcore_fake_game"), game.install / "v2game.bin");
    qvtest::writeFile(game.install / "data/n.txt", "old data");
    P server;
    server.expect(0);
    server.send(P::Packet(8, P::D(1)));
    server.send(P::Packet(5, P::D(1) + P::D(1)));
    server.expect(1);
    const std::string data = qvtest::randomBytes(100000, 7);
    server.send(P::Packet(3, P::D(1) + P::D(1) + P::D(static_cast<uint32_t>(data.size())) + P::S(u"data\\n.txt")) +
                data.substr(0, 40000));
    server.expect(3);  // never comes: the rest of the file is held back
    game.PatchPort(server.port());

    const pid_t pid = game.Spawn();
    const int code = game.CloseWhen(pid, [&] { return server.received().size() >= 2; });
    const std::string out = game.Output();
    EXPECT_EQ(code, 0) << out;  // stopped, then closed: the run itself did not fail
    ExpectLines(out, {"state: Verify", "run: close requested", "state: Stop", "run: done"});
    EXPECT_EQ(out.find("game started"), std::string::npos) << out;
    EXPECT_EQ(qvtest::readFile(game.install / "data/n.txt"), "old data");
    for (const auto& entry : fs::recursive_directory_iterator(game.install)) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
}

}  // namespace
