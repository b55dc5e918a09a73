// A patch asked to pre-download (patch mode) ends with the first files of the next
// version in the work area; what nginx served tells what was fetched and when.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/tests/levels_world.h"

namespace {

using namespace levelstest;

int PatchWithPreDownload(Handle& run) {
    const int c = run.check();
    return c != kQVUpdaterOk ? c : run.run([](void* h) { return QVUpdaterStartPatch(h, 1); });
}

// From release 1 the patch installs 2, records it, then fetches the first two files of the
// patch to 3 and records DownloadIndex; the patch to 3, once released, fetches only the rest.
TEST(PatchPreDownload, PatchFetchesFirstFilesOfNextVersionThenLaterPatchTheRest) {
    World w({.languages = true, .releaseVersion = 2, .downloadIndex = 2});
    w.InstallRelease(1);
    World::NextPatch next;
    ASSERT_NO_FATAL_FAILURE(w.NextPatchOrder(next));

    Handle run(w);
    ASSERT_EQ(PatchWithPreDownload(run), kQVUpdaterOk) << run.log;
    EXPECT_EQ(w.Tree(), w.Release(2));
    int local = -1, server = -1;
    ASSERT_EQ(QVUpdaterGetGlobalVersion(run.h, &local, &server), kQVUpdaterOk);
    EXPECT_EQ(local, 2);
    ASSERT_EQ(QVUpdaterGetDownloadIndex(run.h, &local, &server), kQVUpdaterOk);
    EXPECT_EQ(local, static_cast<int>(next.index));
    const std::string state = qvtest::readFile(w.VersionPath());
    EXPECT_NE(state.find("GlobalVersion=2"), std::string::npos) << state;
    EXPECT_NE(state.find("DownloadIndex=" + std::to_string(next.index)), std::string::npos) << state;
    EXPECT_FALSE(fs::exists(w.install / "$Patch$" / "2")) << "the installed version's folder goes";

    ASSERT_TRUE(fs::exists(w.install / "$Patch$" / "3" / "Patch"));
    const std::set<std::string> complete = w.CompleteInWorkArea(3);
    ExpectFirstFilesComplete(w, 3, next.order, next.index, complete);
    const std::set<std::string> ahead = w.Fetched(3);
    for (size_t i = 0; i < next.index; ++i) {
        EXPECT_EQ(ahead.count(next.order[i]), 1u) << next.order[i] << " came from nginx";
    }

    std::set<std::string> rest;
    PatchFetchesOnlyTheRest(w, 3, complete, rest);
}

// The pre-download adds its work after the patch's own is done: the weighted progress and
// the byte counters a caller polls never go back, and the finished phase shows all of it.
TEST(PatchPreDownload, ProgressAndBytesNeverGoBackAndEndAtTheWhole) {
    World w({.languages = true, .releaseVersion = 2, .downloadIndex = 2});
    w.InstallRelease(1);
    Handle run(w);
    ASSERT_EQ(run.check(), kQVUpdaterOk) << run.log;
    ASSERT_EQ(QVUpdaterStartPatch(run.h, 1), kQVUpdaterOk);
    uint64_t lastDone = 0, lastDownloaded = 0, lastHttp = 0, total = 0;
    std::vector<std::string> backwards;
    int result = -1;
    const auto poll = [&] {
        uint64_t done = 0;
        ASSERT_EQ(QVUpdaterGetUpdateSize(run.h, &total, &done), kQVUpdaterOk);
        QVUpdaterStatus status{};
        ASSERT_EQ(QVUpdaterGetStatus(run.h, &status), kQVUpdaterOk);
        if (done < lastDone) backwards.push_back("progress " + std::to_string(lastDone) + " -> " + std::to_string(done));
        if (status.m_downloaded < lastDownloaded) {
            backwards.push_back("downloaded " + std::to_string(lastDownloaded) + " -> " +
                                std::to_string(status.m_downloaded));
        }
        if (status.m_httpDownloaded < lastHttp) {
            backwards.push_back("web seed " + std::to_string(lastHttp) + " -> " +
                                std::to_string(status.m_httpDownloaded));
        }
        lastDone = done;
        lastDownloaded = status.m_downloaded;
        lastHttp = status.m_httpDownloaded;
    };
    ASSERT_TRUE(qvtest::waitFor(
        [&] {
            poll();
            return QVUpdaterIsCompleted(run.h, &result) == kQVUpdaterOk;
        }));
    poll();
    ASSERT_EQ(result, kQVUpdaterOk) << QVUpdaterGetErrorLog(run.h);
    EXPECT_TRUE(backwards.empty()) << backwards.size() << " steps back, first " << backwards.front();
    EXPECT_EQ(total, 10000u);
    EXPECT_EQ(lastDone, total) << "a finished phase shows all of its work done";
    EXPECT_GT(lastDownloaded, 0u);
}

// No next version on the server: the patch itself is installed and recorded, the phase
// still fails on the pre-download (never a success), and nothing claims files ahead.
TEST(PatchPreDownload, MissingNextVersionFailsAfterThePatchIsRecorded) {
    World w({.releaseVersion = 3});
    w.InstallRelease(2);
    w.answer(3, 2);
    Handle run(w);
    const int result = PatchWithPreDownload(run);
    EXPECT_EQ(result, kQVUpdaterFetchFailed) << run.log;
    EXPECT_NE(run.log.find("MDT"), std::string::npos) << run.log;
    EXPECT_EQ(w.Tree(), w.Release(3));
    const std::string state = qvtest::readFile(w.VersionPath());
    EXPECT_NE(state.find("GlobalVersion=3"), std::string::npos) << state;
    int local = -1, server = -1;
    ASSERT_EQ(QVUpdaterGetDownloadIndex(run.h, &local, &server), kQVUpdaterOk);
    EXPECT_EQ(local, 0);
    EXPECT_EQ(state.find("DownloadIndex=2"), std::string::npos) << state;
}

}  // namespace
