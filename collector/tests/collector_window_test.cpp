// The collector's window on the headless backend: its controls, the report in the view,
// and what Send, Save and Cancel do.
#include "collector/collector_window.h"

#include <gtest/gtest.h>

#include "platform/window/gfx.h"
#include "platform/window/headless.h"
#include "tests/support/test_support.h"

namespace qv::collector {
namespace {

class CollectorWindowTest : public ::testing::Test {
protected:
    // The lambdas capture the fixture and read m_saveOk and m_sendOk when they are called, so a
    // test can change an outcome after the window has been created.
    CollectorActions Actions() {
        CollectorActions a;
        a.buildReport = [this] {
            ++m_builds;
            return std::string("\r\n<< OS >>\r\nOS Version : Test\r\n");
        };
        a.save = [this](const std::string& report, std::string& path) {
            m_saved = report;
            // The path is filled in even when the save is made to fail, and the failure text
            // expected below leaves it out.
            path = "/somewhere/SystemInfo_20130507_0903.txt";
            return m_saveOk;
        };
        a.send = [this](const std::string& report) {
            m_sent = report;
            return m_sendOk;
        };
        return a;
    }

    // Clicks the control and answers the result dialog with OK, returning its text.
    std::string ClickAndAnswer(CollectorWindow& w, int id) {
        std::string shown;
        // The answer has to be scripted before the click: the dialog opens and is dismissed inside
        // Click, and its text is already in shown when that call returns.
        m_backend.ScriptModal(m_system, [&](win::HWND dialog) {
            // A failed ASSERT inside the lambda leaves just the lambda, so the click still
            // finishes and the caller then sees an empty text.
            ASSERT_NE(dialog, win::kNoWindow);
            auto* d = dynamic_cast<ResultDialog*>(m_system.FromHandle(dialog));
            ASSERT_NE(d, nullptr);
            shown = d->Text();
            m_system.SendMessage(dialog, win::WM_COMMAND, win::IDOK);
        });
        m_backend.Click(m_system, m_system.GetDlgItem(w.Handle(), id), win::Point{5, 5});
        EXPECT_EQ(m_backend.StalledLoops(), 0u);
        return shown;
    }

    win::HeadlessBackend m_backend;
    // Members are initialised in declaration order, so the backend must stay above the system that
    // is built on it.
    win::WindowSystem m_system{m_backend};
    int m_builds = 0;
    bool m_saveOk = true;
    bool m_sendOk = true;
    std::string m_saved, m_sent;
};

TEST_F(CollectorWindowTest, ControlsAndReportAfterCreate) {
    CollectorWindow w(Actions());
    ASSERT_TRUE(w.CreateCollector(m_system, 1280, 1024));
    EXPECT_EQ(m_builds, 1);
    // A window of 560 by 335 is centred on the screen: left is 360 and top, rounded down from
    // 344.5, is 344.
    EXPECT_EQ(w.GetWindowRect().left, (1280 - 560) / 2);
    EXPECT_EQ(w.GetWindowRect().top, (1024 - 335) / 2);
    const struct {
        int id;
        const char* text;
        win::Rect rect;
    } controls[] = {
        {kIdSend, "Send", kSendRect}, {kIdSave, "Save", kSaveRect}, {kIdCancel, "Cancel", kCancelRect},
        {kIdReport, "", kReportRect}};
    for (const auto& c : controls) {
        const win::HWND h = m_system.GetDlgItem(w.Handle(), c.id);
        ASSERT_NE(h, win::kNoWindow) << c.id;
        EXPECT_EQ(m_system.GetWindowText(h), c.text);
        const win::Rect r = m_system.GetRectInParent(h);
        EXPECT_EQ(r.left, c.rect.left);
        EXPECT_EQ(r.top, c.rect.top);
        EXPECT_EQ(r.Width(), c.rect.Width());
        EXPECT_EQ(r.Height(), c.rect.Height());
    }
    auto* view = dynamic_cast<win::RichTextWindow*>(m_system.FromHandle(m_system.GetDlgItem(w.Handle(), kIdReport)));
    ASSERT_NE(view, nullptr);
    // The report's "\r\n" pairs come out of the view as single "\n" characters.
    EXPECT_EQ(view->Document().PlainText(), "\n<< OS >>\nOS Version : Test\n");
    // The background is the collector's grey.
    EXPECT_EQ(m_backend.PixelAt(m_system, w.Handle(), 300, 103) & 0xFFFFFF, 0xE4E4E4u);
}

TEST_F(CollectorWindowTest, SaveAndSendShowTheirOutcome) {
    CollectorWindow w(Actions());
    ASSERT_TRUE(w.CreateCollector(m_system, 800, 600));
    EXPECT_EQ(ClickAndAnswer(w, kIdSave), "File Save Success.\r\n(/somewhere/SystemInfo_20130507_0903.txt)");
    EXPECT_EQ(m_saved, w.Report());
    EXPECT_EQ(ClickAndAnswer(w, kIdSend), "File Send Success.");
    EXPECT_EQ(m_sent, w.Report());
    m_saveOk = m_sendOk = false;
    EXPECT_EQ(ClickAndAnswer(w, kIdSave), "File Save Fail. Please retry.");
    EXPECT_EQ(ClickAndAnswer(w, kIdSend), "File Send Fail. Please retry.");
    // The accelerators act as Send.
    m_backend.ScriptModal(m_system, [&](win::HWND dialog) { m_system.SendMessage(dialog, win::WM_COMMAND, win::IDOK); });
    // m_sent still holds the report from the earlier Send, so without clearing it the next check
    // would pass even if the key did nothing.
    m_sent.clear();
    w.SendMessage(win::WM_SYSCHAR, '?');
    EXPECT_EQ(m_sent, w.Report());
    // Saving and sending, whether they succeed or fail, leave the window open.
    EXPECT_TRUE(m_system.IsWindow(w.Handle()));
}

TEST_F(CollectorWindowTest, CancelEndsTheProgramWithZero) {
    CollectorWindow w(Actions());
    ASSERT_TRUE(w.CreateCollector(m_system, 800, 600));
    m_backend.Click(m_system, m_system.GetDlgItem(w.Handle(), kIdCancel), win::Point{5, 5});
    EXPECT_FALSE(m_system.IsWindow(w.Handle()));
    EXPECT_TRUE(m_system.QuitPosted());
    // The quit is already posted, so the loop ends at once and returns the exit code 0.
    EXPECT_EQ(m_system.RunMessageLoop(), 0);
}

}  // namespace
}  // namespace qv::collector
