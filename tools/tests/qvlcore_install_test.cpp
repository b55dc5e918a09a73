// qvlcore setup-download and torrent-install against nginx on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "p2p/lzma_file.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"
#include "updater/folder_lock.h"

namespace {

namespace fs = std::filesystem;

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

TEST(QvlcoreInstallTest, TorrentInstallCompletesFromTheRepository) {
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent is not installed";
    qvtest::NginxFixture nginx;
    qvtest::TempDir dir;
    const std::string data = qvtest::randomBytes(250000, 3);
    fs::create_directories(dir / "FullClient");
    qvtest::writeFile(dir / "FullClient" / "game.bin", data);
    nginx.putFile("G/Install/FullClient/game.bin", data);
    const auto made = qvtest::runCommand(
        {"mktorrent", "-l", "15", "-o", (dir / "t.torrent").string(), (dir / "FullClient").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(qv::CompressLzmaFile((dir / "t.torrent").c_str(), (dir / "t.zip").c_str(), 6), 0);
    nginx.putFile("G/Install/FullClient_G.torrent.zip", qvtest::readFile(dir / "t.zip"));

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

}  // namespace
