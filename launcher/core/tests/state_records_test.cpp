// The flag map and the display record shared by the states and the user interface.
#include "launcher/core/state_records.h"

#include <gtest/gtest.h>

#include "launcher/core/testing/recording_ui.h"

namespace qv {
namespace {

TEST(StateFlagsTest, MissingKeysReadZeroAndSetReplacesOrAppends) {
    StateFlags flags;
    EXPECT_EQ(flags.Get(kFlagVerifyFull), 0);
    flags.Set(kFlagVerifyFull, 0);  // a missing key set to 0 is appended
    EXPECT_EQ(flags.Count(), 1u);
    flags.Set(kFlagStartRequested, 1);
    flags.Set(kFlagVerifyFull, 7);
    flags.Set(-3, 2);
    EXPECT_EQ(flags.Count(), 3u);
    EXPECT_EQ(flags.Get(kFlagVerifyFull), 7);
    EXPECT_EQ(flags.Get(kFlagStartRequested), 1);
    EXPECT_EQ(flags.Get(-3), 2);
    flags.Clear();
    EXPECT_EQ(flags.Count(), 0u);
    EXPECT_EQ(flags.Get(kFlagVerifyFull), 0);
}

TEST(UiStateRecordTest, ResetKeepsTheInstallerDisplayAndTheTexts) {
    UiStateRecord record;
    record.percent = 40;
    record.progressState = kControlShownEnabled;
    record.startButton = kControlShownEnabled;
    record.installerButton2 = kControlShown;
    record.levelOptionControl = kControlShown;
    record.messageState = kControlShown | kMessageTwoLines;
    record.messageText = "Patching";
    record.noticeState = kControlShown;
    record.noticeText = "Notice";
    record.ResetControlStates();
    EXPECT_EQ(record.percent, 0);
    EXPECT_EQ(record.progressState, 0);
    EXPECT_EQ(record.startButton, 0);
    EXPECT_EQ(record.levelOptionControl, 0);
    EXPECT_EQ(record.messageState, 0);
    EXPECT_EQ(record.noticeState, 0);
    EXPECT_EQ(record.installerButton2, kControlShown);
    EXPECT_EQ(record.messageText, "Patching");
    EXPECT_EQ(record.noticeText, "Notice");
}

TEST(UiStateRecordTest, StartButtonByModeServerFlagAndAdminMode) {
    struct Case {
        int mode;
        bool exeEnabled, admin;
        int want;
    };
    const Case cases[] = {
        {0, true, false, 3}, {3, false, true, 3}, {5, true, true, 3}, {0, false, false, 1},
        {1, true, true, 1},  {2, true, false, 1}, {4, false, true, 1}, {6, true, true, 1},
    };
    for (const Case& c : cases) {
        UiStateRecord record;
        record.SetStartButton(c.mode, c.exeEnabled, c.admin);
        EXPECT_EQ(record.startButton, c.want) << c.mode << c.exeEnabled << c.admin;
    }
}

TEST(UiStateRecordTest, GroupsHandedToTheUserInterfaceAreTheRecordsOwnFields) {
    UiStateRecord record;
    record.percent = 55;
    record.statusText = "3 min";
    RecordingUi ui;
    ui.SetProgress(record.Progress(), record.Message());
    ui.SetStatusText(record.Status());
    EXPECT_EQ(ui.calls, (std::vector<std::string>{"SetProgress 55", "SetStatusText 3 min"}));
}

TEST(SharedRecordsTest, ResetEmptiesTheProcessRecords) {
    SharedRecords().flags.Set(kFlagCloseAfterStop, 1);
    SharedRecords().runPhase = kRunPhaseStarted;
    SharedRecords().ui.messageText = "x";
    ResetSharedRecords();
    EXPECT_EQ(SharedRecords().flags.Count(), 0u);
    EXPECT_EQ(SharedRecords().runPhase, kRunPhasePatching);
    EXPECT_EQ(SharedRecords().ui.messageText, "");
}

}  // namespace
}  // namespace qv
