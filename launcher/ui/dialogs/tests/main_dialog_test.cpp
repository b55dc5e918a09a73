// The main dialog on the skin engine, headless: its controls come from the demo skin, which
// holds all 22 of them, the state record shows and enables them, and their commands reach the state
// machine.
#include "launcher/ui/dialogs/main_dialog.h"

#include <gtest/gtest.h>

#include "launcher/core/debug_log.h"
#include "launcher/core/launcher_config.h"
#include "launcher/core/server_info.h"
#include "launcher/core/state_machine.h"
#include "launcher/ui/skin/skin_controls.h"
#include "launcher/ui/skin/skin_widgets.h"
#include "launcher/ui/dialogs/tests/main_dialog_fakes.h"
#include "launcher/ui/skin/tests/demo_skin_fixture.h"
#include "platform/window/gfx.h"
#include "platform/window/headless.h"

namespace qv::dialogs {
namespace {

using testing::CountingMachine;
using testing::NullHost;

class MainDialogWindowTest : public ::testing::Test, protected qvtest::DemoSkinWindows {
protected:
    void SetUp() override {
        skin::RegisterSkinWidgets();
        ASSERT_TRUE(OpenDemoSkin(win::Rect{0, 0, 800, 560}));
        skin::SetDialogErrorSink([this](int c, int code, const std::string& d, const std::string&) {
            errors.push_back(std::to_string(c) + "/" + std::to_string(code) + d);
        });
    }
    void TearDown() override {
        skin::SetDialogErrorSink(nullptr);
        CloseDemoSkin();
    }
    bool Visible(CMainDialog& d, int id) { return system.IsWindowVisible(d.GetDlgItem(id)); }
    bool Enabled(CMainDialog& d, int id) { return system.IsWindowEnabled(d.GetDlgItem(id)); }

    std::vector<std::string> errors;
    CountingMachine machine;
    NullHost host;
    ServerInfo server;
    UserOptions options;
    MainDialogCommands commands{machine, host, server, options};
};

TEST_F(MainDialogWindowTest, RecordShowsControlsAndButtonsDriveTheMachine) {
    CMainDialog dialog(commands, server, skin);
    ASSERT_TRUE(dialog.CreateMainDialog(system, frame.Handle())) << (errors.empty() ? "" : errors[0]);
    EXPECT_EQ(dialog.GetWindowText(), "Normal");
    for (int id : kMainDialogControlIds) {
        const bool always = id == kMainSettings || id == kMainMinimize || id == kMainClose;
        EXPECT_EQ(Visible(dialog, id), always) << id;
    }

    UiStateRecord record;
    record.updateButton = kControlShownEnabled;
    record.startButton = kControlShown;
    record.progressState = kControlShown;
    record.percent = 40;
    record.noticeState = kControlShown;
    record.noticeText = "Patch ready";
    dialog.ApplyUiState(record, false, 1, 6);
    EXPECT_TRUE(Visible(dialog, kMainUpdate));
    EXPECT_TRUE(Enabled(dialog, kMainUpdate));
    EXPECT_TRUE(Visible(dialog, kMainStart));
    EXPECT_FALSE(Enabled(dialog, kMainStart));
    EXPECT_FALSE(Visible(dialog, kMainCheckStop));
    auto* bar = dynamic_cast<skin::CSkinProgressBar*>(system.FromHandle(dialog.GetDlgItem(kMainProgress)));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->GetPos(), 40);
    auto* notice = dynamic_cast<skin::CSkinLabel*>(system.FromHandle(dialog.GetDlgItem(kMainNotice)));
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->FirstText(), "Patch ready");

    dialog.SendMessage(win::WM_COMMAND, win::MAKEWPARAM(kMainUpdate, 0), 0);
    dialog.SendMessage(win::WM_COMMAND, win::MAKEWPARAM(kMainMinimize, 0), 0);
    EXPECT_EQ(machine.calls, (std::vector<std::string>{"3/1"}));
    EXPECT_EQ(host.minimised, 1);

    dialog.EnterCompactLayout();
    EXPECT_EQ(dialog.GetWindowText(), "Mini");
    EXPECT_EQ(system.GetRectInParent(dialog.GetDlgItem(kMainSettings)).top, 8);
    EXPECT_EQ(bar->GetPos(), 40);
    dialog.DestroyWindow();
    EXPECT_EQ(skin.FindSkinControl(kMainUpdate), nullptr);  // its controls left the skin's map
}

TEST_F(MainDialogWindowTest, PressOnTheBackgroundMovesTheFrame) {
    CMainDialog dialog(commands, server, skin);
    ASSERT_TRUE(dialog.CreateMainDialog(system, frame.Handle()));
    ASSERT_NE(backend.TopLevel(frame.Handle()), nullptr);
    EXPECT_EQ(backend.TopLevel(frame.Handle())->moveDrags, 0);
    // A point of the dialog's background that no control covers.
    backend.MouseDown(system, dialog.Handle(), win::Point{300, 60});
    backend.MouseUp(system, dialog.Handle(), win::Point{300, 60});
    EXPECT_EQ(backend.TopLevel(frame.Handle())->moveDrags, 1);
    // A press on a control is the control's.
    backend.Click(system, dialog.GetDlgItem(kMainClose), win::Point{3, 3});
    EXPECT_EQ(backend.TopLevel(frame.Handle())->moveDrags, 1);
    dialog.DestroyWindow();
}

TEST_F(MainDialogWindowTest, ServerHidesTheSettingsButton) {
    server.HideFlag = 1;
    CMainDialog dialog(commands, server, skin);
    ASSERT_TRUE(dialog.CreateMainDialog(system, frame.Handle()));
    EXPECT_FALSE(Visible(dialog, kMainSettings));
    EXPECT_TRUE(Visible(dialog, kMainClose));
    dialog.DestroyWindow();
}

TEST_F(MainDialogWindowTest, PostPageReplacesThePostImageOnceLoadedAndNewWindowsGoToTheBrowser) {
    server.PostPageUrl = "http://127.0.0.1:9/post.html";
    CMainDialog dialog(commands, server, skin);
    ASSERT_TRUE(dialog.CreateMainDialog(system, frame.Handle()));
    host.postPage = server.PostPageUrl;
    dialog.EnsureBrowser(true);  // compact mode: no page
    EXPECT_EQ(dialog.Browser(), nullptr);
    host.postPage = "file:///etc/passwd";  // never anything but a web address
    dialog.EnsureBrowser(false);
    EXPECT_EQ(dialog.Browser(), nullptr);

    host.postPage = server.PostPageUrl;
    dialog.EnsureBrowser(false);
    ASSERT_NE(dialog.Browser(), nullptr);
    win::HWND page = dialog.Browser()->Handle();
    auto* view = backend.WebViewOf(page);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->CurrentUri(), server.PostPageUrl);
    EXPECT_FALSE(system.IsWindowVisible(page));
    EXPECT_TRUE(dialog.ShowsPostImage());

    view->FinishLoad();
    system.ProcessPending();
    EXPECT_FALSE(dialog.ShowsPostImage());
    EXPECT_TRUE(system.IsWindowVisible(page));
    EXPECT_EQ(system.GetRectInParent(page), (win::Rect{20, 70, 500, 370}));  // the post image's place

    // The dialog's background goes around the shown page: a marker under the page survives
    // the dialog's paint, and the rest is painted over.
    {
        gfx::Bitmap bitmap(800, 560);
        gfx::Canvas canvas(bitmap);
        canvas.Clear(0xFFFF00FF);
        system.SendMessage(dialog.Handle(), win::WM_PAINT, reinterpret_cast<win::WPARAM>(&canvas), 0);
        EXPECT_EQ(bitmap.PixelAt(21, 71), 0xFFFF00FFu);
        EXPECT_EQ(bitmap.PixelAt(260, 220), 0xFFFF00FFu);
        EXPECT_EQ(bitmap.PixelAt(499, 369), 0xFFFF00FFu);
        EXPECT_NE(bitmap.PixelAt(19, 71), 0xFFFF00FFu);
        EXPECT_NE(bitmap.PixelAt(260, 371), 0xFFFF00FFu);
        EXPECT_NE(bitmap.PixelAt(600, 220), 0xFFFF00FFu);
    }

    view->RequestNewWindow("https://127.0.0.1:9/news.html");
    view->RequestNewWindow("javascript:alert(1)");
    system.ProcessPending();
    EXPECT_EQ(host.opened, (std::vector<std::string>{"https://127.0.0.1:9/news.html"}));

    dialog.EnterCompactLayout();
    EXPECT_EQ(dialog.Browser(), nullptr);
    EXPECT_FALSE(system.IsWindow(page));
    dialog.DestroyWindow();
}

// The pointer resting over the progress area for half a second shows the level tool tip; only
// while a level is downloaded or installed and the level option is on.
TEST_F(MainDialogWindowTest, HoverOverTheProgressAreaShowsTheLevelToolTipAfterHalfASecond) {
    CMainDialog dialog(commands, server, skin);
    ASSERT_TRUE(dialog.CreateMainDialog(system, frame.Handle()));
    UiStateRecord record;
    record.progressState = kControlShown;
    record.levelMessageState = kControlShown;
    dialog.ApplyUiState(record, false, 1, 6);
    // The area runs from the bar down to the level line, which the demo skin puts elsewhere:
    // here it goes right under the bar.
    const win::Rect barInDialog = system.GetRectInParent(dialog.GetDlgItem(kMainProgress));
    system.MoveWindow(dialog.GetDlgItem(kMainLevelInfo), barInDialog.left, barInDialog.bottom + 4, barInDialog.Width(), 16);
    // Over the middle of the bar (the bar lets the pointer through to the dialog) and well
    // outside the area.
    const win::Rect bar = system.GetWindowRect(dialog.GetDlgItem(kMainProgress));
    const win::Point in = system.ScreenToClient(dialog.Handle(), win::Point{bar.left + bar.Width() / 2, bar.top + bar.Height() / 2});
    const win::Point out = system.ScreenToClient(dialog.Handle(), win::Point{bar.left + 3, bar.top - 3});

    struct Case {
        const char* name;
        bool levelOption;
        int state;
        bool applies;
    };
    for (const Case& c : {Case{"download level", true, kStateDownloadLevel, true},
                          Case{"install level", true, kStateInstallLevel, true},
                          Case{"level option off", false, kStateDownloadLevel, false},
                          Case{"patching", true, kStatePatch, false}}) {
        SCOPED_TRACE(c.name);
        host.levelOption = c.levelOption;
        machine.current = c.state;
        host.tips.clear();

        backend.MouseMove(system, dialog.Handle(), in);
        EXPECT_EQ(dialog.Hovering(), c.applies);
        EXPECT_EQ(system.GetCapture() == dialog.Handle(), c.applies);
        backend.Advance(system, kHoverDelayMs - 1);
        EXPECT_TRUE(host.tips.empty());  // not before half a second
        backend.Advance(system, 1);
        EXPECT_EQ(host.tips, c.applies ? std::vector<std::string>{"show"} : std::vector<std::string>{});
        EXPECT_FALSE(system.HasTimer(dialog.Handle(), kHoverTimerId));  // one shot

        backend.MouseMove(system, dialog.Handle(), out);
        EXPECT_FALSE(dialog.Hovering());
        EXPECT_EQ(system.GetCapture(), win::kNoWindow);
        EXPECT_EQ(host.tips, c.applies ? (std::vector<std::string>{"show", "hide"}) : std::vector<std::string>{});

        // Leaving before the half second: the tip is hidden and never shown.
        host.tips.clear();
        backend.MouseMove(system, dialog.Handle(), in);
        backend.Advance(system, kHoverDelayMs / 2);
        backend.MouseMove(system, dialog.Handle(), out);
        backend.Advance(system, kHoverDelayMs);
        EXPECT_EQ(host.tips, c.applies ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
        EXPECT_EQ(system.GetCapture(), win::kNoWindow);
    }

    // Every part of the area starts the hover: the bar, the level line and the dialog's own
    // margin above the bar.
    host.levelOption = true;
    machine.current = kStateDownloadLevel;
    const win::Rect level = system.GetWindowRect(dialog.GetDlgItem(kMainLevelInfo));
    for (const win::Point screen : {win::Point{bar.left + 3, bar.top + 1}, win::Point{level.left + 3, level.top + 2},
                                    win::Point{bar.left + 3, bar.top - 1}}) {
        SCOPED_TRACE(std::to_string(screen.x) + "," + std::to_string(screen.y));
        host.tips.clear();
        backend.MouseMove(system, frame.Handle(), system.ScreenToClient(frame.Handle(), screen));
        EXPECT_TRUE(dialog.Hovering());
        backend.Advance(system, kHoverDelayMs);
        EXPECT_EQ(host.tips, std::vector<std::string>{"show"});
        backend.MouseMove(system, dialog.Handle(), out);
        EXPECT_FALSE(dialog.Hovering());
    }
    dialog.DestroyWindow();
}

class LogLines final : public DebugLogView {
public:
    int AppendLine(const std::string& line, int) override {
        lines.push_back(line);
        return 1;
    }
    std::vector<std::string> lines;
};

// The frame's page timer: the address is the post page the host looks up for the locale, and
// the debug log names it.
TEST_F(MainDialogWindowTest, PageTimerLoadsThePostPageOfTheHostAndLogsIt) {
    LogLines log;
    DebugLog::Instance().Reset();
    DebugLog::Instance().SetEnabled(true);
    DebugLog::Instance().SetView(&log);
    CMainDialog dialog(commands, server, skin);
    ASSERT_TRUE(dialog.CreateMainDialog(system, frame.Handle()));

    host.postPage = "http://127.0.0.1:9/eng.html";
    dialog.EnsureBrowser(false);  // the server announced no post page
    EXPECT_EQ(dialog.Browser(), nullptr);
    EXPECT_TRUE(log.lines.empty());

    server.PostPageUrl = "yes";
    host.postPage = "ftp://127.0.0.1:9/eng.html";  // never anything but a web address
    dialog.EnsureBrowser(false);
    EXPECT_EQ(dialog.Browser(), nullptr);
    host.postPage = "http://127.0.0.1:9/eng.html";
    dialog.EnsureBrowser(true);  // compact mode
    EXPECT_EQ(dialog.Browser(), nullptr);
    dialog.EnsureBrowser(false);
    ASSERT_NE(dialog.Browser(), nullptr);
    auto* view = backend.WebViewOf(dialog.Browser()->Handle());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->CurrentUri(), "http://127.0.0.1:9/eng.html");
    dialog.EnsureBrowser(false);  // made once
    EXPECT_EQ(log.lines, (std::vector<std::string>{"[0001] CreateAxWindow - postUrl :ftp://127.0.0.1:9/eng.html\r\n",
                                                   "[0002] CreateAxWindow - postUrl :http://127.0.0.1:9/eng.html\r\n"}));
    EXPECT_TRUE(errors.empty());

    DebugLog::Instance().SetView(nullptr);
    DebugLog::Instance().SetEnabled(false);
    DebugLog::Instance().Reset();
    dialog.DestroyWindow();
}

}  // namespace
}  // namespace qv::dialogs
