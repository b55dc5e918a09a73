// Configuration defaults read back by python3's configparser, the message table in every
// language, and the start-up check of the required options.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <array>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "common/util/xml_text.h"
#include "launcher/core/error_record.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/message_table.h"
#include "launcher/core/pack_archive.h"
#include "launcher/core/state_records.h"
#include "launcher/core/testing/fake_services.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

// Reads the file with a second, independent parser, so a mistake shared by the launcher's own
// reader and writer cannot hide. Setting optionxform to str keeps the case of the keys, utf-8-sig
// accepts a byte order mark, and end='' leaves the value without a line break. A missing file,
// section or key gives "<missing>", which differs from an empty value; a duplicate key makes the
// script fail and shows in the exit code.
std::string ConfigParserValue(const std::string& ini, const std::string& section, const std::string& key) {
    const auto r = qvtest::runCommand({"/usr/bin/python3", "-c",
                                       "import configparser,sys\n"
                                       "c=configparser.ConfigParser(interpolation=None)\n"
                                       "c.optionxform=str\n"
                                       "c.read(sys.argv[1], encoding='utf-8-sig')\n"
                                       "print(c.get(sys.argv[2], sys.argv[3], fallback='<missing>'), end='')",
                                       ini, section, key});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The message table is one instance for the whole process, so it is emptied before and after each
// test. Otherwise a region name loaded by one test would still be found by the next.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        MessageTable::Instance().Clear();
        ASSERT_TRUE(config.InitPathsAt(dir.path().string(), false));
    }
    void TearDown() override { MessageTable::Instance().Clear(); }
    qvtest::TempDir dir;
    LauncherConfig config;
};

TEST_F(ConfigTest, FreshInstallationWritesItsDefaultsAsConfigparserReadsThem) {
    // Has to come before GetGameRegion, which takes its text from this table; a key the table
    // lacks is returned as the key itself.
    ASSERT_TRUE(MessageTable::Instance().Load("<m><IDS_NORTH_AMERICA>North America</IDS_NORTH_AMERICA></m>"));
    // These getters also write: each default they return is stored in the file. That is why the
    // file is inspected after them, further down.
    EXPECT_EQ(config.GetLocale(), "Jpn");
    EXPECT_EQ(config.ReadSelfUpdate(), 1);
    EXPECT_EQ(config.GetGameLocale(), "Eng");
    EXPECT_EQ(config.GetGameRegion(), "North America");
    EXPECT_EQ(config.GetUpdateLanguageFlag(config.GetGameLocale()), 1);
    UserOptions options;
    config.ReadUserOptions(options);
    EXPECT_EQ(options.P2PEnabled, 1);
    EXPECT_EQ(options.AutoGameRun, 1);
    EXPECT_EQ(options.DeleteInstallFile, 1);

    const std::string ini = config.IniPath();
    EXPECT_EQ(ini, (dir / "QVLauncher.ini").string());
    EXPECT_EQ(ConfigParserValue(ini, "Settings", "Locale"), "Jpn");
    EXPECT_EQ(ConfigParserValue(ini, "Settings", "SelfUpdate"), "1");
    EXPECT_EQ(ConfigParserValue(ini, "Settings", "Game_Locale"), "Eng");
    EXPECT_EQ(ConfigParserValue(ini, "Settings", "Game_Region"), "North America");
    EXPECT_EQ(ConfigParserValue(ini, "Settings", "Update_Eng"), "1");
    // Reading the user options creates nothing.
    EXPECT_EQ(ConfigParserValue(ini, "Settings", "P2PEnabled"), "<missing>");
}

TEST_F(ConfigTest, StoredValuesAreReadAndOddOnesRepaired) {
    // Each entry tests a different repair or lookup: Locale is present but empty, Update_Deu is
    // neither 0 nor 1, and Update_Fra holds a 0 that must be respected.
    qvtest::writeFile(config.IniPath(),
                      "[Settings]\r\nLocale=\r\nUpdate_Deu=5\r\nUpdate_Fra=0\r\nSelfUpdate=0\r\n"
                      "[Logger]\r\nServerName=stats.example\r\nRefererUrl=http://r/\r\n[CompanyID_7]\r\n"
                      "License_Version=12\r\n");
    EXPECT_EQ(config.GetLocale(), "Jpn");  // empty counts as missing
    // The stored 5 is read as 1 and corrected in the file as well, which the next line confirms.
    EXPECT_EQ(config.GetUpdateLanguageFlag("Deu"), 1);
    EXPECT_EQ(ConfigParserValue(config.IniPath(), "Settings", "Update_Deu"), "1");
    // The language code is found inside a longer text. The 0 proves that Update_Fra was read,
    // because a fall back to the missing Update_Eng would have given the default 1.
    EXPECT_EQ(config.GetUpdateLanguageFlag("xFra"), 0);
    EXPECT_STREQ(LauncherConfig::UpdateLanguageKey("Kor"), "Update_Eng");
    EXPECT_EQ(config.ReadSelfUpdate(), 0);
    config.ReadLoggerSettings();
    EXPECT_EQ(config.EventServer(), "stats.example");
    EXPECT_EQ(config.Referrer(), "http://r/");
    EXPECT_EQ(config.GetLicenseVersion(7), 12);
    // No section for company 8 exists yet, so the answer is -1. Storing a version then creates the
    // section.
    EXPECT_EQ(config.GetLicenseVersion(8), -1);
    ASSERT_TRUE(config.SetLicenseVersion(8, 3));
    EXPECT_EQ(ConfigParserValue(config.IniPath(), "CompanyID_8", "License_Version"), "3");
    ASSERT_TRUE(config.WriteUserOptionsRecord({/*DeleteInstallFile*/ 0, /*P2PEnabled*/ 1, /*AutoGameRun*/ 0}));
    UserOptions options;
    config.ReadUserOptions(options);
    EXPECT_EQ(options.P2PEnabled, 1);
    EXPECT_EQ(options.AutoGameRun, 0);
    EXPECT_EQ(options.DeleteInstallFile, 0);
}

TEST_F(ConfigTest, InstallPathFallsBackWhenTheFolderCannotBeMade) {
    // Without a stored path the game gets a folder of its own under Download. The last argument
    // adds "_Convert" to the name, which keeps the two folders apart.
    const std::string game = config.GetInstallPath(true, "DemoGame", false);
    EXPECT_EQ(game, (dir / "Download" / "DemoGame").string());
    EXPECT_EQ(config.GetInstallPath(true, "DemoGame", true), (dir / "Download" / "DemoGame_Convert").string());
    // A plain file where a folder is needed: nothing can be created below it, so the call falls
    // back to the default path, without the game's name.
    qvtest::writeFile(dir / "file", "x");
    ASSERT_TRUE(config.WriteString("Settings", "InstallFilePath", (dir / "file" / "below").string()));
    EXPECT_EQ(config.GetInstallPath(true, "DemoGame", false), config.GetDefaultDownloadPath());
    ASSERT_TRUE(config.WriteString("Settings", "InstallFilePath", (dir / "games").string()));
    // The stored folder could be made here, but the game's name would lead out of it. The name is
    // refused and the default path returned.
    EXPECT_EQ(config.GetInstallPath(true, "../escape", false), config.GetDefaultDownloadPath());
}

TEST(UserOptions, ServerFlagsAndUserChoicesCombine) {
    UserOptions off;
    // The server's value decides first: 0 turns the option off and 1 turns it on even for a user
    // who has it off. With 2 the user's own choice counts, which is off here.
    EXPECT_FALSE(off.EffectiveP2P(2));
    EXPECT_TRUE(off.EffectiveP2P(1));
    EXPECT_FALSE(off.EffectiveP2P(0));
    UserOptions on{1, 1, 1};
    StateFlags flags;
    // With 2 as the last argument the user's choice decides, so on and off differ for the same
    // input. In the two calls with 1 the user has it on, and the result follows the third
    // argument.
    EXPECT_TRUE(on.EffectiveAutoGameRun(flags, 1, false, 2));
    EXPECT_FALSE(off.EffectiveAutoGameRun(flags, 1, false, 2));
    EXPECT_FALSE(on.EffectiveAutoGameRun(flags, 0, false, 1));
    EXPECT_TRUE(on.EffectiveAutoGameRun(flags, 0, true, 1));
    // Once a start was requested the answer is no, even for a user with auto run on, so the game
    // is not started a second time on its own.
    flags.Set(kFlagStartRequested, 1);
    EXPECT_FALSE(on.EffectiveAutoGameRun(flags, 1, true, 1));
}

// Every message key the launcher's code and demo skin name ("IDS_..." in quotes), from the
// sources outside the tests: a missing one would be shown to the player as the raw key.
std::set<std::string> KeysNamedInTheSources() {
    namespace fs = std::filesystem;
    // The quotes must stand directly around the key, and the group leaves them out of the result.
    // A key put together from pieces at run time is therefore not found.
    static const std::regex kKey("\"(IDS_[A-Z0-9_]+)\"");
    std::set<std::string> keys;
    const fs::path root = fs::path(QV_SOURCE_DIR) / "launcher";
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name == "tests" || name == "testing")) {
            // Has to happen before the iterator moves on, because the next step would enter the
            // folder. The tests name keys such as IDS_MISSING that no table holds, and these would
            // make the shipped languages fail.
            it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        // The type is checked as well as the extension, since a folder can carry such a name too
        // and cannot be read as text.
        if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".py")) continue;
        const std::string text = qvtest::readFile(it->path());
        for (auto m = std::sregex_iterator(text.begin(), text.end(), kKey); m != std::sregex_iterator(); ++m)
            keys.insert((*m)[1].str());
    }
    return keys;
}

TEST(MessageTable, EveryLanguageOfTheShippedPackLoads) {
    const std::set<std::string> named = KeysNamedInTheSources();
    // Without a lower bound, a wrong source path would leave the set empty and the loop over it
    // would pass without checking anything.
    ASSERT_GT(named.size(), 100u);  // the scan found the sources
    // The shipped message pack holds the four locales; Jpn is the default.
    const std::string pack = qvtest::binPath("Message.pak").string();
    PackLibrary library(qvtest::binPath("").string());
    struct Case {
        const char* locale;
        const char* name;
    };
    constexpr std::array<Case, 4> kCases{{{"Jpn", "\xe3\x83\xa9\xe3\x83\xb3\xe3\x83\x81\xe3\x83\xa3\xe3\x83\xbc"},
                                          {"Eng", "Launcher"},
                                          {"Deu", "Launcher"},
                                          {"Fra", "Lanceur"}}};
    for (const auto& c : kCases) {
        qvtest::TempDir dir;
        // The locale is chosen through the settings file, the same way the launcher finds it, in a
        // new folder for each round.
        qvtest::writeFile(dir / "QVLauncher.ini", std::string("[Settings]\nLocale=") + c.locale + "\n");
        LauncherConfig config;
        ASSERT_TRUE(config.InitPathsAt(dir.path().string(), false));
        // Keys left from the previous language would hide one that is missing in this language.
        MessageTable::Instance().Clear();
        FakeMessageBox box;
        ASSERT_TRUE(LoadMessageTable(config, library, box)) << c.locale;
        EXPECT_TRUE(box.calls.empty());
        EXPECT_NE(LookupMessage("IDS_LAUNCHER_NAME").find(c.name), std::string::npos) << c.locale;
        // Every key the core shows is there in every language.
        for (const char* key : {"IDS_CHECK_START", "IDS_PATCHING", "IDS_START_GAME", "IDS_NORTH_AMERICA",
                                "IDS_MIN", "IDS_REMAIN_TIME", "QVUpdater_6"}) {
            // Lookup returns the key itself when it has no text, so a result equal to the key
            // means the entry is missing.
            EXPECT_NE(LookupMessage(key), key) << c.locale << " " << key;
        }
        for (const std::string& key : named) EXPECT_NE(LookupMessage(key), key) << c.locale << " " << key;
    }
    MessageTable::Instance().Clear();
}

TEST(MessageTable, LookupReplaceAndEscapes) {
    MessageTable table;
    // The table holds a backslash and an n as two characters, and lookup gives a real line break.
    // Of two entries with the same key the first wins, and an empty element counts as having no
    // text.
    ASSERT_TRUE(table.Load("<Root><IDS_A>one\\ntwo</IDS_A><IDS_A>second</IDS_A><IDS_EMPTY/>"
                           "<IDS_J>\xe6\x97\xa5\xe6\x9c\xac</IDS_J></Root>"));
    EXPECT_EQ(table.Lookup("IDS_A"), "one\ntwo");
    // A repeated lookup gives the same text, so converting the escape once does not change what
    // later calls see.
    EXPECT_EQ(table.Lookup("IDS_A"), "one\ntwo");
    EXPECT_EQ(table.Lookup("IDS_EMPTY"), "IDS_EMPTY");
    EXPECT_EQ(table.Lookup("IDS_MISSING"), "IDS_MISSING");
    EXPECT_EQ(table.Lookup("ids_a"), "ids_a");  // keys compare exactly
    EXPECT_EQ(table.Lookup("IDS_J"), "\xe6\x97\xa5\xe6\x9c\xac");
    table.Replace("IDS_A", "replaced");
    // Replace changes existing entries and adds none, so IDS_NEW is still unknown afterwards and
    // the size stays at 3.
    table.Replace("IDS_NEW", "ignored");
    EXPECT_EQ(table.Lookup("IDS_A"), "replaced");
    EXPECT_EQ(table.Lookup("IDS_NEW"), "IDS_NEW");
    EXPECT_EQ(table.Size(), 3u);
}

TEST(MessageTable, FailuresShowTheFileAndParsePosition) {
    const char* kFailText = "Fail To Read Message File, \nInstall QVLauncher Again.";
    qvtest::TempDir dir;
    LauncherConfig config;
    ASSERT_TRUE(config.InitPathsAt(dir.path().string(), false));
    ErrorRecord::Instance().Clear();
    FakeMessageBox box;
    // The record now points to a box on this test's stack. The last line resets the context,
    // because the pointer would otherwise outlive the box and be used by a later error.
    ErrorRecord::Instance().context.messageBox = &box;
    {
        // The folder holds no pack yet, which is reported as GAP in place of a parse position.
        PackLibrary none(dir.path().string());
        EXPECT_FALSE(LoadMessageTable(config, none, box));
        ASSERT_GE(box.calls.size(), 1u);
        EXPECT_EQ(box.calls[0].text, std::string(kFailText) + "\n\nGAP");
        EXPECT_EQ(box.calls[0].caption, "QVLauncher");
    }
    box.calls.clear();
    PackWriter writer;
    // The entry is stored under Jpn because the folder has no settings file and Jpn is the default
    // locale. The wrong closing tag stands in row 2, which gives the "_2" in the expected text.
    ASSERT_TRUE(writer.Add("Message\\Jpn\\Message.xml", "<m>\n  <IDS_A>x</IDS_B>\n</m>"));
    ASSERT_TRUE(writer.WriteTo((dir / "Message.pak").string()));
    PackLibrary broken(dir.path().string());
    EXPECT_FALSE(LoadMessageTable(config, broken, box));
    ASSERT_GE(box.calls.size(), 1u);
    // The parser's error id and row (it tells no column).
    const std::string mismatched = std::to_string(tinyxml2::XML_ERROR_MISMATCHED_ELEMENT) + "_2";
    EXPECT_EQ(box.calls[0].text, std::string(kFailText) + "\n\n" + mismatched);

    // A table nested past the bound is refused at the row where it went too deep; the parser
    // counts its own depth, so no nesting reaches its stack.
    box.calls.clear();
    // The line break puts all the nested tags in row 2. None of them is closed, but the depth
    // bound is reached long before the missing ends could be noticed.
    std::string deep = "<m>\n";
    for (int i = 0; i < 20000; ++i) deep += "<IDS_A>";
    PackWriter deepWriter;
    ASSERT_TRUE(deepWriter.Add("Message\\Jpn\\Message.xml", deep));
    ASSERT_TRUE(deepWriter.WriteTo((dir / "Message.pak").string()));
    PackLibrary tooDeep(dir.path().string());
    EXPECT_FALSE(LoadMessageTable(config, tooDeep, box));
    ASSERT_GE(box.calls.size(), 1u);
    EXPECT_EQ(box.calls[0].text, std::string(kFailText) + "\n\nNEST_2");

    // A table past its size bound, or with a tag that could carry more attributes than the
    // parser looks up in linear time, is refused at the place it passed the bound.
    const struct {
        std::string text;
        // The numbers are row and column, counted from one: in the ATTR row a single blank
        // precedes the tag, so its bracket is column 2. In the SIZE row the first line takes 4
        // bytes with its break, so column 262141 of row 2 is byte 262145 of the text.
        const char* where;
    } bounds[] = {
        {"<m>\n<IDS_A>" + std::string(kMaxMessageTableBytes, 'x') + "</IDS_A></m>", "SIZE_2_262141"},
        {"<m>\n <IDS_A" + [] {
             std::string a;
             // Counting from 0 up to and including the bound makes one attribute too many. The
             // names differ because a repeated attribute name would itself be malformed XML.
             for (int i = 0; i <= kMaxXmlAttributes; ++i) a += " a" + std::to_string(i) + "='x'";
             return a;
         }() + ">x</IDS_A></m>",
         "ATTR_2_2"},
    };
    for (const auto& b : bounds) {
        // Emptied in each round, since the comparison reads the first box and would otherwise see
        // the message of the round before.
        box.calls.clear();
        PackWriter boundWriter;
        ASSERT_TRUE(boundWriter.Add("Message\\Jpn\\Message.xml", b.text));
        ASSERT_TRUE(boundWriter.WriteTo((dir / "Message.pak").string()));
        PackLibrary past(dir.path().string());
        EXPECT_FALSE(LoadMessageTable(config, past, box));
        ASSERT_GE(box.calls.size(), 1u);
        EXPECT_EQ(box.calls[0].text, std::string(kFailText) + "\n\n" + b.where);
    }
    ErrorRecord::Instance().Clear();
    ErrorRecord::Instance().context = ErrorDisplayContext{};
}

// The number goes in when the text has exactly one %d and no other conversion; then %% becomes a
// single percent sign too. Any other text comes back unchanged, so "%d %d" is not half filled and
// "%s" never takes a number for a string.
TEST(FormatOneNumber, OnlyTheOneExpectedConversionIsFilled) {
    EXPECT_EQ(FormatOneNumber("about %d min", 25), "about 25 min");
    EXPECT_EQ(FormatOneNumber("100%% %d", 3), "100% 3");
    EXPECT_EQ(FormatOneNumber("%s %d", 3), "%s %d");
    EXPECT_EQ(FormatOneNumber("%d %d", 3), "%d %d");
    EXPECT_EQ(FormatOneNumber("no number", 3), "no number");
}

}  // namespace
}  // namespace qv
