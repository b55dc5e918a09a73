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
    return c != 0 ? c : run.run([](void* h) { return QVUpdaterStartPatch(h, 1); });
}

// The files of the patch torrent from..to in its order (bytes of the paths): every delta,
// then the whole files new in `to`.
std::vector<std::string> TorrentOrder(const World& w, uint32_t from, uint32_t to) {
    std::vector<std::string> order;
    const fs::path repo = w.gameRepository / std::to_string(to) / "Patch";
    for (const auto& e : fs::recursive_directory_iterator(repo / std::to_string(from))) {
        if (e.is_regular_file() && e.path().string().find(".dlt.") != std::string::npos) {
            order.push_back(fs::relative(e.path(), repo).generic_string());
        }
    }
    const auto before = w.ReleaseFiles(from);
    for (const auto& [path, content] : w.ReleaseFiles(to)) {
        if (before.count(path) == 0) order.push_back("Zip/" + path + ".zip");
    }
    std::sort(order.begin(), order.end());
    return order;
}

// From release 1 the patch installs 2, records it, then fetches the first two files of the
// patch to 3 and records DownloadIndex; the patch to 3, once released, fetches only the rest.
TEST(PatchPreDownload, PatchFetchesFirstFilesOfNextVersionThenLaterPatchTheRest) {
    World w({.languages = true, .releaseVersion = 2, .downloadIndex = 2});
    w.InstallRelease(1);
    const std::vector<std::string> order = TorrentOrder(w, 2, 3);
    const fs::path repo = w.gameRepository / "3" / "Patch";
    // The index ends right before the first file of more than three pieces, so a selection
    // one file too long would fetch all of it.
    const auto big = [&](const std::string& path) { return fs::file_size(repo / path) > 3 * 32768; };
    size_t index = 0;
    while (index < order.size() && !big(order[index])) ++index;
    ASSERT_EQ(index, 2u) << order[0] << " " << order[1];

    Handle run(w);
    ASSERT_EQ(PatchWithPreDownload(run), 0) << run.log;
    EXPECT_EQ(w.Tree(), w.Release(2));
    int local = -1, server = -1;
    ASSERT_EQ(QVUpdaterGetGlobalVersion(run.h, &local, &server), 0);
    EXPECT_EQ(local, 2);
    ASSERT_EQ(QVUpdaterGetDownloadIndex(run.h, &local, &server), 0);
    EXPECT_EQ(local, static_cast<int>(index));
    const std::string state = qvtest::readFile(w.VersionPath());
    EXPECT_NE(state.find("GlobalVersion=2"), std::string::npos) << state;
    EXPECT_NE(state.find("DownloadIndex=" + std::to_string(index)), std::string::npos) << state;
    EXPECT_FALSE(fs::exists(w.install / "$Patch$" / "2")) << "the installed version's folder goes";

    const fs::path area = w.install / "$Patch$" / "3" / "Patch";
    ASSERT_TRUE(fs::exists(area));
    std::set<std::string> complete;
    for (auto& e : fs::recursive_directory_iterator(area)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), area).generic_string();
        if (fs::exists(repo / rel) && qvtest::readFile(e.path()) == qvtest::readFile(repo / rel)) {
            complete.insert(rel);
        }
    }
    for (size_t i = 0; i < order.size(); ++i) {
        if (i < index) {
            EXPECT_EQ(complete.count(order[i]), 1u) << order[i] << " is among the first " << index;
        } else if (big(order[i])) {
            EXPECT_EQ(complete.count(order[i]), 0u) << order[i] << " is not among the first " << index;
        }
    }
    const std::set<std::string> ahead = w.Fetched(3);
    for (size_t i = 0; i < index; ++i) {
        EXPECT_EQ(ahead.count(order[i]), 1u) << order[i] << " came from nginx";
    }

    const size_t before = w.nginx.accessLog().size();
    w.answer(3, 0);
    Handle later(w);
    ASSERT_EQ(later.patch(), 0) << later.log;
    EXPECT_EQ(w.Tree(), w.Release(3));
    const std::set<std::string> rest = w.Fetched(3, before);
    EXPECT_FALSE(rest.empty());
    for (const std::string& path : rest) {
        EXPECT_EQ(complete.count(path), 0u) << path << " was fetched twice";
    }
}

// The pre-download adds its work after the patch's own is done: the weighted progress and
// the byte counters a caller polls never go back, and the finished phase shows all of it.
TEST(PatchPreDownload, ProgressAndBytesNeverGoBackAndEndAtTheWhole) {
    World w({.languages = true, .releaseVersion = 2, .downloadIndex = 2});
    w.InstallRelease(1);
    Handle run(w);
    ASSERT_EQ(run.check(), 0) << run.log;
    ASSERT_EQ(QVUpdaterStartPatch(run.h, 1), 0);
    uint64_t lastDone = 0, lastDownloaded = 0, lastHttp = 0, total = 0;
    std::vector<std::string> backwards;
    int result = -1;
    const auto poll = [&] {
        uint64_t done = 0;
        ASSERT_EQ(QVUpdaterGetUpdateSize(run.h, &total, &done), 0);
        QVUpdaterStatus status{};
        ASSERT_EQ(QVUpdaterGetStatus(run.h, &status), 0);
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
            return QVUpdaterIsCompleted(run.h, &result) == 0;
        },
        std::chrono::seconds(60)));
    poll();
    ASSERT_EQ(result, 0) << QVUpdaterGetErrorLog(run.h);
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
    EXPECT_EQ(result, 18) << run.log;
    EXPECT_NE(run.log.find("MDT"), std::string::npos) << run.log;
    EXPECT_EQ(w.Tree(), w.Release(3));
    const std::string state = qvtest::readFile(w.VersionPath());
    EXPECT_NE(state.find("GlobalVersion=3"), std::string::npos) << state;
    int local = -1, server = -1;
    ASSERT_EQ(QVUpdaterGetDownloadIndex(run.h, &local, &server), 0);
    EXPECT_EQ(local, 0);
    EXPECT_EQ(state.find("DownloadIndex=2"), std::string::npos) << state;
}

}  // namespace
