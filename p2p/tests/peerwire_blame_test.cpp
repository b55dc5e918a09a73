// Blame by evidence through the programs themselves: `qvp2p get` with an honest `qvp2p seed`
// and hostile peers of plain sockets (tests/support/hostile_peer.py), each from a loopback
// address of its own since bans are per address. Every download must end byte for byte
// with exactly the hostile addresses banned; one whose only source is hostile must end with
// 18 and its cause instead of waiting for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "p2p/tests/piped_child.h"
#include "p2p/tests/session_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Child = qvtest::PipedChild;

// Which of the hostile addresses must end up banned (none but those ever may be).
enum class Banned {
    kAll,    // every one
    kFirst,  // at least the first
    kNone,   // none: it sent no bad data
    kAny,    // any of them, or none (the download may end before a bad block is shown)
};

struct BlameCase {
    const char* name;
    const char* how;               // hostile_peer.py's HOW
    std::vector<const char*> from;  // its addresses, used one after another
    bool atOnce;                   // all addresses connect together instead
    bool seeder;                   // an honest `qvp2p seed` serves the torrent too
    const char* seederLimit;       // its --upload-limit: time for the hostile peers to act
    Banned banned;
};

const std::vector<const char*> kTenAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                                "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9",
                                                "127.0.0.10", "127.0.0.11"};

const BlameCase kCases[] = {
    {"UnaskedRandomLastBlocks", "push-last", {"127.0.0.2"}, false, true, "2M", Banned::kAll},
    // Its choke withdraws its requests and it is asked little until it delivers: with the
    // seeder at 2 MB/s the download could end before it was ever asked a block 0 (3 runs
    // in 40 at four at once), and a peer that sent nothing bad is not banned.
    {"FlippedBlockZeroThenChokeAndUnchoke", "flip0-choke", {"127.0.0.2"}, false, true, "1M", Banned::kAll},
    {"FlippedBlockZeroOfEveryPiece", "flip0", {"127.0.0.2"}, false, true, "2M", Banned::kAll},
    {"FlippedBlockZeroFromTenAddressesInTurn", "flip0", kTenAddresses, false, true, "1M", Banned::kFirst},
    {"OnePiecePoisonedAndPushedUnasked", "3", {"127.0.0.2"}, false, true, "1M", Banned::kAll},
    {"OnlySourceIsHostile", "flip0", {"127.0.0.2"}, false, false, "", Banned::kAll},
    // Peers that leave as soon as they are asked (a piece is bound to them, more requests
    // may be on their way) and come back: a peer leaving is normal, never the end.
    {"TenPeersClosingWhenAskedAtOnce", "close-asked", kTenAddresses, true, true, "2M", Banned::kNone},
    // Ten peers that answer block 0 wrongly and choke and unchoke after each batch, all at
    // once: the honest seeder (a suspect after the first shared failure) still carries
    // the download.
    {"TenChokeCyclersAtOnce", "flip0-choke", kTenAddresses, true, true, "2M", Banned::kAny},
};

class PeerwireBlame : public ::testing::TestWithParam<BlameCase> {};

std::set<std::string> BannedIn(const std::string& out) {
    std::set<std::string> banned;
    std::istringstream lines(out);
    const std::string mark = "banned for bad data: ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(mark, 0) == 0) banned.insert(line.substr(mark.size()));
    }
    return banned;
}

TEST_P(PeerwireBlame, GetEndsExactWithOnlyTheHostileBanned) {
    const BlameCase& c = GetParam();
    if (!qvtest::haveProgram("mktorrent")) GTEST_SKIP() << "mktorrent missing";
    qvtest::TempDir dir;
    const std::string data = qvtest::randomBytes(4 << 20, 97);
    const std::string torrent = qvtest::MakeTorrent(dir.path() / "seed", "pack", {{"big.bin", data}}, 18);
    ASSERT_FALSE(torrent.empty());
    const std::string qvp2p = qvtest::binPath("qvp2p").string();
    const uint16_t seedPort = qvtest::freeLoopbackPort();
    const uint16_t ourPort = qvtest::freeLoopbackPort();
    std::string binds;
    for (const char* address : c.from) binds += (binds.empty() ? "" : ",") + std::string(address);
    Child hostile({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/support/hostile_peer.py", torrent,
                   (dir.path() / "seed" / "pack" / "big.bin").string(), "127.0.0.1:" + std::to_string(ourPort), binds,
                   c.how, c.atOnce ? "at-once" : "in-turn"});
    const fs::path ours = dir.path() / "ours";
    const auto started = std::chrono::steady_clock::now();
    if (!c.seeder) {
        // Its one named peer is never there.
        auto got = qvtest::runCommand({qvp2p, "get", torrent, ours.string(), "--peer",
                                       "127.0.0.1:" + std::to_string(seedPort), "--port", std::to_string(ourPort)});
        std::cout << "[ " << c.name << " ] "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
        EXPECT_EQ(got.exitCode, 1) << got.out << got.err;
        EXPECT_NE(got.err.find("download failed: code 18"), std::string::npos) << got.err;
        EXPECT_NE(got.err.find("no source left, 1 peer(s) banned for bad data"), std::string::npos) << got.err;
        EXPECT_EQ(hostile.ReadLine(), "connected 127.0.0.2");
        EXPECT_EQ(hostile.ReadLine(), "bad block sent");
        EXPECT_EQ(hostile.ReadLine(), "closed 127.0.0.2");
        return;
    }
    // The seeder listens before the get starts (a refused first try waits 10 s for the
    // next); the hostile peer connects as soon as the get listens.
    Child seeder({qvp2p, "seed", torrent, (dir.path() / "seed").string(), "--port", std::to_string(seedPort),
                  "--upload-limit", c.seederLimit});
    ASSERT_EQ(seeder.ReadLine(), "seeding on port " + std::to_string(seedPort));
    Child get({qvp2p, "get", torrent, ours.string(), "--peer", "127.0.0.1:" + std::to_string(seedPort), "--port",
               std::to_string(ourPort)});
    ASSERT_EQ(hostile.ReadLine(), "connected " + std::string(c.from[0]));
    std::string out;
    for (std::string line = get.ReadLine(); !line.empty(); line = get.ReadLine()) out += line + "\n";
    std::cout << "[ " << c.name << " ] "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
    ASSERT_NE(out.find("done: "), std::string::npos) << out;
    EXPECT_EQ(qvtest::readFile(ours / "pack" / "big.bin"), data);
    const std::set<std::string> banned = BannedIn(out);
    const std::set<std::string> hostiles(c.from.begin(), c.from.end());
    EXPECT_EQ(banned.count("127.0.0.1"), 0u) << out;
    for (const std::string& address : banned) EXPECT_EQ(hostiles.count(address), 1u) << address << "\n" << out;
    switch (c.banned) {
    case Banned::kAll:
        EXPECT_EQ(banned, hostiles) << out;
        break;
    case Banned::kFirst:
        EXPECT_EQ(banned.count(c.from[0]), 1u) << out;
        break;
    case Banned::kNone:
        EXPECT_TRUE(banned.empty()) << out;
        break;
    case Banned::kAny:
        break;
    }
    std::cout << "[ " << c.name << " ] banned " << banned.size() << " of " << hostiles.size() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Hostile, PeerwireBlame, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BlameCase>& info) { return std::string(info.param.name); });

}  // namespace
