/*
 * Paints the skinned list and keeps it in step with a separate scroll bar. CreateFromSkin copies
 * the look out of the record, makes the window and inserts the columns; after that WindowProc
 * drives the work. Scroll and wheel messages change the list's own top row number and move the
 * bar, while the platform list scrolls the rows themselves, either on a forwarded message or on
 * LVM_SCROLL. Measure and draw messages fix the row height and paint a row through a bitmap, using
 * the header's column rectangles.
 */
#include "launcher/ui/skin/skin_listview.h"

#include <algorithm>
#include <cstdlib>

namespace qv::skin {

using namespace qv::win;

// The factory hands out a bare pointer. Once CreateFromSkin has succeeded the window owns the
// list; until then the caller has to delete it.
void RegisterSkinListView() {
    RegisterSkinControl("ListView", [] { return static_cast<CSkinBase*>(new CSkinListView()); });
}

// ---- header ----

void CSkinHeaderCtrl::SetLook(Argb back, Argb text, const gfx::Font* font) {
    m_back = back;
    m_text = text;
    m_font = font;
    // CreateFromSkin calls this before the window exists, so a repaint is asked for only when
    // there is a handle.
    if (Handle() != kNoWindow) Invalidate(false);
}

// Composes the whole header in a bitmap and copies it in one step, so the bare background is not
// seen between fill and text.
void CSkinHeaderCtrl::Paint(gfx::Canvas& canvas) {
    const Rect h = GetClientRect();
    gfx::Bitmap off(h.Width(), h.Height());
    {
        gfx::Canvas b(off);
        b.FillRect(h, m_back);
        if (m_font) {
            gfx::TextFormat f;
            f.align = gfx::HAlign::Center;
            f.trim = gfx::Trim::EllipsisChar;
            char name[260];
            for (int i = 0; i < ItemCount(); ++i) {
                HDITEM item;
                item.mask = HDI_TEXT | HDI_FORMAT | HDI_ORDER;
                item.pszText = name;
                item.cchTextMax = static_cast<int>(sizeof name);
                // Emptied before the query, so a column for which nothing is filled in is drawn
                // blank and not with the previous column's name.
                name[0] = '\0';
                SendMessage(HDM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
                Rect r;
                SendMessage(HDM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&r));
                r.top += 2;
                r.bottom -= 2;
                b.DrawText(name, *m_font, m_text, Rect::FromXYWH(r.left, r.top, r.Width(), 16), f);
            }
        }
    }
    canvas.CopyBitmap(off, 0, 0);
}

LRESULT CSkinHeaderCtrl::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (LRESULT answer = 0; PaintMessage(msg, wParam, answer, [this](gfx::Canvas& c) { Paint(c); })) return answer;
    return HeaderWindow::WindowProc(msg, wParam, lParam);
}

// ---- list ----

CSkinListView::CSkinListView() { UseHeader(m_header); }

// The look is stored before the window is made, because the control can be asked to measure or
// draw as soon as it exists. On false the object still belongs to the caller.
bool CSkinListView::CreateFromSkin(SkinControlInfo* record) {
    const auto* r = TakeSkinRecord<SkinListViewInfo>(record, m_info);
    if (r == nullptr) return false;
    m_backColor = r->BackColor;
    m_fontColor = r->FontColor;
    m_lineColor = r->LineColor;
    m_ownerData = r->IsOwnerData != 0;
    m_font = r->Font;
    m_columns = r->Columns;
    m_header.SetLook(r->HeaderBackColor, r->HeaderFontColor, r->HeaderFont);
    // The two styles differ in one bit, 0x1000, which the owner-data flag decides before the
    // window is created.
    const std::uint32_t style = m_ownerData ? 0x50001401u : 0x50000401u;
    if (!CreateControlWindow(*this, m_info, style)) return false;
    SendMessage(LVM_SETBKCOLOR, 0, static_cast<LPARAM>(m_backColor));
    SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_DOUBLEBUFFER | LVS_EX_FULLROWSELECT);
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        LVCOLUMN c;
        // For width -1 the width flag stays out of the mask, so cx is ignored and the control
        // picks the width itself.
        c.mask = LVCF_FMT | LVCF_TEXT | (m_columns[i].Width != -1 ? LVCF_WIDTH : 0);
        c.fmt = LVCFMT_LEFT;
        c.cx = m_columns[i].Width;
        c.pszText = m_columns[i].Name.c_str();
        SendMessage(LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&c));
    }
    return true;
}

// The flags keep the platform list from repainting everything and from changing its scroll
// position, so a refreshed list stays where it was.
void CSkinListView::SetItemCount(int count) {
    SendMessage(LVM_SETITEMCOUNT, static_cast<WPARAM>(std::max(0, count)), LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
}

// Inserts the row with its first cell and then sets the others as sub-items. On a list of 4 rows,
// {"a", "b", "c"} asks for index 4 with "a", then sets sub-items 1 and 2. An empty vector still
// adds a row with a blank first cell; a refused insertion skips the loop.
int CSkinListView::AddRow(const std::vector<std::string>& cells) {
    if (m_ownerData || Handle() == kNoWindow) return -1;
    LVITEM item;
    item.mask = LVIF_TEXT;
    item.iItem = ItemCount();
    item.pszText = const_cast<char*>(cells.empty() ? "" : cells[0].c_str());
    const int row = static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    for (std::size_t i = 1; row >= 0 && i < cells.size(); ++i) {
        LVITEM sub;
        sub.iSubItem = static_cast<int>(i);
        sub.pszText = const_cast<char*>(cells[i].c_str());
        SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&sub));
    }
    return row;
}

void CSkinListView::DeleteAllItems() { SendMessage(LVM_DELETEALLITEMS); }

// For a negative row the message goes to the selected row with state 0, which clears it. The mask
// limits the change to the selection bit, so the row's focus stays.
void CSkinListView::SelectRow(int row) {
    LVITEM item;
    item.stateMask = LVIS_SELECTED;
    item.state = row >= 0 ? LVIS_SELECTED : 0;
    SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(row >= 0 ? row : SelectedRow()), reinterpret_cast<LPARAM>(&item));
}

// Entry n of both vectors forms one pair, so they must grow together. No repaint is asked for
// here.
void CSkinListView::MarkCell(int row, int column) {
    m_markRows.push_back(row);
    m_markColumns.push_back(column);
}

int CSkinListView::MarkedColumn(int row) const {
    for (std::size_t i = 0; i < m_markRows.size(); ++i) {
        if (m_markRows[i] == row) return m_markColumns[i];
    }
    return -1;
}

// ---- scrolling ----

namespace {
void SetBarPos(WindowSystem& ws, HWND bar, int pos, bool redraw) {
    SCROLLINFO si;
    si.fMask = SIF_POS;
    si.nPos = pos;
    ws.SendMessage(bar, SBM_SETSCROLLINFO, redraw ? 1 : 0, reinterpret_cast<LPARAM>(&si));
}
}  // namespace

void CSkinListView::SetScrollBar(HWND bar) {
    m_bar = bar;
    UpdateScrollBar();
}

// With 50 rows and 20 per page the range is 0 to 30, and a top row of 45 left from longer content
// becomes 30. With 20 rows or fewer the bar is hidden.
void CSkinListView::UpdateScrollBar() {
    if (Handle() == kNoWindow) return;
    WindowSystem& ws = *System();
    const int n = ItemCount(), p = CountPerPage();
    if (p < n) {
        // The top row stays inside the new range (content that shrank leaves it past the end).
        m_topRow = std::clamp(m_topRow, 0, n - p);
        if (!ws.IsWindow(m_bar)) return;
        ws.ShowWindow(m_bar, SW_SHOWNA);
        SCROLLINFO si;
        si.fMask = SIF_RANGE;
        si.nMin = 0;
        si.nMax = n - p;
        // The 0 holds back the redraw: setting the position next paints the bar once, with range
        // and position together.
        ws.SendMessage(m_bar, SBM_SETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
        SetBarPos(ws, m_bar, m_topRow, true);
    } else {
        m_topRow = 0;
        if (!ws.IsWindow(m_bar)) return;
        ws.ShowWindow(m_bar, SW_HIDE);
        SetBarPos(ws, m_bar, 0, true);
    }
}

void CSkinListView::ResetScrollPosition() {
    m_topRow = 0;
    BarToTop();
}

// Takes the row unclamped and does not scroll the platform list; UpdateScrollBar brings the number
// back into range.
void CSkinListView::SetTopRow(int row, bool redraw) {
    m_topRow = row;
    if (redraw) BarToTop();
}

void CSkinListView::BarToTop() {
    if (System() && System()->IsWindow(m_bar)) SetBarPos(*System(), m_bar, m_topRow, true);
}

// For 3 lines a row costs 40 units, so a delta of 120 gives 3 rows and -120 gives -3. For 200
// lines the quotient 0 is raised to 1, which gives 120 rows. In page mode 240 with 20 rows per
// page gives 40.
int CSkinListView::WheelRows(int delta, UINT lines, int perPage) {
    if (lines == 0) return 0;
    if (lines == WHEEL_PAGESCROLL) return delta / WHEEL_DELTA * perPage;
    const UINT step = std::max(120u / lines, 1u);
    return delta / static_cast<int>(step);
}

// The sign of n is dropped, since the method itself sets the direction. LVM_SCROLL wants pixels,
// so 3 rows become -39; the list's own number stops at 0.
void CSkinListView::ScrollUp(int n) {
    n = std::abs(n);
    if (n == 0) return;
    SendMessage(LVM_SCROLL, 0, -kRowHeight * n);
    m_topRow = m_topRow - n > 0 ? m_topRow - n : 0;
    BarToTop();
}

void CSkinListView::ScrollDown(int n) {
    n = std::abs(n);
    if (n == 0) return;
    // Starts from the platform list's real top index, so the list's own number is brought back in
    // line here. With 50 rows, 20 per page and top 28, a request for 5 is cut to 2. When all rows
    // fit, the difference is negative and k becomes 0.
    const int t = static_cast<int>(SendMessage(LVM_GETTOPINDEX));
    const int c = ItemCount();
    const int p = static_cast<int>(SendMessage(LVM_GETCOUNTPERPAGE));
    const int k = std::max(0, std::min(n, c - t - p));
    SendMessage(LVM_SCROLL, 0, kRowHeight * k);
    m_topRow = t + k;
    BarToTop();
}

void CSkinListView::OnVScroll(UINT code, int position) {
    switch (code) {
        case SB_LINEUP:
            if (m_topRow > 0) {
                --m_topRow;
                BarToTop();
            }
            break;
        case SB_PAGEUP:
            ScrollUp(CountPerPage());
            break;
        case SB_PAGEDOWN:
            ScrollDown(CountPerPage());
            break;
        case SB_THUMBPOSITION:
            m_topRow = position;
            BarToTop();
            break;
        case SB_THUMBTRACK:
            // The distance is taken from the old top row, so this must run before m_topRow
            // changes. From row 10 to 14 at height 13 it is 52 pixels. The bar is not moved, as
            // the drag comes from there.
            SendMessage(LVM_SCROLL, 0, static_cast<LPARAM>(position - m_topRow) * m_rowHeight);
            m_topRow = position;
            break;
        case SB_TOP:
            m_topRow = 0;
            BarToTop();
            break;
        case SB_BOTTOM:
            // A list shorter than a page has its bottom at row 0, not above it.
            m_topRow = std::max(0, ItemCount() - CountPerPage());
            BarToTop();
            break;
        // SB_LINEDOWN has no case because WindowProc handles it, including the stop on the last
        // page.
        default:
            break;
    }
}

// ---- drawing ----

void CSkinListView::DrawRow(const DRAWITEMSTRUCT& d) {
    if (!m_font || !d.hDC) return;
    const Rect r = d.rcItem;
    if (r.IsEmpty()) return;
    gfx::Bitmap off(r.Width(), r.Height());
    const Argb back = gfx::ArgbFromColorref(m_backColor);
    const int marked = MarkedColumn(static_cast<int>(d.itemID));
    {
        gfx::Canvas b(off);
        // Lets the drawing below use the list's client coordinates: a row whose top is 39 lands at
        // y 0 of the bitmap.
        b.Translate(-r.left, -r.top);
        b.FillRect(r, back);  // what lies right of the last column
        gfx::TextFormat f;
        f.trim = gfx::Trim::EllipsisChar;
        const int columns = static_cast<int>(m_header.SendMessage(HDM_GETITEMCOUNT));
        for (int i = 0; i < columns; ++i) {
            Rect h;
            m_header.SendMessage(HDM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&h));
            // Header rectangles ignore horizontal scrolling, so the offset is taken off: a column
            // at 100 to 180 scrolled by 30 is drawn at 70 to 150.
            const Rect cell{h.left - HorzPos(), r.top, h.right - HorzPos(), r.bottom};
            if (cell.Width() == 0) continue;
            b.FillRect(cell, back);
            b.DrawLine({cell.left, cell.top}, {cell.right - 1, cell.top}, m_lineColor);
            b.DrawLine({cell.left, cell.bottom - 1}, {cell.right - 1, cell.bottom - 1}, m_lineColor);
            GetCellText(static_cast<int>(d.itemID), i, m_text);
            f.align = i == m_leftAligned ? gfx::HAlign::Near : gfx::HAlign::Center;
            b.DrawText(m_text, *m_font, marked == i ? kMarkColor : m_fontColor, cell, f);
        }
    }
    d.hDC->CopyBitmap(off, r.left, r.top);
}

LRESULT CSkinListView::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_VSCROLL: {
            const UINT code = LOWORD(wParam);
            int position = static_cast<std::int16_t>(HIWORD(wParam));
            if ((code == SB_THUMBTRACK || code == SB_THUMBPOSITION) && System()->IsWindow(m_bar)) {
                // The word holds only a position's low 16 bits: the attached bar keeps it whole.
                SCROLLINFO si;
                si.fMask = SIF_TRACKPOS;
                System()->SendMessage(m_bar, SBM_GETSCROLLINFO, 0, reinterpret_cast<LPARAM>(&si));
                // Position 70000 arrives as 4464; the bar's value has the same low word, so 70000
                // is used. When the words differ, the message's own value stands.
                if ((static_cast<unsigned>(si.nTrackPos) & 0xFFFFu) == HIWORD(wParam)) position = si.nTrackPos;
            }
            // ScrollUp and ScrollDown do the whole page step; forwarding the message as well would
            // scroll a second time.
            if (code == SB_PAGEUP || code == SB_PAGEDOWN) {
                OnVScroll(code, position);
                return 0;
            }
            if (code == SB_LINEDOWN) {
                // Swallowed on the last page.
                if (SendMessage(LVM_GETTOPINDEX) + SendMessage(LVM_GETCOUNTPERPAGE) >= ItemCount()) return 0;
                // The number and the bar advance first, then the platform list scrolls its rows by
                // the same line.
                ++m_topRow;
                BarToTop();
                return ListViewWindow::WindowProc(msg, wParam, lParam);
            }
            OnVScroll(code, position);
            return ListViewWindow::WindowProc(msg, wParam, lParam);
        }
        case WM_MOUSEWHEEL: {
            const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
            const int n = WheelRows(delta, GetWheelScrollLines(), CountPerPage());
            if (delta > 0) ScrollUp(n);
            else ScrollDown(n);
            return 0;
        }
        case OCM_MEASUREITEM:
            if (lParam) reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->itemHeight = kRowHeight;
            // Noted even without a structure to fill, because thumb tracking multiplies by it.
            m_rowHeight = kRowHeight;
            return 0;
        case OCM_DRAWITEM:
            if (lParam) DrawRow(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
            return 1;
        default:
            return ListViewWindow::WindowProc(msg, wParam, lParam);
    }
}

}  // namespace qv::skin
