/*
 * Runs LoadServerInfo against a fake update server on loopback and checks what it leaves behind.
 * The fixture gives the server one answer per message type, takes the server's address from a
 * parsed command line, and routes the start-up callbacks into its own members. Each test then asks
 * for set 0 (three requests) or set 1 (seven requests) and compares the filled ServerInfo, the
 * requests the server saw and the recorded error. The callbacks read the members when they are
 * called, so a test can change the level or conversion values between loads.
 */
#include "launcher/ui/startup_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/update_server_framing.h"
#include "net/update_server_session.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/test_support.h"

namespace qv::launcher {
namespace {

namespace an = UpdateServerToZelmarLauncher;

// category 0 means that no error is pending. Showing or clearing an error resets only category, so
// code, detail and extra can still be read after the load.
struct Recorded {
    int category = 0;
    int code = 0;
    std::string detail;
    std::string extra;
    int shown = 0;
    std::vector<std::string> log;
};

class StartupInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // endpoint nobody listens on.
        ASSERT_TRUE(server.listening());
        // The ids given here come back in the error extras: "Astra" for most refusals, "Astra_7"
        // for the display request and "7" for the company request.
        ParseCommandLine("\"/opt/QVLauncher\" /GameID:\"Astra\" /LauncherID:\"QVLauncher\" /CompanyID:\"7\" "
                         "/LUpdateAddr:\"" + server.endpoint() + "\"",
                         cmd);
        session.SetServerAddress(cmd.LUpdateAddr);
        services.setError = [this](int cat, int code, const std::string& d, const std::string& e) {
            rec.category = cat;
            rec.code = code;
            rec.detail = d;
            rec.extra = e;
        };
        // Counts only a pending error and then clears it, so showing the same error twice still
        // gives shown == 1.
        services.showError = [this] {
            if (rec.category != 0) ++rec.shown;
            rec.category = 0;
        };
        services.errorPending = [this] { return rec.category != 0; };
        services.clearError = [this] { rec.category = 0; };
        services.log = [this](const std::string& t, int) { rec.log.push_back(t); };
        // Stands in for the real parser and keeps the order of the kinds it is given. None of the
        // fixture's texts contains "xml", so each call returns 0 with err set to "syntax", and
        // BothSetsFillServerInfo loads all the same.
        services.parseGameInfo = [this](int kind, const std::string& text, std::string& err) {
            parsed.push_back(kind);
            if (kind == kGameLanguageArgument && text == "<convert/>") {
                info.ConvertGameId = convertId;
                info.ConvertRedirect = 1;
            }
            err = "syntax";
            return text.find("xml") == std::string::npos ? 0 : 1;
        };
        services.levelOptionOn = [this] { return levelOn; };
        services.totalLevelCount = [this] { return levelCount; };

        an::GameInfo_LaunchAck launch;
        launch.set_mgamename("Astra Online");
        launch.set_mexefilename("bin\\astra");
        launch.set_mexeargument("-x");
        // LevelCheck relies on method 6 here: with levels on, a count of 5 passes with it, while
        // method 4 ends in error 25.
        launch.set_mupdatemethodcode(6);
        launch.set_mautoexeflag(2);
        server.setAnswer(kGameInfoLaunchType, launch);
        an::ServiceInfo_DisplayAck display;
        display.set_mskinname("blue");
        display.set_mpostpageurl("http://127.0.0.1/post");
        display.set_mfulldownloadsize("1234");
        server.setAnswer(kServiceInfoDisplayType, display);
        an::CompanyInfoAck company;
        company.set_mcompanyname("Company");
        company.set_mlicenseversion(4);
        server.setAnswer(kCompanyInfoType, company);
        an::GameInfo_UpdateAck update;
        update.set_mrepositoryserveraddress("http://127.0.0.1/repo/");
        update.set_mtrackeraddress("127.0.0.1:6969");
        server.setAnswer(kGameInfoUpdateType, update);
        an::GameInfo_ExeEnableAck enable;
        enable.set_mexeenableflag(1);
        server.setAnswer(kGameInfoExeEnableType, enable);
        an::VersionInfo_ReleaseAck release;
        release.set_mglobalversion(12);
        release.set_mp2penableflag(2);
        release.set_mp2ppeercount(30);
        server.setAnswer(kVersionInfoReleaseType, release);
        SetLanguage("<lang/>");
        an::GameInfo_LevelUpdateAck level;
        level.set_mgamelevelupdate("<level use=\"on\"/>");
        server.setAnswer(kGameInfoLevelUpdateType, level);
    }
    void SetLanguage(const std::string& text) {
        an::GameInfo_LanguageAck language;
        language.set_mgamelanguageargument(text);
        language.set_mgamelanguagepak("plain");
        server.setAnswer(kGameInfoLanguageType, language);
    }
    std::vector<int> RequestTypes() {
        std::vector<int> types;
        for (const auto& r : server.requests()) types.push_back(r.type);
        return types;
    }

    // Members are destroyed in reverse order, so the session goes before the server it talks to.
    qvtest::FakeUpdateServer server;
    UpdateServerSession session;
    LauncherCommandLine cmd;
    ServerInfo info;
    StartupServices services;
    Recorded rec;
    std::vector<int> parsed;
    bool levelOn = false;
    int levelCount = 5;
    std::string convertId = "AstraEU";
};

TEST_F(StartupInfoTest, BothSetsFillServerInfo) {
    ASSERT_TRUE(LoadServerInfo(session, 0, cmd, info, services));
    EXPECT_EQ(RequestTypes(), (std::vector<int>{kGameInfoLaunchType, kServiceInfoDisplayType, kCompanyInfoType}));
    EXPECT_EQ(info.LicenseVer, 4);
    EXPECT_EQ(info.CompanyName, "Company");
    ASSERT_TRUE(LoadServerInfo(session, 1, cmd, info, services));
    // The count runs over both loads: 3 requests for set 0 plus 7 for set 1.
    EXPECT_EQ(server.requestCount(), 10u);
    EXPECT_EQ(info.GameName, "Astra Online");
    EXPECT_EQ(info.ExeFileName, "bin\\astra");
    EXPECT_EQ(info.UpdateMethodCode, 6);
    EXPECT_EQ(info.AutoExeFlag, 2);
    EXPECT_EQ(info.SkinName, "blue");
    EXPECT_EQ(info.FullDownloadSize, "1234");
    EXPECT_EQ(info.RepositoryUrl, "http://127.0.0.1/repo/");
    EXPECT_EQ(info.TrackerUrl, "127.0.0.1:6969");
    EXPECT_EQ(info.ExeEnableFlag, 1);
    EXPECT_EQ(info.GlobalVersion, 12);
    EXPECT_EQ(info.P2PEnableFlag, 2);
    EXPECT_EQ(info.P2PPeerCount, 30);
    EXPECT_EQ(info.GameLanguagePak, "plain");
    // The post page kind comes twice because both sets ask for the display answer; the other three
    // kinds come from set 1 alone.
    EXPECT_EQ(parsed, (std::vector<int>{kPostPageUrl, kPostPageUrl, kGameLanguageArgument, kGameLanguagePak,
                                        kGameLevelUpdate}));
    EXPECT_EQ(rec.shown, 0);
    EXPECT_EQ(rec.log.front(), "--------Self Update Info--------------");
    EXPECT_NE(std::find(rec.log.begin(), rec.log.end(), "UpdateMethodCode : 6"), rec.log.end());
}

TEST_F(StartupInfoTest, EachRefusalHasItsCategoryAndDetail) {
    // requestsSent is the one-based place of the refused type in set 1. With the release request
    // refused, launch, display, update and exe-enable are answered first, so the server has seen 5
    // requests.
    struct Case {
        int type;
        std::string detail;
        std::string extraStart;
        size_t requestsSent;
    };
    const std::vector<Case> cases = {
        {kGameInfoLaunchType, "GGL", "Astra", 1},
        {kServiceInfoDisplayType, "GSID", "Astra_7", 2},
        {kGameInfoUpdateType, "GGU", "Astra", 3},
        {kGameInfoExeEnableType, "GGE", "Astra", 4},
        {kVersionInfoReleaseType, "GVR", "Astra", 5},
        {kGameInfoLanguageType, "GGA", "Astra", 6},
        {kGameInfoLevelUpdateType, "GGV", "Astra", 7},
    };
    for (const auto& c : cases) {
        qvtest::FakeUpdateServer local;
        // A fresh server answers every other request with an empty success.
        local.setResult(c.type, 77);
        UpdateServerSession s;
        s.SetServerAddress(local.endpoint());
        // rec is shared by all rounds; without the reset, shown would be 2 in the second one.
        rec = Recorded{};
        ServerInfo fresh;
        EXPECT_FALSE(LoadServerInfo(s, 1, cmd, fresh, services)) << c.detail;
        EXPECT_EQ(rec.shown, 1) << c.detail;
        EXPECT_EQ(rec.code, 77) << c.detail;
        EXPECT_EQ(rec.detail, c.detail);
        // rfind from position 0 matches only at the start, so the extra may carry more text after
        // the id.
        EXPECT_EQ(rec.extra.rfind(c.extraStart, 0), 0u) << rec.extra;
        EXPECT_EQ(local.requestCount(), c.requestsSent) << "the set stops at the first refusal";
        // Polled because the server may notice the closed connection a little after the load has
        // returned.
        EXPECT_TRUE(qvtest::waitFor([&] { return local.openConnections() == 0; })) << "disconnected";
    }
    // Only set 0 asks for the company, so its refusal needs a load of its own. rec still holds the
    // last round's count here, which is why shown is not compared.
    qvtest::FakeUpdateServer company;
    company.setResult(kCompanyInfoType, 5);
    UpdateServerSession s;
    s.SetServerAddress(company.endpoint());
    EXPECT_FALSE(LoadServerInfo(s, 0, cmd, info, services));
    EXPECT_EQ(rec.detail, "GCI");
    EXPECT_EQ(rec.extra.rfind("7", 0), 0u);
}

TEST_F(StartupInfoTest, UnreachableServerIsNIC) {
    const uint16_t port = qvtest::freeLoopbackPort();
    session.SetServerAddress("127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(LoadServerInfo(session, 0, cmd, info, services));
    EXPECT_EQ(rec.shown, 1);
    EXPECT_EQ(rec.category, 0);  // shown, then cleared
    EXPECT_NE(rec.code, 0);
    EXPECT_EQ(rec.detail, "NIC");
    EXPECT_EQ(rec.extra.rfind("127.0.0.1:" + std::to_string(port), 0), 0u) << rec.extra;
}

TEST_F(StartupInfoTest, LevelCheck) {
    levelOn = true;
    // Method 6 and a count: start-up goes on, even with an earlier error left pending.
    services.setError(3, 99, "OLD", "");
    ASSERT_TRUE(LoadServerInfo(session, 1, cmd, info, services));
    // The old error set above has category 3, so any call to showError during the load would have
    // counted it.
    EXPECT_EQ(rec.shown, 0);
    // The count cannot be read.
    levelCount = -1;
    EXPECT_FALSE(LoadServerInfo(session, 1, cmd, info, services));
    // Levels with another method: an error the user sees.
    levelCount = 5;
    // The count is back at 5, which leaves the method code as the only cause of the refusal.
    an::GameInfo_LaunchAck launch;
    launch.set_mupdatemethodcode(4);
    server.setAnswer(kGameInfoLaunchType, launch);
    rec = Recorded{};
    EXPECT_FALSE(LoadServerInfo(session, 1, cmd, info, services));
    EXPECT_EQ(rec.shown, 1);
    EXPECT_EQ(rec.code, 25);
    EXPECT_EQ(rec.detail, "UMC");
}

TEST_F(StartupInfoTest, ConversionAsksTheGameSetAgain) {
    SetLanguage("<convert/>");
    ASSERT_TRUE(LoadServerInfo(session, 1, cmd, info, services));
    EXPECT_EQ(cmd.GameID, "AstraEU");
    // Seven requests for "Astra" and seven more for "AstraEU". The second round gets the same
    // "<convert/>" answer, so 14 also shows that no third round follows.
    EXPECT_EQ(server.requestCount(), 14u);

    for (const std::string& bad : {std::string(64, 'c'), std::string("../x")}) {
        // The load above changed cmd.GameID to "AstraEU"; each bad id therefore starts from a copy
        // set back to "Astra", where an unwanted change would show.
        LauncherCommandLine again = cmd;
        again.GameID = "Astra";
        convertId = bad;
        rec = Recorded{};
        EXPECT_FALSE(LoadServerInfo(session, 1, again, info, services));
        EXPECT_EQ(again.GameID, "Astra");
        EXPECT_EQ(rec.shown, 1);
        EXPECT_EQ(rec.detail, "CGI");
    }
}

}  // namespace
}  // namespace qv::launcher
