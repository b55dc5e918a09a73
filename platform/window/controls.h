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

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/window.h"

namespace qv::gfx {
class Font;
}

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

// A control that paints all of its client area: WM_ERASEBKGND is answered without erasing
// (the paint covers everything) and WM_PAINT hands its canvas, when it has one, to Paint. Its
// window procedure leaves both, and every message it does not handle, to DefControlProc.
class PaintedControl : public Window {
protected:
    virtual void Paint(gfx::Canvas& canvas) = 0;
    LRESULT DefControlProc(UINT msg, WPARAM wParam, LPARAM lParam);
};

class ButtonWindow : public PaintedControl {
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
    // Owner-drawn through the parent's WM_DRAWITEM, else plainly.
    void Paint(gfx::Canvas& canvas) override;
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

class ToolTipWindow : public PaintedControl {
public:
    // owner: the window whose top-level window owns the tip. False when it cannot be made.
    bool CreateTip(WindowSystem& system, HWND owner, const std::string& text);
    bool Shown() const { return IsWindowVisible(); }
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    void Paint(gfx::Canvas& canvas) override;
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
    const gfx::Font* m_font = nullptr;  // WM_SETFONT: the list's font, borrowed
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

protected:
    // The position of a thumb being dragged, whole (SIF_TRACKPOS), where the scroll message's
    // 16-bit word cannot hold it.
    void SetTrackPos(int pos) { m_scroll.nTrackPos = pos; }

private:
    void Clamp();
    SCROLLINFO m_scroll;
};

// ---- list view and its header ----
//
// The report-mode list view: rows of cells under a column header, an item count, a top row and
// a horizontal scroll offset, one selected row. It draws no scroll bars: the skinned bars
// drive it with WM_VSCROLL, WM_HSCROLL and LVM_SCROLL. Rows are drawn by the owner
// (LVS_OWNERDRAWFIXED: WM_DRAWITEM to the parent per visible row, after WM_MEASUREITEM once at
// creation for the row height) or plainly. An owner-data list (LVS_OWNERDATA) holds only its
// item count and asks for each cell's text when it is needed: through the cell-text callback
// when one is set, else with LVN_GETDISPINFOW to the parent.
constexpr std::uint32_t LVS_REPORT = 0x0001;
constexpr std::uint32_t LVS_OWNERDRAWFIXED = 0x0400;
constexpr std::uint32_t LVS_OWNERDATA = 0x1000;
constexpr std::uint32_t LVS_EX_FULLROWSELECT = 0x00000020;
constexpr std::uint32_t LVS_EX_DOUBLEBUFFER = 0x00010000;
constexpr UINT LVM_FIRST = 0x1000;
constexpr UINT LVM_SETBKCOLOR = LVM_FIRST + 1;       // lParam: COLORREF
constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;     // wParam -1, lParam LVNI_SELECTED: the selected row
constexpr UINT LVM_SCROLL = LVM_FIRST + 20;          // wParam: dx pixels, lParam: dy pixels
constexpr UINT LVM_REDRAWITEMS = LVM_FIRST + 21;     // wParam, lParam: first and last row
constexpr UINT LVM_GETHEADER = LVM_FIRST + 31;
constexpr UINT LVM_GETTOPINDEX = LVM_FIRST + 39;
constexpr UINT LVM_GETCOUNTPERPAGE = LVM_FIRST + 40;
constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;    // wParam: row; lParam: LVITEM* (state, stateMask)
constexpr UINT LVM_SETITEMCOUNT = LVM_FIRST + 47;    // wParam: count; lParam: LVSICF_ flags
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;  // wParam: mask; lParam: styles
constexpr UINT LVM_INSERTITEMW = LVM_FIRST + 77;     // lParam: LVITEM* (iItem, pszText of column 0)
constexpr UINT LVM_INSERTCOLUMNW = LVM_FIRST + 97;   // wParam: index; lParam: LVCOLUMN*
constexpr UINT LVM_GETITEMTEXTW = LVM_FIRST + 115;   // wParam: row; lParam: LVITEMTEXT* (our form: whole text)
constexpr UINT LVM_SETITEMTEXTW = LVM_FIRST + 116;   // wParam: row; lParam: LVITEM* (iSubItem, pszText)
constexpr UINT LVM_GETHSCROLLINFO = LVM_FIRST + 240; // lParam: SCROLLINFO* (our form of the window's SB_HORZ)
constexpr UINT LVNI_SELECTED = 0x0002;
constexpr UINT LVIS_SELECTED = 0x0002;
constexpr UINT LVSICF_NOINVALIDATEALL = 0x1;
constexpr UINT LVSICF_NOSCROLL = 0x2;
constexpr int LVCFMT_LEFT = 0;
constexpr UINT LVCF_FMT = 0x1, LVCF_WIDTH = 0x2, LVCF_TEXT = 0x4;
constexpr UINT LVIF_TEXT = 0x1;
// Notification codes (WM_NOTIFY), as unsigned words.
constexpr UINT NM_CLICK = static_cast<UINT>(-2);
constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
constexpr UINT LVN_GETDISPINFOW = static_cast<UINT>(-177);
constexpr UINT HDN_ITEMCHANGEDW = static_cast<UINT>(-321);
// Scroll bar kinds of a window.
constexpr int SB_HORZ = 0;
constexpr int SB_VERT = 1;
constexpr UINT SB_LINELEFT = 0;
constexpr UINT SB_LINERIGHT = 1;

struct LVCOLUMN {
    UINT mask = 0;
    int fmt = LVCFMT_LEFT;
    int cx = 0;
    const char* pszText = nullptr;
};
struct LVITEM {
    UINT mask = 0;
    int iItem = 0;
    int iSubItem = 0;
    UINT state = 0;
    UINT stateMask = 0;
    char* pszText = nullptr;  // the text to set, or the buffer LVN_GETDISPINFOW fills
    int cchTextMax = 0;       // the buffer's capacity in bytes, terminator included
};
struct LVITEMTEXT {
    int iSubItem = 0;
    std::string* text = nullptr;
};
// LVN_GETDISPINFOW: the owner copies the text of (iItem, iSubItem) into item.pszText.
struct NMLVDISPINFO {
    NMHDR hdr;
    LVITEM item;
};
// LVN_ITEMCHANGED, NM_CLICK, NM_DBLCLK: iItem is the row (-1: none).
struct NMLISTVIEW {
    NMHDR hdr;
    int iItem = -1;
    int iSubItem = 0;
    UINT uNewState = 0;
    UINT uOldState = 0;
};

// The header's items: a text and a width each, side by side from x = 0. Dragging a divider
// (within 3 pixels of an item's right edge) resizes that item and tells the parent with
// HDN_ITEMCHANGEDW.
constexpr UINT HDM_FIRST = 0x1200;
constexpr UINT HDM_GETITEMCOUNT = HDM_FIRST + 0;
constexpr UINT HDM_GETITEMRECT = HDM_FIRST + 7;  // wParam: index; lParam: Rect*
constexpr UINT HDM_GETITEMW = HDM_FIRST + 11;    // wParam: index; lParam: HDITEM*
constexpr UINT HDM_SETITEMW = HDM_FIRST + 12;    // wParam: index; lParam: const HDITEM* (width)
constexpr UINT HDM_INSERTITEMW = HDM_FIRST + 10; // wParam: index; lParam: const HDITEM*
constexpr UINT HDI_WIDTH = 0x1, HDI_TEXT = 0x2, HDI_FORMAT = 0x4, HDI_ORDER = 0x80;
struct HDITEM {
    UINT mask = 0;
    int cxy = 0;
    char* pszText = nullptr;  // the text to insert, or the buffer HDM_GETITEMW fills
    int cchTextMax = 0;
    int fmt = 0;
    int iOrder = 0;
};
struct NMHEADER {
    NMHDR hdr;
    int iItem = 0;
};

class HeaderWindow : public PaintedControl {
public:
    static constexpr int kHeight = 20;  // pixels
    static constexpr int kGrip = 3;
    int ItemCount() const { return static_cast<int>(m_items.size()); }
    Rect ItemRect(int index) const;  // empty for an index out of range
    int TotalWidth() const;
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

private:
    struct Item {
        std::string text;
        int width = 0;
        int fmt = 0;
    };
    void Paint(gfx::Canvas& canvas) override;
    std::vector<Item> m_items;
    int m_sizing = -1;  // the item whose divider is being dragged
};

class ListViewWindow : public PaintedControl {
public:
    // Fills text with the cell's text (text comes in empty; the same buffer serves every cell).
    using CellTextFn = std::function<void(int row, int column, std::string& text)>;
    // Pixels a horizontal line step moves.
    static constexpr int kHorzLine = 8;

    ListViewWindow();
    ~ListViewWindow() override;

    HeaderWindow& Header() { return *m_header; }
    void SetCellTextCallback(CellTextFn fn) { m_cellText = std::move(fn); }
    // The text of a cell into text (cleared first): stored rows, or for an owner-data list the
    // callback or LVN_GETDISPINFOW. An owner-data cell's text is fetched into one reused buffer.
    void GetCellText(int row, int column, std::string& text);
    int ItemCount() const;
    int TopIndex() const { return m_top; }
    int CountPerPage() const;
    int RowHeight() const { return m_rowHeight; }
    int SelectedRow() const { return m_selected; }
    int HorzPos() const { return m_hpos; }
    int HorzMaxPos() const;  // the largest horizontal offset (0 when the columns fit)
    // Rows held for a list that is not owner data (an owner-data list holds none).
    std::size_t StoredRows() const { return m_rows.size(); }
    // The row rectangle in client coordinates (whatever is visible or not).
    Rect RowRect(int row) const;
    // The row at a client point, -1 when none.
    int RowAt(Point p) const;

    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

protected:
    // Before the window is made: the header window is made with this object (a member of the
    // derived list) instead of the plain header the list owns.
    void UseHeader(HeaderWindow& header);

private:
    void ScrollRows(int rows);
    void ScrollHorz(int dx);
    void PlaceHeader();
    void Select(int row);
    void Notify(UINT code, int row, UINT newState = 0, UINT oldState = 0);
    bool OwnerData() const;
    void Paint(gfx::Canvas& canvas) override;

    std::unique_ptr<HeaderWindow> m_ownHeader;
    HeaderWindow* m_header;
    CellTextFn m_cellText;
    std::vector<std::vector<std::string>> m_rows;  // only for a list that is not owner data
    int m_count = 0;  // owner data
    int m_top = 0;
    int m_hpos = 0;
    int m_rowHeight = 16;
    int m_selected = -1;
    std::uint32_t m_back = 0xFFFFFFFF;  // ARGB
    std::uint32_t m_exStyle = 0;
    std::string m_buffer;  // the owner-data cell buffer
    std::vector<char> m_dispBuffer;
};

// The desktop's wheel setting: rows one wheel notch scrolls (SPI_GETWHEELSCROLLLINES), or
// WHEEL_PAGESCROLL for a page per notch. 3 unless set; the process keeps one value.
constexpr UINT WHEEL_PAGESCROLL = 0xFFFFFFFF;
UINT GetWheelScrollLines();
void SetWheelScrollLines(UINT lines);

}  // namespace qv::win
