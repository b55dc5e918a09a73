// The pre-download, seed and content-level phases end to end: a sample game with levels and
// language folders published with qvpublish, served by nginx as repository and web seed,
// the versions answered by the fake update server, and the updater library driven through
// its exports. What was fetched is read from nginx's access log.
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

namespace {

namespace an = UpdateServerToZelmarLauncher;
namespace fs = std::filesystem;

constexpr const char* kGame = "SampleGame";

std::string Hex(std::string_view data) { return qv::Sha1Hex(qv::Sha1Of(data)); }

struct Setup {
    int32_t levelCount = 0;
    bool languages = false;           // files under lang/de and lang/fr
    uint32_t releaseVersion = 3;      // the version the server answers first
    uint32_t downloadIndex = 0;
    uint32_t files = 24;
};

// The language files of release v: some changed in every release, one new in release 3.
std::map<std::string, std::string> LanguageFiles(uint32_t v) {
    std::map<std::string, std::string> out;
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

    explicit World(Setup s) : setup(s) {
        options.gameId = kGame;
        options.releases = 3;
        options.files = s.files;
        options.levelCount = s.levelCount;
        EXPECT_TRUE(qvtest::WriteSampleGame(options, nginx.root()));
        if (s.languages) {
            for (uint32_t v = 1; v <= 3; ++v) {
                for (const auto& [path, content] : LanguageFiles(v)) {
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
    void answer(uint32_t v, uint32_t downloadIndex, int threshold = -1) {
        an::GameInfo_UpdateAck info;
        info.set_mrepositoryserveraddress(repository);
        info.set_mtrackeraddress("");
        server.setAnswer(qv::kGameInfoUpdateType, info);
        const bool release = v == setup.releaseVersion;
        const char* section = release ? "release" : "forward";
        an::VersionInfo_ReleaseAck ack;
        ack.set_mp2penableflag(0);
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
            for (const auto& [path, content] : LanguageFiles(v)) out[path] = content;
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

    std::map<std::string, std::string> Tree() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(install); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), install).generic_string();
            if (rel.rfind("$Patch$", 0) == 0 || rel.rfind("FileInfoMap_", 0) == 0 ||
                rel.rfind("VersionInfo_", 0) == 0) {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file()) out[rel] = Hex(qvtest::readFile(it->path()));
        }
        return out;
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

struct Handle {
    void* h = nullptr;
    std::string log;
    Handle(World& w, uint32_t levels = 0) {
        const std::string dir = w.install.string();
        const std::string endpoint = w.server.endpoint();
        QVUpdaterCreateInfo info{kGame, dir.c_str(), endpoint.c_str(), 0, 0, levels != 0 ? 1 : 0, levels};
        EXPECT_EQ(QVUpdaterCreate(&info, &h), 0);
    }
    ~Handle() { QVUpdaterDestroy(h); }
    int wait() {
        int result = -1;
        EXPECT_TRUE(qvtest::waitFor([&] { return QVUpdaterIsCompleted(h, &result) == 0; },
                                    std::chrono::seconds(60)));
        log = QVUpdaterGetErrorLog(h);
        return result;
    }
    int run(int (*start)(void*)) {
        const int s = start(h);
        return s != 0 ? s : wait();
    }
    int check() { return run(QVUpdaterStartCheck); }
    int patch() {
        const int c = check();
        return c != 0 ? c : run([](void* x) { return QVUpdaterStartPatch(x, 0); });
    }
    int verify() {
        const int c = check();
        return c != 0 ? c : run([](void* x) { return QVUpdaterStartVerify(x, 0, 0); });
    }
    int download() {
        const int c = check();
        return c != 0 ? c : run(QVUpdaterStartDownload);
    }
    int level(int (*getter)(void*, int*)) {
        int value = -1;
        EXPECT_EQ(getter(h, &value), 0);
        return value;
    }
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The pre-download fetches the first files of the next patch; the patch, once released,
// finds them complete and fetches only the rest.
TEST(DownloadPhase, FirstFilesAheadThenPatchFetchesTheRest) {
    World w({.languages = true, .releaseVersion = 2, .downloadIndex = 2});
    w.InstallRelease(2);
    // The patch torrent 2 -> 3 in its order (bytes of the paths): every delta, then the
    // whole files new in 3.
    std::vector<std::string> order;
    const fs::path repo = w.gameRepository / "3" / "Patch";
    const auto two = w.ReleaseFiles(2);
    for (const auto& e : fs::recursive_directory_iterator(repo / "2")) {
        if (e.is_regular_file() && e.path().string().find(".dlt.") != std::string::npos) {
            order.push_back(fs::relative(e.path(), repo).generic_string());
        }
    }
    for (const auto& [path, content] : w.ReleaseFiles(3)) {
        if (two.count(path) == 0) order.push_back("Zip/" + path + ".zip");
    }
    std::sort(order.begin(), order.end());
    ASSERT_GT(order.size(), 4u);

    Handle run(w);
    ASSERT_EQ(run.download(), 0) << run.log;
    int local = -1, server = -1;
    ASSERT_EQ(QVUpdaterGetDownloadIndex(run.h, &local, &server), 0);
    EXPECT_EQ(local, 2);
    EXPECT_NE(qvtest::readFile(w.VersionPath()).find("DownloadIndex=2"), std::string::npos)
        << qvtest::readFile(w.VersionPath());
    EXPECT_EQ(w.Tree(), w.Release(2)) << "the game itself is untouched";

    // Complete copies of repository files in the work area of version 3.
    const fs::path area = w.install / "$Patch$" / "3" / "Patch";
    std::set<std::string> complete;
    ASSERT_TRUE(fs::exists(area));
    for (auto& e : fs::recursive_directory_iterator(area)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), area).generic_string();
        if (fs::exists(repo / rel) && qvtest::readFile(e.path()) == qvtest::readFile(repo / rel)) {
            complete.insert(rel);
        }
    }
    EXPECT_EQ(complete.count(order[0]), 1u) << order[0];
    EXPECT_EQ(complete.count(order[1]), 1u) << order[1];
    EXPECT_LT(complete.size(), order.size()) << "only the pieces of the first files were fetched";

    const size_t before = w.nginx.accessLog().size();
    w.answer(3, 0);
    Handle later(w);
    ASSERT_EQ(later.patch(), 0) << later.log;
    EXPECT_EQ(w.Tree(), w.Release(3));
    const std::set<std::string> rest = w.Fetched(3, before);
    EXPECT_FALSE(rest.empty());
    for (const std::string& path : {order[0], order[1]}) {
        EXPECT_EQ(rest.count(path), 0u) << path << " was fetched twice";
    }
    for (const std::string& path : rest) {
        EXPECT_EQ(complete.count(path), 0u) << path << " was fetched twice";
    }
}

// A download index of 0 still fetches the torrent and records the index as 0.
TEST(DownloadPhase, IndexZeroFetchesNoFile) {
    World w({.releaseVersion = 2, .downloadIndex = 0});
    w.InstallRelease(2);
    Handle run(w);
    ASSERT_EQ(run.download(), 0) << run.log;
    EXPECT_TRUE(w.Fetched(3).empty());
    EXPECT_NE(qvtest::readFile(w.VersionPath()).find("DownloadIndex=0"), std::string::npos);
}

// Levels 2 and 3 are fetched one at a time after the base install, then installed together.
TEST(LevelPhases, DownloadDownloadInstall) {
    World w({.levelCount = 3, .files = 40});
    Handle run(w, 3);
    ASSERT_EQ(run.patch(), 0) << run.log;
    EXPECT_EQ(run.level(QVUpdaterGetLocalLevel), 1);
    const auto release = qvtest::SampleGameRelease(w.options, 3);
    size_t held = 0;
    for (const auto& [path, file] : release) {
        if (file.level >= 2 && !file.content.empty()) {
            ++held;
            EXPECT_FALSE(fs::exists(w.install / path)) << path << " of level " << file.level;
        }
    }
    ASSERT_GT(held, 1u);
    EXPECT_EQ(run.run(QVUpdaterInstallNextLevel), 7) << "nothing fetched to install";

    for (int expected : {2, 3}) {
        ASSERT_EQ(run.run(QVUpdaterDownloadNextLevel), 0) << run.log;
        EXPECT_EQ(run.level(QVUpdaterGetDownloadLevel), expected);
        EXPECT_EQ(run.level(QVUpdaterGetLocalLevel), 1);
        // Every file up to this level has come (a small file of the next level may have
        // come along in a piece it shares with one of these).
        const std::set<std::string> fetched = w.Fetched(3);
        for (const auto& [path, file] : release) {
            if (file.content.empty() || file.level < 2 || file.level > expected) continue;
            EXPECT_EQ(fetched.count("Zip/" + path + ".zip"), 1u) << path << " level " << file.level;
            EXPECT_FALSE(fs::exists(w.install / path)) << path << " is not installed yet";
        }
    }
    ASSERT_EQ(run.run(QVUpdaterInstallNextLevel), 0) << run.log;
    EXPECT_EQ(run.level(QVUpdaterGetLocalLevel), 3);
    EXPECT_EQ(w.Tree(), w.Release(3));
    EXPECT_FALSE(fs::exists(w.install / "$Patch$"));
    const std::string state = qvtest::readFile(w.VersionPath());
    EXPECT_NE(state.find("LocalLevel=3"), std::string::npos) << state;
    EXPECT_EQ(run.run(QVUpdaterDownloadNextLevel), 7) << "every level is installed";
}

// A level file whose fetched copy never matches its digest: the first pass fetches it
// again, the second fails, and the levels stay as they were.
TEST(LevelPhases, SecondPassFailureKeepsTheLevels) {
    World w({.levelCount = 2, .files = 40});
    Handle run(w, 2);
    ASSERT_EQ(run.patch(), 0) << run.log;
    ASSERT_EQ(run.run(QVUpdaterDownloadNextLevel), 0) << run.log;
    ASSERT_EQ(run.level(QVUpdaterGetDownloadLevel), 2);

    // Another digest for one level file in the local manifest (UTF-16LE text).
    std::string victimDigest;
    for (const auto& [path, file] : qvtest::SampleGameRelease(w.options, 3)) {
        if (file.level == 2 && !file.content.empty()) {
            victimDigest = Hex(file.content);
            break;
        }
    }
    ASSERT_FALSE(victimDigest.empty());
    const auto wide = [](const std::string& s) {
        std::string out;
        for (char c : s) out += {c, '\0'};
        return out;
    };
    std::string upper = victimDigest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const fs::path manifest = w.install / ("FileInfoMap_" + std::string(kGame) + ".dat");
    std::string bytes = qvtest::readFile(manifest);
    const size_t at = bytes.find(wide(upper));
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, upper.size() * 2, wide(std::string(40, 'A')));
    fs::permissions(manifest, fs::perms::owner_write, fs::perm_options::add);
    qvtest::writeFile(manifest, bytes);
    const std::string stateBefore = qvtest::readFile(w.VersionPath());

    const int result = run.run(QVUpdaterInstallNextLevel);
    EXPECT_NE(result, 0) << run.log;
    EXPECT_NE(run.log.find("INL"), std::string::npos) << run.log;
    EXPECT_EQ(run.level(QVUpdaterGetLocalLevel), 1);
    EXPECT_EQ(run.level(QVUpdaterGetDownloadLevel), 2);
    EXPECT_EQ(qvtest::readFile(w.VersionPath()), stateBefore);
}

// A deselected language is left out of the pre-download, the patch and the level steps;
// selected again, the next verification fetches its files.
TEST(LevelPhases, DeselectedLanguageIsNotFetchedUntilSelected) {
    World w({.levelCount = 0, .languages = true, .releaseVersion = 2, .downloadIndex = 1000});
    w.InstallRelease(2);
    fs::remove_all(w.install / "lang" / "de");
    const auto isLanguage = [](const std::string& path, const char* code) {
        return Lower(path).find(std::string("lang/") + code + "/") != std::string::npos;
    };
    Handle run(w);
    ASSERT_EQ(QVUpdaterSetL10NPathTable(run.h, "de", "LANG/DE"), 0);
    ASSERT_EQ(QVUpdaterSetL10NPathTable(run.h, "fr", "lang/fr"), 0);
    ASSERT_EQ(QVUpdaterDeselectLangCode(run.h, "de"), 0);
    ASSERT_EQ(run.download(), 0) << run.log;
    const std::set<std::string> early = w.FetchedWhole(3);
    bool anyFrench = false;
    for (const std::string& path : early) {
        EXPECT_FALSE(isLanguage(path, "de")) << path;
        anyFrench = anyFrench || isLanguage(path, "fr");
    }
    EXPECT_TRUE(anyFrench) << "the other language is pre-downloaded";

    w.answer(3, 0);
    ASSERT_EQ(run.patch(), 0) << run.log;
    for (const std::string& path : w.FetchedWhole(3)) EXPECT_FALSE(isLanguage(path, "de")) << path;
    auto expected = w.Release(3);
    for (auto it = expected.begin(); it != expected.end();) {
        it = isLanguage(it->first, "de") ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(w.Tree(), expected);

    ASSERT_EQ(QVUpdaterSelectLangCode(run.h, "de"), 0);
    ASSERT_EQ(run.verify(), 0) << run.log;
    EXPECT_EQ(w.Tree(), w.Release(3));
}

}  // namespace
