// The pre-download and the content-level phases end to end (the world is in
// levels_world.h): what was fetched is read from nginx's access log, what was installed
// is compared with the release's own files.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "updater/folder_lock.h"
#include "updater/tests/levels_world.h"

namespace {

using namespace levelstest;

// The pre-download fetches the first files of the next patch; the patch, once released,
// finds them complete and fetches only the rest.
TEST(DownloadPhase, FirstFilesAheadThenPatchFetchesTheRest) {
    World w({.languages = true, .releaseVersion = 2, .downloadIndex = 2});
    w.InstallRelease(2);
    World::NextPatch next;
    ASSERT_NO_FATAL_FAILURE(w.NextPatchOrder(next));
    w.answer(2, static_cast<uint32_t>(next.index));

    Handle run(w);
    ASSERT_EQ(run.download(), kQVUpdaterOk) << run.log;
    int local = -1, server = -1;
    ASSERT_EQ(QVUpdaterGetDownloadIndex(run.h, &local, &server), kQVUpdaterOk);
    EXPECT_EQ(local, static_cast<int>(next.index));
    EXPECT_NE(qvtest::readFile(w.VersionPath()).find("DownloadIndex=" + std::to_string(next.index)), std::string::npos)
        << qvtest::readFile(w.VersionPath());
    EXPECT_EQ(w.Tree(), w.Release(2)) << "the game itself is untouched";

    // Complete copies of repository files in the work area of version 3.
    ASSERT_TRUE(fs::exists(w.install / "$Patch$" / "3" / "Patch"));
    const std::set<std::string> complete = w.CompleteInWorkArea(3);
    ExpectFirstFilesComplete(w, 3, next.order, next.index, complete);

    std::set<std::string> rest;
    PatchFetchesOnlyTheRest(w, 3, complete, rest);
    for (size_t i = 0; i < next.index; ++i) {
        EXPECT_EQ(rest.count(next.order[i]), 0u) << next.order[i] << " was fetched twice";
    }
}

// While the pre-download runs, the file list holds the selected files only: a download
// of the first 2 files of a larger patch torrent lists exactly those 2.
TEST(DownloadPhase, FileListHoldsOnlyTheSelectedFiles) {
    World w({.releaseVersion = 2, .downloadIndex = 2});
    w.InstallRelease(2);
    Handle run(w);
    ASSERT_EQ(run.check(), kQVUpdaterOk) << run.log;
    // Slow enough that the running phase is seen by the polls below.
    ASSERT_EQ(QVUpdaterSetHttpDownloadBandwidthLimit(run.h, 48 * 1024), kQVUpdaterOk);
    ASSERT_EQ(QVUpdaterStartDownload(run.h), kQVUpdaterOk);
    int most = 0;
    std::set<std::string> listed;
    int result = -1;
    const bool ended = qvtest::waitFor([&] {
        QVUpdaterFileList files{};
        EXPECT_EQ(QVUpdaterGetFileList(run.h, &files), kQVUpdaterOk);
        most = std::max(most, files.m_count);
        for (int i = 0; i < files.m_count; ++i) listed.insert(files.m_items[i]->m_path);
        QVUpdaterClearFileList(run.h, &files);
        return QVUpdaterIsCompleted(run.h, &result) == kQVUpdaterOk;
    });
    ASSERT_TRUE(ended);
    ASSERT_EQ(result, kQVUpdaterOk) << QVUpdaterGetErrorLog(run.h);
    EXPECT_EQ(most, 2);
    EXPECT_EQ(listed.size(), 2u);
    for (const std::string& path : listed) {
        EXPECT_EQ(path.rfind("$Patch$/3/", 0), 0u) << path;
    }
}

// A download index of 0 still fetches the torrent and records the index as 0.
TEST(DownloadPhase, IndexZeroFetchesNoFile) {
    World w({.releaseVersion = 2, .downloadIndex = 0});
    w.InstallRelease(2);
    Handle run(w);
    ASSERT_EQ(run.download(), kQVUpdaterOk) << run.log;
    EXPECT_TRUE(w.Fetched(3).empty());
    EXPECT_NE(qvtest::readFile(w.VersionPath()).find("DownloadIndex=0"), std::string::npos);
}

// Levels 2 and 3 are fetched one at a time after the base install, then installed together.
TEST(LevelPhases, DownloadDownloadInstall) {
    World w({.levelCount = 3, .files = 40});
    Handle run(w, 3);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << run.log;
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
    EXPECT_EQ(run.run(QVUpdaterInstallNextLevel), kQVUpdaterThreadFailure) << "nothing fetched to install";

    for (int expected : {2, 3}) {
        ASSERT_EQ(run.run(QVUpdaterDownloadNextLevel), kQVUpdaterOk) << run.log;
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
    ASSERT_EQ(run.run(QVUpdaterInstallNextLevel), kQVUpdaterOk) << run.log;
    EXPECT_EQ(run.level(QVUpdaterGetLocalLevel), 3);
    EXPECT_EQ(w.Tree(), w.Release(3));
    EXPECT_FALSE(fs::exists(w.install / "$Patch$"));
    const std::string state = qvtest::readFile(w.VersionPath());
    EXPECT_NE(state.find("LocalLevel=3"), std::string::npos) << state;
    EXPECT_EQ(run.run(QVUpdaterDownloadNextLevel), kQVUpdaterThreadFailure) << "every level is installed";
}

// A level download that fails on the web seed leaves the level download's own trace: the
// detail names the torrent's file path (not the server's address) and the file name is set.
TEST(LevelPhases, FailedLevelDownloadNamesTheFilePath) {
    World w({.levelCount = 2, .files = 40});
    Handle run(w, 2);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << run.log;
    std::string victim;
    for (const auto& [path, file] : qvtest::SampleGameRelease(w.options, 3)) {
        if (file.level == 2 && !file.content.empty()) {
            victim = path;
            break;
        }
    }
    ASSERT_FALSE(victim.empty());
    fs::remove(w.gameRepository / "3" / "Patch" / "Zip" / (victim + ".zip"));
    const int levelBefore = run.level(QVUpdaterGetDownloadLevel);
    const int result = run.run(QVUpdaterDownloadNextLevel);
    EXPECT_NE(result, kQVUpdaterOk) << run.log;
    EXPECT_EQ(run.level(QVUpdaterGetDownloadLevel), levelBefore);
    EXPECT_NE(run.log.find("_404_3/"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("_404_3/" + std::string("Patch/Zip/") + victim + ".zip"), std::string::npos)
        << run.log;
    EXPECT_EQ(run.log.find("_404_3/127.0.0.1"), std::string::npos) << run.log;
}

// A level file whose fetched copy never matches its digest: the first pass fetches it
// again, the second fails, and the levels stay as they were.
TEST(LevelPhases, SecondPassFailureKeepsTheLevels) {
    World w({.levelCount = 2, .files = 40});
    Handle run(w, 2);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << run.log;
    ASSERT_EQ(run.run(QVUpdaterDownloadNextLevel), kQVUpdaterOk) << run.log;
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
    EXPECT_NE(result, kQVUpdaterOk) << run.log;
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
    ASSERT_EQ(QVUpdaterSetL10NPathTable(run.h, "de", "LANG/DE"), kQVUpdaterOk);
    ASSERT_EQ(QVUpdaterSetL10NPathTable(run.h, "fr", "lang/fr"), kQVUpdaterOk);
    ASSERT_EQ(QVUpdaterDeselectLangCode(run.h, "de"), kQVUpdaterOk);
    ASSERT_EQ(run.download(), kQVUpdaterOk) << run.log;
    const std::set<std::string> early = w.FetchedWhole(3);
    bool anyFrench = false;
    for (const std::string& path : early) {
        EXPECT_FALSE(isLanguage(path, "de")) << path;
        anyFrench = anyFrench || isLanguage(path, "fr");
    }
    EXPECT_TRUE(anyFrench) << "the other language is pre-downloaded";

    w.answer(3, 0);
    ASSERT_EQ(run.patch(), kQVUpdaterOk) << run.log;
    for (const std::string& path : w.FetchedWhole(3)) EXPECT_FALSE(isLanguage(path, "de")) << path;
    auto expected = w.Release(3);
    for (auto it = expected.begin(); it != expected.end();) {
        it = isLanguage(it->first, "de") ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(w.Tree(), expected);

    {
        // While another writer holds the folder the version file is not rewritten under it:
        // the selection ends "in use" after the writers' wait and is undone, so it can be
        // asked again.
        qv::FolderLock other;
        ASSERT_EQ(other.Take((w.install / qv::kFolderLockName).string(), std::chrono::milliseconds(0), nullptr),
                  qv::LockResult::Taken);
        const std::string version = qvtest::readFile(w.VersionPath());
        EXPECT_EQ(QVUpdaterSelectLangCode(run.h, "de"), kQVUpdaterSharingViolation);
        EXPECT_EQ(qvtest::readFile(w.VersionPath()), version);
    }
    ASSERT_EQ(QVUpdaterSelectLangCode(run.h, "de"), kQVUpdaterOk);
    EXPECT_NE(qvtest::readFile(w.VersionPath()).find("[LangFileCheck]"), std::string::npos) << qvtest::readFile(w.VersionPath());
    ASSERT_EQ(run.verify(), kQVUpdaterOk) << run.log;
    EXPECT_EQ(w.Tree(), w.Release(3));
}

}  // namespace

namespace {

// qvupdate as the launcher's stand-in: patch with levels, then every remaining level
// fetched one at a time and installed.
TEST(LevelPhases, QvupdateLevelsFetchesAndInstallsTheRest) {
    World w({.levelCount = 3, .files = 40});
    const std::vector<std::string> common = {"--game", kGame, "--dir", w.install.string(), "--server",
                                             w.server.endpoint(), "--levels", "3"};
    auto command = [&](std::vector<std::string> head) {
        head.insert(head.begin(), qvtest::binPath("qvupdate").string());
        head.insert(head.end(), common.begin(), common.end());
        return qvtest::runCommand(head);
    };
    const auto patch = command({"patch"});
    ASSERT_EQ(patch.exitCode, 0) << patch.out << patch.err;
    const auto levels = command({"levels"});
    ASSERT_EQ(levels.exitCode, 0) << levels.out << levels.err;
    EXPECT_NE(levels.out.find("level 2 downloaded"), std::string::npos) << levels.out;
    EXPECT_NE(levels.out.find("level 3 downloaded"), std::string::npos) << levels.out;
    EXPECT_NE(levels.out.find("levels installed up to 3"), std::string::npos) << levels.out;
    EXPECT_EQ(w.Tree(), w.Release(3));
    const auto again = command({"levels", "--action", "download"});
    EXPECT_EQ(again.exitCode, 1) << again.out;
    EXPECT_NE(again.out.find("result 7"), std::string::npos) << again.out;
}

}  // namespace

namespace {

// While another process is the folder's writer (here the test holds the lock), qvupdate's
// download, seed and levels end as its patch does: the result and the message that says by
// whom the folder is held.
TEST(LevelPhases, QvupdateDownloadSeedAndLevelsSayTheFolderIsInUse) {
    World w({.levelCount = 3, .files = 8});
    qv::FolderLock held;
    ASSERT_EQ(held.Take((w.install / qv::kFolderLockName).string(), std::chrono::milliseconds(0), nullptr),
              qv::LockResult::Taken);
    struct Case {
        std::vector<std::string> command;
        const char* phase;
    };
    const Case cases[] = {
        {{"download"}, "download"},
        {{"seed", "--seconds", "30"}, "seed"},
        {{"levels", "--action", "download"}, "level download"},
    };
    // Side by side: each waits out the same wait for the lock.
    std::vector<qvtest::CommandResult> runs(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<std::string> argv = {qvtest::binPath("qvupdate").string()};
        argv.insert(argv.end(), cases[i].command.begin(), cases[i].command.end());
        for (const std::string& a : {std::string("--game"), std::string(kGame), std::string("--dir"), w.install.string(),
                                     std::string("--server"), w.server.endpoint(), std::string("--levels"),
                                     std::string("3")})
            argv.push_back(a);
        threads.emplace_back([&runs, i, argv] { runs[i] = qvtest::runCommand(argv); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const qvtest::CommandResult& r = runs[i];
        SCOPED_TRACE(c.phase);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string(c.phase) + " failed: result 24\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("error message: the game folder is in use by process " + std::to_string(::getpid())),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace
