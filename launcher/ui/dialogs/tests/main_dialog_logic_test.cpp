/*
 * Checks the decision code behind the main dialog without creating a window. Button commands go
 * through one MainDialogCommands object, which reads the current state and level queries from a
 * fake machine and the user's answers from a fake host. Both fakes write what they are asked to do
 * as text lines, so a test compares a whole list and thereby pins the order and the absence of
 * extra calls. The later tests call free functions that turn a state record, a server flag or two
 * boxes into plain values, and they need neither fake.
 */
#include "launcher/ui/dialogs/main_dialog_logic.h"

#include <gtest/gtest.h>

#include <map>

#include "launcher/core/launcher_config.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/ui/dialogs/tests/dialogs_fixture.h"

namespace qv::dialogs {
namespace {

using testing::DialogsTest;

// Records every transition and flag as one line; answers the level and seeding queries from
// fields.
class RecordingMachine final : public MainDialogMachine {
public:
    int CurrentId() override { return current; }
    // Stores the new state as well as logging it, so a second command in the same test runs from
    // the state the first one asked for. Tests that want another starting state must set current
    // again.
    void ChangeState(int id, int flag) override {
        calls.push_back("state " + std::to_string(id) + " " + std::to_string(flag));
        current = id;
    }
    // Flags are only logged, never kept, so a flag set by one command cannot influence the next
    // one through this fake.
    void SetFlag(int key, int value) override {
        calls.push_back("flag " + std::to_string(key) + "=" + std::to_string(value));
    }
    bool CanInstallNextLevel() override { return canInstall; }
    bool CanDownloadNextLevel() override { return canDownload; }
    bool CanSeed() override { return canSeed; }

    int current = kStateCheck;
    bool canInstall = false, canDownload = false, canSeed = false;
    std::vector<std::string> calls;
};

// Stands in for the window side: requests become lines in one shared list, so the order between
// different kinds of request shows, and questions are answered from fields that the test sets
// beforehand.
class RecordingHost final : public MainDialogHost {
public:
    void Minimize() override { calls.push_back("minimise"); }
    void Close() override { calls.push_back("close"); }
    void ShowDetailView() override { calls.push_back("detail"); }
    int AskOkCancel(const std::string& text) override {
        calls.push_back("ask " + text);
        // 1 is taken as OK; the file check test uses 2 for a refusal.
        return answer;
    }
    void RunSettings() override { calls.push_back("settings"); }
    bool OpenUrl(const std::string& url) override {
        calls.push_back("open " + url);
        return true;
    }
    bool FileDownloadChecked() override { return fileDownload; }
    // Presence of the key is what counts, not the bool stored with it: an entry set to false would
    // still be reported as installed.
    bool FindGameInstallDir(const std::string& id) override { return installed.count(id) != 0; }
    void WriteLauncherInfoForGame(const std::string& id) override { calls.push_back("launcher info " + id); }
    bool LevelOptionOn() override { return false; }
    void ShowLevelToolTip() override { calls.push_back("show tip"); }
    void HideLevelToolTip() override { calls.push_back("hide tip"); }
    std::string PostPageUrl() override { return {}; }

    int answer = 1;
    bool fileDownload = false;
    std::map<std::string, bool> installed;
    std::vector<std::string> calls;
};

// Gives each test its own fakes, server data and options, wired to one command object. GoogleTest
// builds a new fixture per test, so nothing recorded or remembered in commands carries over to the
// next test.
class MainDialogTest : public DialogsTest {
protected:
    RecordingMachine machine;
    RecordingHost host;
    ServerInfo server;
    UserOptions options;
    // Declared last because members are built in declaration order and this one takes the four
    // above. Tests change server and options after this point and expect the commands to notice,
    // so it has to refer to those objects and not to copies.
    MainDialogCommands commands{machine, host, server, options};
};

using Calls = std::vector<std::string>;

// One button press: the command's id, notification and method code, the machine's state and level
// answers before it, and the exact calls expected after it. An empty list means the press must
// leave the machine alone.
struct ButtonCase {
    const char* name;
    int id;
    int notification;
    int currentState;
    bool canInstall, canDownload;
    int methodCode;
    Calls machineCalls;
};

// The expected lists fix order as well as content: stopping in kStateInstallLevel must log "flag
// 3=1" before "state 9 0", while the same button in kStatePatch logs the state change alone.
TEST_F(MainDialogTest, ButtonsDriveTheStateMachineAsTheirTableSays) {
    // Neighbouring rows differ in one input to isolate a rule. Update and next level act on
    // notification 5 too, but check stop does nothing on notification 1. Next level acts with
    // method code 6 and not with 4. For the mini level button, canDownload chooses between state
    // 11 and state 7.
    const ButtonCase cases[] = {
        {"update patches", kMainUpdate, 0, kStateCheck, false, false, 6, {"state 3 1"}},
        {"update installs the next level", kMainUpdate, 0, kStateCheck, true, false, 6, {"state 10 0"}},
        {"update on any notification", kMainUpdate, 5, kStateCheck, false, false, 6, {"state 3 1"}},
        {"stop during level install", kMainStopUpdate, 0, kStateInstallLevel, false, false, 6, {"flag 3=1", "state 9 0"}},
        {"stop during patch", kMainStopUpdate, 0, kStatePatch, false, false, 6, {"state 9 0"}},
        {"installer", kMainInstaller, 0, kStateStop, false, false, 6, {"state 0 1"}},
        {"converter", kMainConverter, 0, kStateStop, false, false, 6, {"state 0 1"}},
        {"installer stop", kMainInstallerStop, 0, kStateInstallerDownload, false, false, 6, {"state 9 0"}},
        {"next level while downloading it", kMainNextLevel, 0, kStateDownloadLevel, false, false, 6, {"flag 9=1", "state 9 0"}},
        {"next level installs", kMainNextLevel, 0, kStateStop, false, false, 6, {"flag 9=1", "state 10 0"}},
        {"next level without the updater", kMainNextLevel, 0, kStateStop, false, false, 4, {}},
        {"next level on any notification", kMainNextLevel, 5, kStateStop, false, false, 6, {"flag 9=1", "state 10 0"}},
        {"check stop", kMainCheckStop, 0, kStateVerify, false, false, 6, {"state 9 0"}},
        {"check stop ignores other notifications", kMainCheckStop, 1, kStateVerify, false, false, 6, {}},
        {"mini level downloads a level", kMainMiniLevel, 0, kStateStop, false, true, 6, {"state 11 0"}},
        {"mini level downloads the game", kMainMiniLevel, 3, kStateStop, false, false, 6, {"state 7 0"}},
        {"mini stop during level download", kMainMiniLevelStop, 0, kStateDownloadLevel, false, false, 6, {"flag 2=1", "state 9 0"}},
        {"mini stop elsewhere", kMainMiniLevelStop, 0, kStateDownload, false, false, 6, {"state 9 0"}},
        {"start during level download", kMainStart, 0, kStateDownloadLevel, false, false, 6, {"flag 10=0", "flag 9=1", "state 9 0"}},
        {"start", kMainStart, 0, kStateCheck, false, false, 6, {"flag 10=0", "state 4 1"}},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one machine, so the log is emptied and the state set again; the previous
        // row's ChangeState has overwritten current.
        machine.calls.clear();
        machine.current = c.currentState;
        machine.canInstall = c.canInstall;
        machine.canDownload = c.canDownload;
        commands.OnCommand(c.id, c.notification, c.methodCode);
        EXPECT_EQ(machine.calls, c.machineCalls);
    }
}

// The return value tells whether the command was handled. Close with notification 1 and the
// unknown id 4242 both return false and add nothing, so five commands leave three host lines, and
// the machine is never called.
TEST_F(MainDialogTest, WindowButtonsGoToTheHostOnClicksOnly) {
    EXPECT_TRUE(commands.OnCommand(kMainMinimize, 0, 6));
    EXPECT_TRUE(commands.OnCommand(kMainClose, 0, 6));
    EXPECT_TRUE(commands.OnCommand(kMainDetail, 0, 6));
    EXPECT_FALSE(commands.OnCommand(kMainClose, 1, 6));
    EXPECT_FALSE(commands.OnCommand(4242, 0, 6));
    EXPECT_EQ(host.calls, (Calls{"minimise", "close", "detail"}));
    EXPECT_TRUE(machine.calls.empty());
}

// The question comes before any change: a refusal leaves both the flags and the state as they
// were. After OK the path depends on the state, since seeding has to be stopped first: flag 8 and
// state 9 from kStateSeed, flag 5 and state 6 from kStateCheck.
TEST_F(MainDialogTest, FileCheckVerifiesOrStopsSeedingOnlyAfterOk) {
    host.answer = 2;
    machine.current = kStateSeed;
    commands.OnCommand(kMainFileCheck, 0, 6);
    EXPECT_TRUE(machine.calls.empty());
    EXPECT_EQ(host.calls, (Calls{"ask Check all files?"}));

    // The refusal changed no state, so this press still starts from kStateSeed.
    host.answer = 1;
    commands.OnCommand(kMainFileCheck, 0, 6);
    EXPECT_EQ(machine.calls, (Calls{"flag 8=1", "state 9 0"}));

    machine.calls.clear();
    // Needed because the accepted press above left the fake in state 9.
    machine.current = kStateCheck;
    commands.OnCommand(kMainFileCheck, 0, 6);
    EXPECT_EQ(machine.calls, (Calls{"flag 5=1", "state 6 0"}));
}

// The checked box alters only the value of flag 10, 1 here against 0 in the plain start of the
// button table. The flag is set before the state change in both.
TEST_F(MainDialogTest, StartWithFileDownloadCheckedAsksForTheDownloadAfterTheStart) {
    host.fileDownload = true;
    commands.OnCommand(kMainStart, 0, 6);
    EXPECT_EQ(machine.calls, (Calls{"flag 10=1", "state 4 1"}));
}

// The first press opens the page and does not start the game. The command object remembers this,
// so the second press, with the same server data, opens nothing more and goes on to the start.
TEST_F(MainDialogTest, ConversionPageOpensOnceThenTheGameStarts) {
    server.ConvertGameId = "OldGame";
    server.ConvertUrl = "https://convert.example/page";
    commands.OnCommand(kMainStart, 0, 6);
    EXPECT_EQ(host.calls, (Calls{"open https://convert.example/page"}));
    EXPECT_TRUE(machine.calls.empty());
    commands.OnCommand(kMainStart, 0, 6);
    EXPECT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(machine.calls, (Calls{"flag 10=0", "state 4 1"}));
}

// With the old game found, a single press does everything: the record is written, no page is
// opened and the start follows at once.
TEST_F(MainDialogTest, ConversionWithTheOldGameInstalledWritesItsRecordAndStarts) {
    server.ConvertGameId = "OldGame";
    server.ConvertUrl = "https://convert.example/page";
    host.installed["OldGame"] = true;
    commands.OnCommand(kMainStart, 0, 6);
    EXPECT_EQ(host.calls, (Calls{"launcher info OldGame"}));
    EXPECT_EQ(machine.calls, (Calls{"flag 10=0", "state 4 1"}));
}

// Covers both ways an address reaches the browser: the server's conversion page and a link that
// asks for a new window. A refused conversion address must not block the game, so the usual start
// calls are still expected.
TEST_F(MainDialogTest, AddressesThatAreNotWebAddressesAreNeverOpened) {
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://h/x", "smb://h/s", "/bin/sh"}) {
        SCOPED_TRACE(url);
        host.calls.clear();
        machine.calls.clear();
        server.ConvertGameId = "OldGame";
        server.ConvertUrl = url;
        // A new command object per address makes every press a first press. With a shared one, a
        // page remembered as already opened could hide a wrongly accepted address.
        MainDialogCommands fresh(machine, host, server, options);
        fresh.OnCommand(kMainStart, 0, 6);
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(machine.calls, (Calls{"flag 10=0", "state 4 1"}));  // the start goes on
        EXPECT_FALSE(OpenNewWindowLink(host, url));
        EXPECT_TRUE(host.calls.empty());
    }
    // The counterpart that must pass: plain http with a port is accepted and handed to the host
    // unchanged.
    EXPECT_TRUE(OpenNewWindowLink(host, "http://127.0.0.1:8080/news"));
    EXPECT_EQ(host.calls, (Calls{"open http://127.0.0.1:8080/news"}));
}

// One return from the settings: the server's flag, the user's choice, the state at that moment,
// whether there is anything to seed, and the calls expected.
struct SeedCase {
    const char* name;
    int serverFlag, userChoice, current;
    bool canSeed;
    Calls machineCalls;
};

// Server flag 0 forces seeding off, 1 forces it on, and 2 leaves it to the user; so flag 0 with
// user choice 1 still stops a running seed. Turning it on asks for state 8 only if canSeed is true
// and the machine is neither verifying nor already seeding.
TEST_F(MainDialogTest, SettingsThenStartsOrStopsSeedingByTheEffectiveChoice) {
    const SeedCase cases[] = {
        {"user turned it off while seeding", 2, 0, kStateSeed, true, {"flag 8=0", "state 9 0"}},
        {"server forces off while seeding", 0, 1, kStateSeed, true, {"flag 8=0", "state 9 0"}},
        {"off and not seeding", 2, 0, kStateCheck, true, {}},
        {"user turned it on", 2, 1, kStateCheck, true, {"state 8 0"}},
        {"server forces on", 1, 0, kStateStop, true, {"state 8 0"}},
        {"on but nothing to seed", 2, 1, kStateCheck, false, {}},
        {"on while verifying", 2, 1, kStateVerify, true, {}},
        {"on while seeding already", 2, 1, kStateSeed, true, {}},
    };
    for (const SeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        machine.calls.clear();
        host.calls.clear();
        server.P2PEnableFlag = c.serverFlag;
        // The fake's RunSettings only logs, so the choice is put in place beforehand, as if the
        // user had just made it there.
        options.P2PEnabled = c.userChoice;
        machine.current = c.current;
        machine.canSeed = c.canSeed;
        commands.OnCommand(kMainSettings, 0, 6);
        EXPECT_EQ(host.calls, (Calls{"settings"}));
        EXPECT_EQ(machine.calls, c.machineCalls);
    }
}

// Returns an entry with id -1 if the view does not mention the control. That keeps "leave it as it
// is" apart from "hide it", which is an entry with the real id and both flags false.
ControlState Find(const MainDialogView& view, int id) {
    for (const ControlState& c : view.controls)
        if (c.id == id) return c;
    return ControlState{-1, false, false};
}

// In the record 3 means shown and enabled, 1 shown but disabled, and 0 hidden. The same record is
// used for both modes, so any difference between the two views comes from the compact argument.
TEST_F(MainDialogTest, ViewFollowsTheRecordInNormalAndCompactMode) {
    UiStateRecord r;
    r.progressState = 3;
    r.percent = 42;
    r.updateButton = 3;
    r.startButton = 1;
    r.stopButton = 0;
    r.installerButton2 = 3;
    r.levelDownloadButton = 3;
    r.levelStopButton = 1;
    r.levelOptionBox = 3;
    r.levelOptionControl = 1;
    r.statusState = 3;

    const MainDialogView normal = ComputeMainDialogView(r, false, 1);
    EXPECT_EQ(normal.progressPercent, 42);
    EXPECT_EQ(Find(normal, kMainUpdate), (ControlState{kMainUpdate, true, true}));
    EXPECT_EQ(Find(normal, kMainStart), (ControlState{kMainStart, true, false}));
    EXPECT_EQ(Find(normal, kMainCheckStop), (ControlState{kMainCheckStop, false, false}));
    EXPECT_EQ(Find(normal, kMainConverter), (ControlState{kMainConverter, true, true}));
    // The record says 3 and 1 for the two level buttons, yet normal mode hides them explicitly;
    // compact mode below shows them with those values.
    EXPECT_EQ(Find(normal, kMainMiniLevel), (ControlState{kMainMiniLevel, false, false}));
    EXPECT_EQ(Find(normal, kMainMiniLevelStop), (ControlState{kMainMiniLevelStop, false, false}));
    EXPECT_EQ(Find(normal, kMainFileDownloadBox), (ControlState{kMainFileDownloadBox, true, true}));
    EXPECT_EQ(Find(normal, kMainFileDownloadLabel), (ControlState{kMainFileDownloadLabel, true, false}));
    EXPECT_EQ(Find(normal, kMainStateText), (ControlState{kMainStateText, true, true}));
    EXPECT_EQ(Find(normal, kMainSettings).id, -1);  // never touched by the record

    const MainDialogView compact = ComputeMainDialogView(r, true, 1);
    EXPECT_EQ(Find(compact, kMainMiniLevel), (ControlState{kMainMiniLevel, true, true}));
    EXPECT_EQ(Find(compact, kMainMiniLevelStop), (ControlState{kMainMiniLevelStop, true, false}));
    EXPECT_EQ(Find(compact, kMainFileDownloadBox).id, -1);  // left as it is
    EXPECT_EQ(Find(compact, kMainFileDownloadLabel).id, -1);

    // Publisher 2 never shows the state text.
    EXPECT_EQ(Find(ComputeMainDialogView(r, false, 2), kMainStateText), (ControlState{kMainStateText, false, false}));
}

// A hidden notice leaves its texts unset even when the record carries one. The status panel takes
// its layout from the extra bits in messageState, not from whether a detail text exists.
TEST_F(MainDialogTest, TextsOfTheNoticeAndStatusPanels) {
    UiStateRecord r;
    r.noticeState = 0;
    r.noticeText = "hidden";
    EXPECT_FALSE(ComputeMainDialogView(r, false, 0).setNoticeTexts);

    r.noticeState = 1;
    r.noticeText = std::string(300, 'a');
    r.noticeDetail = "second";
    r.messageState = 1 | kMessageTwoLines | kMessageImage;
    r.messageText = "first part";
    r.messageDetail = "second part";
    r.levelMessageText = "Level 2 of 5";
    MainDialogView v = ComputeMainDialogView(r, false, 0);
    EXPECT_TRUE(v.setNoticeTexts);
    EXPECT_EQ(v.noticeFirst, std::string(259, 'a'));  // 260 units with the terminator
    EXPECT_EQ(v.noticeSecond, "second");
    EXPECT_TRUE(v.statusTwoPart);
    EXPECT_TRUE(v.statusImage);
    EXPECT_EQ(v.statusSecondText, "second part");
    EXPECT_EQ(v.levelInfoText, "Level 2 of 5");

    // Only the bits are dropped; messageDetail still holds "second part". The second text must
    // come out empty all the same.
    r.messageState = 1;
    v = ComputeMainDialogView(r, false, 0);
    EXPECT_FALSE(v.statusTwoPart);
    EXPECT_EQ(v.statusText, "first part");
    EXPECT_TRUE(v.statusSecondText.empty());
}

// The argument is the server's hide flag: 0 shows the settings button and 1 hides it, while
// minimise and close are shown either way.
TEST_F(MainDialogTest, SettingsButtonHiddenByTheServerFromTheStart) {
    // Keeps the order of the list, so the expected ids also pin the order in which the shown
    // controls appear.
    auto shown = [](const std::vector<ControlState>& controls) {
        std::vector<int> ids;
        for (const ControlState& c : controls)
            if (c.shown) ids.push_back(c.id);
        return ids;
    };
    EXPECT_EQ(shown(InitialMainControls(0)), (std::vector<int>{kMainSettings, kMainMinimize, kMainClose}));
    EXPECT_EQ(shown(InitialMainControls(1)), (std::vector<int>{kMainMinimize, kMainClose}));
}

// The area runs from the top of the first box to the bottom of the second, 2 narrower at each side
// and 2 taller at each end: 100+2=102, 200-2=198, 300-2=298, 236+2=238. The left and top edges
// belong to it, the right edge does not, so x=298 is outside. Hovering counts only with the option
// on and in one of the two level states.
TEST_F(MainDialogTest, HoverAreaAndWhenItCounts) {
    const Box area = HoverArea(Box{100, 200, 300, 215}, Box{100, 220, 300, 236});
    EXPECT_EQ(area.left, 102);
    EXPECT_EQ(area.top, 198);
    EXPECT_EQ(area.right, 298);
    EXPECT_EQ(area.bottom, 238);
    EXPECT_TRUE(area.Contains(102, 198));
    EXPECT_FALSE(area.Contains(298, 210));
    EXPECT_TRUE(HoverApplies(true, kStateDownloadLevel));
    EXPECT_TRUE(HoverApplies(true, kStateInstallLevel));
    EXPECT_FALSE(HoverApplies(true, kStateDownload));
    EXPECT_FALSE(HoverApplies(false, kStateDownloadLevel));
}

}  // namespace
}  // namespace qv::dialogs
