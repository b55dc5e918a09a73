// The system's own control classes that the launcher's controls build on, as windows of the
// tree: the push button (plain, default, owner-drawn) and the auto check box. A skinned control
// derives from ButtonWindow and hands the messages it does not take to ButtonWindow::WindowProc,
// the way a superclassed control hands them to the system class.
//
// The push button's behaviour: a left press inside captures the mouse and shows it pushed; moving
// out while captured shows it released, back in pushed; the release inside sends WM_COMMAND
// BN_CLICKED (id, handle) to the parent; Space does the same from the keyboard; BM_CLICK clicks.
// Losing the capture ends a press without a click. An owner-drawn button (BS_OWNERDRAW) paints by
// sending WM_DRAWITEM to its parent, which reflects it back as OCM_DRAWITEM.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/window/window.h"

namespace qv::win {

// Button styles (low bits of the window style) and messages.
constexpr std::uint32_t BS_PUSHBUTTON = 0x0;
constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x1;
constexpr std::uint32_t BS_AUTOCHECKBOX = 0x3;
constexpr std::uint32_t BS_OWNERDRAW = 0xB;
constexpr std::uint32_t BS_TYPEMASK = 0xF;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_CLICK = 0x00F5;
constexpr WPARAM BST_UNCHECKED = 0;
constexpr WPARAM BST_CHECKED = 1;
constexpr LRESULT BST_PUSHED = 0x0004;

class ButtonWindow : public Window {
public:
    // style: WS_ bits plus one BS_ type.
    bool CreateButton(WindowSystem& system, HWND parent, const Rect& rect, int id, const std::string& text,
                      std::uint32_t style = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON);
    bool Pushed() const { return m_pushed; }
    bool Checked() const { return m_checked; }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    void SetPushed(bool pushed);
    void Click();
    void PaintPlain(gfx::Canvas& canvas);
    bool m_pushed = false;    // shown pressed
    bool m_tracking = false;  // a mouse press is under way
    bool m_spaceDown = false;
    bool m_checked = false;
};

// A tool tip: a small top-level window owned by a dialog that shows one text in its colours
// near the pointer. TTM_POPUP shows it, TTM_POP hides it.
constexpr UINT TTM_SETTIPBKCOLOR = 0x0413;    // wParam: COLORREF
constexpr UINT TTM_SETTIPTEXTCOLOR = 0x0414;  // wParam: COLORREF
constexpr UINT TTM_SETMAXTIPWIDTH = 0x0418;   // lParam: pixels
constexpr UINT TTM_POP = 0x041C;
constexpr UINT TTM_POPUP = 0x0422;

class ToolTipWindow : public Window {
public:
    // owner: the window whose top-level window owns the tip. False when it cannot be made.
    bool CreateTip(WindowSystem& system, HWND owner, const std::string& text);
    bool Shown() const { return IsWindowVisible(); }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    std::uint32_t m_back = 0, m_text = 0;  // COLORREF
    int m_maxWidth = 0;
};

// The drop-down list combo box: items, a selection, and a list that drops under the box on a
// press and closes on a choice (CBN_SELCHANGE to the parent) or a press elsewhere. The dropped
// list asks the combo box for colours with WM_CTLCOLORLISTBOX (wParam: CTLCOLOR*, lParam: the
// list) before it is drawn, and the combo box may move it then.
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;     // lParam: std::string* to fill (our form)
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_ADDSTRING = 0x0143;     // lParam: const char*
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_SHOWDROPDOWN = 0x014F;
constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
constexpr UINT CB_GETDROPPEDWIDTH = 0x015F;
constexpr UINT CB_SETDROPPEDWIDTH = 0x0160;
constexpr LRESULT CB_ERR = -1;

class ComboListWindow;

class ComboBoxWindow : public Window {
public:
    ComboBoxWindow();
    ~ComboBoxWindow() override;
    // The dropped list window while it is open (kNoWindow otherwise).
    HWND DroppedList() const;
    const std::vector<std::string>& Items() const { return m_items; }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
    // The list's row height in pixels.
    static constexpr int kRowHeight = 18;

private:
    friend class ComboListWindow;
    void Drop();
    void CloseUp();
    void Choose(int index);
    std::vector<std::string> m_items;
    int m_selected = -1;
    int m_droppedWidth = 0;
    std::unique_ptr<ComboListWindow> m_list;
};

// The system scroll bar's store of range and position, under a control that draws itself.
constexpr UINT SBM_SETPOS = 0x00E0;
constexpr UINT SBM_GETPOS = 0x00E1;
constexpr UINT SBM_SETRANGE = 0x00E2;
constexpr UINT SBM_GETRANGE = 0x00E3;  // wParam, lParam: int* min and max
constexpr UINT SBM_SETSCROLLINFO = 0x00E9;  // wParam: redraw; lParam: const SCROLLINFO*
constexpr UINT SBM_GETSCROLLINFO = 0x00EA;  // lParam: SCROLLINFO* (fMask says what to fill)
constexpr UINT SIF_RANGE = 0x1;
constexpr UINT SIF_PAGE = 0x2;
constexpr UINT SIF_POS = 0x4;
constexpr UINT SIF_TRACKPOS = 0x10;
constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
struct SCROLLINFO {
    UINT fMask = 0;
    int nMin = 0;
    int nMax = 0;
    UINT nPage = 0;
    int nPos = 0;
    int nTrackPos = 0;
};

class ScrollBarWindow : public Window {
public:
    const SCROLLINFO& ScrollInfo() const { return m_scroll; }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    void Clamp();
    SCROLLINFO m_scroll;
};

}  // namespace qv::win
