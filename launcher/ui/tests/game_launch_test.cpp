/*
 * Drives BuildGameLaunch from a filled GameLaunchInputs to its three results: the command text,
 * the argument vector and the working folder. Every test copies the fixture's base inputs, changes
 * a few fields and builds. Most compare the text or the error; the last one spawns the vector and
 * reads back what the child process received. The program must exist on disk before a build can
 * succeed, so the fixture lays out a small game folder first.
 */
#include "launcher/ui/game_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qv::launcher {
namespace {

class GameLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        game = tmp.path() / "Game";
        std::filesystem::create_directories(game / "bin");
        qvtest::writeFile(game / "bin" / "game", "#!/bin/sh\n");
        // The last test rewrites this file and spawns it without another chmod, so the mode set
        // here has to survive the rewrite.
        chmod((game / "bin" / "game").c_str(), 0755);
        base.gameInstallDir = game.string();
        // Relative to gameInstallDir and written with a backslash; the build has to find bin/game
        // from it.
        base.exeFileName = "bin\\game";
        base.gameId = "Astra";
        base.sessionArguments = "/SessKey:\"k\" /CompanyID:\"0\" /ChannelGroupIndex:\"-1\"";
        // The text carries the resolved path, so the expected one is resolved too. canonical()
        // throws on a missing file, hence after the write.
        exe = std::filesystem::canonical(game / "bin" / "game").string();
    }
    std::string Line(const GameLaunchInputs& in) {
        GameLaunch out;
        GameLaunchFailure failure;
        // Fatal assertions need a void function, so a failed build is recorded here and the
        // caller's comparison still runs.
        EXPECT_TRUE(BuildGameLaunch(in, out, failure)) << int(failure.error);
        return out.commandText;
    }
    qvtest::TempDir tmp;
    std::filesystem::path game;
    GameLaunchInputs base;
    std::string exe;
};

TEST_F(GameLaunchTest, BaseLinePerGame) {
    struct Case {
        std::string gameId;
        std::string argument;
        std::string paramUser;
        std::string tail;  // after the quoted path
    };
    const std::string s = "/SessKey:\"k\" /CompanyID:\"0\" /ChannelGroupIndex:\"-1\"";
    // The session arguments drop out for Varneth1 and Varneth2 alone. An empty part adds no blank
    // of its own: Varneth2 with nothing set gives the quoted path and one blank.
    const std::vector<Case> cases = {
        {"Astra", "-arg", "/U:\"1\" ", " -arg " + s + " /U:\"1\" "},
        {"Astra", "", "", " " + s + " "},
        {"Astra", "0", "", " " + s + " "},  // "0" is no argument
        {"Varneth1", "-arg", "/U:\"1\" ", " -arg /U:\"1\" "},
        {"Varneth2", "", "", " "},
        {"varneth1", "", "", " " + s + " "},  // the named games compare with case
    };
    for (const auto& c : cases) {
        auto in = base;
        in.gameId = c.gameId;
        in.exeArgument = c.argument;
        in.paramUser = c.paramUser;
        EXPECT_EQ(Line(in), "\"" + exe + "\"" + c.tail) << c.gameId << " " << c.argument;
    }
}

TEST_F(GameLaunchTest, LanguageLevelAndRegionArguments) {
    struct Case {
        std::string name;
        std::function<void(GameLaunchInputs&)> set;
        std::string suffix;  // expected end of the line, or "FAIL"
    };
    // A suffix of quote and blank means the line stops right after the path: the option was
    // dropped, yet the build succeeded. "FAIL" means the whole launch is refused.
    const std::vector<Case> cases = {
        {"language", [](auto& in) { in.languageValue = "en"; in.languageFormat = "-lang:%s"; }, " -lang:en"},
        {"language percent", [](auto& in) { in.languageValue = "en"; in.languageFormat = "100%% %s"; }, " 100% en"},
        {"language two conversions", [](auto& in) { in.languageValue = "en"; in.languageFormat = "%s%s"; }, "\" "},
        {"language wrong kind", [](auto& in) { in.languageValue = "en"; in.languageFormat = "%n"; }, "\" "},
        {"language width", [](auto& in) { in.languageValue = "en"; in.languageFormat = "%999s"; }, "\" "},
        {"language no value", [](auto& in) { in.languageFormat = "-l:%s"; }, "\" "},
        {"force level", [](auto& in) {
             in.levelOptionOn = true; in.levelFormat = "-lv:%d"; in.updateMethodCode = 6;
             // A forced level above zero wins over the local one: 3 is written, not 5.
             in.forceLevel = [] { return 3; }; in.localLevel = [] { return 5; }; }, " -lv:3"},
        {"local level", [](auto& in) {
             in.levelOptionOn = true; in.levelFormat = "-lv:%d"; in.updateMethodCode = 6;
             // Zero means no forced level, so the local 5 is used.
             in.forceLevel = [] { return 0; }; in.localLevel = [] { return 5; }; }, " -lv:5"},
        {"level %s format", [](auto& in) {
             in.levelOptionOn = true; in.levelFormat = "-lv:%s"; in.updateMethodCode = 6;
             in.forceLevel = [] { return 0; }; in.localLevel = [] { return 5; }; }, "\" "},
        {"level failed", [](auto& in) {
             in.levelOptionOn = true; in.levelFormat = "-lv:%d"; in.updateMethodCode = 6;
             // A negative level ends the launch; it does not fall back to the local 5.
             in.forceLevel = [] { return -1; }; in.localLevel = [] { return 5; }; }, "FAIL"},
        {"level other method", [](auto& in) {
             in.levelOptionOn = true; in.levelFormat = "-lv:%d"; in.updateMethodCode = 4; }, "FAIL"},
        {"region", [](auto& in) {
             in.regions = {{"North America", "na"}, {"Europe", "eu"}}; in.regionFormat = "-r:%s";
             // The region's name selects the pair, and its second half, "eu", goes into the
             // format.
             in.gameRegion = "Europe"; }, " -r:eu"},
        {"region no match", [](auto& in) {
             in.regions = {{"North America", "na"}}; in.regionFormat = "-r:%s"; in.gameRegion = "europe"; }, "\" "},
    };
    for (const auto& c : cases) {
        auto in = base;
        in.gameId = "Varneth2";  // keeps the base line short: path and one blank
        c.set(in);
        GameLaunch out;
        GameLaunchFailure failure;
        const bool ok = BuildGameLaunch(in, out, failure);
        if (c.suffix == "FAIL") {
            EXPECT_FALSE(ok) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name;
        const std::string& line = out.commandText;
        // Guards the subtraction below: with a line shorter than the suffix it would wrap, and
        // substr would throw.
        ASSERT_GE(line.size(), c.suffix.size()) << c.name;
        EXPECT_EQ(line.substr(line.size() - c.suffix.size()), c.suffix) << c.name << ": " << line;
    }
}

TEST_F(GameLaunchTest, HostileExecutablePathsAreRefused) {
    std::filesystem::create_directories(tmp.path() / "Outside");
    qvtest::writeFile(tmp.path() / "Outside" / "evil", "x");
    // The link's own path lies inside the game folder and its target exists, so only resolving it
    // shows that it leads outside.
    std::filesystem::create_symlink(tmp.path() / "Outside" / "evil", game / "link");
    const std::vector<std::string> names = {
        "..\\Outside\\evil", "../Outside/evil", "/bin/sh", "bin\\..\\..\\Outside\\evil", "link", "bin",
        "missing", "", "C:\\game.exe", "bin\\.\\game", "bin\\\"game"};
    for (const auto& name : names) {
        auto in = base;
        in.exeFileName = name;
        GameLaunch out;
        GameLaunchFailure failure;
        EXPECT_FALSE(BuildGameLaunch(in, out, failure)) << name;
        EXPECT_EQ(failure.error, GameLaunchError::kBadExecutable) << name;
    }
}

TEST_F(GameLaunchTest, OverlongLinesDropWholeOptions) {
    auto in = base;
    const std::string big(1500, 'v');
    // Each long option takes 1505 characters plus a blank. A and B fit, C does not, and the short
    // D after it is still kept, so one dropped option does not end the list.
    in.paramUser = "/A:\"" + big + "\" /B:\"" + big + "\" /C:\"" + big + "\" /D:\"d\" ";
    GameLaunch out;
    GameLaunchFailure failure;
    ASSERT_TRUE(BuildGameLaunch(in, out, failure));
    EXPECT_LT(out.commandText.size(), kGameCommandWidth);
    EXPECT_NE(out.commandText.find("/D:\"d\" "), std::string::npos);
    EXPECT_EQ(out.commandText.find("/C:"), std::string::npos);
    EXPECT_EQ(out.leftOut.size(), 1u);
    // Whatever was kept is whole: every quote is paired.
    EXPECT_EQ(std::count(out.commandText.begin(), out.commandText.end(), '"') % 2, 0);
}

TEST_F(GameLaunchTest, TheGameGetsTheVectorAndItsFolder) {
    // A probe game prints its working folder and arguments.
    qvtest::writeFile(game / "bin" / "game", "#!/bin/sh\npwd > \"$0.out\"\nfor a in \"$@\"; do echo \"[$a]\" >> \"$0.out\"; done\n");
    auto in = base;
    in.exeArgument = "-fast";
    in.paramUser = "/Name:\"two words\" ";
    GameLaunch out;
    GameLaunchFailure failure;
    ASSERT_TRUE(BuildGameLaunch(in, out, failure));
    pid_t pid = -1;
    std::string error;
    ASSERT_TRUE(SpawnProcess(out.argv, out.workingDir, pid, &error)) << error;
    int code = -1;
    // The child must have ended before its output file is read, or the text could be incomplete.
    ASSERT_TRUE(WaitProcess(pid, code));
    // The working folder is the install folder, not bin. Quotes are gone from the arguments, and
    // "two words" stays one argument.
    EXPECT_EQ(qvtest::readFile(game / "bin" / "game.out"),
              std::filesystem::canonical(game).string() +
                  "\n[-fast]\n[/SessKey:k]\n[/CompanyID:0]\n[/ChannelGroupIndex:-1]\n[/Name:two words]\n");
    // The game's own rebuild of the text gives back the options as they were written.
    EXPECT_EQ(BuildCommandText(std::vector<std::string>(out.argv.begin() + 1, out.argv.end())),
              "-fast /SessKey:\"k\" /CompanyID:\"0\" /ChannelGroupIndex:\"-1\" /Name:\"two words\"");
}

}  // namespace
}  // namespace qv::launcher
