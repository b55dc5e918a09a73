// The seed phase: it goes on with the pre-download from the web seed, stays within the
// versions that exist whatever threshold the server gives, ends with kQVUpdaterStopped on a
// stop, and a real BitTorrent client (python3-libtorrent) fetches the work area's files
// from it.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "p2p/lzma_file.h"
#include "p2p/upnp_port_mapper.h"
#include "tests/support/http_child_process.h"
#include "tests/support/fake_tracker.h"
#include "updater/tests/levels_world.h"

namespace {

using namespace levelstest;

// Whether every file of the repository's patch 2 -> 3 lies complete under folder.
bool PatchComplete(const World& w, const fs::path& folder) {
    const fs::path repo = w.gameRepository / "3" / "Patch";
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
        const std::string rel = fs::relative(e.path(), repo).generic_string();
        if (!e.is_regular_file() || rel.rfind("2/", 0) != 0 || rel.find(".dlt.") == std::string::npos) continue;
        ++files;
        if (!fs::exists(folder / rel) || qvtest::readFile(folder / rel) != qvtest::readFile(e.path())) {
            return false;
        }
    }
    return files > 0;
}

// The fake UPnP gateway on loopback; the updater is pointed at it by QV_UPNP_GATEWAY_URL
// for as long as this lives, so a listen port is never mapped through discovery.
class FakeGateway {
public:
    FakeGateway() {
        m_process.start({"/usr/bin/python3", QV_SOURCE_DIR "/tests/support/fake_upnp_gateway.py", "--state",
                         (m_dir / "state").string(), "--port-file", (m_dir / "port").string()});
        m_ready = qvtest::waitFor([&] { return fs::exists(m_dir / "port") && fs::exists(m_dir / "state"); });
        if (m_ready) {
            const std::string url = "http://127.0.0.1:" + qvtest::readFile(m_dir / "port") + "/rootDesc.xml";
            ::setenv("QV_UPNP_GATEWAY_URL", url.c_str(), 1);
        }
    }
    ~FakeGateway() { ::unsetenv("QV_UPNP_GATEWAY_URL"); }
    bool ready() const { return m_ready; }
    // The state lines that start with prefix ("mapping ", "action "), without it.
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::vector<std::string> out;
        std::istringstream in(qvtest::readFile(m_dir / "state"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        }
        return out;
    }

private:
    qvtest::TempDir m_dir;
    qvtest::ChildProcess m_process;
    bool m_ready = false;
};

// What seeding needs around a world: the fake gateway, a tracker that the world's torrents
// name (incoming peers are taken only for a torrent with a tracker) and a port to listen on.
struct SeedNetwork {
    FakeGateway gateway;
    qvtest::FakeTracker tracker;
    uint16_t port = 0;

    // Installs release 2 in w, names the tracker, picks the port, and has the server answer
    // release 2 with download index `index`, peer-to-peer on. Call under
    // ASSERT_NO_FATAL_FAILURE.
    void Serve(World& w, uint32_t index) {
        ASSERT_TRUE(gateway.ready());
        w.InstallRelease(2);
        ASSERT_TRUE(tracker.Start());
        w.trackerAddress = tracker.Url();
        port = qvtest::freeLoopbackPort();
        w.answer(2, index, -1, true);
    }
};

int StopAndWait(Handle& run) {
    EXPECT_EQ(QVUpdaterStop(run.h), kQVUpdaterOk);
    return run.wait();
}

// A threshold far above the versions that exist: the seed records stop at version 2 (a
// patch from version 1), no version 0 or below is asked for, and the extra record goes on
// with the pre-download until it is complete.
TEST(SeedPhase, HugeThresholdSeedsOnlyExistingVersionsAndCompletesThePreDownload) {
    World w({.languages = true, .releaseVersion = 2, .downloadIndex = 2});
    w.InstallRelease(2);
    Handle run(w);
    ASSERT_EQ(run.download(), kQVUpdaterOk) << run.log;
    const fs::path area = w.install / "$Patch$" / "3" / "Patch";
    ASSERT_FALSE(PatchComplete(w, area));

    w.answer(2, 1000, 2000000000);
    ASSERT_EQ(run.check(), kQVUpdaterOk) << run.log;
    ASSERT_EQ(QVUpdaterStartSeed(run.h), kQVUpdaterOk);
    EXPECT_TRUE(qvtest::waitFor([&] { return PatchComplete(w, area); }));
    int result = -1;
    EXPECT_EQ(QVUpdaterIsCompleted(run.h, &result), kQVUpdaterBusy) << "seeding runs until stopped";
    EXPECT_EQ(StopAndWait(run), kQVUpdaterStopped) << run.log;

    for (const auto& entry : w.nginx.accessLog()) {
        EXPECT_EQ(entry.uri.find("/Patch/0/"), std::string::npos) << entry.uri;
        EXPECT_EQ(entry.uri.find("/Patch/-"), std::string::npos) << entry.uri;
        EXPECT_EQ(entry.uri.find("/4294967"), std::string::npos) << entry.uri;
    }
    // The seed phase records nothing: the next download phase does.
    EXPECT_NE(qvtest::readFile(w.VersionPath()).find("DownloadIndex=2"), std::string::npos);
}

// Nothing to seed and no pre-download: the phase waits for the stop.
TEST(SeedPhase, NothingToSeedWaitsForTheStop) {
    World w({.releaseVersion = 3, .downloadIndex = 0});
    w.InstallRelease(3);
    w.answer(3, 0, 0);
    Handle run(w);
    ASSERT_EQ(run.check(), kQVUpdaterOk) << run.log;
    ASSERT_EQ(QVUpdaterStartSeed(run.h), kQVUpdaterOk);
    int result = -1;
    EXPECT_EQ(QVUpdaterIsCompleted(run.h, &result), kQVUpdaterBusy);
    EXPECT_EQ(StopAndWait(run), kQVUpdaterStopped) << run.log;
    EXPECT_EQ(run.log, "");
}

// A libtorrent client given our listen port downloads the pre-downloaded patch from our
// seed phase alone (the torrent file carries no web seed; the fake tracker only hears our
// announces).
TEST(SeedPhase, LibtorrentClientCompletesFromOurSeed) {
    if (!fs::exists("/usr/bin/python3") ||
        qvtest::runCommand({"/usr/bin/python3", "-c", "import libtorrent"}).exitCode != 0) {
        GTEST_SKIP() << "python3-libtorrent is not installed";
    }
    SeedNetwork net;
    World w({.languages = true, .releaseVersion = 2, .downloadIndex = 1000});
    ASSERT_NO_FATAL_FAILURE(net.Serve(w, 1000));
    Handle run(w, 0, net.port);
    ASSERT_EQ(run.download(), kQVUpdaterOk) << run.log;
    const fs::path area = w.install / "$Patch$" / "3";
    ASSERT_TRUE(PatchComplete(w, area / "Patch"));

    ASSERT_EQ(run.check(), kQVUpdaterOk) << run.log;
    ASSERT_EQ(QVUpdaterStartSeed(run.h), kQVUpdaterOk);

    const fs::path torrent = w.dir.path() / "patch.torrent";
    const fs::path packed = w.gameRepository / "3" / "Patch" / "2" / ("Patch_" + std::string(kGame) + "_2_3.torrent.zip");
    ASSERT_EQ(qv::DecompressLzmaFile(packed.c_str(), torrent.c_str()), 0);
    const fs::path save = w.dir.path() / "client";
    fs::create_directories(save);
    const auto client = qvtest::runCommand({"/usr/bin/python3", QV_SOURCE_DIR "/updater/tests/seed_lt.py",
                                            torrent.string(), save.string(),
                                            "127.0.0.1:" + std::to_string(net.port), "60"});
    EXPECT_EQ(client.exitCode, 0) << client.out << client.err;
    EXPECT_TRUE(PatchComplete(w, save / "Patch")) << "the client's copy equals the repository's";

    QVUpdaterStatus status{};
    ASSERT_EQ(QVUpdaterGetStatus(run.h, &status), kQVUpdaterOk);
    EXPECT_GT(status.m_uploaded, 0u);
    ASSERT_GT(net.tracker.AnnounceCount(), 0u);
    EXPECT_EQ(net.tracker.Announces().back().port, net.port);
    EXPECT_EQ(StopAndWait(run), kQVUpdaterStopped) << run.log;
}

// A session that listens for peers maps its port on the network's gateway while it runs,
// and takes the mapping away when the handle goes.
TEST(SeedPhase, ListenPortIsMappedOnTheGatewayWhilePeersMayConnect) {
    SeedNetwork net;
    World w({.releaseVersion = 2, .downloadIndex = 0});
    ASSERT_NO_FATAL_FAILURE(net.Serve(w, 0));
    {
        Handle run(w, 0, net.port);
        ASSERT_EQ(run.download(), kQVUpdaterOk) << run.log;
        EXPECT_FALSE(net.gateway.Lines("action ").empty()) << "the gateway was asked";
        // The mapping needs an address of this machine other than loopback.
        const auto mappings = net.gateway.Lines("mapping ");
        if (!mappings.empty()) {
            const std::string p = std::to_string(net.port);
            ASSERT_EQ(mappings.size(), 1u);
            EXPECT_EQ(mappings[0].rfind("TCP " + p + " " + p + " ", 0), 0u) << mappings[0];
            EXPECT_NE(mappings[0].find(qv::kUpdaterMappingDescription), std::string::npos) << mappings[0];
        }
    }
    EXPECT_TRUE(net.gateway.Lines("mapping ").empty()) << "taken away with the handle";
}

}  // namespace
