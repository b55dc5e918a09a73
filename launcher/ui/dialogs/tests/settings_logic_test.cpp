/*
 * Exercises the settings dialog's model without opening a window. A test writes an ini file into
 * the sandbox, loads a SettingsModel over it, changes the page models as a user would, calls Ok()
 * and then checks the file, the recorded message boxes and the language calls made to the updater.
 * Cancel has no method of its own: it is a model that goes away without Ok(). Server flags and
 * file contents have to be in place before Load(), because the pages take their values there. The
 * smaller tests run tables of cases through the page models and free functions directly.
 */
#include "launcher/ui/dialogs/settings_logic.h"

#include <gtest/gtest.h>

#include "launcher/core/launcher_config.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/ui/dialogs/tests/dialogs_fixture.h"
#include "launcher/ui/dialogs/tests/settings_fixture.h"
#include "tests/support/test_support.h"

namespace qv::dialogs {
namespace {

using testing::DialogsTest;

// SettingsFiles is a protected base, so the test bodies, which gtest compiles as classes derived
// from this one, can use ini, config, server and languageCalls by their bare names.
class SettingsTest : public DialogsTest, protected testing::SettingsFiles {
protected:
    void SetUp() override {
        DialogsTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs over a
        // configuration that did not open.
        ASSERT_TRUE(OpenSettings());
    }
    void TearDown() override {
        // The chosen launcher locale outlives the fixture object. Clearing it here keeps a
        // language picked by one test from reaching the next one in the same process.
        CloseSettings();
        DialogsTest::TearDown();
    }
    // A file that holds every key the dialog reads, so opening it writes nothing back.
    void WriteCompleteFile(const std::string& locale = "Eng", const std::string& region = "Europe") {
        std::filesystem::create_directories(dir / "Games");
        // The stored values differ from the defaults on purpose of comparison: P2P off, Deu as
        // updated language, Europe as region. A test can then tell a loaded value from a default
        // one. Locale and region are parameters so that a test can store a name the tables do not
        // know.
        qvtest::writeFile(ini, "[Settings]\r\nInstallFilePath=" + (dir / "Games").string() +
                                   "\r\nP2PEnabled=0\r\nAutoGameRun=0\r\nDeleteInstallFile=0\r\nLocale=" + locale +
                                   "\r\nGame_Locale=Deu\r\nUpdate_Eng=0\r\nUpdate_Deu=1\r\nUpdate_Fra=0\r\n"
                                   "Game_Region=" + region + "\r\nUseKVB=0\r\n");
    }
};

TEST_F(SettingsTest, OkWritesEveryPageToTheIniFile) {
    WriteCompleteFile();
    // Flag 2 leaves a pair free to choose. With 0 or 1 the server would fix the side and disable
    // the pair.
    server.P2PEnableFlag = 2;
    server.AutoExeFlag = 2;
    SettingsModel model(config, Context(3));
    model.Load();
    ASSERT_TRUE(model.language && model.region);
    // Selections are table positions: Eng 0, Deu 1, Fra 2 for languages, and North America 0,
    // Europe 1 for regions.
    EXPECT_EQ(model.language->launcherSelection, 0);
    EXPECT_EQ(model.language->gameSelection, 1);
    EXPECT_EQ(model.region->selection, 1);

    ChoosePair(model.general.p2p, model.general.p2pEnabled, true);
    ChoosePair(model.general.autoRun, model.general.autoGameRun, true);
    model.general.deleteInstallFile = 1;
    model.general.editText = (dir / "New Folder" / "Sub").string();
    model.language->launcherSelection = 1;
    // Called as a method rather than set as a field, because a change of game language also ticks
    // that language's update box: Update_Fra goes from 0 to 1 while Update_Deu keeps its 1.
    model.language->OnGameLanguageChanged(2);
    model.region->selection = 0;
    model.region->SetKvbChoice(1);

    ASSERT_EQ(model.Ok(), SettingsOkResult::kSaved);
    testing::ExpectSavedSettings(ini, {{"InstallFilePath", (dir / "New Folder" / "Sub").string()},
                                       {"P2PEnabled", "1"},
                                       {"AutoGameRun", "1"},
                                       {"DeleteInstallFile", "1"},
                                       {"Locale", "Deu"},
                                       {"Game_Locale", "Fra"},
                                       {"Update_Eng", "0"},
                                       {"Update_Deu", "1"},
                                       {"Update_Fra", "1"},
                                       {"Game_Region", "North America"},
                                       {"UseKVB", "1"}});
    // Neither level of this path existed before, so Ok() has to create parent and child.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "New Folder" / "Sub"));
    EXPECT_EQ(ChosenLauncherLocale(), "Deu");
    EXPECT_EQ(options.P2PEnabled, 1);  // the live options are read again
    // The updater hears about each language in table order, changed or not: Eng was 0 and Deu was
    // 1 before, and both are still reported.
    EXPECT_EQ(languageCalls, (std::vector<std::string>{"Eng-", "Deu+", "Fra+"}));

    // Reopened in the same run, the language page shows the chosen language.
    SettingsModel again(config, Context(3));
    again.Load();
    EXPECT_EQ(again.language->launcherSelection, 1);
}

TEST_F(SettingsTest, DefaultsThenCancelKeepsTheOldSettings) {
    WriteCompleteFile();
    const std::string before = qvtest::readFile(ini);
    server.P2PEnableFlag = 2;
    // The live option starts at 0 and Defaults() turns the page's own value to 1, so a write
    // through to the live options before OK would show below.
    options.P2PEnabled = 0;
    {
        SettingsModel model(config, Context(3));
        model.Load();
        model.Defaults();
        EXPECT_EQ(model.general.editText, config.GetDefaultDownloadPath());
        EXPECT_EQ(model.general.p2pEnabled, 1);
        EXPECT_TRUE(model.general.p2p.use);
        // Defaults replace the ticks instead of adding to them: the stored {0, 1, 0} becomes {1,
        // 0, 0}.
        EXPECT_EQ(model.language->update, (std::array<int, 3>{1, 0, 0}));
        EXPECT_EQ(model.language->launcherSelection, 0);
        EXPECT_EQ(model.region->selection, 0);
        EXPECT_TRUE(model.region->useChecked);
    }  // Cancel: the dialog ends without OK and its model goes with it.
    EXPECT_EQ(qvtest::readFile(ini), before);
    EXPECT_TRUE(languageCalls.empty());
    EXPECT_EQ(options.P2PEnabled, 0);
    EXPECT_TRUE(ChosenLauncherLocale().empty());
    // Opened again, the dialog shows the settings from before the defaults, not the defaults.
    SettingsModel again(config, Context(3));
    again.Load();
    EXPECT_EQ(again.general.editText, (dir / "Games").string());
    EXPECT_EQ(again.general.p2pEnabled, 0);
    EXPECT_EQ(again.language->update, (std::array<int, 3>{0, 1, 0}));
    EXPECT_EQ(again.region->selection, 1);
    EXPECT_FALSE(again.region->useChecked);
}

TEST_F(SettingsTest, OkWithoutAComboSelectionLeavesThatSettingUnchanged) {
    // Neither name is in its table, so both combos open at -1. Ok() has to skip such a key, since
    // writing an empty text or the first entry would destroy a value that the dialog merely cannot
    // show.
    WriteCompleteFile("Jpn", "Atlantis");
    SettingsModel model(config, Context(3));
    model.Load();
    EXPECT_EQ(model.language->launcherSelection, -1);  // "Jpn" is in no table entry
    EXPECT_EQ(model.region->selection, -1);
    ASSERT_EQ(model.Ok(), SettingsOkResult::kSaved);
    // Game_Locale had a selection: written.
    testing::ExpectSavedSettings(ini, {{"Locale", "Jpn"},
                                       {"Game_Region", "Atlantis"},
                                       {"Game_Locale", "Deu"},
                                       {"UseKVB", "0"}});
    EXPECT_TRUE(ChosenLauncherLocale().empty());
}

TEST_F(SettingsTest, FolderThatCannotBeMadeShowsGvf2AndKeepsTheOldPath) {
    WriteCompleteFile();
    const std::string before = qvtest::readFile(ini);
    // A regular file in the parent's place makes creating the folder fail whatever rights the test
    // runs with; a read-only folder would not stop root.
    qvtest::writeFile(dir / "plain-file", "x");
    SettingsModel model(config, Context(0));
    model.Load();
    const std::string old = model.general.editText;
    // Both failures use the same model. After kFolderFailed it stays usable, with the edit text
    // put back to the path it loaded.
    for (const std::string& bad : {(dir / "plain-file" / "below").string(), std::string()}) {
        SCOPED_TRACE(bad);
        box.calls.clear();
        model.general.editText = bad;
        EXPECT_EQ(model.Ok(), SettingsOkResult::kFolderFailed);
        EXPECT_EQ(model.general.editText, old);
        ASSERT_EQ(box.calls.size(), 1u);
        EXPECT_NE(box.calls[0].text.find("E03020"), std::string::npos) << box.calls[0].text;
        EXPECT_NE(box.calls[0].text.find("GVF2"), std::string::npos);
    }
    // The file is unchanged byte for byte, so a failed folder must stop Ok() before the other
    // settings reach the file.
    EXPECT_EQ(qvtest::readFile(ini), before);
}

TEST_F(SettingsTest, MissingKeysReadAsTheirDefaultsAndStrangeValuesAreSavedClean) {
    // The three values are out of range and the other keys are missing. A 7 or 9 loads as ticked
    // and is saved as 1. P2PEnabled=5 selects neither side on the page, yet it too is saved as 1.
    qvtest::writeFile(ini, "[Settings]\nUseKVB=7\nP2PEnabled=5\nUpdate_Fra=9\n");
    server.P2PEnableFlag = 2;
    server.AutoExeFlag = 2;
    SettingsModel model(config, Context(3));
    model.Load();
    EXPECT_FALSE(model.general.p2p.use);  // 5 is neither choice
    EXPECT_FALSE(model.general.p2p.unuse);
    EXPECT_TRUE(model.general.p2p.enabled);
    EXPECT_TRUE(model.region->useChecked);
    EXPECT_EQ(model.language->update[2], 1);
    EXPECT_EQ(model.region->gameRegion, "North America");
    ASSERT_EQ(model.Ok(), SettingsOkResult::kSaved);
    testing::ExpectSavedSettings(ini, {{"UseKVB", "1"},
                                       {"P2PEnabled", "1"},
                                       {"Update_Fra", "1"},
                                       {"InstallFilePath", config.GetDefaultDownloadPath()}});
}

TEST_F(SettingsTest, PagesAndTabButtonsByPublisherAndMethod) {
    struct Case {
        int publisher, method;
        bool language, region;
        std::vector<int> tabs;
    };
    // Buttons depend on the publisher alone, pages on the method as well. Publisher 2 with method
    // 4 therefore has a Language button with no page behind it.
    const Case cases[] = {
        {0, 6, false, false, {}},
        {1, 6, false, false, {}},
        {2, 6, true, false, {kSettingsTabGeneral, kSettingsTabLanguage}},
        {2, 4, false, false, {kSettingsTabGeneral, kSettingsTabLanguage}},
        {3, 6, true, true, {kSettingsTabGeneral, kSettingsTabLanguage, kSettingsTabRegion}},
        {3, 2, false, false, {kSettingsTabGeneral, kSettingsTabLanguage, kSettingsTabRegion}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.publisher << "/" << c.method);
        EXPECT_EQ(PagesFor(c.publisher, c.method).language, c.language);
        EXPECT_EQ(PagesFor(c.publisher, c.method).region, c.region);
        EXPECT_EQ(TabButtonsFor(c.publisher), c.tabs);
    }
    // A tab without a page leaves the page area empty.
    WriteCompleteFile();
    SettingsModel model(config, Context(2, 4));
    model.Load();
    EXPECT_TRUE(model.PageVisible(0));
    model.SelectPage(1);
    EXPECT_FALSE(model.PageVisible(0));
    EXPECT_FALSE(model.PageVisible(1));
    // The check stays on General although its page is now hidden: selecting a page that does not
    // exist moves no mark.
    EXPECT_EQ(model.TabCheck(kSettingsTabGeneral), 1);
    EXPECT_EQ(model.TabCheck(kSettingsTabLanguage), 0);
}

TEST_F(SettingsTest, ChoicePairsFollowTheServerFlags) {
    struct Case {
        int flag, value;
        ChoicePair before, after;
    };
    // The fields are use, unuse and enabled. With flag 2 the value picks the side: 1 use, 0 unuse,
    // 5 neither. Flag 0 turns value 1 into unuse, flag 1 turns value 0 into use, and both disable
    // the pair. Flag 7 disables it too, with use left on.
    const Case cases[] = {
        {2, 1, {}, {true, false, true}},
        {2, 0, {}, {false, true, true}},
        {2, 5, {}, {false, false, true}},
        {0, 1, {}, {false, true, false}},
        {1, 0, {}, {true, false, false}},
        {1, 0, {false, true, false}, {false, true, false}},  // already disabled: untouched
        {7, 1, {true, false, true}, {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flag << "/" << c.value);
        ChoicePair pair = c.before;
        RefreshPair(pair, c.flag, c.value);
        EXPECT_EQ(pair, c.after);
    }
    ChoicePair pair;
    int value = 1;
    // A choice updates the pair and the stored value in one step, so the two cannot drift apart:
    // false takes the value from 1 to 0.
    ChoosePair(pair, value, false);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(pair, (ChoicePair{false, true, true}));
}

TEST_F(SettingsTest, ForcedOffPairStillSavesTheStoredChoice) {
    WriteCompleteFile();
    qvtest::writeFile(ini, qvtest::readFile(ini) + "");
    server.P2PEnableFlag = 0;
    SettingsModel model(config, Context(0));
    model.Load();
    EXPECT_FALSE(model.general.p2p.enabled);
    EXPECT_TRUE(model.general.p2p.unuse);
    ASSERT_EQ(model.Ok(), SettingsOkResult::kSaved);
    testing::ExpectSavedSettings(ini, {{"P2PEnabled", "0"}});
}

TEST_F(SettingsTest, GeneralPageFitForPublisherOne) {
    struct Case {
        int publisher, e, a;
        GeneralFit fit;
    };
    // In this table only publisher 1 gets an adjusted fit, and not when e and a are both 2. The
    // same 0 and 0 that set its last field leave publisher 2 with the default.
    const Case cases[] = {
        {1, 2, 2, {}},
        {1, 2, 1, {true, true, false, false, false}},
        {1, 2, 0, {true, false, true, true, false}},
        {1, 0, 1, {true, true, false, true, false}},
        {1, 0, 0, {false, false, false, false, true}},
        {1, 0, 2, {false, false, false, true, false}},
        {2, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.publisher << " " << c.e << " " << c.a);
        EXPECT_EQ(GeneralFitFor(c.publisher, c.e, c.a), c.fit);
    }
}

TEST_F(SettingsTest, FolderAccessByPublisherAndInstallerDownload) {
    GeneralPageModel page;
    // Publisher 1 cannot type a path but may browse for one. For publisher 2 the second argument
    // decides: 0 blocks typing and browsing, 1 makes the field editable again.
    page.Init(1, 1, server);
    EXPECT_TRUE(page.editReadOnly);
    EXPECT_TRUE(page.browseEnabled);
    GeneralPageModel during;
    during.Init(2, 0, server);
    EXPECT_TRUE(during.editReadOnly);
    EXPECT_FALSE(during.browseEnabled);
    GeneralPageModel idle;
    idle.Init(2, 1, server);
    EXPECT_FALSE(idle.editReadOnly);
}

TEST_F(SettingsTest, GameLanguagePackCannotBeTurnedOffAndLocksWhilePatching) {
    WriteCompleteFile();
    LanguagePageModel page;
    page.Load(config, kStatePatch);
    EXPECT_TRUE(page.locked);
    page.OnGameLanguageChanged(2);
    EXPECT_EQ(page.update[2], 1);
    // The result is the state the box must show, which can differ from the click. Index 2 has just
    // become the game language, so unticking it is refused; index 0 is free and goes off.
    EXPECT_TRUE(page.OnUpdateBoxClicked(2, false));  // stays checked
    EXPECT_EQ(page.update[2], 1);
    EXPECT_FALSE(page.OnUpdateBoxClicked(0, false));
    EXPECT_EQ(page.update[0], 0);

    // OK while patching writes the flags but does not tell the updater.
    SettingsContext c = Context(2);
    c.currentStateId = kStatePatch;
    SettingsModel model(config, c);
    model.Load();
    ASSERT_EQ(model.Ok(), SettingsOkResult::kSaved);
    EXPECT_TRUE(languageCalls.empty());

    // The state counts when OK is pressed, not when the dialog opened: a patch that began
    // while it was open keeps the updater's languages as they are, one that ended frees them.
    for (const bool patchingAtOk : {true, false}) {
        // The state starts as the opposite of what it will be at Ok(). A model that relied on
        // currentStateId, the value from opening, would fail both passes. The lambda captures by
        // reference so that it sees the later change.
        int state = patchingAtOk ? kStateCheck : kStatePatch;
        SettingsContext live = Context(2);
        live.currentStateId = state;
        live.currentState = [&state] { return state; };
        SettingsModel opened(config, live);
        opened.Load();
        state = patchingAtOk ? kStatePatch : kStateCheck;
        languageCalls.clear();
        ASSERT_EQ(opened.Ok(), SettingsOkResult::kSaved);
        EXPECT_EQ(languageCalls.empty(), patchingAtOk) << patchingAtOk;
    }
}

TEST_F(SettingsTest, OkStartsDeletingInstallerFilesOnlyForAnInstalledGame) {
    WriteCompleteFile();
    for (const bool installed : {false, true}) {
        int deletions = 0;
        SettingsContext c = Context(0);
        c.gameInstalled = [installed] { return installed; };
        c.deleteInstallerFiles = [&deletions] { ++deletions; };
        SettingsModel model(config, c);
        model.Load();
        // Set in both passes, so the installed answer is the one thing that differs. The setting
        // itself is saved either way.
        model.general.deleteInstallFile = 1;
        ASSERT_EQ(model.Ok(), SettingsOkResult::kSaved);
        EXPECT_EQ(deletions, installed ? 1 : 0);
    }
}

}  // namespace
}  // namespace qv::dialogs
