// The check phase through the exported functions against the fake update server: what
// it asks, what it keeps, and the exact failure trace of every answer it must refuse.
#include <array>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/include/ZelmarLauncherToUpdateServer.pb.h"
#include "common/protocol/update_server_framing.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_support.h"
#include "updater/folder_lock.h"
#include "updater/qvupdater_api.h"
#include "updater/update_server_link.h"

namespace {

namespace an = UpdateServerToZelmarLauncher;
namespace rq = ZelmarLauncherToUpdateServer;
using qvtest::FakeUpdateServer;

// Drives whole check phases over loopback: a test loads answers into a FakeUpdateServer, Check
// creates a handle on a temporary folder, and run() starts the phase and waits for its result.
// goodGameInfo and goodRelease are the accepted baseline, so a refusal case spoils a value or two
// and expects one exact trace. The later tests write a version file into the folder before
// running, because the check reads the local version from it. Running the same Check again keeps
// its handle, and with it what the first check learned.
an::GameInfo_UpdateAck goodGameInfo() {
    an::GameInfo_UpdateAck a;
    a.set_mrepositoryserveraddress("http://127.0.0.1:8080/repo");
    a.set_mtrackeraddress("127.0.0.1:29271");
    return a;
}

// Every value here passes the check, so a case that changes one of them knows what caused the
// refusal. The digest has 40 hex digits, with capitals and small letters mixed because both are
// accepted.
an::VersionInfo_ReleaseAck goodRelease() {
    an::VersionInfo_ReleaseAck a;
    a.set_mp2penableflag(1);
    a.set_mp2ppeercount(20);
    a.set_mglobalversion(12);
    a.set_mdownloadfileindex(1);
    a.set_mtotaldownloadfilecount(9);
    a.set_mmultiversionupdatemode(1);
    a.set_msequentialupdatethreshold(3);
    a.set_mdirectupdatethreshold(5);
    a.set_mfileinfohashvalue("0123456789abcdefABCDEF0123456789abcdef01");
    return a;
}

// Member order matters: install is initialised from dir, so dir must be declared first. The
// destructor body runs before the members go, so the handle is destroyed while the folder object
// still exists.
struct Check {
    qvtest::TempDir dir;
    std::string install = dir.path().string();
    void* h = nullptr;

    explicit Check(const std::string& endpoint) {
        QVUpdaterCreateInfo info{"QVGame", install.c_str(), endpoint.c_str(), 0, 0, 0, 0};
        EXPECT_EQ(QVUpdaterCreate(&info, &h), kQVUpdaterOk);
    }
    ~Check() { QVUpdaterDestroy(h); }

    // May be called again on the same handle once the phase before has ended. If the wait runs
    // out, result keeps -1, so the caller's comparison fails as well as the wait.
    int run() {
        EXPECT_EQ(QVUpdaterStartCheck(h), kQVUpdaterOk);
        int result = -1;
        EXPECT_TRUE(qvtest::waitFor([&] { return QVUpdaterIsCompleted(h, &result) == kQVUpdaterOk; }));
        return result;
    }
};

// One row of the refusal table: setup changes a server that already holds the good answers, and
// trace is the complete error log, leading newline included.
struct RefusalCase {
    const char* what;
    std::function<void(FakeUpdateServer&)> setup;
    int result;
    std::string trace;
};

TEST(UpdaterCheckServer, RefusedAnswersLeaveTheirTrace) {
    // The four bytes 7f 00 00 01 read as a little-endian number give 0x0100007f, hence the
    // reversed look.
    const std::string tried = "0100007f";  // 127.0.0.1 as the client lists it
    // 39 letters and the g make 40 characters, so the length is right and the g alone causes the
    // refusal.
    const std::string badHash = std::string(39, 'a') + "g";
    const std::array<RefusalCase, 12> cases{{
        {"good answers", [](FakeUpdateServer&) {}, kQVUpdaterOk, ""},
        {"game info result 2", [](FakeUpdateServer& s) { s.setResult(qv::kGameInfoUpdateType, qv::kServerAnswerBusy); },
         kQVUpdaterServerBusy, "\nRGIU_R2/" + tried},
        {"game info result 5", [](FakeUpdateServer& s) { s.setResult(qv::kGameInfoUpdateType, 5); },
         kQVUpdaterAnswerRefused, "\nRGIU_R5/" + tried},
        {"release result 2", [](FakeUpdateServer& s) { s.setResult(qv::kVersionInfoReleaseType, qv::kServerAnswerBusy); },
         kQVUpdaterServerBusy, "\nRVIR_R2/" + tried},
        {"release garbage", [](FakeUpdateServer& s) {
             // Garbage fails as a request, not as a refused answer: there are no values to judge
             // yet.
             s.setBehaviour(qv::kVersionInfoReleaseType, FakeUpdateServer::Behaviour::Garbage); },
         kQVUpdaterRequestFailed, "\nRVIR_G7/" + tried},
        {"version 0", [](FakeUpdateServer& s) {
             auto a = goodRelease(); a.set_mglobalversion(0);
             s.setAnswer(qv::kVersionInfoReleaseType, a); },
         kQVUpdaterAnswerRefused, "\nRVIR_V/" + tried + "_0_1"},
        {"index above 2^31", [](FakeUpdateServer& s) {
             // The field is unsigned on the wire but judged as a signed number: 0xFFFFFFFF becomes
             // -1, which the trace shows after version 12.
             auto a = goodRelease(); a.set_mdownloadfileindex(0xFFFFFFFFu);
             s.setAnswer(qv::kVersionInfoReleaseType, a); },
         kQVUpdaterAnswerRefused, "\nRVIR_V/" + tried + "_12_-1"},
        {"mode 3", [](FakeUpdateServer& s) {
             auto a = goodRelease(); a.set_mmultiversionupdatemode(3);
             s.setAnswer(qv::kVersionInfoReleaseType, a); },
         kQVUpdaterAnswerRefused, "\nRVIR_M/" + tried + "_3"},
        {"direct mode, negative threshold", [](FakeUpdateServer& s) {
             // Two values change here: the mode becomes 2, and the direct threshold 0xFFFFFFFC
             // reads as -4 when signed.
             auto a = goodRelease(); a.set_mmultiversionupdatemode(2);
             a.set_mdirectupdatethreshold(0xFFFFFFFCu);
             s.setAnswer(qv::kVersionInfoReleaseType, a); },
         kQVUpdaterAnswerRefused, "\nRVIR_T/" + tried + "_-4"},
        {"digest of 39 characters", [](FakeUpdateServer& s) {
             auto a = goodRelease(); a.set_mfileinfohashvalue(std::string(39, 'a'));
             s.setAnswer(qv::kVersionInfoReleaseType, a); },
         kQVUpdaterAnswerRefused, "\nRVIR_L/" + tried + "_39"},
        {"digest with a g", [badHash](FakeUpdateServer& s) {
             auto a = goodRelease(); a.set_mfileinfohashvalue(badHash);
             s.setAnswer(qv::kVersionInfoReleaseType, a); },
         kQVUpdaterAnswerRefused, "\nRVIR_H/" + tried + "_" + badHash},
        {"no digest", [](FakeUpdateServer& s) {
             // A cleared protobuf string reads as empty, so this ends in the same length refusal
             // as the 39 characters, with 0 as the length.
             auto a = goodRelease(); a.clear_mfileinfohashvalue();
             s.setAnswer(qv::kVersionInfoReleaseType, a); },
         kQVUpdaterAnswerRefused, "\nRVIR_L/" + tried + "_0"},
    }};
    for (const RefusalCase& c : cases) {
        // A new server and handle for each row, since a handle that has its addresses does not ask
        // for the game info again and would miss a spoiled answer.
        FakeUpdateServer server;
        ASSERT_TRUE(server.listening());
        server.setAnswer(qv::kGameInfoUpdateType, goodGameInfo());
        server.setAnswer(qv::kVersionInfoReleaseType, goodRelease());
        c.setup(server);
        Check check(server.endpoint());
        EXPECT_EQ(check.run(), c.result) << c.what;
        EXPECT_EQ(QVUpdaterGetErrorLog(check.h), c.trace) << c.what;
        // A failed phase says its cause in words beside the trace; a good one says nothing.
        const std::string message = QVUpdaterGetErrorMessage(check.h);
        if (c.result == kQVUpdaterOk) EXPECT_EQ(message, "") << c.what;
        else EXPECT_NE(message.find("update server"), std::string::npos) << c.what << ": " << message;
    }
}

TEST(UpdaterCheckServer, UnreachableServerFailsToConnect) {
    // Nothing listens on this port, so the connection is refused and no request is sent.
    const uint16_t port = qvtest::freeLoopbackPort();
    Check check("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(check.run(), kQVUpdaterConnectFailed);
    EXPECT_EQ(std::string(QVUpdaterGetErrorLog(check.h)), "\nCUS_C5_/0100007f");
}

TEST(UpdaterCheckServer, SuccessfulCheckReportsVersionsAndSkipsAddressesSecondTime) {
    FakeUpdateServer server;
    server.setAnswer(qv::kGameInfoUpdateType, goodGameInfo());
    server.setAnswer(qv::kVersionInfoReleaseType, goodRelease());
    Check check(server.endpoint());
    // The file names no download index, and the local index is then 0. Versions 12 and 12 mean no
    // patch, while index 1 on the server against 0 here means a pre-download.
    qvtest::writeFile(check.dir / "VersionInfo_QVGame.ini", "[VersionInfo]\nGlobalVersion=12\n");
    ASSERT_EQ(check.run(), kQVUpdaterOk);

    int local = -1, remote = -1;
    EXPECT_EQ(QVUpdaterGetGlobalVersion(check.h, &local, &remote), kQVUpdaterOk);
    EXPECT_EQ(local, 12);
    EXPECT_EQ(remote, 12);
    EXPECT_EQ(QVUpdaterGetDownloadIndex(check.h, &local, &remote), kQVUpdaterOk);
    EXPECT_EQ(local, 0);
    EXPECT_EQ(remote, 1);
    int patch = -1, download = -1;
    EXPECT_EQ(QVUpdaterCheckUpdate(check.h, &patch, &download), kQVUpdaterOk);
    EXPECT_EQ(patch, 0);
    EXPECT_EQ(download, 1);

    // The second run on the same handle is what the counts below are about: two release requests
    // but one for the addresses.
    ASSERT_EQ(check.run(), kQVUpdaterOk);
    int gameInfo = 0, release = 0;
    for (const auto& request : server.requests()) {
        if (request.type == qv::kGameInfoUpdateType) {
            ++gameInfo;
            rq::GameInfo_UpdateReq req;
            ASSERT_TRUE(req.ParseFromString(request.body));
            EXPECT_EQ(req.mgameid(), "QVGame");
        } else if (request.type == qv::kVersionInfoReleaseType) {
            ++release;
            rq::VersionInfo_ReleaseReq req;
            ASSERT_TRUE(req.ParseFromString(request.body));
            EXPECT_EQ(req.mgameid(), "QVGame");
        }
    }
    EXPECT_EQ(gameInfo, 1) << "the addresses are asked once per handle";
    EXPECT_EQ(release, 2);
    // Waited for, because the server may notice the closed connection a little after the phase has
    // ended.
    EXPECT_TRUE(qvtest::waitFor([&] { return server.openConnections() == 0; }))
        << "each check disconnects";
}

TEST(UpdaterCheckServer, ForwardingAsksForwardVersion) {
    FakeUpdateServer server;
    server.setAnswer(qv::kGameInfoUpdateType, goodGameInfo());
    an::VersionInfo_ForwardAck forward;
    forward.set_mforwardversion(0);
    forward.set_mforwardmultiversionupdatemode(1);
    forward.set_mforwardfileinfohashvalue(std::string(40, 'B'));
    server.setAnswer(qv::kVersionInfoForwardType, forward);
    Check check(server.endpoint());
    // Forwarding=1 in the version file makes the check send the forward request in place of the
    // release request, which has no answer set here. Forward version 0 is refused just as release
    // version 0 is.
    qvtest::writeFile(check.dir / "VersionInfo_QVGame.ini",
                      "[VersionInfo]\nGlobalVersion=3\nForwarding=1\n");
    EXPECT_EQ(check.run(), kQVUpdaterAnswerRefused);
    EXPECT_EQ(std::string(QVUpdaterGetErrorLog(check.h)), "\nRVIF_V/0100007f_0_0");

    // Version 4 against the local 3 asks for a patch. The run before was refused, yet the same
    // handle can check again.
    forward.set_mforwardversion(4);
    server.setAnswer(qv::kVersionInfoForwardType, forward);
    ASSERT_EQ(check.run(), kQVUpdaterOk);
    int patch = -1, download = -1;
    EXPECT_EQ(QVUpdaterCheckUpdate(check.h, &patch, &download), kQVUpdaterOk);
    EXPECT_EQ(patch, 1);
    EXPECT_EQ(download, 0) << "a forward answer never asks for a pre-download";
}

TEST(UpdaterCheckServer, LegacyVersionFileIsConvertedDuringCheck) {
    FakeUpdateServer server;
    server.setAnswer(qv::kGameInfoUpdateType, goodGameInfo());
    server.setAnswer(qv::kVersionInfoReleaseType, goodRelease());
    Check check(server.endpoint());
    const auto path = check.dir / "VersionInfo_QVGame.ini";
    qvtest::writeFile(path, "[UpdInfo]\nCurrentVersion=7\n");
    ASSERT_EQ(check.run(), kQVUpdaterOk);
    // The whole file is compared: the old section is gone, version 7 is carried over and the
    // download index starts at 0.
    EXPECT_EQ(qvtest::readFile(path), "[VersionInfo]\nGlobalVersion=7\nDownloadIndex=0\n");
    int local = -1, remote = -1;
    QVUpdaterGetGlobalVersion(check.h, &local, &remote);
    EXPECT_EQ(local, 7);

    // Beside another writer holding the folder the check rewrites nothing: it reads the
    // version as the converted file would say it and leaves the rewrite to the next writer.
    qvtest::writeFile(path, "[UpdInfo]\nCurrentVersion=5\n");
    // Stays in scope to the end of the test, so the folder is still held while the check below
    // runs. The zero wait makes Take answer at once.
    qv::FolderLock other;
    ASSERT_EQ(other.Take((check.dir / qv::kFolderLockName).string(), std::chrono::milliseconds(0), nullptr),
              qv::LockResult::Taken);
    ASSERT_EQ(check.run(), kQVUpdaterOk);
    EXPECT_EQ(qvtest::readFile(path), "[UpdInfo]\nCurrentVersion=5\n");
    QVUpdaterGetGlobalVersion(check.h, &local, &remote);
    EXPECT_EQ(local, 5);
}

}  // namespace
