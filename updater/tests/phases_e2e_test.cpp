// The patch and verify phases end to end: a sample game published with qvpublish, served
// by nginx as repository and web seed, the release answered by the fake update server,
// and the updater library driven through its exports (and through qvupdate as a child
// process for the kill test). Every result is compared with the release's own files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/update_server_framing.h"
#include "p2p/lzma_file.h"
#include "p2p/sha1.h"
#include "platform/files.h"
#include "updater/file_info.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/http_child_process.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/sample_game.h"
#include "tests/support/test_support.h"
#include "updater/folder_lock.h"
#include "updater/qvupdater_api.h"
#include "updater/result_text.h"
#include "updater/tests/library_e2e.h"

namespace {

namespace an = UpdateServerToZelmarLauncher;
namespace fs = std::filesystem;
using qvtest::FakeUpdateServer;

constexpr const char* kGame = "SampleGame";

using updatertest::Hex;

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ASCII text as the manifest's UTF-16 code units (little-endian).
std::string Utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// One published game with its servers and an install folder.
struct World {
    qvtest::TempDir dir;
    qvtest::NginxFixture nginx;
    qvtest::SampleGameOptions options;
    qvtest::PublishedSampleGame published;
    FakeUpdateServer server;
    fs::path install = dir.path() / "game";
    std::string repository;

    explicit World(std::vector<std::string> publishArgs = {}, uint32_t files = 40,
                   qvtest::NginxOptions nginxOptions = {})
        : nginx(std::move(nginxOptions)) {
        options.gameId = kGame;
        options.releases = 3;
        options.files = files;
        repository = nginx.url("repository");
        options.publishArgs = {"--repository-address", repository};
        for (auto& a : publishArgs) options.publishArgs.push_back(a);
        published = qvtest::PublishSampleGame(options, nginx.root());
        EXPECT_TRUE(published.ok()) << published.run.out << published.run.err;
        fs::create_directories(install);
        answer(Value("release", "mFileInfoHashValue"));
    }

    std::string Value(const char* section, const char* name) const {
        return qvtest::ServerValue(published.serverValues, section, name);
    }

    void answer(const std::string& hash, const std::string& repositoryAddress = "") {
        an::GameInfo_UpdateAck info;
        info.set_mrepositoryserveraddress(repositoryAddress.empty() ? repository : repositoryAddress);
        info.set_mtrackeraddress("");
        server.setAnswer(qv::kGameInfoUpdateType, info);
        an::VersionInfo_ReleaseAck release;
        release.set_mp2penableflag(0);
        release.set_mp2ppeercount(0);
        release.set_mglobalversion(std::stoul(Value("release", "mGlobalVersion")));
        release.set_mdownloadfileindex(0);
        release.set_mtotaldownloadfilecount(0);
        release.set_mmultiversionupdatemode(std::stoul(Value("release", "mMultiVersionUpdateMode")));
        release.set_msequentialupdatethreshold(std::stoul(Value("release", "mSequentialUpdateThreshold")));
        release.set_mdirectupdatethreshold(std::stoul(Value("release", "mDirectUpdateThreshold")));
        release.set_mfileinfohashvalue(hash);
        server.setAnswer(qv::kVersionInfoReleaseType, release);
    }

    fs::path Manifest(uint32_t version) const {
        return published.gameRepository / std::to_string(version) / "Patch" /
               ("FileInfoMap_" + std::string(kGame) + "_" + std::to_string(version) + ".dat.zip");
    }

    // Puts release v in place as an earlier run would have left it.
    void InstallRelease(uint32_t version) {
        for (const auto& [path, file] : qvtest::SampleGameRelease(options, version)) {
            if (file.content.empty()) continue;
            qvtest::writeFile(install / path, file.content);
        }
        const std::string manifest = (install / ("FileInfoMap_" + std::string(kGame) + ".dat")).string();
        ASSERT_EQ(qv::DecompressLzmaFile(Manifest(version).c_str(), manifest.c_str()), 0);
        qvtest::writeFile(install / ("VersionInfo_" + std::string(kGame) + ".ini"),
                          "[VersionInfo]\nGlobalVersion=" + std::to_string(version) + "\n");
    }

    // The game's files under the install folder (state files and the work area left out).
    std::map<std::string, std::string> Tree() const { return updatertest::InstalledTree(install); }

    std::map<std::string, std::string> Release(uint32_t version) const {
        std::map<std::string, std::string> out;
        for (const auto& [path, file] : qvtest::SampleGameRelease(options, version)) {
            if (!file.content.empty()) out[path] = Hex(file.content);
        }
        return out;
    }

    std::string VersionFile() const {
        return qvtest::readFile(install / ("VersionInfo_" + std::string(kGame) + ".ini"));
    }

    size_t Requests(const std::string& part) const {
        size_t n = 0;
        for (const auto& e : nginx.accessLog()) n += e.uri.find(part) != std::string::npos;
        return n;
    }
};

// One handle: check, then the phase.
struct Session : updatertest::LibraryHandle {
    explicit Session(World& w) : LibraryHandle(kGame, w.install, w.server.endpoint()) {}
    // Waits for the phase while reading the status, file list and peer list as the launcher
    // does, so a torrent freed under a reader would show. Returns the most files listed.
    int waitPolling(int& result) {
        int most = 0;
        for (;;) {
            QVUpdaterStatus status{};
            EXPECT_EQ(QVUpdaterGetStatus(h, &status), kQVUpdaterOk);
            QVUpdaterFileList files{};
            EXPECT_EQ(QVUpdaterGetFileList(h, &files), kQVUpdaterOk);
            most = std::max(most, files.m_count);
            for (int i = 0; i < files.m_count; ++i) {
                EXPECT_EQ(std::string(files.m_items[i]->m_path).rfind("$Patch$/", 0), 0u);
            }
            QVUpdaterClearFileList(h, &files);
            QVUpdaterPeerList peers{};
            EXPECT_EQ(QVUpdaterGetPeerList(h, &peers), kQVUpdaterOk);
            EXPECT_EQ(peers.m_count, 0);  // web seeds only
            QVUpdaterClearPeerList(h, &peers);
            if (QVUpdaterIsCompleted(h, &result) == kQVUpdaterOk) {
                log = QVUpdaterGetErrorLog(h);
                return most;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling pace only
        }
    }
    int check() {
        EXPECT_EQ(QVUpdaterStartCheck(h), kQVUpdaterOk);
        return wait();
    }
    int patch() {
        const int c = check();
        if (c != kQVUpdaterOk) return c;
        EXPECT_EQ(QVUpdaterStartPatch(h, 0), kQVUpdaterOk);
        return wait();
    }
    int verify(int full, int checkOnly) {
        const int c = check();
        if (c != kQVUpdaterOk) return c;
        EXPECT_EQ(QVUpdaterStartVerify(h, full, checkOnly), kQVUpdaterOk);
        return wait();
    }
    int localVersion() {
        int local = -1, remote = -1;
        QVUpdaterGetGlobalVersion(h, &local, &remote);
        return local;
    }
};

// What a patch on a handle of its own left for the caller, read before the handle goes.
struct PatchOutcome {
    int result = -1;
    std::string log, message, file;
};

PatchOutcome Patch(World& w) {
    Session run(w);
    PatchOutcome out;
    out.result = run.patch();
    out.log = run.log;
    out.message = QVUpdaterGetErrorMessage(run.h);
    out.file = QVUpdaterGetErrorFileName(run.h);
    return out;
}

// A path as the manifest spells it: folders separated by '\\'.
std::string ManifestSpelling(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The order of a manifest's entries (and of the files a phase works through): manifest
// spellings compared with A to Z folded.
bool InManifestOrder(const std::string& a, const std::string& b) {
    const auto key = [](const std::string& path) {
        std::string out = ManifestSpelling(path);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    return key(a) < key(b);
}

void ExpectRelease3(World& w, const std::string& what) {
    EXPECT_EQ(w.Tree(), w.Release(3)) << what;
    EXPECT_NE(w.VersionFile().find("GlobalVersion=3"), std::string::npos) << what << w.VersionFile();
    EXPECT_FALSE(fs::exists(w.install / "$Patch$")) << what;
}

struct Road {
    const char* what;
    std::vector<std::string> args;
    uint32_t installed;
    bool middleManifest;  // the manifest of version 2 is fetched on the way
};

// Patches along one road, then once more (nothing to do); both end at the release tree.
void DriveRoad(const Road& c) {
    World w(c.args);
    if (c.installed > 0) w.InstallRelease(c.installed);
    Session run(w);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << c.what << " " << run.log;
    EXPECT_EQ(run.localVersion(), 3) << c.what;
    ExpectRelease3(w, c.what);
    EXPECT_EQ(w.Requests("FileInfoMap_SampleGame_2.dat.zip") > 0, c.middleManifest) << c.what;
    if (c.installed == 1) {
        EXPECT_GT(w.Requests(".dlt.zip"), 0u) << c.what << ": deltas were used";
    }
    Session again(w);
    ASSERT_EQ(again.patch(), kQVUpdaterOk) << c.what << " " << again.log;
    ExpectRelease3(w, c.what);
}

TEST(PhasesPatch, FreshInstallEndsAtTheReleaseTree) { DriveRoad({"fresh install 0 -> 3", {}, 0, false}); }

TEST(PhasesPatch, SequentialPatchEndsAtTheReleaseTree) {
    DriveRoad({"sequential 1 -> 3", {"--mode", "sequential"}, 1, true});
}

TEST(PhasesPatch, DirectPatchEndsAtTheReleaseTree) {
    DriveRoad({"direct 1 -> 3", {"--mode", "direct"}, 1, false});
}

TEST(PhasesPatch, StatusAndListsFollowTheRunningTorrents) {
    World w;
    Session run(w);
    ASSERT_EQ(run.check(), kQVUpdaterOk);
    ASSERT_EQ(QVUpdaterStartPatch(run.h, 0), kQVUpdaterOk);
    int result = -1;
    const int most = run.waitPolling(result);
    ASSERT_EQ(result, kQVUpdaterOk) << run.log;
    EXPECT_GT(most, 0) << "the full torrent's files were listed while it ran";
    QVUpdaterFileList files{};
    EXPECT_EQ(QVUpdaterGetFileList(run.h, &files), kQVUpdaterOk);
    EXPECT_EQ(files.m_count, 0);
    EXPECT_EQ(files.m_items, nullptr);
    ExpectRelease3(w, "polled");
}

// The files of a step, and those of the repair, are made while later ones still download:
// with the last file of the torrent served slowly, files before it are already unpacked (or
// patched) and checked in the work area while the phase still downloads (patch stage 2 for
// a step, 5 for the repair of a damaged installation), and nothing is installed before the
// download ends. The run then ends at the release tree as always.
TEST(PhasesPatch, FilesAreMadeWhileLaterOnesStillDownload) {
    struct Case {
        const char* what;
        uint32_t installed;  // release put in place first (0: none)
        bool damage;         // every installed file cut to its first byte
        int stage;           // the patch status while the files' torrent downloads
        const char* made;    // where the step stages its results below "$Patch$/3/Patch"
    };
    const std::array<Case, 3> cases{{
        {"fresh install: whole files", 0, false, 2, "Zip"},
        {"direct patch 1 -> 3: deltas", 1, false, 2, "1"},
        {"repair of every file", 3, true, 5, "Zip"},
    }};
    qvtest::SampleGameOptions sample;
    sample.gameId = kGame;
    sample.files = 40;
    const auto one = qvtest::SampleGameRelease(sample, 1);
    const auto release = qvtest::SampleGameRelease(sample, 3);
    for (const Case& c : cases) {
        // The torrent lists its files in byte order of their paths ("1/..." deltas before
        // "Zip/..." whole files), as these maps do; the last is served slowly.
        std::string slow;
        for (const auto& [path, file] : release) {
            if (c.installed != 1 || one.count(path) == 0) slow = path;
        }
        ASSERT_EQ(slow.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789./"), std::string::npos);
        std::string pattern;
        for (char ch : slow) pattern += ch == '.' ? std::string("\\.") : std::string(1, ch);
        // nginx sends a second's worth at once and the rest a second later.
        const size_t rate = std::max<size_t>(64, release.at(slow).content.size() * 2 / 3);
        qvtest::NginxOptions slowLast;
        slowLast.serverConfig = "location ~ \"/Zip/" + pattern + "\\.zip$\" { limit_rate " +
                                std::to_string(rate) + "; }";
        // The patch torrent is small: with pieces of 16 KiB its deltas do not share a piece
        // with the slow file.
        World w(c.installed == 1 ? std::vector<std::string>{"--mode", "direct", "--piece-length", "16384"}
                                 : std::vector<std::string>{},
                40, std::move(slowLast));
        if (c.installed > 0) w.InstallRelease(c.installed);
        std::map<std::string, std::string> before;  // path: its installed bytes
        for (const auto& [path, file] : release) {
            if (!fs::exists(w.install / path)) continue;
            if (c.damage) qvtest::writeFile(w.install / path, file.content.substr(0, 1));
            before[path] = qvtest::readFile(w.install / path);
        }
        Session run(w);
        ASSERT_EQ(run.check(), kQVUpdaterOk) << c.what << run.log;
        ASSERT_EQ(QVUpdaterStartPatch(run.h, 0), kQVUpdaterOk);
        const fs::path staged = w.install / "$Patch$" / "3" / "Patch" / c.made;
        const auto downloading = [&] {
            int now = 0;
            return QVUpdaterGetPatchStatus(run.h, &now) == kQVUpdaterOk && now == c.stage;
        };
        const auto untouched = [&](const std::string& path) {
            const auto it = before.find(path);
            return it == before.end() ? !fs::exists(w.install / path)
                                      : qvtest::readFile(w.install / path) == it->second;
        };
        std::string madeEarly;
        bool installedEarly = false;
        int result = -1;
        qvtest::waitFor(
            [&] {
                if (QVUpdaterIsCompleted(run.h, &result) == kQVUpdaterOk) return true;
                if (!downloading()) return false;
                for (const auto& [path, file] : release) {
                    installedEarly = installedEarly || (!untouched(path) && downloading());
                    if (path != slow && fs::exists(staged / path) && downloading()) {
                        madeEarly = path;
                        return true;
                    }
                }
                return false;
            });
        EXPECT_FALSE(madeEarly.empty()) << c.what << ": no file was made before the download ended";
        EXPECT_FALSE(installedEarly) << c.what << ": a file was put in place during the download";
        ASSERT_EQ(run.wait(), kQVUpdaterOk) << c.what << run.log;
        ExpectRelease3(w, c.what);
    }
}

TEST(PhasesPatch, DeltaWithWrongResultIsRepairedWhole) {
    World w({"--mode", "direct"});
    w.InstallRelease(1);
    // A changed file whose installed bytes differ from release 1 at the same size: its
    // delta decodes into something else, which never replaces it.
    const auto one = qvtest::SampleGameRelease(w.options, 1);
    const auto three = qvtest::SampleGameRelease(w.options, 3);
    std::string victim;
    for (const auto& [path, file] : one) {
        auto it = three.find(path);
        if (it != three.end() && it->second.content != file.content && file.content.size() > 8) {
            victim = path;
            break;
        }
    }
    ASSERT_FALSE(victim.empty());
    std::string bytes = qvtest::readFile(w.install / victim);
    for (char& ch : bytes) ch = static_cast<char>(ch ^ 0x5a);
    qvtest::writeFile(w.install / victim, bytes);
    Session run(w);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << run.log;
    ExpectRelease3(w, "repaired");
    EXPECT_GT(w.Requests("/3/Patch/Zip/"), 0u);
}

// A release whose manifest states another size or digest for a file than the file the
// repository brings (a publishing fault): the unpacked file is refused with the size or
// digest it really has, never installed, and its staged copy is removed.
TEST(PhasesPatch, FileThatDoesNotMatchItsManifestIsNeverInstalled) {
    struct Case {
        const char* what;
        bool size;  // else the digest
        int code;
        const char* detail;
    };
    for (const Case& c : {Case{"digest", false, 23, "H_3/"}, Case{"size", true, 22, "S_3/"}}) {
        SCOPED_TRACE(c.what);
        World w;
        const auto release = qvtest::SampleGameRelease(w.options, 3);
        // A file at the top with a plain name, so its manifest line is easy to find.
        std::string victim;
        for (const auto& [path, file] : release) {
            const bool plain = std::all_of(path.begin(), path.end(), [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_';
            });
            if (file.content.size() > 8 && plain) {
                victim = path;
                break;
            }
        }
        ASSERT_FALSE(victim.empty());
        const std::string upper = Upper(Hex(release.at(victim).content));

        // The manifest is UTF-16 text, "path:size:SHA-1:flag" a line.
        const fs::path plain = w.dir.path() / "manifest.dat";
        ASSERT_EQ(qv::DecompressLzmaFile(w.Manifest(3).c_str(), plain.c_str()), 0);
        std::string text = qvtest::readFile(plain);
        const uint64_t size = release.at(victim).content.size();
        const std::string line = Utf16(victim + ":" + std::to_string(size) + ":" + upper);
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, line.size(),
                     Utf16(c.size ? victim + ":" + std::to_string(size + 1) + ":" + upper
                                  : victim + ":" + std::to_string(size) + ":" + std::string(40, 'B')));
        qvtest::writeFile(plain, text);
        ASSERT_EQ(qv::CompressLzmaFile(plain.c_str(), w.Manifest(3).c_str(), 5), 0);
        w.answer(Upper(Hex(text)));

        Session run(w);
        EXPECT_EQ(run.patch(), c.code) << run.log;
        EXPECT_NE(run.log.find(c.detail), std::string::npos) << run.log;
        if (!c.size) {
            EXPECT_NE(run.log.find(upper), std::string::npos) << "the digest the file has: " << run.log;
        }
        EXPECT_FALSE(fs::exists(w.install / victim));
        EXPECT_FALSE(fs::exists(w.install / "$Patch$" / "3" / "Patch" / "Zip" / victim));
    }
}

TEST(PhasesPatch, TamperedReleaseManifestIsRefusedAndNothingChanges) {
    World w;
    w.InstallRelease(1);
    w.answer(std::string(40, 'A'));
    const auto before = w.Tree();
    Session run(w);
    EXPECT_EQ(run.patch(), kQVUpdaterDigestMismatch) << run.log;
    EXPECT_NE(run.log.find("HF3"), std::string::npos) << run.log;
    EXPECT_EQ(w.Tree(), before);
    EXPECT_NE(w.VersionFile().find("GlobalVersion=1"), std::string::npos);
}

// A packed release manifest that unpacks past what the manifest reader accepts (256 MiB) is
// refused from its header, before a byte of it is written: it is not checked against the
// server's digest until it is whole, and would otherwise fill the disk first.
TEST(PhasesPatch, PackedManifestLargerThanAnyManifestIsRefusedBeforeItIsUnpacked) {
    World w;
    w.InstallRelease(1);
    const fs::path plain = w.dir.path() / "manifest.dat";
    {
        std::ofstream out(plain, std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (uint64_t i = 0; i <= qv::FileInfoMap::kMaxFileBytes >> 20; ++i) out << block;
    }
    ASSERT_EQ(qv::CompressLzmaFile(plain.c_str(), w.Manifest(3).c_str(), 1), 0);
    fs::remove(plain);
    w.answer(std::string(40, 'A'));
    const auto before = w.Tree();
    Session run(w);
    EXPECT_EQ(run.patch(), kQVUpdaterPackCorrupt) << run.log;
    EXPECT_EQ(w.Tree(), before);
    EXPECT_NE(w.VersionFile().find("GlobalVersion=1"), std::string::npos);
}

TEST(PhasesPatch, ManifestPathLeavingTheInstallFolderIsRefused) {
    World w({"--mode", "direct"});
    w.InstallRelease(1);
    // A release manifest with a good line and one that climbs out of the install folder.
    const std::string lines = "..\\evil.txt:5:" + std::string(40, 'A') + ":0\r\nok.txt:5:" +
                              std::string(40, 'B') + ":0\r\n";
    const std::string utf16 = "\xff\xfe" + Utf16(lines);
    const fs::path plain = w.dir.path() / "manifest.dat";
    qvtest::writeFile(plain, utf16);
    ASSERT_EQ(qv::CompressLzmaFile(plain.c_str(), w.Manifest(3).c_str(), 5), 0);
    w.answer(Upper(Hex(utf16)));
    const auto before = w.Tree();
    Session run(w);
    EXPECT_EQ(run.patch(), kQVUpdaterAnswerRefused) << run.log;
    EXPECT_EQ(w.Tree(), before);
    EXPECT_FALSE(fs::exists(w.dir.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(w.install / "ok.txt"));
}

TEST(PhasesPatch, MissingRepositoryIsAskedExactlyThreeTimes) {
    World w;
    w.InstallRelease(1);
    w.answer(w.Value("release", "mFileInfoHashValue"), w.nginx.url("nowhere"));
    Session run(w);
    EXPECT_EQ(run.patch(), kQVUpdaterFetchFailed) << run.log;
    EXPECT_NE(run.log.find("R404_2/0100007f"), std::string::npos) << run.log;
    ASSERT_TRUE(w.nginx.waitForRequests(3));
    size_t asked = 0;
    for (const auto& e : w.nginx.accessLog()) {
        if (e.uri.find("/nowhere/") != std::string::npos) {
            ++asked;
            EXPECT_EQ(e.status, 404);
        }
    }
    EXPECT_EQ(asked, 3u);
}

TEST(PhasesVerify, RepairsTruncatedDeletedAndCorruptedFiles) {
    World w;
    w.InstallRelease(3);
    auto release = w.Release(3);
    std::vector<std::string> paths;
    for (const auto& [path, hash] : release) {
        if (qvtest::readFile(w.install / path).size() > 8) paths.push_back(path);
    }
    ASSERT_GE(paths.size(), 3u);
    const std::string truncated = paths[0], deleted = paths[1], corrupted = paths[2];
    {
        const std::string bytes = qvtest::readFile(w.install / truncated);
        qvtest::writeFile(w.install / truncated, bytes.substr(0, bytes.size() / 2));
    }
    fs::remove(w.install / deleted);
    {
        std::string bytes = qvtest::readFile(w.install / corrupted);
        bytes[bytes.size() / 2] ^= 0x01;
        qvtest::writeFile(w.install / corrupted, bytes);
    }
    {
        // Check only: finds the difference and changes nothing. The files are hashed on
        // several threads, yet the one named is the first damaged in manifest order.
        const auto before = w.Tree();
        Session run(w);
        EXPECT_EQ(run.verify(1, 1), kQVUpdaterVerifyDifference) << run.log;
        EXPECT_EQ(w.Tree(), before);
        const std::string first = std::min({truncated, deleted, corrupted}, InManifestOrder);
        EXPECT_EQ(QVUpdaterGetErrorFileName(run.h), ManifestSpelling(first));
    }
    {
        Session run(w);
        ASSERT_EQ(run.verify(1, 0), kQVUpdaterOk) << run.log;
        ExpectRelease3(w, "verify");
    }
    {
        Session run(w);
        EXPECT_EQ(run.verify(1, 1), kQVUpdaterOk) << run.log;
    }
}

// An installation whose file name differs from the release's only in case (as the players'
// file system allows): verify renames it to the release's spelling, leaving no second copy.
TEST(PhasesVerify, FileNamedInAnotherCaseTakesTheReleaseSpelling) {
    World w;
    w.InstallRelease(3);
    std::string name;
    for (const auto& [path, hash] : w.Release(3)) {
        if (path.find('/') == std::string::npos && path.find_first_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
            name = path;
            break;
        }
    }
    ASSERT_FALSE(name.empty());
    const std::string shouted = Upper(name);
    fs::rename(w.install / name, w.install / shouted);
    const fs::path manifest = w.install / ("FileInfoMap_" + std::string(kGame) + ".dat");
    std::string bytes = qvtest::readFile(manifest);
    const size_t at = bytes.find(Utf16(name + ":"));
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, Utf16(name).size(), Utf16(shouted));
    qvtest::writeFile(manifest, bytes);
    Session run(w);
    ASSERT_EQ(run.verify(0, 0), kQVUpdaterOk) << run.log;
    ExpectRelease3(w, "case");
}

TEST(PhasesPatch, KilledAtAnyMomentAndRunAgainEndsAtTheReleaseTree) {
    World w({"--mode", "sequential"}, 60);
    w.InstallRelease(1);
    const std::string qvupdate = qvtest::binPath("qvupdate");
    const std::vector<std::string> argv{qvupdate, "patch", "--game", kGame, "--dir",
                                        w.install.string(), "--server", w.server.endpoint()};
    std::mt19937 random(12345);
    int killed = 0;
    for (int round = 0; round < 4; ++round) {
        const size_t seen = w.nginx.accessLog().size();
        qvtest::ChildProcess child;
        child.start(argv);
        // Kill once the child has made a random number of repository requests.
        const size_t more = 1 + random() % 12;
        qvtest::waitFor([&] { return child.exited() || w.nginx.accessLog().size() >= seen + more; });
        if (!child.exited()) {
            ::kill(child.pid(), SIGKILL);
            ++killed;
        }
        ASSERT_TRUE(qvtest::waitFor([&] { return child.exited(); }));
    }
    EXPECT_GE(killed, 2) << "the kills must fall inside the patch";
    const auto done = qvtest::runCommand(argv);
    ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
    ExpectRelease3(w, "after kills");
}

// The files of a step are made on several threads but put in place one by one in the
// step's order: when one cannot be put in place (its rename fails), the phase ends there
// with that file's trace, the files listed before it are installed and none listed after it
// is, though the pool had made them. The next patch goes on from there.
TEST(PhasesPatch, FileThatCannotBePlacedEndsTheStepInListOrder) {
    World w;
    const auto release = w.Release(3);
    // The step lists whole files in manifest order.
    std::vector<std::string> order;
    for (const auto& [path, hash] : release) order.push_back(path);
    std::sort(order.begin(), order.end(), InManifestOrder);
    ASSERT_GE(order.size(), 20u);
    const std::string victim = order[order.size() / 2];
    const std::string victimPath = (w.install / victim).string();
    qv::SetBeforeRenameHookForTest([&](const std::string&, const std::string& target) { return target == victimPath ? EIO : 0; });
    {
        Session run(w);
        EXPECT_EQ(run.patch(), kQVUpdaterWriteFailed) << run.log;
        EXPECT_NE(run.log.find("PFP_RF_M" + std::to_string(EIO) + "_3"), std::string::npos) << run.log;
        const auto tree = w.Tree();
        for (size_t i = 0; i < order.size(); ++i) {
            const auto it = tree.find(order[i]);
            if (i < order.size() / 2) {
                ASSERT_NE(it, tree.end()) << order[i] << " comes before " << victim;
                EXPECT_EQ(it->second, release.at(order[i])) << order[i];
            } else if (i > order.size() / 2) {
                EXPECT_EQ(it, tree.end()) << order[i] << " comes after " << victim;
            }
        }
    }
    qv::SetBeforeRenameHookForTest(nullptr);
    Session run(w);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << run.log;
    ExpectRelease3(w, "after the rename works again");
}

// The installed manifest may tell of a replaced file only once the rename is on the disk:
// at every rename and every folder sync during a sequential patch, no record line has
// been added for a file renamed since its folder was last synced.
TEST(PhasesPatch, ARecordNeverReachesTheManifestBeforeItsRenameIsSynced) {
    World w({"--mode", "sequential"});
    w.InstallRelease(1);
    const std::string manifest = (w.install / ("FileInfoMap_" + std::string(kGame) + ".dat")).string();
    const std::string prefix = w.install.string() + "/";
    const auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::mutex lock;
    std::map<std::string, std::string> unsynced;  // renamed game file (lower case) -> folder
    std::vector<std::string> lines;               // the manifest's lines when last looked at
    size_t renames = 0, syncs = 0;
    std::vector<std::string> early;
    // Lines added since the last look whose file is renamed and its folder not yet synced.
    const auto look = [&] {
        std::string text;
        const std::string bytes = qvtest::readFile(manifest);
        for (size_t i = 2; i < bytes.size(); i += 2) text += bytes[i];
        std::vector<std::string> now;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find("\r\n", at);
            if (end == std::string::npos) break;
            now.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        const bool appended = now.size() >= lines.size() && std::equal(lines.begin(), lines.end(), now.begin());
        for (size_t i = appended ? lines.size() : now.size(); i < now.size(); ++i) {
            std::string path = lower(now[i].substr(0, now[i].find(':')));
            std::replace(path.begin(), path.end(), '\\', '/');
            if (unsynced.count(path) != 0) early.push_back(path);
        }
        lines = std::move(now);
    };
    qv::SetBeforeRenameHookForTest([&](const std::string&, const std::string& target) {
        std::lock_guard<std::mutex> hold(lock);
        look();
        if (target.rfind(prefix, 0) == 0 && target.find("$Patch$") == std::string::npos &&
            target.find("FileInfoMap_") == std::string::npos && target.find("VersionInfo_") == std::string::npos) {
            unsynced[lower(target.substr(prefix.size()))] = target.substr(0, target.rfind('/'));
            ++renames;
        }
        return 0;
    });
    qv::SetFolderSyncedHookForTest([&](const std::string& folder) {
        std::lock_guard<std::mutex> hold(lock);
        look();
        for (auto it = unsynced.begin(); it != unsynced.end();) {
            if (it->second == folder) {
                it = unsynced.erase(it);
                ++syncs;
            } else {
                ++it;
            }
        }
    });
    const PatchOutcome out = Patch(w);
    qv::SetBeforeRenameHookForTest(nullptr);
    qv::SetFolderSyncedHookForTest(nullptr);
    ASSERT_EQ(out.result, kQVUpdaterOk) << out.log;
    EXPECT_GT(renames, 10u);
    EXPECT_EQ(syncs, renames) << "every renamed file's folder is synced by the end";
    EXPECT_TRUE(early.empty()) << early.size() << " records before their rename was synced, first "
                               << (early.empty() ? "" : early.front());
    ExpectRelease3(w, "with the hooks");
}

// A sequential patch records each version as soon as its step is applied: when the second
// step cannot download, version 2 is kept, and the next patch goes on from there.
TEST(PhasesPatch, SequentialPatchKeepsTheLastAppliedVersion) {
    World w({"--mode", "sequential"});
    w.InstallRelease(1);
    fs::path delta;
    for (const auto& e : fs::recursive_directory_iterator(w.published.gameRepository / "3" / "Patch" / "2")) {
        if (e.path().string().find(".dlt.zip") != std::string::npos) {
            delta = e.path();
            break;
        }
    }
    ASSERT_FALSE(delta.empty());
    const fs::path aside = w.dir.path() / "aside.zip";
    fs::rename(delta, aside);
    {
        Session run(w);
        EXPECT_NE(run.patch(), kQVUpdaterOk);
        EXPECT_NE(run.log.find("DP"), std::string::npos) << run.log;
        EXPECT_NE(w.VersionFile().find("GlobalVersion=2"), std::string::npos) << w.VersionFile();
    }
    fs::rename(aside, delta);
    Session run(w);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << run.log;
    ExpectRelease3(w, "resumed");
    EXPECT_EQ(w.Requests("FileInfoMap_SampleGame_1.dat.zip"), 0u);
}

// A file replaced by a patch (through a delta or whole) keeps the installed file's
// permissions instead of taking the default ones.
TEST(PhasesPatch, ReplacedFilesKeepTheirMode) {
    World w({"--mode", "direct"});
    w.InstallRelease(1);
    const auto one = qvtest::SampleGameRelease(w.options, 1);
    const auto three = qvtest::SampleGameRelease(w.options, 3);
    const std::array<mode_t, 3> modes{0640, 0755, 0600};
    std::map<std::string, mode_t> changed;
    for (const auto& [path, file] : one) {
        auto it = three.find(path);
        if (file.content.empty() || it == three.end() || it->second.content.empty() ||
            it->second.content == file.content) {
            continue;
        }
        const mode_t mode = modes[changed.size() % modes.size()];
        ASSERT_EQ(::chmod((w.install / path).c_str(), mode), 0);
        changed[path] = mode;
    }
    ASSERT_GE(changed.size(), 3u);
    Session run(w);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << run.log;
    ExpectRelease3(w, "modes");
    for (const auto& [path, mode] : changed) {
        struct stat st {};
        ASSERT_EQ(::stat((w.install / path).c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
}

}  // namespace

namespace {

std::vector<std::string> QvupdatePatch(const World& w, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{qvtest::binPath("qvupdate").string(), "patch", "--game", kGame,
                                  "--dir", w.install.string(), "--server", w.server.endpoint()};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// Two qvupdate patch 1 -> 3 on one folder, the second started while the first runs (after
// the first has asked the repository for 1, 4 or 10 files), at full speed and with every
// answer held to a rate at which a run outlasts the second's wait for the folder: each ends at
// release 3 or says the folder is in use and by whom, never with a file error, and the
// folder ends at release 3.
TEST(PhasesPatch, TwoPatchesOnOneFolderNeverRace) {
    struct Pair {
        const char* rate;  // nginx's limit_rate for every answer, empty for none
        size_t requests;   // the first's repository requests before the second starts
    };
    const std::array<Pair, 6> pairs{{
        {"", 1}, {"", 4}, {"", 10}, {"2k", 1}, {"2k", 4}, {"2k", 10}}};
    int inUse = 0;
    for (const Pair& p : pairs) {
        const std::string what = std::string("rate '") + p.rate + "', after " + std::to_string(p.requests);
        qvtest::NginxOptions served;
        if (*p.rate != '\0') served.serverConfig = std::string("limit_rate ") + p.rate + ";";
        World w({"--mode", "sequential"}, 60, served);
        w.InstallRelease(1);
        const std::vector<std::string> argv = QvupdatePatch(w);
        const size_t seen = w.nginx.accessLog().size();
        qvtest::CommandResult first, second;
        std::atomic<bool> firstEnded{false};
        std::thread one([&] {
            first = qvtest::runCommand(argv);
            firstEnded = true;
        });
        qvtest::waitFor([&] { return firstEnded.load() || w.nginx.accessLog().size() >= seen + p.requests; });
        std::thread two([&] { second = qvtest::runCommand(argv); });
        one.join();
        two.join();
        for (const qvtest::CommandResult* run : {&first, &second}) {
            const std::string& out = run->out;
            const bool done = run->exitCode == 0 && out.find("patch done: local version 3") != std::string::npos;
            const bool busy = run->exitCode == 1 && out.find("patch failed: result 24") != std::string::npos &&
                              out.find("in use by process ") != std::string::npos &&
                              out.find("(qvupdate)") != std::string::npos;
            EXPECT_TRUE(done || busy) << what << ": " << out << run->err;
            inUse += busy;
        }
        ExpectRelease3(w, what);
    }
    EXPECT_GT(inUse, 0) << "at the slow rate a second run must have found the folder in use";
}

// A link planted in the work area ($Patch$ itself a real folder) never has anything
// written through it: it is damage in the work area, removed itself (what it leads to stays
// as it was, empty) and the folder made anew, so the patch ends at the release.
TEST(PhasesPatch, LinkInTheWorkAreaIsRemovedAndNothingIsWrittenThroughIt) {
    for (const char* at : {"$Patch$/3", "$Patch$/3/Patch", "$Patch$/3/Patch/Zip"}) {
        World w;
        const fs::path outside = w.dir.path() / "outside";
        fs::create_directories(outside);
        fs::create_directories((w.install / at).parent_path());
        fs::create_directory_symlink(outside, w.install / at);
        Session run(w);
        ASSERT_EQ(run.patch(), kQVUpdaterOk) << at << " " << run.log;
        ExpectRelease3(w, at);
        EXPECT_TRUE(fs::is_directory(outside)) << at;
        EXPECT_TRUE(fs::is_empty(outside)) << at << ": written through the link";
        EXPECT_FALSE(fs::is_symlink(w.install / at)) << at;
    }
}

// A folder of the game that cannot be synced after its files were renamed in: the step
// fails, no record of those files reaches the manifest and the version stays as it was;
// once the disk syncs again, the next patch ends at the release.
TEST(PhasesPatch, FailedFolderSyncFailsTheStepAndKeepsTheVersion) {
    World w({"--mode", "sequential"});
    w.InstallRelease(1);
    const std::string manifest = (w.install / ("FileInfoMap_" + std::string(kGame) + ".dat")).string();
    const std::string manifestBefore = qvtest::readFile(manifest);
    const std::string versionBefore = w.VersionFile();
    const std::string failing = (w.install / "data").string();
    qv::SetFolderSyncFaultForTest([&](const std::string& folder) { return folder == failing ? EIO : 0; });
    const PatchOutcome out = Patch(w);
    qv::SetFolderSyncFaultForTest(nullptr);
    EXPECT_EQ(out.result, kQVUpdaterWriteFailed) << out.log;
    EXPECT_NE(out.log.find("PFP"), std::string::npos) << out.log;
    EXPECT_EQ(out.message, std::strerror(EIO));
    EXPECT_EQ(out.file, failing);
    EXPECT_EQ(w.VersionFile(), versionBefore);
    EXPECT_EQ(qvtest::readFile(manifest), manifestBefore) << "no record of an unsynced rename";
    Session again(w);
    ASSERT_EQ(again.patch(), kQVUpdaterOk) << again.log;
    ExpectRelease3(w, "after the sync works again");
}

// A write of the version file or the manifest killed before its rename leaves a hidden
// temporary file; the next patch, the folder's one writer, removes it. Only our own
// temporaries go: another name, or a link of the very name (its target untouched), stays.
TEST(PhasesPatch, LeftoverTemporaryStateFilesAreRemovedByTheNextRun) {
    World w;
    w.InstallRelease(1);
    const std::string game = kGame;
    const fs::path leftovers[] = {w.install / (".VersionInfo_" + game + ".ini.tmpK1lled"),
                                  w.install / (".FileInfoMap_" + game + ".dat.tmpK1lled")};
    for (const fs::path& leftover : leftovers) qvtest::writeFile(leftover, "half written");
    const fs::path other = w.install / (".FileInfoMap_" + game + ".dat.tmpNotOurs1");
    qvtest::writeFile(other, "not ours");
    qvtest::TempDir outside;
    qvtest::writeFile(outside / "victim", "seventeen bytes!!");
    const fs::path link = w.install / (".FileInfoMap_" + game + ".dat.tmpL1nked");
    fs::create_symlink(outside / "victim", link);
    const auto out = qvtest::runCommand(QvupdatePatch(w));
    ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
    for (const fs::path& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(qvtest::readFile(outside / "victim"), "seventeen bytes!!");
    fs::remove(other);
    fs::remove(link);
    ExpectRelease3(w, "with a leftover");
    // A finished run shows all of its work done, also when there was nothing to repair.
    const auto again = qvtest::runCommand(QvupdatePatch(w));
    ASSERT_EQ(again.exitCode, 0) << again.out;
    const size_t last = again.out.rfind("progress:");
    ASSERT_NE(last, std::string::npos) << again.out;
    EXPECT_NE(again.out.find("100.0%", last), std::string::npos) << again.out;
}

// A full disk while installing: the result says so (kQVUpdaterDiskFull), and qvupdate prints the system's
// words for it and the file it was writing. The install folder is a small tmpfs of its own
// (a private mount, so nothing outside the test sees it); where no mount can be made, a
// file-size limit makes the same failure (EFBIG, "File too large").
TEST(PhasesPatch, FullDiskNamesTheCauseAndTheFile) {
    World w;
    const bool mounts = qvtest::runCommand({"unshare", "-m", "true"}).exitCode == 0;
    std::vector<std::string> argv;
    const std::string patch = [&] {
        std::string text;
        for (const std::string& a : QvupdatePatch(w)) text += "'" + a + "' ";
        return text;
    }();
    if (mounts) {
        argv = {"unshare", "-m", "sh", "-c",
                "mount -t tmpfs -o size=96k tmpfs '" + w.install.string() + "' && exec " + patch};
    } else {
        argv = {"sh", "-c", "ulimit -f 2; trap '' XFSZ; exec " + patch};
    }
    const auto out = qvtest::runCommand(argv);
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_NE(out.out.find("patch failed: result 13"), std::string::npos) << out.out;
    const std::string words = std::strerror(mounts ? ENOSPC : EFBIG);
    EXPECT_NE(out.out.find("error message: " + words + "\n"), std::string::npos) << out.out;
    const size_t file = out.out.find("error file: ");
    ASSERT_NE(file, std::string::npos) << out.out;
    EXPECT_NE(out.out.compare(file, 13, "error file: \n"), 0) << "names the file: " << out.out;
}

}  // namespace

namespace {

// While another process is the folder's writer (here the test holds the lock), a patch
// waits for it, then ends with kQVUpdaterSharingViolation naming the holder, and touches nothing; a check-only
// verify only reads and runs all the same.
TEST(PhasesPatch, HeldFolderStopsWritersButNotACheckOnlyVerify) {
    World w;
    w.InstallRelease(3);
    const auto before = w.Tree();
    qv::FolderLock held;
    ASSERT_EQ(held.Take((w.install / qv::kFolderLockName).string(), std::chrono::milliseconds(0), nullptr),
              qv::LockResult::Taken);
    {
        Session run(w);
        EXPECT_EQ(run.verify(0, 1), kQVUpdaterOk) << run.log;
        // Nothing differed: the finished verify shows all of its work done.
        uint64_t total = 0, done = 0;
        ASSERT_EQ(QVUpdaterGetUpdateSize(run.h, &total, &done), kQVUpdaterOk);
        EXPECT_EQ(total, 10000u);
        EXPECT_EQ(done, total);
    }
    fs::remove(w.install / "data" / "f1.dat");
    for (const int checkOnly : {0, -1}) {
        Session run(w);
        const int result = checkOnly == 0 ? run.verify(1, 0) : run.patch();
        EXPECT_EQ(result, kQVUpdaterSharingViolation) << run.log;
        EXPECT_EQ(run.log, "\nLCK_B" + std::to_string(::getpid()));
        EXPECT_EQ(std::string(QVUpdaterGetErrorMessage(run.h)),
                  "the game folder is in use by process " + std::to_string(::getpid()) + " (phases_e2e_test)");
        EXPECT_EQ(std::string(QVUpdaterGetErrorFileName(run.h)), (w.install / qv::kFolderLockName).string());
        EXPECT_FALSE(fs::exists(w.install / "data" / "f1.dat")) << "a writer ran";
    }
    held.Release();
    Session run(w);
    EXPECT_EQ(run.verify(1, 0), kQVUpdaterOk) << run.log;
    EXPECT_EQ(w.Tree(), before);
}

// ---- the folder's lock against other users and planted files ----

bool LockedByAnyone(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && qv::FindFlockHolder(st, nullptr, nullptr);
}

// A shell that opens the lock file (for reading only when `readOnly`), takes a flock on it
// through the flock tool, which then ends, and keeps it as sleep; `as` prefixes the command
// (setpriv for another user).
pid_t HoldWithShell(const fs::path& lock, bool readOnly, std::vector<std::string> as = {}) {
    as.insert(as.end(), {"sh", "-c", std::string("exec 9") + (readOnly ? "<" : "<>") +
                                         "\"$0\" && flock -x 9 && exec sleep 60",
                         lock.string()});
    return qvtest::spawnChild(as);
}

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The qvupdate command argv, run as uid 65534: the program and its libraries copied (once per
// world) where that user can reach them; empty (with why) when that user still cannot.
std::vector<std::string> AsNobody(World& w, std::vector<std::string> argv, std::string& why) {
    const fs::path prog = w.dir.path() / "prog";
    if (!fs::exists(prog / "qvupdate")) {
        qvtest::copyInto(prog, {qvtest::binPath("qvupdate"), qvtest::binPath("QVUpdater.so"),
                                qvtest::binPath("libqvcore.so")});
    }
    fs::permissions(w.dir.path(), fs::perms(0755));
    fs::permissions(prog, fs::perms(0755));
    if (!qvtest::reachableBy(65534, prog / "qvupdate") || !qvtest::reachableBy(65534, w.install)) {
        why = "uid 65534 cannot reach " + prog.string();
        return {};
    }
    std::vector<std::string> out = kAsNobody;
    out.insert(out.end(), {"env", "LD_LIBRARY_PATH=" + prog.string()});
    argv[0] = (prog / "qvupdate").string();
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void GiveToNobody(const fs::path& folder) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    }
}

// Another user who may read the game folder but not write it cannot hold its lock, not even
// through a lock file an older run left readable to all: the patch goes on and installs the
// release, and the file it leaves is one that user cannot open.
TEST(PhasesLock, AReaderOfTheFolderCannotStopAPatch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("flock") || !qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs flock and setpriv";
    World w({}, 4);
    w.InstallRelease(1);
    fs::permissions(w.dir.path(), fs::perms(0755));
    const fs::path lock = w.install / qv::kFolderLockName;
    qvtest::writeFile(lock, "4242 qvupdate\n");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    if (!qvtest::reachableBy(65534, lock, R_OK)) GTEST_SKIP() << "uid 65534 cannot reach " << lock;
    const pid_t reader = HoldWithShell(lock, true, kAsNobody);
    ASSERT_TRUE(qvtest::waitFor([&] { return LockedByAnyone(lock); })) << "the reader took no lock";
    const auto out = qvtest::runCommand(QvupdatePatch(w));
    ::kill(reader, SIGKILL);
    qvtest::waitChild(reader);
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    ExpectRelease3(w, "beside a reader's lock");
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // That user can no longer open it at all, so cannot flock it.
    std::vector<std::string> again = kAsNobody;
    again.insert(again.end(), {"flock", "-n", "-s", lock.string(), "true"});
    EXPECT_NE(qvtest::runCommand(again).exitCode, 0);
}

// After an owner's chmod -R go+rX the lock file breaks the rules and is replaced by the next
// writer. Another user who may only read the folder holds a flock on everything he can open
// there (the folder itself, the lock file, every file and folder below it): the owner's patch
// replaces the lock file and ends at the release all the same. Before, replacements took
// turns on the folder's own flock, and the reader's kept every patch ending with 14.
TEST(PhasesLock, AReaderHoldingEveryFlockHeCanCannotStopAPatch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("flock") || !qvtest::haveProgram("setpriv") || !qvtest::haveProgram("bash")) {
        GTEST_SKIP() << "needs flock, setpriv and bash";
    }
    World w({}, 4);
    w.InstallRelease(1);
    fs::permissions(w.dir.path(), fs::perms(0755));
    const fs::path lock = w.install / qv::kFolderLockName;
    {
        qv::FolderLock made;  // the lock file as a run leaves it
        ASSERT_EQ(made.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    ASSERT_EQ(qvtest::runCommand({"chmod", "-R", "go+rX", w.install.string()}).exitCode, 0);
    if (!qvtest::reachableBy(65534, lock, R_OK)) GTEST_SKIP() << "uid 65534 cannot reach " << lock;
    // Each entry he may read opened on a descriptor of its own and flocked by the flock tool;
    // the shell (then sleep) keeps them all.
    const std::string everything =
        "IFS=$'\\n'; for f in $(find \"$0\"); do [ -r \"$f\" ] || continue; "
        "exec {fd}<\"$f\" || continue; flock -x -n $fd; done; exec sleep 60";
    std::vector<std::string> argv = kAsNobody;
    argv.insert(argv.end(), {"bash", "-c", everything, w.install.string()});
    const pid_t reader = qvtest::spawnChild(argv);
    ASSERT_TRUE(qvtest::waitFor([&] {
        return LockedByAnyone(w.install) && LockedByAnyone(lock) &&
               qvtest::readFile("/proc/" + std::to_string(reader) + "/comm") == "sleep\n";
    })) << "the reader took no lock";
    const auto out = qvtest::runCommand(QvupdatePatch(w));
    ::kill(reader, SIGKILL);
    qvtest::waitChild(reader);
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    ExpectRelease3(w, "beside a reader's locks");
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "replaced";
}

// A writer in the middle of a replacement of the lock file holds its turn: a second writer
// that finds the lock file to replace waits for it and then says the folder is in use by that
// process, as for a held lock, touching nothing. A turn its maker left behind (killed) holds
// nothing: the next patch replaces the lock file and runs.
TEST(PhasesLock, AReplacementsTurnIsWaitedForAndItsHolderNamed) {
    World w({}, 4);
    w.InstallRelease(1);
    const fs::path lock = w.install / qv::kFolderLockName;
    {
        qv::FolderLock made;
        ASSERT_EQ(made.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);  // to be replaced by the next writer
    const fs::path turn = lock.string() + qv::kReplacementTurnSuffix;
    const int held = ::open(turn.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto before = w.Tree();
    const auto out = qvtest::runCommand(QvupdatePatch(w));
    EXPECT_EQ(out.exitCode, 1) << out.out;
    EXPECT_NE(out.out.find("patch failed: result 24"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("error message: the game folder is in use by process " + std::to_string(::getpid()) +
                           " (phases_e2e_test)\n"),
              std::string::npos)
        << out.out;
    EXPECT_EQ(w.Tree(), before);
    ::close(held);  // the turn file stays, as a killed maker leaves it
    const auto again = qvtest::runCommand(QvupdatePatch(w));
    EXPECT_EQ(again.exitCode, 0) << again.out;
    ExpectRelease3(w, "after a left turn");
    EXPECT_FALSE(fs::exists(turn));
}

// A writer killed in the middle of a replacement of the lock file, once its new file is beside
// the lock file and before that file takes the name, leaves that file there (empty, with the
// lock file's owner and mode): the next patch removes it, and keeps a look-alike of another
// kind (here one with a byte in it).
TEST(PhasesLock, APatchRemovesWhatAKilledReplacementLeft) {
    World w({}, 4);
    w.InstallRelease(1);
    const fs::path lock = w.install / qv::kFolderLockName;
    const std::string name = lock.filename().string();
    const fs::path alike = w.install / (name + ".0badc0de");
    qvtest::writeFile(alike, "x");
    ASSERT_EQ(::chmod(alike.c_str(), 0600), 0);
    {
        qv::FolderLock made;  // the lock file as a run leaves it
        ASSERT_EQ(made.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);  // to be replaced by the next writer
    // Names beside the lock file other than its turn's and the look-alike's.
    const auto left = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(w.install)) {
            const std::string n = entry.path().filename().string();
            if (n.rfind(name + ".", 0) == 0 && n != name + qv::kReplacementTurnSuffix && entry.path() != alike) {
                names.push_back(n);
            }
        }
        return names;
    };
    const pid_t writer = ::fork();
    if (writer == 0) {
        qv::SetFolderLockFaultForTest([&](const std::string& path) {
            if (path == lock.string() && !left().empty()) ::raise(SIGKILL);
            return 0;
        });
        qv::FolderLock taking;
        taking.Take(lock.string(), std::chrono::milliseconds(0), nullptr);
        _exit(0);
    }
    const int status = qvtest::waitChild(writer);
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const std::vector<std::string> killed = left();
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(fs::file_size(w.install / killed[0]), 0u);
    const auto out = qvtest::runCommand(QvupdatePatch(w));
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    ExpectRelease3(w, "after a killed replacement");
    EXPECT_EQ(left(), std::vector<std::string>{});
    EXPECT_EQ(qvtest::readFile(alike), "x");
    EXPECT_FALSE(fs::exists(lock.string() + qv::kReplacementTurnSuffix));
}

// "In use" names the process that holds the lock now: here the flock tool took it for a
// shell and ended, and the shell (now sleep) holds it; the file names nobody.
TEST(PhasesLock, InUseNamesTheProcessThatHoldsTheLockNow) {
    if (!qvtest::haveProgram("flock")) GTEST_SKIP() << "the flock tool is not installed";
    World w({}, 4);
    w.InstallRelease(1);
    const auto before = w.Tree();
    const fs::path lock = w.install / qv::kFolderLockName;
    {
        qv::FolderLock made;  // the lock file as a run leaves it
        ASSERT_EQ(made.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    const pid_t holder = HoldWithShell(lock, false);
    // Once the shell runs sleep the flock tool, which it waited for, has ended.
    ASSERT_TRUE(qvtest::waitFor([&] {
        return LockedByAnyone(lock) && qvtest::readFile("/proc/" + std::to_string(holder) + "/comm") == "sleep\n";
    }));
    const auto out = qvtest::runCommand(QvupdatePatch(w));
    ::kill(holder, SIGKILL);
    qvtest::waitChild(holder);
    EXPECT_EQ(out.exitCode, 1) << out.out;
    EXPECT_NE(out.out.find("patch failed: result 24"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("error message: the game folder is in use by process " + std::to_string(holder) +
                           " (sleep)\n"),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("error log: \\nLCK_B" + std::to_string(holder) + "\n"), std::string::npos) << out.out;
    EXPECT_EQ(w.Tree(), before);
}

// A copy of the game folder made with hard links while a run holds its lock (cp -al, a
// snapshot) gives the lock file a second name, and still keeps a second writer out: the
// patch says the folder is in use and touches nothing. Once the lock is free the patch
// replaces the lock file and runs; the copy keeps its own.
TEST(PhasesLock, AHardLinkedCopyOfTheFolderKeepsASecondWriterOut) {
    World w({}, 4);
    w.InstallRelease(1);
    const auto before = w.Tree();
    const fs::path lock = w.install / qv::kFolderLockName, copy = w.dir.path() / "copy";
    qv::FolderLock held;
    ASSERT_EQ(held.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    const auto cp = qvtest::runCommand({"cp", "-al", w.install.string(), copy.string()});
    ASSERT_EQ(cp.exitCode, 0) << cp.err;
    struct stat old {};
    ASSERT_EQ(::lstat(lock.c_str(), &old), 0);
    ASSERT_EQ(old.st_nlink, 2u);
    {
        Session run(w);
        EXPECT_EQ(run.patch(), kQVUpdaterSharingViolation) << run.log;
        EXPECT_EQ(run.log, "\nLCK_B" + std::to_string(::getpid()));
        EXPECT_EQ(std::string(QVUpdaterGetErrorMessage(run.h)),
                  "the game folder is in use by process " + std::to_string(::getpid()) + " (phases_e2e_test)");
    }
    EXPECT_EQ(w.Tree(), before);
    held.Release();
    {
        Session run(w);
        EXPECT_EQ(run.patch(), kQVUpdaterOk) << run.log;
    }
    ExpectRelease3(w, "beside a hard-linked copy");
    struct stat now {}, kept {};
    ASSERT_EQ(::lstat(lock.c_str(), &now), 0);
    ASSERT_EQ(::lstat((copy / qv::kFolderLockName).c_str(), &kept), 0);
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(kept.st_ino, old.st_ino);
    EXPECT_EQ(kept.st_nlink, 1u);
}

// A lock file left by a run as root (root's, readable by all) does not let the player's
// runs go without the lock: the first replaces it, and two of them at once are one writer
// after the other (each ends at the release or says the folder is in use).
TEST(PhasesLock, PlayerRunsReplaceALockFileLeftByRootAndStayOneWriter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    World w({}, 4);
    w.InstallRelease(1);
    const fs::path lock = w.install / qv::kFolderLockName;
    GiveToNobody(w.install);
    qvtest::writeFile(lock, "1 qvupdate\n");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    std::string why;
    const std::vector<std::string> argv = AsNobody(w, QvupdatePatch(w), why);
    if (argv.empty()) GTEST_SKIP() << why;
    qvtest::CommandResult first, second;
    std::thread one([&] { first = qvtest::runCommand(argv); });
    std::thread two([&] { second = qvtest::runCommand(argv); });
    one.join();
    two.join();
    int done = 0;
    for (const qvtest::CommandResult* run : {&first, &second}) {
        const bool ok = run->exitCode == 0 && run->out.find("patch done: local version 3") != std::string::npos;
        const bool busy = run->exitCode == 1 && run->out.find("patch failed: result 24") != std::string::npos &&
                          run->out.find("(qvupdate)") != std::string::npos;
        EXPECT_TRUE(ok || busy) << run->out << run->err;
        done += ok;
    }
    EXPECT_GE(done, 1);
    ExpectRelease3(w, "two player runs");
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "replaced by the player's";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whatever is planted as the lock file is replaced without anything written through it: a
// folder with something in it too, removed with what is in it (before, it ended every run
// with 14, "Is a directory", until someone removed it by hand).
TEST(PhasesLock, PlantedLockFileIsReplaced) {
    World w({}, 4);
    w.InstallRelease(1);
    const fs::path lock = w.install / qv::kFolderLockName, outside = w.dir.path() / "outside";
    fs::create_directories(outside);
    qvtest::writeFile(outside / "target", "keep");
    const auto Patch = [&] { return qvtest::runCommand(QvupdatePatch(w)); };

    qvtest::CommandResult out;
    const struct {
        const char* what;
        std::function<void()> plant;
    } plants[] = {
        {"a hard link", [&] { fs::create_hard_link(outside / "target", lock); }},
        {"a link to a file", [&] { fs::create_symlink(outside / "target", lock); }},
        {"a link to nothing", [&] { fs::create_symlink(outside / "made", lock); }},
        {"an empty folder", [&] { fs::create_directory(lock); }},
        {"a folder with a file and a link in it",
         [&] {
             qvtest::writeFile(lock / "kept", "his");
             fs::create_symlink(outside / "target", lock / "link");
         }},
    };
    for (const auto& p : plants) {
        p.plant();
        out = Patch();
        EXPECT_EQ(out.exitCode, 0) << p.what << ": " << out.out;
        ExpectRelease3(w, p.what);
        struct stat st {};
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << p.what;
        EXPECT_EQ(qvtest::readFile(outside / "target"), "keep") << p.what;
        EXPECT_FALSE(fs::exists(outside / "made")) << p.what;
        fs::remove(lock);
    }
}

// A folder put in the game folder's place just as the patch takes its lock (the test double
// renames the folder to "<folder>.locked" and makes an empty one at its name): the phase works
// on in the folder it locked, through the descriptor it took the lock through, and writes
// nothing into the new one.
TEST(PhasesLock, AFolderPutInPlaceOfTheLockedOneIsNotWritten) {
    World w({}, 4);
    w.InstallRelease(1);
    const auto out = qvtest::runCommand(qvtest::withFolderSwappedAtLock(QvupdatePatch(w)));
    const fs::path locked = w.install.string() + ".locked";
    ASSERT_TRUE(fs::is_directory(locked)) << "the folder was not swapped: " << out.out << out.err;
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("patch done: local version 3"), std::string::npos) << out.out;
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(w.install)) written.push_back(entry.path().string());
    EXPECT_EQ(written, std::vector<std::string>{}) << "written into the folder put in its place";
    fs::remove(w.install);
    fs::rename(locked, w.install);
    ExpectRelease3(w, "in the folder locked");
}

// An older updater's version file met by a check while another writer holds the folder is
// left as it is; the patch that follows converts it under its own lock, so the version it
// installs is what the file says afterwards.
TEST(PhasesLock, AnOlderVersionFileACheckLeftIsConvertedByTheWriter) {
    World w({}, 4);
    w.InstallRelease(1);
    const fs::path version = w.install / ("VersionInfo_" + std::string(kGame) + ".ini");
    qvtest::writeFile(version, "[UpdInfo]\nCurrentVersion=1\n");
    Session run(w);
    {
        qv::FolderLock other;
        ASSERT_EQ(other.Take((w.install / qv::kFolderLockName).string(), std::chrono::milliseconds(0), nullptr),
                  qv::LockResult::Taken);
        ASSERT_EQ(run.check(), kQVUpdaterOk) << run.log;
        EXPECT_EQ(qvtest::readFile(version), "[UpdInfo]\nCurrentVersion=1\n");
    }
    ASSERT_EQ(QVUpdaterStartPatch(run.h, 0), kQVUpdaterOk);
    ASSERT_EQ(run.wait(), kQVUpdaterOk) << run.log;
    ExpectRelease3(w, "after the conversion");
    EXPECT_EQ(w.VersionFile().find("UpdInfo"), std::string::npos) << w.VersionFile();
}

// A file system that refuses locks (here the test's fault): the patch goes on as it did
// before there was a lock, and its trace and message say it ran without one.
TEST(PhasesLock, FileSystemWithoutLocksGoesOnAndSaysSo) {
    World w({}, 4);
    w.InstallRelease(1);
    qv::SetFolderLockFaultForTest([](const std::string&) { return ENOLCK; });
    Session run(w);
    const int result = run.patch();
    qv::SetFolderLockFaultForTest(nullptr);
    EXPECT_EQ(result, kQVUpdaterOk) << run.log;
    EXPECT_EQ(run.log, "\nLCK_N" + std::to_string(ENOLCK));
    EXPECT_EQ(std::string(QVUpdaterGetErrorMessage(run.h)), qv::kFolderWithoutLockMessage);
    EXPECT_EQ(std::string(QVUpdaterGetErrorFileName(run.h)), (w.install / qv::kFolderLockName).string());
    ExpectRelease3(w, "without locks");
}

// The same from qvupdate, on a file system whose flock answers ENOLCK (a preloaded stand-in for
// a network file system without its lock service): the patch goes on and the program says it
// ran without the lock.
TEST(PhasesLock, QvupdateOnAFileSystemWithoutLocksGoesOnAndSaysSo) {
    World w({}, 4);
    w.InstallRelease(1);
    const auto out = qvtest::runCommand(qvtest::withoutFolderLocks(QvupdatePatch(w)));
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("patch done"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(std::string("note: ") + qv::kFolderWithoutLockMessage + " ("), std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("LCK_N" + std::to_string(ENOLCK) + ")\n"), std::string::npos) << out.out;
    ExpectRelease3(w, "qvupdate without locks");
}

// qvupdate COMMAND (patch, verify, seed) with its options for the world, as the test's user.
std::vector<std::string> Qvupdate(const World& w, const std::string& command, const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = QvupdatePatch(w, more);
    argv[1] = command;
    return argv;
}

// The game folder moved aside during a run and a link to another folder (one the run's user
// may write and the mover may not, as root's own) put at its name, before each step that
// reaches files in the folder: the work area's next folders, a torrent's files, the version
// file, the repair's checks and downloads. Nothing lands in the other folder; the run
// completes in the folder it locked (or ends with 14).
TEST(PhasesLock, AFolderSwappedForALinkDuringTheRunIsNotLeft) {
    World w({}, 4);
    const std::string damaged = w.Release(3).begin()->first;
    const struct {
        const char* what;
        const char* command;  // patch from release 1, or a full verify of a damaged release 3
        std::string when;     // the moment of the swap (see withFolderSwappedDuringRun)
    } cases[] = {
        {"the version's work folder made", "patch", "/$Patch$/3"},
        {"a torrent's file saved", "patch", "/Patch"},
        {"the manifest's records written, the version file next", "patch",
         "/FileInfoMap_" + std::string(kGame) + ".dat"},
        {"the repair's work folder made, its checks next", "verify", "/$Patch$/3"},
    };
    const fs::path held = w.install.string() + ".held", other = w.dir.path() / "other";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(w.install);
        fs::remove_all(held);
        fs::remove_all(other);
        fs::create_directories(other);
        const bool verify = std::strcmp(c.command, "verify") == 0;
        w.InstallRelease(verify ? 3 : 1);
        if (verify) qvtest::writeFile(w.install / damaged, "damaged");
        const std::vector<std::string> argv =
            verify ? Qvupdate(w, "verify", {"--full", "1"}) : QvupdatePatch(w);
        const auto out = qvtest::runCommand(
            qvtest::withFolderSwappedDuringRun(argv, w.install.string(), other.string(), c.when,
                                               w.dir.path() / "swap"));
        ASSERT_TRUE(fs::is_symlink(w.install)) << "the folder was not swapped: " << out.out << out.err;
        std::vector<std::string> outside;
        for (const auto& entry : fs::recursive_directory_iterator(other)) outside.push_back(entry.path().string());
        EXPECT_EQ(outside, std::vector<std::string>{}) << "written outside the folder locked: " << out.out;
        const bool refused = out.exitCode == 1 && out.out.find(" failed: result 14") != std::string::npos;
        EXPECT_TRUE(out.exitCode == 0 || refused) << out.out << out.err;
        fs::remove(w.install);
        fs::rename(held, w.install);
        if (out.exitCode == 0) ExpectRelease3(w, c.what);
    }
}

// While a writer holds the folder (here a seed of qvupdate, serving the work area until it
// is stopped), what a player or an admin does around the lock file does not let a second
// writer in: a chmod of the file, sharing the folder read-only (chmod -R go+rX), opening it
// to the group (chmod g+w), a copy of a backup over it (cp -a). The patch says the folder
// is in use by the seed and changes nothing; once the seed has ended the patch runs and the
// folder is the release, byte for byte.
TEST(PhasesLock, AChmodOrACopyAroundAHeldLockKeepsTheSecondWriterOut) {
    const struct {
        const char* what;
        std::function<void(const fs::path& game, const fs::path& backup)> change;
    } cases[] = {
        {"chmod 644 of the lock file",
         [](const fs::path& game, const fs::path&) {
             ASSERT_EQ(::chmod((game / qv::kFolderLockName).c_str(), 0644), 0);
         }},
        {"chmod -R go+rX of the folder",
         [](const fs::path& game, const fs::path&) {
             const auto r = qvtest::runCommand({"chmod", "-R", "go+rX", game.string()});
             ASSERT_EQ(r.exitCode, 0) << r.err;
         }},
        {"chmod g+w of the folder",
         [](const fs::path& game, const fs::path&) {
             const auto r = qvtest::runCommand({"chmod", "g+w", game.string()});
             ASSERT_EQ(r.exitCode, 0) << r.err;
         }},
        {"cp -a of a backup over the folder",
         [](const fs::path& game, const fs::path& backup) {
             const auto r = qvtest::runCommand({"cp", "-a", backup.string() + "/.", game.string() + "/"});
             ASSERT_EQ(r.exitCode, 0) << r.err;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w({}, 4);
        w.InstallRelease(1);
        ASSERT_EQ(::chmod(w.install.c_str(), 0700), 0);
        const fs::path lock = w.install / qv::kFolderLockName, backup = w.dir.path() / "backup";
        {
            qv::FolderLock made;  // the lock file as an earlier run left it, then a backup with it
            ASSERT_EQ(made.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
        }
        ASSERT_EQ(qvtest::runCommand({"cp", "-a", w.install.string(), backup.string()}).exitCode, 0);
        ASSERT_EQ(::chmod((backup / qv::kFolderLockName).c_str(), 0644), 0);
        ASSERT_EQ(::chmod(backup.c_str(), 0755), 0);
        const auto before = w.Tree();
        std::vector<std::string> quiet{"sh", "-c", "exec \"$@\" > /dev/null", "sh"};
        for (const std::string& a : Qvupdate(w, "seed", {"--seconds", "600"})) quiet.push_back(a);
        const pid_t seed = qvtest::spawnChild(quiet);  // the shell becomes the seed
        struct stat held {};
        ASSERT_TRUE(qvtest::waitFor(
            [&] { return ::stat(lock.c_str(), &held) == 0 && qv::FindFlockHolder(held, nullptr, nullptr); },
            std::chrono::seconds(120)))
            << "the seed took no lock";
        c.change(w.install, backup);
        const auto second = qvtest::runCommand(QvupdatePatch(w));
        EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
        EXPECT_NE(second.out.find("patch failed: result 24"), std::string::npos) << second.out;
        EXPECT_NE(second.out.find("in use by process " + std::to_string(seed) + " (qvupdate)"), std::string::npos)
            << second.out;
        EXPECT_EQ(w.Tree(), before) << "a second writer ran";
        struct stat now {};
        ASSERT_EQ(::lstat(lock.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, held.st_ino) << "the held lock file was replaced";
        ::kill(seed, SIGTERM);
        const int status = qvtest::waitChild(seed, std::chrono::seconds(120));
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto after = qvtest::runCommand(QvupdatePatch(w));
        EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
        ExpectRelease3(w, c.what);
    }
}

// A game folder of root's shared with a player by an ACL (setfacl -R -m u:65534:rwX, with the
// same default for what is made in it), the player's run first: its patch makes the folder's
// lock file and ends at the release, and root's verify after it takes the lock through the
// player's file as it is. Before, the player could not make the lock file the folder's group
// (the folder's mode shows the ACL's mask), and its run ended with 14.
TEST(PhasesLock, APlayerSharingTheFolderByAnAclPatchesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("setpriv") || !qvtest::haveProgram("setfacl")) GTEST_SKIP() << "needs setpriv and setfacl";
    World w({}, 4);
    w.InstallRelease(1);
    const fs::path lock = w.install / qv::kFolderLockName;
    ASSERT_FALSE(fs::exists(lock));
    if (qvtest::runCommand({"setfacl", "-R", "-m", "u:65534:rwX,d:u:65534:rwX", w.install.string()}).exitCode != 0) {
        GTEST_SKIP() << "no ACLs on " << w.install;
    }
    std::string why;
    const std::vector<std::string> argv = AsNobody(w, QvupdatePatch(w), why);
    if (argv.empty()) GTEST_SKIP() << why;
    const auto out = qvtest::runCommand(argv);
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("patch done: local version 3"), std::string::npos) << out.out;
    ExpectRelease3(w, "the player's patch");
    struct stat players {};
    ASSERT_EQ(::lstat(lock.c_str(), &players), 0);
    EXPECT_EQ(players.st_uid, 65534u) << "made by the player";
    const auto verify = qvtest::runCommand(Qvupdate(w, "verify", {"--full", "1"}));
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, players.st_ino) << "root takes the player's lock file as it is";
}

// A read-only install: the game folder is root's (0755) and a player (uid 65534) runs. What
// need not write takes no lock and writes nothing, and ends well: a verify that finds the
// folder intact, a check-only verify, a seed. A repair that has to write ends with 14,
// naming what it could not write (its work area). The folder is as it was, with no lock
// file made.
TEST(PhasesLock, AReadOnlyInstallVerifiesAndSeedsForAPlayer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    World w({}, 4);
    w.InstallRelease(3);
    ASSERT_EQ(::chmod(w.install.c_str(), 0755), 0);
    const auto before = w.Tree();
    const std::string manifest = qvtest::readFile(w.install / ("FileInfoMap_" + std::string(kGame) + ".dat"));
    const struct {
        const char* what;
        std::vector<std::string> argv;
        const char* said;
    } runs[] = {
        {"verify", Qvupdate(w, "verify", {"--full", "1"}), "verify done"},
        {"check-only verify", Qvupdate(w, "verify", {"--full", "1", "--check-only", "1"}), "verify done"},
        {"seed", Qvupdate(w, "seed", {"--seconds", "2"}), "seed stopped"},
    };
    for (const auto& r : runs) {
        std::string why;
        const std::vector<std::string> argv = AsNobody(w, r.argv, why);
        if (argv.empty()) GTEST_SKIP() << why;
        const auto out = qvtest::runCommand(argv);
        EXPECT_EQ(out.exitCode, 0) << r.what << ": " << out.out << out.err;
        EXPECT_NE(out.out.find(r.said), std::string::npos) << r.what << ": " << out.out;
        EXPECT_EQ(out.out.find("note:"), std::string::npos) << r.what << ": nothing to say: " << out.out;
        EXPECT_FALSE(fs::exists(w.install / qv::kFolderLockName)) << r.what;
        EXPECT_FALSE(fs::exists(w.install / "$Patch$")) << r.what;
        EXPECT_EQ(w.Tree(), before) << r.what;
    }
    EXPECT_EQ(qvtest::readFile(w.install / ("FileInfoMap_" + std::string(kGame) + ".dat")), manifest);
    // A damaged file: the repair has to write, and names the first thing it could not.
    const std::string damaged = w.Release(3).begin()->first;
    fs::remove(w.install / damaged);
    std::string why;
    const auto out = qvtest::runCommand(AsNobody(w, Qvupdate(w, "verify", {"--full", "1"}), why));
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_NE(out.out.find("verify failed: result 14"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("error message: " + std::string(std::strerror(EACCES)) + "\n"), std::string::npos)
        << out.out;
    // The first thing the repair writes is its work area.
    EXPECT_NE(out.out.find("error file: " + (w.install / "$Patch$").string() + "\n"), std::string::npos) << out.out;
    EXPECT_FALSE(fs::exists(w.install / qv::kFolderLockName));
}

// Every entry below folder (the lock file and the work area too) with what a write, a
// removal, a rename or a change of mode would change: its kind, inode, size and times.
std::map<std::string, std::string> EntriesWithStamps(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::vector<fs::path> paths{folder};
    for (const auto& entry : fs::recursive_directory_iterator(folder)) paths.push_back(entry.path());
    for (const fs::path& path : paths) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        out[fs::relative(path, folder).generic_string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    }
    return out;
}

// A patch of a read-only install that is at the release already has nothing to write: it
// ends well and the folder is as it was, with no lock file made, whether a player runs it
// on root's folder (0755) or root runs it on a read-only mount (where no private mount can
// be made, that case is left out and said).
TEST(PhasesLock, AReadOnlyInstallAtTheReleasePatchesWithoutAWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    World w({}, 4);
    w.InstallRelease(3);
    ASSERT_EQ(::chmod(w.install.c_str(), 0755), 0);
    const std::string patch = [&] {
        std::string text;
        for (const std::string& a : Qvupdate(w, "patch")) text += "'" + a + "' ";
        return text;
    }();
    const std::string folder = "'" + w.install.string() + "'";
    const bool mounts = qvtest::runCommand({"unshare", "-m", "true"}).exitCode == 0;
    std::string why;
    const struct {
        const char* what;
        std::vector<std::string> argv;  // empty: cannot be run here
    } runs[] = {
        {"a player on root's folder", AsNobody(w, Qvupdate(w, "patch"), why)},
        {"root on a read-only mount",
         mounts ? std::vector<std::string>{"unshare", "-m", "sh", "-c",
                                           "mount --bind " + folder + " " + folder + " && mount -o remount,bind,ro " +
                                               folder + " " + folder + " && exec " + patch}
                : std::vector<std::string>{}},
    };
    const auto before = EntriesWithStamps(w.install);
    for (const auto& r : runs) {
        if (r.argv.empty()) {
            std::printf("left out: %s (%s)\n", r.what, why.empty() ? "no private mount here" : why.c_str());
            continue;
        }
        const auto out = qvtest::runCommand(r.argv);
        EXPECT_EQ(out.exitCode, 0) << r.what << ": " << out.out << out.err;
        EXPECT_NE(out.out.find("patch done: local version 3"), std::string::npos) << r.what << ": " << out.out;
        EXPECT_EQ(EntriesWithStamps(w.install), before) << r.what << ": written";
    }
}

// A check-only verify only reads: beside another process that holds the folder's lock with
// a file of its own in the work area, in a folder at release 3 whose version file still
// says 2 (as a kill between the last file and the version file leaves it), it ends well
// (every file is the release's) and nothing in the folder is made, changed or removed: the
// holder's file stays, the version file says 2. Before, it removed the work area with the
// holder's file and rewrote the version file.
TEST(PhasesLock, ACheckOnlyVerifyBesideAHeldLockWritesNothing) {
    if (!qvtest::haveProgram("flock")) GTEST_SKIP() << "the flock tool is not installed";
    World w({}, 4);
    w.InstallRelease(3);
    const fs::path versionFile = w.install / ("VersionInfo_" + std::string(kGame) + ".ini");
    qvtest::writeFile(versionFile, "[VersionInfo]\nGlobalVersion=2\n");
    const fs::path lock = w.install / qv::kFolderLockName, holders = w.install / "$Patch$" / "3" / "holders.part";
    {
        qv::FolderLock made;  // the lock file as a run leaves it
        ASSERT_EQ(made.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    const pid_t holder = HoldWithShell(lock, false);
    ASSERT_TRUE(qvtest::waitFor([&] {
        return LockedByAnyone(lock) && qvtest::readFile("/proc/" + std::to_string(holder) + "/comm") == "sleep\n";
    }));
    qvtest::writeFile(holders, "in the making");
    const auto before = EntriesWithStamps(w.install);
    // Where strace runs here it lists every call that could write below the folder (its -y
    // names the folder of a call made relative to a descriptor). Not beside the leak checker
    // of an AddressSanitizer build, which cannot work under a tracer.
    const fs::path calls = w.dir.path() / "calls.txt";
#if defined(__SANITIZE_ADDRESS__)
    const bool traced = false;
#else
    const bool traced = qvtest::haveProgram("strace") &&
                        qvtest::runCommand({"strace", "-o", "/dev/null", "true"}).exitCode == 0;
#endif
    std::vector<std::string> argv = Qvupdate(w, "verify", {"--full", "1", "--check-only", "1"});
    if (traced) {
        argv.insert(argv.begin(), {"strace", "-f", "-qq", "-y", "-o", calls.string(), "-e",
                                   "trace=open,openat,openat2,creat,truncate,ftruncate,mkdir,mkdirat,rmdir,unlink,"
                                   "unlinkat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,chmod,fchmod,"
                                   "fchmodat,chown,fchown,fchownat,lchown,setxattr,fsetxattr,removexattr,"
                                   "fremovexattr,utimensat"});
    }
    const auto out = qvtest::runCommand(argv);
    ::kill(holder, SIGKILL);
    qvtest::waitChild(holder);
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    if (traced) {
        std::vector<std::string> writes;
        std::istringstream lines(qvtest::readFile(calls));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(w.install.string()) == std::string::npos) continue;
            const bool open = line.find(" open") != std::string::npos || line.find("creat(") != std::string::npos;
            const bool forWriting = line.find("O_WRONLY") != std::string::npos ||
                                    line.find("O_RDWR") != std::string::npos || line.find("O_CREAT") != std::string::npos ||
                                    line.find("O_TRUNC") != std::string::npos;
            if (!open || forWriting) writes.push_back(line);
        }
        EXPECT_EQ(writes, std::vector<std::string>{}) << "written below the folder";
    } else {
        std::printf("strace cannot run here: the folder's entries and stamps are compared alone\n");
    }
    EXPECT_NE(out.out.find("verify done"), std::string::npos) << out.out;
    EXPECT_TRUE(fs::exists(holders)) << "the holder's file was removed";
    EXPECT_EQ(qvtest::readFile(versionFile), "[VersionInfo]\nGlobalVersion=2\n");
    EXPECT_EQ(EntriesWithStamps(w.install), before) << "the folder was changed";
}

// Clones a child that runs argv at pid `want` (a pid that has been freed): -1 when the
// kernel does not let this process choose it.
pid_t SpawnAtPid(pid_t want, const std::vector<std::string>& argv) {
    struct CloneArgs {  // struct clone_args of clone3, version 2
        uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size,
            cgroup;
    } args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&want);
    args.set_tid_size = 1;
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    const long pid = ::syscall(435 /* clone3 */, &args, sizeof args);
    if (pid == 0) {
        ::execvp(raw[0], raw.data());
        _exit(127);
    }
    return pid < 0 ? -1 : static_cast<pid_t>(pid);
}

// "In use" names a process only when one of its descriptors is the lock file with the lock on
// it. Here the taker (root) hands its descriptor to a child and ends, and its pid goes to an
// unrelated process of root; a player's patch (uid 65534, who cannot look into root's
// processes) waits, says the folder is in use by a process that cannot be told, and never
// names the unrelated one.
TEST(PhasesLock, InUseNeverNamesAProcessThatReusedTheTakersPid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    if (!qvtest::haveProgram("setpriv")) GTEST_SKIP() << "needs setpriv";
    World w({}, 4);
    w.InstallRelease(1);
    GiveToNobody(w.install);
    const fs::path lock = w.install / qv::kFolderLockName;
    {
        qv::FolderLock made;
        ASSERT_EQ(made.Take(lock.string(), std::chrono::milliseconds(0), nullptr), qv::LockResult::Taken);
    }
    // The taker's descriptor is inherited by the holder it starts.
    const qvtest::FlockHolder took = qvtest::holdFlockInChild(
        lock,
        [] {
            const pid_t holder = ::fork();
            if (holder == 0) {
                ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
                _exit(127);
            }
            return std::to_string(holder);
        },
        false);
    const pid_t taker = took.pid;
    ASSERT_GE(taker, 0);
    ASSERT_TRUE(took.reported);
    const pid_t holder = static_cast<pid_t>(std::atol(took.report.c_str()));
    ASSERT_EQ(qvtest::waitChild(taker), 0);  // the taker has ended and its pid is free
    const pid_t unrelated = SpawnAtPid(taker, {"tail", "-f", "/dev/null"});
    if (unrelated < 0) {
        ::kill(holder, SIGKILL);
        GTEST_SKIP() << "this kernel does not let the test choose a pid: " << std::strerror(errno);
    }
    ASSERT_EQ(unrelated, taker);
    std::string why;
    const std::vector<std::string> argv = AsNobody(w, QvupdatePatch(w), why);
    qvtest::CommandResult out;
    if (!argv.empty()) out = qvtest::runCommand(argv);
    ::kill(unrelated, SIGKILL);
    qvtest::waitChild(unrelated);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);  // reparented: reaped by whoever adopted it, if not here
    if (argv.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_NE(out.out.find("patch failed: result 24"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("error message: the game folder is in use by a process that cannot be told\n"),
              std::string::npos)
        << out.out;
    EXPECT_EQ(out.out.find("process " + std::to_string(taker)), std::string::npos) << out.out;
}

// A run that went without the lock (its file system refuses locks) says so also when it
// fails, in front of its cause (here a patch whose release manifest does not match the
// server's digest), and when it is stopped (a seed).
TEST(PhasesLock, TheNoLockNoteIsSaidByAFailingRunToo) {
    World w({}, 4);
    w.InstallRelease(1);
    w.answer(std::string(40, 'A'));
    const auto out = qvtest::runCommand(qvtest::withoutFolderLocks(QvupdatePatch(w)));
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_NE(out.out.find("patch failed: result 23"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find(std::string("error message: ") + qv::kFolderWithoutLockPrefix + "a file has the wrong content\n"),
              std::string::npos)
        << out.out;
    // A seed, which ends by being stopped, says it as a note.
    w.answer(w.Value("release", "mFileInfoHashValue"));
    const auto seed = qvtest::runCommand(qvtest::withoutFolderLocks(Qvupdate(w, "seed", {"--seconds", "1"})));
    EXPECT_EQ(seed.exitCode, 0) << seed.out << seed.err;
    EXPECT_NE(seed.out.find(std::string("note: ") + qv::kFolderWithoutLockMessage + " (\\nLCK_N"), std::string::npos)
        << seed.out;
}

// No room for the lock file (a file system with no inode left) is a full disk, 13, with the
// system's words and the lock file named.
TEST(PhasesLock, NoRoomForTheLockFileIsAFullDisk) {
    if (qvtest::runCommand({"unshare", "-m", "true"}).exitCode != 0) GTEST_SKIP() << "no mount namespace here";
    World w({}, 4);
    std::string patch;
    for (const std::string& a : QvupdatePatch(w)) patch += "'" + a + "' ";
    const auto out = qvtest::runCommand(
        {"unshare", "-m", "sh", "-c",
         "mount -t tmpfs -o size=64k,nr_inodes=1 tmpfs '" + w.install.string() + "' && exec " + patch});
    EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
    EXPECT_NE(out.out.find("patch failed: result 13"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("error message: " + std::string(std::strerror(ENOSPC)) + "\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("error file: " + (w.install / qv::kFolderLockName).string() + "\n"), std::string::npos)
        << out.out;
}

// A repository file fetched but not written whole or not put in place fails with
// kQVUpdaterWriteFailed (a file that could not be made at all is kQVUpdaterCreateFailed),
// with the system's words for it and the file.
TEST(PhasesPatch, FetchThatFailsWhileWritingIsAWriteFailure) {
    World w;
    qv::SetBeforeRenameHookForTest([](const std::string&, const std::string& target) {
        return target.find("$Patch$") != std::string::npos && target.find("FileInfoMap_") != std::string::npos
                   ? EIO
                   : 0;
    });
    const PatchOutcome out = Patch(w);
    qv::SetBeforeRenameHookForTest(nullptr);
    EXPECT_EQ(out.result, kQVUpdaterWriteFailed) << out.log;
    EXPECT_NE(out.log.find("_W5_3"), std::string::npos) << out.log;
    EXPECT_EQ(out.message, std::strerror(EIO));
    EXPECT_NE(out.file.find("FileInfoMap_"), std::string::npos) << out.file;
}

// A patch torrent whose entries lie directly below its name cannot be read for languages:
// the patch ends with kQVUpdaterTorrentRefused (in DTF, before anything is fetched), also
// when no language is registered.
TEST(PhasesPatch, PatchTorrentWithoutTheFolderLayoutIsRefused) {
    World w({"--mode", "direct"});
    w.InstallRelease(1);
    const fs::path packed = w.published.gameRepository / "3" / "Patch" / "1" /
                            ("Patch_" + std::string(kGame) + "_1_3.torrent.zip");
    ASSERT_TRUE(fs::exists(packed)) << packed;
    const std::string flat = std::string("d4:infod5:filesld6:lengthi10e4:pathl10:f0.bin.zipeee") +
                             "4:name5:Patch12:piece lengthi32768e6:pieces20:" + std::string(20, 'x') + "ee";
    const fs::path plain = w.dir.path() / "flat.torrent";
    qvtest::writeFile(plain, flat);
    fs::remove(packed);
    ASSERT_EQ(qv::CompressLzmaFile(plain.c_str(), packed.c_str(), 0), 0);
    Session run(w);
    EXPECT_EQ(run.patch(), kQVUpdaterTorrentRefused) << run.log;
}

}  // namespace

namespace swapped_links {

// Regular files anywhere below folder (links not followed).
std::vector<std::string> FilesBelow(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->symlink_status().type() == fs::file_type::regular) {
            out.push_back(fs::relative(it->path(), folder).generic_string());
        }
    }
    return out;
}

// The folders below from, made again below to: what a run writing through a link to `to`
// would need to find there.
void MirrorFolders(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    if (!fs::is_directory(from)) return;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && !it->is_symlink()) fs::create_directories(to / fs::relative(it->path(), from));
    }
}

}  // namespace swapped_links

// A folder of the work area or of the game replaced by a link to a folder elsewhere while
// qvupdate runs: the swap comes once files are already made in the work area and the
// torrent's last file is still arriving (nginx holds it back), so the run still has
// files to download, make, put in place and record. Nothing is ever written through the
// link: the run ends at the release or with its cause, and never says it is done with a
// file outside. With the link gone, the next run ends at the release.
TEST(PhasesPatch, ALinkSwappedInDuringARunIsNeverFollowed) {
    using namespace swapped_links;
    struct Case {
        const char* what;
        const char* command;  // patch: a fresh install; verify: a repair of every file
        const char* swapped;  // below the install folder
    };
    const std::array<Case, 5> cases{{
        {"install, the version's work folder", "patch", "$Patch$/3"},
        {"install, the work area", "patch", "$Patch$"},
        {"install, a game folder made during the run", "patch", "data/sub"},
        {"repair, the version's work folder", "verify", "$Patch$/3"},
        {"repair, a game folder", "verify", "data/sub"},
    }};
    qvtest::SampleGameOptions sample;
    sample.gameId = kGame;
    sample.files = 24;
    const auto release = qvtest::SampleGameRelease(sample, 3);
    std::string slow;  // the torrent's last file, in byte order of the paths
    for (const auto& [path, file] : release) slow = path;
    ASSERT_EQ(slow.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789./"), std::string::npos);
    std::string pattern;
    for (char ch : slow) pattern += ch == '.' ? std::string("\\.") : std::string(1, ch);
    for (const Case& c : cases) {
        const bool repair = std::strcmp(c.command, "verify") == 0;
        // nginx sends a second's worth at once and the rest a second later.
        const size_t rate = std::max<size_t>(64, release.at(slow).content.size() * 2 / 3);
        qvtest::NginxOptions slowLast;
        slowLast.serverConfig = "location ~ \"/Zip/" + pattern + "\\.zip$\" { limit_rate " +
                                std::to_string(rate) + "; }";
        World w({}, sample.files, std::move(slowLast));
        if (repair) {
            w.InstallRelease(3);
            for (const auto& [path, file] : release) {
                if (!file.content.empty()) qvtest::writeFile(w.install / path, file.content.substr(0, 1));
            }
        }
        const fs::path outside = w.dir.path() / "outside";
        const fs::path aside = w.dir.path() / "aside";
        fs::create_directories(outside);
        std::vector<std::string> argv{qvtest::binPath("qvupdate").string(), c.command, "--game", kGame,
                                      "--dir", w.install.string(), "--server", w.server.endpoint()};
        if (repair) {
            for (const char* option : {"--full", "1", "--check-only", "0"}) argv.push_back(option);
        }
        const fs::path output = w.dir.path() / "run.out";
        std::string text;
        int exitCode = -1;
        {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(out, 0);
            qvtest::ChildProcess child;
            child.start(argv, out);
            ::close(out);
            const fs::path made = w.install / "$Patch$" / "3" / "Patch" / "Zip";
            const auto slowArrived = [&] {
                for (const auto& e : w.nginx.accessLog()) {
                    if (e.uri.find("/Zip/" + slow + ".zip") != std::string::npos) return true;
                }
                return false;
            };
            const auto madeOne = [&] {
                for (const auto& [path, file] : release) {
                    if (path != slow && fs::exists(made / path)) return true;
                }
                return false;
            };
            ASSERT_TRUE(qvtest::waitFor([&] { return child.exited() || (madeOne() && !slowArrived()); }))
                << c.what;
            ASSERT_FALSE(child.exited()) << c.what << ": the run ended before the swap\n"
                                         << qvtest::readFile(output);
            ASSERT_FALSE(slowArrived()) << c.what;
            // The swap: the folder goes aside (out of the game), a link to outside takes its
            // place; outside holds the same folders, so a followed link would find them.
            const fs::path at = w.install / c.swapped;
            MirrorFolders(at, outside);
            // One step as the run sees it: the link is made beside the folder and exchanged
            // with it, so no moment finds nothing at the name.
            if (fs::exists(at)) {
                const fs::path link = at.string() + ".swap";
                fs::create_directory_symlink(outside, link);
                ASSERT_EQ(::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0) << c.what;
                fs::rename(link, aside);
            } else {
                fs::create_directories(at.parent_path());
                fs::create_directory_symlink(outside, at);
            }
            ASSERT_FALSE(child.exited()) << c.what << ": the swap must fall inside the run";
            ASSERT_TRUE(qvtest::waitFor([&] { return child.exited(); })) << c.what;
            text = qvtest::readFile(output);
            exitCode = text.find(std::string(c.command) + " done") != std::string::npos ? 0 : 1;
        }
        EXPECT_EQ(FilesBelow(outside), std::vector<std::string>{}) << c.what << ": written through the link\n"
                                                                   << text;
        if (exitCode == 0) {
            // Done means done: the release is in place through real folders.
            fs::remove_all(w.install / c.swapped);
            if (fs::exists(aside)) fs::rename(aside, w.install / c.swapped);
            EXPECT_EQ(w.Tree(), w.Release(3)) << c.what << text;
        } else {
            EXPECT_NE(text.find(std::string(c.command) + " failed: result "), std::string::npos) << c.what << text;
            const size_t message = text.find("error message: ");
            ASSERT_NE(message, std::string::npos) << c.what << text;
            EXPECT_NE(text[message + std::strlen("error message: ")], '\n') << c.what << ": no cause\n" << text;
            // The cause is the link, named by its own path or by the file the run reached it
            // through (the work area clears a link it meets and makes its folder anew, so where
            // the run meets the swap depends on when it comes).
            EXPECT_NE(text.find("error file: "), std::string::npos) << c.what << text;
            EXPECT_NE(text.find(std::string("error message: ") + qv::kRefusedLinkText + "\n"),
                      std::string::npos)
                << c.what << text;
        }
        // Without the link (or the folder the run made anew in its place) the next run ends
        // at the release.
        fs::remove_all(w.install / c.swapped);
        fs::remove_all(aside);
        const auto again = qvtest::runCommand(argv);
        ASSERT_EQ(again.exitCode, 0) << c.what << again.out << again.err;
        EXPECT_EQ(w.Tree(), w.Release(3)) << c.what;
        EXPECT_EQ(FilesBelow(outside), std::vector<std::string>{}) << c.what;
        const size_t last = text.find(std::string(c.command) + " ");
        std::printf("%s: %s", c.what, last == std::string::npos ? "?\n" : text.substr(last).c_str());
    }
}

namespace {

// What stands in a patch's way is named for what it is in qvupdate's message, with its path
// as the error file: a plain file where a folder of the release belongs is no folder (it is
// no link either). (A folder where a file belongs is damage the patch replaces, and so is
// whatever sits in the work area: UpdaterDamage.WhateverSitsAtANameEndsAtOnceAndIsRepaired,
// UpdaterDamage.WhateverSitsInTheWorkAreaIsCleared.)
TEST(PhasesPatch, WhatStandsInTheWayIsNamedForWhatItIs) {
    struct Case {
        const char* what;
        std::function<fs::path(World& w)> plant;  // the path of what it put in the way
        int result;
        int cause;
    };
    const Case cases[] = {
        {"a plain file where a folder of the release belongs",
         [](World& w) {
             fs::remove_all(w.install / "data/sub/deep");
             qvtest::writeFile(w.install / "data/sub/deep", "not a folder");
             return w.install / "data/sub/deep";
         },
         kQVUpdaterCreateFailed, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const fs::path planted = c.plant(w);
        const auto out = qvtest::runCommand(QvupdatePatch(w));
        EXPECT_EQ(out.exitCode, 1) << out.out << out.err;
        EXPECT_NE(out.out.find("patch failed: result " + std::to_string(c.result) + "\n"), std::string::npos)
            << out.out;
        EXPECT_NE(out.out.find("error message: " + std::string(std::strerror(c.cause)) + "\n"), std::string::npos)
            << out.out;
        EXPECT_NE(out.out.find("error file: " + planted.string() + "\n"), std::string::npos) << out.out;
    }
}

}  // namespace

namespace {

// A stop while the web seed sends the game's files a byte a second: the phase ends stopped
// and the handle's destruction (which stops the engine) follows within seconds, where a
// transfer that nothing cut held both for minutes; nothing was put in place, and no
// version was written.
TEST(PhasesStop, StopDuringASlowWebSeedEndsThePhaseAndTheHandleAtOnce) {
    qvtest::NginxOptions slowSeed;
    slowSeed.serverConfig = "location ~ \"/Zip/\" { limit_rate 1; }\n    location = /status { stub_status; }";
    World w({}, 40, std::move(slowSeed));
    const auto before = w.Tree();
    auto run = std::make_unique<Session>(w);
    ASSERT_EQ(run->check(), kQVUpdaterOk) << run->log;
    ASSERT_EQ(QVUpdaterStartPatch(run->h, 0), kQVUpdaterOk);
    // Underway: nginx writes a web-seed answer besides the status page.
    int result = -1;
    ASSERT_TRUE(qvtest::waitFor([&] { return w.nginx.writingNow() >= 2 || QVUpdaterIsCompleted(run->h, &result) == 0; },
                                std::chrono::seconds(60)));
    ASSERT_EQ(result, -1) << "the phase ended before its download: " << QVUpdaterGetErrorLog(run->h);
    ASSERT_EQ(QVUpdaterStop(run->h), kQVUpdaterOk);
    // Within about a second each; the bounds only tell that from minutes on a loaded machine.
    EXPECT_TRUE(qvtest::waitFor([&] { return QVUpdaterIsCompleted(run->h, &result) == kQVUpdaterOk; },
                                std::chrono::seconds(20)));
    EXPECT_EQ(result, kQVUpdaterStopped) << QVUpdaterGetErrorLog(run->h);
    std::atomic<bool> destroyed{false};
    std::thread destroy([&] {
        run.reset();
        destroyed = true;
    });
    const bool prompt = qvtest::waitFor([&] { return destroyed.load(); }, std::chrono::seconds(20));
    if (!prompt) w.nginx.stop();  // the transfers then fail at once and the thread ends
    destroy.join();
    EXPECT_TRUE(prompt) << "the handle's destruction waited for the web seed";
    EXPECT_EQ(w.Tree(), before);
    EXPECT_FALSE(fs::exists(w.install / ("VersionInfo_" + std::string(kGame) + ".ini")));
}

}  // namespace
