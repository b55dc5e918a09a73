// qvupdate with --method drives the updater wrapper the way it drives the updater library:
// the same subcommands, for update-method code 5 against the older update server and the
// fake module beside the wrapper (in a test installation), and for the real game modules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <algorithm>

#include <zlib.h>

#include "gamemodules/interface/tests/planted_links.h"
#include "platform/files.h"
#include "tests/support/channel_feed_server.h"
#include "tests/support/older_update_server.h"
#include "tests/support/patch_packet_server.h"
#include "tests/support/test_support.h"
#include "updater/folder_lock.h"
#include "updater/result_text.h"

namespace {

qvtest::CommandResult Qvupdate(const std::vector<std::string>& args,
                               const std::filesystem::path& program = qvtest::binPath("qvupdate")) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::runCommand(argv);
}

// A test installation of qvupdate with the wrapper and a game module (the second game's with
// its patch library), the module's settings beside it: the only settings it reads.
std::filesystem::path InstallWithModule(const std::filesystem::path& folder, const std::string& module,
                                        const std::string& settings) {
    std::vector<std::filesystem::path> files = {qvtest::binPath("qvupdate"), qvtest::binPath("QVUpdaterWrapper.so"),
                                                qvtest::binPath(module + ".so")};
    if (module == "QVV2Updater") files.push_back(qvtest::binPath("patchw32.so"));
    qvtest::copyInto(folder, files);
    qvtest::writeFile(folder / (module + ".ini"), settings);
    return folder / "qvupdate";
}

// The second game's session up to its file list: the announcement answered with
// `versions` versions, then the version exchange.
void OpenV2Session(qvtest::PatchPacketServer& server, uint32_t versions) {
    using P = qvtest::PatchPacketServer;
    server.expect(0);
    server.send(P::Packet(8, P::D(versions)));
    server.send(P::Packet(5, P::D(1) + P::D(1)));
    server.expect(1);
}

// qvupdate with the second game's module against `server`, the module's registry in
// src/registry.ini; launcher (optional) is the command that starts the program.
qvtest::CommandResult RunV2(const std::filesystem::path& src, const qvtest::PatchPacketServer& server,
                            std::vector<std::string> args, std::vector<std::string> launcher = {}) {
    const auto program = InstallWithModule(src / "install", "QVV2Updater",
                                           "[Server]\nPort=" + std::to_string(server.port()) + "\n");
    ::setenv("QV_REGISTRY_FILE", (src / "registry.ini").c_str(), 1);
    launcher.push_back(program.string());
    launcher.insert(launcher.end(), args.begin(), args.end());
    const auto r = qvtest::runCommand(launcher);
    ::unsetenv("QV_REGISTRY_FILE");
    return r;
}

// The older road (method 5): a test installation of qvupdate with the wrapper and the fake
// module, the older update server offering Game1 version 3, and the game's folder at version
// 2, where the fake module reads its script (fake_module.ini).
struct OlderRoad {
    OlderRoad() {
        qvtest::copyInto(install.path(), {qvtest::binPath("qvupdate"), qvtest::binPath("QVUpdaterWrapper.so"),
                                          qvtest::testBinPath("QVUniUpdater2.so")});
        server.setGameInfo({});
        server.setVersionInfo({"Game1", 3, 0, 0});
        qvtest::writeFile(dir / "VersionInfo_Game1.ini", "[UpdInfo]\nCurrentVersion=2\n");
    }
    // qvupdate's arguments for `command` on the game.
    std::vector<std::string> Args(const std::string& command) const {
        return {command, "--game", "Game1", "--dir", dir.path().string(), "--server",
                "127.0.0.1:" + std::to_string(server.port()), "--method", "5"};
    }
    qvtest::CommandResult Run(const std::vector<std::string>& args) const {
        return Qvupdate(args, install / "qvupdate");
    }

    qvtest::TempDir install, dir;
    qvtest::OlderUpdateServer server;
};

}  // namespace

TEST(WrapperQvupdate, CheckAndPatchThroughTheWrapper) {
    const OlderRoad road;
    const auto& dir = road.dir;
    const auto Qvupdate = [&](const std::vector<std::string>& args) { return road.Run(args); };
    qvtest::writeFile(dir / "fake_module.ini",
                      "[Module]\nEvents=status:Data/a.pak|overall:2:1|overall:2:2|finish\n");

    std::vector<std::string> check = road.Args("check");
    auto r = Qvupdate(check);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check update: result 0, needPatch 1, needDownload 0"), std::string::npos) << r.out;

    const std::vector<std::string> patch = road.Args("patch");
    r = Qvupdate(patch);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("patch done"), std::string::npos) << r.out;

    // The module's failure comes out as the result, its error text as the log.
    qvtest::writeFile(dir / "fake_module.ini", "[Module]\nEvents=status:b.dat|error:Disk full|fail:5\n");
    r = Qvupdate(patch);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("patch failed: result 14"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error log: \\nDisk full"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error file: b.dat"), std::string::npos) << r.out;

    // Another process holds the folder (here the test itself): the older road waits for it,
    // then says by whom it is held, and the module is not run.
    {
        qv::FolderLock held;
        ASSERT_EQ(held.Take((dir / qv::kFolderLockName).string(), std::chrono::milliseconds(0), nullptr),
                  qv::LockResult::Taken);
        r = Qvupdate(patch);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("patch failed: result 24"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("error message: the game folder is in use by process " + std::to_string(::getpid())),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Disk full"), std::string::npos) << "the module ran: " << r.out;
    }

    check[check.size() - 1] = "3";
    r = Qvupdate(check);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
}

// The older road's check reads the game's version file through the folder it judged, by the
// one reader's open: a pipe at its name ends the check at once (before, it waited for a
// writer for ever), and another user's link to a root-only file reads as no version, never
// through (its "CurrentVersion=3" would have said no patch is needed).
TEST(WrapperQvupdate, OlderRoadCheckReadsTheVersionFileThroughTheHeldFolder) {
    for (const bool pipe : {true, false}) {
        SCOPED_TRACE(pipe ? "a pipe" : "another user's link");
        if (!pipe && ::geteuid() != 0) continue;  // giving a link away needs root
        const OlderRoad road;
        const auto at = road.dir / "VersionInfo_Game1.ini";
        std::filesystem::remove(at);
        if (pipe) {
            ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
        } else {
            ASSERT_TRUE(qvtest::PlantOthersLink(
                at, qvtest::RootOnlyFile(road.install / "outside", "v.ini", "[UpdInfo]\nCurrentVersion=3\n")));
        }
        std::vector<std::string> check = road.Args("check");
        check.insert(check.begin(), {"timeout", "20", (road.install / "qvupdate").string()});
        const auto r = qvtest::runCommand(check);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("check update: result 0, needPatch 1, needDownload 0"), std::string::npos) << r.out;
    }
}

// The older roads keep the same lock rule: a link, a hard link or a folder with something in
// it planted as the lock file is replaced (a target untouched, the folder removed with what is
// in it) and the module runs.
TEST(WrapperQvupdate, PlantedLockFileIsReplaced) {
    const OlderRoad road;
    const auto& dir = road.dir;
    qvtest::TempDir outside;
    qvtest::writeFile(outside / "target", "keep");
    const std::filesystem::path lock = dir / qv::kFolderLockName;
    const std::vector<std::string> patch = road.Args("patch");
    for (const int planted : {0, 1, 2}) {
        if (planted == 0) std::filesystem::create_hard_link(outside / "target", lock);
        if (planted == 1) std::filesystem::create_symlink(outside / "target", lock);
        if (planted == 2) qvtest::writeFile(lock / "kept", "kept");
        qvtest::writeFile(dir / "fake_module.ini", "[Module]\nEvents=status:Data/a.pak|finish\n");
        const auto r = road.Run(patch);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("patch done"), std::string::npos) << r.out;
        EXPECT_EQ(qvtest::readFile(outside / "target"), "keep");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
        std::filesystem::remove(lock);
    }
}

// The older roads keep a writer's lock whatever happens to the lock file's mode or the
// folder's while it is held (a chmod of either): the second run says the folder is in use and
// its module never runs. On a file system that refuses locks, a run that fails says that it
// ran without the lock as well as its own cause.
TEST(WrapperQvupdate, AHeldLockSurvivesAChmodAndAFailedUnlockedRunSaysSo) {
    const OlderRoad road;
    const auto& dir = road.dir;
    qvtest::writeFile(dir / "fake_module.ini", "[Module]\nEvents=error:the module ran|fail:5\n");
    const std::filesystem::path lock = dir / qv::kFolderLockName;
    const std::vector<std::string> patch = road.Args("patch");
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"chmod 644 of the lock file", [&] { ASSERT_EQ(::chmod(lock.c_str(), 0644), 0); }},
        {"chmod g+w of the folder", [&] { ASSERT_EQ(::chmod(dir.path().c_str(), 0770), 0); }},
    };
    for (const auto& c : changes) {
        qv::FolderLock held;
        ASSERT_EQ(held.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken) << c.what;
        c.change();
        const auto r = road.Run(patch);
        EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("patch failed: result 24"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find("the module ran"), std::string::npos) << c.what << ": " << r.out;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    }
    std::vector<std::string> argv = {(road.install / "qvupdate").string()};
    argv.insert(argv.end(), patch.begin(), patch.end());
    const auto r = qvtest::runCommand(qvtest::withoutFolderLocks(argv));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("patch failed: result 14"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("error message: ") + qv::kFolderWithoutLockPrefix), std::string::npos) << r.out;
}

namespace {

// The first game's folder at channel version 4, resource version 1, with its program.
void WriteVarnethAtVersion4(const std::filesystem::path& dir) {
    qvtest::writeFile(dir / "time.dat", std::string("\x04\x00\x00\x00", 4));
    qvtest::writeFile(dir / "restime.dat", std::string("\x01\x00\x00\x00", 4));
    qvtest::writeFile(dir / "varneth.exe", "program 1");
}

// qvupdate "patch --method 4" for the first game in dir, its module installed in
// src/install and told to take the channel feed from feed.
// launcher (optional) is the command that starts the program.
qvtest::CommandResult RunVarneth(const std::filesystem::path& src, const qvtest::ChannelFeedServer& feed,
                                 const std::filesystem::path& dir, std::vector<std::string> launcher = {}) {
    const auto program = InstallWithModule(src / "install", "VarnethIntUpdater",
                                           "[Channel]\nPort=" + std::to_string(feed.port()) + "\n");
    launcher.insert(launcher.end(), {program.string(), "patch", "--game", "Varneth", "--dir", dir.string(), "--server",
                                     "127.0.0.1", "--method", "4"});
    return qvtest::runCommand(launcher);
}

// content as the channel feed sends a file: gzip's stream, made by gzip in scratch.
std::string Gzipped(const std::filesystem::path& scratch, const std::string& content) {
    qvtest::writeFile(scratch / "f", content);
    return qvtest::runCommand({"gzip", "-c", "-n", (scratch / "f").string()}).out;
}

}  // namespace

// Method 4: the first game's module updates a fixture game over the channel feed.
TEST(WrapperQvupdate, Method4UpdatesAGameOverTheChannelFeed) {
    qvtest::ChannelFeedServer feed;
    qvtest::TempDir dir, src;
    auto gz = [&](const std::string& content) { return Gzipped(src.path(), content); };
    feed.addReply({qvtest::ChannelFeedServer::Count(2) +
                   qvtest::ChannelFeedServer::File("varneth.new", gz("program 2"), 5) +
                   qvtest::ChannelFeedServer::File("Tile/t.til", gz("tile"), 6)});
    feed.addReply({qvtest::ChannelFeedServer::Count(0)});
    WriteVarnethAtVersion4(dir.path());

    auto r = RunVarneth(src.path(), feed, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("check update: result 0, needPatch 0, needDownload 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("patch done"), std::string::npos) << r.out;
    EXPECT_EQ(qvtest::readFile(dir / "varneth.exe"), "program 2");
    EXPECT_EQ(qvtest::readFile(dir / "time.dat"), std::string("\x06\x00\x00\x00", 4));
    EXPECT_TRUE(std::filesystem::exists(dir / "Tile.pak"));
    EXPECT_EQ(feed.versions(), (std::vector<uint32_t>{4, 0}));
}

// Method 4 with the game folder moved aside as soon as the run has taken its lock, and a link
// to another folder put at its name (as a user who owns the folder's parent could): the module
// writes into the folder locked, whose held path it was given, nothing lands in the other
// folder, and what the run says names the folder as the player gave it.
TEST(WrapperQvupdate, Method4WritesTheFolderItLockedWhateverIsPutAtItsName) {
    qvtest::ChannelFeedServer feed;
    qvtest::TempDir dir, src;
    auto gz = [&](const std::string& content) { return Gzipped(src.path(), content); };
    feed.addReply({qvtest::ChannelFeedServer::Count(2) +
                   qvtest::ChannelFeedServer::File("varneth.new", gz("program 2"), 5) +
                   qvtest::ChannelFeedServer::File("Tile/t.til", gz("tile"), 6)});
    feed.addReply({qvtest::ChannelFeedServer::Count(0)});
    WriteVarnethAtVersion4(dir.path());
    const std::filesystem::path other = src / "other", held = dir.path().string() + ".held";
    std::filesystem::create_directories(other);

    auto r = RunVarneth(src.path(), feed, dir.path(),
                        qvtest::withFolderSwappedDuringRun({}, dir.path().string(), other.string(), "lock",
                                                           src / "swap"));
    ASSERT_TRUE(std::filesystem::is_symlink(dir.path())) << "the folder was not swapped: " << r.out << r.err;
    std::vector<std::string> outside;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(other)) {
        outside.push_back(entry.path().string());
    }
    EXPECT_EQ(outside, std::vector<std::string>{}) << "written outside the folder locked: " << r.out;
    const bool refused = r.exitCode == 1 && r.out.find("patch failed: result 14") != std::string::npos;
    EXPECT_TRUE(r.exitCode == 0 || refused) << r.out << r.err;
    EXPECT_EQ(r.out.find("/proc/self/fd"), std::string::npos) << r.out;
    std::filesystem::remove(dir.path());
    std::filesystem::rename(held, dir.path());
    if (r.exitCode == 0) {
        EXPECT_EQ(qvtest::readFile(dir / "varneth.exe"), "program 2");
        EXPECT_EQ(qvtest::readFile(dir / "time.dat"), std::string("\x06\x00\x00\x00", 4));
        EXPECT_TRUE(std::filesystem::exists(dir / "Tile.pak"));
    }
}

// Method 4 onto a pack whose index was damaged or planted: an entry of the file the feed sends
// lies far past the pack's end. The pack is never written through (it keeps its length), the
// run ends naming the pack and why, and the file stays for a run after the pack is repaired.
TEST(WrapperQvupdate, Method4RefusesAPackWhoseIndexDoesNotFitIt) {
    qvtest::ChannelFeedServer feed;
    qvtest::TempDir dir, src;
    feed.addReply({qvtest::ChannelFeedServer::Count(1) +
                   qvtest::ChannelFeedServer::File("Tile/t.til", Gzipped(src.path(), "tile"), 6)});
    feed.addReply({qvtest::ChannelFeedServer::Count(0)});
    WriteVarnethAtVersion4(dir.path());
    const std::string pack = "old tile bytes";
    qvtest::writeFile(dir / "Tile.pak", pack);
    std::string index("\x01\x00\x00\x00", 4);
    char record[28] = {};
    const uint32_t offset = 1090519040u, size = 10;
    std::memcpy(record, &offset, 4);
    std::memcpy(record + 4, "t.til", 5);
    std::memcpy(record + 24, &size, 4);
    index.append(record, 28);
    qvtest::writeFile(dir / "Tile.idx", index);

    auto r = RunVarneth(src.path(), feed, dir.path());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("patch failed: result 15\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error file: Tile.pak\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The pack Tile.pak is damaged: the index puts \"t.til\" at bytes 1090519040 to "
                         "1090519050, past its 14 bytes."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(std::filesystem::file_size(dir / "Tile.pak"), pack.size());
    EXPECT_EQ(qvtest::readFile(dir / "Tile.pak"), pack);
    EXPECT_EQ(qvtest::readFile(dir / "Tile.idx"), index);
    EXPECT_EQ(qvtest::readFile(dir / "Tile/t.til"), "tile");
}

// Method 4 with damage at the pack's name or at its temporary name (a pipe, a folder, another
// user's link to a root-only file, a socket; at the pack a 0600 file of his too): the run ends
// at once (never the time-out), 0 with "patch done" only with the pack and its index built and
// the received tile in them, nothing read or changed outside, nothing left at the temporary
// name. Before, a pipe at "Tile.$$$" held the patch (the open for writing blocked), and a
// folder or link ended 0 "patch done" with no pack, the tile loose and the version advanced.
TEST(WrapperQvupdate, Method4RepairsDamageAtThePacksNames) {
    enum class Kind { Pipe, Folder, OthersLink, Socket, OthersFile };
    struct Case {
        const char* at;
        Kind kind;
    };
    std::vector<Case> cases;
    for (const char* at : {"Tile.pak", "Tile.$$$"}) {
        for (const Kind kind : {Kind::Pipe, Kind::Folder, Kind::OthersLink, Kind::Socket}) cases.push_back({at, kind});
    }
    cases.push_back({"Tile.pak", Kind::OthersFile});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.at) + " kind " + std::to_string(static_cast<int>(c.kind)));
        if ((c.kind == Kind::OthersLink || c.kind == Kind::OthersFile) && ::geteuid() != 0) continue;
        qvtest::ChannelFeedServer feed;
        qvtest::TempDir dir, src;
        feed.addReply({qvtest::ChannelFeedServer::Count(1) +
                       qvtest::ChannelFeedServer::File("Tile/t.til", Gzipped(src.path(), "tile"), 6)});
        feed.addReply({qvtest::ChannelFeedServer::Count(0)});
        WriteVarnethAtVersion4(dir.path());
        const std::filesystem::path at = dir / c.at;
        switch (c.kind) {
        case Kind::Pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
        case Kind::Folder: qvtest::writeFile(at / "his", "his"); break;
        case Kind::OthersLink:
            ASSERT_TRUE(qvtest::PlantOthersLink(at, qvtest::RootOnlyFile(src / "outside", "secret")));
            break;
        case Kind::Socket: ASSERT_TRUE(qvtest::MakeSocketFile(at)); break;
        case Kind::OthersFile:
            qvtest::writeFile(at, "his own bytes");
            ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
            ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
            break;
        }
        const auto r = RunVarneth(src.path(), feed, dir.path(), {"timeout", "20"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("patch done"), std::string::npos) << r.out;
        EXPECT_EQ(std::filesystem::symlink_status(dir / "Tile.pak").type(), std::filesystem::file_type::regular);
        EXPECT_EQ(std::filesystem::symlink_status(dir / "Tile.idx").type(), std::filesystem::file_type::regular);
        if (std::filesystem::is_regular_file(dir / "Tile.pak")) {
            EXPECT_EQ(qvtest::readFile(dir / "Tile.pak"), "tile");
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "Tile/t.til"));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "Tile.$$$")));
        EXPECT_EQ(qvtest::readFile(dir / "time.dat"), std::string("\x06\x00\x00\x00", 4));
        if (c.kind == Kind::OthersLink) {
            EXPECT_EQ(qvtest::readFile(src / "outside/root-only/secret"), qvtest::kRootOnlyText);
            EXPECT_TRUE(qvtest::FilesHolding(dir.path(), "secret line").empty());
        }
    }
}

// Method 4 where the pack cannot be written (a loose tile already there makes the new pack
// pass a file-size limit the received one stays under): the run ends 1 as a write naming the
// temporary pack and its cause, never "patch done", and the channel keeps the version it
// started from; the tiles stay for the next run.
TEST(WrapperQvupdate, Method4APackThatCannotBeWrittenFailsTheRun) {
    qvtest::ChannelFeedServer feed;
    qvtest::TempDir dir, src;
    feed.addReply({qvtest::ChannelFeedServer::Count(1) +
                   qvtest::ChannelFeedServer::File("Tile/t.til", Gzipped(src.path(), "tile"), 6)});
    feed.addReply({qvtest::ChannelFeedServer::Count(0)});
    WriteVarnethAtVersion4(dir.path());
    qvtest::writeFile(dir / "Tile/big.til", qvtest::randomBytes(96 * 1024, 7));
    const auto r = RunVarneth(src.path(), feed, dir.path(),
                              {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=65536 -- \"$0\" \"$@\""});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("patch done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("patch failed: result 17\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error file: " + (dir / "Tile.$$$").string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string(std::strerror(EFBIG))), std::string::npos) << r.out;
    EXPECT_EQ(qvtest::readFile(dir / "time.dat"), std::string("\x04\x00\x00\x00", 4));
    EXPECT_EQ(qvtest::readFile(dir / "Tile/t.til"), "tile");
    EXPECT_TRUE(std::filesystem::exists(dir / "Tile/big.til"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Tile.pak"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Tile.$$$"));
}

// Method 4 with a game sub-folder replaced by a link to an outside folder, and under a file-size
// limit: the player's own link is written through as meant; another user's is refused, the
// run failing as a write with the link named and said to be a link, nothing landing outside;
// a write past the limit fails the run as a write naming the file and its cause. The channel
// keeps its version after a failure.
TEST(WrapperQvupdate, Method4LinkedGameFoldersAndFailedWritesSayTheirCause) {
    struct Case {
        const char* what;
        bool link;       // Tile linked to an outside folder
        bool others;     // the link belongs to another user
        bool sizeLimit;  // the run under a 64 KiB file-size limit
    };
    const Case cases[] = {
        {"the player's own link", true, false, false},
        {"another user's link", true, true, false},
        {"a file-size limit", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.others && ::geteuid() != 0) continue;  // giving a link away needs root
        qvtest::ChannelFeedServer feed;
        qvtest::TempDir dir, src;
        const std::string tile = Gzipped(src.path(), c.sizeLimit ? qvtest::randomBytes(256 * 1024, 3) : "tile");
        feed.addReply({qvtest::ChannelFeedServer::Count(1) + qvtest::ChannelFeedServer::File("Tile/t.til", tile, 6)});
        feed.addReply({qvtest::ChannelFeedServer::Count(0)});
        WriteVarnethAtVersion4(dir.path());
        std::filesystem::create_directories(src / "outside");
        if (c.link) std::filesystem::create_directory_symlink(src / "outside", dir / "Tile");
        if (c.others) {
            ASSERT_EQ(::lchown((dir / "Tile").c_str(), 65534, 65534), 0);
        }

        const auto r = RunVarneth(src.path(), feed, dir.path(),
                                  c.sizeLimit ? std::vector<std::string>{"/bin/sh", "-c",
                                                                         "trap '' XFSZ; exec prlimit --fsize=65536 -- \"$0\" \"$@\""}
                                              : std::vector<std::string>{});
        if (c.link && !c.others) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("patch done"), std::string::npos) << r.out;
            EXPECT_TRUE(std::filesystem::exists(dir / "Tile.pak"));
            EXPECT_TRUE(std::filesystem::is_symlink(dir / "Tile"));
            EXPECT_EQ(qvtest::readFile(dir / "time.dat"), std::string("\x06\x00\x00\x00", 4));
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("patch failed: result 17\n"), std::string::npos) << r.out;
        const std::string named = c.link ? (dir / "Tile").string() : (dir / "Tile/t.til.gz").string();
        EXPECT_NE(r.out.find("error file: " + named + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("error message: ") +
                             (c.link ? qv::kRefusedLinkText : "a file could not be written, moved or deleted") + "\n"),
                  std::string::npos)
            << r.out;
        if (c.sizeLimit) {
            EXPECT_NE(r.out.find(std::string(std::strerror(EFBIG))), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find("connection"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(src / "outside"));
        EXPECT_EQ(qvtest::readFile(dir / "time.dat"), std::string("\x04\x00\x00\x00", 4));
    }
}

// Method 2 with a game sub-folder linked to an outside folder: the player's own link is
// written through; another user's is refused, the run failing as a write with the link named.
TEST(WrapperQvupdate, Method2FollowsOnlyThePlayersOwnLink) {
    using P = qvtest::PatchPacketServer;
    for (const bool others : {false, true}) {
        SCOPED_TRACE(others ? "another user's link" : "the player's own link");
        if (others && ::geteuid() != 0) continue;  // giving a link away needs root
        qvtest::TempDir dir, src;
        std::filesystem::create_directories(src / "outside");
        std::filesystem::create_directory_symlink(src / "outside", dir / "data");
        if (others) {
            ASSERT_EQ(::lchown((dir / "data").c_str(), 65534, 65534), 0);
        }
        P server;
        OpenV2Session(server, 1);
        const std::string data = "new data";
        server.send(P::Packet(3, P::D(1) + P::D(1) + P::D(static_cast<uint32_t>(data.size())) + P::S(u"data\\n.txt")) +
                    data);
        if (!others) {
            server.expect(3);
            server.send(P::Packet(4, P::D(2) + P::D(0)));
        }
        const auto r = RunV2(src.path(), server,
                             {"patch", "--game", "V2", "--dir", dir.path().string(), "--server", "127.0.0.1", "--method",
                              "2"});
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "data"));
        if (!others) {
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(qvtest::readFile(src / "outside/n.txt"), data);
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("patch failed: result 17\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("error file: " + (dir / "data").string() + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("error message: ") + qv::kRefusedLinkText + "\n"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::is_empty(src / "outside"));
    }
}

// Method 4 swapping in a delivered program where "varneth.old" is a link to an outside file:
// the link is replaced, the outside file keeps its mode, and the new program is in place.
TEST(WrapperQvupdate, Method4ProgramSwapLeavesALinkedOldProgramsTargetAlone) {
    qvtest::ChannelFeedServer feed;
    qvtest::TempDir dir, src;
    const std::string program2 = Gzipped(src.path(), "program 2");
    feed.addReply({qvtest::ChannelFeedServer::Count(1) + qvtest::ChannelFeedServer::File("varneth.new", program2, 5)});
    feed.addReply({qvtest::ChannelFeedServer::Count(0)});
    WriteVarnethAtVersion4(dir.path());
    qvtest::writeFile(src / "outside.txt", "keep");
    ASSERT_EQ(::chmod((src / "outside.txt").c_str(), 0600), 0);
    std::filesystem::create_symlink(src / "outside.txt", dir / "varneth.old");

    auto r = RunVarneth(src.path(), feed, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(qvtest::readFile(dir / "varneth.exe"), "program 2");
    struct stat st {};
    ASSERT_EQ(::stat((src / "outside.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(qvtest::readFile(src / "outside.txt"), "keep");
}

// Method 2: the second game's module updates a fixture game from the scripted server.
TEST(WrapperQvupdate, Method2UpdatesAGameFromThePatchServer) {
    using P = qvtest::PatchPacketServer;
    qvtest::TempDir dir, src;
    P server;
    OpenV2Session(server, 1);
    const std::string data = "new data";
    server.send(P::Packet(3, P::D(1) + P::D(1) + P::D(static_cast<uint32_t>(data.size())) + P::S(u"data\\n.txt")) + data);
    server.expect(3);
    server.send(P::Packet(4, P::D(2) + P::D(0)));
    auto r = RunV2(src.path(), server,
                   {"patch", "--game", "V2", "--dir", dir.path().string(), "--server", "127.0.0.1", "--method", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("patch done"), std::string::npos) << r.out;
    EXPECT_EQ(qvtest::readFile(dir / "data/n.txt"), data);
    EXPECT_NE(qvtest::readFile(src / "registry.ini").find("global_version=dword:00000002"), std::string::npos);
}

// Method 4 with the game's files missing: the module reports 100 while it is created, the
// wrapper never starts it, and the launcher sees 100 (its files-missing notice), not a
// connection failure.
TEST(WrapperQvupdate, Method4MissingGameFilesReachTheCallerAs100) {
    qvtest::ChannelFeedServer feed;
    qvtest::TempDir dir, src;
    qvtest::writeFile(dir / "time.dat", std::string("\x04\x00\x00\x00", 4));
    qvtest::writeFile(dir / "varneth.exe", "program 1");  // restime.dat is missing
    for (int run = 0; run < 3; ++run) {
        auto r = RunVarneth(src.path(), feed, dir.path());
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("patch failed: result 100"), std::string::npos) << r.out;
    }
    EXPECT_EQ(feed.connections(), 0);
}

// Method 2's full check (verify --full 1) runs the second game's session to its end: the
// announcement is answered with zero versions and the server's completion ends the run.
TEST(WrapperQvupdate, Method2FullVerifyCompletes) {
    using P = qvtest::PatchPacketServer;
    qvtest::TempDir dir, src;
    P server;
    OpenV2Session(server, 0);
    server.send(P::Packet(4, P::D(3) + P::D(0)));
    auto r = RunV2(src.path(), server,
                   {"verify", "--game", "V2", "--dir", dir.path().string(), "--server", "127.0.0.1", "--method", "2",
                    "--full", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verify done"), std::string::npos) << r.out;
    EXPECT_TRUE(server.scriptDone());
    const auto packets = server.received();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back(), P::Packet(1, P::D(0) + P::D(0) + P::D(0)));  // exe 0, versions 0
    EXPECT_NE(qvtest::readFile(src / "registry.ini").find("global_version=dword:00000003"), std::string::npos);
}

// The built programs' folder holds no test double: the wrapper beside them finds no module
// for method 5 (the outside module is not part of this system), so a method-5 check of a
// game folder fails with 3 and no fake writes into the game.
TEST(WrapperQvupdate, NoFakeModuleLiesBesideTheBuiltWrapper) {
    qvtest::OlderUpdateServer server;
    qvtest::OlderGameInfo game;
    game.repositoryAddress = "127.0.0.1";
    server.setGameInfo(game);
    server.setVersionInfo({"Game1", 3, 0, 0});
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "fake_module.ini", "[Module]\nEvents=finish\n");
    auto r = Qvupdate({"patch", "--game", "Game1", "--dir", dir.path().string(), "--server",
                       "127.0.0.1:" + std::to_string(server.port()), "--method", "5"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("check failed: result 3"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "fake_module.log"));
    for (const char* name : {"QVUniUpdater2.so", "fake-updater", "qvplatform_testlib.so", "enabler_fake_browser"}) {
        EXPECT_FALSE(std::filesystem::exists(qvtest::binPath(name))) << name;
    }
}

// Method 2 under a 1 MiB file-size limit (a full disk looks the same to the module): a
// download that cannot be written fails its file and the run as a write naming the file and
// its cause, whatever the command's kind and whether the received bytes or the file inflated
// from them pass the limit; so does a whole file that cannot take its target's place (a
// folder stands there). The game's own file stays as it was and the partial file goes.
TEST(WrapperQvupdate, Method2DownloadThatCannotBeWrittenKeepsTheGamesFile) {
    using P = qvtest::PatchPacketServer;
    constexpr size_t kLimit = 1 << 20;
    const std::string raw = qvtest::randomBytes(kLimit + kLimit / 2, 11);
    // Zeros past the limit, whose zlib stream is a few KiB: only the inflated file passes it.
    const std::string zeros(kLimit + kLimit / 2, '\0');
    uLongf packedSize = compressBound(zeros.size());
    std::string packed(packedSize, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                       reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()),
              Z_OK);
    packed.resize(packedSize);
    ASSERT_LT(packed.size(), kLimit / 16);
    const std::string small = "a small file";
    struct Case {
        uint32_t kind;
        std::u16string name;
        std::string kept;          // the game's file (or folder), relative to the game folder
        const std::string* data;   // what the command carries
        bool folder;               // kept is a folder holding the game's file "own"
        std::string named;         // the file the failure names, relative to the game folder
        int cause;                 // its errno
        uint8_t answer;            // the packet type the module answers the command with
    };
    const Case cases[] = {
        {1, u"data\\keep1.bin", "data/keep1.bin", &raw, false, "data/keep1.bin.part", EFBIG, 3},
        {3, u"VarnethII.exe", "VarnethII.exe", &raw, false, "VarnethII.new", EFBIG, 3},
        {4, u"data\\keep4.bin", "data/keep4.bin", &raw, false, "data/keep4.bin.zip", EFBIG, 3},  // the ".zip"
        {4, u"data\\keep4.bin", "data/keep4.bin", &packed, false, "data/keep4.bin.part", EFBIG, 3},
        {6, u"data\\keep6.bin", "Patch/data/keep6.bin", &packed, false, "Patch/data/keep6.bin.part", EFBIG, 7},
        {5, u"system\\Ext1.dll.zip", "system/Ext1.dll", &packed, false, "system/Ext1.dll.part", EFBIG, 3},
        {1, u"data\\keep1", "data/keep1", &small, true, "data/keep1", EISDIR, 3},
        {5, u"system\\Ext2.dll", "system/Ext2.dll", &small, true, "system/Ext2.dll", EISDIR, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + c.named);
        const std::string& data = *c.data;
        qvtest::TempDir dir, src;
        const std::filesystem::path own = c.folder ? dir / c.kept / "own" : dir / c.kept;
        qvtest::writeFile(own, "the game's own file");
        P server;
        OpenV2Session(server, 1);
        server.send(P::Packet(3, P::D(1) + P::D(c.kind) + P::D(static_cast<uint32_t>(data.size())) + P::S(c.name)) +
                    data);
        server.expect(c.answer);
        server.send(P::Packet(4, P::D(2) + P::D(0)));
        // The limit's signal is ignored, so a write past it fails instead of ending the program.
        const auto r = RunV2(src.path(), server,
                             {"patch", "--game", "V2", "--dir", dir.path().string(), "--server", "127.0.0.1",
                              "--method", "2"},
                             {"/bin/sh", "-c",
                              "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(kLimit) + " -- \"$0\" \"$@\""});
        EXPECT_NE(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("patch done"), std::string::npos) << r.out;
        // Said as a write failure, with the file that was being written and its cause.
        EXPECT_NE(r.out.find("patch failed: result 17\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("error message: a file could not be written, moved or deleted\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("error file: " + (dir / c.named).string() + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Cannot write " + (dir / c.named).string() + ": " + std::strerror(c.cause)),
                  std::string::npos)
            << r.out;
        const bool kept = std::filesystem::exists(own);
        EXPECT_TRUE(kept) << own << " was deleted";
        if (kept) {
            EXPECT_EQ(qvtest::readFile(own), "the game's own file");
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            const std::string ext = entry.path().extension().string();
            EXPECT_TRUE(ext != ".part" && ext != ".new" && ext != ".zip") << entry.path();
        }
        EXPECT_EQ(qvtest::readFile(src / "registry.ini").find("global_version=dword:00000002"), std::string::npos);
    }
}

// A failed run of the older roads says its cause in the message as the updater library's
// phases do: the module codes that reach the caller as they are have words of their own, the
// others the result's.
TEST(WrapperQvupdate, AFailedRunSaysItsCause) {
    const OlderRoad road;
    struct Case {
        const char* events;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"fail:101", 101, "the connection to the update server broke during an exchange"},
        {"fail:100", 100, "the game's files are missing"},
        {"fail:2", 9, "the update server could not be reached"},
        {"status:b.dat|fail:5", 14, "a folder or file could not be created"},
        {"status:b.dat|fail:7", 17, "a file could not be written, moved or deleted"},
        {"status:b.dat|fail:12", 17, qv::kRefusedLinkText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        qvtest::writeFile(road.dir / "fake_module.ini", std::string("[Module]\nEvents=") + c.events + "\n");
        const auto r = road.Run(road.Args("patch"));
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("patch failed: result " + std::to_string(c.result) + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("error message: ") + c.message + "\n"), std::string::npos) << r.out;
    }
}

// qvupdate on the older roads, run as root, with what a member of the game folder's group can
// plant: at method 4's version file his link to a root-only file, a pipe, a socket or a
// folder, which count as no version file (the game's state is missing: 100) at once, the file
// named, no root-only byte sent; at a file method 2's server asks about, his link, which
// counts as absent, leaving no copy of the root-only file in the game. The player's own link
// in place of a folder is still taken by a patch.
TEST(WrapperQvupdate, OlderRoadsReadNothingThroughAnotherUsersLinkOrAPipe) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link away needs root";
    using P = qvtest::PatchPacketServer;
    enum class Kind { Link, Pipe, Socket, Folder };
    struct Case {
        const char* name;
        int method;
        const char* planted;
        Kind kind;
        const char* words;  // how the run names it (method 4)
    };
    const std::string folderWords = std::string(": ") + std::strerror(EISDIR);
    const Case cases[] = {
        {"method 4: another user's link at time.dat", 4, "time.dat", Kind::Link,
         ": a symbolic link that is not the player's own"},
        {"method 4: a pipe at time.dat", 4, "time.dat", Kind::Pipe, ": not a plain file"},
        {"method 4: a socket at time.dat", 4, "time.dat", Kind::Socket, ": not a plain file"},
        {"method 4: a folder at time.dat", 4, "time.dat", Kind::Folder, folderWords.c_str()},
        {"method 2: another user's link at a file the server asks about", 2, "data/d.txt", Kind::Link, ""},
        {"method 2: the player's own link in place of a patch's folder", 2, "data", Kind::Link, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir, src, outside;
        const std::filesystem::path at = dir / c.planted;
        const std::vector<std::string> timeout = {"timeout", "20"};
        qvtest::CommandResult r;
        if (c.method == 4) {
            qvtest::ChannelFeedServer feed;
            WriteVarnethAtVersion4(dir.path());
            std::filesystem::remove(at);
            switch (c.kind) {
            case Kind::Pipe: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
            case Kind::Socket: ASSERT_TRUE(qvtest::MakeSocketFile(at)); break;
            case Kind::Folder: qvtest::writeFile(at / "inside", "inside"); break;
            case Kind::Link:
                ASSERT_TRUE(qvtest::PlantOthersLink(at, qvtest::RootOnlyFile(outside.path(), "secret")));
                break;
            }
            r = RunVarneth(src.path(), feed, dir.path(), timeout);
            EXPECT_EQ(feed.connections(), 0);
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.out.find("patch failed: result 100"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("error file: " + at.string() + "\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(c.words), std::string::npos) << r.out;
        } else {
            // The player's own link is taken by a patch put through it; another user's at a
            // file asked about is answered as absent.
            const bool own = std::string(c.planted) == "data";
            const std::string put = "through the player's link";
            const std::string patch = std::string("QVPATCH1P") + char(5) + '\0' + "d.txt" + P::D(put.size()) + put;
            std::string command, answer;
            if (own) {
                std::filesystem::create_directory_symlink(outside.path(), at);
                command = P::Packet(3, P::D(17) + P::D(0) + P::D(static_cast<uint32_t>(patch.size())) +
                                           P::S(u"data\\d.txt")) +
                          patch;
                answer = P::Packet(3, P::D(17) + P::D(0));
            } else {
                std::filesystem::create_directories(dir / "data");
                ASSERT_TRUE(qvtest::PlantOthersLink(at, qvtest::RootOnlyFile(outside.path(), "secret")));
                command = P::Packet(7, P::S(u"data\\d.txt"));
                answer = P::Packet(6, P::S(u"data\\d.txt") + P::D(0) + P::D(0) + P::D(0) + P::D(0));
            }
            P server;
            OpenV2Session(server, 1);
            server.send(command);
            server.expect(static_cast<uint8_t>(answer[2]));
            server.send(P::Packet(4, P::D(2) + P::D(0)));
            r = RunV2(src.path(), server,
                      {"patch", "--game", "V2", "--dir", dir.path().string(), "--server", "127.0.0.1", "--method", "2"},
                      timeout);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            const auto packets = server.received();
            EXPECT_NE(std::find(packets.begin(), packets.end(), answer), packets.end()) << "not answered as expected";
            if (own) {
                EXPECT_EQ(qvtest::readFile(outside / "d.txt"), put);
            }
        }
        EXPECT_EQ(qvtest::FilesHolding(dir.path(), "secret line"), std::vector<std::string>{});
    }
}

namespace {

// The opens in strace's record of a run that reach a file below the game folder by a path
// text the kernel walks: from the game folder's own path, or below the held folder's
// /proc/self/fd entry. A module reaches every game file from the descriptor it holds.
std::vector<std::string> OpensByName(const std::filesystem::path& trace, const std::filesystem::path& game) {
    std::vector<std::string> found;
    std::istringstream lines(qvtest::readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("openat(AT_FDCWD, \"");
        at = at != std::string::npos ? at + 18 : line.find("open(\"");
        if (at == std::string::npos) continue;
        if (line.compare(at, 5, "open(") == 0) at += 6;
        const std::string path = line.substr(at, line.find('"', at) - at);
        const bool held = path.rfind("/proc/self/fd/", 0) == 0 && path.find('/', 14) != std::string::npos;
        if (held || path.rfind(game.string() + "/", 0) == 0) found.push_back(line);
    }
    return found;
}

}  // namespace

// strace of a method-4 and a method-2 run that read every kind of game file (version files,
// received files, a file asked about, fixed files, a patch, its delta's source): each is
// opened from the held game folder, none by a path text.
TEST(WrapperQvupdate, OlderRoadsOpenEveryGameFileThroughTheHeldFolder) {
    if (!qvtest::haveProgram("strace") || !qvtest::haveProgram("xdelta3") ||
        qvtest::runCommand({"strace", "-o", "/dev/null", "true"}).exitCode != 0) {
        GTEST_SKIP() << "needs strace (and a system that lets it trace) and xdelta3";
    }
    using P = qvtest::PatchPacketServer;
    for (const int method : {4, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        qvtest::TempDir dir, src;
        const std::filesystem::path trace = src / "trace";
        // The leak checker of an AddressSanitizer build cannot work under a tracer: off for the
        // traced run only.
        const std::vector<std::string> strace = {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                                 "trace=open,openat,openat2", "-o", trace.string()};
        qvtest::CommandResult r;
        if (method == 4) {
            qvtest::ChannelFeedServer feed;
            feed.addReply({qvtest::ChannelFeedServer::Count(2) +
                           qvtest::ChannelFeedServer::File("varneth.new", Gzipped(src.path(), "program 2"), 5) +
                           qvtest::ChannelFeedServer::File("Tile/t.til", Gzipped(src.path(), "tile"), 6)});
            feed.addReply({qvtest::ChannelFeedServer::Count(0)});
            WriteVarnethAtVersion4(dir.path());
            std::filesystem::create_directories(dir / "Kesa");
            qvtest::writeFile(dir / "Kesa/KStime.dat", std::string("\x02\x00\x00\x00", 4));
            r = RunVarneth(src.path(), feed, dir.path(), strace);
        } else {
            std::filesystem::create_directories(dir / "data");
            std::filesystem::create_directories(dir / "Notice");
            const std::string d = "the game's d " + std::string(64, 'd');
            qvtest::writeFile(dir / "data/d.txt", d);
            qvtest::writeFile(dir / "Notice/Notice-k.txt", "notice");
            qvtest::writeFile(src / "source", d);
            qvtest::writeFile(src / "target", "patched " + d);
            ASSERT_EQ(qvtest::runCommand({"xdelta3", "-e", "-f", "-A", "-n", "-S", "none", "-s", (src / "source").string(),
                                          (src / "target").string(), (src / "delta").string()})
                          .exitCode,
                      0);
            const std::string delta = qvtest::readFile(src / "delta");
            const std::string patch = std::string("QVPATCH1V") + char(5) + '\0' + "d.txt" + P::D(delta.size()) + delta;
            const std::string z = "z from the server";
            uLongf zSize = compressBound(z.size());
            std::string zlib(zSize, '\0');
            ASSERT_EQ(compress(reinterpret_cast<Bytef*>(zlib.data()), &zSize, reinterpret_cast<const Bytef*>(z.data()),
                               z.size()),
                      Z_OK);
            zlib.resize(zSize);
            auto command = [](uint32_t id, uint32_t kind, const std::string& data, const std::u16string& name) {
                return P::Packet(3, P::D(id) + P::D(kind) + P::D(static_cast<uint32_t>(data.size())) + P::S(name)) + data;
            };
            P server;
            OpenV2Session(server, 5);
            server.send(P::Packet(1, P::S(u"data\\d.txt")));
            server.expect(2);
            server.send(P::Packet(7, P::S(u"data\\d.txt")));
            server.expect(6);
            server.send(P::Packet(6, P::D(0)));
            server.expect(4);
            server.send(command(4, 4, zlib, u"data\\z.txt"));
            server.expect(3);
            server.send(command(17, 0, patch, u"data\\d.txt"));
            server.expect(3);
            server.send(P::Packet(4, P::D(2) + P::D(0)));
            r = RunV2(src.path(), server,
                      {"patch", "--game", "V2", "--dir", dir.path().string(), "--server", "127.0.0.1", "--method", "2"},
                      strace);
            EXPECT_EQ(qvtest::readFile(dir / "data/d.txt"), "patched " + d);
            EXPECT_EQ(qvtest::readFile(dir / "data/z.txt"), z);
        }
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(OpensByName(trace, dir.path()), std::vector<std::string>{});
    }
}
