// The main dialog's window: the skin's "MainDlg" background and its 22 controls, shown and
// enabled by the state record through ComputeMainDialogView, its commands handed to
// MainDialogCommands. The embedded page is not part of it yet.
#pragma once

#include "launcher/ui/dialogs/main_dialog_logic.h"
#include "launcher/ui/skin/base_dialog.h"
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
    // The compact layout: every control of kMainCompactOrder to its compact place.
    void EnterCompactLayout();

    bool BindControls() override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

    int UpdateMethodCode() const { return m_methodCode; }

private:
    win::Window* ById(int id) const;

    MainDialogCommands& m_commands;
    const ServerInfo& m_server;
    int m_methodCode = 0;
    bool m_showPostImage = true;
};

}  // namespace qv::dialogs
