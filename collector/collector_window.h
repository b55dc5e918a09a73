// HostSurvey's window: the hint, the Send, Save and Cancel buttons and the report in a
// read-only text view, on the window layer. The report is built while the window is being
// created (so the window shows only once the name queries and the download are done); Send
// and Save report their outcome in a small modal dialog.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/window/native_controls.h"
#include "platform/window/window.h"

namespace qv::collector {

using win::LPARAM;
using win::LRESULT;
using win::UINT;
using win::WPARAM;

// Control and command ids.
constexpr int kIdSend = 104;
constexpr int kIdCancel = 105;
constexpr int kIdReport = 106;
constexpr int kIdSave = 107;

constexpr int kCollectorWidth = 560;
constexpr int kCollectorHeight = 335;
constexpr win::Rect kSendRect{485, 12, 545, 37};
constexpr win::Rect kSaveRect{485, 40, 545, 65};
constexpr win::Rect kCancelRect{485, 75, 545, 100};
constexpr win::Rect kReportRect{10, 110, 543, 290};

inline constexpr const char* kHint =
    "It would be a great help to solve your problem if you send us the system information file.";

// What the window's buttons do; the window only shows the outcome.
struct CollectorActions {
    std::function<std::string()> buildReport;
    std::function<bool(const std::string& report, std::string& savedPath)> save;
    std::function<bool(const std::string& report)> send;
};

// A plain push button drawn by us: a click (press and release inside) sends the parent
// WM_COMMAND with BN_CLICKED; Enter or Space while it has the focus does the same.
class PushButton : public win::Window {
public:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    void Click();
    bool m_pressed = false;
};

// The result dialog: one line or a few lines of text and an OK button.
class ResultDialog : public win::Dialog {
public:
    explicit ResultDialog(std::string text) : m_text(std::move(text)) {}
    const std::string& Text() const { return m_text; }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    std::string m_text;
    PushButton m_ok;
};

class CollectorWindow : public win::Window {
public:
    explicit CollectorWindow(CollectorActions actions) : m_actions(std::move(actions)) {}
    // The window goes down while its controls still exist.
    ~CollectorWindow() override {
        if (Handle() != win::kNoWindow) DestroyWindow();
    }
    // Creates the window centred on a screen of the given size.
    bool CreateCollector(win::WindowSystem& system, int screenWidth, int screenHeight);
    const std::string& Report() const { return m_report; }
    // What the last result dialog said (for the tests and the trace).
    const std::string& LastResult() const { return m_lastResult; }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    void OnCommand(int id);
    void ShowResult(bool ok, const std::string& text);

    CollectorActions m_actions;
    std::string m_report;
    std::string m_lastResult;
    PushButton m_send, m_save, m_cancel;
    win::RichTextWindow m_view;
};

}  // namespace qv::collector
