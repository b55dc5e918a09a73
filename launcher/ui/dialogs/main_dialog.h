// The main dialog's window: the skin's "MainDlg" background and its 22 controls, shown and
// enabled by the state record through ComputeMainDialogView, its commands handed to
// MainDialogCommands, and the publisher's page embedded over the post image once it loaded.
#pragma once

#include "launcher/ui/dialogs/main_dialog_logic.h"
#include "launcher/ui/skin/base_dialog.h"
#include <memory>

#include "platform/window/native_controls.h"
#include "platform/window/window.h"

namespace qv::dialogs {

class CMainDialog final : public win::Window, public skin::CBaseDialog {
public:
    CMainDialog(MainDialogCommands& commands, const ServerInfo& server,
                skin::SkinLayout& skin = skin::SkinLayout::Instance())
        : CBaseDialog("MainDlg", skin), m_commands(commands), m_server(server) {}

    // Creates the dialog as a child filling the frame and builds its controls from the skin.
    // False after the error was recorded (16, 17 or 18).
    bool CreateMainDialog(win::WindowSystem& system, win::HWND frame);
    void ApplyUiState(const UiStateRecord& record, bool compactMode, int publisherId, int updateMethodCode);
    // The compact layout: every control of kMainCompactOrder to its compact place; the page
    // is given up.
    void EnterCompactLayout();
    // The frame's page timer: the page host is made once, in normal mode, for an http or
    // https address; it stays hidden until the page has loaded. The address is the post page
    // for the launcher's locale, asked of the host.
    void EnsureBrowser(bool compactMode);
    win::WebViewWindow* Browser() const { return m_browser.get(); }
    bool ShowsPostImage() const { return m_showPostImage; }

    bool BindControls() override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    int UpdateMethodCode() const { return m_methodCode; }
    // The pointer rests over the progress area (the mouse is captured meanwhile).
    bool Hovering() const { return m_hovering; }

private:
    win::Window* ById(int id) const;
    win::LRESULT OnBrowserNotify(const win::WebViewNotify& notify);
    void OnMouseMove();
    void OnHoverTimer();

    MainDialogCommands& m_commands;
    const ServerInfo& m_server;
    int m_methodCode = 0;
    bool m_showPostImage = true;
    bool m_hovering = false;
    std::unique_ptr<win::WebViewWindow> m_browser;
    win::Rect m_browserRect;
};

}  // namespace qv::dialogs
