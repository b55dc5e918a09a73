// The transfer detail view's window: "DetailViewDlg" with the four totals, the peers and files
// tabs, two owner-data list views (their cells asked of the DetailViewModel) and their skinned
// scroll bars. The frame shows it from the main dialog's detail button, feeds it the updater's
// status and lets it fetch new list copies while a transfer runs, and hides it when the game
// starts.
#pragma once

#include "launcher/ui/dialogs/detail_view_logic.h"
#include "launcher/ui/dialogs/skin_dialog.h"

namespace qv::dialogs {

class CDlgDetailView final : public SkinDialog {
public:
    explicit CDlgDetailView(win::HWND ownerFrame, skin::SkinLayout& skin = skin::SkinLayout::Instance())
        : SkinDialog("DetailViewDlg", skin, ownerFrame) {}

    // Makes the view's window (a top-level window owned by the frame) when it has none, then
    // shows it. False when the window could not be built (the error was shown, the frame is gone).
    bool ShowView(win::WindowSystem& system);
    // The totals and speeds of the status record; 1.
    int SetStatus(const QVUpdaterStatus& status);
    // A new copy of the shown tab's list: 1 when refreshed, 0 otherwise.
    int Refresh();
    // Close button and the frame's hide: the file list copy is given back, both lists emptied and
    // scrolled to the top, the bars and the view hidden.
    void Hide();
    void ShowPeerTab();
    void ShowFileTab();

    DetailViewModel& Model() { return m_model; }
    bool BindControls() override;

protected:
    bool OnInitialized() override;
    void OnCommand(int id, int code) override;
    win::LRESULT OnNotify(const win::NMHDR& header, win::LPARAM lParam, bool& handled) override;

private:
    DetailViewModel m_model;
};

}  // namespace qv::dialogs
