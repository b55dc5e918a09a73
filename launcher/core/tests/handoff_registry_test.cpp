// The hand-off file, the registry services over the shared registry store (values written
// by a shell script the way an installer would), and the small texts and services.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <array>
#include <string>

#include "common/util/publisher.h"
#include "launcher/core/debug_log.h"
#include "launcher/core/error_record.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/launcher_ini.h"
#include "launcher/core/message_table.h"
#include "launcher/core/registry_services.h"
#include "launcher/core/testing/fake_services.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/registry_store.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

TEST(LauncherIni, TheSessionKeyNeverReachesTheFileInAnySpelling) {
    constexpr std::array<const char*, 6> kSpellings{{
        "/SessKey:\"SECRET\"",
        "/sesskey:\"SECRET\"",
        "/SESSKEY:SECRET",
        "/SessKey:SECRET",
        "/SessKey:\"SEC RET\"",
        "-SessKey:\"SECRET\"",
    }};
    qvtest::TempDir dir;
    const Folder game = Folder::Open(dir.path().string());
    const std::string ini = (dir / LauncherIni::kFileName).string();
    for (const char* spelling : kSpellings) {
        const std::string command = std::string("\"/opt/qv/QVLauncher\" /GameID:\"Demo\" ") + spelling +
                                    " /LauncherID:\"QVLauncher\" /CompanyID:\"1\"";
        LauncherIni::WriteLauncherInfo(game, command, "Zelmar");
        const std::string file = qvtest::readFile(ini);
        EXPECT_EQ(file.find("SECRET"), std::string::npos) << spelling << "\n" << file;
        EXPECT_EQ(file.find("SEC"), std::string::npos) << spelling << "\n" << file;
        EXPECT_NE(file.find("/GameID:\"Demo\""), std::string::npos) << file;
        EXPECT_NE(file.find("/CompanyID:\"1\""), std::string::npos) << file;
        EXPECT_EQ(ReadProfileString(ini, "LauncherInfo", "Name"), "Zelmar");
    }
}

TEST(LauncherIni, GameChangeAndGameFlags) {
    qvtest::TempDir dir;
    const Folder game = Folder::Open(dir.path().string());
    const std::string ini = (dir / LauncherIni::kFileName).string();
    LauncherIni::WriteLauncherInfoForGame(game, "\"/q/L\" /GameID:\"A\" /X:\"/GameID:\\\"A\\\"\" /CompanyID:\"1\"",
                                          "Zelmar", "A", "B");
    const std::string argument = ReadProfileString(ini, "LauncherInfo", "Argument");
    EXPECT_NE(argument.find("/GameID:\"B\""), std::string::npos) << argument;
    EXPECT_EQ(argument.find("/GameID:\"A\""), std::string::npos) << argument;

    struct Case {
        const char* game;
        bool normal;
    };
    constexpr std::array<Case, 4> kCases{{
        {"", true},
        {"[Game]\r\nNormalStart=TRUE\r\n", false},
        {"[Game]\r\nNormalStart=true\r\nNormalStop=True\r\n", true},
        {"[Game]\r\nNormalStart=false\r\nNormalStop=false\r\n", true},
    }};
    for (const auto& c : kCases) {
        qvtest::writeFile(ini, std::string("[DownloadInfo]\r\nLevel=2\r\n") + c.game);
        EXPECT_EQ(LauncherIni::CheckNormalGameEnd(game), c.normal) << c.game;
        IniFile file;
        ASSERT_TRUE(file.Load(ini));
        EXPECT_FALSE(file.HasSection("Game"));
        EXPECT_TRUE(file.HasSection("DownloadInfo"));
    }
    LauncherIni::WriteLevelProgress(game, 3, 40);
    LauncherIni::WriteStopReason(game, 1);
    EXPECT_EQ(ReadProfileString(ini, "DownloadInfo", "Level"), "3");
    EXPECT_EQ(ReadProfileString(ini, "DownloadInfo", "Percent"), "40");
    EXPECT_EQ(ReadProfileString(ini, "DownloadInfo", "StopReason"), "1");
    std::filesystem::remove(ini);
    LauncherIni::DeleteSection(game, "DownloadInfo");
    EXPECT_FALSE(std::filesystem::exists(ini)) << "a delete made the file";
    EXPECT_EQ(LauncherIni::LastFound(), LauncherIni::Found::Missing);
}

// Whatever sits at the file's name that is not a plain file the launcher may take (a pipe, a
// socket, a folder with a file in it, a link the folder does not hold, a UTF-16 file that does
// not decode) reads as empty at once and is replaced by the next write; what a link leads to
// is neither read nor changed. A folder that is not held reads and writes nothing. (The link
// is another user's, so the case needs root.)
TEST(LauncherIni, DamageAtTheNameReadsAsEmptyAndIsReplacedWhenWritten) {
    enum class Kind { Pipe, Socket, Folder, Link, Undecodable };
    struct Case {
        Kind kind;
        const char* name;
    };
    constexpr std::array<Case, 5> kCases{{{Kind::Pipe, "a pipe"},
                                          {Kind::Socket, "a socket"},
                                          {Kind::Folder, "a folder"},
                                          {Kind::Link, "a link to a file with a [Game] section"},
                                          {Kind::Undecodable, "a UTF-16 file that does not decode"}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        const std::filesystem::path ini = dir / "game" / LauncherIni::kFileName;
        const std::filesystem::path elsewhere = dir / "elsewhere.ini";
        const std::string secret = "[Game]\nNormalStart=true\n[Secret]\npassword=hunter2\n";
        qvtest::writeFile(elsewhere, secret);
        std::filesystem::create_directories(ini.parent_path());
        switch (c.kind) {
        case Kind::Pipe: ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0); break;
        case Kind::Socket: ASSERT_TRUE(qvtest::MakeSocketFile(ini)); break;
        case Kind::Folder: qvtest::writeFile(ini / "inside.txt", "x"); break;
        case Kind::Link:
            // Another user's: the player's own link that the folder does not hold is his to mend.
            if (::geteuid() != 0) continue;
            std::filesystem::create_symlink(elsewhere, ini);
            ASSERT_EQ(::lchown(ini.c_str(), 65534, 65534), 0);
            break;
        case Kind::Undecodable: qvtest::writeFile(ini, std::string("\xFF\xFE\x00\xD8", 4)); break;
        }
        const Folder game = Folder::Open(ini.parent_path().string());
        EXPECT_FALSE(LauncherIni::ReadGameFlag(game, 0));
        EXPECT_EQ(LauncherIni::LastFound(), LauncherIni::Found::Damaged);
        EXPECT_TRUE(LauncherIni::CheckNormalGameEnd(game));  // nothing said the last run failed
        // The delete of [Game] wrote the file anew: a plain file without a line of what was there.
        struct stat st {};
        ASSERT_EQ(::lstat(ini.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        LauncherIni::WriteStopReason(game, 1);
        EXPECT_EQ(LauncherIni::LastFound(), LauncherIni::Found::Plain);
        EXPECT_EQ(qvtest::readFile(ini), "[DownloadInfo]\r\nStopReason=1\r\n");
        EXPECT_EQ(qvtest::readFile(elsewhere), secret);
    }
    LauncherIni::WriteStopReason(Folder(), 1);
    EXPECT_EQ(LauncherIni::LastFound(), LauncherIni::Found::Failed);
}

class RegistryServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLauncherInstanceName("Zelmar");
        ErrorRecord::Instance().Clear();
    }
    void TearDown() override { ErrorRecord::Instance().Clear(); }
    // Writes the values the way an installer script would.
    void InstallerWrites(const std::string& script) {
        const auto r = qvtest::runCommand({"/bin/sh", "-c", script, "sh", machine});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    qvtest::TempDir dir;
    std::string machine = (dir / "hklm.ini").string();
    RegistryStore store{RegistryLocations{machine, (dir / "hkcu.ini").string(), (dir / "hkcr.ini").string(), false}};
};

TEST_F(RegistryServicesTest, InstallFoldersWrittenByAScriptAreFoundWithoutRegardToCase) {
    const std::string game = (dir / "games" / "Demo").string();
    std::filesystem::create_directories(game);
    InstallerWrites("printf '[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\ZELMAR\\\\demo]\\nBASEDIR=" + game +
                    "//\\n[HKLM\\\\Software\\\\Zelmar\\\\QVLauncher]\\nversion=sz:\"2.0.1\"\\n' > \"$1\"");
    std::string folder;
    ASSERT_TRUE(GetGameInstallDir(store, "Demo", folder));
    EXPECT_EQ(folder, game);  // trailing slashes gone
    EXPECT_TRUE(CheckLauncherVersion(store, "2.0.1"));
    EXPECT_FALSE(CheckLauncherVersion(store, "2.0.2"));
    EXPECT_FALSE(ErrorRecord::Instance().Pending());
}

TEST_F(RegistryServicesTest, FailuresAreRecordedNotShown) {
    std::string folder = "stale";
    EXPECT_FALSE(GetGameInstallDir(store, "Absent", folder));
    EXPECT_TRUE(folder.empty());
    EXPECT_FALSE(ErrorRecord::Instance().Pending());  // a missing key records nothing

    ASSERT_EQ(store.SetString("HKLM\\Software\\Zelmar\\Gone", "BaseDir", "/no/such/folder"), RegistryError::Ok);
    EXPECT_FALSE(GetGameInstallDir(store, "Gone", folder));
    EXPECT_EQ(ErrorRecord::Instance().code, 24);
    EXPECT_EQ(ErrorRecord::Instance().detail, "\r\nIS");
    EXPECT_EQ(ErrorRecord::Instance().extra, "/no/such/folder");

    ErrorRecord::Instance().Clear();
    EXPECT_FALSE(GetGameInstallDir(store, "..\\Other", folder));
    EXPECT_EQ(ErrorRecord::Instance().detail, "\r\nIV");
    ErrorRecord::Instance().Clear();
    EXPECT_FALSE(GetRegisteredDir(store, "Old", "..\\..", "", folder));
    EXPECT_EQ(ErrorRecord::Instance().detail, "\r\nIVP");
}

TEST_F(RegistryServicesTest, ConvertSourcesAndTheVarneth2Key) {
    const std::string old = (dir / "old").string();
    std::filesystem::create_directories(old);
    ASSERT_EQ(store.SetString("HKLM\\Software\\Quelvar\\V2Client", "workingdir", old), RegistryError::Ok);
    ASSERT_EQ(store.SetString("HKLM\\Software\\Other\\Path\\Old", "dir", old), RegistryError::Ok);
    std::string folder;
    EXPECT_TRUE(GetGameInstallDir(store, "Varneth2", folder));
    EXPECT_EQ(folder, old);
    EXPECT_TRUE(GetRegisteredDir(store, "Old", "Other\\Path", "dir", folder));
    EXPECT_EQ(folder, old);
}

TEST(LauncherServices, SmallServicesAndTexts) {
    EXPECT_EQ(ListenPortFromRandom(0), 27501);
    EXPECT_EQ(ListenPortFromRandom(4294967295u), 65535);

    MessageTable::Instance().Clear();
    ASSERT_TRUE(MessageTable::Instance().Load(
        "<m><IDS_ABOUT>about %d</IDS_ABOUT><IDS_MIN>min</IDS_MIN><IDS_HOUR>h</IDS_HOUR><IDS_OVER>over</IDS_OVER>"
        "<IDS_UNDER>under</IDS_UNDER><IDS_DOWNLOAD_PATCH>get %d</IDS_DOWNLOAD_PATCH>"
        "<IDS_LATEST_VER>(of %d)</IDS_LATEST_VER></m>"));
    struct Case {
        std::uint32_t seconds;
        const char* text;
    };
    constexpr std::array<Case, 6> kCases{{
        {29 * 60, " about 25 min"},
        {45 * 60, " about 40 min"},
        {10 * 60, " about 10 min"},
        {59, " 1 min under"},
        {3723, " 1 h over"},
        {31 * 60 + 5, " about 30 min"},
    }};
    for (const auto& c : kCases) EXPECT_EQ(RemainingTimeText(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(PatchStageText(6, 2, [](int& l, int& s) { l = 0; s = 3; return true; }), "get 3(of 3)");
    EXPECT_EQ(PatchStageText(6, 2, [](int& l, int& s) { l = 1; s = 3; return true; }), "get 2(of 3)");
    EXPECT_EQ(PatchStageText(6, 2, [](int&, int&) { return false; }), "");
    EXPECT_EQ(PatchStageText(2, 1, nullptr), "");
    MessageTable::Instance().Clear();
}

TEST(LauncherServices, InstallerAndCollectorStartWithArgumentVectors) {
    FakeProgramStarter starter;
    EXPECT_TRUE(StartInstaller(starter, {"/usr/bin/runner", "--quiet"}, "/games/dl", "Setup.EXE"));
    ASSERT_EQ(starter.calls.size(), 1u);
    EXPECT_EQ(starter.calls[0].argv, (std::vector<std::string>{"/usr/bin/runner", "--quiet", "/games/dl/Setup.EXE"}));
    EXPECT_TRUE(StartInstaller(starter, {}, "/games/dl", "Setup.exe"));
    EXPECT_TRUE(StartInstaller(starter, {"/usr/bin/runner"}, "/games/dl", "client.zip"));
    EXPECT_TRUE(StartInstaller(starter, {"/usr/bin/runner"}, "/games/dl", "../x.exe"));
    for (std::size_t i = 1; i < starter.calls.size(); ++i) {
        EXPECT_EQ(starter.calls[i].argv, (std::vector<std::string>{"xdg-open", "/games/dl"}));
    }

    FakeMessageBox box;
    starter.calls.clear();
    StartHostSurvey(starter, box, "/opt/qv", "Demo", 3, "h:1", "http://r/", "it \"broke\"; rm -rf /");
    ASSERT_EQ(starter.calls.size(), 1u);
    EXPECT_EQ(starter.calls[0].argv.front(), "/opt/qv/HostSurvey");
    EXPECT_EQ(starter.calls[0].argv.back(), "/ErrorMsg:it \"broke\"; rm -rf /");
    StartHostSurvey(starter, box, "/opt/qv", "Demo", -1, "h:1", "r", "e");
    EXPECT_EQ(starter.calls.size(), 1u);
    ASSERT_EQ(box.calls.size(), 1u);
    EXPECT_EQ(box.calls[0].text, "Invalid argument.");
    // The options, in order, as the collector rebuilds its command text from them.
    StartHostSurvey(starter, box, "/opt/qv", "G", 2, "a", "b", "say x");
    ASSERT_EQ(starter.calls.size(), 2u);
    const std::vector<std::string>& argv = starter.calls[1].argv;
    EXPECT_EQ(BuildCommandText({argv.begin() + 1, argv.end()}),
              "/GameID:\"G\" /GlobalVersion:\"2\" /UpdateSvrAddr:\"a\" /RepositorySvrAddr:\"b\" /ErrorMsg:\"say x\"");
}

class LinesView : public DebugLogView {
public:
    int AppendLine(const std::string& line, int type) override {
        lines.push_back(line);
        types.push_back(type);
        return 1;
    }
    std::vector<std::string> lines;
    std::vector<int> types;
};

TEST(DebugLog, WritesOnlyWhenEnabledAndNumbersEveryLine) {
    static LinesView view;
    DebugLog& log = DebugLog::Instance();
    log.Reset();
    log.SetViewFactory([]() -> DebugLogView* { return &view; });
    EXPECT_EQ(log.Write("dropped"), 0);
    EXPECT_TRUE(view.lines.empty());
    log.SetEnabled(true);
    EXPECT_EQ(log.Write("first", kLogRed), 1);
    EXPECT_EQ(view.lines[0], "[0001] first\r\n");
    EXPECT_EQ(view.types[0], kLogRed);
    EXPECT_EQ(FormatLogLine(10000, "x"), "[10000] x\r\n");
    log.Reset();
}

}  // namespace
}  // namespace qv
