// The launcher's own message box, drawn from the skin element "MessageBoxEx": the text in the
// skin's font on the skin's bordered fill, sized to the text, with one of three button sets
// (OK; OK and Cancel; OK and Report). The Report button starts the system information
// collector with the message text.
//
// Two uses, both the frame's:
//   modal:  RunMessageBoxEx (the frame's ShowMessage): returns IDOK (OK or Report) or IDCANCEL;
//   notice: one CMessageBoxEx owned by the frame, shown modeless by ShowNotice and destroyed by
//           CloseNotice; its buttons ask the frame to close it.
// Enter and Escape do nothing: only a button ends the box. A box that cannot be built (no
// layout, no font, a button missing, an unknown type) shows launcher error 16, 17 or 18 in a
// system box and destroys the frame's window, which ends the launcher.
//
// The skinned button kind must be registered (skin::RegisterSkinWidgets) and the dialog error
// sink pointed at the error record, as the program does at start. User-interface thread only.
#pragma once

#include <string>

#include "launcher/ui/skin/base_dialog.h"
#include "platform/window/window.h"

namespace qv {
class CManagedUI;
class ProgramStarter;
class SystemMessageBox;
struct ServerInfo;
}  // namespace qv

namespace qv::dialogs {

// Button ids of the skin element "MessageBoxEx", by control index.
inline constexpr int kMessageBoxOk = 1035;
inline constexpr int kMessageBoxCancel = 1036;
inline constexpr int kMessageBoxReport = 1048;

// The box types (CManagedUI's box types): 0 OK, 1 OK and Cancel, 3 OK and Report.
inline constexpr int kBoxOk = 0;
inline constexpr int kBoxOkCancel = 1;
inline constexpr int kBoxOkReport = 3;

// What the Report button hands the collector: the game and the servers of this launch. The
// server answers are read when the button is pressed. Null pointers: the button only closes.
struct MessageBoxReport {
    ProgramStarter* starter = nullptr;
    SystemMessageBox* systemBox = nullptr;  // for the collector's own argument error
    std::string launcherFolder;             // where "HostSurvey" lies
    std::string gameId;                     // GameID of the command line
    std::string updateAddress;              // LUpdateAddr of the command line
    const ServerInfo* server = nullptr;     // GlobalVersion and RepositoryUrl
};

// The box's size and button places from its text size and the buttons' sizes: plain
// arithmetic, so that the layout can be checked apart from any font.
struct MessageBoxButtons {
    win::Size ok, cancel, report;  // the buttons' normal sizes
};
// The narrowest box for the type's buttons (0 for an unknown type).
int MessageBoxMinimumWidth(int type, const MessageBoxButtons& buttons);
// The window size for a text of textSize.
win::Size MessageBoxSizeForText(int type, const MessageBoxButtons& buttons, win::Size textSize);
// Left edges of OK, Cancel and Report in a client area of the size (a hidden button's edge is
// -1), and their common top; false for an unknown type.
struct MessageBoxPlaces {
    int ok = -1, cancel = -1, report = -1;
    int top = 0;
};
bool MessageBoxButtonPlaces(int type, const MessageBoxButtons& buttons, win::Size client, MessageBoxPlaces& places);

class CMessageBoxEx final : public win::Dialog, public skin::CBaseDialog {
public:
    // owner: the frame's user interface (the notice's buttons call its CloseNotice); frame: the
    // frame's window, destroyed when the box cannot be built.
    CMessageBoxEx(CManagedUI* owner, win::HWND frame, MessageBoxReport report = {},
                  skin::SkinLayout& skin = skin::SkinLayout::Instance());
    ~CMessageBoxEx() override;

    void SetText(std::string text) { m_text = std::move(text); }
    const std::string& Text() const { return m_text; }
    // Kept for the frame; the box does not show it.
    void SetCaption(std::string caption) { m_caption = std::move(caption); }
    void SetType(int type) { m_type = type; }
    int Type() const { return m_type; }
    bool Modal() const { return m_modal != 0; }

    // Runs the box modally over parent: IDOK, IDCANCEL, or -1 when it could not be built.
    int DoModalBox(win::WindowSystem& system, win::HWND parent);

    // The notice: creates the (hidden) window once, then type 0, modeless, the text, sized to
    // it and shown. False when the window could not be built (the error was shown).
    bool ShowNotice(win::WindowSystem& system, win::HWND parent, const std::string& text);
    // Destroys the notice's window when it exists.
    void DestroyNotice();

    // Sizes the window to its text (keeps its place); the frame calls it after a new text.
    void FitToText();

    bool BindControls() override;
    win::LRESULT WindowProc(win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

private:
    // Posted by the notice's buttons: the frame closes the notice once the click is over.
    static constexpr win::UINT kCloseNoticeMessage = win::WM_APP + 1;

    bool OnInitDialog();
    void Fail();
    MessageBoxButtons ButtonSizes() const;
    win::LRESULT LayoutButtons();
    void CentreOverParent();
    void OnPaint(gfx::Canvas& canvas);
    void OnOk();
    void OnCancel();
    void OnReport();

    CManagedUI* m_owner;
    win::HWND m_frame;
    MessageBoxReport m_report;
    std::string m_text;
    std::string m_caption;
    int m_type = kBoxOk;
    int m_modal = 1;
    const gfx::Font* m_font = nullptr;
};

// The frame's ShowMessage: a box of the type with the text and the caption
// "IDS_LAUNCHER_NAME", modal over parent. IDOK, IDCANCEL, or -1 when it could not be built.
int RunMessageBoxEx(win::WindowSystem& system, win::HWND parent, CManagedUI* owner, win::HWND frame,
                    const std::string& text, int boxType, const MessageBoxReport& report = {},
                    skin::SkinLayout& skin = skin::SkinLayout::Instance());

}  // namespace qv::dialogs
