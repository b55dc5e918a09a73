/*
 * Drives the painted controls of the window layer through their WindowProcs: button and check box,
 * tool tip, combo box with its dropped list, scroll bar store, column header and list view. A
 * message changes member state and usually asks for a repaint; for the painted controls WM_PAINT
 * later brings a canvas in wParam, which DefControlProc hands to Paint. News for the parent goes
 * out synchronously as WM_COMMAND, WM_NOTIFY or WM_DRAWITEM, and a parent's handler may destroy
 * the control that sent it. That is why handles are copied into locals, state is updated before
 * sending, and IsWindow is asked before work goes on. The list view places a header window above
 * its rows and takes column positions and widths from it.
 */
#include "platform/window/controls.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "platform/window/gfx.h"

namespace qv::win {

// The id comes back to the parent in the low word of WM_COMMAND, and the BS_ type bits of style
// decide how Paint draws the button and whether Click toggles it.
bool ButtonWindow::CreateButton(WindowSystem& system, HWND parent, const Rect& rect, int id, const std::string& text,
                                std::uint32_t style) {
    return Create(system, parent, rect, text, style, id);
}

// The early return matters while the mouse is dragged or a key repeats: the same state arrives
// many times and must not cause a repaint each time.
void ButtonWindow::SetPushed(bool pushed) {
    if (m_pushed == pushed) return;
    m_pushed = pushed;
    Invalidate(false);
}

// The common end of a mouse click, a space key and BM_CLICK. The check mark flips before
// WM_COMMAND goes out, so a parent that answers with BM_GETCHECK reads the new state. Sending is
// the last step because the handler may destroy the button; no member is touched after it.
void ButtonWindow::Click() {
    WindowSystem* ws = System();
    const HWND h = Handle();
    // The button types are values inside BS_TYPEMASK and not single flags, so the style is masked
    // and compared as a whole.
    if ((ws->GetStyle(h) & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
        m_checked = !m_checked;
        Invalidate(false);
    }
    ws->SendMessage(ws->GetParent(h), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(ws->GetDlgCtrlID(h)), BN_CLICKED),
                    static_cast<LPARAM>(h));
}

void ButtonWindow::PaintPlain(gfx::Canvas& canvas) {
    WindowSystem* ws = System();
    const HWND h = Handle();
    const Rect r = GetClientRect();
    const bool enabled = ws->IsWindowEnabled(h);
    const gfx::Argb text = enabled ? 0xFF000000 : 0xFF808080;
    gfx::TextFormat f;
    f.valign = gfx::VAlign::Center;
    const gfx::Font font = gfx::Font::FromPoints("MS Shell Dlg", 8);
    if ((ws->GetStyle(h) & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
        const int box = 13;
        // The box is centred vertically in the client area: with a height of 21 its top lies (21 -
        // 13) / 2 = 4 pixels down.
        const Rect b = Rect::FromXYWH(r.left, r.top + (r.Height() - box) / 2, box, box);
        canvas.FillRect(b, m_pushed ? 0xFFD0D0D0 : 0xFFFFFFFF);
        canvas.DrawRect(b, 0xFF606060);
        if (m_checked) {
            // Two strokes that share the point (left + 5, top + 9) form the tick, so the ends must
            // be moved together.
            canvas.DrawLine({b.left + 3, b.top + 6}, {b.left + 5, b.top + 9}, text, 2);
            canvas.DrawLine({b.left + 5, b.top + 9}, {b.left + 9, b.top + 3}, text, 2);
        }
        canvas.DrawText(GetWindowText(), font, text, {b.right + 4, r.top, r.right, r.bottom}, f);
        return;
    }
    canvas.FillRect(r, m_pushed ? 0xFFC8C8C8 : 0xFFE4E4E4);
    canvas.DrawRect(r, (ws->GetStyle(h) & BS_TYPEMASK) == BS_DEFPUSHBUTTON ? 0xFF3060A0 : 0xFF808080);
    f.align = gfx::HAlign::Center;
    // While pushed, the label moves one pixel right and down, which together with the darker fill
    // gives the pressed look.
    canvas.DrawText(GetWindowText(), font, text, r.Offset(m_pushed ? 1 : 0, m_pushed ? 1 : 0), f);
}

// The shared tail of the painted controls. Erasing is reported as done because Paint fills the
// background itself. WM_PAINT carries the canvas as a pointer in wParam; with zero there is
// nothing to draw on and the message is just consumed.
LRESULT PaintedControl::DefControlProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            if (wParam) Paint(*reinterpret_cast<gfx::Canvas*>(wParam));
            return 0;
        default:
            return DefWindowProc(msg, wParam, lParam);
    }
}

// A press can come from the mouse (m_tracking, tied to the capture) or from the space key
// (m_spaceDown, tied to the focus). Both show through m_pushed and both end in Click, but each is
// cancelled by the loss of its own resource.
LRESULT ButtonWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    WindowSystem* ws = System();
    const HWND h = Handle();
    switch (msg) {
        case WM_LBUTTONDOWN:
        // The second press of a quick pair arrives as a double click. Treating it like a plain
        // press lets two fast clicks give two WM_COMMANDs.
        case WM_LBUTTONDBLCLK:
            ws->SetCapture(h);
            if (ws->GetFocus() != h) ws->SetFocus(h);
            // Moving the focus runs handlers of other windows, and one of them may destroy this
            // button. The check uses the local handle, before m_tracking and m_pushed are written.
            if (!ws->IsWindow(h)) return 0;
            m_tracking = true;
            SetPushed(true);
            return 0;
        case WM_MOUSEMOVE:
            // With the capture held, moves outside the button arrive too: it rises when the
            // pointer slides off and sinks again when it returns, without ending the press.
            if (m_tracking && ws->GetCapture() == h)
                SetPushed(GetClientRect().Contains({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}));
            return 0;
        case WM_LBUTTONUP: {
            if (!m_tracking) return 0;
            const bool inside = GetClientRect().Contains({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            // Read before SetPushed(false) clears it, since the decision to click below depends on
            // it.
            const bool wasPushed = m_pushed;
            // Cleared before the capture is released, so a WM_CAPTURECHANGED caused by the release
            // finds no press left to cancel.
            m_tracking = false;
            SetPushed(false);
            if (ws->GetCapture() == h) ws->ReleaseCapture();
            // A click needs the release over the button and the pushed look at that moment;
            // letting go outside abandons the press. The window is checked again because releasing
            // the capture can run other code.
            if (inside && wasPushed && ws->IsWindow(h)) Click();
            return 0;
        }
        case WM_CAPTURECHANGED:
            // lParam names the window that gains the capture. If it is another one, the press ends
            // here without a click.
            if (m_tracking && static_cast<HWND>(lParam) != h) {
                m_tracking = false;
                SetPushed(false);
            }
            return 0;
        case WM_KEYDOWN:
            // Space pushes the button on the way down and clicks on the way up. Key repeat does no
            // harm, as the second SetPushed(true) returns at once.
            if (wParam == VK_SPACE) {
                m_spaceDown = true;
                SetPushed(true);
            }
            return 0;
        case WM_KEYUP:
            // Without m_spaceDown, a space pressed in another window and released here after a
            // focus change would count as a click.
            if (wParam == VK_SPACE && m_spaceDown) {
                m_spaceDown = false;
                SetPushed(false);
                Click();
            }
            return 0;
        case WM_KILLFOCUS:
            // Losing the focus drops a space press without a click. A mouse press keeps its look,
            // because the capture decides about that one.
            m_spaceDown = false;
            if (!m_tracking) SetPushed(false);
            return 0;
        case BM_CLICK:
            Click();
            return 0;
        case BM_GETCHECK:
            return m_checked ? BST_CHECKED : BST_UNCHECKED;
        case BM_SETCHECK:
            // Setting the mark from code sends no WM_COMMAND, so a parent can do it inside its own
            // click handler without being called again. Values other than BST_CHECKED clear the
            // mark.
            m_checked = wParam == BST_CHECKED;
            Invalidate(false);
            return 0;
        case BM_GETSTATE:
            return (m_checked ? BST_CHECKED : 0) | (m_pushed ? BST_PUSHED : 0);
        case WM_ENABLE:
        case WM_SETTEXT: {
            // The default handling runs first, so the repaint is requested after the new text or
            // enabled state has been processed.
            LRESULT r = DefWindowProc(msg, wParam, lParam);
            Invalidate(false);
            return r;
        }
        default:
            return DefControlProc(msg, wParam, lParam);
    }
}

// An owner-drawn button leaves its whole look to the parent. The item structure lives on this
// stack and the canvas belongs to the running paint, so the parent must draw during WM_DRAWITEM
// and keep neither pointer.
void ButtonWindow::Paint(gfx::Canvas& canvas) {
    WindowSystem* ws = System();
    const HWND h = Handle();
    if ((ws->GetStyle(h) & BS_TYPEMASK) == BS_OWNERDRAW) {
        DRAWITEMSTRUCT d;
        d.CtlType = ODT_BUTTON;
        d.CtlID = static_cast<UINT>(ws->GetDlgCtrlID(h));
        d.itemAction = ODA_DRAWENTIRE;
        d.itemState = (m_pushed ? ODS_SELECTED : 0) | (ws->IsWindowEnabled(h) ? 0 : ODS_DISABLED) |
                      (ws->GetFocus() == h ? ODS_FOCUS : 0);
        d.hwndItem = h;
        d.hDC = &canvas;
        d.rcItem = GetClientRect();
        ws->SendMessage(ws->GetParent(h), WM_DRAWITEM, d.CtlID, reinterpret_cast<LPARAM>(&d));
    } else {
        PaintPlain(canvas);
    }
}

// ---- tool tip ----

bool ToolTipWindow::CreateTip(WindowSystem& system, HWND owner, const std::string& text) {
    // The tip starts as a 1 by 1 window without WS_VISIBLE, so nothing shows until TTM_POPUP sizes
    // and places it. It hangs on the top-level window of the given owner, which may itself be a
    // child.
    return Create(system, system.GetTopLevel(owner), Rect::FromXYWH(0, 0, 1, 1), text, 0);
}

LRESULT ToolTipWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    WindowSystem* ws = System();
    switch (msg) {
        case TTM_SETTIPBKCOLOR:
            // Kept as the COLORREF it came as; Paint converts it. No repaint is asked for here,
            // but TTM_POPUP requests one.
            m_back = static_cast<std::uint32_t>(wParam);
            return 0;
        case TTM_SETTIPTEXTCOLOR:
            m_text = static_cast<std::uint32_t>(wParam);
            return 0;
        case TTM_SETMAXTIPWIDTH: {
            const int old = m_maxWidth;
            // A width of zero or less turns wrapping off, both for measuring in TTM_POPUP and for
            // drawing in Paint. The sender gets the former value back.
            m_maxWidth = static_cast<int>(lParam);
            return old;
        }
        case TTM_POPUP: {
            // Sized to its text (wrapped at the maximum width) and placed under the pointer.
            gfx::TextFormat f;
            f.wrap = m_maxWidth > 0;
            // Font, wrapping and text must match those in Paint, or the window would be sized for
            // a different layout than the one drawn.
            const Size s = gfx::MeasureText(GetWindowText(), gfx::Font::FromPoints("MS Shell Dlg", 8),
                                            m_maxWidth > 0 ? m_maxWidth : -1, f);
            const Point p = ws->GetCursorPos();
            // The additions mirror the margins in Paint, 4 pixels left and right and 3 above and
            // below: a text of 100 by 14 gives a window of 108 by 20. The tip opens 20 pixels
            // below the pointer position, and SWP_NOACTIVATE leaves the active window as it is.
            SetWindowPos(HWND_TOP, p.x, p.y + 20, s.cx + 8, s.cy + 6, SWP_SHOWWINDOW | SWP_NOACTIVATE);
            Invalidate();
            return 0;
        }
        case TTM_POP:
            ShowWindow(SW_HIDE);
            return 0;
        default:
            return DefControlProc(msg, wParam, lParam);
    }
}

void ToolTipWindow::Paint(gfx::Canvas& canvas) {
    const Rect r = GetClientRect();
    canvas.FillRect(r, gfx::ArgbFromColorref(m_back));
    canvas.DrawRect(r, 0xFF404040);
    gfx::TextFormat f;
    f.wrap = m_maxWidth > 0;
    canvas.DrawText(GetWindowText(), gfx::Font::FromPoints("MS Shell Dlg", 8), gfx::ArgbFromColorref(m_text),
                    {r.left + 4, r.top + 3, r.right - 4, r.bottom - 3}, f);
}

// ---- combo box ----

// The dropped list: a small top-level window of rows, one per item.
class ComboListWindow : public PaintedControl {
public:
    explicit ComboListWindow(ComboBoxWindow& combo) : m_combo(combo) {}
    // A release over a row picks it; one anywhere else just closes the list.
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        switch (msg) {
            case WM_LBUTTONUP: {
                const int y = GET_Y_LPARAM(lParam);
                const int index = y / ComboBoxWindow::kRowHeight;
                // The index needs its own check even inside the client area, because Drop makes
                // the window 2 pixels taller than its rows. With three items, y = 3 * kRowHeight
                // gives index 3, which is no item, and the list closes.
                if (GetClientRect().Contains({GET_X_LPARAM(lParam), y}) && index < static_cast<int>(m_combo.m_items.size()))
                    m_combo.Choose(index);
                else
                    m_combo.CloseUp();
                // Choose and CloseUp both reset the pointer that owns this window object, so it no
                // longer exists at this point. Nothing but the return may follow them.
                return 0;
            }
            default:
                return DefControlProc(msg, wParam, lParam);
        }
    }

private:
    void Paint(gfx::Canvas& canvas) override {
        CTLCOLOR colours;
        const LRESULT used = m_combo.SendMessage(WM_CTLCOLORLISTBOX, reinterpret_cast<WPARAM>(&colours),
                                                 static_cast<LPARAM>(Handle()));
        // The combo box is asked for colours by message. A zero result, or a colour field left at
        // zero, falls back to black text on white, so a handler can set one of the two and leave
        // the other.
        const gfx::Argb back = used && colours.backColor ? colours.backColor : 0xFFFFFFFF;
        const gfx::Argb text = used && colours.textColor ? colours.textColor : 0xFF000000;
        const Rect r = GetClientRect();
        canvas.FillRect(r, back);
        canvas.DrawRect(r, 0xFF606060);
        gfx::TextFormat f;
        f.valign = gfx::VAlign::Center;
        // The combo box's font (WM_SETFONT), else the dialog font.
        const gfx::Font font = m_combo.m_font ? *m_combo.m_font : gfx::Font::FromPoints("MS Shell Dlg", 8);
        for (std::size_t i = 0; i < m_combo.m_items.size(); ++i) {
            // Rows are laid out from y = 0 in steps of kRowHeight, the same division the mouse
            // handler uses to find an index; the two must change together.
            const Rect row = Rect::FromXYWH(0, static_cast<int>(i) * ComboBoxWindow::kRowHeight, r.Width(),
                                            ComboBoxWindow::kRowHeight);
            if (static_cast<int>(i) == m_combo.m_selected) canvas.FillRect(row, 0xFF3060A0);
            canvas.DrawText(m_combo.m_items[i], font, static_cast<int>(i) == m_combo.m_selected ? 0xFFFFFFFF : text,
                            {row.left + 3, row.top, row.right - 3, row.bottom}, f);
        }
    }

    // The combo box owns this window through m_list and destroys it first, so the reference stays
    // valid for the window's whole life.
    ComboBoxWindow& m_combo;
};

ComboBoxWindow::ComboBoxWindow() = default;
// The list goes first, while the items and font pointer it reads through its back reference still
// exist. Resetting it directly also means no CBN_CLOSEUP is sent from the destructor.
ComboBoxWindow::~ComboBoxWindow() { m_list.reset(); }

// Whether the list is open is not stored separately: a non-null m_list is the open state, here and
// in the CB_ messages.
HWND ComboBoxWindow::DroppedList() const { return m_list ? m_list->Handle() : kNoWindow; }

// Does nothing when the list is already open or there is nothing to show, and then no CBN_DROPDOWN
// is sent either.
void ComboBoxWindow::Drop() {
    if (m_list || m_items.empty()) return;
    WindowSystem* ws = System();
    const Rect box = GetWindowRect();
    // The list is at least as wide as the box: a box of 120 with a dropped width of 200 opens a
    // list of 200, and with a dropped width of 80 one of 120.
    const int width = std::max(box.Width(), m_droppedWidth);
    m_list = std::make_unique<ComboListWindow>(*this);
    // The height is taken from the item count at this moment, one row per item and 2 pixels more
    // for the frame. If creation fails the pointer is cleared, since a non-null one would count as
    // an open list.
    if (!m_list->Create(*ws, ws->GetTopLevel(Handle()),
                        Rect::FromXYWH(box.left, box.bottom, width, static_cast<int>(m_items.size()) * kRowHeight + 2), "",
                        WS_VISIBLE)) {
        m_list.reset();
        return;
    }
    // Sent last, once the list is there: the handler may close it again or destroy the combo box,
    // and no member is used afterwards.
    ws->SendMessage(ws->GetParent(Handle()), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(GetDlgCtrlID()), CBN_DROPDOWN),
                    static_cast<LPARAM>(Handle()));
}

// May be called at any time; a closed list returns at once, so one opening gives at most one
// CBN_CLOSEUP. The pointer is cleared before the message goes out, so a nested call from the
// handler finds the list already closed.
void ComboBoxWindow::CloseUp() {
    if (!m_list) return;
    m_list.reset();
    WindowSystem* ws = System();
    // During teardown the combo box may have no system or handle left, and then there is nobody to
    // notify.
    if (ws && Handle() != kNoWindow)
        ws->SendMessage(ws->GetParent(Handle()), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(GetDlgCtrlID()), CBN_CLOSEUP),
                        static_cast<LPARAM>(Handle()));
}

// The new selection is stored before CloseUp, so the parent already reads it with CB_GETCURSEL
// while handling CBN_CLOSEUP. CBN_SELCHANGE follows as the second message.
void ComboBoxWindow::Choose(int index) {
    const bool changed = index != m_selected;
    m_selected = index;
    const HWND h = Handle();
    WindowSystem* ws = System();
    CloseUp();
    // The CBN_CLOSEUP handler may have destroyed the combo box. The handle, the system and the
    // changed flag were copied to locals so that this can be decided without members.
    if (!ws->IsWindow(h)) return;
    Invalidate();
    // Picking the row that was already selected closes the list but reports no change.
    if (changed)
        ws->SendMessage(ws->GetParent(h), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(ws->GetDlgCtrlID(h)), CBN_SELCHANGE),
                        static_cast<LPARAM>(h));
}

LRESULT ComboBoxWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_SETFONT:
            // The pointer is kept, not a copy of the font. The sender must keep the font alive for
            // as long as this combo box may draw its list with it.
            m_font = reinterpret_cast<const gfx::Font*>(wParam);
            if (lParam) Invalidate();
            return 0;
        case CB_ADDSTRING:
            if (!lParam) return CB_ERR;
            // The text is copied, so the sender's buffer may go away after the call. Items keep
            // the order in which they were added, and the new index is returned.
            m_items.emplace_back(reinterpret_cast<const char*>(lParam));
            return static_cast<LRESULT>(m_items.size() - 1);
        case CB_RESETCONTENT:
            m_items.clear();
            m_selected = -1;
            Invalidate();
            return 0;
        case CB_GETCOUNT:
            return static_cast<LRESULT>(m_items.size());
        case CB_GETCURSEL:
            return m_selected;
        case CB_SETCURSEL:
            // The unsigned compare also catches -1, which becomes a huge number: it clears the
            // selection and returns CB_ERR, like an index past the end. Neither path sends
            // CBN_SELCHANGE, which is left to choices made in the list.
            if (static_cast<std::size_t>(wParam) >= m_items.size()) {
                m_selected = -1;
                Invalidate();
                return CB_ERR;
            }
            m_selected = static_cast<int>(wParam);
            Invalidate();
            return m_selected;
        case CB_GETLBTEXTLEN:
            return wParam < m_items.size() ? static_cast<LRESULT>(m_items[wParam].size()) : CB_ERR;
        case CB_GETLBTEXT:
            // lParam points to a std::string here and not to a character buffer, so the text
            // arrives whole and needs no length from the caller.
            if (wParam >= m_items.size() || !lParam) return CB_ERR;
            *reinterpret_cast<std::string*>(lParam) = m_items[wParam];
            return static_cast<LRESULT>(m_items[wParam].size());
        case CB_SETDROPPEDWIDTH:
            m_droppedWidth = static_cast<int>(wParam);
            return m_droppedWidth;
        case CB_GETDROPPEDWIDTH:
            // Reports the width a drop would use at least, so a stored value smaller than the box
            // does not show.
            return std::max(m_droppedWidth, GetClientRect().Width());
        case CB_SHOWDROPDOWN:
            if (wParam)
                Drop();
            else
                CloseUp();
            return 1;
        case CB_GETDROPPEDSTATE:
            return m_list ? 1 : 0;
        case WM_LBUTTONDOWN:
            // A second press on the box closes the list again, so the press works as a toggle.
            if (m_list) {
                CloseUp();
            } else {
                Drop();
                // The release comes back here wherever it happens.
                System()->SetCapture(Handle());
            }
            return 0;
        case WM_LBUTTONUP:
            // The release that ends the opening press comes here and not to the list, so it cannot
            // pick a row by accident; the list stays open for a separate click.
            if (System()->GetCapture() == Handle()) System()->ReleaseCapture();
            return 0;
        case WM_KILLFOCUS:
        case WM_DESTROY:
            // An open list is a window of its own and has to go when the combo box loses the focus
            // or is destroyed.
            CloseUp();
            return DefWindowProc(msg, wParam, lParam);
        default:
            return DefWindowProc(msg, wParam, lParam);
    }
}

// ---- scroll bar store ----

void ScrollBarWindow::Clamp() {
    // Brings range, page and position into agreement, in this order because each step uses the one
    // before. A range of 0 to 99 with a page of 10 has its last position at 99 - 9 = 90, so 95
    // becomes 90. A page of 0 allows positions up to nMax. The lower bound is applied last and
    // therefore wins.
    if (m_scroll.nMax < m_scroll.nMin) m_scroll.nMax = m_scroll.nMin;
    // Computed in 64 bits, since a range from INT_MIN to INT_MAX has more positions than an int
    // can hold.
    const long long span = static_cast<long long>(m_scroll.nMax) - m_scroll.nMin + 1;
    if (m_scroll.nPage > span) m_scroll.nPage = static_cast<UINT>(span);
    const long long top = m_scroll.nMax - std::max<long long>(static_cast<long long>(m_scroll.nPage) - 1, 0);
    if (m_scroll.nPos > top) m_scroll.nPos = static_cast<int>(top);
    if (m_scroll.nPos < m_scroll.nMin) m_scroll.nPos = m_scroll.nMin;
}

// Holds the numbers of a scroll bar for others to set and ask. The setters end in Clamp, so a
// position read back may differ from the one that was sent.
LRESULT ScrollBarWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case SBM_SETSCROLLINFO: {
            const auto* in = reinterpret_cast<const SCROLLINFO*>(lParam);
            if (!in) return m_scroll.nPos;
            if (in->fMask & SIF_RANGE) {
                m_scroll.nMin = in->nMin;
                m_scroll.nMax = in->nMax;
            }
            if (in->fMask & SIF_PAGE) m_scroll.nPage = in->nPage;
            if (in->fMask & SIF_POS) m_scroll.nPos = in->nPos;
            // Clamped once, after the masked fields are stored. Going from a range of 0 to 99 to
            // one of 0 to 499 with position 300 in the same call works, where clamping field by
            // field could judge the position by the old limits.
            Clamp();
            if (wParam) Invalidate();
            return m_scroll.nPos;
        }
        case SBM_GETSCROLLINFO: {
            auto* out = reinterpret_cast<SCROLLINFO*>(lParam);
            if (!out) return 0;
            // Fields outside fMask are left as the caller had them.
            if (out->fMask & SIF_RANGE) {
                out->nMin = m_scroll.nMin;
                out->nMax = m_scroll.nMax;
            }
            if (out->fMask & SIF_PAGE) out->nPage = m_scroll.nPage;
            if (out->fMask & SIF_POS) out->nPos = m_scroll.nPos;
            if (out->fMask & SIF_TRACKPOS) out->nTrackPos = m_scroll.nTrackPos;
            return 1;
        }
        case SBM_SETPOS: {
            // This message answers with the position before the change, while SBM_SETSCROLLINFO
            // answers with the clamped new one.
            const int old = m_scroll.nPos;
            m_scroll.nPos = static_cast<int>(wParam);
            Clamp();
            if (lParam) Invalidate();
            return old;
        }
        case SBM_GETPOS:
            return m_scroll.nPos;
        case SBM_SETRANGE:
            m_scroll.nMin = static_cast<int>(wParam);
            m_scroll.nMax = static_cast<int>(lParam);
            Clamp();
            return m_scroll.nPos;
        case SBM_GETRANGE:
            // Either pointer may be null when the caller wants just one end of the range.
            if (wParam) *reinterpret_cast<int*>(wParam) = m_scroll.nMin;
            if (lParam) *reinterpret_cast<int*>(lParam) = m_scroll.nMax;
            return 0;
        default:
            return DefWindowProc(msg, wParam, lParam);
    }
}

}  // namespace qv::win

// ---- header ----

namespace qv::win {

// A column begins where the widths before it end: with widths 50, 80 and 30, column 2 spans x =
// 130 to 160. The result is in the header's own coordinates, without the list's horizontal
// scrolling. An index outside the columns gives an empty rectangle.
Rect HeaderWindow::ItemRect(int index) const {
    if (index < 0 || index >= ItemCount()) return {};
    int left = 0;
    for (int i = 0; i < index; ++i) left += m_items[static_cast<std::size_t>(i)].width;
    return Rect::FromXYWH(left, 0, m_items[static_cast<std::size_t>(index)].width, GetClientRect().Height());
}

int HeaderWindow::TotalWidth() const {
    int w = 0;
    for (const Item& i : m_items) w += i.width;
    return w;
}

LRESULT HeaderWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // Decoded before the message is known; for the HDM_ messages lParam is a pointer and these
    // numbers mean nothing, so p may be used in the mouse cases alone.
    const Point p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (msg) {
        case HDM_GETITEMCOUNT:
            return ItemCount();
        case HDM_GETITEMRECT: {
            const int i = static_cast<int>(wParam);
            if (!lParam || i < 0 || i >= ItemCount()) return 0;
            *reinterpret_cast<Rect*>(lParam) = ItemRect(i);
            return 1;
        }
        case HDM_INSERTITEMW: {
            const auto* in = reinterpret_cast<const HDITEM*>(lParam);
            if (!in) return -1;
            // Fields that the mask does not name keep the defaults of Item. The text is copied
            // into the item.
            Item item;
            if ((in->mask & HDI_TEXT) && in->pszText) item.text = in->pszText;
            if (in->mask & HDI_WIDTH) item.width = std::max(0, in->cxy);
            if (in->mask & HDI_FORMAT) item.fmt = in->fmt;
            // An index past the end appends: 10 with three columns inserts at 3. So does -1, which
            // is huge once unsigned. The index really used is returned.
            const std::size_t at = std::min(static_cast<std::size_t>(wParam), m_items.size());
            m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(at), item);
            Invalidate();
            return static_cast<LRESULT>(at);
        }
        case HDM_GETITEMW: {
            auto* out = reinterpret_cast<HDITEM*>(lParam);
            const int i = static_cast<int>(wParam);
            if (!out || i < 0 || i >= ItemCount()) return 0;
            const Item& item = m_items[static_cast<std::size_t>(i)];
            if (out->mask & HDI_WIDTH) out->cxy = item.width;
            if (out->mask & HDI_FORMAT) out->fmt = item.fmt;
            // Columns are not rearranged here, so the display order equals the index.
            if (out->mask & HDI_ORDER) out->iOrder = i;
            if ((out->mask & HDI_TEXT) && out->pszText && out->cchTextMax > 0) {
                // One place is kept for the terminator: with cchTextMax of 8 at most 7 bytes of
                // text are copied and a NUL follows. Longer text is cut without an error.
                const std::size_t n = std::min(item.text.size(), static_cast<std::size_t>(out->cchTextMax - 1));
                item.text.copy(out->pszText, n);
                out->pszText[n] = '\0';
            }
            return 1;
        }
        // Changes made by message do not send HDN_ITEMCHANGEDW; that is reserved for the user's
        // drag, so a parent can set widths while handling it.
        case HDM_SETITEMW: {
            const auto* in = reinterpret_cast<const HDITEM*>(lParam);
            const int i = static_cast<int>(wParam);
            if (!in || i < 0 || i >= ItemCount()) return 0;
            if (in->mask & HDI_WIDTH) m_items[static_cast<std::size_t>(i)].width = std::max(0, in->cxy);
            if ((in->mask & HDI_TEXT) && in->pszText) m_items[static_cast<std::size_t>(i)].text = in->pszText;
            Invalidate();
            return 1;
        }
        case WM_LBUTTONDOWN:
            for (int i = 0; i < ItemCount(); ++i) {
                // A column of width 0 has the same right edge as its left neighbour: widths 50 and
                // 0 both end at 50. Taking the last match picks the hidden one, which can then be
                // dragged open again.
                if (std::abs(p.x - ItemRect(i).right) <= kGrip) m_sizing = i;  // the last one wins: zero widths
            }
            // The capture keeps the moves coming when the pointer leaves the narrow header during
            // a drag.
            if (m_sizing >= 0) System()->SetCapture(Handle());
            return 0;
        case WM_MOUSEMOVE:
            if (m_sizing >= 0) {
                Item& item = m_items[static_cast<std::size_t>(m_sizing)];
                // The left edge depends on the columns before this one alone, so it stays put
                // during the drag and the pointer gives the width directly. With a left edge at
                // 130, x = 175 makes it 45 wide and x = 100 makes it 0.
                const int width = std::max(0, p.x - ItemRect(m_sizing).left);
                if (width != item.width) {
                    item.width = width;
                    Invalidate();
                    // Sent after the width is stored and just when it changed. The parent can read
                    // the new layout at once; a list view uses this to place the header again and
                    // limit its scrolling. The item reference is not used after the send.
                    NMHEADER n;
                    n.hdr = {Handle(), static_cast<std::uintptr_t>(GetDlgCtrlID()), HDN_ITEMCHANGEDW};
                    n.iItem = m_sizing;
                    System()->SendMessage(GetParent(), WM_NOTIFY, n.hdr.idFrom, reinterpret_cast<LPARAM>(&n));
                }
            }
            return 0;
        case WM_LBUTTONUP:
        case WM_CAPTURECHANGED:
            if (m_sizing >= 0) {
                // Reset before the capture is released, so a WM_CAPTURECHANGED from the release
                // finds no drag. When that message itself ends the drag, the capture is already
                // gone and is not released again.
                m_sizing = -1;
                if (msg == WM_LBUTTONUP && System()->GetCapture() == Handle()) System()->ReleaseCapture();
            }
            return 0;
        default:
            return DefControlProc(msg, wParam, lParam);
    }
}

void HeaderWindow::Paint(gfx::Canvas& canvas) {
    canvas.FillRect(GetClientRect(), 0xFFF0F0F0);
    gfx::TextFormat f;
    f.align = gfx::HAlign::Center;
    f.valign = gfx::VAlign::Center;
    f.trim = gfx::Trim::EllipsisChar;
    const gfx::Font font = gfx::Font::FromPoints("MS Shell Dlg", 8);
    for (int i = 0; i < ItemCount(); ++i) {
        const Rect r = ItemRect(i);
        canvas.DrawText(m_items[static_cast<std::size_t>(i)].text, font, 0xFF000000, r, f);
        // The divider lies on the last pixel inside its column, not on the first of the next.
        canvas.DrawLine({r.right - 1, r.top + 2}, {r.right - 1, r.bottom - 3}, 0xFFA0A0A0);
    }
}

// ---- list view ----

ListViewWindow::ListViewWindow() : m_ownHeader(std::make_unique<HeaderWindow>()), m_header(m_ownHeader.get()) {}

// Replaces the list's own header with one that the caller owns and must keep alive for as long as
// the list uses it. It has to be called before the window is created, because WM_CREATE makes the
// header window; later calls change nothing.
void ListViewWindow::UseHeader(HeaderWindow& header) {
    if (Handle() != kNoWindow) return;
    m_header = &header;
    m_ownHeader.reset();
}

ListViewWindow::~ListViewWindow() = default;

// False before the window exists, as there is no style to read yet.
bool ListViewWindow::OwnerData() const { return System() && (System()->GetStyle(Handle()) & LVS_OWNERDATA) != 0; }

// With LVS_OWNERDATA the list holds no rows, just the count given by LVM_SETITEMCOUNT. Code that
// works on rows must go through here and not ask m_rows for its size.
int ListViewWindow::ItemCount() const { return OwnerData() ? m_count : static_cast<int>(m_rows.size()); }

// Counts whole rows: 200 pixels below the header with rows of 18 give 11. A window lower than its
// header gives 0.
int ListViewWindow::CountPerPage() const {
    const int rows = GetClientRect().Height() - HeaderWindow::kHeight;
    return m_rowHeight > 0 ? std::max(0, rows / m_rowHeight) : 0;
}

// The largest horizontal offset in pixels: columns of 500 in a client width of 300 allow 200.
// Columns that fit allow none.
int ListViewWindow::HorzMaxPos() const { return std::max(0, m_header->TotalWidth() - GetClientRect().Width()); }

// Computed for rows outside the view as well. With m_top at 5 and a row height of 18, row 7 starts
// 36 pixels below the header, while row 4 lies above the first visible row and relies on clipping
// if drawn.
Rect ListViewWindow::RowRect(int row) const {
    return {-m_hpos, HeaderWindow::kHeight + (row - m_top) * m_rowHeight, m_header->TotalWidth() - m_hpos,
            HeaderWindow::kHeight + (row - m_top + 1) * m_rowHeight};
}

// The inverse of RowRect for points in the client area. The header, the space under the last row
// and points outside give -1; the space to the right of the last column still belongs to its row.
int ListViewWindow::RowAt(Point p) const {
    if (p.y < HeaderWindow::kHeight || m_rowHeight <= 0 || !GetClientRect().Contains(p)) return -1;
    const int row = m_top + (p.y - HeaderWindow::kHeight) / m_rowHeight;
    return row < ItemCount() ? row : -1;
}

// Looks in one of three places: the stored cells, the m_cellText callback if one is set, or the
// parent through LVN_GETDISPINFOW. The text is cleared first, so a bad index or a missing cell
// yields an empty string.
void ListViewWindow::GetCellText(int row, int column, std::string& text) {
    text.clear();
    if (row < 0 || column < 0 || row >= ItemCount()) return;
    if (!OwnerData()) {
        const auto& cells = m_rows[static_cast<std::size_t>(row)];
        // A row holds just as many cells as were set, which may be fewer than there are columns.
        if (static_cast<std::size_t>(column) < cells.size()) text = cells[static_cast<std::size_t>(column)];
        return;
    }
    if (m_cellText) {
        m_cellText(row, column, text);
        return;
    }
    // Filled with NULs for each request, so text from the previous cell cannot show when the
    // parent does not answer.
    m_dispBuffer.assign(1024, '\0');
    NMLVDISPINFO d;
    d.hdr = {Handle(), static_cast<std::uintptr_t>(GetDlgCtrlID()), LVN_GETDISPINFOW};
    d.item.mask = LVIF_TEXT;
    d.item.iItem = row;
    d.item.iSubItem = column;
    d.item.pszText = m_dispBuffer.data();
    d.item.cchTextMax = static_cast<int>(m_dispBuffer.size());
    System()->SendMessage(GetParent(), WM_NOTIFY, d.hdr.idFrom, reinterpret_cast<LPARAM>(&d));
    // Ends the text even if the parent used the whole buffer, so at most 1023 bytes are taken. The
    // answer is read from m_dispBuffer itself, which means the parent has to write into the buffer
    // it was given.
    m_dispBuffer.back() = '\0';
    text.assign(m_dispBuffer.data());
}

void ListViewWindow::ScrollRows(int rows) {
    // The last page stays full: 100 items with 11 to a page stop at top row 89. ScrollRows(0) is
    // useful by itself, as it brings m_top back into the limits after the count has shrunk.
    const int maxTop = std::max(0, ItemCount() - CountPerPage());
    // The sum is formed in 64 bits because the distance may be as large as the item count, and
    // adding that to m_top could overflow an int.
    const int top = std::clamp(static_cast<int>(std::clamp<long long>(static_cast<long long>(m_top) + rows, INT_MIN, INT_MAX)), 0, maxTop);
    if (top == m_top) return;
    m_top = top;
    Invalidate();
}

void ListViewWindow::ScrollHorz(int dx) {
    const int pos = std::clamp(static_cast<int>(std::clamp<long long>(static_cast<long long>(m_hpos) + dx, INT_MIN, INT_MAX)), 0, HorzMaxPos());
    if (pos == m_hpos) return;
    m_hpos = pos;
    // The header is moved together with the offset, so that titles and cells stay lined up.
    PlaceHeader();
    Invalidate();
}

void ListViewWindow::PlaceHeader() {
    if (!*m_header) return;
    // The header moves left with the rows, so its item rectangles stay where the columns begin.
    const int width = std::max(GetClientRect().Width() + m_hpos, m_header->TotalWidth());
    // The header reaches at least to the right edge of the client area. Columns of 500 in a view
    // of 300, scrolled by 200, give a header 500 wide at x = -200, which ends at 300; columns of
    // 200 unscrolled give one 300 wide.
    m_header->MoveWindow(-m_hpos, 0, width, HeaderWindow::kHeight);
}

// The parent's handler runs before this returns and may destroy the list, so callers that go on
// working have to ask IsWindow first.
void ListViewWindow::Notify(UINT code, int row, UINT newState, UINT oldState) {
    NMLISTVIEW n;
    n.hdr = {Handle(), static_cast<std::uintptr_t>(GetDlgCtrlID()), code};
    n.iItem = row;
    n.uNewState = newState;
    n.uOldState = oldState;
    System()->SendMessage(GetParent(), WM_NOTIFY, n.hdr.idFrom, reinterpret_cast<LPARAM>(&n));
}

// At most one row is selected, and -1 means none. m_selected changes before the messages, so a
// handler that asks sees the new row. Going from row 2 to row 5 sends first that 2 lost
// LVIS_SELECTED, then that 5 gained it; the second is skipped if the first handler destroyed the
// list.
void ListViewWindow::Select(int row) {
    if (row == m_selected) return;
    const int old = m_selected;
    m_selected = row;
    Invalidate();
    const HWND h = Handle();
    if (old >= 0) Notify(LVN_ITEMCHANGED, old, 0, LVIS_SELECTED);
    if (row >= 0 && System()->IsWindow(h)) Notify(LVN_ITEMCHANGED, row, LVIS_SELECTED, 0);
}

void ListViewWindow::Paint(gfx::Canvas& canvas) {
    WindowSystem* ws = System();
    const HWND h = Handle();
    const Rect c = GetClientRect();
    const Rect rows{c.left, HeaderWindow::kHeight, c.right, c.bottom};
    canvas.FillRect(rows, m_back);
    const bool ownerDraw = (ws->GetStyle(h) & LVS_OWNERDRAWFIXED) != 0;
    // The rows that show, the partial one at the bottom included.
    const int shown = m_rowHeight > 0 ? (rows.Height() + m_rowHeight - 1) / m_rowHeight : 0;
    // The item count ends the loop early: 200 pixels with rows of 18 show 12 rows in part or
    // whole, but with 100 items and m_top at 95 drawing stops after row 99.
    const int last = static_cast<int>(std::min<long long>(ItemCount(), static_cast<long long>(m_top) + shown));
    const gfx::Font font = gfx::Font::FromPoints("MS Shell Dlg", 8);
    std::string text;
    for (int row = m_top; row < last; ++row) {
        const Rect r = RowRect(row);
        // Saved and restored around every row, so that state a parent changes while drawing its
        // item does not reach the next one. The clip keeps the drawing off the header.
        canvas.Save();
        canvas.ClipTo(rows);
        if (ownerDraw) {
            DRAWITEMSTRUCT d;
            d.CtlType = ODT_LISTVIEW;
            d.CtlID = static_cast<UINT>(GetDlgCtrlID());
            d.itemID = static_cast<UINT>(row);
            d.itemAction = ODA_DRAWENTIRE;
            d.itemState = row == m_selected ? ODS_SELECTED : 0;
            d.hwndItem = h;
            d.hDC = &canvas;
            d.rcItem = r;
            ws->SendMessage(ws->GetParent(h), WM_DRAWITEM, d.CtlID, reinterpret_cast<LPARAM>(&d));
        } else {
            if (row == m_selected) canvas.FillRect(r, 0xFF3060A0);
            gfx::TextFormat f;
            f.valign = gfx::VAlign::Center;
            f.trim = gfx::Trim::EllipsisChar;
            for (int col = 0; col < m_header->ItemCount(); ++col) {
                // The header's rectangles do not include the scrolling, so it is subtracted here
                // to match RowRect.
                const Rect cell = m_header->ItemRect(col).Offset(-m_hpos, 0);
                GetCellText(row, col, text);
                canvas.DrawText(text, font, row == m_selected ? 0xFFFFFFFF : 0xFF000000,
                                {cell.left + 3, r.top, cell.right - 3, r.bottom}, f);
            }
        }
        canvas.Restore();
        // The parent runs during WM_DRAWITEM and LVN_GETDISPINFOW and may have destroyed the list.
        // The canvas is restored before leaving, because it belongs to the caller.
        if (!ws->IsWindow(h)) return;
    }
}

LRESULT ListViewWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    WindowSystem* ws = System();
    const HWND h = Handle();
    const Point p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (msg) {
        case WM_CREATE: {
            // The header is a child of this list, so its notifications come back to this
            // WindowProc. The -1 reports that creating the list has failed.
            if (!m_header->Create(*ws, h, Rect::FromXYWH(0, 0, GetClientRect().Width(), HeaderWindow::kHeight), "",
                                  WS_CHILD | WS_VISIBLE))
                return -1;
            if (ws->GetStyle(h) & LVS_OWNERDRAWFIXED) {
                MEASUREITEMSTRUCT m;
                m.CtlType = ODT_LISTVIEW;
                m.CtlID = static_cast<UINT>(GetDlgCtrlID());
                // The parent is asked once, during creation, and its answer holds for every row.
                // An answer of 0 keeps the preset height, as the row height is used as a divisor.
                ws->SendMessage(GetParent(), WM_MEASUREITEM, m.CtlID, reinterpret_cast<LPARAM>(&m));
                if (m.itemHeight > 0) m_rowHeight = static_cast<int>(m.itemHeight);
            }
            return 0;
        }
        case WM_SIZE:
            // Placed first because ScrollHorz returns early when the offset stays the same, yet
            // the header must still follow the new width. ScrollHorz(0) then limits the offset:
            // with columns of 500, growing from 300 to 400 pulls an offset of 200 back to 100.
            PlaceHeader();
            ScrollHorz(0);
            return 0;
        case LVM_SETBKCOLOR:
            m_back = gfx::ArgbFromColorref(static_cast<std::uint32_t>(lParam));
            Invalidate();
            return 1;
        case LVM_GETITEMCOUNT:
            return ItemCount();
        case LVM_SETITEMCOUNT:
            if (OwnerData()) {
                m_count = static_cast<int>(std::clamp<long long>(static_cast<long long>(wParam), 0, INT_MAX));
                // A selection past the new end is dropped without LVN_ITEMCHANGED; ScrollRows(0)
                // then does the same for the top row.
                if (m_selected >= m_count) m_selected = -1;
                ScrollRows(0);
                Invalidate();
            }
            return 1;
        // Removes the rows but leaves the columns and the horizontal offset. No notification is
        // sent for the lost selection.
        case LVM_DELETEALLITEMS:
            m_rows.clear();
            m_count = 0;
            m_top = 0;
            m_selected = -1;
            Invalidate();
            return 1;
        case LVM_INSERTITEMW: {
            const auto* in = reinterpret_cast<const LVITEM*>(lParam);
            if (!in || OwnerData()) return -1;
            // A negative index inserts at the front and one past the end appends.
            const std::size_t at = std::min(static_cast<std::size_t>(std::max(0, in->iItem)), m_rows.size());
            std::vector<std::string> cells(1);
            if ((in->mask & LVIF_TEXT) && in->pszText) cells[0] = in->pszText;
            m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(cells));
            // Keeps the selection on the same content: with row 3 selected, an insert at 2 moves
            // it to 4. With no selection, -1 stays below every index.
            if (m_selected >= static_cast<int>(at)) ++m_selected;
            Invalidate();
            return static_cast<LRESULT>(at);
        }
        case LVM_SETITEMTEXTW: {
            const auto* in = reinterpret_cast<const LVITEM*>(lParam);
            if (!in || OwnerData() || wParam >= m_rows.size() || in->iSubItem < 0) return 0;
            auto& cells = m_rows[wParam];
            // The row grows as needed: setting sub-item 3 in a row of one cell makes four, with
            // the ones between left empty.
            if (cells.size() <= static_cast<std::size_t>(in->iSubItem)) cells.resize(static_cast<std::size_t>(in->iSubItem) + 1);
            cells[static_cast<std::size_t>(in->iSubItem)] = in->pszText ? in->pszText : "";
            Invalidate();
            return 1;
        }
        case LVM_GETITEMTEXTW: {
            auto* in = reinterpret_cast<LVITEMTEXT*>(lParam);
            if (!in || !in->text) return 0;
            GetCellText(static_cast<int>(wParam), in->iSubItem, *in->text);
            return static_cast<LRESULT>(in->text->size());
        }
        case LVM_GETNEXTITEM:
            // With a single selection there is at most one row to find. Starting from -1 gives the
            // selected row, and starting from that row gives -1, which ends a caller's loop. The
            // cast through a signed type keeps -1 from becoming a huge index.
            if ((lParam & LVNI_SELECTED) && m_selected > static_cast<int>(static_cast<LPARAM>(wParam))) return m_selected;
            return -1;
        case LVM_SETITEMSTATE: {
            const auto* in = reinterpret_cast<const LVITEM*>(lParam);
            if (!in || !(in->stateMask & LVIS_SELECTED)) return 0;
            const int row = static_cast<int>(static_cast<LPARAM>(wParam));
            // Selecting needs an existing row. Clearing works for the selected row or for -1,
            // meaning all rows; clearing another row changes nothing.
            if (in->state & LVIS_SELECTED) {
                if (row >= 0 && row < ItemCount()) Select(row);
            } else if (row == m_selected || row == -1) {
                Select(-1);
            }
            return 1;
        }
        case LVM_SCROLL:
            ScrollHorz(static_cast<int>(static_cast<LPARAM>(wParam)));
            // Both distances come in pixels, but the list scrolls vertically by whole rows and the
            // rest is dropped: with rows of 18, a distance of 40 moves 2 rows and 17 none.
            if (m_rowHeight > 0) ScrollRows(static_cast<int>(lParam / m_rowHeight));
            return 1;
        case LVM_REDRAWITEMS:
            Invalidate();
            return 1;
        case LVM_GETHEADER:
            return static_cast<LRESULT>(m_header->Handle());
        case LVM_GETTOPINDEX:
            return m_top;
        case LVM_GETCOUNTPERPAGE:
            return CountPerPage();
        case LVM_SETEXTENDEDLISTVIEWSTYLE: {
            const std::uint32_t old = m_exStyle;
            // A mask of 0 replaces the whole style. Otherwise just the masked bits change: mask 4
            // with value 0 clears that one bit.
            const auto mask = wParam ? static_cast<std::uint32_t>(wParam) : 0xFFFFFFFFu;
            m_exStyle = (m_exStyle & ~mask) | (static_cast<std::uint32_t>(lParam) & mask);
            return old;
        }
        case LVM_INSERTCOLUMNW: {
            const auto* in = reinterpret_cast<const LVCOLUMN*>(lParam);
            if (!in) return -1;
            HDITEM item;
            item.mask = HDI_FORMAT | ((in->mask & LVCF_WIDTH) ? HDI_WIDTH : 0) | ((in->mask & LVCF_TEXT) ? HDI_TEXT : 0);
            item.cxy = in->cx;
            item.fmt = in->fmt;
            // The cast is needed because HDITEM also serves for reading text back. On insert the
            // header just copies from the pointer.
            item.pszText = const_cast<char*>(in->pszText);
            const LRESULT r = m_header->SendMessage(HDM_INSERTITEMW, wParam, reinterpret_cast<LPARAM>(&item));
            PlaceHeader();
            Invalidate();
            return r;
        }
        case LVM_GETHSCROLLINFO: {
            auto* out = reinterpret_cast<SCROLLINFO*>(lParam);
            if (!out) return 0;
            const int width = GetClientRect().Width();
            out->nMin = 0;
            // nMax is inclusive, as in ScrollBarWindow: columns of 500 in a width of 300 give nMax
            // 499 and page 300, so the last position is 499 - 299 = 200, the same as HorzMaxPos.
            // The fields are filled whatever fMask says.
            out->nMax = HorzMaxPos() > 0 ? m_header->TotalWidth() - 1 : 0;
            out->nPage = static_cast<UINT>(std::max(0, width));
            out->nPos = m_hpos;
            out->nTrackPos = m_hpos;
            return 1;
        }
        case WM_VSCROLL:
            switch (LOWORD(wParam)) {
                case SB_LINEUP: ScrollRows(-1); break;
                case SB_LINEDOWN: ScrollRows(1); break;
                case SB_PAGEUP: ScrollRows(-CountPerPage()); break;
                case SB_PAGEDOWN: ScrollRows(CountPerPage()); break;
                case SB_TOP: ScrollRows(-m_top); break;
                // The item count is at least as far as the list can scroll, and ScrollRows limits
                // it to the last page.
                case SB_BOTTOM: ScrollRows(ItemCount()); break;
                default: break;  // the thumb codes: this list has no bar of its own to read them from
            }
            return 0;
        case WM_HSCROLL:
            if (LOWORD(wParam) == SB_LINELEFT) ScrollHorz(-kHorzLine);
            else if (LOWORD(wParam) == SB_LINERIGHT) ScrollHorz(kHorzLine);
            return 0;
        case WM_MOUSEWHEEL:
            // A positive delta, the wheel turned away from the user, scrolls up: 120 gives -3
            // rows. Multiplying before dividing lets a smaller step of 40 still move one row.
            ScrollRows(-GET_WHEEL_DELTA_WPARAM(wParam) * 3 / WHEEL_DELTA);
            return 0;
        case WM_LBUTTONDOWN:
            if (ws->GetFocus() != h) ws->SetFocus(h);
            if (!ws->IsWindow(h)) return 0;
            // A press on empty space gives -1 and clears the selection.
            Select(RowAt(p));
            // The row is worked out again because the selection handler may have scrolled or
            // changed the list. NM_CLICK is sent with row -1 as well, so the parent has to check
            // it.
            if (ws->IsWindow(h)) Notify(NM_CLICK, RowAt(p));
            return 0;
        case WM_LBUTTONDBLCLK:
            Notify(NM_DBLCLK, RowAt(p));
            return 0;
        case WM_KEYDOWN:
            if (ItemCount() > 0 && (wParam == VK_UP || wParam == VK_DOWN)) {
                // With nothing selected, both keys go to row 0: down gives -1 + 1 = 0, and up
                // gives -2, which is clamped to 0. At either end the row stays the same and Select
                // sends nothing.
                const int row = std::clamp(m_selected + (wParam == VK_UP ? -1 : 1), 0, ItemCount() - 1);
                Select(row);
                // Scrolls just far enough to show the row: with 11 rows to a page and m_top at 0,
                // moving to row 11 scrolls by 11 - 0 - 11 + 1 = 1.
                if (row < m_top) ScrollRows(row - m_top);
                else if (row >= m_top + CountPerPage()) ScrollRows(row - m_top - CountPerPage() + 1);
            }
            return 0;
        case WM_NOTIFY:
            // The user dragged a column edge. Narrower columns can leave the horizontal offset too
            // large, so the header is placed and the offset limited as on WM_SIZE. Notifications
            // from other windows are ignored.
            if (lParam && reinterpret_cast<const NMHDR*>(lParam)->hwndFrom == m_header->Handle()) {
                PlaceHeader();
                ScrollHorz(0);
                Invalidate();
            }
            return 0;
        default:
            return DefControlProc(msg, wParam, lParam);
    }
}

namespace {
// One setting for the whole process, atomic so that threads can read and set it without a lock. It
// is 3 until SetWheelScrollLines is called.
std::atomic<UINT> g_wheelLines{3};
}  // namespace

UINT GetWheelScrollLines() { return g_wheelLines.load(); }
void SetWheelScrollLines(UINT lines) { g_wheelLines.store(lines); }

}  // namespace qv::win
