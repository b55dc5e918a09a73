// qvlcore setup-download and torrent-install against nginx on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "p2p/lzma_file.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"
#include "updater/folder_lock.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Publishes game G's full client (one file, data) on nginx: the file under Install/FullClient
// and its LZMA-packed torrent, made by mktorrent in work.
void PublishFullClient(qvtest::NginxFixture& nginx, const fs::path& work, const std::string& data) {
    fs::create_directories(work / "FullClient");
    qvtest::writeFile(work / "FullClient" / "game.bin", data);
    nginx.putFile("G/Install/FullClient/game.bin", data);
    const auto made = qvtest::runCommand(
        {"mktorrent", "-l", "15", "-o", (work / "t.torrent").string(), (work / "FullClient").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(qv::CompressLzmaFile((work / "t.torrent").c_str(), (work / "t.zip").c_str(), 6), 0);
    nginx.putFile("G/Install/FullClient_G.torrent.zip", qvtest::readFile(work / "t.zip"));
}

// A file outside the install folder that a planted link points to: 17 bytes, read-only.
struct Victim {
    explicit Victim(const fs::path& path) : path(path) {
        qvtest::writeFile(path, "seventeen bytes!!");
        fs::permissions(path, fs::perms(0444));
    }
    // Neither its bytes nor its mode changed.
    void ExpectUntouched() const {
        EXPECT_EQ(qvtest::readFile(path), "seventeen bytes!!") << "written through a link";
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u) << "its mode was changed through a link";
    }
    fs::path path;
};

TEST(QvlcoreInstallTest, SetupDownloadFetchesEveryFileWithProgress) {
    qvtest::NginxFixture nginx;
    qvtest::TempDir dir;
    const std::string exe = qvtest::randomBytes(150000, 1), cab = qvtest::randomBytes(70000, 2);
    nginx.putFile("setup/Setup.exe", exe);
    nginx.putFile("setup/data.cab", cab);
    const auto result = qvtest::runCommand({qvtest::binPath("qvlcore").string(), "setup-download",
                                            nginx.url("setup/Setup.exe") + ";" + nginx.url("setup/data.cab"),
                                            (dir / "out").string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("installer: Setup.exe\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("download: 220000 / 220000 bytes (100%)\n"), std::string::npos) << result.out;
    EXPECT_EQ(qvtest::readFile(dir / "out" / "Setup.exe"), exe);
    EXPECT_EQ(qvtest::readFile(dir / "out" / "data.cab"), cab);

    const auto missing = qvtest::runCommand({qvtest::binPath("qvlcore").string(), "setup-download",
                                             nginx.url("setup/none.exe"), (dir / "out").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("query failed: 15 (HTTP, detail 404"), std::string::npos) << missing.err;
}

// A link planted at a setup file's name in the install folder is never read, changed or
// written through: the run ends naming the link and saying it is one; the file it points to
// keeps its bytes and mode. The same holds for a link on the way (the folder below which the
// files are written is held open, so the link must lie below it).
TEST(QvlcoreInstallTest, SetupDownloadRefusesALinkAtAFileName) {
    qvtest::NginxFixture nginx;
    const std::string exe = qvtest::randomBytes(300000, 4);
    nginx.putFile("setup/Setup.exe", exe);
    qvtest::TempDir dir;
    const Victim victim(dir / "victim");
    const fs::path out = dir / "out";
    fs::create_directories(out);
    fs::create_symlink(victim.path, out / "Setup.exe");
    const auto result = qvtest::runCommand(
        {qvtest::binPath("qvlcore").string(), "setup-download", nginx.url("setup/Setup.exe"), out.string()});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find((out / "Setup.exe").string() + ": a symbolic link there is not followed"),
              std::string::npos)
        << result.err;
    victim.ExpectUntouched();
    EXPECT_TRUE(fs::is_symlink(out / "Setup.exe"));
}

// The HTTP installer writes as the folder's one writer: while another process (a patch;
// here the test) holds the folder's lock, it waits, then says who holds it and writes
// nothing. Once the lock is free it installs, and the lock is its own while it writes.
TEST(QvlcoreInstallTest, SetupDownloadWaitsForTheFoldersLock) {
    qvtest::NginxFixture nginx;
    const std::string exe = qvtest::randomBytes(150000, 5);
    nginx.putFile("setup/Setup.exe", exe);
    qvtest::TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const std::vector<std::string> run = {qvtest::binPath("qvlcore").string(), "setup-download",
                                          nginx.url("setup/Setup.exe"), out.string()};
    {
        qv::FolderLock held;
        ASSERT_EQ(held.Take((out / qv::kFolderLockName).string(), std::chrono::milliseconds(0), nullptr),
                  qv::LockResult::Taken);
        const auto busy = qvtest::runCommand(run);
        EXPECT_EQ(busy.exitCode, 1) << busy.out << busy.err;
        EXPECT_NE(busy.err.find("download failed: 10 "), std::string::npos) << busy.err;
        EXPECT_NE(busy.err.find((out / qv::kFolderLockName).string() + ": the game folder is in use by process " +
                                std::to_string(::getpid())),
                  std::string::npos)
            << busy.err;
        EXPECT_FALSE(fs::exists(out / "Setup.exe"));
    }
    const auto free = qvtest::runCommand(run);
    ASSERT_EQ(free.exitCode, 0) << free.out << free.err;
    EXPECT_EQ(qvtest::readFile(out / "Setup.exe"), exe);
}

// Both full-client installers write into the folder whose lock they took: a folder put in
// its place as the lock is taken (the test double renames the folder to "<folder>.locked" and
// makes an empty one at its name) gets nothing, and the files go into the folder that was
// locked. Before, the HTTP installer took the lock by the folder's path and then opened that
// path again, so it wrote into the new folder without its lock.
TEST(QvlcoreInstallTest, InstallersWriteIntoTheFolderTheyLocked) {
    qvtest::NginxFixture nginx;
    qvtest::TempDir dir;
    const std::string exe = qvtest::randomBytes(150000, 8), data = qvtest::randomBytes(250000, 9);
    nginx.putFile("setup/Setup.exe", exe);
    const bool torrents = qvtest::haveProgram("mktorrent");
    if (torrents) {
        ASSERT_NO_FATAL_FAILURE(PublishFullClient(nginx, dir / "publish", data));
    }
    const struct {
        const char* command;
        std::vector<std::string> args;  // before the folder
        const char* file;               // below the folder
        const std::string& content;
    } cases[] = {
        {"setup-download", {nginx.url("setup/Setup.exe")}, "Setup.exe", exe},
        {"torrent-install", {"G", nginx.baseUrl()}, "FullClient/game.bin", data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        if (std::string(c.command) == "torrent-install" && !torrents) {
            std::printf("mktorrent is not installed: torrent-install not tried\n");
            continue;
        }
        const fs::path out = dir / c.command, locked = dir / (std::string(c.command) + ".locked");
        fs::create_directories(out);
        std::vector<std::string> argv{qvtest::binPath("qvlcore").string(), c.command};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(out.string());
        const auto result = qvtest::runCommand(qvtest::withFolderSwappedAtLock(argv));
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        ASSERT_TRUE(fs::is_directory(locked)) << "the folder was not swapped: " << result.out << result.err;
        const bool there = fs::exists(locked / c.file);
        EXPECT_TRUE(there) << "not written into the locked folder";
        EXPECT_EQ(there ? qvtest::readFile(locked / c.file) : std::string(), there ? c.content : std::string());
        std::vector<std::string> written;
        for (const auto& entry : fs::recursive_directory_iterator(out)) written.push_back(entry.path().string());
        EXPECT_EQ(written, std::vector<std::string>{}) << "written into the folder put in its place";
    }
}

// A refusal says its cause in words and names the file it concerns by its full path, not
// only a number.
TEST(QvlcoreInstallTest, SetupDownloadFailuresSayTheCauseInWords) {
    qvtest::NginxFixture nginx;
    nginx.putFile("setup/Setup.exe", qvtest::randomBytes(1000, 6));
    struct Case {
        const char* what;
        std::function<void(const fs::path& out)> plant;
        bool asNobody;
        const char* failed;  // the step and result
        std::string words;
    };
    const Case cases[] = {
        {"a folder at the file's name", [](const fs::path& out) { fs::create_directories(out / "Setup.exe"); },
         false, "check failed: 13 (HTTP, detail 21,", std::string("/Setup.exe: ") + std::strerror(EISDIR)},
        {"a folder the user may not write", [](const fs::path&) {}, true, "download failed: ",
         std::string(": ") + std::strerror(EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::TempDir dir;
        const fs::path out = dir / "out";
        fs::create_directories(out);
        c.plant(out);
        std::vector<std::string> argv;
        if (c.asNobody) {
            if (::geteuid() != 0 || !qvtest::haveProgram("setpriv")) continue;  // needs another user
            const fs::path prog = dir / "prog";
            qvtest::copyInto(prog, {qvtest::binPath("qvlcore"), qvtest::binPath("libqvcore.so")});
            fs::permissions(dir.path(), fs::perms(0755));
            fs::permissions(prog, fs::perms(0755));
            fs::permissions(out, fs::perms(0755));  // root's: the player may read it, not write it
            if (!qvtest::reachableBy(65534, prog / "qvlcore")) continue;
            argv = kAsNobody;
            argv.insert(argv.end(), {"env", "LD_LIBRARY_PATH=" + prog.string(), (prog / "qvlcore").string()});
        } else {
            argv = {qvtest::binPath("qvlcore").string()};
        }
        argv.insert(argv.end(), {"setup-download", nginx.url("setup/Setup.exe"), out.string()});
        const auto result = qvtest::runCommand(argv);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_NE(result.err.find(c.failed), std::string::npos) << result.err;
        const std::size_t words = result.err.find("\nqvlcore: " + out.string() + "/");
        ASSERT_NE(words, std::string::npos) << "the cause names a file in the folder: " << result.err;
        EXPECT_NE(result.err.find(c.words, words), std::string::npos) << result.err;
    }
}

TEST(QvlcoreInstallTest, TorrentInstallCompletesFromTheRepository) {
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent is not installed";
    qvtest::NginxFixture nginx;
    qvtest::TempDir dir;
    const std::string data = qvtest::randomBytes(250000, 3);
    ASSERT_NO_FATAL_FAILURE(PublishFullClient(nginx, dir.path(), data));

    const auto result = qvtest::runCommand({qvtest::binPath("qvlcore").string(), "torrent-install", "G",
                                            nginx.baseUrl(), (dir / "out").string()});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("file: FullClient_G.torrent\n"), std::string::npos) << result.out;
    EXPECT_EQ(qvtest::readFile(dir / "out" / "FullClient" / "game.bin"), data);

    // The full client is written by the folder's one writer: while another process holds
    // the folder's lock (here the test), the installer waits, then says who holds it and
    // writes nothing.
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    qv::FolderLock held;
    ASSERT_EQ(held.Take((dir / "out" / qv::kFolderLockName).string(), std::chrono::milliseconds(0), nullptr),
              qv::LockResult::Taken);
    const auto busy = qvtest::runCommand({qvtest::binPath("qvlcore").string(), "torrent-install", "G",
                                          nginx.baseUrl(), (dir / "out").string()});
    EXPECT_EQ(busy.exitCode, 1) << busy.out << busy.err;
    EXPECT_NE(busy.err.find("check failed: 10 "), std::string::npos) << busy.err;
    EXPECT_NE(busy.err.find(qv::kFolderLockName + std::string(": the game folder is in use by process ") +
                            std::to_string(::getpid())),
              std::string::npos)
        << busy.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "FullClient_G.torrent"));
    EXPECT_FALSE(fs::exists(dir / "out" / "FullClient"));
}

// A packed torrent whose header announces more than the torrent reader takes (2 GiB) is
// damaged: it is refused from its header, before a byte is unpacked, and the run says so. The
// packed stream really holds 48 MiB; the run may write 16 MiB at most (a small disk), which an
// unpacker that believed the header would pass before it found out.
TEST(QvlcoreInstallTest, TorrentInstallRefusesAPackAnnouncingMoreThanATorrentHolds) {
    if (!qvtest::haveProgram("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    qvtest::NginxFixture nginx;
    qvtest::TempDir dir;
    qvtest::writeFile(dir / "zeros", std::string(48u << 20, '\0'));
    ASSERT_EQ(qv::CompressLzmaFile((dir / "zeros").c_str(), (dir / "zeros.zip").c_str(), 1), 0);
    const std::string packed = qvtest::readFile(dir / "zeros.zip");
    const struct {
        const char* what;
        std::uint64_t announced;
    } cases[] = {
        {"2.5 GiB", std::uint64_t{5} << 29},
        {"one byte past the reader's bound", std::uint64_t{1} << 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string pack = packed;
        for (int i = 0; i < 8; ++i) pack[5 + i] = static_cast<char>((c.announced >> (8 * i)) & 0xFF);
        nginx.putFile("G/Install/FullClient_G.torrent.zip", pack);
        const fs::path out = dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        const auto result = qvtest::runCommand({"prlimit", "--fsize=" + std::to_string(16u << 20), "--",
                                                qvtest::binPath("qvlcore").string(), "torrent-install", "G",
                                                nginx.baseUrl(), out.string()});
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_NE(result.err.find("FullClient_G.torrent.zip: the packed torrent is damaged"), std::string::npos)
            << result.err;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(out)) {
            if (entry.path().filename() != qv::kFolderLockName) left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{}) << "written into the install folder";
    }
}

// The full client's files are written below the held install folder only: a link planted
// at a file's name, at a folder on its way or at the packed torrent's name is not written
// through, and the run names it; the torrent's own name, which the installer clears before
// it writes the torrent, loses the link itself and the install completes. No target changes.
TEST(QvlcoreInstallTest, TorrentInstallWritesNoFileThroughALink) {
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent is not installed";
    qvtest::NginxFixture nginx;
    qvtest::TempDir dir;
    const std::string data = qvtest::randomBytes(250000, 7);
    ASSERT_NO_FATAL_FAILURE(PublishFullClient(nginx, dir.path(), data));

    struct Case {
        const char* link;  // below the install folder
        bool toFolder;     // the link points to a folder holding the victim as game.bin
        bool completes;    // the link is cleared as a stale file and the install completes
        bool linkStays;    // a refused link is left where it was
    };
    const Case cases[] = {
        {"FullClient/game.bin", false, false, true},
        {"FullClient", true, false, true},
        {"FullClient_G.torrent.zip", false, false, false},
        {"FullClient_G.torrent", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        qvtest::TempDir run;
        const fs::path out = run / "out";
        fs::create_directories(out / "FullClient");
        fs::create_directories(run / "elsewhere");
        const Victim victim(run / "elsewhere" / "game.bin");
        if (c.toFolder) fs::remove(out / "FullClient");
        fs::create_symlink(c.toFolder ? victim.path.parent_path() : victim.path, out / c.link);
        const auto result = qvtest::runCommand(
            {qvtest::binPath("qvlcore").string(), "torrent-install", "G", nginx.baseUrl(), out.string()});
        victim.ExpectUntouched();
        if (c.completes) {
            EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
            EXPECT_EQ(qvtest::readFile(out / "FullClient" / "game.bin"), data);
            EXPECT_FALSE(fs::is_symlink(out / c.link));
            continue;
        }
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        EXPECT_NE(result.err.find((out / c.link).string()), std::string::npos)
            << "the link is named: " << result.err;
        EXPECT_NE(result.err.find("symbolic link"), std::string::npos) << result.err;
        if (c.linkStays) {
            EXPECT_TRUE(fs::is_symlink(out / c.link));
        }
    }
}

}  // namespace
