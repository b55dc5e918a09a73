#include "platform/window/controls.h"

#include <algorithm>

#include "platform/window/gfx.h"

namespace qv::win {

bool ButtonWindow::CreateButton(WindowSystem& system, HWND parent, const Rect& rect, int id, const std::string& text,
                                std::uint32_t style) {
    return Create(system, parent, rect, text, style, id);
}

void ButtonWindow::SetPushed(bool pushed) {
    if (m_pushed == pushed) return;
    m_pushed = pushed;
    Invalidate(false);
}

void ButtonWindow::Click() {
    WindowSystem* ws = System();
    const HWND h = Handle();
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
        const Rect b = Rect::FromXYWH(r.left, r.top + (r.Height() - box) / 2, box, box);
        canvas.FillRect(b, m_pushed ? 0xFFD0D0D0 : 0xFFFFFFFF);
        canvas.DrawRect(b, 0xFF606060);
        if (m_checked) {
            canvas.DrawLine({b.left + 3, b.top + 6}, {b.left + 5, b.top + 9}, text, 2);
            canvas.DrawLine({b.left + 5, b.top + 9}, {b.left + 9, b.top + 3}, text, 2);
        }
        canvas.DrawText(GetWindowText(), font, text, {b.right + 4, r.top, r.right, r.bottom}, f);
        return;
    }
    canvas.FillRect(r, m_pushed ? 0xFFC8C8C8 : 0xFFE4E4E4);
    canvas.DrawRect(r, (ws->GetStyle(h) & BS_TYPEMASK) == BS_DEFPUSHBUTTON ? 0xFF3060A0 : 0xFF808080);
    f.align = gfx::HAlign::Center;
    canvas.DrawText(GetWindowText(), font, text, r.Offset(m_pushed ? 1 : 0, m_pushed ? 1 : 0), f);
}

LRESULT ButtonWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    WindowSystem* ws = System();
    const HWND h = Handle();
    switch (msg) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            ws->SetCapture(h);
            if (ws->GetFocus() != h) ws->SetFocus(h);
            if (!ws->IsWindow(h)) return 0;
            m_tracking = true;
            SetPushed(true);
            return 0;
        case WM_MOUSEMOVE:
            if (m_tracking && ws->GetCapture() == h)
                SetPushed(GetClientRect().Contains({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}));
            return 0;
        case WM_LBUTTONUP: {
            if (!m_tracking) return 0;
            const bool inside = GetClientRect().Contains({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            const bool wasPushed = m_pushed;
            m_tracking = false;
            SetPushed(false);
            if (ws->GetCapture() == h) ws->ReleaseCapture();
            if (inside && wasPushed && ws->IsWindow(h)) Click();
            return 0;
        }
        case WM_CAPTURECHANGED:
            if (m_tracking && static_cast<HWND>(lParam) != h) {
                m_tracking = false;
                SetPushed(false);
            }
            return 0;
        case WM_KEYDOWN:
            if (wParam == VK_SPACE) {
                m_spaceDown = true;
                SetPushed(true);
            }
            return 0;
        case WM_KEYUP:
            if (wParam == VK_SPACE && m_spaceDown) {
                m_spaceDown = false;
                SetPushed(false);
                Click();
            }
            return 0;
        case WM_KILLFOCUS:
            m_spaceDown = false;
            if (!m_tracking) SetPushed(false);
            return 0;
        case BM_CLICK:
            Click();
            return 0;
        case BM_GETCHECK:
            return m_checked ? BST_CHECKED : BST_UNCHECKED;
        case BM_SETCHECK:
            m_checked = wParam == BST_CHECKED;
            Invalidate(false);
            return 0;
        case BM_GETSTATE:
            return (m_checked ? BST_CHECKED : 0) | (m_pushed ? BST_PUSHED : 0);
        case WM_ENABLE:
        case WM_SETTEXT: {
            LRESULT r = DefWindowProc(msg, wParam, lParam);
            Invalidate(false);
            return r;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT: {
            auto* canvas = reinterpret_cast<gfx::Canvas*>(wParam);
            if (!canvas) return 0;
            if ((ws->GetStyle(h) & BS_TYPEMASK) == BS_OWNERDRAW) {
                DRAWITEMSTRUCT d;
                d.CtlType = ODT_BUTTON;
                d.CtlID = static_cast<UINT>(ws->GetDlgCtrlID(h));
                d.itemAction = ODA_DRAWENTIRE;
                d.itemState = (m_pushed ? ODS_SELECTED : 0) | (ws->IsWindowEnabled(h) ? 0 : ODS_DISABLED) |
                              (ws->GetFocus() == h ? ODS_FOCUS : 0);
                d.hwndItem = h;
                d.hDC = canvas;
                d.rcItem = GetClientRect();
                ws->SendMessage(ws->GetParent(h), WM_DRAWITEM, d.CtlID, reinterpret_cast<LPARAM>(&d));
            } else {
                PaintPlain(*canvas);
            }
            return 0;
        }
        default:
            return DefWindowProc(msg, wParam, lParam);
    }
}

// ---- tool tip ----

bool ToolTipWindow::CreateTip(WindowSystem& system, HWND owner, const std::string& text) {
    return Create(system, system.GetTopLevel(owner), Rect::FromXYWH(0, 0, 1, 1), text, 0);
}

LRESULT ToolTipWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    WindowSystem* ws = System();
    switch (msg) {
        case TTM_SETTIPBKCOLOR:
            m_back = static_cast<std::uint32_t>(wParam);
            return 0;
        case TTM_SETTIPTEXTCOLOR:
            m_text = static_cast<std::uint32_t>(wParam);
            return 0;
        case TTM_SETMAXTIPWIDTH: {
            const int old = m_maxWidth;
            m_maxWidth = static_cast<int>(lParam);
            return old;
        }
        case TTM_POPUP: {
            // Sized to its text (wrapped at the maximum width) and placed under the pointer.
            gfx::TextFormat f;
            f.wrap = m_maxWidth > 0;
            const Size s = gfx::MeasureText(GetWindowText(), gfx::Font::FromPoints("MS Shell Dlg", 8),
                                            m_maxWidth > 0 ? m_maxWidth : -1, f);
            const Point p = ws->GetCursorPos();
            SetWindowPos(HWND_TOP, p.x, p.y + 20, s.cx + 8, s.cy + 6, SWP_SHOWWINDOW | SWP_NOACTIVATE);
            Invalidate();
            return 0;
        }
        case TTM_POP:
            ShowWindow(SW_HIDE);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT: {
            auto* c = reinterpret_cast<gfx::Canvas*>(wParam);
            if (!c) return 0;
            const Rect r = GetClientRect();
            c->FillRect(r, gfx::ArgbFromColorref(m_back));
            c->DrawRect(r, 0xFF404040);
            gfx::TextFormat f;
            f.wrap = m_maxWidth > 0;
            c->DrawText(GetWindowText(), gfx::Font::FromPoints("MS Shell Dlg", 8), gfx::ArgbFromColorref(m_text),
                        {r.left + 4, r.top + 3, r.right - 4, r.bottom - 3}, f);
            return 0;
        }
        default:
            return DefWindowProc(msg, wParam, lParam);
    }
}

// ---- combo box ----

// The dropped list: a small top-level window of rows, one per item.
class ComboListWindow : public Window {
public:
    explicit ComboListWindow(ComboBoxWindow& combo) : m_combo(combo) {}
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        switch (msg) {
            case WM_ERASEBKGND:
                return 1;
            case WM_PAINT: {
                auto* c = reinterpret_cast<gfx::Canvas*>(wParam);
                if (!c) return 0;
                CTLCOLOR colours;
                const LRESULT used = m_combo.SendMessage(WM_CTLCOLORLISTBOX, reinterpret_cast<WPARAM>(&colours),
                                                         static_cast<LPARAM>(Handle()));
                const gfx::Argb back = used && colours.backColor ? colours.backColor : 0xFFFFFFFF;
                const gfx::Argb text = used && colours.textColor ? colours.textColor : 0xFF000000;
                const Rect r = GetClientRect();
                c->FillRect(r, back);
                c->DrawRect(r, 0xFF606060);
                gfx::TextFormat f;
                f.valign = gfx::VAlign::Center;
                const gfx::Font font = gfx::Font::FromPoints("MS Shell Dlg", 8);
                for (std::size_t i = 0; i < m_combo.m_items.size(); ++i) {
                    const Rect row = Rect::FromXYWH(0, static_cast<int>(i) * ComboBoxWindow::kRowHeight, r.Width(),
                                                    ComboBoxWindow::kRowHeight);
                    if (static_cast<int>(i) == m_combo.m_selected) c->FillRect(row, 0xFF3060A0);
                    c->DrawText(m_combo.m_items[i], font, static_cast<int>(i) == m_combo.m_selected ? 0xFFFFFFFF : text,
                                {row.left + 3, row.top, row.right - 3, row.bottom}, f);
                }
                return 0;
            }
            case WM_LBUTTONUP: {
                const int y = GET_Y_LPARAM(lParam);
                const int index = y / ComboBoxWindow::kRowHeight;
                if (GetClientRect().Contains({GET_X_LPARAM(lParam), y}) && index < static_cast<int>(m_combo.m_items.size()))
                    m_combo.Choose(index);
                else
                    m_combo.CloseUp();
                return 0;
            }
            default:
                return DefWindowProc(msg, wParam, lParam);
        }
    }

private:
    ComboBoxWindow& m_combo;
};

ComboBoxWindow::ComboBoxWindow() = default;
ComboBoxWindow::~ComboBoxWindow() { m_list.reset(); }

HWND ComboBoxWindow::DroppedList() const { return m_list ? m_list->Handle() : kNoWindow; }

void ComboBoxWindow::Drop() {
    if (m_list || m_items.empty()) return;
    WindowSystem* ws = System();
    const Rect box = GetWindowRect();
    const int width = std::max(box.Width(), m_droppedWidth);
    m_list = std::make_unique<ComboListWindow>(*this);
    if (!m_list->Create(*ws, ws->GetTopLevel(Handle()),
                        Rect::FromXYWH(box.left, box.bottom, width, static_cast<int>(m_items.size()) * kRowHeight + 2), "",
                        WS_VISIBLE)) {
        m_list.reset();
        return;
    }
    ws->SendMessage(ws->GetParent(Handle()), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(GetDlgCtrlID()), CBN_DROPDOWN),
                    static_cast<LPARAM>(Handle()));
}

void ComboBoxWindow::CloseUp() {
    if (!m_list) return;
    m_list.reset();
    WindowSystem* ws = System();
    if (ws && Handle() != kNoWindow)
        ws->SendMessage(ws->GetParent(Handle()), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(GetDlgCtrlID()), CBN_CLOSEUP),
                        static_cast<LPARAM>(Handle()));
}

void ComboBoxWindow::Choose(int index) {
    const bool changed = index != m_selected;
    m_selected = index;
    const HWND h = Handle();
    WindowSystem* ws = System();
    CloseUp();
    if (!ws->IsWindow(h)) return;
    Invalidate();
    if (changed)
        ws->SendMessage(ws->GetParent(h), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(ws->GetDlgCtrlID(h)), CBN_SELCHANGE),
                        static_cast<LPARAM>(h));
}

LRESULT ComboBoxWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case CB_ADDSTRING:
            if (!lParam) return CB_ERR;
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
            if (wParam >= m_items.size() || !lParam) return CB_ERR;
            *reinterpret_cast<std::string*>(lParam) = m_items[wParam];
            return static_cast<LRESULT>(m_items[wParam].size());
        case CB_SETDROPPEDWIDTH:
            m_droppedWidth = static_cast<int>(wParam);
            return m_droppedWidth;
        case CB_GETDROPPEDWIDTH:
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
            if (m_list) {
                CloseUp();
            } else {
                Drop();
                // The release comes back here wherever it happens.
                System()->SetCapture(Handle());
            }
            return 0;
        case WM_LBUTTONUP:
            if (System()->GetCapture() == Handle()) System()->ReleaseCapture();
            return 0;
        case WM_KILLFOCUS:
        case WM_DESTROY:
            CloseUp();
            return DefWindowProc(msg, wParam, lParam);
        default:
            return DefWindowProc(msg, wParam, lParam);
    }
}

// ---- scroll bar store ----

void ScrollBarWindow::Clamp() {
    if (m_scroll.nMax < m_scroll.nMin) m_scroll.nMax = m_scroll.nMin;
    const long long span = static_cast<long long>(m_scroll.nMax) - m_scroll.nMin + 1;
    if (m_scroll.nPage > span) m_scroll.nPage = static_cast<UINT>(span);
    const long long top = m_scroll.nMax - std::max<long long>(static_cast<long long>(m_scroll.nPage) - 1, 0);
    if (m_scroll.nPos > top) m_scroll.nPos = static_cast<int>(top);
    if (m_scroll.nPos < m_scroll.nMin) m_scroll.nPos = m_scroll.nMin;
}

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
            Clamp();
            if (wParam) Invalidate();
            return m_scroll.nPos;
        }
        case SBM_GETSCROLLINFO: {
            auto* out = reinterpret_cast<SCROLLINFO*>(lParam);
            if (!out) return 0;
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
            if (wParam) *reinterpret_cast<int*>(wParam) = m_scroll.nMin;
            if (lParam) *reinterpret_cast<int*>(lParam) = m_scroll.nMax;
            return 0;
        default:
            return DefWindowProc(msg, wParam, lParam);
    }
}

}  // namespace qv::win
