// Our seeder and downloader against Debian's transmission-cli, a quarter of a GiB each way
// in 1 MiB pieces. Transmission drops a tracker's peer on 127.0.0.0/8, and at speed it keeps
// more requests out than our seeder queues: both are met only over an address other than
// loopback at full speed. The test makes that address itself: a network namespace of its
// own (root, as CI runs) with 10.77.0.1 on the namespace's loopback device, so it never
// depends on the machine's interfaces and nothing leaves the namespace.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "p2p/tests/piped_child.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;
const char kAddress[] = "10.77.0.1";

// The files: sizes that end mid-block and mid-piece, 256 MiB in all.
const std::pair<const char*, size_t> kLayout[] = {
    {"big.bin", 192 * kMiB + 16384 + 1}, {"sub/one.bin", 1}, {"sub/rest.bin", 64 * kMiB - 16384 - 2}};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PeerwireTransmission : public ::testing::Test {
protected:
    // transmission-cli on the torrent in folder, listening on port, with a settings folder
    // of its own named by role: no µTP (it tries a tracker's peer over µTP first, which this
    // wire does not speak), no DHT, local discovery, peer exchange or port mapping.
    std::vector<std::string> Transmission(const std::string& role, const fs::path& folder, uint16_t port,
                                          const std::string& torrent, const std::vector<std::string>& more = {}) {
        const fs::path settings = m_dir.path() / ("settings-" + role);
        fs::create_directories(settings);
        fs::create_directories(folder);
        qvtest::writeFile(settings / "settings.json",
                          R"({"utp-enabled": false, "dht-enabled": false, "lpd-enabled": false,)"
                          R"( "pex-enabled": false, "port-forwarding-enabled": false})");
        std::vector<std::string> argv{"transmission-cli", "-g", settings.string(), "-w", folder.string(),
                                      "-p", std::to_string(port)};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(torrent);
        return argv;
    }

    void SetUp() override {
        for (const char* program : {"transmission-cli", "mktorrent", "ip", "cmp"}) {
            if (!qvtest::haveProgram(program)) GTEST_SKIP() << program << " missing";
        }
        // From here on this thread, and every program it starts, is in the new namespace.
        if (unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "no network namespace can be made here: " << std::strerror(errno);
        }
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
              std::vector<std::string>{"ip", "addr", "add", std::string(kAddress) + "/32", "dev", "lo"}}) {
            auto done = qvtest::runCommand(command);
            ASSERT_EQ(done.exitCode, 0) << command[1] << ": " << done.err;
        }
    }

    // Every file of the layout the same in both folders.
    ::testing::AssertionResult SameFiles(const fs::path& ours, const fs::path& theirs) {
        for (const auto& [path, size] : kLayout) {
            auto compared = qvtest::runCommand({"cmp", (ours / path).string(), (theirs / path).string()});
            if (compared.exitCode != 0) return ::testing::AssertionFailure() << path << ": " << compared.out << compared.err;
        }
        return ::testing::AssertionSuccess();
    }

    qvtest::TempDir m_dir;
};

// Our `qvp2p seed` serves transmission-cli the whole torrent, then our `qvp2p get`
// downloads it from a transmission-cli seeding it; both byte-exact.
TEST_F(PeerwireTransmission, MovesAQuarterGiBEachWayOverAnAddressOfItsOwn) {
    const fs::path seed = m_dir.path() / "seed";
    uint64_t random = 65;
    for (const auto& [path, size] : kLayout) {
        fs::create_directories((seed / "pack" / path).parent_path());
        qvtest::writeFile(seed / "pack" / path, qvtest::randomBytes(size, random++));
    }
    const uint16_t trackerPort = qvtest::freeLoopbackPort();
    const std::string torrent = (m_dir.path() / "pack.torrent").string();
    auto made = qvtest::runCommand({"mktorrent", "-l", "20", "-a",
                                    "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce", "-o",
                                    torrent, (seed / "pack").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // Our seeder, without its default upload limit: the test is about speed.
    const uint16_t port = qvtest::freeLoopbackPort();
    auto seeder = std::make_unique<qvtest::PipedChild>(
        std::vector<std::string>{qvtest::binPath("qvp2p").string(), "seed", torrent, seed.string(), "--port",
                                 std::to_string(port), "--upload-limit", "2000M"});
    ASSERT_EQ(seeder->ReadLine(), "seeding on port " + std::to_string(port));
    auto tracker = std::make_unique<qvtest::PipedChild>(std::vector<std::string>{"python3", std::string(QV_SOURCE_DIR) + "/p2p/tests/http_tracker.py",
                                std::to_string(trackerPort), std::string(kAddress) + ":" + std::to_string(port)});
    ASSERT_EQ(tracker->ReadLine(), "ready");

    // Transmission downloads from our seeder, told of it by the tracker.
    const fs::path theirs = m_dir.path() / "theirs";
    const fs::path done = m_dir.path() / "done";
    const fs::path script = m_dir.path() / "finished.sh";
    qvtest::writeFile(script, "#!/bin/sh\ntouch '" + done.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    auto started = std::chrono::steady_clock::now();
    {
        qvtest::PipedChild downloader(
            Transmission("get", theirs, qvtest::freeLoopbackPort(), torrent, {"-f", script.string()}));
        ASSERT_TRUE(qvtest::waitFor([&] { return fs::exists(done); }, 240s)) << "transmission never finished";
    }
    const double toThem = SecondsSince(started);
    EXPECT_TRUE(SameFiles(seed / "pack", theirs / "pack"));

    // A fresh transmission seeds the files to our get, told only of it. Transmission takes
    // one connection per address, and every program here has the same one: our seeder
    // and the tracker that names it go first, or the seed would be busy with our seeder
    // and never answer the get.
    seeder.reset();
    tracker.reset();
    const uint16_t seedPort = qvtest::freeLoopbackPort();
    started = std::chrono::steady_clock::now();
    // Its progress lines end in a carriage return: each becomes a line of its own, so the
    // test sees when it has checked the files and seeds. A peer that joins during the
    // check is told of no piece, then or later.
    std::vector<std::string> argv = Transmission("seed", seed, seedPort, torrent);
    std::string command = "exec";
    for (const std::string& a : argv) command += " '" + a + "'";
    command += " > >(exec stdbuf -oL tr '\\r' '\\n')";
    qvtest::PipedChild theirSeed({"bash", "-c", command});
    for (std::string line = theirSeed.ReadLine(); line.rfind("Seeding", 0) != 0; line = theirSeed.ReadLine()) {
        ASSERT_FALSE(line.empty() && SecondsSince(started) > 120) << "transmission never seeds";
    }
    const fs::path ours = m_dir.path() / "ours";
    auto got = qvtest::runCommand({"timeout", "240", qvtest::binPath("qvp2p").string(), "get", torrent,
                                   ours.string(), "--peer", std::string(kAddress) + ":" + std::to_string(seedPort),
                                   "--download-limit", "2000M"});
    const double fromThem = SecondsSince(started);
    ASSERT_EQ(got.exitCode, 0) << got.out << got.err;
    EXPECT_TRUE(SameFiles(seed / "pack", ours / "pack"));
    std::printf("to transmission %.1f s, from transmission %.1f s (each with the client's start)\n", toThem,
                fromThem);
}

}  // namespace
