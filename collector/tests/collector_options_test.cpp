#include "collector/collector_options.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace qv::collector {
namespace {

// The text as the launcher's format writes it, and as the program rebuilds it from the
// arguments the launcher starts it with (each option its own argument).
TEST(CollectorOptionsTest, LauncherCommandTextIsRead) {
    const std::string texts[] = {
        "/GameID:\"Ardent_2\" /GlobalVersion:\"37\" /UpdateSvrAddr:\"us.example.net:7000\" "
        "/RepositorySvrAddr:\"repo.example.net\" /ErrorMsg:\"Patch failed.\r\n\r\nCode 21\"",
        BuildCommandText({"/GameID:Ardent_2", "/GlobalVersion:37", "/UpdateSvrAddr:us.example.net:7000",
                          "/RepositorySvrAddr:repo.example.net", "/ErrorMsg:Patch failed.\r\n\r\nCode 21"}),
    };
    for (const std::string& text : texts) {
        const CollectorOptions o = ParseCollectorCommandLine(text);
        EXPECT_EQ(o.gameId, "Ardent_2") << text;
        EXPECT_EQ(o.globalVersion, 37) << text;
        EXPECT_EQ(o.updateServer, "us.example.net") << text;
        EXPECT_EQ(o.repositoryServer, "repo.example.net") << text;
        EXPECT_EQ(o.errorText, "Patch failed.\r\nCode 21\r\n") << text;
    }
}

// A double quote in the launcher's error text reaches the report as the quote, not as the
// escape the command text carries it in.
TEST(CollectorOptionsTest, QuotesInTheErrorTextAreTheTextsOwn) {
    const CollectorOptions o = ParseCollectorCommandLine(
        BuildCommandText({"/GameID:Ardent_2", "/ErrorMsg:File \"data\\a.pak\" is in use."}));
    EXPECT_EQ(o.gameId, "Ardent_2");
    EXPECT_EQ(o.errorText, "File \"data\\a.pak\" is in use.\r\n");
}

TEST(CollectorOptionsTest, OptionCases) {
    struct Case {
        const char* what;
        std::string text;
        std::string gameId;
        int version;
        std::string update;
        std::string repository;
    };
    const Case cases[] = {
        {"nothing", "", "", 0, "", ""},
        {"missing version", "/GameID:\"G\"", "G", 0, "", ""},
        {"no quote behind the name", "/GameID:G /GlobalVersion:7", "", 0, "", ""},
        {"version without digits", "/GlobalVersion:\"abc\"", "", 0, "", ""},
        {"version cut at 10 characters", "/GlobalVersion:\"123456789012\"", "", 1234567890, "", ""},
        {"game id that is no plain name", "/GameID:\"../etc\"", "", 0, "", ""},
        {"game id with a blank", "/GameID:\"a b\"", "", 0, "", ""},
        {"repository URL kept whole", "/RepositorySvrAddr:\"http://127.0.0.1:8080/repo\"", "", 0, "",
         "http://127.0.0.1:8080/repo"},
        {"repository host keeps the host", "/RepositorySvrAddr:\"repo.net:80\"", "", 0, "", "repo.net"},
        {"addresses cut at 50 characters", "/UpdateSvrAddr:\"" + std::string(60, 'h') + "\"", "", 0,
         std::string(50, 'h'), ""},
    };
    for (const Case& c : cases) {
        const CollectorOptions o = ParseCollectorCommandLine(c.text);
        EXPECT_EQ(o.gameId, c.gameId) << c.what;
        EXPECT_EQ(o.globalVersion, c.version) << c.what;
        EXPECT_EQ(o.updateServer, c.update) << c.what;
        EXPECT_EQ(o.repositoryServer, c.repository) << c.what;
    }
}

TEST(CollectorOptionsTest, ErrorTextIsCutAtACharacterBoundary) {
    // 500 ASCII characters: the first 400 are copied, the last of them dropped, a line end
    // added, and the whole cut at 400 units, which would leave a lone CR: it goes too.
    CollectorOptions o = ParseCollectorCommandLine("/ErrorMsg:\"" + std::string(500, 'e') + "\"");
    EXPECT_EQ(o.errorText, std::string(399, 'e'));
    // Japanese and supplementary-plane characters are never split.
    std::string kana;
    for (int i = 0; i < 450; ++i) kana += "\xE3\x81\x82";  // U+3042
    o = ParseCollectorCommandLine("/ErrorMsg:\"" + kana + "\"");
    EXPECT_EQ(o.errorText, kana.substr(0, 399 * 3));
    std::string emoji;
    for (int i = 0; i < 250; ++i) emoji += "\xF0\x9F\x98\x80";  // two units each
    o = ParseCollectorCommandLine("/ErrorMsg:\"" + emoji + "\"");
    EXPECT_EQ(o.errorText, emoji.substr(0, 199 * 4) + "\r\n");
}

TEST(CollectorOptionsTest, JoinErrorLinesDropsEmptyPieces) {
    EXPECT_EQ(JoinErrorLines("one"), "one\r\n");
    EXPECT_EQ(JoinErrorLines("one\r\n\r\ntwo"), "one\r\ntwo\r\n");
    EXPECT_EQ(JoinErrorLines("\n\rone\n\n\ntwo\r"), "one\r\ntwo\r\n");
    EXPECT_EQ(JoinErrorLines(""), "");
    EXPECT_EQ(JoinErrorLines(std::string(300, '\n')), "");
    // At the 400-character cap: a cut between CR and LF leaves no lone CR; a cut inside a
    // line keeps the line's beginning.
    EXPECT_EQ(JoinErrorLines(std::string(399, 'a') + "\nb"), std::string(399, 'a'));
    EXPECT_EQ(JoinErrorLines(std::string(398, 'a') + "\nb"), std::string(398, 'a') + "\r\n");
    EXPECT_EQ(JoinErrorLines(std::string(500, 'a')), std::string(400, 'a'));
}

TEST(CollectorOptionsTest, HostOfAddress) {
    EXPECT_EQ(HostOfAddress("repo.net"), "repo.net");
    EXPECT_EQ(HostOfAddress("http://repo.net:8080/base"), "repo.net");
    EXPECT_EQ(HostOfAddress("HTTPS://user@repo.net/x"), "repo.net");
    EXPECT_EQ(HostOfAddress("http://[::1]:80/"), "::1");
}

}  // namespace
}  // namespace qv::collector
