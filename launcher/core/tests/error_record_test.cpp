// The error record: fill rules, code texts, event kinds, and the display through the system
// box or the recording user interface, with the report that goes with it.
#include "launcher/core/error_record.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "launcher/core/event_reports.h"
#include "launcher/core/system_services.h"
#include "launcher/core/testing/fake_services.h"
#include "launcher/core/testing/recording_ui.h"

namespace qv {
namespace {

std::string FakeLookup(std::string_view key) {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"IDS_LAUNCHER_NAME", "Launcher"},
        {"QVInfo", "Server"},
        {"QVInfo_3", "No answer"},
        {"QVUpdater", "Updater"},
        {"QVUpdater_23", "Digest mismatch"},
        {"QVLauncher", "Launcher error"},
        {"QVLauncher_24", "Registry lookup failed"},
        {"SetupFileDownloader", "Setup download"},
        {"SetupFileDownloader_3", "Download failed"},
        {"IDS_REINSTALL_GUIDE_FORCE", "Please reinstall"},
    };
    auto found = table.find(key);
    return found == table.end() ? std::string(key) : found->second;
}

class ErrorRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        ErrorRecord& record = ErrorRecord::Instance();
        record.Clear();
        record.ui = nullptr;
        record.context = ErrorDisplayContext{};
        record.context.messageBox = &box;
        record.context.urlOpener = &opener;
        record.context.lookupMessage = FakeLookup;
        record.context.gameId = "GameA";
        record.context.launcherId = "QVLauncher";
        record.context.companyId = 7;
        EventReports::Instance().ResetFlags();
        EventReports::Instance().Configure(&sink, "QVLauncher");
    }
    void TearDown() override {
        EventReports::Instance().Configure(nullptr, "");
        ErrorRecord::Instance().ui = nullptr;
        ErrorRecord::Instance().context = ErrorDisplayContext{};
    }
    // The window exists and its skin is loaded: errors go through the user interface.
    void UseWindow() {
        ErrorRecord::Instance().ui = &ui;
        ErrorRecord::Instance().context.mainSkinLoaded = true;
    }

    FakeMessageBox box;
    FakeUrlOpener opener;
    RecordingEventSink sink;
    RecordingUi ui;
};

TEST(ErrorCodeTextTest, FormatsCategoryCodeDetailAndExtra) {
    struct Case {
        int category, code;
        const char* detail;
        const char* extra;
        const char* cause;
        const char* want;
    };
    const Case cases[] = {
        {3, 1, "\r\n", "", "", "E03001\r\n"},
        {2, 23, "", "ignored", "", "E02023"},
        {2, 7, "disk gone", "", "", "E02007disk gone"},
        {3, 24, "\r\nIS", "C:\\Game Dir/x", "", "E03024\r\nIS\nC:\\Game Dir/x"},
        {12, 1234, "\r\n", "", "", "E121234\r\n"},
        // A cause stands beside the file the extra text names, else on a line of its own.
        {2, 13, "pt_F5_w28", "/g/a.dat", "No space left on device", "E02013pt_F5_w28\n/g/a.dat: No space left on device"},
        {2, 24, "pt_B7", "", "in use by process 7", "E02024pt_B7\nin use by process 7"},
        {2, 24, "", "/g/$Patch$.lock", "in use by process 7", "E02024\nin use by process 7"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorCodeText(c.category, c.code, c.detail, c.extra, c.cause), c.want) << c.category << "/" << c.code;
    }
}

TEST(ErrorEventKindTest, ErrorsAndInformationByCategoryAndCode) {
    struct Case {
        int category, code;
        bool error;
    };
    const Case cases[] = {
        {1, 3, true},   {1, 4, true},   {1, 5, false},  {2, 3, true},   {2, 20, true},  {2, 25, true},
        {2, 24, false}, {2, 6, false},  {3, 6, true},   {3, 7, true},   {3, 13, false}, {4, 3, true},
        {4, 1, false},  {0, 1, true},   {5, 1, true},   {1, 0, true},   {1, 31, true},  {3, 30, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsErrorEventKind(c.category, c.code), c.error) << c.category << "/" << c.code;
    }
}

TEST(ReplaceCharTest, CountsAndSkipsTheUnderscore) {
    std::string text = "a b\\c d";
    EXPECT_EQ(ReplaceChar(text, ' '), 2);
    EXPECT_EQ(text, "a_b\\c_d");
    EXPECT_EQ(ReplaceChar(text, '_'), 0);
    EXPECT_EQ(text, "a_b\\c_d");
}

TEST_F(ErrorRecordTest, SetPutsCrLfBeforeTheDetailExceptForUpdaterResults) {
    ErrorRecord& record = ErrorRecord::Instance();
    struct Case {
        int category;
        const char* detail;
        const char* want;
    };
    const Case cases[] = {{1, "GGL", "\r\nGGL"}, {2, "msg", "msg"}, {3, "", "\r\n"}, {4, "IIP_x", "\r\nIIP_x"}};
    for (const Case& c : cases) {
        record.Set(c.category, 9, c.detail, "x");
        EXPECT_EQ(record.detail, c.want) << c.category;
        EXPECT_EQ(record.extra, "x");
    }
}

TEST_F(ErrorRecordTest, EmptyRecordShowsAndSendsNothingAndShowingTwiceShowsOnce) {
    ErrorRecord& record = ErrorRecord::Instance();
    record.Show();
    EXPECT_TRUE(box.calls.empty());
    EXPECT_TRUE(sink.sent.empty());

    record.Set(kErrorLauncher, kLauncherBindFailed, "6_2");
    record.Show();
    record.Show();
    EXPECT_EQ(box.calls.size(), 1u);
    EXPECT_EQ(sink.sent.size(), 1u);
    EXPECT_FALSE(record.Pending());
    EXPECT_EQ(record.code, kLauncherBindFailed);  // only the category is emptied
}

TEST_F(ErrorRecordTest, PathExtraIsFlattenedInTheReportButShownAsItIs) {
    UseWindow();
    ErrorRecord::Instance().FillAndShow(kErrorLauncher, kLauncherRegistryLookupFailed, "IS", "C:\\Game Dir\\a/b");
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0], "/Info3/GameA/3/24/\nIS/C:_Game_Dir_a_b");
    ASSERT_EQ(ui.calls.size(), 2u);
    EXPECT_EQ(ui.calls[0], "Flash");
    EXPECT_EQ(ui.calls[1],
              "ShowMessage 3 [Launcher error] Registry lookup failed\n\nE03024\r\nIS\nC:\\Game Dir\\a/b");
    EXPECT_EQ(ErrorRecord::Instance().text, "[Launcher error] Registry lookup failed");
}

// The cause is for the player: shown beside the file, kept out of the report, and gone with
// the next fill so it never lands on another error.
TEST_F(ErrorRecordTest, TheCauseIsShownBesideTheFileButNotReported) {
    UseWindow();
    ErrorRecord& record = ErrorRecord::Instance();
    record.Set(kErrorUpdater, 13, "pt_F5_w28", "/g/a b.dat");
    record.cause = "No space left on device";
    record.Show();
    ASSERT_EQ(ui.calls.size(), 2u);
    EXPECT_EQ(ui.calls[1], "ShowMessage 3 [Updater] QVUpdater_13\n\nE02013pt_F5_w28\n/g/a b.dat: No space left on device");
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0].find("space left"), std::string::npos) << sink.sent[0];

    record.Set(kErrorLauncher, kLauncherBindFailed, "6_2");
    EXPECT_TRUE(record.cause.empty());
    record.cause = "left over";
    record.Clear();
    EXPECT_TRUE(record.cause.empty());
}

TEST_F(ErrorRecordTest, EachCategoryIsShownWithItsTitleMessageAndCodeText) {
    UseWindow();
    struct Case {
        int category, code;
        const char* detail;
        const char* extra;
        const char* shown;
        const char* event;
    };
    const Case cases[] = {
        {1, 3, "GGL", "127.0.0.1:27500", "[Server] No answer\n\nE01003\r\nGGL\n127.0.0.1:27500",
         "/Error3/GameA/1/3/\nGGL/127.0.0.1:27500"},
        {2, 23, "Digest of a.dat differs", "", "[Updater] Digest mismatch\n\nE02023Digest of a.dat differs",
         "/Error3/GameA/2/23/Digest of a.dat differs/"},
        {2, 24, "", "", "[Updater] QVUpdater_24\n\nE02024", "/Info3/GameA/2/24//"},
        {3, 24, "IVP", "", "[Launcher error] Registry lookup failed\n\nE03024\r\nIVP", "/Info3/GameA/3/24/\nIVP/"},
        {4, 3, "IIP_HTTP_5_host_a.exe", "", "[Setup download] Download failed\n\nE04003\r\nIIP_HTTP_5_host_a.exe",
         "/Error3/GameA/4/3/\nIIP_HTTP_5_host_a.exe/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ui.calls.clear();
        sink.sent.clear();
        EventReports::Instance().ResetFlags();
        ErrorRecord::Instance().FillAndShow(c.category, c.code, c.detail, c.extra);
        ASSERT_EQ(ui.calls.size(), 2u);
        EXPECT_EQ(ui.calls[1], std::string("ShowMessage 3 ") + c.shown);
        ASSERT_EQ(sink.sent.size(), 1u);
        EXPECT_EQ(sink.sent[0], c.event);
    }
    EXPECT_TRUE(box.calls.empty());
}

TEST_F(ErrorRecordTest, SystemBoxBeforeTheSkinIsLoadedOrWhenForced) {
    ErrorRecord& record = ErrorRecord::Instance();
    record.ui = &ui;  // a window exists, but its skin is not loaded yet
    record.FillAndShow(kErrorLauncher, kLauncherNoGameId);
    ASSERT_EQ(box.calls.size(), 1u);
    EXPECT_EQ(box.calls[0].text, "[Launcher error] QVLauncher_3\n\nE03003\r\n");
    EXPECT_EQ(box.calls[0].caption, "Launcher");
    EXPECT_EQ(box.calls[0].type, 0x40010u);
    EXPECT_TRUE(ui.calls.empty());

    record.context.mainSkinLoaded = true;
    record.Set(kErrorLauncher, kLauncherNoGameId);
    record.Show(true);
    EXPECT_EQ(box.calls.size(), 2u);
    EXPECT_TRUE(ui.calls.empty());

    // Skin loaded but no user interface: nothing is displayed, the record is emptied.
    record.ui = nullptr;
    record.FillAndShow(kErrorLauncher, kLauncherNoGameId);
    EXPECT_EQ(box.calls.size(), 2u);
    EXPECT_FALSE(record.Pending());
}

TEST_F(ErrorRecordTest, OnlyTheFirstErrorOrInformationIsReportedAndTheFlowChoosesTheId) {
    ErrorRecord& record = ErrorRecord::Instance();
    record.context.gameFlow = false;
    record.FillAndShow(kErrorInfo, 5, "GGL");
    record.FillAndShow(kErrorInfo, 3, "GGL");
    ASSERT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.sent[0], "/Info3/QVLauncher/1/5/\nGGL/");
    EXPECT_EQ(box.calls.size(), 2u);  // both are shown
}

TEST_F(ErrorRecordTest, OtherLauncherIdentitiesSendNoReports) {
    EventReports::Instance().Configure(&sink, "OtherLauncher");
    ErrorRecord::Instance().FillAndShow(kErrorInfo, 3, "GGL");
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(box.calls.size(), 1u);
}

TEST_F(ErrorRecordTest, ReinstallGuideStylesAndTheSetupPage) {
    ErrorRecord& record = ErrorRecord::Instance();
    record.context.setupPageHost = "static.example.test";
    record.context.stateUi = &ui;
    struct Case {
        const char* key;
        int answer;
        std::uint32_t style;
        bool opens;
    };
    const Case cases[] = {
        {"IDS_REINSTALL_GUIDE_FORCE", kIdOk, 0x40000, true},
        {"IDS_REINSTALL_GUIDE_CRASH", kIdOk, 0x40011, true},
        {"IDS_REINSTALL_GUIDE_ERROR", kIdOk, 0x40001, true},
        {"IDS_OTHER", kIdCancel, 0x40001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        box.calls.clear();
        opener.opened.clear();
        ui.calls.clear();
        box.answers.push_back(c.answer);
        ShowReinstallGuide(c.key);
        ASSERT_EQ(box.calls.size(), 1u);
        EXPECT_EQ(box.calls[0].type, c.style);
        EXPECT_EQ(box.calls[0].text, FakeLookup(c.key));
        EXPECT_EQ(box.calls[0].caption, "Launcher");
        if (c.opens) {
            ASSERT_EQ(opener.opened.size(), 1u);
            EXPECT_EQ(opener.opened[0], "http://static.example.test/common/PatchFlow4/SetupDownload.htm?7");
            EXPECT_EQ(ui.calls, std::vector<std::string>{"CloseUi"});
        } else {
            EXPECT_TRUE(opener.opened.empty());
            EXPECT_TRUE(ui.calls.empty());
        }
    }
}

}  // namespace
}  // namespace qv
