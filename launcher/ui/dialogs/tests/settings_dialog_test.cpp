// The settings dialog and its pages on the demo skin, headless, driven by clicks: OK writes
// "QVLauncher.ini" (read back with python's configparser), Defaults then Cancel leaves the file
// byte for byte, a folder that cannot be made keeps the dialog open, a missing control takes
// the frame down, and publisher 1's general page fits itself to the server's flags.
#include "launcher/ui/dialogs/settings_dialog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "launcher/core/launcher_config.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/ui/dialogs/tests/dialog_windows_fixture.h"
#include "launcher/ui/dialogs/tests/settings_fixture.h"
#include "launcher/ui/skin/skin_controls.h"

namespace qv::dialogs {
namespace {

// Drives the settings dialog over a known ini file and checks both what the pages show and what is
// left on disk. SetUp opens the windows, writes the file and sets the server's flags; each test
// then builds a dialog, queues its clicks with ScriptModal and calls Run, which blocks until a
// button ends the dialog. The tests share config, skin and server, so a changed flag or an edited
// skin has to be in place before the dialog is built. Results are read after Run from its answer,
// the ini file, the recorded language calls and the error texts shown.
class SettingsDialogTest : public testing::DialogWindowsTest, protected testing::SettingsFiles {
protected:
    int Publisher() const override { return 3; }  // the skin reads every page's layout
    // The base class goes first because the dialog needs its frame, skin and backend; the ini file
    // must be written before a test runs a dialog that reads it.
    void SetUp() override {
        DialogWindowsTest::SetUp();
        ASSERT_TRUE(OpenSettings());
        std::filesystem::create_directories(dir / "Games");
        // The values differ from the defaults on purpose of the checks: peer-to-peer off, the
        // delete box clear, Deu on with Eng off, and the second region. Pressing Defaults
        // therefore changes something visible on every page.
        qvtest::writeFile(ini, "[Settings]\r\nInstallFilePath=" + (dir / "Games").string() +
                                   "\r\nP2PEnabled=0\r\nAutoGameRun=1\r\nDeleteInstallFile=0\r\nLocale=Eng"
                                   "\r\nGame_Locale=Deu\r\nUpdate_Eng=0\r\nUpdate_Deu=1\r\nUpdate_Fra=0\r\n"
                                   "Game_Region=Europe\r\nUseKVB=1\r\n");
        // At 2 the peer-to-peer pair is shown and answers to clicks; the publisher 1 test sets 0,
        // which takes the row away.
        server.P2PEnableFlag = 2;
        server.AutoExeFlag = 2;
    }
    // Undone in the reverse order of SetUp: the settings first, then the windows they were shown
    // in.
    void TearDown() override {
        CloseSettings();
        DialogWindowsTest::TearDown();
    }
    // Gives false for a clear box, and also when the page has no such control or the control is
    // not a skin check box.
    bool Checked(const win::Window& page, int id) {
        auto* box = dynamic_cast<skin::CSkinCheckBox*>(system.FromHandle(page.GetDlgItem(id)));
        return box && box->GetCheck();
    }
};

TEST_F(SettingsDialogTest, ClicksOnEveryPageThenOkWriteTheIniFile) {
    CSettingsDialog dialog(config, Context(3), frame.Handle(), skin);
    backend.ScriptModal(system, [&](win::HWND h) {
        // A failing ASSERT leaves this callback only, not the whole test.
        ASSERT_EQ(h, dialog.Handle());
        EXPECT_EQ(dialog.GetWindowText(), "Settings");
        EXPECT_EQ(system.GetClientRect(h), (win::Rect{0, 0, 480, 360}));
        // Centred over the frame.
        EXPECT_EQ(dialog.GetWindowRect().left, 100 + (800 - 480) / 2);
        CSettingsGeneralDialog& general = *dialog.GeneralPage();
        // Both pages exist for publisher 3; with another context the pointer can be null, as the
        // publisher 2 test shows.
        ASSERT_NE(dialog.LanguagePage(), nullptr);
        ASSERT_NE(dialog.RegionPage(), nullptr);
        EXPECT_TRUE(Visible(general.Handle()));
        EXPECT_FALSE(Visible(dialog.LanguagePage()->Handle()));
        // Relative to the dialog: the page is 440 by 240 and leaves 20 pixels at each side of the
        // 480 pixel client area.
        EXPECT_EQ(system.GetRectInParent(general.Handle()), (win::Rect{20, 86, 460, 326}));
        EXPECT_EQ(general.GetInstallPathText(), (dir / "Games").string());
        EXPECT_FALSE(Checked(general, kGeneralP2PUse));
        EXPECT_TRUE(Checked(general, kGeneralP2PUnuse));

        ClickOn(general, kGeneralP2PUse);  // the pair acts as radio buttons
        EXPECT_TRUE(Checked(general, kGeneralP2PUse));
        EXPECT_FALSE(Checked(general, kGeneralP2PUnuse));
        ClickOn(general, kGeneralDeleteBox);
        // Neither "New" nor "Place" exists yet, so OK has to make both levels of the path.
        system.SetWindowText(general.GetDlgItem(kGeneralPath), (dir / "New" / "Place").string());

        ClickOn(dialog, kSettingsTabLanguage);
        EXPECT_FALSE(Visible(general.Handle()));
        CSettingsAdvancedDialog& language = *dialog.LanguagePage();
        EXPECT_TRUE(Visible(language.Handle()));
        auto* tab = dynamic_cast<skin::CSkinTabBtn*>(system.FromHandle(dialog.GetDlgItem(kSettingsTabLanguage)));
        ASSERT_NE(tab, nullptr);
        // The tab just selected is the one with m_check at 0.
        EXPECT_EQ(tab->m_check, 0);
        EXPECT_TRUE(Checked(language, kLanguageDeuBox));
        // Game_Locale is Deu in the file, so this click must not clear the box; Fra and Eng below
        // start clear and are switched on.
        ClickOn(language, kLanguageDeuBox);  // the game language's pack stays on
        EXPECT_TRUE(Checked(language, kLanguageDeuBox));
        ClickOn(language, kLanguageFraBox);
        EXPECT_TRUE(Checked(language, kLanguageFraBox));
        ClickOn(language, kLanguageEngBox);
        // Index 2 is the third launcher language and comes back as Locale=Fra in the saved file.
        system.SendMessage(language.GetDlgItem(kLanguageLauncherCombo), win::CB_SETCURSEL, 2);

        ClickOn(dialog, kSettingsTabRegion);
        CSettingsRegionDialog& region = *dialog.RegionPage();
        EXPECT_TRUE(Visible(region.Handle()));
        EXPECT_FALSE(Visible(language.Handle()));
        // The file's Game_Region=Europe is entry 1 of the list; the Defaults test finds entry 0
        // instead.
        EXPECT_EQ(system.SendMessage(region.GetDlgItem(kRegionCombo), win::CB_GETCURSEL), 1);
        ClickOn(region, kRegionKvbUnuse);
        EXPECT_FALSE(Checked(region, kRegionKvbUse));
        EXPECT_TRUE(Checked(region, kRegionKvbUnuse));

        ClickOn(dialog, kSettingsOk);
    });
    EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDOK);
    EXPECT_TRUE(ShownTexts().empty());

    // Most values changed through the clicks: for example P2PEnabled from 0 to 1 and UseKVB from 1
    // to 0. AutoGameRun, Game_Locale, Update_Deu and Game_Region were left as they were and must
    // be written back unchanged.
    testing::ExpectSavedSettings(ini, {{"InstallFilePath", (dir / "New" / "Place").string()},
                                       {"P2PEnabled", "1"},
                                       {"AutoGameRun", "1"},
                                       {"DeleteInstallFile", "1"},
                                       {"Locale", "Fra"},
                                       {"Game_Locale", "Deu"},
                                       {"Update_Eng", "1"},
                                       {"Update_Deu", "1"},
                                       {"Update_Fra", "1"},
                                       {"Game_Region", "Europe"},
                                       {"UseKVB", "0"}});
    EXPECT_TRUE(std::filesystem::is_directory(dir / "New" / "Place"));
    // One entry for each language pack, with a plus for a pack that is on; all three are on at
    // this point, Deu because its box could not be cleared.
    EXPECT_EQ(languageCalls, (std::vector<std::string>{"Eng+", "Deu+", "Fra+"}));
    // OK updates the options in memory as well as the file.
    EXPECT_EQ(options.P2PEnabled, 1);
    // The dialog object is still alive here, so its controls have to leave the map when Run ends
    // and not in the destructor.
    EXPECT_EQ(skin.FindSkinControl(kSettingsOk), nullptr) << "the dialog's controls left the skin's map";
    EXPECT_EQ(skin.FindSkinControl(kGeneralPath), nullptr);
}

TEST_F(SettingsDialogTest, DefaultsThenCancelLeavesTheFileByteForByte) {
    const std::string before = qvtest::readFile(ini);
    for (int button : {int(kSettingsCancel), int(kSettingsClose)}) {
        CSettingsDialog dialog(config, Context(3), frame.Handle(), skin);
        backend.ScriptModal(system, [&](win::HWND) {
            // Defaults only fills the controls. Nothing may reach the file or the language packs
            // until OK, which is what the two checks after the loop rely on.
            ClickOn(dialog, kSettingsDefaults);
            CSettingsGeneralDialog& general = *dialog.GeneralPage();
            EXPECT_EQ(general.GetInstallPathText(), config.GetDefaultDownloadPath());
            EXPECT_TRUE(Checked(general, kGeneralP2PUse));
            EXPECT_TRUE(Checked(general, kGeneralDeleteBox));
            EXPECT_TRUE(Checked(*dialog.LanguagePage(), kLanguageEngBox));
            EXPECT_FALSE(Checked(*dialog.LanguagePage(), kLanguageDeuBox));
            EXPECT_EQ(system.SendMessage(dialog.RegionPage()->GetDlgItem(kRegionCombo), win::CB_GETCURSEL), 0);
            ClickOn(dialog, button);
        });
        // The close button gives the same answer as Cancel, so callers need no third case.
        EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDCANCEL);
    }
    EXPECT_EQ(qvtest::readFile(ini), before);
    EXPECT_TRUE(languageCalls.empty());
}

TEST_F(SettingsDialogTest, FolderThatCannotBeMadeShowsGvf2AndKeepsTheDialogOpen) {
    // An ordinary file stands where a parent folder would be needed, so making "sub" under it
    // fails whatever rights the test runs with.
    qvtest::writeFile(dir / "plain-file", "x");
    const std::string before = qvtest::readFile(ini);
    CSettingsDialog dialog(config, Context(1), frame.Handle(), skin);
    // Two callbacks are needed: the refused OK leaves the modal loop running, and the second one
    // then looks at the dialog and closes it. Without it nothing would end Run.
    backend.ScriptModal(system, [&](win::HWND) {
        system.SetWindowText(dialog.GeneralPage()->GetDlgItem(kGeneralPath), (dir / "plain-file" / "sub").string());
        ClickOn(dialog, kSettingsOk);
    });
    backend.ScriptModal(system, [&](win::HWND h) {
        EXPECT_EQ(h, dialog.Handle()) << "still open";
        // The rejected path is replaced in the edit box by the folder from the ini file, so a
        // second OK would not fail on the same text.
        EXPECT_EQ(dialog.GeneralPage()->GetInstallPathText(), (dir / "Games").string()) << "the old folder is back";
        ClickOn(dialog, kSettingsClose);
    });
    EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDCANCEL);
    ASSERT_EQ(ShownTexts().size(), 1u);
    EXPECT_NE(ShownTexts()[0].find("GVF2"), std::string::npos) << ShownTexts()[0];
    // The folder is tried before anything is saved, so a refusal leaves no half-written settings.
    EXPECT_EQ(qvtest::readFile(ini), before);
}

TEST_F(SettingsDialogTest, PublisherTwoWithoutLanguagePacksHasTabsButOnlyTheGeneralPage) {
    CSettingsDialog dialog(config, Context(2, 4), frame.Handle(), skin);
    backend.ScriptModal(system, [&](win::HWND) {
        // The tab is shown although its page was not made, so code that handles the tabs has to
        // allow for a null page.
        EXPECT_EQ(dialog.LanguagePage(), nullptr);
        ClickOn(dialog, kSettingsTabLanguage);
        EXPECT_FALSE(Visible(dialog.GeneralPage()->Handle())) << "a tab without a page leaves the area empty";
        ClickOn(dialog, kSettingsTabGeneral);
        EXPECT_TRUE(Visible(dialog.GeneralPage()->Handle()));
        ClickOn(dialog, kSettingsCancel);
    });
    EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDCANCEL);
}

TEST_F(SettingsDialogTest, OnlyThePublishersTabsAreShown) {
    struct Case {
        int publisher;
        std::vector<int> shown;
    };
    // Publishers 1 and 0 get no tabs at all and have just the general page; 2 adds the language
    // tab, and 3 the region tab too.
    const std::vector<Case> cases = {
        {1, {}},
        {0, {}},
        {2, {kSettingsTabGeneral, kSettingsTabLanguage}},
        {3, {kSettingsTabGeneral, kSettingsTabLanguage, kSettingsTabRegion}},
    };
    for (const auto& c : cases) {
        CSettingsDialog dialog(config, Context(c.publisher), frame.Handle(), skin);
        backend.ScriptModal(system, [&](win::HWND) {
            // For a tab that is not listed the click command is sent straight to the dialog, since
            // a hidden button cannot be clicked. The shown tabs are not clicked, so the general
            // page must be visible after each id.
            for (int id : {kSettingsTabGeneral, kSettingsTabLanguage, kSettingsTabRegion}) {
                const bool listed = std::find(c.shown.begin(), c.shown.end(), id) != c.shown.end();
                EXPECT_EQ(Visible(dialog.GetDlgItem(id)), listed) << "publisher " << c.publisher << " tab " << id;
                // A hidden tab's command changes nothing: the general page stays.
                if (!listed) dialog.SendMessage(win::WM_COMMAND, win::MAKEWPARAM(id, win::BN_CLICKED), 0);
                EXPECT_TRUE(Visible(dialog.GeneralPage()->Handle())) << "publisher " << c.publisher << " tab " << id;
            }
            ClickOn(dialog, kSettingsCancel);
        });
        EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDCANCEL) << c.publisher;
    }
}

TEST_F(SettingsDialogTest, PublisherOneMovesTheAutomaticStartRowUpAndShrinks) {
    // Set before the dialog is built, as the page lays itself out from the server's flags.
    server.P2PEnableFlag = 0;  // forced off: the peer-to-peer row goes
    CSettingsDialog dialog(config, Context(1), frame.Handle(), skin);
    backend.ScriptModal(system, [&](win::HWND h) {
        CSettingsGeneralDialog& general = *dialog.GeneralPage();
        EXPECT_FALSE(Visible(general.GetDlgItem(kGeneralP2PUse)));
        // The hidden peer-to-peer box keeps its rectangle, which serves as the measure for where
        // the automatic start row must now be.
        EXPECT_EQ(system.GetRectInParent(general.GetDlgItem(kGeneralAutoUse)),
                  system.GetRectInParent(general.GetDlgItem(kGeneralP2PUse)));
        const win::Rect note = system.GetRectInParent(general.GetDlgItem(kGeneralP2PNote));
        // The page ends at the lower edge of the peer-to-peer note's place, so its client height
        // equals that bottom coordinate.
        EXPECT_EQ(system.GetClientRect(general.Handle()).Height(), note.bottom);
        const win::Rect page = general.GetWindowRect();
        const win::Rect d = system.GetWindowRect(h);
        const win::Rect ok = system.GetWindowRect(dialog.GetDlgItem(kSettingsOk));
        // All three rectangles are in screen coordinates. Below the page come 5 pixels, the OK
        // button and 10 pixels more, which makes the 15 added to the button's height.
        EXPECT_EQ(d.Height(), (page.bottom - d.top) + 15 + ok.Height());
        EXPECT_EQ(ok.bottom, d.bottom - 10);
        EXPECT_EQ(ok.top, page.bottom + 5);
        ClickOn(dialog, kSettingsCancel);
    });
    EXPECT_EQ(dialog.Run(system, frame.Handle()), win::IDCANCEL);
}

TEST_F(SettingsDialogTest, MissingControlShowsError18AndTakesTheFrameDown) {
    std::string text = DemoSkinText();
    // Takes the whole button element out of the skin text; the skin must be loaded again from that
    // text before the dialog is built.
    ASSERT_TRUE(qvtest::CutElement(text, "<Button Id=\"1092\""));
    ASSERT_TRUE(LoadSkin(&text));
    CSettingsDialog dialog(config, Context(1), frame.Handle(), skin);
    // The dialog fails while it is being set up, so Run returns -1 without a modal loop and no
    // callback is queued.
    EXPECT_EQ(dialog.Run(system, frame.Handle()), -1);
    EXPECT_TRUE(dialog.InitFailed());
    // The failure destroys the frame window too, so a caller must not use the frame after an
    // answer of -1.
    EXPECT_FALSE(system.IsWindow(frame.Handle()));
    ASSERT_EQ(ShownTexts().size(), 1u);
    EXPECT_NE(ShownTexts()[0].find("SettingDialog"), std::string::npos) << ShownTexts()[0];
}

}  // namespace
}  // namespace qv::dialogs
