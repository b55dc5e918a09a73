// The shared services of the transfer phases on their own: file checks, the work area's
// removal (which must never follow a symbolic link out of it), deletes and a missing packed
// file, and the repository transfer's prompt stop while a server is silent.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_downloader.h"
#include "p2p/lzma_file.h"
#include "p2p/sha1.h"
#include "tests/support/http_misbehaving_server.h"
#include "tests/support/test_support.h"
#include "updater/phases.h"

namespace {

namespace fs = std::filesystem;

struct Phase {
    qvtest::TempDir dir;
    fs::path install = dir.path() / "game";
    qv::Updater updater;
    std::unique_ptr<qv::PhaseRun> run;
    Phase() {
        fs::create_directories(install);
        updater.SetIdentity("Game", install.string(), "127.0.0.1:1");
        updater.m_writesFolder = true;  // as a phase that holds the folder's lock has it
        run = std::make_unique<qv::PhaseRun>(updater);
    }
};

TEST(PhasesUnits, CheckFileStatuses) {
    Phase p;
    const std::string content = "twelve bytes";
    qvtest::writeFile(p.install / "a.bin", content);
    std::string upper = qv::Sha1Hex(qv::Sha1Of(content));
    std::string lower = upper;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string other(40, 'A');
    struct Case {
        const char* what;
        const char* file;
        std::string sha1;
        uint64_t size;
        bool digest;
        int status;
    };
    const std::array<Case, 7> cases{{
        {"missing", "none.bin", upper, 12, true, kQVUpdaterFileMissing},
        {"size differs", "a.bin", upper, 13, true, kQVUpdaterSizeMismatch},
        {"digest in lower case", "a.bin", lower, 12, true, kQVUpdaterOk},
        {"digest in upper case", "a.bin", upper, 12, true, kQVUpdaterOk},
        {"digest differs", "a.bin", other, 12, true, kQVUpdaterDigestMismatch},
        {"digest not wanted", "a.bin", other, 12, false, kQVUpdaterOk},
        {"only opened", "a.bin", "", 0, false, kQVUpdaterOk},
    }};
    for (const Case& c : cases) {
        int status = -1;
        EXPECT_EQ(p.run->CheckFile(c.sha1, (p.install / c.file).string(), c.size, c.digest, &status), kQVUpdaterOk)
            << c.what;
        EXPECT_EQ(status, c.status) << c.what;
    }
    int status = -1;
    EXPECT_EQ(p.run->CheckFile("", (p.install / "a.bin").string(), 0, true, &status), kQVUpdaterBadArgument);
}

TEST(PhasesUnits, WorkAreaRemovalNeverFollowsLinks) {
    Phase p;
    p.updater.m_serverVersion = 3;
    const fs::path outside = p.dir.path() / "outside";
    qvtest::writeFile(outside / "keep.txt", "keep");
    for (int v = 1; v <= 3; ++v) {
        qvtest::writeFile(p.install / "$Patch$" / std::to_string(v) / "Patch" / "Zip" / "x.zip", "x");
    }
    fs::create_directory_symlink(outside, p.install / "$Patch$" / "2" / "link");
    fs::create_symlink(outside / "keep.txt", p.install / "$Patch$" / "3" / "file-link");
    qvtest::writeFile(p.install / "$Patch$" / "4" / "next.zip", "pre-downloaded");
    EXPECT_EQ(p.run->RemoveWorkArea(), kQVUpdaterOk);
    EXPECT_EQ(qvtest::readFile(outside / "keep.txt"), "keep");
    for (int v = 1; v <= 3; ++v) {
        EXPECT_FALSE(fs::exists(p.install / "$Patch$" / std::to_string(v))) << v;
    }
    // A folder beyond the server version stays, and with it the work area.
    EXPECT_TRUE(fs::exists(p.install / "$Patch$" / "4" / "next.zip"));
    fs::remove_all(p.install / "$Patch$" / "4");
    EXPECT_EQ(p.run->RemoveWorkArea(), kQVUpdaterOk);
    EXPECT_FALSE(fs::exists(p.install / "$Patch$"));
}

TEST(PhasesUnits, DeletesAndMissingPackedFiles) {
    Phase p;
    EXPECT_EQ(p.run->DeleteInstalledFile("not/there.txt"), kQVUpdaterOk);
    qvtest::writeFile(p.install / "gone.txt", "bye");
    EXPECT_EQ(p.run->DeleteInstalledFile("gone.txt"), kQVUpdaterOk);
    EXPECT_FALSE(fs::exists(p.install / "gone.txt"));
    qv::FileInfo entry;
    ASSERT_TRUE(entry.SetFilePath("data\\a.txt"));
    ASSERT_TRUE(entry.SetSha1Text(std::string(40, 'A')));
    entry.m_fileSize = 3;
    qvtest::writeFile(p.install / "data" / "a.txt", "old");
    // The road of a step's file: made on the pool, then put in place in list order.
    const auto make = [&](const char* code, int fromVersion) {
        std::vector<std::unique_ptr<qv::PhaseRun::FileJob>> jobs;
        jobs.push_back(p.run->PlanFile(entry, code, 2, fromVersion));
        return p.run->MakeFiles(jobs, [&](qv::PhaseRun::FileJob& job) { return p.run->PlaceMadeFile(job); });
    };
    EXPECT_EQ(make(qv::steps::RF, -1), kQVUpdaterFetchFailed);  // neither the packed file nor a volume
    EXPECT_EQ(qvtest::readFile(p.install / "data" / "a.txt"), "old");
    EXPECT_EQ(make(qv::steps::CF, 1), kQVUpdaterFetchFailed);
    EXPECT_EQ(qvtest::readFile(p.install / "data" / "a.txt"), "old");

    // A packed delta is unpacked up to what any delta for its file may hold (twice the file
    // and 1 MiB): one at the bound is unpacked and then refused by the decoder (zeros are no
    // delta), one a byte past it is refused from its header before a byte is unpacked.
    const fs::path packed = p.install / "$Patch$" / "2" / "Patch" / "1" / "data" / "a.txt.dlt.zip";
    const fs::path plain = p.dir.path() / "zeros";
    fs::create_directories(packed.parent_path());
    const struct {
        uint64_t size;
        int result;
    } bounds[] = {{qv::DeltaSizeBound(3), kQVUpdaterDeltaFailed}, {qv::DeltaSizeBound(3) + 1, kQVUpdaterPackCorrupt}};
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.size);
        qvtest::writeFile(plain, std::string(b.size, '\0'));
        ASSERT_EQ(qv::CompressLzmaFile(plain.c_str(), packed.c_str(), 1), 0);
        EXPECT_EQ(make(qv::steps::CF, 1), b.result);
        EXPECT_EQ(qvtest::readFile(p.install / "data" / "a.txt"), "old");
    }
    EXPECT_EQ(qv::DeltaSizeBound(UINT64_MAX / 2), UINT64_MAX);
}

// The repository transfer object asks its process handler while no data comes, so a stop
// ends a transfer from a silent server long before the stall limit.
TEST(PhasesUnits, StopEndsTransferFromSilentServer) {
    qvtest::MisbehavingHttpServer server(qvtest::MisbehavingHttpServer::kStall, 1000);
    struct StopOnceDataCame : qv::HttpDownloaderProcessHandler {
        bool OnProcess(qv::HttpDownloader* d) override { return d->BytesReceived() == 0; }
    } handler;
    qv::HttpDownloader http;
    ASSERT_EQ(http.Initialize(), qv::kHttpOk);
    http.SetProcessHandler(&handler);
    http.SetStallLimit(std::chrono::seconds(60));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http.Get(server.url().c_str()), qv::kHttpCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(http.Body(), server.body());
}

}  // namespace
