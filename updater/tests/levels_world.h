// The world of the download, seed and level tests: a sample game with levels and
// language folders published with qvpublish, served by nginx as repository and web seed,
// the versions answered by the fake update server, and a handle of the updater library.
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/update_server_framing.h"
#include "p2p/lzma_file.h"
#include "p2p/sha1.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/sample_game.h"
#include "tests/support/test_support.h"
#include "updater/qvupdater_api.h"
#include "updater/tests/library_e2e.h"

namespace levelstest {

namespace an = UpdateServerToZelmarLauncher;
namespace fs = std::filesystem;

constexpr const char* kGame = "SampleGame";

using updatertest::Hex;

struct Setup {
    int32_t levelCount = 0;
    bool languages = false;           // ExtraFiles: lang/de, lang/fr and Aa*.bin
    uint32_t releaseVersion = 3;      // the version the server answers first
    uint32_t downloadIndex = 0;
    uint32_t files = 24;
};

// The files of release v besides the sample's: language files (some changed in every
// release, one new in release 3) and three files that open the patch torrents.
inline std::map<std::string, std::string> ExtraFiles(uint32_t v) {
    std::map<std::string, std::string> out;
    // First in a patch torrent's order (upper case sorts first): two small files, then one
    // of several pieces.
    out["Aa1.bin"] = qvtest::randomBytes(1000, v * 11 + 1);
    out["Aa2.bin"] = qvtest::randomBytes(1200, v * 11 + 2);
    out["Aa3.bin"] = qvtest::randomBytes(120000, v * 11 + 3);
    for (const char* code : {"de", "fr"}) {
        const std::string base = std::string("lang/") + code + "/";
        out[base + "menu.txt"] = std::string(3000, code[0]) + " menu";
        // Several pieces each, so a piece shared with a neighbour never brings a whole file.
        out[base + "speech.txt"] = qvtest::randomBytes(100000 + v * 100, v * 7 + code[0]);
        if (v >= 3) out[base + "new3.txt"] = qvtest::randomBytes(120000, 99 + code[0]);
    }
    return out;
}

struct World {
    Setup setup;
    qvtest::TempDir dir;
    qvtest::NginxFixture nginx;
    qvtest::SampleGameOptions options;
    qvtest::FakeUpdateServer server;
    fs::path releases = nginx.root() / "releases";
    fs::path gameRepository = nginx.root() / "repository" / kGame;
    fs::path serverValues = gameRepository / "server-values.ini";
    fs::path install = dir.path() / "game";
    std::string repository = nginx.url("repository");
    std::string trackerAddress;  // the update answer's tracker; set before answer()

    explicit World(Setup s) : setup(s) {
        options.gameId = kGame;
        options.releases = 3;
        options.files = s.files;
        options.levelCount = s.levelCount;
        EXPECT_TRUE(qvtest::WriteSampleGame(options, nginx.root()));
        if (s.languages) {
            for (uint32_t v = 1; v <= 3; ++v) {
                for (const auto& [path, content] : ExtraFiles(v)) {
                    qvtest::writeFile(releases / std::to_string(v) / path, content);
                }
            }
        }
        std::vector<std::string> argv = {qvtest::binPath("qvpublish").string(), "--game", kGame,
                                         "--releases", releases.string(), "--output",
                                         (nginx.root() / "repository").string(), "--piece-length",
                                         "32768", "--repository-address", repository,
                                         "--release-version", std::to_string(s.releaseVersion),
                                         "--download-index", std::to_string(s.downloadIndex)};
        const auto run = qvtest::runCommand(argv);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        fs::create_directories(install);
        answer(s.releaseVersion, s.downloadIndex);
    }

    std::string Value(const char* section, const char* name) const {
        return qvtest::ServerValue(serverValues, section, name);
    }

    // The server answers version v (the release or the forward version of the repository).
    void answer(uint32_t v, uint32_t downloadIndex, int threshold = -1, bool peers = false) {
        an::GameInfo_UpdateAck info;
        info.set_mrepositoryserveraddress(repository);
        info.set_mtrackeraddress(trackerAddress);
        server.setAnswer(qv::kGameInfoUpdateType, info);
        const bool release = v == setup.releaseVersion;
        const char* section = release ? "release" : "forward";
        an::VersionInfo_ReleaseAck ack;
        ack.set_mp2penableflag(peers ? 1 : 0);
        ack.set_mp2ppeercount(0);
        ack.set_mglobalversion(v);
        ack.set_mdownloadfileindex(downloadIndex);
        ack.set_mtotaldownloadfilecount(0);
        ack.set_mmultiversionupdatemode(
            std::stoul(Value(section, release ? "mMultiVersionUpdateMode" : "mForwardMultiVersionUpdateMode")));
        const uint32_t t = threshold >= 0 ? static_cast<uint32_t>(threshold)
                                          : static_cast<uint32_t>(std::stoul(Value(
                                                section, release ? "mSequentialUpdateThreshold"
                                                                 : "mForwardSequentialUpdateThreshold")));
        ack.set_msequentialupdatethreshold(t);
        ack.set_mdirectupdatethreshold(t);
        ack.set_mfileinfohashvalue(Value(section, release ? "mFileInfoHashValue" : "mForwardFileInfoHashValue"));
        server.setAnswer(qv::kVersionInfoReleaseType, ack);
    }

    std::map<std::string, std::string> ReleaseFiles(uint32_t v) const {
        std::map<std::string, std::string> out;
        for (const auto& [path, file] : qvtest::SampleGameRelease(options, v)) {
            if (!file.content.empty()) out[path] = file.content;
        }
        if (setup.languages) {
            for (const auto& [path, content] : ExtraFiles(v)) out[path] = content;
        }
        return out;
    }

    std::map<std::string, std::string> Release(uint32_t v) const {
        std::map<std::string, std::string> out;
        for (const auto& [path, content] : ReleaseFiles(v)) out[path] = Hex(content);
        return out;
    }

    void InstallRelease(uint32_t v) {
        for (const auto& [path, content] : ReleaseFiles(v)) qvtest::writeFile(install / path, content);
        const fs::path packed = gameRepository / std::to_string(v) / "Patch" /
                                ("FileInfoMap_" + std::string(kGame) + "_" + std::to_string(v) + ".dat.zip");
        const std::string manifest = (install / ("FileInfoMap_" + std::string(kGame) + ".dat")).string();
        ASSERT_EQ(qv::DecompressLzmaFile(packed.c_str(), manifest.c_str()), 0);
        qvtest::writeFile(VersionPath(), "[VersionInfo]\nGlobalVersion=" + std::to_string(v) + "\n");
    }

    fs::path VersionPath() const { return install / ("VersionInfo_" + std::string(kGame) + ".ini"); }

    std::map<std::string, std::string> Tree() const { return updatertest::InstalledTree(install); }

    // The files of the patch torrent from..to in its order (bytes of the paths): every
    // delta, then the whole files new in `to`.
    std::vector<std::string> TorrentOrder(uint32_t from, uint32_t to) const {
        std::vector<std::string> order;
        const fs::path repo = gameRepository / std::to_string(to) / "Patch";
        for (const auto& e : fs::recursive_directory_iterator(repo / std::to_string(from))) {
            if (e.is_regular_file() && e.path().string().find(".dlt.") != std::string::npos) {
                order.push_back(fs::relative(e.path(), repo).generic_string());
            }
        }
        const auto before = ReleaseFiles(from);
        for (const auto& [path, content] : ReleaseFiles(to)) {
            if (before.count(path) == 0) order.push_back("Zip/" + path + ".zip");
        }
        std::sort(order.begin(), order.end());
        return order;
    }

    // A file of the patch into `to` of more than three pieces: a pre-download selection
    // that ends right before one shows when it was one file too long.
    bool BigPatchFile(uint32_t to, const std::string& path) const {
        return fs::file_size(gameRepository / std::to_string(to) / "Patch" / path) > 3 * 32768;
    }

    // The patch torrent 2 to 3 in its order, and how many of its files come before the first
    // big one: two, so a pre-download selection one file too long would fetch all of a big
    // file. Call under ASSERT_NO_FATAL_FAILURE.
    struct NextPatch {
        std::vector<std::string> order;
        size_t index = 0;
    };
    void NextPatchOrder(NextPatch& next) const {
        next.order = TorrentOrder(2, 3);
        next.index = 0;
        while (next.index < next.order.size() && !BigPatchFile(3, next.order[next.index])) ++next.index;
        ASSERT_EQ(next.index, 2u) << next.order[0] << " " << next.order[1];
    }

    // The files of which the work area of `version` holds a complete copy, as paths under
    // "<version>/Patch/".
    std::set<std::string> CompleteInWorkArea(uint32_t version) const {
        const fs::path area = install / "$Patch$" / std::to_string(version) / "Patch";
        const fs::path repo = gameRepository / std::to_string(version) / "Patch";
        std::set<std::string> complete;
        if (!fs::exists(area)) return complete;
        for (auto& e : fs::recursive_directory_iterator(area)) {
            if (!e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), area).generic_string();
            if (fs::exists(repo / rel) && qvtest::readFile(e.path()) == qvtest::readFile(repo / rel)) {
                complete.insert(rel);
            }
        }
        return complete;
    }

    // Files of the repository's version folder that nginx served from entry `from` on,
    // as paths under "<version>/Patch/", torrents and manifests left out.
    std::set<std::string> Fetched(uint32_t version, size_t from = 0) const {
        std::set<std::string> out;
        const std::string prefix = "/repository/" + std::string(kGame) + "/" + std::to_string(version) + "/Patch/";
        const auto log = nginx.accessLog();
        for (size_t i = from; i < log.size(); ++i) {
            const std::string& uri = log[i].uri;
            if (uri.rfind(prefix, 0) != 0 || uri.find(".torrent") != std::string::npos ||
                uri.find("FileInfoMap_") != std::string::npos) {
                continue;
            }
            out.insert(uri.substr(prefix.size()));
        }
        return out;
    }

    // Of those, the files whose every byte nginx sent (a piece shared with a neighbouring
    // file brings only part of a file).
    std::set<std::string> FetchedWhole(uint32_t version, size_t from = 0) const {
        std::map<std::string, int64_t> sent;
        const std::string prefix = "/repository/" + std::string(kGame) + "/" + std::to_string(version) + "/Patch/";
        const auto log = nginx.accessLog();
        for (size_t i = from; i < log.size(); ++i) {
            if (log[i].uri.rfind(prefix, 0) == 0) sent[log[i].uri.substr(prefix.size())] += log[i].bytesSent;
        }
        std::set<std::string> out;
        for (const auto& [path, bytes] : sent) {
            const fs::path file = gameRepository / std::to_string(version) / "Patch" / path;
            if (fs::exists(file) && bytes >= static_cast<int64_t>(fs::file_size(file))) out.insert(path);
        }
        return out;
    }
};

// A start that fails is the result itself: no phase runs to wait for.
struct Handle : updatertest::LibraryHandle {
    explicit Handle(World& w, uint32_t levels = 0, uint16_t listenPort = 0)
        : LibraryHandle(kGame, w.install, w.server.endpoint(), levels, listenPort) {}
    int run(int (*start)(void*)) {
        const int s = start(h);
        return s != kQVUpdaterOk ? s : wait();
    }
    int check() { return run(QVUpdaterStartCheck); }
    int patch() {
        const int c = check();
        return c != kQVUpdaterOk ? c : run([](void* x) { return QVUpdaterStartPatch(x, 0); });
    }
    int verify() {
        const int c = check();
        return c != kQVUpdaterOk ? c : run([](void* x) { return QVUpdaterStartVerify(x, 0, 0); });
    }
    int download() {
        const int c = check();
        return c != kQVUpdaterOk ? c : run(QVUpdaterStartDownload);
    }
    int level(int (*getter)(void*, int*)) {
        int value = -1;
        EXPECT_EQ(getter(h, &value), kQVUpdaterOk);
        return value;
    }
};

// The first `index` files of the patch torrent's order are complete in the work area;
// no big file after them is (the selection was not one file too long).
inline void ExpectFirstFilesComplete(const World& w, uint32_t version,
                                     const std::vector<std::string>& order, size_t index,
                                     const std::set<std::string>& complete) {
    for (size_t i = 0; i < order.size(); ++i) {
        if (i < index) {
            EXPECT_EQ(complete.count(order[i]), 1u) << order[i] << " is among the first " << index;
        } else if (w.BigPatchFile(version, order[i])) {
            EXPECT_EQ(complete.count(order[i]), 0u) << order[i] << " is not among the first " << index;
        }
    }
}

// Releases `version` and patches to it on a new handle: rest receives what nginx served
// for it, none of which the pre-download had completed.
inline void PatchFetchesOnlyTheRest(World& w, uint32_t version, const std::set<std::string>& complete,
                                    std::set<std::string>& rest) {
    const size_t before = w.nginx.accessLog().size();
    w.answer(version, 0);
    Handle later(w);
    ASSERT_EQ(later.patch(), kQVUpdaterOk) << later.log;
    EXPECT_EQ(w.Tree(), w.Release(version));
    rest = w.Fetched(version, before);
    EXPECT_FALSE(rest.empty());
    for (const std::string& path : rest) {
        EXPECT_EQ(complete.count(path), 0u) << path << " was fetched twice";
    }
}

inline std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace levelstest
