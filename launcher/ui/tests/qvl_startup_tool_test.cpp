// qvl-startup as a program against the fake update server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/update_server_framing.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_support.h"

namespace {

namespace an = UpdateServerToZelmarLauncher;

TEST(QvlStartupTool, PrintsRecordAnswersAndTheGameVector) {
    qvtest::FakeUpdateServer server;
    an::GameInfo_LaunchAck launch;
    launch.set_mgamename("Astra");
    launch.set_mexefilename("bin\\astra");
    launch.set_mexeargument("-windowed");
    server.setAnswer(qv::kGameInfoLaunchType, launch);
    an::GameInfo_LanguageAck language;
    language.set_mgamelanguageargument(
        "<?xml version=\"1.0\"?><game_language_argument format=\"-lang:%s\"><Eng>en</Eng></game_language_argument>"
        "<game_region_argument format=\"-region:%s\"><r name=\"North\" value=\"na\"/></game_region_argument>");
    server.setAnswer(qv::kGameInfoLanguageType, language);
    qvtest::TempDir tmp;
    std::filesystem::create_directories(tmp / "game" / "bin");
    qvtest::writeFile(tmp / "game" / "bin" / "astra", "");
    const auto r = qvtest::runCommand({qvtest::binPath("qvl-startup").string(),
                                       "--install-dir=" + (tmp / "game").string(), "--game-region=North", "/GameID:Astra",
                                       "/LauncherID:QVLauncher", "/CompanyID:1", "/LUpdateAddr:" + server.endpoint(),
                                       "/SessKey:topsecret", "/Nick:two words"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("LauncherName = Zelmar\n"), std::string::npos);
    EXPECT_NE(r.out.find("GameName = Astra\n"), std::string::npos);
    EXPECT_NE(r.out.find("argv[1] = -windowed\nargv[2] = /SessKey:(not shown)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("argv[5] = /Nick:two words\nargv[6] = -lang:en\nargv[7] = -region:na\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("topsecret"), std::string::npos) << "the session key is never printed";
    EXPECT_EQ(server.requestCount(), 10u);
}

TEST(QvlStartupTool, RefusalsEndWithTheirError) {
    qvtest::FakeUpdateServer server;
    server.setResult(qv::kGameInfoUpdateType, 12);
    auto r = qvtest::runCommand({qvtest::binPath("qvl-startup").string(), "/GameID:Astra", "/LauncherID:QVLauncher",
                                 "/CompanyID:1", "/LUpdateAddr:" + server.endpoint()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("error = category 1 code 12 detail=GGU extra=Astra"), std::string::npos) << r.out;
    r = qvtest::runCommand({qvtest::binPath("qvl-startup").string(), "/GameID:../x", "/LauncherID:QVLauncher",
                            "/CompanyID:1", "/LUpdateAddr:127.0.0.1:1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("error = QVLauncher_3 detail=ID"), std::string::npos) << r.out;
}

}  // namespace
