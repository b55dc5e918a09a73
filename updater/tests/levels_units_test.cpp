// The pieces of the level and seed phases that need no server: which torrent entry carries
// a manifest path, and how many seed records a server's threshold can give.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "updater/level_phases.h"
#include "updater/level_select.h"

namespace {

TEST(LevelsSelect, TorrentEntryOfAManifestPath) {
    struct Case {
        const char* entry;
        const char* path;
        bool match;
    };
    const std::array<Case, 12> cases{{
        {"Patch/2/data/f10.dat.dlt.zip", "data/f10.dat", true},
        {"Patch/Zip/data/f10.dat.zip", "data/f10.dat", true},
        {"Patch/Zip/big/world.pak.z03", "big/world.pak", true},
        {"Patch/2/big/world.pak.dlt.z01", "big/world.pak", true},
        {"Patch/2/data/f100.dat.dlt.zip", "data/f10.dat", false},  // another file's name
        {"Patch/Zip/data/f10.dat", "data/f10.dat", false},         // no packed suffix
        {"Patch/Zip/data/f10.dat.zipx", "data/f10.dat", false},
        {"Patch/Zip/data/f10.dat.z1", "data/f10.dat", false},
        {"Patch/Zip/other/data/f10.dat.zip", "data/f10.dat", false},  // deeper folder
        {"Patch/data/f10.dat.zip", "data/f10.dat", false},            // one folder only
        {"f10.dat.zip", "f10.dat", false},                            // no folder at all
        {"Patch/Zip/Data/F10.dat.zip", "data/f10.dat", false},        // code units compared
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(qv::IsTorrentEntryOf(c.entry, c.path), c.match) << c.entry << " / " << c.path;
    }
}

TEST(LevelsSeed, RecordsStopAtTheVersionsThatExist) {
    struct Case {
        int server;
        int threshold;
        int records;
    };
    const std::array<Case, 7> cases{{
        {5, 2, 2},
        {5, 4, 4},
        {5, 5, 4},  // version 1 has no patch into it
        {5, 2000000000, 4},
        {1, 3, 0},
        {0, 3, 0},
        {5, -1, 0},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(qv::ExtraPhaseRun::SeedRecordCount(c.server, c.threshold), c.records)
            << "server " << c.server << " threshold " << c.threshold;
    }
}

}  // namespace
