// The HTTP setup-file downloader against nginx on loopback: several files with progress, an
// interrupted download resumed without fetching complete files again, a server that ignores
// ranges, a missing file, and a stop in the middle of a transfer.
#include "launcher/core/setup_downloader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/http_misbehaving_server.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

// Runs the job the caller just started until its result is in.
int Finish(AbstractSetupFileDownloader& downloader) {
    // Starting from busy means that a wait that times out returns kSetupBusy, which then fails the
    // caller's comparison.
    int result = kSetupBusy;
    qvtest::waitFor([&] { return (result = downloader.GetResult()) != kSetupBusy; });
    return result;
}

TEST(SetupUrlTest, FileNamesMustBePlainNames) {
    struct Case {
        const char* url;
        bool ok;
        const char* name;
    };
    // The name is what follows the last slash, and a query stays part of it. Empty names, dot
    // names, names holding a backslash and addresses without a slash are refused with the name
    // left empty.
    const Case cases[] = {
        {"http://h/a/setup.exe", true, "setup.exe"}, {"http://h/setup.exe?x=1", true, "setup.exe?x=1"},
        {"http://h/a/", false, ""},                  {"http://h/a/..", false, ""},
        {"http://h/a/.", false, ""},                 {"http://h/a\\..\\x", false, ""},
        {"setup.exe", false, ""},
    };
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(SetupFileNameOf(c.url, name), c.ok) << c.url;
        EXPECT_EQ(name, c.name) << c.url;
    }
}

TEST(SetupUrlTest, EncodingKeepsSchemeAndHostAndEncodesEachComponent) {
    // Slashes and the colon of the port stay as they are. Inside a component a space becomes %20
    // and a plus sign %2B.
    EXPECT_EQ(EncodeSetupUrl("http://host:80/a b/c+d/setup 1.exe"), "http://host:80/a%20b/c%2Bd/setup%201.exe");
    EXPECT_EQ(EncodeSetupUrl("HTTP://host/x"), "HTTP://host/x");
    EXPECT_EQ(EncodeSetupUrl("http://host"), "http://host");
    EXPECT_EQ(MapTransferResult(4), kSetupStopped);
    EXPECT_EQ(MapTransferResult(5), kSetupHttpFailed);
    EXPECT_EQ(MapTransferResult(9), kSetupBadArgument);
}

TEST(SetupUrlListTest, InstallerNameAndDuplicates) {
    SetupFileDownloader downloader;
    std::string name;
    // The empty item between the two semicolons is skipped and the repeated Setup.exe is dropped
    // without failing the list. Setup.exe is chosen as the installer, although data.bin comes
    // before it and x.msi is in the list too.
    EXPECT_EQ(downloader.SetUrlList("http://h/a/data.bin;;http://h/a/Setup.exe;http://h/b/x.msi;http://h/a/Setup.exe",
                                    name),
              kSetupOk);
    EXPECT_EQ(name, "Setup.exe");
    std::vector<std::string> names;
    downloader.GetFileNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"data.bin", "Setup.exe", "x.msi"}));
    // A duplicate that a list swallows is an error when it is added by itself.
    EXPECT_EQ(downloader.AddUrl("http://h/a/data.bin"), kSetupDuplicateUrl);

    SetupFileDownloader other;
    // The name still holds Setup.exe from the first list, so this also checks that it is cleared.
    // In the last address setup.exe is a folder and the file name is "..", which is not a plain
    // name.
    EXPECT_EQ(other.SetUrlList("http://h/a/readme.txt;http://h/a/..;http://h/setup.exe/..", name), kSetupOk);
    EXPECT_EQ(name, "");  // no plain installer name: the caller reports its error 21
    EXPECT_EQ(other.StartQuery(), kSetupNotReady);  // not initialised
    // Without Initialize there is no worker, so asking for a result and asking for a stop get the
    // same answer.
    EXPECT_EQ(other.GetResult(), kSetupNoWorker);
    EXPECT_EQ(other.Stop(), kSetupNoWorker);
    EXPECT_EQ(CreateSetupFileDownloader(1), nullptr);
    EXPECT_NE(CreateSetupFileDownloader(3), nullptr);
}

// Gives each test a web server, an empty target folder and an initialised downloader. The usual
// order is SetUrlList, StartQuery, StartCheckLocal, StartDownload, and a started job has to be
// finished before the next may start.
class SetupDownloaderTest : public ::testing::Test {
protected:
    // With max_ranges 0 nginx answers a range request with the whole file. The rate limit keeps a
    // transfer under /slow/ running long enough to be stopped.
    SetupDownloaderTest()
        : nginx(qvtest::NginxOptions{"location /norange/ { max_ranges 0; }\n"
                                     "location /slow/ { limit_rate 64k; }\n",
                                     true}) {}

    void SetUp() override {
        // The sizes add up to 300000 + 1000000 + 10 = 1300010, the total that the progress test
        // expects. The space in "Data 1.cab" puts the URL encoding to work against a real server.
        files = {{"setup/Setup.exe", qvtest::randomBytes(300000, 1)},
                 {"setup/Data 1.cab", qvtest::randomBytes(1000000, 2)},
                 {"setup/small.ini", qvtest::randomBytes(10, 3)}};
        for (const auto& [path, data] : files) nginx.putFile(path, data);
        ASSERT_EQ(downloader.Initialize(), kSetupOk);
        ASSERT_EQ(downloader.SetFolder(folder.path().string()), kSetupOk);
    }
    void TearDown() override { downloader.Uninitialize(); }

    // Each path in files starts with "setup/", six characters, so substr(6) leaves the bare name.
    // Another prefix then points the same names at another location of the server.
    std::string Urls(const std::string& prefix = "setup/") const {
        std::string urls;
        for (const auto& [path, data] : files) {
            urls += (urls.empty() ? "" : ";") + nginx.url(prefix + path.substr(6));
        }
        return urls;
    }
    void ExpectFilesComplete() const {
        for (const auto& [path, data] : files) {
            EXPECT_EQ(qvtest::readFile(folder / path.substr(6)), data) << path;
        }
    }
    // The GET requests nginx logged: URI and Range header.
    std::vector<std::string> Gets() const {
        // The filter leaves out the requests of the size query, which are not GETs. nginx logs a
        // missing Range header as "-".
        std::vector<std::string> gets;
        for (const auto& entry : nginx.accessLog()) {
            if (entry.method == "GET") gets.push_back(entry.uri + " " + entry.range);
        }
        return gets;
    }

    // Members are destroyed in reverse order, so the downloader goes before the folder it writes
    // to and the server it reads from. Keep it declared after both.
    qvtest::NginxFixture nginx;
    qvtest::TempDir folder;
    SetupFileDownloader downloader;
    std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(SetupDownloaderTest, DownloadsEveryFileWithProgress) {
    std::string name;
    downloader.SetUrlList(Urls(), name);
    EXPECT_EQ(name, "Setup.exe");
    ASSERT_EQ(downloader.StartQuery(), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    // The start values differ from the expected ones, so the test notices if GetProgress leaves
    // either of them unwritten.
    std::uint64_t done = 1, total = 0;
    downloader.GetProgress(&done, &total);
    EXPECT_EQ(total, 1300010u);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(downloader.StartCheckLocal(), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    ASSERT_EQ(downloader.StartDownload(false), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    downloader.GetProgress(&done, &total);
    EXPECT_EQ(done, total);
    ExpectFilesComplete();
    // The log is read once it has all six requests: three from the query and three GETs. Reading
    // earlier could miss the last ones.
    ASSERT_TRUE(nginx.waitForRequests(6));
    EXPECT_EQ(Gets(), (std::vector<std::string>{"/setup/Setup.exe -", "/setup/Data%201.cab -", "/setup/small.ini -"}));
}

TEST_F(SetupDownloaderTest, ResumeFetchesOnlyWhatIsMissing) {
    const auto& [exePath, exe] = files[0];
    const auto& [cabPath, cab] = files[1];
    qvtest::writeFile(folder / "Setup.exe", exe);               // complete
    // The first 400000 of 1000000 bytes stand for a transfer that was cut off; small.ini is not
    // there at all.
    qvtest::writeFile(folder / "Data 1.cab", cab.substr(0, 400000));  // interrupted
    std::string name;
    downloader.SetUrlList(Urls(), name);
    // The local check needs the sizes that the query fetched, so the two run in this order, each
    // to its end.
    for (auto start : {&SetupFileDownloader::StartQuery, &SetupFileDownloader::StartCheckLocal}) {
        ASSERT_EQ((downloader.*start)(), kSetupOk);
        ASSERT_EQ(Finish(downloader), kSetupOk);
    }
    std::uint64_t done = 0, total = 0;
    downloader.GetProgress(&done, &total);
    // The complete file counts with 300000 bytes and the interrupted one with 400000.
    EXPECT_EQ(done, 700000u);
    ASSERT_EQ(downloader.StartDownload(true), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    ExpectFilesComplete();
    ASSERT_TRUE(nginx.waitForRequests(5));
    // Setup.exe is complete and gets no GET. The cab is asked for from its local length on, and
    // the missing file is fetched without a range.
    EXPECT_EQ(Gets(), (std::vector<std::string>{"/setup/Data%201.cab bytes=400000-", "/setup/small.ini -"}));
}

TEST_F(SetupDownloaderTest, LocalFileLargerThanTheServersFailsWithoutARequest) {
    // Eleven bytes against the server's ten: there is nothing left to resume, and the local file
    // cannot be a beginning of the remote one.
    qvtest::writeFile(folder / "small.ini", files[2].second + "x");
    std::string name;
    downloader.SetUrlList(nginx.url("setup/small.ini"), name);
    for (auto start : {&SetupFileDownloader::StartQuery, &SetupFileDownloader::StartCheckLocal}) {
        ASSERT_EQ((downloader.*start)(), kSetupOk);
        ASSERT_EQ(Finish(downloader), kSetupOk);
    }
    // The check itself ends well with the oversized file. The failure comes with the download,
    // naming the file and sending no GET.
    ASSERT_EQ(downloader.StartDownload(true), kSetupOk);
    EXPECT_EQ(Finish(downloader), kSetupHttpFailed);
    EXPECT_EQ(downloader.GetDetailText(), "small.ini");
    EXPECT_TRUE(Gets().empty());
}

// A link swapped in at a file's name after the check (or a read-only link target) is never
// changed or written through, in either download mode: the download ends with the link
// named as such, the file it points to keeps its bytes and mode.
TEST_F(SetupDownloaderTest, LinkSwappedInAfterTheCheckIsNotWrittenThrough) {
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resume" : "start over");
        qvtest::TempDir outside;
        const std::filesystem::path victim = outside / "victim";
        qvtest::writeFile(victim, "seventeen bytes!!");
        // The mode is unusual on purpose: had the download made the file writable through the
        // link, the mode test below would show it.
        std::filesystem::permissions(victim, std::filesystem::perms(0444));
        // Four of the ten bytes are present, so in resume mode the download has a reason to open
        // the existing name and append.
        qvtest::writeFile(folder / "small.ini", files[2].second.substr(0, 4));
        std::string name;
        // A new downloader for each mode, so that no list, size or error detail is carried over
        // from the round before.
        SetupFileDownloader fresh;
        ASSERT_EQ(fresh.Initialize(), kSetupOk);
        ASSERT_EQ(fresh.SetFolder(folder.path().string()), kSetupOk);
        fresh.SetUrlList(nginx.url("setup/small.ini"), name);
        for (auto start : {&SetupFileDownloader::StartQuery, &SetupFileDownloader::StartCheckLocal}) {
            ASSERT_EQ((fresh.*start)(), kSetupOk);
            ASSERT_EQ(Finish(fresh), kSetupOk);
        }
        // The swap falls between the finished check and the start of the download. What the check
        // learned about the name no longer holds, so the download has to judge it again when it
        // opens the file.
        std::filesystem::remove(folder / "small.ini");
        std::filesystem::create_symlink(victim, folder / "small.ini");
        ASSERT_EQ(fresh.StartDownload(resume), kSetupOk);
        const int result = Finish(fresh);
        EXPECT_EQ(qvtest::readFile(victim), "seventeen bytes!!");
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        // The mask keeps the permission bits and drops the file type that st_mode also carries.
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        if (resume) {
            // The link stays and is named; start-over replaces the name with the real file.
            EXPECT_EQ(result, kSetupCreateFailed);
            EXPECT_EQ(fresh.GetDetailCode(), ELOOP);
            EXPECT_EQ(fresh.GetDetailText(), "small.ini");
            EXPECT_EQ(fresh.GetDetailCause(), (folder / "small.ini").string() + ": a symbolic link there is not followed");
        } else {
            EXPECT_EQ(result, kSetupOk);
            // The victim was just seen to hold its old text, so these bytes must come from a new
            // file standing under the name.
            EXPECT_EQ(qvtest::readFile(folder / "small.ini"), files[2].second);
        }
        fresh.Uninitialize();
        std::filesystem::remove(folder / "small.ini");
    }
}

// The game folder named through another user's link (one who owns its parent put it at the
// folder's name): the download refuses it before the lock, naming the link, and nothing is
// made where it leads; the same link made root's own is followed.
TEST_F(SetupDownloaderTest, AnotherUsersLinkAtTheFoldersNameIsRefusedNamingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    // The link and the folder it leads to both lie inside the temporary folder, so is_empty below
    // can tell whether something was created behind the link.
    const std::filesystem::path link = folder / "game";
    const std::filesystem::path target = folder / "elsewhere";
    std::filesystem::create_directory(target);
    std::filesystem::create_directory_symlink(target, link);
    // The foreign owner has to come first: the round for root writes small.ini into the target,
    // after which it would no longer be empty.
    for (const uid_t owner : {65534u, 0u}) {
        SCOPED_TRACE("link of uid " + std::to_string(owner));
        // lchown changes the owner of the link itself. chown would follow it and change the folder
        // behind it.
        ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
        SetupFileDownloader fresh;
        ASSERT_EQ(fresh.Initialize(), kSetupOk);
        // Setting the folder succeeds for both owners; the refusal shows up as the result of the
        // download.
        ASSERT_EQ(fresh.SetFolder(link.string()), kSetupOk);
        std::string name;
        fresh.SetUrlList(nginx.url("setup/small.ini"), name);
        ASSERT_EQ(fresh.StartDownload(false), kSetupOk);
        const int result = Finish(fresh);
        if (owner == 0) {
            EXPECT_EQ(result, kSetupOk);
            EXPECT_EQ(qvtest::readFile(target / "small.ini"), files[2].second);
        } else {
            EXPECT_EQ(result, kSetupOpenFailed);
            EXPECT_EQ(fresh.GetDetailCode(), ELOOP);
            // The detail names the folder's path here, not a file, because the folder itself could
            // not be opened.
            EXPECT_EQ(fresh.GetDetailText(), link.string());
            EXPECT_EQ(fresh.GetDetailCause(), link.string() + ": a symbolic link there is not followed");
            EXPECT_TRUE(std::filesystem::is_empty(target)) << "written through the link";
        }
        fresh.Uninitialize();
    }
}

TEST_F(SetupDownloaderTest, ServerIgnoringRangesRestartsTheFileFromZero) {
    for (const auto& [path, data] : files) nginx.putFile("norange/" + path.substr(6), data);
    // The check counts these 123457 bytes as present and the download asks for the rest, but the
    // server sends the file from byte 0. Appending that would give 1123457 bytes instead of
    // 1000000.
    qvtest::writeFile(folder / "Data 1.cab", files[1].second.substr(0, 123457));
    std::string name;
    downloader.SetUrlList(Urls("norange/"), name);
    for (auto start : {&SetupFileDownloader::StartQuery, &SetupFileDownloader::StartCheckLocal}) {
        ASSERT_EQ((downloader.*start)(), kSetupOk);
        ASSERT_EQ(Finish(downloader), kSetupOk);
    }
    ASSERT_EQ(downloader.StartDownload(true), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    ExpectFilesComplete();
    std::uint64_t done = 0, total = 0;
    downloader.GetProgress(&done, &total);
    // The bytes counted before the restart must be taken back, or the progress would end above the
    // total.
    EXPECT_EQ(done, total);
}

TEST_F(SetupDownloaderTest, MissingFileGives15WithTheStatusAndName) {
    std::string name;
    // The first file exists, so the detail has to name the second one. The failure comes from the
    // query already, before a download is started.
    downloader.SetUrlList(nginx.url("setup/Setup.exe") + ";" + nginx.url("setup/gone.cab"), name);
    ASSERT_EQ(downloader.StartQuery(), kSetupOk);
    EXPECT_EQ(Finish(downloader), kSetupHttpFailed);
    EXPECT_EQ(downloader.GetDetailCode(), 404);
    EXPECT_EQ(downloader.GetDetailText(), "gone.cab");
    EXPECT_EQ(downloader.GetDetailAddress(), "0100007f");
    EXPECT_STREQ(downloader.GetKindName(), "HTTP");
}

TEST_F(SetupDownloaderTest, StopInTheMiddleEndsWithSixAndKeepsWhatWasWritten) {
    // 4 MiB at 64 KiB per second takes about 64 seconds, so the stop below arrives long before the
    // end.
    const std::string big = qvtest::randomBytes(4 << 20, 9);
    nginx.putFile("slow/big.bin", big);
    std::string name;
    downloader.SetUrlList(nginx.url("slow/big.bin"), name);
    ASSERT_EQ(downloader.StartQuery(), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk);
    ASSERT_EQ(downloader.StartDownload(false), kSetupOk);
    // While one job runs, another start is refused as busy and the running job goes on.
    EXPECT_EQ(downloader.StartCheckLocal(), kSetupBusy);
    // Waiting for the first bytes makes this a stop in mid-transfer and not one before the
    // connection. A null total pointer is accepted.
    ASSERT_TRUE(qvtest::waitFor([&] {
        std::uint64_t done = 0;
        downloader.GetProgress(&done, nullptr);
        return done > 0;
    }));
    // Stop just asks the worker to end. The outcome is collected afterwards with Finish, and once
    // the worker is gone a further Stop finds none.
    EXPECT_EQ(downloader.Stop(), kSetupOk);
    EXPECT_EQ(Finish(downloader), kSetupStopped);
    EXPECT_EQ(downloader.Stop(), kSetupNoWorker);
    std::uint64_t done = 0;
    downloader.GetProgress(&done, nullptr);
    const std::string partial = qvtest::readFile(folder / "big.bin");
    // The progress and the file must agree to the byte, and the file must be a true beginning of
    // the original, because a later resume continues from its length.
    EXPECT_EQ(partial.size(), done);
    EXPECT_LT(partial.size(), big.size());
    EXPECT_EQ(partial, big.substr(0, partial.size()));
}

TEST(SetupDownloaderNoLengthTest, FileWithoutALengthIsLeftOutOfTheTotalAndAcceptedWhole) {
    qvtest::MisbehavingHttpServer server(qvtest::MisbehavingHttpServer::kNoLength, 50000);
    qvtest::TempDir folder;
    SetupFileDownloader downloader;
    ASSERT_EQ(downloader.Initialize(), kSetupOk);
    ASSERT_EQ(downloader.SetFolder(folder.path().string()), kSetupOk);
    std::string name;
    downloader.SetUrlList(server.url("Setup.exe"), name);
    qvtest::writeFile(folder / "Setup.exe", "old bytes");  // never resumed without a known size
    for (auto start : {&SetupFileDownloader::StartQuery, &SetupFileDownloader::StartCheckLocal}) {
        ASSERT_EQ((downloader.*start)(), kSetupOk);
        ASSERT_EQ(Finish(downloader), kSetupOk) << downloader.GetDetailCode();
    }
    // Total starts at 1 so that the expected 0 has to be written by GetProgress.
    std::uint64_t done = 0, total = 1;
    downloader.GetProgress(&done, &total);
    EXPECT_EQ(total, 0u);
    // Resume is asked for, yet the nine old bytes must not survive: the result has to equal the
    // server's body from its first byte.
    ASSERT_EQ(downloader.StartDownload(true), kSetupOk);
    ASSERT_EQ(Finish(downloader), kSetupOk) << downloader.GetDetailCode();
    EXPECT_EQ(qvtest::readFile(folder / "Setup.exe"), server.body());
    downloader.Uninitialize();
}

}  // namespace
}  // namespace qv
