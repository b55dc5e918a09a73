// qvupdate as a user runs it: the library bound at run time, a check against the fake
// update server, and the usage errors.
#include <string>

#include <gtest/gtest.h>

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/update_server_framing.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_support.h"
#include "updater/update_server_link.h"

namespace {

namespace an = UpdateServerToZelmarLauncher;

// Runs the built binary as a child process, so the tests see just its exit code and the text of
// its two streams. The game id is fixed to QVGame, and a test that plants a version file has to
// use that id in the file's name.
qvtest::CommandResult runCheck(const std::string& dir, const std::string& endpoint) {
    return qvtest::runCommand({qvtest::binPath("qvupdate").string(), "check", "--game", "QVGame",
                               "--dir", dir, "--server", endpoint});
}

TEST(UpdaterQvupdateTool, CheckPrintsVersionsAndVerdict) {
    qvtest::FakeUpdateServer server;
    an::GameInfo_UpdateAck update;
    update.set_mrepositoryserveraddress("http://127.0.0.1/repo");
    update.set_mtrackeraddress("127.0.0.1:29271");
    // Both answers have to be in place before the tool starts, since the check asks for them
    // during its run.
    server.setAnswer(qv::kGameInfoUpdateType, update);
    an::VersionInfo_ReleaseAck release;
    release.set_mglobalversion(4);
    release.set_mdownloadfileindex(0);
    release.set_mmultiversionupdatemode(2);
    release.set_mdirectupdatethreshold(1);
    release.set_mfileinfohashvalue(std::string(40, 'c'));
    server.setAnswer(qv::kVersionInfoReleaseType, release);
    qvtest::TempDir dir;
    // Without this file the local version would print as 0, as in the failed check below. It has
    // no DownloadIndex entry, and the tool shows that as 0.
    qvtest::writeFile(dir / "VersionInfo_QVGame.ini", "[VersionInfo]\nGlobalVersion=3\n");

    const auto out = runCheck(dir.path().string(), server.endpoint());
    EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
    // Server version 4 against local 3 gives needPatch 1, while equal download indexes of 0 give
    // needDownload 0.
    EXPECT_EQ(out.out,
              "local version: 3 (download index 0)\n"
              "server version: 4 (download index 0)\n"
              "check update: result 0, needPatch 1, needDownload 0\n");
}

TEST(UpdaterQvupdateTool, FailedCheckPrintsTraceAndMessage) {
    qvtest::FakeUpdateServer server;
    // The refusal meets the first request, so no release answer is needed.
    server.setResult(qv::kGameInfoUpdateType, qv::kServerAnswerBusy);
    qvtest::TempDir dir;
    const auto out = runCheck(dir.path().string(), server.endpoint());
    EXPECT_EQ(out.exitCode, 1) << out.err;
    // The log begins with a backslash and the letter n as two characters, not a line break.
    EXPECT_EQ(out.out,
              "local version: 0 (download index 0)\n"
              "check failed: result 12\n"
              "error log: \\nRGIU_R2/0100007f\n"
              "error file: \n"
              "error message: the update server refused the request\n");
}

TEST(UpdaterQvupdateTool, UsageErrors) {
    const std::string tool = qvtest::binPath("qvupdate").string();
    // In order: no command, an unknown one, missing options, an option without its value, and a
    // level count of 0.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {tool},
             {tool, "fly"},
             {tool, "check", "--game", "QVGame"},
             {tool, "check", "--game"},
             {tool, "check", "--game", "g", "--dir", "/tmp", "--server", "x", "--levels", "0"}}) {
        const auto out = qvtest::runCommand(argv);
        // The argument counts 1, 2, 4, 3 and 10 all differ, so the number printed names the
        // failing case.
        EXPECT_EQ(out.exitCode, 2) << argv.size();
        EXPECT_FALSE(out.err.empty()) << argv.size();
    }
}

TEST(UpdaterQvupdateTool, UnsafeGameIdIsRefusedAtCreation) {
    qvtest::TempDir dir;
    const auto out = qvtest::runCommand({qvtest::binPath("qvupdate").string(), "check", "--game",
                                         "../etc", "--dir", dir.path().string(), "--server",
                                         "127.0.0.1:1"});
    // The command line is well formed, so the exit code is 1, not the 2 of a usage error.
    EXPECT_EQ(out.exitCode, 1);
    // No version line comes first: the run ends before any check.
    EXPECT_EQ(out.out, "create failed: result 1\n");
}

}  // namespace
