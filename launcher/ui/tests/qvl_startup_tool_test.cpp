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

// The game-info texts of the update server's answers, hostile: a text nested past the bound is a
// syntax error with its row (logged; the start-up goes on without it, as for any parse error),
// one at the bound is read; a text that ends in a UTF-8 lead byte never reaches the parser (the
// client takes a text that is not UTF-8 as absent), and no byte past a text is read (checked
// under valgrind where it is installed). The fuzz corpora's texts that hide 20,000 nested
// elements (as many as one answer frame holds) behind a declaration's quoted value holding
// "><!--" or "><![CDATA[" are refused by the parser's own depth count.
TEST(QvlStartupTool, HostileGameInfoTextsAreRefusedOrReadSafely) {
    auto language = [](int padDepth, const std::string& tail) {
        std::string pad;
        for (int i = 0; i < padDepth; ++i) pad += "<p>";
        for (int i = 0; i < padDepth; ++i) pad += "</p>";
        return "<?xml version=\"1.0\"?><game_language_argument format=\"-lang:%s\"><Eng>en</Eng>"
               "</game_language_argument>" + pad + tail;
    };
    struct Case {
        const char* name;
        std::string text;
        int exitCode;
        const char* expected;  // in the output
        bool languageRead;
    };
    const Case cases[] = {
        {"nested at the bound", language(32, ""), 0, " = -lang:en\n", true},
        {"nested one past the bound", language(33, ""), 0,
         "log: INFO_LANG_ARGUMENT error = 1, desc = nested deeper than 32 elements at errorRow = 1\n", false},
        {"nested one past the bound on a later row",
         language(0, "<p>\n" + qvtest::nestedXml(30, "\n<p><x/></p>") + "</p>"), 0,
         "log: INFO_LANG_ARGUMENT error = 1, desc = nested deeper than 32 elements at errorRow = 3\n", false},
        {"a lead byte at the end", language(0, "\xD6"), 0, "log: GameLanguageArgument = \n", false},
        {"a declaration's value holding a comment start", qvtest::xmlFuzzCase("xml-declaration-comment-frame.xml"), 0,
         "log: INFO_LANG_ARGUMENT error = 1, desc = nested deeper than 32 elements at errorRow = 1\n", false},
        {"a declaration's value holding a CDATA start", qvtest::xmlFuzzCase("xml-declaration-cdata-frame.xml"), 0,
         "log: INFO_LANG_ARGUMENT error = 1, desc = nested deeper than 32 elements at errorRow = 1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::FakeUpdateServer server;
        an::GameInfo_LaunchAck launch;
        launch.set_mgamename("Astra");
        launch.set_mexefilename("astra");
        server.setAnswer(qv::kGameInfoLaunchType, launch);
        an::GameInfo_LanguageAck answer;
        answer.set_mgamelanguageargument(c.text);
        server.setAnswer(qv::kGameInfoLanguageType, answer);
        qvtest::TempDir tmp;
        qvtest::writeFile(tmp / "game" / "astra", "");
        const auto r = qvtest::runCommand(qvtest::underMemoryChecker(
            {qvtest::binPath("qvl-startup").string(), "--install-dir=" + (tmp / "game").string(), "/GameID:Astra",
             "/LauncherID:QVLauncher", "/CompanyID:1", "/LUpdateAddr:" + server.endpoint()}));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("-lang:en") != std::string::npos, c.languageRead) << r.out;
    }
}

}  // namespace
