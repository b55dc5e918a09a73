/*
 * Draws and runs the survey window, its push buttons and the modal result box. While the main
 * window handles WM_CREATE it creates its controls, has the report built and keeps it in m_report,
 * the one copy that Send and Save later pass to the supplied actions. A button turns a mouse click
 * or key press into WM_COMMAND for its parent; the main window routes that to OnCommand, and the
 * result box ends itself on it. Destroying the main window posts the quit message that ends the
 * program's message loop.
 */
#include "collector/collector_window.h"

#include "platform/window/gfx.h"

namespace qv::collector {

namespace {

constexpr gfx::Argb kBackground = gfx::ArgbFromRgb(228, 228, 228);
constexpr gfx::Argb kFace = gfx::ArgbFromRgb(240, 240, 240);
constexpr gfx::Argb kPressedFace = gfx::ArgbFromRgb(204, 204, 204);
constexpr gfx::Argb kEdge = gfx::ArgbFromRgb(112, 112, 112);
constexpr gfx::Argb kText = gfx::ArgbFromRgb(0, 0, 0);

// Tests the mouse position packed in lParam against r, whose right and bottom edges lie outside.
// The casts to 16 signed bits matter while the mouse is captured: a pointer one pixel left of the
// button arrives as 0xFFFF and must read as -1, not 65535.
bool Inside(const win::Rect& r, LPARAM lParam) {
    const int x = static_cast<std::int16_t>(win::LOWORD(static_cast<std::uintptr_t>(lParam)));
    const int y = static_cast<std::int16_t>(win::HIWORD(static_cast<std::uintptr_t>(lParam)));
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

}  // namespace

LRESULT PushButton::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case win::WM_PAINT: {
        win::Rect area;
        gfx::Canvas* canvas = System()->BeginPaint(Handle(), &area);
        if (!canvas) return 0;
        const win::Rect r = GetClientRect();
        canvas->FillRect(r, m_pressed ? kPressedFace : kFace);
        canvas->DrawRect(r, kEdge);
        gfx::TextFormat format;
        format.align = gfx::HAlign::Center;
        format.valign = gfx::VAlign::Center;
        canvas->DrawText(GetWindowText(), gfx::Font::Desktop(), kText, r, format);
        return 0;
    }
    case win::WM_LBUTTONDOWN:
        m_pressed = true;
        // Capturing the mouse brings the release to this button even when the pointer has left it,
        // so m_pressed cannot stay set.
        System()->SetCapture(Handle());
        System()->SetFocus(Handle());
        Invalidate();
        return 0;
    case win::WM_LBUTTONUP: {
        // Decided before m_pressed is cleared. A release without an earlier press here, or one
        // outside the button, is no click.
        const bool click = m_pressed && Inside(GetClientRect(), lParam);
        m_pressed = false;
        if (System()->GetCapture() == Handle()) System()->ReleaseCapture();
        Invalidate();
        // Comes last because the parent may destroy this button's window in response, as Cancel
        // and OK do; nothing after it touches the window.
        if (click) Click();
        return 0;
    }
    case win::WM_KEYDOWN:
        if (wParam == win::VK_RETURN || wParam == win::VK_SPACE) {
            Click();
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProc(msg, wParam, lParam);
}

// Packs the control id into the low word, where both parents look for it, and the notification
// code into the high word.
void PushButton::Click() {
    System()->SendMessage(GetParent(), win::WM_COMMAND, win::MAKEWPARAM(static_cast<unsigned>(GetDlgCtrlID()), win::BN_CLICKED),
                          static_cast<LPARAM>(Handle()));
}

LRESULT ResultDialog::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case win::WM_INITDIALOG: {
        const win::Rect r = GetClientRect();
        // The button is 80 by 24 pixels, centred, 10 above the bottom edge. In a client area of
        // 267 by 98 it spans x 93 to 173 and y 64 to 88.
        m_ok.Create(*System(), Handle(), win::Rect{r.right / 2 - 40, r.bottom - 34, r.right / 2 + 40, r.bottom - 10}, "OK",
                    win::WS_CHILD | win::WS_VISIBLE, win::IDOK);
        // With the focus on OK, Enter or Space closes the box without the mouse.
        System()->SetFocus(m_ok.Handle());
        return 1;
    }
    case win::WM_PAINT: {
        gfx::Canvas* canvas = System()->BeginPaint(Handle());
        if (!canvas) return 0;
        const win::Rect r = GetClientRect();
        canvas->FillRect(r, kBackground);
        canvas->DrawRect(r, kEdge);  // the dialog has no frame of the desktop's
        gfx::TextFormat format;
        format.align = gfx::HAlign::Center;
        format.wrap = true;
        // The text area stops 40 pixels above the bottom, 6 above the top of the OK button, so
        // long text does not run into it.
        canvas->DrawText(m_text, gfx::Font::Desktop(), kText, win::Rect{10, 12, r.right - 10, r.bottom - 40}, format);
        return 0;
    }
    case win::WM_COMMAND:
        if (win::LOWORD(wParam) == win::IDOK || win::LOWORD(wParam) == win::IDCANCEL) {
            EndDialog(win::LOWORD(wParam));
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProc(msg, wParam, lParam);
}

// Centres the window: on a 1920 by 1080 screen its corner is at (680, 372). A screen smaller than
// the window gives negative coordinates, which are passed on as they are.
bool CollectorWindow::CreateCollector(win::WindowSystem& system, int screenWidth, int screenHeight) {
    const int x = (screenWidth - kCollectorWidth) / 2;
    const int y = (screenHeight - kCollectorHeight) / 2;
    if (!Create(system, win::kNoWindow, win::Rect{x, y, x + kCollectorWidth, y + kCollectorHeight}, "HostSurveyApp",
                win::WS_VISIBLE)) {
        return false;
    }
    // Has to follow Create, since there is no handle before it.
    system.SetBackgroundColor(Handle(), kBackground);
    return true;
}

LRESULT CollectorWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case win::WM_CREATE: {
        win::WindowSystem& s = *System();
        const std::uint32_t style = win::WS_CHILD | win::WS_VISIBLE;
        // Stops at the first control that cannot be created; -1 is the Win32 answer to WM_CREATE
        // that refuses the window.
        if (!m_send.Create(s, Handle(), kSendRect, "Send", style, kIdSend) ||
            !m_save.Create(s, Handle(), kSaveRect, "Save", style, kIdSave) ||
            !m_cancel.Create(s, Handle(), kCancelRect, "Cancel", style, kIdCancel) ||
            !m_view.CreateView(s, Handle(), kReportRect, kIdReport, style)) {
            return -1;
        }
        // Without a buildReport action the report is empty and the window still opens.
        m_report = m_actions.buildReport ? m_actions.buildReport() : std::string();
        win::RichDocument doc;
        win::TextRun run;
        // The view ends lines at "\n"; the report keeps its CRLF for saving and sending.
        for (char c : m_report) {
            if (c != '\r') run.text.push_back(c);
        }
        doc.runs.push_back(run);
        m_view.SetDocument(doc);
        return 0;
    }
    case win::WM_PAINT: {
        gfx::Canvas* canvas = System()->BeginPaint(Handle());
        if (!canvas) return 0;
        canvas->FillRect(GetClientRect(), kBackground);
        // Left and top aligned from (5, 15), wrapped before the buttons.
        gfx::TextFormat format;
        format.wrap = true;
        // The right edge at 478 keeps the hint clear of the buttons, which start at 485, and the
        // lower edge at 105 clear of the report at 110.
        canvas->DrawText(kHint, gfx::Font("Sans", 15), kText, win::Rect{5, 15, 478, 105}, format);
        return 0;
    }
    case win::WM_COMMAND:
        OnCommand(win::LOWORD(wParam));
        return 0;
    case win::WM_SYSCHAR:
        // Alt with the ? or / key sends the report. Both characters are accepted because they
        // share a key on a US keyboard, so Shift makes no difference.
        if (wParam == '?' || wParam == '/') {
            OnCommand(kIdSend);
            return 0;
        }
        break;
    case win::WM_DESTROY:
        System()->PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProc(msg, wParam, lParam);
}

// An action that was not supplied counts as failed. Send and Save leave the window open, so either
// can be repeated with the same report; Cancel destroys it.
void CollectorWindow::OnCommand(int id) {
    if (id == kIdSend) {
        const bool ok = m_actions.send && m_actions.send(m_report);
        ShowResult(ok, ok ? "File Send Success." : "File Send Fail. Please retry.");
    } else if (id == kIdSave) {
        std::string path;
        // The action fills in `path`, which is shown to the user only on success.
        const bool ok = m_actions.save && m_actions.save(m_report, path);
        ShowResult(ok, ok ? "File Save Success.\r\n(" + path + ")" : "File Save Fail. Please retry.");
    } else if (id == kIdCancel) {
        DestroyWindow();
    }
}

void CollectorWindow::ShowResult(bool ok, const std::string& text) {
    // Stored before the modal call, so LastResult already has the text while the box is open.
    m_lastResult = text;
    ResultDialog dialog(text);
    const win::Rect owner = GetWindowRect();
    // 178 x 60 and 145 x 48 dialog units at the dialog font: about 267 x 98 and 218 x 78 pixels.
    const int w = ok ? 267 : 218, h = ok ? 98 : 78;
    // Centres the box over the window. With a 560 by 335 window the success box lies 146 pixels in
    // and 118 down.
    const int x = owner.left + (owner.right - owner.left - w) / 2;
    const int y = owner.top + (owner.bottom - owner.top - h) / 2;
    dialog.DoModal(*System(), Handle(), win::Rect{x, y, x + w, y + h}, ok ? "Success" : "Fail");
}

}  // namespace qv::collector
