// The full-client downloader against nginx on loopback as repository and web seed: a torrent
// made by mktorrent and packed with the project's packer completes from web seeds alone with
// every file matching; a missing or corrupt packed torrent, a peer count of 0, and a stop in
// the middle of the download.
#include "launcher/core/torrent_installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "p2p/lzma_file.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"
#include "updater/folder_lock.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

int Finish(AbstractSetupFileDownloader& downloader) {
    int result = kSetupBusy;
    qvtest::waitFor([&] { return (result = downloader.GetResult()) != kSetupBusy; });
    return result;
}

class TorrentInstallerTest : public ::testing::Test {
protected:
    TorrentInstallerTest() : nginx(qvtest::NginxOptions{"location /Slow/ { limit_rate 64k; }\n", true}) {}

    void SetUp() override {
        if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent is not installed";
    }

    // Publishes a full client for game under the repository: its files as the web seed and
    // the packed torrent made by mktorrent.
    // pieceLog: log2 of the piece length.
    void Publish(const std::string& game, const std::vector<std::pair<std::string, std::string>>& content,
                 int pieceLog = 15) {
        const fs::path root = work / "FullClient";
        for (const auto& [path, data] : content) {
            fs::create_directories((root / path).parent_path());
            qvtest::writeFile(root / path, data);
            nginx.putFile(game + "/Install/FullClient/" + path, data);
        }
        const fs::path torrent = work / (game + ".torrent");
        const auto made = qvtest::runCommand({"mktorrent", "-l", std::to_string(pieceLog), "-o", torrent.string(), root.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const fs::path packed = work / (game + ".torrent.zip");
        ASSERT_EQ(CompressLzmaFile(torrent.c_str(), packed.c_str(), 6), 0);
        nginx.putFile(game + "/Install/FullClient_" + game + ".torrent.zip", qvtest::readFile(packed));
        fs::remove_all(root);
    }

    TorrentInstallSource Source(const std::string& game, int peers = 5) const {
        return TorrentInstallSource{game, nginx.baseUrl(), "", peers, false, 0};
    }

    qvtest::NginxFixture nginx;
    qvtest::TempDir work;
    qvtest::TempDir folder;
    const std::vector<std::pair<std::string, std::string>> content = {
        {"Game.exe", qvtest::randomBytes(200000, 1)},
        {"data/level1.pak", qvtest::randomBytes(333333, 2)},
        {"data/sub dir/readme.txt", "hello\n"},
    };
};

TEST_F(TorrentInstallerTest, FullClientCompletesFromWebSeedsAlone) {
    Publish("G1", content);
    SetupFileQVTrackerDownloader downloader(Source("G1"));
    ASSERT_EQ(downloader.Initialize(), kSetupOk);
    std::string name;
    EXPECT_EQ(downloader.SetUrlList("http://cdn.example.test/x/Setup.exe", name), kSetupOk);
    EXPECT_EQ(name, "Setup.exe");
    ASSERT_EQ(downloader.SetFolder(folder.path().string()), kSetupOk);
    ASSERT_EQ(downloader.StartQuery(), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    ASSERT_EQ(downloader.StartCheckLocal(), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk) << downloader.GetDetailCode() << " " << downloader.GetDetailText();
    EXPECT_TRUE(fs::exists(folder / "FullClient_G1.torrent"));
    EXPECT_FALSE(fs::exists(folder / "FullClient_G1.torrent.zip"));

    std::vector<std::string> names;
    downloader.GetFileNames(names);
    ASSERT_EQ(names.size(), content.size() + 1);
    EXPECT_EQ(names.back(), "FullClient_G1.torrent");

    ASSERT_EQ(downloader.StartDownload(false), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    std::uint64_t done = 0, total = 0;
    downloader.GetProgress(&done, &total);
    EXPECT_EQ(total, 200000u + 333333u + 6u);
    EXPECT_EQ(done, total);
    for (const auto& [path, data] : content) {
        const fs::path file = folder / "FullClient" / path;
        ASSERT_TRUE(fs::exists(file)) << path;
        qvtest::writeFile(work / "expected", data);
        EXPECT_EQ(qvtest::sha1sumOf(file), qvtest::sha1sumOf(work / "expected")) << path;
    }
    // Every request went to the repository: the packed torrent once, then web-seed ranges.
    for (const auto& entry : nginx.accessLog()) {
        EXPECT_EQ(entry.uri.rfind("/G1/Install/", 0), 0u) << entry.uri;
    }
    EXPECT_EQ(downloader.StartDownload(true), kSetupNotReady);  // the completed torrent was removed

    // A second download of this process without resume starts over: the files of the first
    // one go (the torrent file stays) and come back whole, also one that was damaged meanwhile.
    qvtest::writeFile(folder / "FullClient" / "Game.exe", "damaged");
    const auto levelRequests = [&] {
        int count = 0;
        for (const auto& entry : nginx.accessLog()) count += entry.uri == "/G1/Install/FullClient/data/level1.pak";
        return count;
    };
    const int before = levelRequests();
    ASSERT_GT(before, 0);
    ASSERT_EQ(downloader.StartCheckLocal(), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    ASSERT_EQ(downloader.StartDownload(false), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    for (const auto& [path, data] : content) {
        EXPECT_EQ(qvtest::readFile(folder / "FullClient" / path), data) << path;
    }
    // The intact file was fetched again too: it had been deleted.
    EXPECT_TRUE(nginx.waitForRequests(nginx.accessLogLines().size()));
    EXPECT_GT(levelRequests(), before);
    downloader.Uninitialize();
}

TEST_F(TorrentInstallerTest, PreparationFailures) {
    Publish("G2", content);
    // A packed torrent whose stream is damaged after an intact header.
    std::string damaged = qvtest::readFile(work / "G2.torrent.zip");
    for (std::size_t i = 20; i < damaged.size(); i += 7) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    nginx.putFile("Bad/Install/FullClient_Bad.torrent.zip", damaged);
    struct Case {
        const char* name;
        TorrentInstallSource source;
        int result;
        int detailCode;
    };
    const Case cases[] = {
        {"missing", Source("Nope"), kSetupHttpFailed, 404},
        {"corrupt", Source("Bad"), kSetupTorrentCorrupt, -1},
        {"no peers allowed", Source("G2", 0), kSetupBadArgument, 1},
        {"game id with a path", Source("../G2"), kSetupBadArgument, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetupFileQVTrackerDownloader downloader(c.source);
        ASSERT_EQ(downloader.Initialize(), kSetupOk);
        ASSERT_EQ(downloader.SetFolder(folder.path().string()), kSetupOk);
        ASSERT_EQ(downloader.StartCheckLocal(), kSetupOk);
        EXPECT_EQ(Finish(downloader), c.result);
        if (c.detailCode >= 0) {
            EXPECT_EQ(downloader.GetDetailCode(), c.detailCode);
        }
        if (c.result == kSetupHttpFailed) {
            EXPECT_EQ(downloader.GetDetailText(), nginx.url("Nope/Install/FullClient_Nope.torrent.zip"));
            EXPECT_EQ(downloader.GetDetailAddress(), "0100007f");
        }
        EXPECT_EQ(downloader.StartDownload(false), kSetupNotReady);
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            // The folder's lock file stays, as every writer of the folder leaves it.
            if (entry.path().filename() == qv::kFolderLockName) continue;
            ADD_FAILURE() << "left behind: " << entry.path();
        }
    }
}

TEST_F(TorrentInstallerTest, StopInTheMiddleEndsWithSixAndLeavesNoTorrentToDownload) {
    const std::vector<std::pair<std::string, std::string>> big = {{"big.bin", qvtest::randomBytes(3 << 20, 5)}};
    // Pieces of 1 MiB from a server sending 64 KiB a second: no piece can arrive within
    // 15 s, however many requests run at once, so a stop once the torrent runs lands in the
    // middle of the download.
    Publish("Slow", big, 20);
    SetupFileQVTrackerDownloader downloader(Source("Slow"));
    ASSERT_EQ(downloader.Initialize(), kSetupOk);
    ASSERT_EQ(downloader.SetFolder(folder.path().string()), kSetupOk);
    ASSERT_EQ(downloader.StartCheckLocal(), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    ASSERT_EQ(downloader.StartDownload(false), kSetupOk);
    std::uint64_t done = 0, total = 0;
    ASSERT_TRUE(qvtest::waitFor([&] {
        downloader.GetProgress(&done, &total);
        return total > 0;
    }));
    EXPECT_LT(done, total);
    EXPECT_EQ(downloader.Stop(), kSetupOk);
    EXPECT_EQ(downloader.GetResult(), kSetupStopped);
    EXPECT_EQ(downloader.Stop(), kSetupOk);  // nothing left to stop
    EXPECT_EQ(downloader.StartDownload(false), kSetupNotReady);
    downloader.Uninitialize();
}

}  // namespace
}  // namespace qv
